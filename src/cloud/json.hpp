// The JSON text codec beneath the cloud messages: strings escaped into JSON
// through a writer whose sink counts, writes or appends the bytes, and a
// reader that validates JSON text without building the values it passes
// over. Multi-megabyte Tally XML travels inside one JSON string either way,
// so both sides scan a string 64 bytes at a time.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace vemra::cloud {

// Appends `text` escaped as the inside of a JSON string (no quotes).
// Ill-formed UTF-8 is written as U+FFFD, one per maximal ill-formed subpart,
// so how a byte >= 0x80 is written depends on the bytes around it: pieces of
// one answer must be cut where json_string_cut says, never inside a UTF-8
// sequence. Escaping of ASCII bytes never depends on their neighbours.
void append_json_string_body(std::string& out, std::string_view text);

// The largest cut <= `at` (and >= at - 3, so a piece of 4 bytes or more
// always moves forward) at which `text` may be split into pieces for
// append_json_string_body: escaping the two sides one after the other gives
// the same bytes as escaping `text` whole.
std::size_t json_string_cut(std::string_view text, std::size_t at);

// Where a piece of UTF-8 text that starts at `start` and should end near
// `end` may end, so that escaping the pieces one by one gives the same bytes
// as escaping the whole (json_string_cut): at or before `end`, unless that
// would leave the piece empty, then just past the sequence at `start`.
std::size_t piece_end(std::string_view text, std::size_t start, std::size_t end);

namespace json {

// Where a Writer's bytes go: raw bytes through operator(), the inside of a
// string through escaped(). A text is written twice, first into a CountSink
// for its exact size, then into a WriteSink over storage of that size, so a
// multi-megabyte string is copied exactly once.

// Counts the bytes. Strings go through the block scan, which also checks
// their UTF-8; should one be ill-formed, `well_formed` tells the write pass
// to take the byte-at-a-time escaper that replaces it.
struct CountSink {
  bool avx2 = false;
  std::size_t n = 0;
  bool well_formed = true;
  void operator()(std::string_view s) { n += s.size(); }
  void escaped(std::string_view s);
};

// Writes into storage sized by a CountSink over the same text beforehand.
struct WriteSink {
  bool avx2 = false;
  bool well_formed = true;
  char* at;
  void operator()(std::string_view s) {
    std::memcpy(at, s.data(), s.size());
    at += s.size();
  }
  void escaped(std::string_view s);
};

// Appends to a string, growing it as it goes.
struct AppendSink {
  std::string& out;
  void operator()(std::string_view s) { out.append(s); }
  void escaped(std::string_view s);
};

// Compact JSON (no spaces or line breaks) through `Out`, one of the sinks.
template <typename Out>
class Writer {
 public:
  explicit Writer(Out& out) : out_(out) {}

  void raw(std::string_view s) { out_(s); }
  // The inside of a string, without its quotes.
  void escaped(std::string_view s) { out_.escaped(s); }
  void string(std::string_view s) {
    out_(std::string_view("\""));
    out_.escaped(s);
    out_(std::string_view("\""));
  }
  void optional_string(const std::optional<std::string>& s) {
    if (s) {
      string(*s);
    } else {
      raw("null");
    }
  }
  void number(std::uint32_t v) {
    char buf[16];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
  }
  // `,"name":`, for every key after an object's first.
  void key(std::string_view name) {
    raw(",\"");
    raw(name);
    raw("\":");
  }

 private:
  Out& out_;
};

// How error texts name the JSON type of the value whose first byte is `first`.
const char* kind_name(char first);

// Walks one JSON text from its start, checking it as it goes, without
// building values: a caller records where the values it wants lie and
// unescapes only those. Only the first error is kept; syntax errors name
// the line and column.
class Reader {
 public:
  Reader(std::string_view text, bool avx2) : s_(text), avx2_(avx2) {}

  std::size_t pos() const { return i_; }
  bool eof() const { return i_ >= s_.size(); }
  // The byte at pos(); only when not eof().
  char peek() const { return s_[i_]; }
  void advance() { ++i_; }
  void skip_ws() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++i_;
    }
  }

  // "what at line L column C" for the current position.
  Error at(std::string_view what) const;
  // Keeps `what` at the current position as the error, unless one is kept
  // already; false, so a caller can return it.
  bool fail(std::string_view what);
  // The same for an error that names no position.
  bool refuse(Error error) {
    if (!error_) error_ = std::move(error);
    return false;
  }
  // The kept error; only after a step returned false.
  Error take_error() { return std::move(*error_); }

  // A key string and its ':'; [begin, end) is the key with its quotes and
  // `shrink` how many bytes its escapes save. pos() ends at the value.
  bool scan_key(std::size_t& begin, std::size_t& end, std::size_t& shrink);
  // Validates one value of any kind and moves past it; for a string value,
  // `shrink` gets how many bytes its escapes save.
  bool skip_value(std::size_t& shrink);
  // The decoded text of a string body (without quotes) that this reader
  // validated, whose escapes save `shrink` bytes.
  std::string unescape(std::string_view body, std::size_t shrink) const;

 private:
  bool read_hex4(unsigned& v);
  bool scan_string(std::size_t& shrink);
  void skip_string_blocks(std::size_t& shrink);
  bool scan_literal(std::string_view word);
  bool scan_number();

  std::string_view s_;
  bool avx2_;
  std::size_t i_ = 0;
  std::optional<Error> error_;
};

}  // namespace json
}  // namespace vemra::cloud
