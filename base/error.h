#pragma once
// A failure is a value that carries one text, and a kind for the few that a
// caller acts on; the caller logs it and goes on.

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace orbilet {

// What a caller may branch on; most failures are only logged.
enum class ErrorKind {
  general,
  // The system could not keep changes it was to report: they are lost.
  changesLost,
  // The file, or the server's item, named is not there.
  absent,
  // A server no longer accepts the credentials it gave: sign in again.
  credentialsExpired,
  // A request's time limit passed before its answer came: the server may
  // have done what it was asked all the same.
  timedOut,
};

class Error {
 public:
  explicit Error(std::string text, ErrorKind kind = ErrorKind::general) : text_(std::move(text)), kind_(kind) {}
  const std::string& text() const { return text_; }
  ErrorKind kind() const { return kind_; }
  bool operator==(const Error&) const = default;

 private:
  std::string text_;
  ErrorKind kind_;
};

// Success, or the error that stood in its way.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)) {}
  static Status success() { return Status(); }

  bool ok() const { return !error_.has_value(); }
  // Only for a status that is not ok().
  const Error& error() const { return *error_; }
  bool operator==(const Status&) const = default;

 private:
  std::optional<Error> error_;
};

// A value, or the error that stood in its way.
template <class T>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Expected(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace orbilet
