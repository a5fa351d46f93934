// Feeds arbitrary text to the server-message decoder, and checks that every
// text it accepts survives a trip through the encoder unchanged, and that the
// encoder turns any bytes at all into valid, decodable JSON.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/text.hpp"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto decoded = decode_server_message(input);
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
