// How a replace, rename or delete meets a file that another program holds
// for a moment: on Windows an antivirus scanner opens a file that was just
// written (or is about to be replaced) and, while it looks, the system
// answers access denied, sharing violation or lock violation. Those answers
// are tried again after a short wait that grows; any other one, or the last
// of a few tries, is the result. A file held on purpose (a PinnedFile)
// therefore costs the bounded waits once and then fails as before.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>

namespace vemra::platform::file_retry {

// The waits between tries: 2.55 s in all, 7 tries.
inline constexpr std::array<std::chrono::milliseconds, 6> WAITS{
    std::chrono::milliseconds{50},  std::chrono::milliseconds{100}, std::chrono::milliseconds{200},
    std::chrono::milliseconds{400}, std::chrono::milliseconds{800}, std::chrono::milliseconds{1000}};

// Whether a Windows error code is one a brief hold by another program gives:
// ERROR_ACCESS_DENIED (5), ERROR_SHARING_VIOLATION (32), ERROR_LOCK_VIOLATION (33).
bool is_transient(std::uint32_t code);

// Runs `attempt`, which returns 0 on success or the system's error code,
// until it succeeds, answers a code that is not transient, or the waits run
// out; `wait` sleeps. Returns the last attempt's code.
std::uint32_t run(const std::function<std::uint32_t()>& attempt,
                  const std::function<void(std::chrono::milliseconds)>& wait);

}  // namespace vemra::platform::file_retry
