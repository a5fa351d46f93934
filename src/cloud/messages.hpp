// The two directions of the cloud protocol as typed values, and their JSON
// text forms.
#pragma once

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

}  // namespace vemra::cloud
