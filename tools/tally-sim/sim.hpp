// What the Tally simulator answers: its options, its company list and the
// answer to one request, kept apart from the server so they can be tested.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tally-sim/http_server.hpp"

namespace vemra::tally_sim {

struct Company {
  std::string name;
  std::string guid;
  std::string books_from;
  std::string books_to;
};

struct Options {
  std::uint16_t port = 0;
  std::string host = "127.0.0.1";
  std::vector<Company> companies;  // the built-in sample unless --companies
  std::optional<std::string> answer;  // canned answer to other requests
  bool echo = false;
  std::chrono::milliseconds delay{0};
  std::chrono::milliseconds command_delay{0};  // added for requests other than the company list
  int status = 200;
  bool forbidden = false;
  bool bad_utf8 = false;
  bool gzip = false;
  int redirects = 0;
  int redirect_code = 307;
  bool redirect_loop = false;
  bool truncate = false;
  bool until_close = false;  // answers without Content-Length, ended by closing
  std::optional<std::string> log_file;
  bool log_body = false;
};

extern const std::string_view HELP_TEXT;

std::vector<Company> sample_companies();

// Reads a companies file: one company per line as
// "name|guid|books_from|books_to" (trailing fields may be left out); blank
// lines and lines starting with '#' are skipped.
std::vector<Company> parse_companies_file(std::string_view text);

// Parses the command line (without the program name). Returns the error text
// on a bad option; "help" when --help was asked for.
struct ParsedArgs {
  Options options;
  std::optional<std::string> error;
  bool help = false;
};
ParsedArgs parse_args(const std::vector<std::string>& args);

// True for Tally's company-list request (it names the ListOfCompanies
// collection).
bool is_company_list_request(std::string_view body);

// The company-list answer in Tally's export form.
std::string company_list_answer(const std::vector<Company>& companies, bool forbidden, bool bad_utf8);

// The whole answer to one request under `options`.
Response answer(const Options& options, const Request& request);

// The request's line in the log: method, target, body size and kind, then,
// with `with_body`, a space and the body with backslash, CR and LF escaped
// as \\, \r and \n so that it stays on the line.
std::string log_line(std::size_t number, const Request& request, bool with_body = false);

}  // namespace vemra::tally_sim
