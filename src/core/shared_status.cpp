// SharedStatus writers, one per moment the cloud link reports.
#include "core/shared_status.hpp"

#include <mutex>

namespace vemra {

void SharedStatus::set_authenticated() {
  std::unique_lock lock{mu_};
  s_.connected = true;
  s_.last_error.reset();
  pairing_requested_.reset();
}

void SharedStatus::set_discovery(bool tally_online, std::vector<CompanyInfo> companies) {
  // Swap under the lock and let the old list be freed after it is released.
  std::unique_lock lock{mu_};
  s_.tally_online = tally_online;
  s_.companies.swap(companies);
}

void SharedStatus::set_disconnected() {
  std::unique_lock lock{mu_};
  s_.connected = false;
}

void SharedStatus::set_failed(std::string error) {
  std::unique_lock lock{mu_};
  s_.connected = false;
  s_.last_error = std::move(error);
}

void SharedStatus::request_pairing(std::chrono::steady_clock::time_point when) {
  {
    std::unique_lock lock{mu_};
    pairing_requested_ = when;
  }
  std::function<void()> callback;
  {
    std::lock_guard lock{callback_mu_};
    callback = on_pairing_;
  }
  if (callback) callback();
}

std::optional<std::chrono::steady_clock::time_point> SharedStatus::pairing_requested() const {
  std::shared_lock lock{mu_};
  return pairing_requested_;
}

void SharedStatus::on_pairing_requested(std::function<void()> callback) {
  std::lock_guard lock{callback_mu_};
  on_pairing_ = std::move(callback);
}

bool SharedStatus::connected() const {
  std::shared_lock lock{mu_};
  return s_.connected;
}

StatusSnapshot SharedStatus::snapshot() const {
  std::shared_lock lock{mu_};
  return s_;
}

}  // namespace vemra
