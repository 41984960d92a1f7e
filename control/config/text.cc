#include "control/config/text.h"

#include <unicode/uchar.h>

#include <cstdint>
#include <cstring>
#include <limits>

#include "base/quote.h"

namespace vennic::control::config {

std::string_view TrimSpace(std::string_view s) {
  size_t begin = s.size(), end = 0;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    char32_t r = DecodeRune(s, i, &len);
    if (!u_isUWhiteSpace(static_cast<UChar32>(r))) {
      if (begin == s.size()) begin = i;
      end = i + len;
    }
    i += len;
  }
  if (begin >= end) return s.substr(0, 0);
  return s.substr(begin, end - begin);
}

namespace {

// The folded code point at s[*i], advancing *i. Bytes that are not valid
// UTF-8 stand for themselves, kept apart from every code point.
int64_t NextFolded(std::string_view s, size_t* i) {
  size_t len = 1;
  char32_t r = DecodeRune(s, *i, &len);
  bool invalid = r == 0xFFFD && len == 1;
  int64_t out = invalid ? -1 - static_cast<int64_t>(static_cast<unsigned char>(s[*i]))
                        : static_cast<int64_t>(u_foldCase(static_cast<UChar32>(r), U_FOLD_CASE_DEFAULT));
  *i += len;
  return out;
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (NextFolded(a, &i) != NextFolded(b, &j)) return false;
  }
  return i == a.size() && j == b.size();
}

std::optional<Duration> ParseGracePeriod(std::string_view text) {
  if (text.size() >= 2 && text.back() == 'd') {
    std::string_view num = text.substr(0, text.size() - 1);
    bool neg = false;
    if (num[0] == '+' || num[0] == '-') {
      neg = num[0] == '-';
      num.remove_prefix(1);
    }
    bool digits = !num.empty();
    for (char c : num) digits = digits && c >= '0' && c <= '9';
    if (digits) {
      // A day count too large for a span of time does not parse.
      constexpr int64_t kDayNanos = int64_t{24} * 3600 * 1000000000;
      constexpr int64_t kMaxDays = std::numeric_limits<int64_t>::max() / kDayNanos;
      int64_t days = 0;
      for (char c : num) {
        days = days * 10 + (c - '0');
        if (days > kMaxDays) return std::nullopt;
      }
      return Duration(neg ? -days * kDayNanos : days * kDayNanos);
    }
  }
  auto d = ParseDuration(text);
  if (!d.ok()) return std::nullopt;
  return *d;
}

namespace {

// A recursive-descent reader of the RFC 5322 address grammar, enough to say
// whether a text is exactly one mailbox. Non-ASCII UTF-8 is allowed where
// text is (RFC 6532).
class MailboxReader {
 public:
  explicit MailboxReader(std::string_view s) : s_(s) {}

  bool Mailbox() {
    // A bare address first; otherwise an optional display name and the
    // address in angle brackets.
    size_t start = pos_;
    if (AddrSpec() && AtEnd()) return true;
    pos_ = start;
    Phrase();
    if (!AngleAddr()) return false;
    return AtEnd();
  }

 private:
  bool AtEnd() {
    CFWS();
    return pos_ == s_.size();
  }
  bool Peek(char c) const { return pos_ < s_.size() && s_[pos_] == c; }

  static bool IsAtext(unsigned char c) {
    if (c >= 0x80) return true;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return c != 0 && std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr;
  }
  static bool IsWSP(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
  static bool IsVchar(unsigned char c) { return (c > 0x20 && c < 0x7F) || c >= 0x80; }

  // White space and (nested) comments.
  void CFWS() {
    for (;;) {
      while (pos_ < s_.size() && IsWSP(s_[pos_])) ++pos_;
      if (!Peek('(')) return;
      size_t save = pos_;
      if (!Comment()) {
        pos_ = save;
        return;
      }
    }
  }
  bool Comment() {
    ++pos_;  // "("
    int depth = 1;
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      if (c == '\\') {
        if (pos_ >= s_.size()) return false;
        ++pos_;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')') {
        if (--depth == 0) return true;
      }
    }
    return false;
  }

  bool Atom() {
    size_t start = pos_;
    while (pos_ < s_.size() && IsAtext(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    return pos_ > start;
  }
  bool DotAtom() {
    CFWS();
    if (!Atom()) return false;
    while (Peek('.')) {
      ++pos_;
      if (!Atom()) return false;
    }
    CFWS();
    return true;
  }
  bool QuotedString() {
    CFWS();
    if (!Peek('"')) return false;
    ++pos_;
    while (pos_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[pos_++]);
      if (c == '"') {
        CFWS();
        return true;
      }
      if (c == '\\') {
        if (pos_ >= s_.size()) return false;
        unsigned char q = static_cast<unsigned char>(s_[pos_++]);
        if (!IsVchar(q) && q != ' ' && q != '\t') return false;
      } else if (!IsVchar(c) && !IsWSP(static_cast<char>(c))) {
        return false;
      }
    }
    return false;
  }
  bool Word() {
    size_t save = pos_;
    if (QuotedString()) return true;
    pos_ = save;
    CFWS();
    if (Atom()) {
      CFWS();
      return true;
    }
    pos_ = save;
    return false;
  }
  // One or more words; dots between them are allowed (obsolete phrase
  // form, as in "John Q. Public").
  void Phrase() {
    if (!Word()) return;
    for (;;) {
      size_t save = pos_;
      if (Word()) continue;
      pos_ = save;
      CFWS();
      if (Peek('.')) {
        ++pos_;
        continue;
      }
      pos_ = save;
      return;
    }
  }
  bool DomainLiteral() {
    CFWS();
    if (!Peek('[')) return false;
    ++pos_;
    while (pos_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[pos_++]);
      if (c == ']') {
        CFWS();
        return true;
      }
      if (c == '[' || c == '\\' || (!IsVchar(c) && !IsWSP(static_cast<char>(c)))) return false;
    }
    return false;
  }
  bool AddrSpec() {
    size_t save = pos_;
    if (!DotAtom()) {
      pos_ = save;
      if (!QuotedString()) return false;
    }
    if (!Peek('@')) return false;
    ++pos_;
    save = pos_;
    if (DotAtom()) return true;
    pos_ = save;
    return DomainLiteral();
  }
  bool AngleAddr() {
    CFWS();
    if (!Peek('<')) return false;
    ++pos_;
    if (!AddrSpec()) return false;
    if (!Peek('>')) return false;
    ++pos_;
    CFWS();
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

bool IsMailbox(std::string_view text) {
  if (ValidUTF8(text) != text) return false;
  return MailboxReader(text).Mailbox();
}

}  // namespace vennic::control::config
