/*
 * Builds errors as immutable, shared Rep nodes linked through cause. Wrapping makes a new node
 * that points at the old one, so nothing is changed in place, and the lookups walk from the newest
 * node towards the root. Identity is the address of a node, which is why copies of an Error still
 * match.
 */
#include "base/error.h"

#include <cctype>
#include <cstring>

namespace vennic {

Error Error::New(std::string message) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  return Error(std::move(rep));
}

std::string Error::ErrnoText(int errnum) {
  char buf[256];
  // The GNU strerror_r returns the text and may leave buf untouched, so the returned pointer is
  // the one to read.
  std::string text = strerror_r(errnum, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error Error::Sys(std::string_view what, int errnum) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::string(what) + ": " + ErrnoText(errnum);
  rep->errnum = errnum;
  return Error(std::move(rep));
}

Error Error::Errno(int errnum) {
  auto rep = std::make_shared<Rep>();
  rep->message = ErrnoText(errnum);
  rep->errnum = errnum;
  return Error(std::move(rep));
}

Error Error::Wrap(const Error& cause, std::string_view context) {
  return WithCause(std::string(context) + ": " + cause.message(), cause);
}

Error Error::Detail(const Error& shared, std::string_view detail) {
  return WithCause(shared.message() + ": " + std::string(detail), shared);
}

Error Error::WithCause(std::string message, const Error& cause) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  // Shares the cause's node instead of copying it; Is compares node addresses and would not match
  // a copy.
  rep->cause = cause.rep_;
  return Error(std::move(rep));
}

Error Error::WithExitStatus(int status) const {
  auto rep = std::make_shared<Rep>(*rep_);
  rep->exit_status = status;
  // Keep the identity reachable: the copy wraps the original.
  rep->cause = rep_;
  return Error(std::move(rep));
}

Error Error::WithErrno(int errnum) const {
  auto rep = std::make_shared<Rep>(*rep_);
  rep->errnum = errnum;
  // As with an exit status, the original becomes the cause, so Is still finds it.
  rep->cause = rep_;
  return Error(std::move(rep));
}

bool Error::Is(const Error& target) const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r == target.rep_.get()) return true;
  }
  return false;
}

std::optional<Error> Error::Cause() const {
  if (!rep_->cause) return std::nullopt;
  return Error(rep_->cause);
}

// The outermost errno wins: one set by WithErrno hides those deeper in the chain.
std::optional<int> Error::Errno() const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r->errnum) return r->errnum;
  }
  return std::nullopt;
}

std::optional<int> Error::ExitStatus() const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r->exit_status) return r->exit_status;
  }
  return std::nullopt;
}

}  // namespace vennic
