// HTTP GET for the update feed over net's connections, as the cloud link
// makes them: the same proxy rules (the cloud_proxy setting), the same TLS
// roots and host checks.
// Every step (connecting, the TLS handshake, sending, each read) has its own
// time limit, so a server that stalls anywhere ends the fetch with an error,
// and the whole fetch has one too, so that a server that sends a byte now
// and then, each just within the step's limit, cannot hold the updater.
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

// The whole fetch of N bytes must end within WHOLE_FETCH_FLOOR plus the time
// N bytes take at SLOWEST_RATE. 16 KiB/s (about 128 kbit/s) is a poor mobile
// line; at that rate the 7 MB installer takes under 8 minutes, and the floor
// covers the connection, a proxy, the TLS handshake and the answer's head,
// which have 30 s each. The largest package a manifest may name (1 GiB) gets
// a little over 18 hours, still less than the 23 hours before the next check,
// so one check never runs into the next. A slower line is not shut out: a
// download cut off by the limit is kept and the next check resumes it.
inline constexpr std::chrono::seconds WHOLE_FETCH_FLOOR{120};
inline constexpr std::uint64_t SLOWEST_RATE = 16 * 1024;  // bytes per second

struct FetchOptions {
  std::string proxy_setting;  // the cloud_proxy setting
  std::chrono::steady_clock::duration step_limit = STEP_TIME_LIMIT;
  std::chrono::steady_clock::duration whole_floor = WHOLE_FETCH_FLOOR;
  std::uint64_t slowest_rate = SLOWEST_RATE;
};

// The time a fetch of `bytes` bytes may take from start to end: the floor
// plus the bytes at the slowest rate, in whole seconds.
std::chrono::steady_clock::duration whole_fetch_limit(std::uint64_t bytes, const FetchOptions& options);

// The whole body of `url` (status 200 only), at most `limit` bytes: a larger
// body is the error "... is larger than {limit} bytes". The whole fetch has
// the time limit for `limit` bytes.
Result<std::string> fetch_text(std::string_view url, std::uint64_t limit, const FetchOptions& options);

// Brings the file `part` up to `size` bytes of `url`'s body. Bytes already in
// `part` are kept and only the rest is asked for (Range); a server that
// answers with the whole body instead (200) starts the file again. A 206
// must carry exactly the bytes asked for (its Content-Range and length);
// any other, and a body longer than the bytes missing, deletes the file and
// fails, so that the next attempt starts from the beginning: the file
// never grows past `size`. The file is
// created owner-only. The whole fetch has the time limit for the bytes still
// missing. On an error (that limit included) the bytes received so far stay
// for the next attempt, and the error says so, except after a failed write
// (a full disk), when the file is deleted. Succeeds when `part` holds exactly
// `size` bytes.
Status download_to(std::string_view url, const std::filesystem::path& part, std::uint64_t size,
                   const FetchOptions& options);

}  // namespace vemra::update
