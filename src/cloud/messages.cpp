// JSON text forms of the cloud protocol. The encoder writes each message
// twice through the JSON writer, once to count its bytes and once into a
// buffer of that size, so a multi-megabyte Tally answer is copied exactly
// once. The decoder checks the whole text with the JSON reader, records
// where each known field's value lies, and copies out only the fields of the
// variant named by `type`.
#include "cloud/messages.hpp"

#include "cloud/json.hpp"
#include "core/cpu.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace vemra::cloud {
namespace {

// Writes a client message through `Out`, one of the JSON writer's sinks.
template <typename Out>
class MessageWriter {
 public:
  explicit MessageWriter(Out& out) : w_(out) {}

  void message(const ClientMessage& m) {
    std::visit([this](const auto& v) { this->write(v); }, m);
  }

 private:
  void begin(std::string_view tag) {
    w_.raw("{\"type\":\"");
    w_.raw(tag);
    w_.raw("\"");
  }
  void write(const Auth& a) {
    begin("auth");
    w_.key("connector_id");
    w_.string(a.connector_id);
    w_.key("pub_key");
    w_.string(a.pub_key);
    w_.raw("}");
  }
  void write(const ChallengeResponse& c) {
    begin("challenge_response");
    w_.key("signature");
    w_.string(c.signature);
    w_.raw("}");
  }
  void write(const Heartbeat& h) {
    begin("heartbeat");
    w_.key("connector_id");
    w_.string(h.connector_id);
    w_.key("tally_online");
    w_.raw(h.tally_online ? "true" : "false");
    w_.key("companies");
    w_.raw("[");
    bool first = true;
    for (const CompanyInfo& c : h.companies) {
      w_.raw(first ? "{\"name\":" : ",{\"name\":");
      first = false;
      w_.string(c.name);
      w_.key("guid");
      w_.string(c.guid);
      w_.key("book_from");
      w_.string(c.book_from);
      w_.key("book_to");
      w_.string(c.book_to);
      w_.raw("}");
    }
    w_.raw("]");
    w_.key("queue_depth");
    w_.number(h.queue_depth);
    w_.raw("}");
  }
  void write(const CommandResult& r) {
    if (r.result) {
      command_result_head(r.command_id, r.status);
      w_.escaped(r.result->raw_response);
      command_result_tail(r.error);
      return;
    }
    begin("command_result");
    w_.key("command_id");
    w_.string(r.command_id);
    w_.key("status");
    w_.string(r.status);
    w_.key("result");
    w_.raw("null");
    w_.key("error");
    w_.optional_string(r.error);
    w_.raw("}");
  }

 public:
  // A command_result with a result, up to the opening quote of raw_response
  // and from its closing quote on: the answer is written between them.
  void command_result_head(std::string_view command_id, std::string_view status) {
    begin("command_result");
    w_.key("command_id");
    w_.string(command_id);
    w_.key("status");
    w_.string(status);
    w_.key("result");
    w_.raw("{\"raw_response\":\"");
  }
  void command_result_tail(const std::optional<std::string>& error) {
    w_.raw("\"}");
    w_.key("error");
    w_.optional_string(error);
    w_.raw("}");
  }

 private:
  json::Writer<Out> w_;
};

// Where one known key's value lies in the text, and how often the key came.
struct Field {
  std::string_view name;
  std::size_t begin = 0;  // offset of the value's first byte
  std::size_t end = 0;    // one past its last byte
  int count = 0;
  std::size_t shrink = 0;  // for a string value: bytes its escapes save
};

enum FieldIndex : std::size_t { F_TYPE, F_NONCE, F_REASON, F_COMMAND_ID, F_ACTION, F_COMPANY, F_XML, F_IDEMPOTENCY_KEY, F_COUNT };

constexpr std::array<std::string_view, F_COUNT> FIELD_NAMES = {
    "type", "nonce", "reason", "command_id", "action", "company", "xml", "idempotency_key"};

// A server message: the JSON reader walks the text, this records the known
// fields and types them once the whole text is checked.
class Decoder {
 public:
  Decoder(std::string_view text, bool avx2) : r_(text, avx2), s_(text) {
    for (std::size_t k = 0; k < F_COUNT; ++k) fields_[k].name = FIELD_NAMES[k];
  }

  Result<ServerMessage> run() {
    if (!read_object()) return r_.take_error();
    r_.skip_ws();
    if (!r_.eof()) return r_.at("trailing characters");
    return build();
  }

 private:
  Field* known_field(std::size_t key_begin, std::size_t key_end, std::size_t shrink) {
    std::string_view name = s_.substr(key_begin + 1, key_end - key_begin - 2);
    std::string decoded;
    if (shrink > 0) {
      decoded = r_.unescape(name, shrink);
      name = decoded;
    }
    for (Field& f : fields_) {
      if (f.name == name) return &f;
    }
    return nullptr;
  }

  bool read_object() {
    r_.skip_ws();
    if (r_.eof()) return r_.fail("EOF while parsing a value");
    if (r_.peek() != '{') {
      const std::string what = fmt::format("invalid type: {}, expected a message object", json::kind_name(r_.peek()));
      std::size_t esc = 0;
      // Report a syntax error first, like a reader that parses before typing.
      if (!r_.skip_value(esc)) return false;
      return r_.refuse(Error(what));
    }
    r_.advance();
    r_.skip_ws();
    if (!r_.eof() && r_.peek() == '}') {
      r_.advance();
      return true;
    }
    for (;;) {
      std::size_t kb = 0, ke = 0, kesc = 0;
      if (!r_.scan_key(kb, ke, kesc)) return false;
      Field* f = known_field(kb, ke, kesc);
      const std::size_t vb = r_.pos();
      std::size_t vesc = 0;
      if (!r_.skip_value(vesc)) return false;
      if (f != nullptr) {
        ++f->count;
        if (f->count == 1) {
          f->begin = vb;
          f->end = r_.pos();
          f->shrink = vesc;
        }
      }
      r_.skip_ws();
      if (r_.eof()) return r_.fail("EOF while parsing an object");
      if (r_.peek() == ',') {
        r_.advance();
        continue;
      }
      if (r_.peek() == '}') {
        r_.advance();
        return true;
      }
      return r_.fail("expected `,` or `}`");
    }
  }

  // Checks presence, repetition and JSON type of a string field.
  Result<std::string> take_string(FieldIndex k, bool nullable, bool* is_null = nullptr) const {
    const Field& f = fields_[k];
    if (f.count > 1) return Error(fmt::format("duplicate field `{}`", f.name));
    if (f.count == 0) {
      if (nullable) {
        *is_null = true;
        return std::string();
      }
      return Error(fmt::format("missing field `{}`", f.name));
    }
    const char first = s_[f.begin];
    if (first == 'n' && nullable) {
      *is_null = true;
      return std::string();
    }
    if (first != '"') {
      return Error(fmt::format("invalid type: {}, expected a string for field `{}`", json::kind_name(first), f.name));
    }
    if (is_null != nullptr) *is_null = false;
    const std::string_view body = s_.substr(f.begin + 1, f.end - f.begin - 2);
    if (f.shrink == 0) return std::string(body);
    return r_.unescape(body, f.shrink);
  }

  Result<ServerMessage> build() const {
    const Field& type = fields_[F_TYPE];
    if (type.count > 1) return Error("duplicate field `type`");
    if (type.count == 0) return Error("missing field `type`");
    if (s_[type.begin] != '"') {
      return Error(fmt::format("invalid type: {}, expected a message tag in field `type`", json::kind_name(s_[type.begin])));
    }
    const std::string_view raw_tag = s_.substr(type.begin + 1, type.end - type.begin - 2);
    const std::string tag = type.shrink > 0 ? r_.unescape(raw_tag, type.shrink) : std::string(raw_tag);

    if (tag == "challenge") {
      auto nonce = take_string(F_NONCE, false);
      if (!nonce) return nonce.error();
      return ServerMessage{Challenge{std::move(nonce).value()}};
    }
    if (tag == "auth_ok") return ServerMessage{AuthOk{}};
    if (tag == "auth_fail") {
      auto reason = take_string(F_REASON, false);
      if (!reason) return reason.error();
      return ServerMessage{AuthFail{std::move(reason).value()}};
    }
    if (tag == "tally_command") {
      TallyCommand cmd;
      const std::pair<FieldIndex, std::string*> required[] = {
          {F_COMMAND_ID, &cmd.command_id}, {F_ACTION, &cmd.action}, {F_COMPANY, &cmd.company}, {F_XML, &cmd.xml}};
      for (const auto& [k, dest] : required) {
        auto v = take_string(k, false);
        if (!v) return v.error();
        *dest = std::move(v).value();
      }
      bool is_null = true;
      auto key = take_string(F_IDEMPOTENCY_KEY, true, &is_null);
      if (!key) return key.error();
      if (!is_null) cmd.idempotency_key = std::move(key).value();
      return ServerMessage{std::move(cmd)};
    }
    // The tag as it stood in the text (escapes kept, so the message stays on
    // one line), shortened when it is long.
    std::string shown(raw_tag.substr(0, 64));
    if (raw_tag.size() > 64) {
      while (!shown.empty() && (static_cast<unsigned char>(shown.back()) & 0xC0) == 0x80) shown.pop_back();
      if (!shown.empty() && static_cast<unsigned char>(shown.back()) >= 0xC0) shown.pop_back();
      shown += "...";
    }
    return Error(fmt::format("unknown variant `{}`, expected one of `challenge`, `auth_ok`, `auth_fail`, `tally_command`",
                             shown));
  }

  json::Reader r_;
  std::string_view s_;
  std::array<Field, F_COUNT> fields_;
};

std::string encode(const ClientMessage& message, bool avx2) {
  json::CountSink count{avx2};
  MessageWriter<json::CountSink>(count).message(message);
  // Both passes run the same code over the same unchanging message, so the
  // second writes exactly the bytes the first counted.
  std::string out(count.n, '\0');
  json::WriteSink write{avx2, count.well_formed, out.data()};
  MessageWriter<json::WriteSink>(write).message(message);
  assert(write.at == out.data() + out.size());
  return out;
}

}  // namespace

std::string encode_client_message(const ClientMessage& message) { return encode(message, cpu_has_avx2()); }

Result<ServerMessage> decode_server_message(std::string_view text) { return Decoder(text, cpu_has_avx2()).run(); }

namespace detail {
std::string encode_client_message_baseline(const ClientMessage& message) { return encode(message, false); }
Result<ServerMessage> decode_server_message_baseline(std::string_view text) { return Decoder(text, false).run(); }
}  // namespace detail

CommandResultFrame command_result_frame(std::string_view command_id, std::string_view status) {
  CommandResultFrame frame;
  json::AppendSink head{frame.head};
  MessageWriter<json::AppendSink>(head).command_result_head(command_id, status);
  json::AppendSink tail{frame.tail};
  MessageWriter<json::AppendSink>(tail).command_result_tail(std::nullopt);
  return frame;
}

ResultPieces::ResultPieces(const CommandResult& result, std::size_t piece_bytes)
    : result_(result),
      piece_bytes_(std::max<std::size_t>(piece_bytes, 1)),
      whole_(!result.result || result.error || result.result->raw_response.size() <= piece_bytes_) {}

bool ResultPieces::next(std::string& out) {
  if (whole_) {
    out = encode_client_message(result_);
    return true;
  }
  out.clear();
  const std::string_view answer = result_.result->raw_response;
  if (!started_) {
    CommandResultFrame frame = command_result_frame(result_.command_id, result_.status);
    out = std::move(frame.head);
    tail_ = std::move(frame.tail);
    started_ = true;
  }
  const std::size_t end = piece_end(answer, at_, std::min(answer.size(), at_ + piece_bytes_));
  append_json_string_body(out, answer.substr(at_, end - at_));
  at_ = end;
  if (at_ < answer.size()) return false;
  out += tail_;
  return true;
}

}  // namespace vemra::cloud
