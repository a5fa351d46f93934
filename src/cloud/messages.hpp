// The two directions of the cloud protocol as typed values, and their JSON
// text forms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.hpp"
#include "core/shared_status.hpp"

namespace vemra::cloud {

// Server -> connector.
struct Challenge {
  std::string nonce;
};
struct AuthOk {};
struct AuthFail {
  std::string reason;
};
struct TallyCommand {
  std::string command_id;
  std::string action;
  std::string company;
  std::string xml;
  std::optional<std::string> idempotency_key;
};
using ServerMessage = std::variant<Challenge, AuthOk, AuthFail, TallyCommand>;

// Connector -> server.
struct CommandOutput {
  std::string raw_response;
};
struct Auth {
  std::string connector_id;
  std::string pub_key;
};
struct ChallengeResponse {
  std::string signature;
};
struct Heartbeat {
  std::string connector_id;
  bool tally_online = false;
  std::vector<CompanyInfo> companies;
  std::uint32_t queue_depth = 0;
};
struct CommandResult {
  std::string command_id;
  std::string status;
  std::optional<CommandOutput> result;
  std::optional<std::string> error;
};
using ClientMessage = std::variant<Auth, ChallengeResponse, Heartbeat, CommandResult>;

std::string encode_client_message(const ClientMessage& message);
Result<ServerMessage> decode_server_message(std::string_view text);

namespace detail {
// The same without the AVX2 scans, so tests and fuzzing cover the path that
// processors without AVX2 take.
std::string encode_client_message_baseline(const ClientMessage& message);
Result<ServerMessage> decode_server_message_baseline(std::string_view text);
}  // namespace detail

// A command_result that carries an answer, written in pieces: `head`, then
// the answer escaped piece by piece with append_json_string_body (in
// cloud/json.hpp), then `tail`. head + escaped(answer) + tail is byte for byte encode_client_message's text
// for CommandResult{command_id, status, CommandOutput{answer}, std::nullopt}.
struct CommandResultFrame {
  std::string head;
  std::string tail;
};
CommandResultFrame command_result_frame(std::string_view command_id, std::string_view status);

// A result whose answer is longer than this goes out as several frames of one
// message, each escaped from about this many bytes of the answer, so that the
// JSON text of a large answer never sits in memory whole beside the answer.
inline constexpr std::size_t RESULT_PIECE_BYTES = std::size_t{2} << 20;
// The WebSocket layer's buffer for masking while a result is written.
inline constexpr std::size_t RESULT_WRITE_BUFFER_BYTES = std::size_t{256} << 10;

// The text of a command_result, piece by piece: the pieces joined are byte
// for byte encode_client_message's text. A result without an answer, or with
// a short one, is one piece.
class ResultPieces {
 public:
  // `result` must outlive this object.
  explicit ResultPieces(const CommandResult& result, std::size_t piece_bytes = RESULT_PIECE_BYTES);
  // Replaces `out` with the next piece; true when it is the last.
  bool next(std::string& out);

 private:
  const CommandResult& result_;
  std::size_t piece_bytes_;
  bool whole_;           // one piece: the text as encode_client_message writes it
  std::size_t at_ = 0;   // how much of the answer is written
  bool started_ = false;
  std::string tail_;
};

}  // namespace vemra::cloud
