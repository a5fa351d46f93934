// UTF-8 repair and XML 1.0 character clean-up of Tally's answers. Both run
// over every answer, and exports reach hundreds of megabytes, so each is one
// pass that copies clean runs in bulk and only slows down at the few bytes
// that need a decision.
#include "tally/sanitize.hpp"

#include "core/cpu.hpp"
#include "core/text.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(VEMRA_HAVE_AVX2_PATH)
#include <immintrin.h>
#endif

namespace vemra::tally {
namespace {

constexpr std::string_view k_replacement = "\xEF\xBF\xBD";

// ---- UTF-8 repair -------------------------------------------------------

// Length of the well-formed sequence at `i`, or 0 with `bad` set to the length
// of its maximal subpart (at least one byte).
std::size_t utf8_sequence(const unsigned char* p, std::size_t i, std::size_t n, std::size_t& bad) {
  const int r = vemra::utf8_sequence(p + i, n - i);
  if (r > 0) return static_cast<std::size_t>(r);
  bad = static_cast<std::size_t>(-r);
  return 0;
}

// Index of the first byte >= 0x80 at or after `i`.
std::size_t skip_ascii(const unsigned char* p, std::size_t i, std::size_t n) {
  while (i + 8 <= n) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w & 0x8080808080808080ULL) break;
    i += 8;
  }
  while (i < n && p[i] < 0x80) ++i;
  return i;
}

// Index of the first byte of an ill-formed sequence at or after `i`, or n.
std::size_t first_ill_formed(const unsigned char* p, std::size_t i, std::size_t n) {
  for (;;) {
    i = skip_ascii(p, i, n);
    if (i >= n) return n;
    std::size_t bad = 0;
    const std::size_t len = utf8_sequence(p, i, n, bad);
    if (len == 0) return i;
    i += len;
  }
}

// ---- XML clean-up -------------------------------------------------------

bool allowed_char(std::uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// Bytes that may need a decision: '&', ASCII control characters other than
// tab, line feed and carriage return, and 0xEF, the lead byte of U+FFFE and
// U+FFFF (the only characters above U+007F that well-formed UTF-8 can carry
// and XML forbids). Everything else is copied as it stands.
constexpr bool needs_attention(unsigned char c) {
  return c == '&' || c == 0xEF || (c < 0x20 && c != '\t' && c != '\n' && c != '\r');
}

// Moves the `len` clean bytes at `i` down to `w`; returns the index after them.
inline std::size_t move_run(unsigned char* p, std::size_t i, std::size_t& w, std::size_t len) {
  std::memmove(p + w, p + i, len);
  w += len;
  return i + len;
}

#if defined(__SSE2__)
// Marks the bytes of one 16-byte block that need attention.
inline __m128i attention_mask(__m128i v) {
  const __m128i ctrl = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);  // v <= 0x1F
  const __m128i ok_ctrl = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\t')),
                                                    _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))),
                                       _mm_cmpeq_epi8(v, _mm_set1_epi8('\r')));
  return _mm_or_si128(_mm_andnot_si128(ok_ctrl, ctrl),
                      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('&')),
                                   _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xEF)))));
}

inline __m128i load16(const unsigned char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
#endif

#if defined(VEMRA_HAVE_AVX2_PATH)
// The same test on 32-byte blocks, for processors that have AVX2 (chosen at
// run time; the build targets plain x86-64).
__attribute__((target("avx2"))) inline __m256i attention_mask_avx2(__m256i v) {
  const __m256i ctrl = _mm256_cmpeq_epi8(_mm256_min_epu8(v, _mm256_set1_epi8(0x1F)), v);
  const __m256i ok_ctrl = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('\t')),
                                                          _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\n'))),
                                          _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\r')));
  return _mm256_or_si256(_mm256_andnot_si256(ok_ctrl, ctrl),
                         _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('&')),
                                         _mm256_cmpeq_epi8(v, _mm256_set1_epi8(static_cast<char>(0xEF)))));
}

__attribute__((target("avx2"))) std::size_t skip_clean_avx2(const unsigned char* p, std::size_t i, std::size_t n) {
  while (i + 64 <= n) {
    const __m256i a = attention_mask_avx2(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)));
    const __m256i b = attention_mask_avx2(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32)));
    if (!_mm256_testz_si256(_mm256_or_si256(a, b), _mm256_or_si256(a, b))) break;
    i += 64;
  }
  return i;
}

// The same scan while shifting the clean bytes down from `i` to `w` (w < i),
// once the in-place clean-up has removed something: each block is loaded once
// and stored at its new place. Returns the index of the first byte that needs
// attention (or where fewer than 32 bytes remain); `w` moves with it.
__attribute__((target("avx2"))) std::size_t move_clean_avx2(unsigned char* p, std::size_t i, std::size_t& w,
                                                            std::size_t n) {
  while (i + 32 <= n) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    const auto mask = static_cast<unsigned>(_mm256_movemask_epi8(attention_mask_avx2(v)));
    if (mask != 0) return move_run(p, i, w, static_cast<std::size_t>(__builtin_ctz(mask)));
    // The store ends before i + 32, so it never overwrites bytes not yet read.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + w), v);
    i += 32;
    w += 32;
  }
  return i;
}

#endif

// Index of the first byte at or after `i` that needs attention, or n.
template <bool Avx2>
std::size_t next_attention(const unsigned char* p, std::size_t i, std::size_t n) {
#if defined(VEMRA_HAVE_AVX2_PATH)
  if constexpr (Avx2) i = skip_clean_avx2(p, i, n);
#endif
#if defined(__SSE2__)
  // Four blocks per step with one branch: clean runs are the common case.
  while (i + 64 <= n) {
    const __m128i a = attention_mask(load16(p + i));
    const __m128i b = attention_mask(load16(p + i + 16));
    const __m128i c = attention_mask(load16(p + i + 32));
    const __m128i d = attention_mask(load16(p + i + 48));
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) != 0) break;
    i += 64;
  }
  while (i + 16 <= n) {
    const int mask = _mm_movemask_epi8(attention_mask(load16(p + i)));
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
#endif
  while (i < n && !needs_attention(p[i])) ++i;
  return i;
}

// next_attention for the in-place clean-up: moves the clean run at `i` down to
// `w` when something was removed before it, and only reads it otherwise.
template <bool Avx2>
std::size_t next_attention_moving(unsigned char* p, std::size_t i, std::size_t& w, std::size_t n) {
  if (w == i) {
    i = next_attention<Avx2>(p, i, n);
    w = i;
    return i;
  }
#if defined(VEMRA_HAVE_AVX2_PATH)
  if constexpr (Avx2) {
    i = move_clean_avx2(p, i, w, n);
    if (i + 32 <= n) return i;  // stopped at a byte that needs attention
  }
#endif
#if defined(__SSE2__)
  while (i + 16 <= n) {
    const __m128i v = load16(p + i);
    const int mask = _mm_movemask_epi8(attention_mask(v));
    if (mask != 0) return move_run(p, i, w, static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask))));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + w), v);
    i += 16;
    w += 16;
  }
#endif
  return move_run(p, i, w, next_attention<false>(p, i, n) - i);
}

// Judges the body of a numeric character reference (the text between "&#"
// and ";"). On success `hex` tells the base and `digits` is the digit text as
// it stood, with any leading '+'.
bool valid_reference(std::string_view body, bool& hex, std::string_view& digits) {
  hex = !body.empty() && (body[0] == 'x' || body[0] == 'X');
  digits = hex ? body.substr(1) : body;
  std::string_view d = digits;
  if (!d.empty() && d[0] == '+') d.remove_prefix(1);
  if (d.empty()) return false;
  std::uint64_t value = 0;
  for (const char ch : d) {
    unsigned v;
    if (ch >= '0' && ch <= '9') {
      v = static_cast<unsigned>(ch - '0');
    } else if (hex && ch >= 'a' && ch <= 'f') {
      v = static_cast<unsigned>(ch - 'a' + 10);
    } else if (hex && ch >= 'A' && ch <= 'F') {
      v = static_cast<unsigned>(ch - 'A' + 10);
    } else {
      return false;
    }
    value = value * (hex ? 16 : 10) + v;
    if (value > 0xFFFFFFFFULL) return false;
  }
  return allowed_char(static_cast<std::uint32_t>(value));
}

}  // namespace

std::string repair_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = first_ill_formed(p, 0, n);
  if (i == n) return std::string(bytes);

  std::string out;
  out.reserve(n + n / 8);
  out.append(bytes.data(), i);
  while (i < n) {
    std::size_t bad = 0;
    if (utf8_sequence(p, i, n, bad) != 0) {
      const std::size_t end = first_ill_formed(p, i, n);
      out.append(bytes.data() + i, end - i);
      i = end;
      continue;
    }
    out.append(k_replacement);
    i += bad;
  }
  return out;
}

std::string repair_utf8_owned(std::string&& bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  if (first_ill_formed(p, 0, bytes.size()) == bytes.size()) return std::move(bytes);
  return repair_utf8(std::string_view(bytes));
}

namespace {

// Decides the byte at `i` that needs attention: hands what is kept to `keep`
// and returns the index after what it consumed (n when an unterminated
// reference swallows the rest).
template <typename Keep>
std::size_t decide(const unsigned char* p, std::size_t i, std::size_t n, Keep&& keep) {
  const auto* text = reinterpret_cast<const char*>(p);
  const unsigned char c = p[i];
  if (c == 0xEF) {
    // U+FFFE and U+FFFF are EF BF BE and EF BF BF; every other sequence
    // with this lead byte is an allowed character.
    if (i + 2 < n && p[i + 1] == 0xBF && (p[i + 2] == 0xBE || p[i + 2] == 0xBF)) return i + 3;
    keep(std::string_view(text + i, 1));
    return i + 1;
  }
  if (c != '&') return i + 1;  // a forbidden control character
  if (i + 1 >= n || p[i + 1] != '#') {
    // A lone '&' or an entity reference: copied, and the next character is
    // handled on its own.
    keep(std::string_view(text + i, 1));
    return i + 1;
  }
  const void* semi = std::memchr(p + i + 2, ';', n - i - 2);
  if (semi == nullptr) return n;
  const std::size_t end = static_cast<std::size_t>(static_cast<const unsigned char*>(semi) - p);
  bool hex = false;
  std::string_view digits;
  if (valid_reference(std::string_view(text + i + 2, end - i - 2), hex, digits)) {
    keep(std::string_view(hex ? "&#x" : "&#"));
    keep(digits);
    keep(std::string_view(";"));
  }
  return end + 1;
}

template <bool Avx2>
std::string sanitize(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::string out;
  out.reserve(n);  // the output is never longer than the input
  std::size_t i = 0;
  while (i < n) {
    const std::size_t run_end = next_attention<Avx2>(p, i, n);
    out.append(text.data() + i, run_end - i);
    i = run_end;
    if (i < n) i = decide(p, i, n, [&](std::string_view kept) { out.append(kept); });
  }
  return out;
}

// sanitize() on the text in place: the output is never longer than the input
// and every kept byte lands at or before where it stood (a kept reference is
// as long as it was: only 'X' becomes 'x'), so one forward pass with a write
// index `w` <= the read index `i` suffices. Until the first removal w == i
// and clean runs are only read.
template <bool Avx2>
void sanitize_in_place(std::string& text) {
  auto* p = reinterpret_cast<unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t w = 0;
  std::size_t i = 0;
  while (i < n) {
    i = next_attention_moving<Avx2>(p, i, w, n);
    if (i < n) {
      i = decide(p, i, n, [&](std::string_view kept) {
        std::memmove(p + w, kept.data(), kept.size());
        w += kept.size();
      });
    }
  }
  text.resize(w);
}

}  // namespace

void sanitize_xml_in_place(std::string& text) {
#if defined(VEMRA_HAVE_AVX2_PATH)
  if (cpu_has_avx2()) return sanitize_in_place<true>(text);
#endif
  sanitize_in_place<false>(text);
}

std::string sanitize_xml_owned(std::string&& text) {
  sanitize_xml_in_place(text);
  return std::move(text);
}

std::string sanitize_xml(std::string_view text) {
#if defined(VEMRA_HAVE_AVX2_PATH)
  if (cpu_has_avx2()) return sanitize<true>(text);
#endif
  return sanitize<false>(text);
}

namespace detail {
std::string sanitize_xml_baseline(std::string_view text) { return sanitize<false>(text); }
void sanitize_xml_in_place_baseline(std::string& text) { sanitize_in_place<false>(text); }
}  // namespace detail

}  // namespace vemra::tally
