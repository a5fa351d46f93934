// Company discovery: the fixed company-list request and the substring scanner
// that turns Tally's answer into CompanyInfo records.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "core/shared_status.hpp"
#include "tally/tally_client.hpp"

namespace vemra::tally {

extern const std::string_view COMPANY_LIST_REQUEST;

// The text between the first <tag> and the following </tag>, trimmed.
std::optional<std::string_view> extract_tag(std::string_view block, std::string_view tag);

// Scans a (cleaned) company-list answer.
std::vector<CompanyInfo> parse_companies(std::string_view answer);

using Discovered = Result<std::vector<CompanyInfo>, TallyError>;

// Posts the company-list request and scans the answer; blocking, for the
// doctor and the tools.
Discovered discover_companies(std::uint16_t port, const TallyClient& client = TallyClient{});

// The same, awaiting the exchange on the calling coroutine's executor.
boost::asio::awaitable<Discovered> async_discover_companies(std::uint16_t port, TallyClient client = TallyClient{});

}  // namespace vemra::tally
