// The Tally simulator's answers: the company list, canned or echoed answers,
// and the faults it can be told to show.
#include "tally-sim/sim.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vemra::tally_sim {
namespace {

// Raw characters XML forbids and references to them, plus one allowed
// reference; a clean-up must drop the first three kinds and keep "&#65;".
constexpr std::string_view k_forbidden = "\x04\x1F&#4;&#x1F;&#65;";
// A lone continuation byte, a truncated two-byte sequence and 0xFF.
constexpr std::string_view k_bad_utf8 = "\x80\xC3(\xFF";

// Each input character is looked at once, so the ampersand of an inserted entity is not escaped
// again. Bytes of multi-byte UTF-8 characters pass through unchanged. The apostrophe is left
// alone, which is enough for attributes written in double quotes, as they are here.
std::string xml_escape(std::string_view s) {
  std::string out;
  for (const char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// The counts are fixed: every request answered with this text is told that one item was created
// and none failed, whatever it contained.
std::string default_answer() {
  return "<ENVELOPE>\n"
         "<HEADER>\n<VERSION>1</VERSION>\n<STATUS>1</STATUS>\n</HEADER>\n"
         "<BODY>\n<DATA>\n<IMPORTRESULT>\n"
         "<CREATED>1</CREATED>\n<ALTERED>0</ALTERED>\n<DELETED>0</DELETED>\n<LASTVCHID>1</LASTVCHID>\n"
         "<LASTMID>0</LASTMID>\n<COMBINED>0</COMBINED>\n<IGNORED>0</IGNORED>\n<ERRORS>0</ERRORS>\n"
         "<CANCELLED>0</CANCELLED>\n"
         "</IMPORTRESULT>\n</DATA>\n</BODY>\n"
         "</ENVELOPE>\n";
}

// Inserts `extra` just before the closing tag of the envelope (or at the end).
std::string with_note(std::string body, std::string_view extra) {
  // The extra text is deliberately not escaped: xml_escape would turn "&#4;" into "&amp;#4;",
  // which is harmless text and no longer a forbidden reference.
  const std::string note = "<NOTE>" + std::string(extra) + "</NOTE>\n";
  // Searches from the end, so in an echoed or loaded body that contains the tag more than once the
  // note goes before the last one.
  const std::size_t at = body.rfind("</ENVELOPE>");
  body.insert(at == std::string::npos ? body.size() : at, note);
  return body;
}

// Binary mode keeps CRLFs and ill-formed bytes exactly as stored. A file that cannot be opened
// gives nullopt, while an empty one gives an empty string, so callers can tell them apart.
std::optional<std::string> read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool parse_int(const std::string& s, long min, long max, long& out) {
  try {
    std::size_t used = 0;
    const long v = std::stol(s, &used);
    // stol stops at the first character it cannot use, so the count of used characters must match:
    // "8080x" uses 4 of 5 and is refused. Empty, non-numeric and overflowing text throws instead.
    // In each failing case out keeps its old value.
    if (used != s.size() || v < min || v > max) return false;
    out = v;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

const std::string_view HELP_TEXT =
    "tally-sim: imitates Tally Prime's XML/HTTP gateway for tests and demos.\n"
    "\n"
    "usage: tally-sim [options]\n"
    "\n"
    "Listens on 127.0.0.1 and prints \"listening on 127.0.0.1:PORT\" once ready.\n"
    "A request whose body names the ListOfCompanies collection gets the company\n"
    "list; any other request gets a canned import result (or --answer / --echo).\n"
    "Every request is logged as one line: \"request N: METHOD TARGET BYTES KIND\"\n"
    "(KIND is company-list or other). SIGINT or SIGTERM stops it (exit 0).\n"
    "\n"
    "Options:\n"
    "  --port N            port to listen on; 0 (default) picks a free one\n"
    "  --companies FILE    company list, one per line: name|guid|books_from|books_to\n"
    "                      ('#' comments; default: a built-in sample of three)\n"
    "  --answer FILE       answer other requests with this file's bytes\n"
    "  --echo              answer other requests with the request body itself\n"
    "  --delay-ms N        wait N milliseconds before each answer\n"
    "  --command-delay-ms N  wait N more milliseconds before answering requests\n"
    "                      other than the company list\n"
    "  --status N          answer every request with HTTP status N\n"
    "  --forbidden         add characters XML forbids, raw and as references\n"
    "  --bad-utf8          add ill-formed UTF-8 bytes to the answers\n"
    "  --gzip              gzip-encode answers when the request accepts gzip\n"
    "  --redirects N       send N redirects (to /hop/1 .. /hop/N) before answering\n"
    "  --redirect-code N   status of those redirects: 301, 302, 303, 307 (default), 308\n"
    "  --redirect-loop     redirect every request to itself, forever\n"
    "  --truncate          declare a longer body than is sent, then close\n"
    "  --until-close       send answers without Content-Length, ending each by\n"
    "                      closing the connection\n"
    "  --log FILE          write the request log to FILE instead of standard output\n"
    "  --log-body          end each log line with the request body, its backslashes,\n"
    "                      CRs and LFs written as \\\\, \\r and \\n\n"
    "  --help              show this text\n";

// Beyond a plain name, the sample has one with an ampersand, which must be escaped, and one with a
// two-byte UTF-8 character, which must survive as it is.
std::vector<Company> sample_companies() {
  return {
      {"Alpha Traders Pvt Ltd", "8f0c2a4e-1b7d-4c3a-9e51-2d6f7a8b9c01", "20240401", "20250331"},
      {"Shree Ganesh & Sons", "5a1d9e3c-7f42-4b8e-a6d0-3c9b2e1f4a57", "20230401", "20240331"},
      {"K\xC4\x81veri Exports", "c3e7b1a9-2d58-4f06-8a4b-9e1c7d3f5b22", "20240401", "20250331"},
  };
}

std::vector<Company> parse_companies_file(std::string_view text) {
  std::vector<Company> out;
  std::size_t pos = 0;
  // pos may equal the size, which gives one last empty line that is skipped. For "A|g\nB", 5 bytes
  // long, the lines start at 0 and 4; the second has no newline, so eol becomes 5 and pos 6, which
  // ends the loop.
  while (pos <= text.size()) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(pos, eol - pos);
    pos = eol + 1;
    // Lets files with Windows line ends work; otherwise the CR would stay in the last field, and a
    // blank line would count as a company.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
      const std::size_t bar = line.find('|', start);
      fields.emplace_back(line.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
      if (bar == std::string_view::npos) break;
      start = bar + 1;
    }
    // Makes the four reads below valid for any line: missing fields become empty and extra ones
    // are dropped, so "A|g1" is a company with no dates.
    fields.resize(4);
    out.push_back(Company{fields[0], fields[1], fields[2], fields[3]});
  }
  return out;
}

// Reads the arguments from left to right and returns at the first error, with the message in error
// and the options set so far still in place. A later option overwrites an earlier one of the same
// name.
ParsedArgs parse_args(const std::vector<std::string>& args) {
  ParsedArgs r;
  Options& o = r.options;
  o.companies = sample_companies();
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      // Moves the loop's own index, so the value is not read again as an option. The next argument
      // is taken whatever it looks like, even when it starts with dashes.
      return args[++i];
    };
    // On failure the message is already set in r.error, so callers only have to return r.
    const auto number = [&](long min, long max, long& out) {
      const auto v = value();
      if (!v || !parse_int(*v, min, max, out)) {
        r.error = a + " needs a number from " + std::to_string(min) + " to " + std::to_string(max);
        return false;
      }
      return true;
    };
    const auto file = [&]() -> std::optional<std::string> {
      const auto v = value();
      if (!v) {
        r.error = a + " needs a file name";
        return std::nullopt;
      }
      auto content = read_whole(*v);
      // An unreadable file sets the error and returns the empty optional, so callers need just one
      // check for both a missing name and a failed read.
      if (!content) r.error = "cannot read " + *v;
      return content;
    };
    long n = 0;
    if (a == "--help" || a == "-h") {
      // Returns at once, so arguments after --help are not examined and cannot cause an error.
      r.help = true;
      return r;
    } else if (a == "--port") {
      if (!number(0, 65535, n)) return r;
      o.port = static_cast<std::uint16_t>(n);
    } else if (a == "--companies") {
      const auto content = file();
      if (!content) return r;
      // Replaces the built-in sample instead of adding to it; a file with only comments leaves the
      // list empty.
      o.companies = parse_companies_file(*content);
    } else if (a == "--answer") {
      o.answer = file();
      if (!o.answer) return r;
    } else if (a == "--echo") {
      o.echo = true;
    } else if (a == "--delay-ms") {
      // The upper limit is one day in milliseconds.
      if (!number(0, 86400000, n)) return r;
      o.delay = std::chrono::milliseconds{n};
    } else if (a == "--command-delay-ms") {
      if (!number(0, 86400000, n)) return r;
      o.command_delay = std::chrono::milliseconds{n};
    } else if (a == "--status") {
      if (!number(100, 999, n)) return r;
      o.status = static_cast<int>(n);
    } else if (a == "--forbidden") {
      o.forbidden = true;
    } else if (a == "--bad-utf8") {
      o.bad_utf8 = true;
    } else if (a == "--gzip") {
      o.gzip = true;
    } else if (a == "--until-close") {
      o.until_close = true;
    } else if (a == "--redirects") {
      if (!number(0, 100, n)) return r;
      o.redirects = static_cast<int>(n);
    } else if (a == "--redirect-code") {
      if (!number(300, 308, n) || (n != 301 && n != 302 && n != 303 && n != 307 && n != 308)) {
        // Overwrites the range message from number(), which would wrongly suggest that 304 or 305
        // is accepted.
        r.error = "--redirect-code needs one of 301, 302, 303, 307, 308";
        return r;
      }
      o.redirect_code = static_cast<int>(n);
    } else if (a == "--redirect-loop") {
      o.redirect_loop = true;
    } else if (a == "--truncate") {
      o.truncate = true;
    } else if (a == "--log-body") {
      o.log_body = true;
    } else if (a == "--log") {
      o.log_file = value();
      if (!o.log_file) {
        r.error = "--log needs a file name";
        return r;
      }
    } else {
      r.error = "unknown option " + a + " (see --help)";
      return r;
    }
  }
  return r;
}

// A plain text search over the whole body, without parsing the XML. Both answer() and log_line()
// use it, so the logged kind matches the choice made for the answer.
bool is_company_list_request(std::string_view body) { return body.find("ListOfCompanies") != std::string_view::npos; }

std::string company_list_answer(const std::vector<Company>& companies, bool forbidden, bool bad_utf8) {
  std::string out =
      "<ENVELOPE>\n<HEADER>\n<VERSION>1</VERSION>\n<STATUS>1</STATUS>\n</HEADER>\n"
      "<BODY>\n<DESC>\n</DESC>\n<DATA>\n<COLLECTION>\n";
  for (const auto& c : companies) {
    std::string name = xml_escape(c.name);
    // Appended after escaping, so the characters and references reach the client as they are. The
    // NAME attribute below is built from the company's name again and stays without them.
    if (forbidden) name += k_forbidden;
    if (bad_utf8) name += k_bad_utf8;
    out += "<COMPANY NAME=\"" + xml_escape(c.name) + "\" RESERVEDNAME=\"\">\n";
    out += "<NAME>" + name + "</NAME>\n";
    out += "<GUID>" + xml_escape(c.guid) + "</GUID>\n";
    out += "<BOOKSFROM>" + xml_escape(c.books_from) + "</BOOKSFROM>\n";
    out += "<BOOKSTO>" + xml_escape(c.books_to) + "</BOOKSTO>\n";
    out += "</COMPANY>\n";
  }
  out += "</COLLECTION>\n</DATA>\n</BODY>\n</ENVELOPE>\n";
  return out;
}

// Builds the answer from the options and the request alone and changes neither. Redirects are
// decided first, so they carry no delay and ignore the configured status and faults.
Response answer(const Options& o, const Request& req) {
  Response r;
  if (o.redirect_loop) {
    r.status = o.redirect_code;
    // Points back to the requested target, so a client that follows it gets the same redirect
    // again.
    r.headers.emplace_back("Location", req.target);
    r.body = "redirect\n";
    r.content_type = "text/plain";
    return r;
  }
  // Redirect hops are numbered /hop/1 .. /hop/N; the last one is answered.
  int hop = 0;
  // Any other target counts as hop 0, and so does "/hop/" without digits, for which atoi gives 0.
  if (req.target.rfind("/hop/", 0) == 0) hop = std::atoi(req.target.c_str() + 5);
  // With two redirects, "/" is hop 0 and leads to /hop/1, that leads to /hop/2, and there 2 < 2 is
  // false, so the request is answered. With none configured an ordinary target goes straight
  // through.
  if (hop < o.redirects) {
    r.status = o.redirect_code;
    r.headers.emplace_back("Location", "/hop/" + std::to_string(hop + 1));
    r.body = "redirect\n";
    r.content_type = "text/plain";
    return r;
  }

  r.delay = o.delay;
  // From 400 up the error text replaces every kind of body, and neither the command delay nor the
  // bad characters are applied. A lower status keeps the usual body and changes only the code.
  if (o.status >= 400) {
    r.status = o.status;
    r.body = "<ENVELOPE><ERROR>simulated status " + std::to_string(o.status) + "</ERROR></ENVELOPE>\n";
  } else {
    r.status = o.status;
    if (is_company_list_request(req.body)) {
      r.body = company_list_answer(o.companies, o.forbidden, o.bad_utf8);
    } else {
      // Added to the general delay: 100 ms and 50 ms make such a request wait 150 ms, and a
      // company list request 100 ms.
      r.delay += o.command_delay;
      // Echo wins over an answer file, and the built-in answer is used when neither is set.
      r.body = o.echo ? req.body : o.answer ? *o.answer : default_answer();
      if (o.forbidden) r.body = with_note(std::move(r.body), k_forbidden);
      // With both faults on, the body gets two notes, this one after the first, since each goes
      // directly before the closing tag.
      if (o.bad_utf8) r.body = with_note(std::move(r.body), k_bad_utf8);
    }
  }
  const auto accept = req.header("accept-encoding");
  // Compresses only when the option is on and the client's header mentions gzip, so a client that
  // sends no such header gets plain text.
  r.gzip = o.gzip && accept && accept->find("gzip") != std::string::npos;
  r.until_close = o.until_close;
  if (o.truncate) {
    // The server's own formatting would state the true length, so the response is written by hand
    // here. The body is compressed first so that the cut falls in the encoded bytes.
    const std::string body = r.gzip ? gzip(r.body) : r.body;
    std::string raw = "HTTP/1.1 " + std::to_string(r.status) + " OK\r\nContent-Type: " + r.content_type + "\r\n";
    if (r.gzip) raw += "Content-Encoding: gzip\r\n";
    // A body of 100 bytes is announced as 216 and only 50 are sent. The added 16 keeps the promise
    // too large even for an empty body.
    raw += "Content-Length: " + std::to_string(body.size() * 2 + 16) + "\r\nConnection: close\r\n\r\n";
    raw += body.substr(0, body.size() / 2);
    // Once raw is set the server ignores the other fields except the delay, so until_close has no
    // effect on a truncated answer.
    r.raw = std::move(raw);
  }
  return r;
}

// The byte count is that of the body as received, not of its escaped form at the end of the line.
std::string log_line(std::size_t number, const Request& req, bool with_body) {
  std::string line = "request " + std::to_string(number) + ": " + req.method + " " + req.target + " " +
                     std::to_string(req.body.size()) + " " +
                     (is_company_list_request(req.body) ? "company-list" : "other");
  if (!with_body) return line;
  line += ' ';
  for (const char c : req.body) {
    switch (c) {
      // The backslash itself is escaped so that the log can be turned back into the body: a line
      // feed is logged as \n, but a backslash followed by the letter n as \\n.
      case '\\': line += "\\\\"; break;
      case '\r': line += "\\r"; break;
      case '\n': line += "\\n"; break;
      default: line += c;
    }
  }
  return line;
}

}  // namespace vemra::tally_sim
