// Fuzzes query_port and the Authorization check against plain reference
// versions: same answers for every input, and no crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "agent/auth.hpp"
#include "agent/router.hpp"

namespace {

// Takes decimal digits after at most one leading plus, so "+80" and "00080" both give 80, while
// "", "+", "++1" and "-1" give nothing.
std::optional<std::uint16_t> reference_port_value(std::string_view v) {
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit refuses "65536" and also stops a very long run of digits before n
    // could wrap round to a small port.
    if (n > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(n);
}

// The first "port" piece whose value parses wins, so "port=x&port=81" gives 81; a bad value is
// passed over and doesn't end the search.
std::uint16_t reference_query_port(std::string_view q, std::uint16_t fallback) {
  std::size_t start = 0;
  // At start == q.size() the last, empty piece is still a valid substr; the step to end + 1 then
  // goes past the size and ends the loop.
  while (start <= q.size()) {
    std::size_t end = q.find('&', start);
    if (end == std::string_view::npos) end = q.size();
    const std::string_view piece = q.substr(start, end - start);
    const std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos && piece.substr(0, eq) == "port") {
      if (auto p = reference_port_value(piece.substr(eq + 1))) return *p;
    }
    start = end + 1;
  }
  return fallback;
}

// The byte check comes before the comparison, so a token holding a control or non-ASCII byte is
// refused even when the header repeats it exactly.
bool reference_accepted(std::string_view header, std::string_view token) {
  for (unsigned char c : header) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return header == std::string{"Bearer "} + std::string{token};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input{reinterpret_cast<const char*>(data), size};

  if (vemra::agent::query_port(input, 9000) != reference_query_port(input, 9000)) std::abort();
  if (vemra::agent::query_port(std::nullopt, 1234) != 1234) std::abort();

  // "token\nheader": the first line is the agent's token.
  const std::size_t nl = input.find('\n');
  // Input without a newline is all header, tried against a fixed token.
  const std::string_view token = nl == std::string_view::npos ? std::string_view{"t0k"} : input.substr(0, nl);
  const std::string_view header = nl == std::string_view::npos ? input : input.substr(nl + 1);
  if (vemra::agent::authorization_accepted(header, token) != reference_accepted(header, token)) std::abort();
  if (vemra::agent::authorization_accepted(std::nullopt, token)) std::abort();
  return 0;
}
