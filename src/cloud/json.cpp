// The JSON text codec's hot loops. The writer sizes its output first and
// escapes straight into one buffer; the reader validates a whole text
// without building values it does not keep (so unknown keys cost nothing
// and nesting depth cannot exhaust the stack).
#include "cloud/json.hpp"

#include "core/cpu.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(VEMRA_HAVE_AVX2_PATH)
#include <immintrin.h>
#endif

namespace vemra::cloud {
namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// Bytes that stand for themselves inside a JSON string: printable ASCII other
// than the quotation mark and the backslash. Scanning runs of them through a
// table keeps the per-byte cost of multi-megabyte XML low.
constexpr std::array<bool, 256> PLAIN = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return t;
}();

// Multi-megabyte XML travels both ways inside one JSON string, with an escape
// every dozen bytes or so (quotes, CRLF). The bulk loops below look at 64
// bytes at a time: a bit mask marks the bytes that need a decision, the loop
// walks the set bits, and the bytes between them are copied 16 at a time.
// SSE2 is part of x86-64; AVX2 is chosen at run time.

#if defined(__SSE2__)
inline __m128i load16(const unsigned char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// Bytes a JSON string cannot hold as they are: '"', '\\' and U+0000-U+001F.
inline __m128i must_escape(__m128i v) {
  const __m128i ctrl = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);
  return _mm_or_si128(ctrl, _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
}

// Control characters written as \u00XX (six bytes) rather than a two-byte
// escape.
inline __m128i long_escape(__m128i v) {
  const __m128i ctrl = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);
  const __m128i short_ctrl =
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\b')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\f'))),
                   _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\r'))),
                                _mm_cmpeq_epi8(v, _mm_set1_epi8('\t'))));
  return _mm_andnot_si128(short_ctrl, ctrl);
}

inline std::uint64_t bits16(__m128i m) { return static_cast<std::uint16_t>(_mm_movemask_epi8(m)); }

template <typename F>
inline std::uint64_t mask64(const unsigned char* p, F f) {
  return f(load16(p)) | (f(load16(p + 16)) << 16) | (f(load16(p + 32)) << 32) | (f(load16(p + 48)) << 48);
}

// The encoder's view of 64 bytes: returns the mask of bytes >= 0x80 and adds
// how many bytes the escapes lengthen the block by.
inline std::uint64_t escape_growth_sse2(const unsigned char* p, std::size_t& growth) {
  const std::uint64_t esc = mask64(p, [](__m128i v) { return bits16(must_escape(v)); });
  if (esc != 0) {
    const std::uint64_t lng = mask64(p, [](__m128i v) { return bits16(long_escape(v)); });
    growth += static_cast<std::size_t>(__builtin_popcountll(esc) + 4 * __builtin_popcountll(lng));
  }
  return mask64(p, [](__m128i v) { return bits16(v); });
}
inline std::uint64_t escape_mask_sse2(const unsigned char* p) {
  return mask64(p, [](__m128i v) { return bits16(must_escape(v)); });
}
// The decoder's view of 64 bytes of a string body.
struct StringBlock {
  std::uint64_t special;    // bytes that end a run of plain bytes
  std::uint64_t backslash;
  std::uint64_t simple;     // bytes that may follow a backslash, other than 'u'
  std::uint64_t high;       // bytes >= 0x80
};
inline __m128i simple_escape(__m128i v) {
  auto eq = [&](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
  return _mm_or_si128(_mm_or_si128(_mm_or_si128(eq('"'), eq('\\')), _mm_or_si128(eq('/'), eq('b'))),
                      _mm_or_si128(_mm_or_si128(eq('f'), eq('n')), _mm_or_si128(eq('r'), eq('t'))));
}
inline StringBlock string_block_sse2(const unsigned char* p) {
  return {mask64(p, [](__m128i v) { return bits16(_mm_or_si128(must_escape(v), v)); }),
          mask64(p, [](__m128i v) { return bits16(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))); }),
          mask64(p, [](__m128i v) { return bits16(simple_escape(v)); }), mask64(p, [](__m128i v) { return bits16(v); })};
}
inline std::uint64_t backslash_mask_sse2(const unsigned char* p) {
  return mask64(p, [](__m128i v) { return bits16(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))); });
}
#else
// Without SSE2 the same masks, a byte at a time.
template <typename F>
inline std::uint64_t mask64(const unsigned char* p, F f) {
  std::uint64_t m = 0;
  for (int k = 0; k < 64; ++k) m |= static_cast<std::uint64_t>(f(p[k])) << k;
  return m;
}
inline bool must_escape_byte(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }
inline std::uint64_t escape_growth_sse2(const unsigned char* p, std::size_t& growth) {
  for (int k = 0; k < 64; ++k) {
    const unsigned char c = p[k];
    if (must_escape_byte(c)) growth += (c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t' || c >= 0x20) ? 1 : 5;
  }
  return mask64(p, [](unsigned char c) { return c >= 0x80; });
}
inline std::uint64_t escape_mask_sse2(const unsigned char* p) { return mask64(p, must_escape_byte); }
struct StringBlock {
  std::uint64_t special;
  std::uint64_t backslash;
  std::uint64_t simple;
  std::uint64_t high;
};
inline StringBlock string_block_sse2(const unsigned char* p) {
  return {mask64(p, [](unsigned char c) { return must_escape_byte(c) || c >= 0x80; }),
          mask64(p, [](unsigned char c) { return c == '\\'; }),
          mask64(p, [](unsigned char c) { return std::string_view("\"\\/bfnrt").find(static_cast<char>(c)) != std::string_view::npos; }),
          mask64(p, [](unsigned char c) { return c >= 0x80; })};
}
inline std::uint64_t backslash_mask_sse2(const unsigned char* p) {
  return mask64(p, [](unsigned char c) { return c == '\\'; });
}
#endif

#if defined(VEMRA_HAVE_AVX2_PATH)
__attribute__((target("avx2"))) inline __m256i load32(const unsigned char* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
__attribute__((target("avx2"))) inline __m256i must_escape_avx2(__m256i v) {
  const __m256i ctrl = _mm256_cmpeq_epi8(_mm256_min_epu8(v, _mm256_set1_epi8(0x1F)), v);
  return _mm256_or_si256(ctrl, _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('"')),
                                               _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\'))));
}
__attribute__((target("avx2"))) inline std::uint64_t bits32(__m256i m) {
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(m));
}
__attribute__((target("avx2"))) inline std::uint64_t long_escape_avx2(__m256i v) {
  const __m256i ctrl = _mm256_cmpeq_epi8(_mm256_min_epu8(v, _mm256_set1_epi8(0x1F)), v);
  const __m256i short_ctrl = _mm256_or_si256(
      _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('\b')), _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\f'))),
      _mm256_or_si256(
          _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('\n')), _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\r'))),
          _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\t'))));
  return bits32(_mm256_andnot_si256(short_ctrl, ctrl));
}
__attribute__((target("avx2"))) std::uint64_t escape_growth_avx2(const unsigned char* p, std::size_t& growth) {
  const __m256i a = load32(p);
  const __m256i b = load32(p + 32);
  const std::uint64_t esc = bits32(must_escape_avx2(a)) | (bits32(must_escape_avx2(b)) << 32);
  if (esc != 0) {
    const std::uint64_t lng = long_escape_avx2(a) | (long_escape_avx2(b) << 32);
    growth += static_cast<std::size_t>(__builtin_popcountll(esc) + 4 * __builtin_popcountll(lng));
  }
  return bits32(a) | (bits32(b) << 32);
}
__attribute__((target("avx2"))) std::uint64_t escape_mask_avx2(const unsigned char* p) {
  return bits32(must_escape_avx2(load32(p))) | (bits32(must_escape_avx2(load32(p + 32))) << 32);
}
__attribute__((target("avx2"))) inline __m256i eq_avx2(__m256i v, char c) {
  return _mm256_cmpeq_epi8(v, _mm256_set1_epi8(c));
}
__attribute__((target("avx2"))) inline __m256i simple_escape_avx2(__m256i v) {
  return _mm256_or_si256(
      _mm256_or_si256(_mm256_or_si256(eq_avx2(v, '"'), eq_avx2(v, '\\')), _mm256_or_si256(eq_avx2(v, '/'), eq_avx2(v, 'b'))),
      _mm256_or_si256(_mm256_or_si256(eq_avx2(v, 'f'), eq_avx2(v, 'n')), _mm256_or_si256(eq_avx2(v, 'r'), eq_avx2(v, 't'))));
}
__attribute__((target("avx2"))) StringBlock string_block_avx2(const unsigned char* p) {
  const __m256i a = load32(p);
  const __m256i b = load32(p + 32);
  const __m256i bs = _mm256_set1_epi8('\\');
  return {bits32(_mm256_or_si256(must_escape_avx2(a), a)) | (bits32(_mm256_or_si256(must_escape_avx2(b), b)) << 32),
          bits32(_mm256_cmpeq_epi8(a, bs)) | (bits32(_mm256_cmpeq_epi8(b, bs)) << 32),
          bits32(simple_escape_avx2(a)) | (bits32(simple_escape_avx2(b)) << 32), bits32(a) | (bits32(b) << 32)};
}
__attribute__((target("avx2"))) std::uint64_t backslash_mask_avx2(const unsigned char* p) {
  const __m256i bs = _mm256_set1_epi8('\\');
  return bits32(_mm256_cmpeq_epi8(load32(p), bs)) | (bits32(_mm256_cmpeq_epi8(load32(p + 32), bs)) << 32);
}
#else
inline std::uint64_t escape_growth_avx2(const unsigned char* p, std::size_t& growth) {
  return escape_growth_sse2(p, growth);
}
inline std::uint64_t escape_mask_avx2(const unsigned char* p) { return escape_mask_sse2(p); }
inline StringBlock string_block_avx2(const unsigned char* p) { return string_block_sse2(p); }
inline std::uint64_t backslash_mask_avx2(const unsigned char* p) { return backslash_mask_sse2(p); }
#endif

// Copies `len` bytes in 16-byte steps, writing and reading up to 15 bytes
// past both ends: callers keep that much room on either side.
inline void copy_wide(char* dst, const unsigned char* src, std::size_t len) {
  for (std::size_t k = 0; k < len; k += 16) std::memcpy(dst + k, src + k, 16);
}

inline int lowest_bit(std::uint64_t m) { return __builtin_ctzll(m); }

// How each byte is written inside a JSON string: its escape (padded to 8
// bytes so it can be stored in one go) and that escape's length, or length 1
// for a byte written as it is.
struct Escape {
  char text[8];
  std::uint8_t len;
};
constexpr std::array<Escape, 256> ESCAPES = [] {
  std::array<Escape, 256> t{};
  constexpr char hex[] = "0123456789abcdef";
  for (int c = 0; c < 256; ++c) {
    Escape& e = t[static_cast<std::size_t>(c)];
    e.text[0] = static_cast<char>(c);
    e.len = 1;
    char two = 0;
    switch (c) {
      case '"': two = '"'; break;
      case '\\': two = '\\'; break;
      case '\b': two = 'b'; break;
      case '\f': two = 'f'; break;
      case '\n': two = 'n'; break;
      case '\r': two = 'r'; break;
      case '\t': two = 't'; break;
      default: break;
    }
    if (two != 0) {
      e.text[0] = '\\';
      e.text[1] = two;
      e.len = 2;
    } else if (c < 0x20) {
      const char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
      for (int k = 0; k < 6; ++k) e.text[k] = u[k];
      e.len = 6;
    }
  }
  return t;
}();

constexpr std::size_t INVALID_UTF8 = static_cast<std::size_t>(-1);

// Length of the escaped form of `text`, or INVALID_UTF8 when it holds
// ill-formed UTF-8 (left to escape_into, which replaces it).
template <bool Avx2>
std::size_t escaped_size(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t growth = 0;
  std::size_t checked = 0;  // end of the last well-formed sequence seen
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    std::uint64_t high = Avx2 ? escape_growth_avx2(p + i, growth) : escape_growth_sse2(p + i, growth);
    for (; high != 0; high &= high - 1) {
      const std::size_t k = i + static_cast<std::size_t>(lowest_bit(high));
      if (k < checked) continue;  // a continuation byte already checked
      const int len = utf8_sequence(p + k, n - k);
      if (len < 0) return INVALID_UTF8;
      checked = k + static_cast<std::size_t>(len);
    }
  }
  for (i = std::max(i, checked); i < n;) {
    if (p[i] >= 0x80) {
      const int len = utf8_sequence(p + i, n - i);
      if (len < 0) return INVALID_UTF8;
      i += static_cast<std::size_t>(len);
      continue;
    }
    growth += ESCAPES[p[i]].len - 1u;
    ++i;
  }
  return n + growth;
}

// Writes the escaped form of well-formed `text` at `out`, which has room for
// exactly escaped_size(text) bytes; returns the end of what it wrote.
template <bool Avx2>
char* escape_well_formed(std::string_view text, char* out) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  // Escaping never shortens, so while 16 bytes of input remain past a block
  // there are at least as many bytes of room left for copy_wide to spill into.
  while (i + 64 + 16 <= n) {
    const std::size_t base = i;
    std::uint64_t m = Avx2 ? escape_mask_avx2(p + base) : escape_mask_sse2(p + base);
    for (; m != 0; m &= m - 1) {
      const std::size_t k = base + static_cast<std::size_t>(lowest_bit(m));
      copy_wide(out, p + i, k - i);
      out += k - i;
      const Escape& e = ESCAPES[p[k]];
      std::memcpy(out, e.text, sizeof e.text);
      out += e.len;
      i = k + 1;
    }
    copy_wide(out, p + i, base + 64 - i);
    out += base + 64 - i;
    i = base + 64;
  }
  for (; i < n; ++i) {
    const Escape& e = ESCAPES[p[i]];
    std::memcpy(out, e.text, e.len);
    out += e.len;
  }
  return out;
}


// Feeds the JSON-escaped form of `text` to `sink` as runs of bytes. Ill-formed
// UTF-8 (which should not reach here: Tally answers are repaired on receipt)
// becomes U+FFFD so the output is always valid JSON text.
template <typename Sink>
void escape_into(std::string_view text, Sink& sink) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t run = 0;  // start of the pending run of bytes copied as they are
  std::size_t i = 0;
  auto flush = [&](std::size_t end) {
    if (end > run) sink(std::string_view(text.data() + run, end - run));
  };
  while (i < n) {
    while (i < n && PLAIN[p[i]]) ++i;
    if (i == n) break;
    const unsigned char c = p[i];
    if (c >= 0x80) {
      const int len = utf8_sequence(p + i, n - i);
      if (len > 0) {
        i += static_cast<std::size_t>(len);
        continue;
      }
      flush(i);
      sink(REPLACEMENT);
      i += static_cast<std::size_t>(-len);
      run = i;
      continue;
    }
    flush(i);
    switch (c) {
      case '"': sink(std::string_view("\\\"")); break;
      case '\\': sink(std::string_view("\\\\")); break;
      case '\b': sink(std::string_view("\\b")); break;
      case '\f': sink(std::string_view("\\f")); break;
      case '\n': sink(std::string_view("\\n")); break;
      case '\r': sink(std::string_view("\\r")); break;
      case '\t': sink(std::string_view("\\t")); break;
      default: {
        static constexpr char hex[] = "0123456789abcdef";
        const char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
        sink(std::string_view(u, 6));
      }
    }
    ++i;
    run = i;
  }
  flush(n);
}

// Escapes the decoder's bulk loop passes over: all but \\u, whose hex digits
// and surrogate pairs the careful loop checks.
constexpr std::array<char, 256> SIMPLE_UNESCAPE = [] {
  std::array<char, 256> t{};
  t['"'] = '"';
  t['\\'] = '\\';
  t['/'] = '/';
  t['b'] = '\b';
  t['f'] = '\f';
  t['n'] = '\n';
  t['r'] = '\r';
  t['t'] = '\t';
  return t;
}();

char* put_utf8(char* o, char32_t cp) {
  if (cp < 0x80) {
    *o++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *o++ = static_cast<char>(0xC0 | (cp >> 6));
    *o++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *o++ = static_cast<char>(0xE0 | (cp >> 12));
    *o++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *o++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *o++ = static_cast<char>(0xF0 | (cp >> 18));
    *o++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *o++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *o++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return o;
}

// The common block of XML in a JSON string, taken whole: every backslash
// starts a two-byte escape other than \\u that ends inside the block, and
// the rest is plain bytes and well-formed UTF-8. Moves `i` past it and adds
// its escapes to `shrink`; false (`i` unchanged) for any other block.
bool plain_block(const unsigned char* p, std::size_t n, std::size_t base, const StringBlock& b, std::size_t& shrink,
                 std::size_t& i) {
  const std::uint64_t escaped = b.backslash << 1;
  if ((b.backslash & escaped) != 0 || (b.backslash >> 63) != 0) return false;  // "\\\\" or an escape across the edge
  if ((escaped & ~b.simple) != 0) return false;                                // \\u or an invalid escape
  if ((b.special & ~b.backslash & ~escaped & ~b.high) != 0) return false;      // closing quote, control character
  std::size_t checked = base;  // end of the last UTF-8 sequence checked
  for (std::uint64_t h = b.high; h != 0; h &= h - 1) {
    const std::size_t k = base + static_cast<std::size_t>(lowest_bit(h));
    if (k < checked) continue;  // a continuation byte
    const int len = utf8_sequence(p + k, n - k);
    if (len < 0) return false;
    checked = k + static_cast<std::size_t>(len);
  }
  shrink += static_cast<std::size_t>(__builtin_popcountll(b.backslash));
  i = std::max(base + 64, checked);  // a character may end past the block
  return true;
}

}  // namespace

namespace json {

void CountSink::escaped(std::string_view s) {
  const std::size_t size = avx2 ? escaped_size<true>(s) : escaped_size<false>(s);
  if (size != INVALID_UTF8) {
    n += size;
    return;
  }
  well_formed = false;
  escape_into(s, *this);
}

void WriteSink::escaped(std::string_view s) {
  if (!well_formed) return escape_into(s, *this);
  at = avx2 ? escape_well_formed<true>(s, at) : escape_well_formed<false>(s, at);
}

void AppendSink::escaped(std::string_view s) {
  const bool avx2 = cpu_has_avx2();
  const std::size_t size = avx2 ? escaped_size<true>(s) : escaped_size<false>(s);
  if (size == INVALID_UTF8) return escape_into(s, *this);
  const std::size_t old = out.size();
  out.resize(old + size);
  avx2 ? escape_well_formed<true>(s, out.data() + old) : escape_well_formed<false>(s, out.data() + old);
}

const char* kind_name(char first) {
  switch (first) {
    case '"': return "string";
    case 'n': return "null";
    case 't':
    case 'f': return "boolean";
    case '[': return "array";
    case '{': return "object";
    default: return "number";
  }
}

// "what at line L column C", the column counting bytes from 1 like most
// JSON readers do.
Error Reader::at(std::string_view what) const {
  std::size_t line = 1, col = 0;
  const std::size_t end = i_ < s_.size() ? i_ + 1 : s_.size();
  for (std::size_t k = 0; k < end; ++k) {
    if (s_[k] == '\n') {
      ++line;
      col = 0;
    } else {
      ++col;
    }
  }
  return Error(fmt::format("{} at line {} column {}", what, line, col));
}

bool Reader::fail(std::string_view what) {
  if (!error_) error_ = at(what);
  return false;
}

bool Reader::read_hex4(unsigned& v) {
  v = 0;
  for (int k = 0; k < 4; ++k) {
    if (eof()) return fail("EOF while parsing a string");
    const int h = hex_digit_value(s_[i_]);
    if (h < 0) return fail("invalid escape");
    v = (v << 4) | static_cast<unsigned>(h);
    ++i_;
  }
  return true;
}

// Validates the string starting at the opening quote at i_ and moves past
// its closing quote: escapes, surrogate pairs, no raw control characters,
// well-formed UTF-8. `shrink` gets how many bytes shorter the decoded
// text is than the body, so decoding can allocate exactly once; it is
// non-zero exactly when the string holds escapes.
bool Reader::scan_string(std::size_t& shrink) {
  shrink = 0;
  ++i_;  // opening quote
  const auto* p = reinterpret_cast<const unsigned char*>(s_.data());
  const std::size_t n = s_.size();
  while (i_ < n) {
    skip_string_blocks(shrink);
    while (i_ < n && PLAIN[p[i_]]) ++i_;
    if (i_ == n) break;
    const unsigned char c = p[i_];
    if (c == '"') {
      ++i_;
      return true;
    }
    if (c == '\\') {
      ++i_;
      if (eof()) break;
      const char e = s_[i_++];
      switch (e) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          shrink += 1;
          break;
        case 'u': {
          unsigned v = 0;
          if (!read_hex4(v)) return false;
          if (v >= 0xDC00 && v <= 0xDFFF) return fail("lone trailing surrogate in hex escape");
          if (v >= 0xD800 && v <= 0xDBFF) {
            if (i_ + 1 >= n || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
              return fail("lone leading surrogate in hex escape");
            }
            i_ += 2;
            unsigned lo = 0;
            if (!read_hex4(lo)) return false;
            if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
            shrink += 12 - 4;
          } else {
            shrink += 6 - (v < 0x80 ? 1 : v < 0x800 ? 2 : 3);
          }
          break;
        }
        default:
          --i_;
          return fail("invalid escape");
      }
      continue;
    }
    if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
    if (c >= 0x80) {
      const int len = utf8_sequence(p + i_, n - i_);
      if (len < 0) return fail("invalid UTF-8 in string");
      i_ += static_cast<std::size_t>(len);
      continue;
    }
    ++i_;
  }
  return fail("EOF while parsing a string");
}

// Moves i_ over whole 64-byte blocks of a string body: plain bytes, escapes
// other than \\u, and well-formed UTF-8, adding to `shrink` as
// scan_string does. Stops at the first byte it leaves to scan_string's own
// loop (the closing quote, \\u, anything to refuse) or near the end.
void Reader::skip_string_blocks(std::size_t& shrink) {
  const auto* p = reinterpret_cast<const unsigned char*>(s_.data());
  const std::size_t n = s_.size();
  while (i_ + 64 <= n) {
    const std::size_t base = i_;
    const StringBlock b = avx2_ ? string_block_avx2(p + base) : string_block_sse2(p + base);
    if (plain_block(p, n, base, b, shrink, i_)) continue;
    std::uint64_t m = b.special;
    for (; m != 0; m &= m - 1) {
      const std::size_t k = base + static_cast<std::size_t>(lowest_bit(m));
      if (k < i_) continue;  // inside an escape or character already passed
      const unsigned char c = p[k];
      if (c == '\\') {
        if (k + 1 >= n || SIMPLE_UNESCAPE[p[k + 1]] == 0) {
          i_ = k;
          return;
        }
        shrink += 1;
        i_ = k + 2;
      } else if (c >= 0x80) {
        const int len = utf8_sequence(p + k, n - k);
        if (len < 0) {
          i_ = k;
          return;
        }
        i_ = k + static_cast<std::size_t>(len);
      } else {
        i_ = k;  // the closing quote or a control character
        return;
      }
    }
    i_ = std::max(i_, base + 64);
  }
}

bool Reader::scan_literal(std::string_view word) {
  if (s_.substr(i_, word.size()) != word) return fail("expected value");
  i_ += word.size();
  return true;
}

bool Reader::scan_number() {
  auto digits = [&] {
    const std::size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > start;
  };
  if (s_[i_] == '-') ++i_;
  if (eof()) return fail("EOF while parsing a value");
  if (s_[i_] == '0') {
    ++i_;
  } else if (!digits()) {
    return fail("invalid number");
  }
  if (i_ < s_.size() && s_[i_] == '.') {
    ++i_;
    if (!digits()) return fail("invalid number");
  }
  if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
    ++i_;
    if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
    if (!digits()) return fail("invalid number");
  }
  return true;
}

// A key string followed by ':'; i_ ends at the value's first byte.
bool Reader::scan_key(std::size_t& begin, std::size_t& end, std::size_t& shrink) {
  skip_ws();
  if (eof()) return fail("EOF while parsing an object");
  if (s_[i_] != '"') return fail("key must be a string");
  begin = i_;
  if (!scan_string(shrink)) return false;
  end = i_;
  skip_ws();
  if (eof()) return fail("EOF while parsing an object");
  if (s_[i_] != ':') return fail("expected `:`");
  ++i_;
  skip_ws();
  return true;
}

// Validates one value of any kind without building it. Nesting is tracked
// on an explicit stack, so depth costs a byte per level, never a frame.
bool Reader::skip_value(std::size_t& shrink) {
  shrink = 0;
  std::string stack;
  for (;;) {
    skip_ws();
    if (eof()) return fail("EOF while parsing a value");
    switch (s_[i_]) {
      case '{':
        ++i_;
        skip_ws();
        if (!eof() && s_[i_] == '}') {
          ++i_;
          break;
        }
        stack.push_back('{');
        {
          std::size_t b = 0, e = 0, esc = 0;
          if (!scan_key(b, e, esc)) return false;
        }
        continue;
      case '[':
        ++i_;
        skip_ws();
        if (!eof() && s_[i_] == ']') {
          ++i_;
          break;
        }
        stack.push_back('[');
        continue;
      case '"': {
        if (!scan_string(shrink)) return false;
        break;
      }
      case 't':
        if (!scan_literal("true")) return false;
        break;
      case 'f':
        if (!scan_literal("false")) return false;
        break;
      case 'n':
        if (!scan_literal("null")) return false;
        break;
      default:
        if (s_[i_] != '-' && (s_[i_] < '0' || s_[i_] > '9')) return fail("expected value");
        if (!scan_number()) return false;
    }
    // After a complete value: close containers or move to the next element.
    for (;;) {
      if (stack.empty()) return true;
      skip_ws();
      if (eof()) return fail(stack.back() == '{' ? "EOF while parsing an object" : "EOF while parsing a list");
      const char c = s_[i_];
      if (c == ',') {
        ++i_;
        if (stack.back() == '{') {
          std::size_t b = 0, e = 0, esc = 0;
          if (!scan_key(b, e, esc)) return false;
        }
        break;
      }
      if ((c == '}' && stack.back() == '{') || (c == ']' && stack.back() == '[')) {
        ++i_;
        stack.pop_back();
        continue;
      }
      return fail(stack.back() == '{' ? "expected `,` or `}`" : "expected `,` or `]`");
    }
  }
}

// Decodes the escapes of an already validated string body into one buffer
// of the exact size.
std::string Reader::unescape(std::string_view body, std::size_t shrink) const {
  std::string out(body.size() - shrink, '\0');
  const auto* p = reinterpret_cast<const unsigned char*>(body.data());
  const std::size_t n = body.size();
  char* o = out.data();
  char* const end = o + out.size();
  std::size_t i = 0;
  auto hex4 = [&](std::size_t at) {
    unsigned v = 0;
    for (std::size_t k = 0; k < 4; ++k) v = (v << 4) | static_cast<unsigned>(hex_digit_value(body[at + k]));
    return v;
  };
  // The escape at i (validated by scan_string); moves i past it.
  auto one_escape = [&] {
    const char e = body[i + 1];
    if (e != 'u') {
      *o++ = SIMPLE_UNESCAPE[static_cast<unsigned char>(e)];
      i += 2;
      return;
    }
    char32_t cp = hex4(i + 2);
    i += 6;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      const char32_t lo = hex4(i + 2);
      i += 6;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
    }
    o = put_utf8(o, cp);
  };
  // Unescaping shortens, so copy_wide's spill needs its own room check on
  // the output side.
  while (i + 64 + 16 <= n && end - o >= 64 + 16) {
    const std::size_t base = i;
    std::uint64_t m = avx2_ ? backslash_mask_avx2(p + base) : backslash_mask_sse2(p + base);
    for (; m != 0; m &= m - 1) {
      const std::size_t k = base + static_cast<std::size_t>(lowest_bit(m));
      if (k < i) continue;  // the second backslash of "\\\\"
      copy_wide(o, p + i, k - i);
      o += k - i;
      i = k;
      one_escape();
    }
    if (i < base + 64) {
      copy_wide(o, p + i, base + 64 - i);
      o += base + 64 - i;
      i = base + 64;
    }
  }
  while (i < n) {
    const void* hit = std::memchr(body.data() + i, '\\', n - i);
    const std::size_t next = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - body.data()) : n;
    std::memcpy(o, body.data() + i, next - i);
    o += next - i;
    i = next;
    if (i >= n) break;
    one_escape();
  }
  assert(o == end);
  (void)end;
  return out;
}

}  // namespace json

void append_json_string_body(std::string& out, std::string_view text) {
  json::AppendSink sink{out};
  sink.escaped(text);
}

std::size_t json_string_cut(std::string_view text, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  if (at >= n) return n;
  if ((p[at] & 0xC0) != 0x80) return at;  // not a continuation byte
  // Every byte that is not a continuation byte starts one step of the
  // escaper (a character or a maximal ill-formed subpart), and such a step
  // is at most four bytes long: a cut at `at` splits a step only if one
  // starts within the three bytes before it and reaches past `at`.
  for (std::size_t back = 1; back <= 3 && back <= at; ++back) {
    const std::size_t lead = at - back;
    if ((p[lead] & 0xC0) == 0x80) continue;
    const int r = utf8_sequence(p + lead, n - lead);
    const std::size_t len = static_cast<std::size_t>(r > 0 ? r : -r);
    return lead + len > at ? lead : at;
  }
  return at;  // a continuation byte no sequence claims is a step of its own
}

std::size_t piece_end(std::string_view text, std::size_t start, std::size_t end) {
  if (end >= text.size()) return text.size();
  if (const std::size_t cut = json_string_cut(text, end); cut > start) return cut;
  // The piece would be empty: it runs to the first cut after its start
  // instead (a cut is never more than three bytes back).
  if (start + 4 >= text.size()) return text.size();
  return json_string_cut(text, start + 4);
}

}  // namespace vemra::cloud
