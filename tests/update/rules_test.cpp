// The updater's rules as plain functions: version order, the signed
// manifest's judgement, which addresses may be fetched, and the schedule.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "identity/identity.hpp"
#include "update/manifest.hpp"
#include "update/schedule.hpp"
#include "update/version.hpp"

namespace vemra::update {
namespace {

using namespace std::chrono_literals;

// ------------------------------------------------------------ versions

Version v(const char* text) {
  // EXPECT, not ASSERT, because a fatal assertion cannot be used in a function that returns a
  // value. A text that does not parse fails the test but still yields a default Version, so the
  // caller never dereferences an empty result.
  auto parsed = parse_version(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : Version{};
}

struct OrderCase {
  const char* lower;
  const char* higher;
};

class VersionOrder : public testing::TestWithParam<OrderCase> {};

// Both directions are checked, since a compare that gave a negative result for everything would
// pass the first line alone.
TEST_P(VersionOrder, LowerRanksBelowHigher) {
  const auto& c = GetParam();
  EXPECT_TRUE(compare(v(c.lower), v(c.higher)) < 0);
  EXPECT_TRUE(compare(v(c.higher), v(c.lower)) > 0);
}

// The precedence chain of semantic versioning, and numbers that a text
// comparison would put the wrong way round.
const OrderCase k_order[] = {
    {"1.0.0-alpha", "1.0.0-alpha.1"}, {"1.0.0-alpha.1", "1.0.0-alpha.beta"}, {"1.0.0-alpha.beta", "1.0.0-beta"},
    {"1.0.0-beta", "1.0.0-beta.2"},   {"1.0.0-beta.2", "1.0.0-beta.11"},     {"1.0.0-beta.11", "1.0.0-rc.1"},
    {"1.0.0-rc.1", "1.0.0"},          {"0.2.0", "0.10.0"},                   {"0.2.9", "0.3.0"},
    {"0.9.9", "1.0.0"},               {"1.0.0", "1.0.1"},                    {"0.2.0", "0.3.0-rc.1"},
    {"1.0.0-9", "1.0.0-10"},          {"1.0.0-999", "1.0.0-a"},
    {"18446744073709551614.0.0", "18446744073709551615.0.0"},
    {"1.0.0-18446744073709551616", "1.0.0-18446744073709551617"},
};
// Two limits meet in the rows above. The major number goes up to 18446744073709551615, the largest
// 64-bit value, while numeric pre-release parts go beyond it and must still be ordered by value.
// In "beta.2" against "beta.11" a text comparison would put 11 first.
INSTANTIATE_TEST_SUITE_P(Cases, VersionOrder, testing::ValuesIn(k_order));

// Whatever follows "+" must leave the result at exactly 0, with or without a pre-release part
// before it.
TEST(VersionOrder, BuildMetadataDoesNotCount) {
  EXPECT_TRUE(compare(v("1.2.3+build.5"), v("1.2.3")) == 0);
  EXPECT_TRUE(compare(v("1.2.3-rc.1+a"), v("1.2.3-rc.1+b")) == 0);
}

class VersionSyntax : public testing::TestWithParam<const char*> {};

TEST_P(VersionSyntax, IsRefused) { EXPECT_FALSE(parse_version(GetParam())) << GetParam(); }

// Refused here are missing or extra numbers, leading zeros (also in a numeric pre-release part),
// empty parts, stray spaces, and characters outside ASCII letters, digits and hyphens.
// 18446744073709551616 is one more than 64 bits hold, so it must be refused rather than wrap to 0.
INSTANTIATE_TEST_SUITE_P(Cases, VersionSyntax,
                         testing::Values("", "1", "1.0", "1.0.0.0", "v1.0.0", " 1.0.0", "1.0.0 ", "01.0.0", "1.00.0",
                                         "1.0.0-", "1.0.0-01", "1.0.0-a..b", "1.0.0-a_b", "1.0.0+", "1.0.0+a/b",
                                         "1..0", "-1.0.0", "1.0.x", "18446744073709551616.0.0",
                                         "1.0.0-\xc3\xa9"));

// ------------------------------------------------------------ the manifest

std::array<std::uint8_t, 32> seed(std::uint8_t fill) {
  std::array<std::uint8_t, 32> s{};
  s.fill(fill);
  return s;
}

// These constants, k_hash and k_signed_elsewhere must stay above k_judge: its rows call sign() and
// manifest() while the program's globals are being initialized, and within one source file that
// happens in order of definition.
const identity::ConnectorIdentity k_signer = identity::ConnectorIdentity::from_seed("feed", seed(7));
const identity::ConnectorIdentity k_stranger = identity::ConnectorIdentity::from_seed("other", seed(9));

// The signature is raw bytes held in a string. Building it from iterators keeps zero bytes, where
// a C string would end.
std::string sign(const identity::ConnectorIdentity& who, const std::string& text) {
  const auto sig = who.sign({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  return {sig.begin(), sig.end()};
}

// 64 hexadecimal digits stand for 32 bytes of 0xaa, the value the Offer case looks for.
const std::string k_hash(64, 'a');

// Builds a manifest with a single platform entry. The arguments are pasted in without escaping, so
// a quote or backslash in one would change the JSON. The size of 1234 is what the Offer case
// expects back.
std::string manifest(const std::string& version, const std::string& url = "https://feed.example/p.deb",
                     const std::string& platform = "linux-amd64-deb", const std::string& sha = k_hash) {
  return R"({"version": ")" + version + R"(", "platforms": {")" + platform + R"(": {"url": ")" + url +
         R"(", "size": 1234, "sha256": ")" + sha + R"("}}})";
}

enum class Expect { Offer, NothingNew, Refused };

// For a Refused row the reason must not be empty: an empty text is found in every string, so the
// row would no longer tell one refusal from another.
struct JudgeCase {
  const char* name;
  std::string manifest;
  std::string signature;  // empty: signed by the feed's key
  std::optional<std::string> accepted;
  Expect expect;
  std::string reason;  // a part of the refusal's text
};

class Judge : public testing::TestWithParam<JudgeCase> {};

// Each row is judged as if 0.2.0 were running on the Linux package platform. Only the manifest,
// its signature and the version accepted earlier differ.
TEST_P(Judge, Feed) {
  const auto& c = GetParam();
  const std::string sig = c.signature.empty() ? sign(k_signer, c.manifest) : c.signature;
  const Version running = v("0.2.0");
  std::optional<Version> accepted;
  if (c.accepted) accepted = v(c.accepted->c_str());
  const Verdict verdict =
      judge_feed(FeedInputs{c.manifest, sig, k_signer.public_key(), running, accepted, PLATFORM_LINUX_DEB});
  switch (c.expect) {
    case Expect::Offer: {
      // ASSERT ends the test here when the verdict is of another kind; std::get below would
      // otherwise throw. The message gives the refusal's reason, which usually explains the
      // failure.
      ASSERT_TRUE(std::holds_alternative<Offer>(verdict))
          << (std::holds_alternative<Refused>(verdict) ? std::get<Refused>(verdict).reason : "nothing new");
      const Offer& offer = std::get<Offer>(verdict);
      EXPECT_EQ(offer.package.size, 1234u);
      EXPECT_EQ(offer.package.sha256[0], 0xaa);
      break;
    }
    case Expect::NothingNew:
      EXPECT_TRUE(std::holds_alternative<NothingNew>(verdict));
      break;
    case Expect::Refused:
      ASSERT_TRUE(std::holds_alternative<Refused>(verdict));
      // Matching a part of the reason shows that the row was refused by the rule it is about, not
      // by some other one.
      EXPECT_NE(std::get<Refused>(verdict).reason.find(c.reason), std::string::npos) << std::get<Refused>(verdict).reason;
      break;
  }
}

const std::string k_signed_elsewhere = manifest("0.3.0");

// Most refused rows break one rule and are otherwise properly signed, so that the rule itself is
// reached. The space added in "changed_after_signing" is harmless to JSON, which leaves the
// signature as the only ground. "replayed_older_than_running" offers 0.1.0, below both the running
// 0.2.0 and the accepted 0.4.0, and expects "replayed": that reason comes before "no downgrade".
const JudgeCase k_judge[] = {
    {"newer", manifest("0.3.0"), "", std::nullopt, Expect::Offer, ""},
    {"newer_pre_release", manifest("0.3.0-rc.1"), "", std::nullopt, Expect::Offer, ""},
    {"loopback_http_for_tests", manifest("0.3.0", "http://127.0.0.1:8080/p.deb"), "", std::nullopt, Expect::Offer, ""},
    // The download of an accepted manifest may have failed: the same one again is fine.
    {"same_as_accepted", manifest("0.3.0"), "", "0.3.0", Expect::Offer, ""},
    {"same_as_running", manifest("0.2.0"), "", std::nullopt, Expect::NothingNew, ""},
    {"same_as_running_with_build", manifest("0.2.0+7"), "", std::nullopt, Expect::NothingNew, ""},
    {"downgrade", manifest("0.1.9"), "", std::nullopt, Expect::Refused, "no downgrade"},
    {"replayed_older", manifest("0.3.0"), "", "0.4.0", Expect::Refused, "replayed"},
    {"replayed_older_than_running", manifest("0.1.0"), "", "0.4.0", Expect::Refused, "replayed"},
    {"signed_by_another_key", manifest("0.3.0"), sign(k_stranger, k_signed_elsewhere), std::nullopt, Expect::Refused,
     "signature"},
    {"changed_after_signing", manifest("0.3.0") + " ", sign(k_signer, manifest("0.3.0")), std::nullopt,
     Expect::Refused, "signature"},
    {"short_signature", manifest("0.3.0"), sign(k_signer, manifest("0.3.0")).substr(0, 63), std::nullopt,
     Expect::Refused, "signature"},
    {"signature_with_a_line_end", manifest("0.3.0"), sign(k_signer, manifest("0.3.0")) + "\n", std::nullopt,
     Expect::Refused, "signature"},
    {"too_big_even_if_signed", manifest("0.3.0") + std::string(MANIFEST_LIMIT, ' '), "", std::nullopt,
     Expect::Refused, "larger than 65536 bytes"},
    {"signed_but_not_json", "version=0.3.0", "", std::nullopt, Expect::Refused, "not JSON"},
    {"signed_json_array", "[1,2]", "", std::nullopt, Expect::Refused, "not a JSON object"},
    {"no_version", R"({"platforms": {}})", "", std::nullopt, Expect::Refused, "no version"},
    {"bad_version", manifest("v0.3"), "", std::nullopt, Expect::Refused, "not a semantic version"},
    {"other_platform_only", manifest("0.3.0", "https://feed.example/s.exe", "windows-x64"), "", std::nullopt,
     Expect::Refused, "no package for linux-amd64-deb"},
    {"plain_http", manifest("0.3.0", "http://feed.example/p.deb"), "", std::nullopt, Expect::Refused,
     "plain http is refused"},
    {"other_scheme", manifest("0.3.0", "file:///etc/passwd"), "", std::nullopt, Expect::Refused,
     "not an https:// address"},
    {"short_hash", manifest("0.3.0", "https://feed.example/p.deb", "linux-amd64-deb", std::string(63, 'a')), "",
     std::nullopt, Expect::Refused, "sha256"},
    {"hash_not_hex", manifest("0.3.0", "https://feed.example/p.deb", "linux-amd64-deb", std::string(64, 'g')), "",
     std::nullopt, Expect::Refused, "sha256"},
    {"size_zero", R"({"version": "0.3.0", "platforms": {"linux-amd64-deb": {"url": "https://f/p", "size": 0, "sha256": ")" +
                      k_hash + R"("}}})",
     "", std::nullopt, Expect::Refused, "size 0 out of range"},
    {"size_negative", R"({"version": "0.3.0", "platforms": {"linux-amd64-deb": {"url": "https://f/p", "size": -5, "sha256": ")" +
                          k_hash + R"("}}})",
     "", std::nullopt, Expect::Refused, "no size"},
};
// The row's name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Judge, testing::ValuesIn(k_judge),
                         [](const auto& info) { return std::string{info.param.name}; });

struct UrlCase {
  const char* url;
  bool allowed;
};

class FetchUrl : public testing::TestWithParam<UrlCase> {};

TEST_P(FetchUrl, HttpsOrLoopbackHttpOnly) {
  EXPECT_EQ(check_fetch_url(GetParam().url).ok(), GetParam().allowed) << GetParam().url;
}

INSTANTIATE_TEST_SUITE_P(Cases, FetchUrl,
                         testing::Values(UrlCase{"https://feed.example/manifest.json", true},
                                         UrlCase{"HTTPS://feed.example:8443/x", true},
                                         UrlCase{"http://127.0.0.1:8080/manifest.json", true},
                                         UrlCase{"http://127.5.6.7/x", true}, UrlCase{"http://[::1]:80/x", true},
                                         UrlCase{"http://localhost/x", true},
                                         UrlCase{"http://feed.example/manifest.json", false},
                                         UrlCase{"http://10.0.0.1/x", false},
                                         UrlCase{"http://localhost.feed.example/x", false},
                                         UrlCase{"ftp://feed.example/x", false}, UrlCase{"feed.example/x", false},
                                         UrlCase{"https://user:pw@feed.example/x", false},
                                         UrlCase{"https:///x", false}, UrlCase{"https://feed.example:99999/x", false}));

TEST(PublicKey, IsTheBase64OfExactly32Bytes) {
  const auto key = decode_public_key(k_signer.public_key_base64());
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, k_signer.public_key());
  const std::string good = k_signer.public_key_base64();
  EXPECT_FALSE(decode_public_key(good.substr(0, 43)));
  EXPECT_FALSE(decode_public_key(good + "A"));
  EXPECT_FALSE(decode_public_key(std::string(43, '*') + "="));
  EXPECT_FALSE(decode_public_key(good.substr(0, 42) + "=="));  // 31 bytes
  // The two bits beyond the key's 256 must be zero.
  std::string spare = good;
  spare[42] = static_cast<char>(spare[42] + 1);  // its last digit is a multiple of 4
  EXPECT_FALSE(decode_public_key(spare));
}

PublicKey key_of_hex(std::string_view hex) {
  PublicKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(std::stoi(std::string{hex.substr(2 * i, 2)}, nullptr, 16));
  return key;
}

std::string base64_of(const PublicKey& key) {
  static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t bits = 0;
  int held = 0;
  for (std::uint8_t b : key) {
    bits = (bits << 8) | b;
    held += 8;
    while (held >= 6) {
      held -= 6;
      out += digits[(bits >> held) & 63];
    }
  }
  out += digits[(bits << (6 - held)) & 63];
  return out + "=";
}

// The canonical encodings of the eight points of small order: candidates for
// the R of a forged signature.
const char* const k_small_order_points[] = {
    "0100000000000000000000000000000000000000000000000000000000000000",  // the identity
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // order 2
    "0000000000000000000000000000000000000000000000000000000000000000",  // order 4
    "0000000000000000000000000000000000000000000000000000000000000080",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",  // order 8
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
};

struct Forgery {
  std::string manifest;
  std::string signature;
};

// A manifest and a signature nobody made (R a small-order point, S = 0)
// that OpenSSL takes as made with `key`, if one is found among a few
// manifests: with a key of order n about one try in n verifies.
std::optional<Forgery> forge(const PublicKey& key) {
  for (int pad = 0; pad < 32; ++pad) {
    const std::string text = manifest("9.9.9") + std::string(static_cast<std::size_t>(pad), ' ');
    for (const char* r : k_small_order_points) {
      const PublicKey point = key_of_hex(r);
      std::string sig(point.begin(), point.end());
      sig.append(32, '\0');
      if (identity::verify_signature(key, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()},
                                     {reinterpret_cast<const std::uint8_t*>(sig.data()), sig.size()})) {
        return Forgery{text, sig};
      }
    }
  }
  return std::nullopt;
}

struct DegenerateCase {
  const char* name;
  const char* hex;  // the 32 bytes, y little-endian with the sign bit on top
  const char* reason;
};

class DegenerateKey : public testing::TestWithParam<DegenerateCase> {};

void PrintTo(const DegenerateCase& c, std::ostream* os) { *os << c.name; }

// Refused when decoded (configuring and the program at start) and by the
// judgement, which never verifies with such a key: the forged manifest that
// OpenSSL would accept is refused.
TEST_P(DegenerateKey, IsRefusedAndVerifiesNothing) {
  const auto& c = GetParam();
  const PublicKey key = key_of_hex(c.hex);
  const auto checked = check_public_key(key);
  ASSERT_FALSE(checked);
  EXPECT_NE(checked.error().message().find(c.reason), std::string::npos) << checked.error().message();
  const auto decoded = decode_public_key(base64_of(key));
  ASSERT_FALSE(decoded) << base64_of(key);
  EXPECT_EQ(decoded.error().message(), checked.error().message());

  const auto forged = forge(key);
  // OpenSSL takes every small-order encoding, the non-canonical ones too.
  EXPECT_EQ(forged.has_value(), std::string_view{c.reason} == "small order");
  const std::string text = forged ? forged->manifest : manifest("9.9.9");
  const std::string sig = forged ? forged->signature : std::string(64, '\0');
  const Version running = v("0.2.0");
  const Verdict verdict = judge_feed(FeedInputs{text, sig, key, running, std::nullopt, PLATFORM_LINUX_DEB});
  ASSERT_TRUE(std::holds_alternative<Refused>(verdict));
  EXPECT_EQ(std::get<Refused>(verdict).reason, checked.error().message());
}

// Each small-order point with either sign bit ("negative zero" where x is
// 0), its non-canonical forms y + p, and other y beyond the prime.
const DegenerateCase k_degenerate[] = {
    {"all_zero_order_4", "0000000000000000000000000000000000000000000000000000000000000000", "small order"},
    {"order_4_negative", "0000000000000000000000000000000000000000000000000000000000000080", "small order"},
    {"identity", "0100000000000000000000000000000000000000000000000000000000000000", "small order"},
    {"identity_negative_zero", "0100000000000000000000000000000000000000000000000000000000000080", "small order"},
    {"order_8_a", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05", "small order"},
    {"order_8_a_negative", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85", "small order"},
    {"order_8_b", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a", "small order"},
    {"order_8_b_negative", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa", "small order"},
    {"order_2", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", "small order"},
    {"order_2_negative_zero", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", "small order"},
    {"p_is_order_4", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", "small order"},
    {"p_is_order_4_negative", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", "small order"},
    {"p_plus_1_is_identity", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", "small order"},
    {"p_plus_1_negative", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", "small order"},
    {"p_plus_2", "efffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", "not a canonical"},
    {"all_ones", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", "not a canonical"},
};
INSTANTIATE_TEST_SUITE_P(Cases, DegenerateKey, testing::ValuesIn(k_degenerate),
                         [](const auto& info) { return std::string{info.param.name}; });

// Real keys pass, and no signature is forged for them the same way.
TEST(DegenerateKey, RealKeysPass) {
  EXPECT_TRUE(check_public_key(k_signer.public_key()));
  EXPECT_TRUE(check_public_key(key_of_hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a")));
  EXPECT_FALSE(forge(k_signer.public_key()));
  const std::string text = manifest("0.3.0");
  const Verdict verdict =
      judge_feed(FeedInputs{text, sign(k_signer, text), k_signer.public_key(), v("0.2.0"), std::nullopt,
                            PLATFORM_LINUX_DEB});
  EXPECT_TRUE(std::holds_alternative<Offer>(verdict));
}

// ------------------------------------------------------------ the schedule

struct DelayCase {
  const char* name;
  std::chrono::seconds (*delay)(std::uint64_t random);
  std::chrono::seconds earliest;
  std::chrono::seconds latest;
};

// The delay is a plain function of the random number passed in, so the tests can name exact
// results.
class Delay : public testing::TestWithParam<DelayCase> {};

// The random number spreads the delay over the whole span, ends included,
// and nothing falls outside it.
TEST_P(Delay, SpreadsOverItsSpan) {
  const auto& c = GetParam();
  // The span is inclusive, so there are span + 1 possible delays. For 120 s to 300 s the span is
  // 180: a random 180 gives 300 s, and 181 wraps round to 120 s.
  const auto span = static_cast<std::uint64_t>((c.latest - c.earliest).count());
  EXPECT_EQ(c.delay(0), c.earliest);
  EXPECT_EQ(c.delay(span / 2), c.earliest + std::chrono::seconds{span / 2});
  EXPECT_EQ(c.delay(span), c.latest);
  EXPECT_EQ(c.delay(span + 1), c.earliest);
  // The largest values check that a number too big for a signed count of seconds does not end up
  // negative or out of range.
  for (std::uint64_t r : {1ull, 77ull, 4242ull, 1ull << 40, 1ull << 50, ~0ull}) {
    EXPECT_GE(c.delay(r), c.earliest);
    EXPECT_LE(c.delay(r), c.latest);
  }
}

// In the daily row the span is 7200 s, so its midpoint, 3600, gives exactly 24 h.
INSTANTIATE_TEST_SUITE_P(Cases, Delay,
                         testing::Values(DelayCase{"first_two_to_five_minutes_after_start", first_check_delay, 120s, 300s},
                                         DelayCase{"then_daily_within_an_hour_either_way", next_check_delay, 23h, 25h}),
                         [](const auto& info) { return std::string{info.param.name}; });

// Time is only passed in, so the test covers more than a day without sleeping. The order of the
// calls matters, because the schedule keeps its due time between them.
TEST(Schedule, WaitsForTheDueTimeAndForARunningCommand) {
  using Clock = CheckSchedule::Clock;
  const Clock::time_point t0{};
  // The second argument is the random number: 120 s plus 60.
  CheckSchedule s{t0, 60};  // first check at 180 s
  // Gives nothing when the step is not a wait. An empty optional equals no time point, so the
  // comparisons below then fail instead of crashing.
  auto waits_until = [](const CheckSchedule::Step& step) {
    const auto* w = std::get_if<CheckSchedule::WaitUntil>(&step);
    return w ? std::optional<Clock::time_point>{w->when} : std::nullopt;
  };
  EXPECT_EQ(waits_until(s.next(t0, false)), t0 + 180s);
  // Asking early does not move the due time.
  EXPECT_EQ(waits_until(s.next(t0 + 179s, false)), t0 + 180s);
  // Due, but a command runs: look again shortly, however long it runs.
  EXPECT_EQ(waits_until(s.next(t0 + 180s, true)), t0 + 195s);
  // The 15 s count from the moment of asking, not from the time the check was due.
  EXPECT_EQ(waits_until(s.next(t0 + 2h, true)), t0 + 2h + 15s);
  EXPECT_TRUE(std::holds_alternative<CheckSchedule::CheckNow>(s.next(t0 + 195s, false)));
  // A check that ran long counts from its end.
  s.checked(t0 + 10min, 3600);
  // A random 3600 adds one hour to the earliest 23 h, hence 24 h, counted from the end at 10 min
  // rather than from the start at 195 s.
  EXPECT_EQ(waits_until(s.next(t0 + 11min, false)), t0 + 10min + 24h);
  EXPECT_TRUE(std::holds_alternative<CheckSchedule::CheckNow>(s.next(t0 + 10min + 24h, false)));
}

}  // namespace
}  // namespace vemra::update
