// The web origin, the registration address, and opening it with its log lines.
#include "tray/registration.hpp"

#include <optional>
#include <ostream>

#include <gtest/gtest.h>

#include "log/log.hpp"
#include "core/vendor.hpp"
#include "support/test_support.hpp"

namespace vemra::tray {
namespace {

// Checks how a cloud URL becomes a web origin, how the id and key are appended to that origin, and
// what opening the resulting address writes to the log. The first two are tables of inputs and
// expected texts. The Logged tests share one real logger and one log file; new_lines keeps the
// position read so far, so a test must fetch its own lines or the next one will see them.
struct OriginCase {
  const char* cloud_url;
  const char* origin;
};

// GoogleTest finds this by the argument's type; without it a failing case would be listed as raw
// bytes.
void PrintTo(const OriginCase& c, std::ostream* os) { *os << '"' << c.cloud_url << '"'; }

class WebOrigin : public ::testing::TestWithParam<OriginCase> {};

TEST_P(WebOrigin, FromCloudUrl) { EXPECT_EQ(web_origin(GetParam().cloud_url), GetParam().origin); }

// The address is cut at the first "/ws/", so "/api/ws/x/ws/y" leaves "/api". A final "/ws" without
// its closing slash is no match and stays.
INSTANTIATE_TEST_SUITE_P(
    Cases, WebOrigin,
    ::testing::Values(OriginCase{"wss://vemra.ai/ws/connector", "https://vemra.ai"},
                      OriginCase{"ws://127.0.0.1:8080/ws/connector", "http://127.0.0.1:8080"},
                      OriginCase{"wss://host:8443/api/ws/x/ws/y", "https://host:8443/api"},
                      OriginCase{"wss://host/connector", "https://host/connector"},
                      OriginCase{"", ""},
                      // Every occurrence is converted, not only the scheme.
                      OriginCase{"wss://a?next=ws://b/ws/c", "https://a?next=http://b"},
                      OriginCase{"https://already/ws/", "https://already"},
                      OriginCase{"wss://host/ws", "https://host/ws"}));

// Can share its name with the parameterised suite, which is registered as Cases/WebOrigin.
TEST(WebOrigin, DefaultCloudUrlGivesTheWebApp) { EXPECT_EQ(web_origin(DEFAULT_CLOUD_URL), WEB_APP_URL); }

struct UrlCase {
  const char* origin;
  const char* url;
};

void PrintTo(const UrlCase& c, std::ostream* os) { *os << '"' << c.origin << '"'; }

class RegistrationUrl : public ::testing::TestWithParam<UrlCase> {};

// The key's +, / and = must reach the address as they are, not percent-encoded.
TEST_P(RegistrationUrl, OneSlashAndNothingEncoded) {
  EXPECT_EQ(registration_url(GetParam().origin, "7d1c0a4e-1b2f-4c3d-9e8f-0a1b2c3d4e5f",
                             "ab+/cdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN="),
            GetParam().url);
}

// All trailing slashes go before one is added, so "///" and no slash give the same address. An
// empty origin and "/" both leave a path without a host.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegistrationUrl,
    ::testing::Values(
        UrlCase{"https://vemra.ai",
                "https://vemra.ai/register-connector?id=7d1c0a4e-1b2f-4c3d-9e8f-0a1b2c3d4e5f"
                "&pubkey=ab+/cdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN="},
        UrlCase{"https://vemra.ai///",
                "https://vemra.ai/register-connector?id=7d1c0a4e-1b2f-4c3d-9e8f-0a1b2c3d4e5f"
                "&pubkey=ab+/cdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN="},
        UrlCase{"http://127.0.0.1:8080/",
                "http://127.0.0.1:8080/register-connector?id=7d1c0a4e-1b2f-4c3d-9e8f-0a1b2c3d4e5f"
                "&pubkey=ab+/cdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN="},
        UrlCase{"", "/register-connector?id=7d1c0a4e-1b2f-4c3d-9e8f-0a1b2c3d4e5f"
                    "&pubkey=ab+/cdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN="},
        UrlCase{"/", "/register-connector?id=7d1c0a4e-1b2f-4c3d-9e8f-0a1b2c3d4e5f"
                     "&pubkey=ab+/cdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN="}));

// One logger per process: installed once for this test binary.
class Logged : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The directory must exist before the logger opens
  // its file there, and the guard is kept in a static so that it lasts through all the tests.
  static void SetUpTestSuite() {
    dir_.emplace();
    auto guard = log::init_logging(dir_->path(), "info", false);
    ASSERT_TRUE(guard.ok()) << guard.error().message();
    guard_.emplace(std::move(guard).value());
  }
  // The lines written since the last call.
  static std::string new_lines() {
    // Without the flush, lines still held by the logger could be missing from the file.
    log::flush();
    const std::string all = test::read_file(dir_->path() / "connector.log");
    // Works only while the file grows: substr throws if seen_ lies beyond the end.
    std::string fresh = all.substr(seen_);
    seen_ = all.size();
    return fresh;
  }
  // Declared before guard_, so at exit the guard is destroyed first and the directory after it.
  static inline std::optional<test::TempDir> dir_;
  static inline std::optional<log::LogGuard> guard_;
  static inline std::size_t seen_ = 0;
};

// Text after the last newline is dropped: "a\nb" gives only "a".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  return out;
}

TEST_F(Logged, OpensTheAddressAndLogsIt) {
  std::vector<std::string> opened;
  const Opener open = [&](const std::string& target) -> Status {
    opened.push_back(target);
    return Unit{};
  };
  const std::string url = "https://vemra.ai/register-connector?id=c1&pubkey=k+/=";
  open_registration_page("c1", "k+/=", "https://vemra.ai/", open);
  // Twice gives the same address twice.
  open_registration_page("c1", "k+/=", "https://vemra.ai/", open);
  // The origin was passed with a trailing slash, yet the address has one slash, and the second
  // call is not suppressed as a repeat.
  EXPECT_EQ(opened, (std::vector<std::string>{url, url}));
  const auto lines = lines_of(new_lines());
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    EXPECT_NE(line.find(" INFO vemra_tally::registration: opening registration URL: " + url), std::string::npos)
        << line;
  }
}

TEST_F(Logged, FailureLogsTheErrorAndTheAddressToOpenByHand) {
  const Opener open = [](const std::string&) -> Status { return Error{"cannot start xdg-open: No such file"}; };
  open_registration_page("c2", "pk=", "", open);
  const std::string url = "/register-connector?id=c2&pubkey=pk=";
  const auto lines = lines_of(new_lines());
  // The failure adds two lines after the usual one: the error with the opener's reason, then the
  // address again for the user to open.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(" INFO vemra_tally::registration: opening registration URL: " + url), std::string::npos);
  EXPECT_NE(lines[1].find("ERROR vemra_tally::registration: failed to open browser: cannot start xdg-open: No such file"),
            std::string::npos)
      << lines[1];
  EXPECT_NE(lines[2].find(" INFO vemra_tally::registration: please open this URL manually: " + url), std::string::npos);
}

}  // namespace
}  // namespace vemra::tray
