// What the cloud simulator's server is built from: its options, the lines it
// prints, the authentication checks and the queue of lines for a connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>
#include <openssl/types.h>

namespace vemra::cloud_sim {

using json = nlohmann::json;

// SHA-256 of bytes given in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void add(std::string_view bytes);
  std::string hex();

 private:
  EVP_MD_CTX* ctx_;
};

// What --digest prints for a long message starting with `head`.
json digest_event(const std::string& head, std::uint64_t bytes, const std::string& sha256);

struct Options {
  unsigned short port = 0;
  std::size_t redeliver = 0;  // 0: send each line once
  std::string cert, key, registered, commands = "-";
  bool follow = false;
  bool digest = false;
  std::vector<std::string> plan{"ok"};
  std::optional<std::string> nonce, reason;
};

void emit(const json& j);
void emit_raw(const std::string& text);

std::string random_hex(std::size_t bytes);

// The bytes a connector signs for a nonce: an even number of hex digits means
// the bytes they spell, anything else the nonce's own bytes.
std::string signed_bytes(const std::string& nonce);

std::optional<std::string> base64_decode(const std::string& text);
bool verify_ed25519(const std::string& pub_b64, const std::string& message, const std::string& sig_b64);

// The --registered file as connector id to public key; exits when unreadable.
std::map<std::string, std::string> load_registered(const std::string& path);

// One outgoing item for an authenticated connection.
struct Outgoing {
  enum Kind { Text, Ping, Binary, Challenge, Close, Drop, Sleep } kind = Text;
  std::string data;
  int ms = 0;
};

Outgoing parse_line(const std::string& line);

// A session that has authenticated and can take queued lines.
struct Outbox {
  std::size_t connection = 0;
  std::deque<Outgoing> items;
  // With --redeliver: command ids sent on this connection, and those of
  // them still without a result.
  std::set<std::string> sent, unanswered;
  std::unique_ptr<boost::asio::steady_timer> wake;
  bool closed = false;
  void notify() {
    if (wake) wake->cancel();
  }
};

}  // namespace vemra::cloud_sim
