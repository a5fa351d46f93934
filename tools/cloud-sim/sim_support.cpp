// The cloud simulator's helpers: digests, printed lines, the authentication
// checks and the reading of command lines.
#include "cloud-sim/sim_support.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <regex>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace vemra::cloud_sim {

// Most of these helpers are free functions with no state shared between calls; the hash wrapper
// owns one OpenSSL context for its lifetime. Events go to stdout through emit() or emit_raw(),
// which flush after each line so that a reading process sees it at once, while complaints go to
// stderr. For authentication, converse() passes the output of signed_bytes() to verify_ed25519(),
// which decodes key and signature with base64_decode(). parse_line() makes the items that
// write_loop() later acts on.
Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::add(std::string_view bytes) { EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()); }

// Finishes the hash, so it is called once, after the last add(). Each byte gives two digits, high
// half first: 63 becomes "3f", from 63 >> 4 = 3 and 63 & 15 = 15.
std::string Sha256::hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_, md, &len);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += digits[md[i] >> 4];
    out += digits[md[i] & 15];
  }
  return out;
}

json digest_event(const std::string& head, std::uint64_t bytes, const std::string& sha256) {
  json j{{"event", "command_result"}, {"bytes", bytes}, {"sha256", sha256}};
  // A command_result starts with its type, command id and status.
  static const std::regex start{R"re(^\{"type":"command_result","command_id":"([^"\\]*)","status":"([^"\\]*)")re"};
  std::smatch m;
  // Only the first bytes of the message are at hand, so they are matched as text, which requires
  // exactly this key order and no spaces. The groups exclude backslashes, so a captured value
  // never needs unescaping.
  if (std::regex_search(head, m, start)) {
    j["command_id"] = m[1].str();
    j["status"] = m[2].str();
  } else {
    j["event"] = "long_message";
  }
  return j;
}

void emit(const json& j) {
  // The `replace` handler swaps invalid UTF-8 for the replacement character, where the default
  // would throw; binary payloads are printed through here too.
  std::string line = j.dump(-1, ' ', false, json::error_handler_t::replace);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void emit_raw(const std::string& text) {
  // The connector's own text, kept as it came, but always on one line.
  if (text.find('\n') == std::string::npos) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  } else {
    // In valid JSON a raw line break can only be space between tokens, so parsing and printing
    // again removes it and leaves the values alone. The caller has already parsed this text as an
    // object.
    emit(json::parse(text, nullptr, false));
  }
}

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  // RAND_bytes reports success with 1; otherwise the standard random device fills the buffer.
  // Either way the result has two digits per byte, so 32 gives 64 characters.
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) {
    std::random_device rd;
    for (auto& b : buf) b = static_cast<unsigned char>(rd());
  }
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : buf) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Turns a hex nonce into raw bytes: "0aff" gives 0 * 16 + 10 = 10 and 15 * 16 + 15 = 255. A nonce
// of odd length or with a non-hex character is returned as it is, so a nonce set in the options
// may be plain text.
std::string signed_bytes(const std::string& nonce) {
  if (nonce.size() % 2 != 0) return nonce;
  std::string out;
  for (std::size_t i = 0; i < nonce.size(); i += 2) {
    const int hi = hex_value(nonce[i]), lo = hex_value(nonce[i + 1]);
    if (hi < 0 || lo < 0) return nonce;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

std::optional<std::string> base64_decode(const std::string& text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes, so it is taken off here. A text of 44 characters
  // ending in one "=" decodes to 33 bytes and is cut to 32, the size of an Ed25519 key.
  std::size_t pad = 0;
  if (text.back() == '=') ++pad;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

bool verify_ed25519(const std::string& pub_b64, const std::string& message, const std::string& sig_b64) {
  const auto pub = base64_decode(pub_b64);
  const auto sig = base64_decode(sig_b64);
  if (!pub || !sig || pub->size() != 32 || sig->size() != 64) return false;
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(pub->data()), pub->size());
  if (key == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 takes no separate digest, hence the null arguments, and checks the message in one
  // call. The chain stops at the first failure without returning, so both frees below still run;
  // freeing a null context is allowed.
  bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

std::map<std::string, std::string> load_registered(const std::string& path) {
  std::map<std::string, std::string> out;
  std::ifstream in{path};
  if (!in) {
    std::cerr << "cloud-sim: cannot read " << path << "\n";
    std::exit(2);
  }
  std::string id, key;
  while (in >> id >> key) out[id] = key;
  return out;
}

Outgoing parse_line(const std::string& line) {
  const json j = json::parse(line, nullptr, false);
  // Only an object with a string `sim` counts as a directive. Everything else, even text that is
  // not JSON, is sent unchanged.
  if (j.is_object() && j.contains("sim") && j["sim"].is_string()) {
    const std::string what = j["sim"];
    const std::string payload = j.value("payload", std::string{});
    if (what == "ping") return {Outgoing::Ping, payload};
    if (what == "binary") return {Outgoing::Binary, payload};
    if (what == "challenge") return {Outgoing::Challenge, {}};
    if (what == "close") return {Outgoing::Close, j.value("reason", std::string{})};
    if (what == "drop") return {Outgoing::Drop, {}};
    if (what == "sleep") return {Outgoing::Sleep, {}, j.value("ms", 0)};
    std::cerr << "cloud-sim: unknown directive " << what << ", sending the line verbatim\n";
  }
  return {Outgoing::Text, line};
}

}  // namespace vemra::cloud_sim
