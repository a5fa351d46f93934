// The pairing token file and the Authorization check.
#include <gtest/gtest.h>

#include <sstream>

#include "agent/auth.hpp"
#include "support/test_support.hpp"

namespace vemra::agent {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// Exercises load_or_create_token against real files in temporary directories, and
// authorization_accepted against a table of header values. The token tests compare three things
// after a call: the returned token, the bytes left in token.txt and the console text. The
// parameterized suites take their rows from the arrays declared after them. The UUID check here
// serves the cases where the token is generated and its value cannot be known beforehand.
bool is_uuid_v4(const std::string& s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The dashes close the 8-4-4-4 groups. Comparing both ways rejects a missing dash as well as a
    // stray one.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (s[i] == '-')) return false;
    // The cast matters because the character classifiers are undefined for negative values, which
    // a byte above 0x7F gives where char is signed.
    if (!dash && !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
    if (!dash && std::isupper(static_cast<unsigned char>(s[i]))) return false;
  }
  // Index 14 holds the version digit and index 19 the variant digit; the length check above keeps
  // both in range.
  return s[14] == '4' && std::string_view{"89ab"}.find(s[19]) != std::string_view::npos;
}

TEST(PairingToken, CreatesDirectoryAndOwnerOnlyFileThenReusesIt) {
  TempDir tmp;
  // Neither level exists yet, so the call has to create the parent too.
  const auto dir = tmp.path() / "a" / "b";
  std::ostringstream out;
  auto token = load_or_create_token(dir, out);
  ASSERT_TRUE(token.ok()) << token.error().message();
  EXPECT_TRUE(is_uuid_v4(*token)) << *token;
  const auto path = dir / "token.txt";
  EXPECT_EQ(read_file(path), *token);  // no line ending
  EXPECT_EQ(out.str(), "[OK]   generated new pairing token at " + path.string() + "\n");
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(test::mode_of(path) & 0777, 0600u);

  std::ostringstream again;
  auto second = load_or_create_token(dir, again);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, *token);
  EXPECT_EQ(again.str(), "[OK]   reusing pairing token from " + path.string() + "\n");
}

struct ExistingFile {
  const char* name;
  std::string content;
  const char* expected;  // nullptr: a new UUID replaces the content
};

class PairingTokenFile : public ::testing::TestWithParam<ExistingFile> {};

TEST_P(PairingTokenFile, TrimsOrRegenerates) {
  TempDir tmp;
  const auto path = tmp.path() / "token.txt";
  write_file(path, GetParam().content);
  std::ostringstream out;
  auto token = load_or_create_token(tmp.path(), out);
  ASSERT_TRUE(token.ok()) << token.error().message();
  if (GetParam().expected != nullptr) {
    EXPECT_EQ(*token, GetParam().expected);
    // Compares with the untrimmed content: in the CrLf case the token loses its line ending while
    // the file keeps it.
    EXPECT_EQ(read_file(path), GetParam().content) << "a usable file is never rewritten";
    EXPECT_NE(out.str().find("reusing"), std::string::npos);
  } else {
    EXPECT_TRUE(is_uuid_v4(*token));
    EXPECT_EQ(read_file(path), *token);
    EXPECT_NE(out.str().find("generated"), std::string::npos);
    ASSERT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(test::mode_of(path) & 0777, 0600u) << "an existing file is narrowed to its owner";
  }
  EXPECT_EQ(out.str().find(*token), std::string::npos) << "the console never shows the token";
}

// Only the ends are trimmed, so the space inside "hello world" survives. The UnicodeSpace row has
// U+3000 in front and U+00A0 behind, which an ASCII-only trim would leave in place.
const ExistingFile k_files[] = {
    {"CrLf", "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9\r\n", "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9"},
    {"HandWritten", "  hello world\t", "hello world"},
    {"UnicodeSpace", "\xE3\x80\x80zq9\xC2\xA0", "zq9"},
    {"Blank", " \r\n\t \n", nullptr},
    {"Empty", "", nullptr},
};
INSTANTIATE_TEST_SUITE_P(Cases, PairingTokenFile, ::testing::ValuesIn(k_files),
                         [](const auto& info) { return std::string{info.param.name}; });

TEST(PairingToken, UnreadableFilesAreErrorsAndLeftAlone) {
  TempDir tmp;
  const auto path = tmp.path() / "token.txt";
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is no continuation byte, so the content is not
  // valid text.
  write_file(path, "\xC3\x28");
  std::ostringstream out;
  EXPECT_FALSE(load_or_create_token(tmp.path(), out).ok());
  EXPECT_EQ(read_file(path), "\xC3\x28");
  EXPECT_EQ(out.str(), "");

  TempDir tmp2;
  std::filesystem::create_directory(tmp2.path() / "token.txt");
  EXPECT_FALSE(load_or_create_token(tmp2.path(), out).ok());
  EXPECT_TRUE(std::filesystem::is_directory(tmp2.path() / "token.txt"));
}

TEST(PairingToken, UncreatableDirectoryIsAnError) {
  TempDir tmp;
  // A regular file stands where a parent directory is needed.
  write_file(tmp.path() / "file", "x");
  std::ostringstream out;
  EXPECT_FALSE(load_or_create_token(tmp.path() / "file" / "data", out).ok());
  EXPECT_EQ(out.str(), "");
}

struct AuthCase {
  const char* name;
  // nullopt means no header was sent, which differs from a header that is present but empty.
  std::optional<std::string> header;
  bool accepted;
};

class Authorization : public ::testing::TestWithParam<AuthCase> {};

constexpr std::string_view k_token = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";

TEST_P(Authorization, Check) {
  std::optional<std::string_view> header;
  // The view points into the parameter's own string, which outlives the call.
  if (GetParam().header) header = *GetParam().header;
  EXPECT_EQ(authorization_accepted(header, k_token), GetParam().accepted);
}

// The NonAsciiByte row swaps the last two characters for two bytes, so its length still matches
// and only the content can reject it.
const AuthCase k_auth[] = {
    {"Exact", "Bearer 0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9", true},
    {"Missing", std::nullopt, false},
    {"Empty", "", false},
    {"PrefixOnly", "Bearer ", false},
    {"LowerCaseScheme", "bearer 0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9", false},
    {"TwoSpaces", "Bearer  0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9", false},
    {"TrailingSpace", "Bearer 0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9 ", false},
    {"LastCharDiffers", "Bearer 0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f8", false},
    {"FirstCharDiffers", "Bearer 1f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9", false},
    {"Shorter", "Bearer 0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f", false},
    {"UpperCaseToken", "Bearer 0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9", false},
    {"NonAsciiByte", "Bearer 0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0\xC3\xA9", false},
    {"NoScheme", "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9", false},
};
INSTANTIATE_TEST_SUITE_P(Cases, Authorization, ::testing::ValuesIn(k_auth),
                         [](const auto& info) { return std::string{info.param.name}; });

TEST(Authorization, TabIsAllowedInTheHeaderButIsPartOfTheToken) {
  EXPECT_TRUE(authorization_accepted("Bearer a\tb", "a\tb"));
  // Header and token agree here, so the control byte itself must cause the refusal. The literal is
  // split because "\x01b" would be read as the single escape 0x1B.
  EXPECT_FALSE(authorization_accepted("Bearer a\x01" "b", "a\x01" "b"));
}

}  // namespace
}  // namespace vemra::agent
