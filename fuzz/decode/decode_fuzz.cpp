// Feeds arbitrary text to the server-message decoder, and checks that every
// text it accepts survives a trip through the encoder unchanged, that the
// encoder turns any bytes at all into valid, decodable JSON, and that the
// bulk paths (with and without AVX2, whole or in pieces) agree with a
// byte-at-a-time reference.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/text.hpp"
#include "cloud/json.hpp"
#include "cloud/messages.hpp"

namespace {

using namespace vemra::cloud;

// Encodes `text` as a client string field and decodes it back as a server
// one; returns the decoded text, aborting if the decoder refuses it.
std::string round_trip(std::string_view text) {
  const std::string json = encode_client_message(ChallengeResponse{std::string(text)});
  if (!vemra::is_valid_utf8(json)) std::abort();
  constexpr std::string_view prefix = R"({"type":"challenge_response","signature":)";
  if (json.compare(0, prefix.size(), prefix) != 0) std::abort();
  const std::string as_server = R"({"type":"challenge","nonce":)" + json.substr(prefix.size());
  auto r = decode_server_message(as_server);
  if (!r.ok()) std::abort();
  return std::get<Challenge>(std::move(r).value()).nonce;
}

void check_same(std::string_view text) {
  if (round_trip(text) != text) std::abort();
}

// The escaping rule a byte at a time: the bulk encoder must write exactly this.
std::string reference_escape(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = p[i];
    if (c >= 0x80) {
      const int len = vemra::utf8_sequence(p + i, text.size() - i);
      out += len > 0 ? text.substr(i, static_cast<std::size_t>(len)) : "\xEF\xBF\xBD";
      i += static_cast<std::size_t>(len > 0 ? len : -len);
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out;
}

// Both encoder paths and the answer written in pieces (cut where
// json_string_cut says, at a size taken from the input) against the rule.
void check_encoders(std::string_view text) {
  const std::string expected_body = reference_escape(text);
  const CommandResult result{"c", "success", CommandOutput{std::string(text)}, std::nullopt};
  const std::string whole = encode_client_message(result);
  if (whole != detail::encode_client_message_baseline(result)) std::abort();
  const CommandResultFrame frame = command_result_frame("c", "success");
  if (whole != frame.head + expected_body + frame.tail) std::abort();
  const std::size_t budget = 4 + (text.empty() ? 0 : static_cast<unsigned char>(text[0]) % 61);
  std::string pieces = frame.head;
  for (std::size_t from = 0; from < text.size();) {
    const std::size_t cut = json_string_cut(text, std::min(text.size(), from + budget));
    if (cut <= from) std::abort();
    append_json_string_body(pieces, text.substr(from, cut - from));
    from = cut;
  }
  if (pieces + frame.tail != whole) std::abort();
}

// A decoded message as one comparable text (every field re-encoded).
std::string encode_any(const ServerMessage& m) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Challenge>) return "c" + reference_escape(v.nonce);
        if constexpr (std::is_same_v<T, AuthOk>) return "o";
        if constexpr (std::is_same_v<T, AuthFail>) return "f" + reference_escape(v.reason);
        if constexpr (std::is_same_v<T, TallyCommand>) {
          return "t" + reference_escape(v.command_id) + "\x01" + reference_escape(v.action) + "\x01" +
                 reference_escape(v.company) + "\x01" + reference_escape(v.xml) + "\x01" +
                 (v.idempotency_key ? "k" + reference_escape(*v.idempotency_key) : "-");
        }
      },
      m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto decoded = decode_server_message(input);
  // The decoder without AVX2 accepts and refuses the same texts, in the same
  // words.
  auto baseline = detail::decode_server_message_baseline(input);
  if (decoded.ok() != baseline.ok()) std::abort();
  if (!decoded.ok() && decoded.error().message() != baseline.error().message()) std::abort();
  if (decoded.ok() && encode_any(decoded.value()) != encode_any(baseline.value())) std::abort();
  check_encoders(input);
  if (decoded.ok()) {
    std::visit(
        [](const auto& m) {
          using T = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<T, Challenge>) check_same(m.nonce);
          if constexpr (std::is_same_v<T, AuthFail>) check_same(m.reason);
          if constexpr (std::is_same_v<T, TallyCommand>) {
            check_same(m.command_id);
            check_same(m.action);
            check_same(m.company);
            check_same(m.xml);
            if (m.idempotency_key) check_same(*m.idempotency_key);
            // The reply a command would get, with its xml as the answer.
            const CommandResult reply{m.command_id, "success", CommandOutput{m.xml}, std::nullopt};
            if (!vemra::is_valid_utf8(encode_client_message(reply))) std::abort();
          }
        },
        decoded.value());
  } else if (decoded.error().message().empty() || decoded.error().message().find('\n') != std::string::npos) {
    std::abort();  // errors are one non-empty line
  }
  // Any bytes at all encode to valid JSON text the decoder accepts.
  const std::string repaired = round_trip(input);
  if (vemra::is_valid_utf8(input) && repaired != input) std::abort();
  return 0;
}
