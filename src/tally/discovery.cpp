// Company discovery: posts the fixed company-list request and scans the answer
// with plain substring searches (Tally's answer is not parsed as XML).
#include "tally/discovery.hpp"

#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/text.hpp"
#include "tally/tally_exchange.hpp"

namespace vemra::tally {

// Fetches the company list from Tally and turns it into records. discover_companies posts this
// constant through the client, and parse_companies cuts the answer into blocks, reading each field
// with extract_tag. Nothing is kept between calls, and the records own copies of their text, so
// they outlive the answer.
const std::string_view COMPANY_LIST_REQUEST =
    "<ENVELOPE>\n"
    "<HEADER>\n"
    "<VERSION>1</VERSION>\n"
    "<TALLYREQUEST>Export</TALLYREQUEST>\n"
    "<TYPE>Collection</TYPE>\n"
    "<ID>ListOfCompanies</ID>\n"
    "</HEADER>\n"
    "<BODY>\n"
    "<DESC>\n"
    "<STATICVARIABLES>\n"
    "<SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT>\n"
    "</STATICVARIABLES>\n"
    "<TDL>\n"
    "<TDLMESSAGE>\n"
    "<COLLECTION NAME=\"ListOfCompanies\" ISMODIFY=\"No\">\n"
    "<TYPE>Company</TYPE>\n"
    "<FETCH>NAME, GUID, BOOKSFROM, BOOKSTO</FETCH>\n"
    "</COLLECTION>\n"
    "</TDLMESSAGE>\n"
    "</TDL>\n"
    "</DESC>\n"
    "</BODY>\n"
    "</ENVELOPE>";

// Matches the bare tag only, so an opening tag with attributes is not found. In "<NAME> A </NAME>"
// the text runs from 6 to 9 and is trimmed to "A".
std::optional<std::string_view> extract_tag(std::string_view block, std::string_view tag) {
  std::string open = "<";
  open.append(tag).push_back('>');
  std::string close = "</";
  close.append(tag).push_back('>');
  const std::size_t start = block.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  const std::size_t from = start + open.size();
  const std::size_t end = block.find(close, from);
  if (end == std::string_view::npos) return std::nullopt;
  return trim_unicode(block.substr(from, end - from));
}

std::vector<CompanyInfo> parse_companies(std::string_view answer) {
  // Left without ">" so that an opening tag with attributes matches too.
  constexpr std::string_view k_open = "<COMPANY";
  constexpr std::string_view k_close = "</COMPANY>";
  std::vector<CompanyInfo> companies;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t start = answer.find(k_open, pos);
    if (start == std::string_view::npos) break;
    const std::size_t end = answer.find(k_close, start);
    if (end == std::string_view::npos) break;
    // Advanced before the name check, so that skipping a block cannot find it again.
    pos = end + k_close.size();
    const std::string_view block = answer.substr(start, pos - start);

    const auto name = extract_tag(block, "NAME");
    if (!name || name->empty()) continue;
    // A missing tag becomes an empty string; only the name is required.
    const auto field = [&](std::string_view tag) { return std::string(extract_tag(block, tag).value_or("")); };
    companies.push_back(CompanyInfo{std::string(*name), field("GUID"), field("BOOKSFROM"), field("BOOKSTO")});
  }
  return companies;
}

namespace {

Discovered companies_of(Result<std::string, TallyError> answer) {
  if (!answer) return std::move(answer).error();
  return parse_companies(answer.value());
}

}  // namespace

Discovered discover_companies(std::uint16_t port, const TallyClient& client) {
  return companies_of(client.post_xml(COMPANY_LIST_REQUEST, port));
}

boost::asio::awaitable<Discovered> async_discover_companies(std::uint16_t port, TallyClient client) {
  const auto executor = co_await boost::asio::this_coro::executor;
  auto answer = co_await async_post_xml(executor, std::string{COMPANY_LIST_REQUEST}, port, client.limits(),
                                        ExchangeOptions{.local = client.local()}, boost::asio::use_awaitable);
  co_return companies_of(std::move(answer));
}

}  // namespace vemra::tally
