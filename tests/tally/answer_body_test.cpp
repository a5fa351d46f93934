// An answer's storage while it arrives, and the unpacking of gzip and
// deflate answers.
#include "tally/answer_body.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

namespace vemra::tally {
namespace {

// `text` packed as a whole gzip (or zlib) stream.
std::string pack(const std::string& text, bool gzip) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, gzip ? 16 + MAX_WBITS : MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, static_cast<uLong>(text.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

// Text that does not repeat, so that a misplaced piece shows.
std::string numbered(std::size_t size) {
  std::string s;
  for (unsigned n = 0; s.size() < size; ++n) s += "<L>" + std::to_string(n) + "</L>";
  s.resize(size);
  return s;
}

struct Arrival {
  const char* name;
  std::size_t size;                       // bytes that arrive
  std::optional<std::uint64_t> announced;  // the length the peer named
  std::size_t piece;                      // the most one read brings
};

void PrintTo(const Arrival& a, std::ostream* os) { *os << a.name; }

class AnswerBufferGrowth : public ::testing::TestWithParam<Arrival> {};

// Whatever the pieces, the bytes come back whole and in order, the room
// offered never runs ahead of what has arrived by more than a block, and an
// announced length that proves true is met exactly, not rounded up.
TEST_P(AnswerBufferGrowth, KeepsEveryByteAndGrowsWithWhatArrived) {
  const Arrival& a = GetParam();
  const std::string data = numbered(a.size);
  AnswerBuffer buffer{a.announced};
  std::uint64_t offered = 0;  // room in every block made so far
  std::size_t at = 0;
  while (at < data.size()) {
    const auto room = buffer.room();
    ASSERT_GE(room.size(), 1u);
    if (buffer.size() == offered) {
      // A new block: at most a 32nd of what has arrived, or 64 KiB.
      EXPECT_LE(room.size(), std::max<std::uint64_t>(64 * 1024, offered / 32)) << "at " << at;
      offered += room.size();
    }
    const std::size_t n = std::min({room.size(), a.piece, data.size() - at});
    std::memcpy(room.data(), data.data() + at, n);
    buffer.commit(n);
    at += n;
  }
  EXPECT_EQ(buffer.size(), data.size());
  if (a.announced && *a.announced == data.size()) {
    EXPECT_EQ(offered, data.size());
  }
  EXPECT_EQ(buffer.take(), data);
  EXPECT_EQ(buffer.size(), 0u);
}

const Arrival k_arrivals[] = {
    {"small answer in one read", 300, 300, 64 * 1024},
    {"announced and true, in odd pieces", 3'000'001, 3'000'001, 7'919},
    {"not announced, in whole blocks", 5'000'000, std::nullopt, 1 << 30},
    {"announced far beyond what comes", 200'000, std::uint64_t{1} << 30, 16 * 1024},
    {"byte by byte", 70'000, std::nullopt, 1},
};

INSTANTIATE_TEST_SUITE_P(Cases, AnswerBufferGrowth, ::testing::ValuesIn(k_arrivals),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (auto& c : n) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return n;
                         });

TEST(AnswerBuffer, NothingArrivedIsEmpty) {
  AnswerBuffer buffer{0};
  EXPECT_EQ(buffer.take(), "");
}

struct Packed {
  const char* name;
  std::string in;
  bool gzip;
  std::optional<std::string> out;  // nothing: broken
};

void PrintTo(const Packed& p, std::ostream* os) { *os << p.name; }

class Inflate : public ::testing::TestWithParam<Packed> {};

TEST_P(Inflate, UnpacksWholeStreamsOnly) {
  const Packed& p = GetParam();
  EXPECT_EQ(inflate_all(p.in, p.gzip), p.out);
}

const std::string k_text = numbered(300'000) + "\xE2\x82\xB9 end";

std::string cut(std::string s, std::size_t drop) {
  s.resize(s.size() - drop);
  return s;
}

std::string flipped(std::string s) {
  s[s.size() / 2] = static_cast<char>(s[s.size() / 2] ^ 0x5A);
  return s;
}

const Packed k_packed[] = {
    {"gzip", pack(k_text, true), true, k_text},
    {"deflate (zlib)", pack(k_text, false), false, k_text},
    // Far more output than input, over many blocks.
    {"gzip of 5 MB of one byte", pack(std::string(5'000'000, 'a'), true), true, std::string(5'000'000, 'a')},
    {"empty gzip body", "", true, ""},
    {"empty deflate body", "", false, ""},
    {"gzip of nothing", pack("", true), true, ""},
    {"gzip cut short", cut(pack(k_text, true), 9), true, std::nullopt},
    {"gzip without its trailer", cut(pack(k_text, true), 4), true, std::nullopt},
    {"gzip with a flipped byte", flipped(pack(k_text, true)), true, std::nullopt},
    {"zlib stream given as gzip", pack(k_text, false), true, std::nullopt},
    {"not packed at all", "<ENVELOPE/>", true, std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Cases, Inflate, ::testing::ValuesIn(k_packed), [](const auto& info) {
  std::string n = info.param.name;
  for (auto& c : n) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return n;
});

// zlib's own count of its output is 32 bits on Windows, where an answer
// inflating past 4 GiB would wrap it. Started just short of 4 GiB, it wraps
// (or, where it is 64 bits, runs far past the output) within this answer:
// the output must not depend on it.
TEST(Inflate, CountsTheOutputItself) {
  const std::string packed = pack(k_text, true);
  for (const unsigned long start : {0xFFFFFFFFul - 1000, 0xFFFFFFFFul}) {
    SCOPED_TRACE(start);
    EXPECT_EQ(inflate_all(packed, true, start), k_text);
  }
}

}  // namespace
}  // namespace vemra::tally
