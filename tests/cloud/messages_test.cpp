// Encoding and decoding of the cloud protocol's JSON messages.
#include "cloud/messages.hpp"
#include "cloud/json.hpp"

#include "core/text.hpp"

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vemra::cloud {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// ------------------------------------------------------------ decoding: accepted

struct Accepted {
  const char* name;
  std::string text;
  // Both the alternative held and its field values are compared, so a case has to fill in every
  // field that the variant has.
  ServerMessage expected;
};

// Builds the message that k_cmd_fields spells out in JSON, so the literals in the two must change
// together. The key has distinct states: std::nullopt stands for an absent or null key, while ""
// is a key that was sent and is empty.
TallyCommand command(std::optional<std::string> key, std::string company = "Acme") {
  return TallyCommand{"c1", "export", std::move(company), "<ENVELOPE/>", std::move(key)};
}

// Holds neither braces nor the type tag, so a case can put the tag before or after these fields
// and append an idempotency_key, once or twice.
const std::string k_cmd_fields = R"("command_id":"c1","action":"export","company":"Acme","xml":"<ENVELOPE/>")";

std::vector<Accepted> accepted_cases() {
  return {
      {"challenge", R"({"type":"challenge","nonce":"abc"})", Challenge{"abc"}},
      {"empty_nonce", R"({"type":"challenge","nonce":""})", Challenge{""}},
      {"unknown_numeric_key_ignored", R"({"type":"challenge","priority":5,"nonce":"n"})", Challenge{"n"}},
      {"unknown_nested_key_ignored", R"({"type":"challenge","x":{"a":[1,{"b":null}],"c":"\u00e9"},"nonce":"n"})",
       Challenge{"n"}},
      {"auth_ok_only_type", R"({"type":"auth_ok"})", AuthOk{}},
      {"auth_ok_extra_keys", R"({"type":"auth_ok","reason":5,"nonce":[]})", AuthOk{}},
      {"auth_fail", R"({"type":"auth_fail","reason":"unknown connector"})", AuthFail{"unknown connector"}},
      {"command_without_key", "{\"type\":\"tally_command\"," + k_cmd_fields + "}", command(std::nullopt)},
      {"command_null_key", "{\"type\":\"tally_command\"," + k_cmd_fields + ",\"idempotency_key\":null}",
       command(std::nullopt)},
      {"command_empty_key", "{\"type\":\"tally_command\"," + k_cmd_fields + ",\"idempotency_key\":\"\"}", command("")},
      {"command_with_key", "{\"type\":\"tally_command\"," + k_cmd_fields + ",\"idempotency_key\":\"K\"}", command("K")},
      {"command_type_last", "{" + k_cmd_fields + ",\"type\":\"tally_command\"}", command(std::nullopt)},
      {"command_empty_company",
       R"({"type":"tally_command","command_id":"c1","action":"export","company":"","xml":"<ENVELOPE/>"})",
       command(std::nullopt, "")},
      // Fields of other variants are unknown keys here, whatever their type.
      {"other_variant_fields_ignored", R"({"nonce":1,"nonce":2,"type":"auth_fail","reason":"r"})", AuthFail{"r"}},
      {"trailing_newline", "{\"type\":\"auth_ok\"}\n", AuthOk{}},
      {"surrounding_whitespace", " \t\r\n{ \"type\" : \"challenge\" , \"nonce\" : \"n\" } \n", Challenge{"n"}},
      {"escapes_decoded", R"({"type":"challenge","nonce":"a\"b\\c\/d\n\t\u00e9\ud83d\ude00"})",
       Challenge{"a\"b\\c/d\n\t\xC3\xA9\xF0\x9F\x98\x80"}},
      {"raw_utf8_kept", "{\"type\":\"challenge\",\"nonce\":\"Gr\xC3\xBC\xC3\x9F\"}", Challenge{"Gr\xC3\xBC\xC3\x9F"}},
      {"escaped_tag_and_key", R"({"t\u0079pe":"auth_\u0066ail","reason":"r"})", AuthFail{"r"}},
  };
}

class DecodeAccepted : public ::testing::TestWithParam<Accepted> {};

TEST_P(DecodeAccepted, GivesTheVariant) {
  const auto& c = GetParam();
  auto r = decode_server_message(c.text);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // If the alternatives differ, this reports both indexes before the std::get in the visitor
  // throws std::bad_variant_access and ends the test.
  EXPECT_EQ(r->index(), c.expected.index());
  // The visit runs over the expected value, so T is the type the case asks for and the decoded
  // message is read as that type. AuthOk matches none of the branches below; for it the index is
  // the whole check.
  std::visit(
      [&](const auto& want) {
        using T = std::decay_t<decltype(want)>;
        const T& got = std::get<T>(*r);
        // Must be if constexpr: the lambda is instantiated for every alternative, and a plain if
        // would not compile for those without a nonce.
        if constexpr (std::is_same_v<T, Challenge>) {
          EXPECT_EQ(got.nonce, want.nonce);
        }
        if constexpr (std::is_same_v<T, AuthFail>) {
          EXPECT_EQ(got.reason, want.reason);
        }
        if constexpr (std::is_same_v<T, TallyCommand>) {
          EXPECT_EQ(got.command_id, want.command_id);
          EXPECT_EQ(got.action, want.action);
          EXPECT_EQ(got.company, want.company);
          EXPECT_EQ(got.xml, want.xml);
          // Compares two optionals, so an absent key and an empty one count as different:
          // std::nullopt is not equal to "".
          EXPECT_EQ(got.idempotency_key, want.idempotency_key);
        }
      },
      c.expected);
}

// The name function turns the case's name into the last part of the test's name. GoogleTest needs
// these to be unique within the suite and made of letters, digits and underscores, so a new case
// must keep to that.
INSTANTIATE_TEST_SUITE_P(Cases, DecodeAccepted, ::testing::ValuesIn(accepted_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ decoding: refused

struct Refused {
  const char* name;
  std::string text;
  std::string error_start;  // the error text begins with this
};

// Each case is meant to break one rule. Two are easy to lose in a change: duplicate_key_field
// sends null first, so a decoder that took "no value yet" for "not seen yet" would let the second
// key through, and in bad_number_in_unknown_key the number ends after the 0, which leaves the 1
// where a comma or brace is due, even though the key itself is ignored.
std::vector<Refused> refused_cases() {
  // The tags accepted from the server, in the order the error text lists them. `heartbeat` and
  // `auth` are tags that the client writes, so the decoder must treat them as unknown.
  const std::string tags = "expected one of `challenge`, `auth_ok`, `auth_fail`, `tally_command`";
  return {
      {"heartbeat_tag", R"({"type":"heartbeat"})", "unknown variant `heartbeat`, " + tags},
      {"client_tag", R"({"type":"auth","connector_id":"x"})", "unknown variant `auth`, " + tags},
      {"missing_type", R"({"nonce":"n"})", "missing field `type`"},
      {"missing_company",
       R"({"type":"tally_command","command_id":"c1","action":"a","xml":"<X/>"})", "missing field `company`"},
      {"missing_xml", R"({"type":"tally_command","command_id":"c1","action":"a","company":""})", "missing field `xml`"},
      {"missing_nonce", R"({"type":"challenge"})", "missing field `nonce`"},
      {"missing_reason", R"({"type":"auth_fail"})", "missing field `reason`"},
      {"duplicate_nonce", R"({"type":"challenge","nonce":"a","nonce":"b"})", "duplicate field `nonce`"},
      {"duplicate_type", R"({"type":"challenge","type":"challenge","nonce":"a"})", "duplicate field `type`"},
      {"duplicate_key_field", "{\"type\":\"tally_command\"," + k_cmd_fields + R"(,"idempotency_key":null,"idempotency_key":"k"})",
       "duplicate field `idempotency_key`"},
      {"number_nonce", R"({"type":"challenge","nonce":5})", "invalid type: number"},
      {"null_xml", R"({"type":"tally_command","command_id":"c1","action":"a","company":"","xml":null})",
       "invalid type: null"},
      {"object_key", "{\"type\":\"tally_command\"," + k_cmd_fields + R"(,"idempotency_key":{}})", "invalid type: object"},
      {"number_type", R"({"type":7})", "invalid type: number"},
      {"second_object", R"({"type":"auth_ok"}{"type":"auth_ok"})", "trailing characters"},
      {"trailing_garbage", R"({"type":"auth_ok"} x)", "trailing characters"},
      {"not_json", "hello", "expected value"},
      {"empty", "", "EOF while parsing a value"},
      {"array", R"([{"type":"auth_ok"}])", "invalid type: array"},
      {"string", R"("auth_ok")", "invalid type: string"},
      {"unterminated", R"({"type":"auth_ok")", "EOF while parsing an object"},
      {"unterminated_string", R"({"type":"auth_ok)", "EOF while parsing a string"},
      {"bad_escape", R"({"type":"challenge","nonce":"\x"})", "invalid escape"},
      {"lone_surrogate", R"({"type":"challenge","nonce":"\ud800"})", "lone leading surrogate"},
      {"raw_control_char", "{\"type\":\"challenge\",\"nonce\":\"a\x01\"}", "control character"},
      {"invalid_utf8", "{\"type\":\"challenge\",\"nonce\":\"\xC3\x28\"}", "invalid UTF-8"},
      {"bad_number_in_unknown_key", R"({"type":"auth_ok","x":01})", "expected `,` or `}`"},
      {"trailing_comma", R"({"type":"auth_ok",})", "key must be a string"},
      {"bad_literal", R"({"type":"auth_ok","x":nul})", "expected value"},
  };
}

class DecodeRefused : public ::testing::TestWithParam<Refused> {};

TEST_P(DecodeRefused, GivesAOneLineError) {
  const auto& c = GetParam();
  auto r = decode_server_message(c.text);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), StartsWith(c.error_start));
  // The error can quote text from the input, so a line break in the input must not come through as
  // a real one.
  EXPECT_EQ(r.error().message().find('\n'), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cases, DecodeRefused, ::testing::ValuesIn(refused_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Decode, DeepNestingIsAnErrorOrSkippedNotACrash) {
  // Deep enough that a parser calling itself once per bracket would be expected to run out of
  // stack. The value sits under an unknown key, so this exercises the code that skips values.
  const std::size_t depth = 1'000'000;
  std::string open(depth, '[');
  auto r = decode_server_message(R"({"type":"auth_ok","x":)" + open);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), HasSubstr("EOF while parsing"));

  // With the brackets closed the same depth must be accepted: ignoring a value sets no nesting
  // limit that this depth would reach.
  std::string balanced = R"({"type":"auth_ok","x":)" + open + std::string(depth, ']') + "}";
  EXPECT_TRUE(decode_server_message(balanced).ok());
}

TEST(Decode, UnknownTagIsShownShortAndOnOneLine) {
  // The \n is in a raw literal, so it is a JSON escape and the decoded tag holds a real line
  // break. The tag is over 500 bytes long, which the size check below requires the message to
  // shorten.
  auto r = decode_server_message(R"({"type":"a\nb)" + std::string(500, 'x') + "\"}");
  ASSERT_FALSE(r.ok());
  // Looks for a backslash followed by the letter n: the line break has to be escaped again when
  // the tag is quoted.
  EXPECT_THAT(r.error().message(), StartsWith("unknown variant `a\\nb"));
  EXPECT_LT(r.error().message().size(), 200u);
}

// Every prefix of a valid message is refused, and never read past its end
// (AddressSanitizer watches the reads).
TEST(Decode, EveryTruncationIsRefused) {
  // Ends exactly at the closing brace. With a newline after it, the longest prefix would be a
  // complete message and the loop below would fail. The values cover escapes, numbers, literals
  // and nesting, so that cuts fall inside all of these.
  const std::string full =
      R"({"type":"tally_command","command_id":"c\u00e91","action":"a","company":"b","xml":"<A x=\"1\"/>\n",)"
      R"("idempotency_key":null,"extra":[1.5e3,-0,true,false,{"k":"v"}]})";
  // Without this check the refusals below would prove nothing, since a fault in the full text
  // could be the cause of them.
  ASSERT_TRUE(decode_server_message(full).ok());
  for (std::size_t n = 0; n < full.size(); ++n) {
    // A copy, not a view into the full text: a read past the end of a view would land on the bytes
    // that follow in the same buffer, and AddressSanitizer would not report it.
    const std::string prefix = full.substr(0, n);
    EXPECT_FALSE(decode_server_message(prefix).ok()) << prefix;
  }
}

// ------------------------------------------------------------ encoding

struct Encoded {
  const char* name;
  ClientMessage message;
  std::string expected;
};

// Expected texts are exact, so they fix the order of the keys and show that empty optionals are
// written as null instead of being left out. Some literals are split, as in "a\xFF" "b", because a
// hex escape takes in all hex digits that follow it. In invalid_utf8_replaced, \xE2\x82 is the
// start of a valid sequence and gives one U+FFFD, whereas \xED\xA0\x80 gives three, as no valid
// sequence starts with \xED\xA0.
std::vector<Encoded> encoded_cases() {
  return {
      {"auth", Auth{"id-1", "PUB="}, R"({"type":"auth","connector_id":"id-1","pub_key":"PUB="})"},
      {"challenge_response", ChallengeResponse{"SIG=="}, R"({"type":"challenge_response","signature":"SIG=="})"},
      {"heartbeat_empty", Heartbeat{"id-1", false, {}, 0},
       R"({"type":"heartbeat","connector_id":"id-1","tally_online":false,"companies":[],"queue_depth":0})"},
      {"heartbeat_companies",
       Heartbeat{"id-1", true, {{"M\xC3\xBCller & S\xC3\xB6hne", "g1", "20240401", "20250331"}, {"B", "g2", "", ""}}, 0},
       "{\"type\":\"heartbeat\",\"connector_id\":\"id-1\",\"tally_online\":true,\"companies\":["
       "{\"name\":\"M\xC3\xBCller & S\xC3\xB6hne\",\"guid\":\"g1\",\"book_from\":\"20240401\",\"book_to\":\"20250331\"},"
       "{\"name\":\"B\",\"guid\":\"g2\",\"book_from\":\"\",\"book_to\":\"\"}],\"queue_depth\":0}"},
      {"heartbeat_max_depth", Heartbeat{"i", false, {}, 4294967295u},
       R"({"type":"heartbeat","connector_id":"i","tally_online":false,"companies":[],"queue_depth":4294967295})"},
      {"result_success", CommandResult{"c1", "success", CommandOutput{"<A b=\"1\">\r\n\ttext</A>"}, std::nullopt},
       R"({"type":"command_result","command_id":"c1","status":"success","result":{"raw_response":"<A b=\"1\">\r\n\ttext</A>"},"error":null})"},
      {"result_error", CommandResult{"c1", "error", std::nullopt, "HTTP call to Tally failed: boom"},
       R"({"type":"command_result","command_id":"c1","status":"error","result":null,"error":"HTTP call to Tally failed: boom"})"},
      {"result_cached_null", CommandResult{"c2", "success", std::nullopt, std::nullopt},
       R"({"type":"command_result","command_id":"c2","status":"success","result":null,"error":null})"},
      {"control_characters", ChallengeResponse{std::string("\x01\x1f\b\f\\/\x7f", 7)},
       R"({"type":"challenge_response","signature":"\u0001\u001f\b\f\\/)" "\x7f" R"("})"},
      // Ill-formed UTF-8 becomes U+FFFD, one per maximal ill-formed part,
      // so the text stays valid JSON.
      {"invalid_utf8_replaced", ChallengeResponse{"a\xFF" "b\xE2\x82" "c\xED\xA0\x80" "d\xC3"},
       "{\"type\":\"challenge_response\",\"signature\":\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
       "d\xEF\xBF\xBD\"}"},
      {"four_byte_utf8_kept", ChallengeResponse{"\xF0\x9F\x98\x80"},
       "{\"type\":\"challenge_response\",\"signature\":\"\xF0\x9F\x98\x80\"}"},
  };
}

class Encode : public ::testing::TestWithParam<Encoded> {};

TEST_P(Encode, WritesCompactOrderedJson) { EXPECT_EQ(encode_client_message(GetParam().message), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Cases, Encode, ::testing::ValuesIn(encoded_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The encoder's escaping and the decoder's unescaping are inverse for every
// byte value (a command's xml travelling out as a result's raw_response).
TEST(RoundTrip, EveryCharacterSurvives) {
  std::string text;
  // Starts at 1, so NUL is left to tricky_texts, and stops before 0x80, where a lone byte would be
  // ill-formed and come back as U+FFFD. The next line adds sequences of two, three and four bytes.
  for (int c = 1; c < 0x80; ++c) text.push_back(static_cast<char>(c));
  text += "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  const std::string json = encode_client_message(ChallengeResponse{text});
  // Reuses the encoded string as a challenge's nonce. The search starts at 30 to pass the :" after
  // "type", at index 7, and finds the one after "signature", at index 40. From there the text runs
  // through the closing quote and brace, which completes the new object.
  const std::string as_server = "{\"type\":\"challenge\",\"nonce\"" + json.substr(json.find(":\"", 30));
  auto r = decode_server_message(as_server);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(std::get<Challenge>(*r).nonce, text);
}

// ------------------------------------------------------------ bulk paths

// The escaping rule, a byte at a time: the standard JSON escapes, \u00XX for
// the other control characters, and one U+FFFD per maximal ill-formed part.
std::string reference_escape(std::string_view text) {
  std::string out;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = p[i];
    if (c >= 0x80) {
      // A positive result is the length of a well-formed sequence, otherwise it is the negated
      // length of the ill-formed part. For a truncated \xE2\x82 that is -2: one U+FFFD is written
      // and i moves on by two. The loop relies on the result not being 0, as i would then stand
      // still.
      const int len = utf8_sequence(p + i, text.size() - i);
      out += len > 0 ? text.substr(i, static_cast<std::size_t>(len)) : "\xEF\xBF\xBD";
      i += static_cast<std::size_t>(len > 0 ? len : -len);
      continue;
    }
    // '/' and 0x7f are not in this list and are no control characters below 0x20, so they are
    // copied as they are.
    const char* two = c == '"' ? "\\\"" : c == '\\' ? "\\\\" : c == '\b' ? "\\b" : c == '\f' ? "\\f"
                      : c == '\n' ? "\\n" : c == '\r' ? "\\r" : c == '\t' ? "\\t" : nullptr;
    if (two != nullptr) {
      out += two;
    } else if (c < 0x20) {
      char u[8];
      std::snprintf(u, sizeof u, "\\u%04x", static_cast<unsigned>(c));
      out += u;
    } else {
      out.push_back(static_cast<char>(c));
    }
    ++i;
  }
  return out;
}

// A Tally-like text of `len` bytes with an escape every few bytes, and now
// and then a backslash (escaped as two, which the decoder's whole-block path
// leaves to its byte-by-byte one).
std::string dense_text(std::size_t len) {
  static const std::string unit = "<A b=\"1\">\r\n\tK\xC4\x81veri & S\xC3\xB6hne</A>";
  std::string out;
  // Units 3, 7, 11 and so on get a backslash in front; the rest are plain.
  for (int n = 0; out.size() < len; ++n) out += n % 4 == 3 ? "\\" + unit : unit;
  // Can cut a character in two. A length of 14, for example, ends with \xC4 and without its \x81,
  // so callers have to expect ill-formed UTF-8 at the end.
  out.resize(len);
  return out;
}

// Every byte that needs a decision, alone and in ill-formed UTF-8, at every
// offset 0..150 into clean and dense text: the bulk loops look at 64-byte
// blocks and copy in 16-byte steps, so this puts it at every place within
// and across the first blocks, with long and short tails.
std::vector<std::string> tricky_texts() {
  // NUL is built with a count because a plain "\0" would turn into an empty string. The last entry
  // is a run of backslashes and quotes, which puts several escapes side by side.
  const std::string specials[] = {"\"", "\\", "\b", "\f", "\n", "\r", "\t", "\x01", "\x1f", std::string(1, '\0'),
                                  "/", "\x7f", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xFF", "\xE2\x82",
                                  "\x80", "\xED\xA0\x80", "\xF0\x9F\x98", "\\\\\"\"\"\\"};
  std::vector<std::string> texts;
  // Plain dense text of every length from 0 to 100, so that the end of the text falls on both
  // sides of the 64-byte mark.
  for (std::size_t len = 0; len <= 100; ++len) texts.push_back(dense_text(len));
  for (const std::string& special : specials) {
    for (std::size_t at = 0; at <= 150; ++at) {
      // The tail is 100 bytes for every third offset, otherwise 0 to 16: offset 150 gets 100,
      // offset 20 gets 3 and offset 17 gets none.
      texts.push_back(std::string(at, 'a') + special + std::string(at % 3 == 0 ? 100 : at % 17, 'b'));
      texts.push_back(dense_text(at) + special + dense_text(at % 2 == 0 ? 120 : 5));
      // Here the special ends the text, so a truncated sequence such as \xE2\x82 has nothing after
      // it to show where it stops.
      texts.push_back(dense_text(at) + special);
    }
  }
  return texts;
}

TEST(BulkPaths, EncodeMatchesTheByteAtATimeRule) {
  const std::string prefix = R"({"type":"challenge_response","signature":")";
  for (const std::string& text : tricky_texts()) {
    const std::string escaped = reference_escape(text);
    // Both entry points are held to the same reference text, so they must also agree with each
    // other. The assertions are fatal: a broken rule would otherwise be reported for thousands of
    // texts.
    ASSERT_EQ(encode_client_message(ChallengeResponse{text}), prefix + escaped + "\"}") << text;
    ASSERT_EQ(detail::encode_client_message_baseline(ChallengeResponse{text}), prefix + escaped + "\"}") << text;
    // Appended after what the buffer already holds.
    std::string body = prefix;
    // The function adds the escaped body without quotes, which is why prefix already ends with the
    // opening one. It must leave the bytes before it unchanged, whatever the length of the buffer.
    append_json_string_body(body, text);
    ASSERT_EQ(body, prefix + escaped) << text;
  }
}

// \u escapes for some ASCII characters and "\/" for '/', so the decoder's
// bulk loop meets the escapes it leaves to the careful one at every offset.
std::string escape_some_as_hex(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      out.push_back(text[i]);
    } else if (c == '/') {
      out += "\\/";
    } else if (c < 0x80 && i % 5 == 0) {
      char u[8];
      std::snprintf(u, sizeof u, "\\u%04X", static_cast<unsigned>(c));
      out += u;
    } else {
      // One byte can be passed alone here because it is ASCII, so no sequence is split.
      out += reference_escape(text.substr(i, 1));
    }
  }
  return out;
}

TEST(BulkPaths, DecodeGivesBackWhatWasEscaped) {
  for (const std::string& text : tricky_texts()) {
    // Ill-formed texts cannot come back unchanged: reference_escape puts U+FFFD in them, and
    // escape_some_as_hex leaves the bad bytes in, which the decoder refuses.
    if (!is_valid_utf8(text)) continue;
    for (const std::string& escaped : {reference_escape(text), escape_some_as_hex(text)}) {
      // The same string is sent as a field that is kept and under a key that is ignored, so both
      // reading and skipping have to find its closing quote.
      const std::string json = R"({"type":"challenge","nonce":")" + escaped + R"(","x":")" + escaped + "\"}";
      for (auto decode : {&decode_server_message, &detail::decode_server_message_baseline}) {
        auto r = decode(json);
        ASSERT_TRUE(r.ok()) << r.error().message() << " in " << json;
        ASSERT_EQ(std::get<Challenge>(*r).nonce, text) << json;
      }
    }
  }
}

// What the decoder refuses inside a long string, at every offset, and where
// it says the fault is: both paths give the text the careful loop gives.
TEST(BulkPaths, DecodeRefusesAtEveryOffsetWithTheSameText) {
  struct Fault {
    std::string text;
    std::string what;
    std::size_t column_offset;  // from the fault's first byte to the byte named
  };
  const Fault faults[] = {
      {"\\x", "invalid escape", 1},
      {"\\u12G4", "invalid escape", 4},
      {"\x01", "control character (\\u0000-\\u001F) found while parsing a string", 0},
      {"\xC3(", "invalid UTF-8 in string", 0},
      {"\x80", "invalid UTF-8 in string", 0},
      {"\xED\xA0\x80", "invalid UTF-8 in string", 0},
      {"\\ud800x", "lone leading surrogate in hex escape", 6},
      {"\\ud800\\u0041", "lone leading surrogate in hex escape", 12},
      {"\\udc00", "lone trailing surrogate in hex escape", 6},
  };
  const std::string prefix = R"({"type":"challenge","nonce":")";
  for (const Fault& fault : faults) {
    for (std::size_t at = 0; at <= 150; ++at) {
      const std::string before = reference_escape(dense_text(at));
      const std::string json = prefix + before + fault.text + reference_escape(dense_text(100)) + "\"}";
      // Columns count from 1. With nothing before it, \x starts right after the 29-byte prefix,
      // and the x is at 29 + 0 + 1 + 1 = column 31.
      const std::string expected = fault.what + " at line 1 column " +
                                   std::to_string(prefix.size() + before.size() + fault.column_offset + 1);
      for (auto decode : {&decode_server_message, &detail::decode_server_message_baseline}) {
        auto r = decode(json);
        ASSERT_FALSE(r.ok()) << json;
        ASSERT_EQ(r.error().message(), expected) << json;
      }
    }
  }
  // A string cut short anywhere, also just after a backslash.
  for (std::size_t at = 0; at <= 150; ++at) {
    const std::string before = reference_escape(dense_text(at));
    for (const std::string& json : {prefix + before, prefix + before + "\\"}) {
      // The end of input is reported at the last byte present, not one past it: the bare prefix
      // gives column 29, and with a backslash added 30.
      const std::string expected = "EOF while parsing a string at line 1 column " + std::to_string(json.size());
      for (auto decode : {&decode_server_message, &detail::decode_server_message_baseline}) {
        auto r = decode(json);
        ASSERT_FALSE(r.ok());
        ASSERT_EQ(r.error().message(), expected) << json;
      }
    }
  }
}

// ------------------------------------------------------------ answer in pieces

// Escapes, every UTF-8 length, and ill-formed parts (a truncated sequence, a
// stray continuation byte, a surrogate) whose U+FFFD count depends on where
// the sequence is cut.
const std::string k_piece_fixture =
    "<A b=\"1\">\r\n\tM\xC3\xBCller \\ \x01\x1f\xE2\x82\xAC\xF0\x9F\x98\x80"
    "\xE2\x82x\x80\x80\xED\xA0\x80\xF0\x9F\x98\xC3\xA9\x7f</A>\xC3";

std::string expected_result(const std::string& answer) {
  // The id contains quotes, so the head of a frame has to escape it just as the encoder of whole
  // messages does.
  return encode_client_message(CommandResult{"c-\"1\"", "success", CommandOutput{answer}, std::nullopt});
}

TEST(CommandResultFrame, HeadTwoPiecesAndTailEqualTheWholeMessage) {
  const std::string& text = k_piece_fixture;
  const CommandResultFrame frame = command_result_frame("c-\"1\"", "success");
  const std::string whole = expected_result(text);
  // Includes 0 and the full size, where one of the two pieces is empty.
  for (std::size_t at = 0; at <= text.size(); ++at) {
    const std::size_t cut = json_string_cut(text, at);
    ASSERT_LE(cut, at);
    // A UTF-8 sequence has at most four bytes, so stepping back out of one takes three at most.
    // The sum is written this way round because at - 3 would wrap below zero for small values.
    ASSERT_GE(cut + 3, at);
    std::string out = frame.head;
    // The pieces are escaped independently, so the cut must not fall inside a sequence. If
    // \xE2\x82\xAC were split, both halves would be ill-formed and the euro sign would turn into
    // U+FFFD characters.
    append_json_string_body(out, std::string_view(text).substr(0, cut));
    append_json_string_body(out, std::string_view(text).substr(cut));
    out += frame.tail;
    EXPECT_EQ(out, whole) << "cut at " << cut << " for " << at;
  }
}

// A writer sending fixed-size pieces: each piece ends at the cut at or before
// its budget.
TEST(CommandResultFrame, PiecesOfEverySizeEqualTheWholeMessage) {
  const std::string& text = k_piece_fixture;
  const CommandResultFrame frame = command_result_frame("c-\"1\"", "success");
  const std::string whole = expected_result(text);
  // Starts at 4 because a cut can lie up to three bytes before its budget. With 4 at least one
  // byte is left to send, while with 3 a four-byte character could bring the cut back to where the
  // piece began.
  for (std::size_t budget = 4; budget <= 40; ++budget) {
    std::string out = frame.head;
    std::size_t from = 0;
    while (from < text.size()) {
      const std::size_t cut = json_string_cut(text, std::min(text.size(), from + budget));
      // Fatal, because a cut that makes no progress would keep this loop running forever.
      ASSERT_GT(cut, from);
      append_json_string_body(out, std::string_view(text).substr(from, cut - from));
      from = cut;
    }
    out += frame.tail;
    EXPECT_EQ(out, whole) << "pieces of " << budget;
  }
}

TEST(CommandResultFrame, EmptyAnswer) {
  const CommandResultFrame frame = command_result_frame("c-\"1\"", "success");
  // The head ends with the opening quote of raw_response and the tail begins with the closing one,
  // so joining them directly gives an empty string and not null.
  EXPECT_EQ(frame.head + frame.tail, expected_result(""));
  EXPECT_EQ(json_string_cut("", 0), 0u);
  // A position beyond the end is brought back to the size of the text: 7 becomes 2.
  EXPECT_EQ(json_string_cut("ab", 7), 2u);
}

}  // namespace
}  // namespace vemra::cloud
