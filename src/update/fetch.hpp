// HTTP GET for the update feed over the cloud link's transport: the same
// proxy rules (the cloud_proxy setting), the same TLS roots and host checks.
// Every step (connecting, the TLS handshake, sending, each read) has its own
// time limit, so a server that stalls anywhere ends the fetch with an error.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace vemra::update {

inline constexpr std::chrono::seconds STEP_TIME_LIMIT{30};

struct FetchOptions {
  std::string proxy_setting;  // the cloud_proxy setting
  std::chrono::steady_clock::duration step_limit = STEP_TIME_LIMIT;
};

// The whole body of `url` (status 200 only), at most `limit` bytes: a larger
// body is the error "... is larger than {limit} bytes".
Result<std::string> fetch_text(std::string_view url, std::uint64_t limit, const FetchOptions& options);

// Brings the file `part` up to `size` bytes of `url`'s body. Bytes already in
// `part` are kept and only the rest is asked for (Range); a server that
// answers with the whole body instead starts the file again. The file is
// created owner-only. On an error the bytes received so far stay for the
// next attempt, except after a failed write (a full disk), when the file is
// deleted. Succeeds when `part` holds exactly `size` bytes.
Status download_to(std::string_view url, const std::filesystem::path& part, std::uint64_t size,
                   const FetchOptions& options);

}  // namespace vemra::update
