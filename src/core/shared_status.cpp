// SharedStatus writers, one per moment the cloud link reports.
#include "core/shared_status.hpp"

#include <mutex>

namespace vemra {

void SharedStatus::set_authenticated() {
  std::unique_lock lock{mu_};
  s_.connected = true;
  s_.last_error.reset();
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

StatusSnapshot SharedStatus::snapshot() const {
  std::shared_lock lock{mu_};
  return s_;
}

}  // namespace vemra
