// The record through which the cloud link tells the tray the connector's
// state, guarded as a whole by one readers-writer lock.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace vemra {

// One Tally company, each text exactly as Tally wrote it between its tags,
// trimmed and not decoded. `name` is never empty.
struct CompanyInfo {
  std::string name;
  std::string guid;
  std::string book_from;
  std::string book_to;

  friend bool operator==(const CompanyInfo&, const CompanyInfo&) = default;
};

struct StatusSnapshot {
  bool paired = false;
  bool connected = false;
  bool tally_online = false;
  std::vector<CompanyInfo> companies;
  std::optional<std::string> last_error;

  friend bool operator==(const StatusSnapshot&, const StatusSnapshot&) = default;
};

// Each writer is one row of the table of moments: it takes the write lock,
// assigns, and releases; no I/O and no other lock while holding it.
class SharedStatus {
 public:
  explicit SharedStatus(bool paired) { s_.paired = paired; }

  // A cloud session has authenticated.
  void set_authenticated();
  // After a Tally company discovery; `companies` is empty on failure.
  void set_discovery(bool tally_online, std::vector<CompanyInfo> companies);
  // The server closed the connection, the stream ended, or reading failed.
  void set_disconnected();
  // A session ended with an error.
  void set_failed(std::string error);

  // "Pair with Vemra" was chosen at `when` (the tray's thread): the cloud
  // link tries again soon and often until a session authenticates, which
  // forgets the request. The callback set with on_pairing_requested is
  // called after the record is updated, outside the lock.
  void request_pairing(std::chrono::steady_clock::time_point when);
  // When pairing was last asked for, if no session has authenticated since.
  std::optional<std::chrono::steady_clock::time_point> pairing_requested() const;
  // The cloud link's wake-up for a waiting reconnect; any thread.
  void on_pairing_requested(std::function<void()> callback);
  // Whether an authenticated session is running.
  bool connected() const;

  // Reads under the read lock; `f` gets a const StatusSnapshot& and must not
  // block.
  template <typename F>
  auto read(F&& f) const {
    std::shared_lock lock{mu_};
    return f(static_cast<const StatusSnapshot&>(s_));
  }
  StatusSnapshot snapshot() const;

 private:
  mutable std::shared_mutex mu_;
  StatusSnapshot s_;
  std::optional<std::chrono::steady_clock::time_point> pairing_requested_;
  // Its own lock: the callback is set once and called from the tray's thread.
  mutable std::mutex callback_mu_;
  std::function<void()> on_pairing_;
};

}  // namespace vemra
