// Errors as values.
//
// An Error carries its full message, the error it wraps (if any), and
// optionally an errno or a process exit status. Shared errors ("app not
// found", "invalid request", ...) are made once with Error::Shared and
// compared by identity: err.Is(ErrAppNotFound) stays true however many
// times err has been wrapped since.
//
// Error and Result<T> are small immutable values, safe to copy and to share
// between threads.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace vennic {

class Error {
 public:
  // A new error with its own identity and no cause.
  static Error New(std::string message);
  // A shared error: declare it once (as an inline const) and compare with Is.
  static Error Shared(std::string message) { return New(std::move(message)); }
  // A failed system call: "<what>: <strerror(errnum)>", carrying errnum.
  static Error Sys(std::string_view what, int errnum);
  // The errno text alone ("no such file or directory"), carrying errnum.
  static Error Errno(int errnum);
  // The errno text in the lower-case form used in our messages
  // ("no such file or directory").
  static std::string ErrnoText(int errnum);

  // "<context>: <cause>" — the usual way to add what failed.
  static Error Wrap(const Error& cause, std::string_view context);
  // "<shared>: <detail>" — a refusal that still matches the shared error.
  static Error Detail(const Error& shared, std::string_view detail);
  // Any other shape: the caller composes the full text, cause stays
  // inspectable (used for "%s failed: %w: %s").
  static Error WithCause(std::string message, const Error& cause);

  // Same error with an exit status attached (for a failed child process).
  Error WithExitStatus(int status) const;
  Error WithErrno(int errnum) const;

  const std::string& message() const { return rep_->message; }
  const char* what() const { return rep_->message.c_str(); }

  // True when this error or any error it wraps is `target` itself.
  bool Is(const Error& target) const;
  // The wrapped error, if any.
  std::optional<Error> Cause() const;
  // The first errno / exit status found along the cause chain.
  std::optional<int> Errno() const;
  std::optional<int> ExitStatus() const;

  // Identity comparison (same error value), not text comparison.
  bool operator==(const Error& other) const { return rep_ == other.rep_; }

 private:
  struct Rep {
    std::string message;
    std::shared_ptr<const Rep> cause;
    std::optional<int> errnum;
    std::optional<int> exit_status;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// Formats like fmt::format and wraps: Wrapf(cause, "cannot open {}", path)
// gives "cannot open /x: <cause>".
template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Wrap(cause, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
Error Detailf(const Error& shared, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Detail(shared, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::New(fmt::format(f, std::forward<Args>(args)...));
}

// Result<T>: a value or an Error. Result<void> (alias Status) is success or an Error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  template <typename U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, Error>)
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : err_(std::move(error)) {}  // NOLINT

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { return *err_; }
  Error&& error() && { return std::move(*err_); }

 private:
  std::optional<Error> err_;
};

using Status = Result<void>;
inline Status Ok() { return {}; }

}  // namespace vennic

#define VN_CONCAT_INNER(a, b) a##b
#define VN_CONCAT(a, b) VN_CONCAT_INNER(a, b)

// Returns the error of a failed Result/Status from the enclosing function.
#define VN_TRY(expr)                                     \
  do {                                                   \
    auto&& vn_try_result_ = (expr);                      \
    if (!vn_try_result_.ok()) return std::move(vn_try_result_).error(); \
  } while (0)

// VN_ASSIGN_OR_RETURN(auto x, Foo()): declares/assigns the value or returns the error.
#define VN_ASSIGN_OR_RETURN(lhs, expr) \
  VN_ASSIGN_OR_RETURN_IMPL(VN_CONCAT(vn_result_, __LINE__), lhs, expr)
#define VN_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                             \
  if (!tmp.ok()) return std::move(tmp).error();  \
  lhs = std::move(tmp).value()
