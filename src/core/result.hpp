// Failures as values: a Result holds either a value or an error with a
// display text and a kind. Code decides on the kind; the text is for people.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace vemra {

// What sort of failure an error is, for the code that must react to it.
enum class ErrorKind {
  Other,         // none of the below, or not told apart
  TimedOut,      // a time limit passed before the step finished
  ClosedByPeer,  // the other side ended the connection
  Refused,       // the other side answered no (a connection refused, a rejected login)
  Protocol,      // the other side answered something this program cannot accept
  Io,            // the system failed a read, write, connect or file operation
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return text_; }

 private:
  ErrorKind kind_ = ErrorKind::Other;
  std::string text_;
};

template <typename T, typename E = Error>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

// For operations that produce nothing but may fail.
struct Unit {};
using Status = Result<Unit>;

}  // namespace vemra
