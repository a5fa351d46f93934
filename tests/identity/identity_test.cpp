// The connector identity: Ed25519 against RFC 8032, and the three files.
#include "identity/identity.hpp"

#include <algorithm>
#include <map>
#include <string>


#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace vemra::identity {
namespace {

namespace fs = std::filesystem;

// 36 characters, lower-case hex in groups of 8-4-4-4-12, version 4, RFC 4122 variant.
bool is_uuid_v4(const std::string& s) {
  // Checked first because the code below reads fixed positions up to index 19.
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Compares two truths, so it rejects both a missing dash at a group border and a stray dash
    // inside a group.
    if (dash != (s[i] == '-')) return false;
    if (!dash && std::string_view("0123456789abcdef").find(s[i]) == std::string_view::npos) return false;
  }
  // Index 14 opens the third group (8+1+4+1) and holds the version. Index 19 opens the fourth,
  // whose top two bits must be 10, which leaves the digits 8, 9, a and b.
  return s[14] == '4' && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  for (auto b : bytes) {
    // High half first, so the byte 0xAF gives "af", the order from_hex reads back.
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 0xF]);
  }
  return s;
}

std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  // Written as i + 1 < size so that an empty string gives no bytes; size() - 1 would wrap around
  // there. An odd last digit is ignored.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::array<std::uint8_t, 32> seed_of(std::string_view hex) {
  // Needs at most 64 hex digits, since std::copy writes each decoded byte without checking the
  // array's size. A shorter text would leave zeros at the end.
  std::array<std::uint8_t, 32> seed{};
  const auto bytes = from_hex(hex);
  std::copy(bytes.begin(), bytes.end(), seed.begin());
  return seed;
}

bool verifies(std::span<const std::uint8_t> pub, std::span<const std::uint8_t> msg, std::span<const std::uint8_t> sig) {
  // Goes straight to OpenSSL instead of through verify_signature, so signing is checked against an
  // implementation outside the identity module.
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The order guards the calls: a null key or context stops the chain before use. The digest
  // argument is null because Ed25519 does its own hashing. Comparing with 1 matters, as OpenSSL
  // reports some errors as negative values, which would count as true.
  const bool ok = key && ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
  // Both free functions accept null, so this cleanup also fits the case where creating the key or
  // the context failed.
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

// ------------------------------------------------------------ RFC 8032 section 7.1

struct Vector {
  const char* name;
  // The 32-byte seed in hex, from which the public key is derived.
  const char* secret;
  const char* pub;
  const char* message;
  const char* signature;
};

// The messages are zero, one and two bytes long, so the empty message is covered as well.
const Vector k_vectors[] = {
    {"test1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
     "655141438e7a100b"},
    {"test2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb0"
     "0d291612bb0c00"},
    {"test3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc0"
     "27beceea1ec40a"},
};

class Rfc8032 : public ::testing::TestWithParam<Vector> {};

TEST_P(Rfc8032, DerivesThePublicKeyAndSignsDeterministically) {
  const auto& v = GetParam();
  // The id plays no part in the keys; the seed alone must reproduce the published public key.
  const auto identity = ConnectorIdentity::from_seed("id", seed_of(v.secret));
  EXPECT_EQ(to_hex(identity.public_key()), v.pub);
  const auto msg = from_hex(v.message);
  const auto sig = identity.sign(msg);
  EXPECT_EQ(to_hex(sig), v.signature);
  // Ed25519 takes its nonce from the key and the message, not from a random source, so signing
  // twice must give identical bytes.
  EXPECT_EQ(identity.sign(msg), sig);
  EXPECT_TRUE(verifies(identity.public_key(), msg, sig));
  // Adds a byte instead of changing one because the test1 message is empty and has nothing to
  // flip.
  auto tampered = msg;
  tampered.push_back(0);
  EXPECT_FALSE(verifies(identity.public_key(), tampered, sig));
}

// The RFC's own signatures, checked by the verifier the updater uses.
TEST_P(Rfc8032, VerifiesTheRfcSignatureAndNothingElse) {
  const auto& v = GetParam();
  std::array<std::uint8_t, 32> pub{};
  const auto pub_bytes = from_hex(v.pub);
  std::copy(pub_bytes.begin(), pub_bytes.end(), pub.begin());
  const auto msg = from_hex(v.message);
  const auto sig = from_hex(v.signature);
  EXPECT_TRUE(verify_signature(pub, msg, sig));
  auto longer = msg;
  longer.push_back(0);
  EXPECT_FALSE(verify_signature(pub, longer, sig));
  auto flipped = sig;
  // Each check from here spoils one input and leaves the others valid, so a failure points at the
  // input that was ignored. Byte 10 lies in the first half of the 64-byte signature.
  flipped[10] ^= 1;
  EXPECT_FALSE(verify_signature(pub, msg, flipped));
  // One byte short of the 64 an Ed25519 signature has; the answer must be a plain false.
  EXPECT_FALSE(verify_signature(pub, msg, std::span{sig}.first(63)));
  auto other_key = pub;
  other_key[0] ^= 1;
  EXPECT_FALSE(verify_signature(other_key, msg, sig));
}

INSTANTIATE_TEST_SUITE_P(Vectors, Rfc8032, ::testing::ValuesIn(k_vectors),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PublicKeyBase64, IsPaddedStandardBase64OfTheKey) {
  const auto identity = ConnectorIdentity::from_seed("id", seed_of(k_vectors[0].secret));
  const std::string b64 = identity.public_key_base64();
  // The key starts with the bytes d7 5a 98, which give "11qY". The slash in the text tells the
  // standard alphabet from the URL-safe one, and 32 bytes leave exactly one padding sign.
  EXPECT_EQ(b64, "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
}

// ------------------------------------------------------------ files

// The log goes to one file for the whole test program.
class IdentityFiles : public ::testing::Test {
 protected:
  // Installs the logger before the code under test first logs.
  static void SetUpTestSuite() { test::captured_log(); }
  // As earlier cases' lines are in the same text, the tests search for messages that include their
  // own fresh id.
  static std::string log_text() { return test::captured_log(); }

  // A subdirectory that the fixture does not create, so a first start has to make the data
  // directory itself.
  fs::path dir() const { return tmp_.path() / "data"; }
  std::string file(const char* name) const { return test::read_file(dir() / name); }

  test::TempDir tmp_;
};

TEST_F(IdentityFiles, FirstStartWritesThreeFilesAndTheNextLoadsThem) {
  ASSERT_FALSE(identity::exists(dir()));
  const auto first = ConnectorIdentity::load_or_create(dir());
  EXPECT_TRUE(is_uuid_v4(first.id())) << first.id();
  EXPECT_EQ(file("connector.id"), first.id());
  // The key is stored as 32 raw bytes, neither hex nor base64.
  EXPECT_EQ(file("connector.key").size(), 32u);
  const std::string pub = file("connector.pub");
  // The length is given explicitly because raw key bytes may include zero, which would end a C
  // string early.
  EXPECT_EQ(pub, std::string(reinterpret_cast<const char*>(first.public_key().data()), 32));
  // Nothing of the identity is readable by other users, the directory included.
  for (const char* name : {"connector.id", "connector.key", "connector.pub"}) EXPECT_TRUE(test::private_file(dir() / name)) << name;
  EXPECT_TRUE(test::private_dir(dir()));
  EXPECT_TRUE(identity::exists(dir()));
  EXPECT_THAT(log_text(), ::testing::HasSubstr("INFO vemra_tally::identity: generated new identity: " + first.id() + "\n"));

  // The base64 key decodes to the bytes of connector.pub.
  const std::string b64 = first.public_key_base64();
  // Base64 turns each started group of 3 bytes into 4 characters: 32 bytes make 11 groups, so 44
  // characters. The last group holds 2 bytes, hence one padding sign at index 43 and none at 42.
  ASSERT_EQ(b64.size(), 44u);
  EXPECT_EQ(b64.back(), '=');
  EXPECT_NE(b64[42], '=');
  unsigned char decoded[48];
  // EVP_DecodeBlock counts the padding as a zero byte, so it returns 44 / 4 * 3 = 33; only the
  // first 32 bytes are compared with the file.
  ASSERT_EQ(EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(b64.data()), 44), 33);  // 32 + padding
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(decoded), 32), pub);

  const auto second = ConnectorIdentity::load_or_create(dir());
  EXPECT_EQ(second.id(), first.id());
  EXPECT_EQ(second.public_key(), first.public_key());
  EXPECT_THAT(log_text(), ::testing::HasSubstr("INFO vemra_tally::identity: loaded existing identity: " + first.id() + "\n"));
  const std::uint8_t msg[] = {1, 2, 3};
  // Equal signatures show that the private half was restored too, not only the id and the public
  // key.
  EXPECT_EQ(second.sign(msg), first.sign(msg));
}

TEST_F(IdentityFiles, TwoFreshIdentitiesDiffer) {
  // Neither the subdirectory nor its parent exists yet, so the missing levels have to be created
  // together.
  const auto a = ConnectorIdentity::load_or_create(dir() / "a");
  const auto b = ConnectorIdentity::load_or_create(dir() / "b");
  EXPECT_NE(a.id(), b.id());
  EXPECT_NE(a.public_key(), b.public_key());
}

// Ways an existing identity is loaded with a cleaned-up id.
struct IdText {
  const char* name;
  std::string stored;
  std::string loaded;
};

// Combines the file fixture with the parameter interface, because IdentityFiles is a plain Test
// and brings no GetParam of its own.
class LoadsId : public IdentityFiles, public ::testing::WithParamInterface<IdText> {};

TEST_P(LoadsId, TrimsUnicodeWhiteSpace) {
  ConnectorIdentity::load_or_create(dir());
  // The snapshot tells loading from regenerating: a new identity would also replace the key. That
  // matters most for the empty and blank cases, where an empty id must be accepted and not treated
  // as damage.
  const std::string key = file("connector.key");
  test::write_file(dir() / "connector.id", GetParam().stored);
  const auto loaded = ConnectorIdentity::load_or_create(dir());
  EXPECT_EQ(loaded.id(), GetParam().loaded);
  EXPECT_EQ(file("connector.key"), key);
  EXPECT_EQ(file("connector.id"), GetParam().stored);  // not rewritten
}

// The nbsp case has U+00A0 in front and U+3000 behind, both in UTF-8. Its literal is split after
// \xA0 because a, b and c are hex digits and would be read as part of the escape.
INSTANTIATE_TEST_SUITE_P(Cases, LoadsId,
                         ::testing::Values(IdText{"line_end", "abc\n", "abc"}, IdText{"crlf", "abc\r\n", "abc"},
                                           IdText{"spaces", "  abc \t", "abc"},
                                           IdText{"nbsp", "\xC2\xA0" "abc\xE3\x80\x80", "abc"},
                                           IdText{"inner_space_kept", "a b", "a b"}, IdText{"empty", "", ""},
                                           IdText{"blank", " \n ", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// Damage that makes the stored identity unusable: a fresh one replaces it.
struct Damage {
  const char* name;
  // Receives the data directory of an identity that was valid until then.
  std::function<void(const fs::path&)> apply;
};

class Regenerates : public IdentityFiles, public ::testing::WithParamInterface<Damage> {};

TEST_P(Regenerates, WritesAFreshIdentityAndKeepsTheOldFiles) {
  const auto old = ConnectorIdentity::load_or_create(dir());
  GetParam().apply(dir());
  // Taken after the damage, so it holds what the regeneration will find. A file the damage removed
  // has no entry, which the loop at the end relies on.
  std::map<std::string, std::string> before;
  for (const char* name : {"connector.id", "connector.key", "connector.pub"}) {
    if (fs::is_regular_file(dir() / name)) before[name] = file(name);
  }
  const auto fresh = ConnectorIdentity::load_or_create(dir());
  EXPECT_NE(fresh.id(), old.id());
  // Holds for id_missing as well: a usable key left without its id is not paired with a new id but
  // replaced along with it.
  EXPECT_NE(fresh.public_key(), old.public_key());
  EXPECT_EQ(file("connector.id"), fresh.id());
  EXPECT_EQ(file("connector.key").size(), 32u);
  EXPECT_EQ(file("connector.pub"), std::string(reinterpret_cast<const char*>(fresh.public_key().data()), 32));
  EXPECT_TRUE(test::private_file(dir() / "connector.key"));
  EXPECT_THAT(log_text(), ::testing::HasSubstr("generated new identity: " + fresh.id()));
  // Whatever was there before, readable or not, is kept beside the new files.
  for (const char* name : {"connector.id", "connector.key", "connector.pub"}) {
    const fs::path kept = dir() / (std::string{name} + ".old");
    // With key_missing, for example, connector.id.old and connector.pub.old must exist, while
    // connector.key.old must not be made up.
    if (!before.count(name)) {
      EXPECT_FALSE(fs::exists(kept)) << kept;
      continue;
    }
    EXPECT_EQ(test::read_file(kept), before[name]) << kept;
    // In the wide_mode_key case the damaged file had mode 0644, so keeping it must also narrow its
    // permissions.
    EXPECT_TRUE(test::private_file(kept)) << kept;
  }
}

TEST_F(IdentityFiles, ASecondRegenerationReplacesTheEarlierOldFiles) {
  ConnectorIdentity::load_or_create(dir());
  // Five bytes instead of 32, which forces the first regeneration; the longer text below forces
  // the second and can be told apart from it.
  test::write_file(dir() / "connector.key", "short");
  const auto second = ConnectorIdentity::load_or_create(dir());
  test::write_file(dir() / "connector.key", "short again");
  ConnectorIdentity::load_or_create(dir());
  // The first regeneration set aside the first id and "short". The second must overwrite both,
  // leaving the second id and "short again".
  EXPECT_EQ(file("connector.id.old"), second.id());
  EXPECT_EQ(file("connector.key.old"), "short again");
}

// Lengths 31 and 33 sit on either side of the valid 32, so both a too-short and a too-long key are
// covered. The byte 0xFF cannot occur in UTF-8, which makes that id unreadable as text.
INSTANTIATE_TEST_SUITE_P(
    Cases, Regenerates,
    ::testing::Values(
        Damage{"key_31_bytes", [](const fs::path& d) { test::write_file(d / "connector.key", std::string(31, 'k')); }},
        Damage{"key_33_bytes", [](const fs::path& d) { test::write_file(d / "connector.key", std::string(33, 'k')); }},
        Damage{"key_empty", [](const fs::path& d) { test::write_file(d / "connector.key", ""); }},
        Damage{"key_missing", [](const fs::path& d) { fs::remove(d / "connector.key"); }},
        Damage{"id_missing", [](const fs::path& d) { fs::remove(d / "connector.id"); }},
        Damage{"id_not_utf8", [](const fs::path& d) { test::write_file(d / "connector.id", "abc\xFF"); }},
        // An older key file readable by everyone is replaced by one that is not.
        Damage{"wide_mode_key", [](const fs::path& d) {
                 // The wrong length is what forces a replacement, as in key_33_bytes. The mode is
                 // set afterwards with fs::permissions, which the umask does not affect.
                 test::write_file(d / "connector.key", std::string(33, 'k'));
                 fs::permissions(d / "connector.key", fs::perms(0644));
               }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(IdentityFiles, MissingPublicKeyFileIsNeitherNeededNorRecreated) {
  const auto first = ConnectorIdentity::load_or_create(dir());
  fs::remove(dir() / "connector.pub");
  const auto second = ConnectorIdentity::load_or_create(dir());
  EXPECT_EQ(second.id(), first.id());
  // The public key can be derived again from the stored seed, so losing connector.pub costs
  // nothing.
  EXPECT_EQ(second.public_key(), first.public_key());
  EXPECT_FALSE(fs::exists(dir() / "connector.pub"));
}

TEST_F(IdentityFiles, WrongPublicKeyFileIsIgnored) {
  const auto first = ConnectorIdentity::load_or_create(dir());
  test::write_file(dir() / "connector.pub", "garbage");
  const auto second = ConnectorIdentity::load_or_create(dir());
  EXPECT_EQ(second.public_key(), first.public_key());
  // The bad content stays in place: loading neither reads the key from this file nor repairs it.
  EXPECT_EQ(file("connector.pub"), "garbage");
}

TEST_F(IdentityFiles, ExistsLooksOnlyForIdAndKey) {
  fs::create_directories(dir());
  EXPECT_FALSE(identity::exists(dir()));
  // An empty file is enough for the id to count, but the id alone is not enough for an identity.
  test::write_file(dir() / "connector.id", "");
  EXPECT_FALSE(identity::exists(dir()));
  fs::create_directory(dir() / "connector.key");  // anything of that name counts
  EXPECT_TRUE(identity::exists(dir()));
#ifndef _WIN32
  fs::remove(dir() / "connector.id");
  fs::create_symlink(dir() / "nowhere", dir() / "connector.id");
  // The link's target does not exist, so std::filesystem::exists, which follows links, would say
  // no here. The name itself being taken must count.
  EXPECT_TRUE(identity::exists(dir()));
#endif
}

#ifndef _WIN32
// Without the test log: these cases fork, and a child forked while the log's
// writer thread held its lock would wait for that lock for ever. ctest runs
// each case in a process of its own, so no other case has started the writer.
class IdentityDeath : public ::testing::Test {
 protected:
  fs::path dir() const { return tmp_.path() / "data"; }
  test::TempDir tmp_;
};

TEST_F(IdentityDeath, UnwritableFilesStopTheProcess) {
  // The child is a fork that works in this test's directory, which this
  // process removes; a re-executed child would make a directory of its own
  // and end (std::_Exit) without removing it.
  GTEST_FLAG_SET(death_test_style, "fast");
  fs::create_directories(dir() / "connector.id");  // a directory: reading and writing fail
  // The call runs in the forked child, and the text is matched against the child's standard error.
  // Both processes see the same files, so the setup made here applies there.
  EXPECT_EXIT(ConnectorIdentity::load_or_create(dir()), ::testing::ExitedWithCode(1), "write connector.id: ");

  // With a usable key beside it, an unreadable id is still not loaded as empty.
  test::write_file(dir() / "connector.key", std::string(32, 'k'));
  EXPECT_EXIT(ConnectorIdentity::load_or_create(dir()), ::testing::ExitedWithCode(1), "write connector.id: ");

  // fs::remove also deletes an empty directory, so the id and key names are free again and the
  // directory at connector.pub is the obstacle left.
  fs::remove(dir() / "connector.id");
  fs::remove(dir() / "connector.key");
  fs::create_directories(dir() / "connector.pub");
  EXPECT_EXIT(ConnectorIdentity::load_or_create(dir()), ::testing::ExitedWithCode(1), "write connector.pub: ");

  // A regular file in the middle of the path makes creating the directory fail for root too, which
  // permission bits would not.
  test::write_file(tmp_.path() / "file", "x");
  EXPECT_EXIT(ConnectorIdentity::load_or_create(tmp_.path() / "file" / "data"), ::testing::ExitedWithCode(1),
              "create data dir: ");
}
#endif

}  // namespace
}  // namespace vemra::identity
