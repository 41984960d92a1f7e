/*
 * Serves the files below one directory over HTTP. StaticHandler turns a request into a
 * StaticAnswer: a response head and an ordered list of pieces, each fixed text or a span of the
 * opened file. An answer can leave as a Beast message, which reads its spans through SpanFile, or
 * through the server here, whose Session sends text with send and spans with sendfile. Listen
 * comes first, then Run, which blocks until Stop or a lasting accept failure. Several threads
 * share one io_context, but each connection has its own strand, so session state needs no lock.
 */
#include "appctl/static.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/http/basic_file_body.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "base/confined.h"
#include "base/escape.h"
#include "base/fd.h"
#include "base/mutex.h"
#include "base/path.h"
#include "base/random.h"
#include "base/strings.h"

namespace vennic::appctl {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Set once before a request is read and cleared when it is complete, so it bounds the whole
// request, body included. On a kept-alive connection it is also the idle limit between requests.
constexpr auto kHeaderTimeout = std::chrono::seconds(10);

using Piece = StaticAnswer::Piece;

Piece TextPiece(std::string t) {
  Piece p;
  p.text = std::move(t);
  return p;
}

// The offset counts from the start of the file, not from the end of the piece before.
Piece FilePiece(uint64_t offset, uint64_t length) {
  Piece p;
  p.offset = offset;
  p.length = length;
  p.from_file = true;
  return p;
}

// A read-only body made of pieces of an open file and fixed bytes between
// them, in the shape Beast's file body wants. It owns the descriptor.
class SpanFile {
 public:
  using native_handle_type = int;

  SpanFile() = default;
  // Takes over the descriptor. The total length is counted once here and seek and size rely on it,
  // so the pieces must not change afterwards. A body of text alone never touches the descriptor.
  SpanFile(int fd, std::vector<Piece> pieces) : fd_(fd), open_(true), pieces_(std::move(pieces)) {
    for (const Piece& p : pieces_) len_ += p.size();
  }
  // The default member initializers run first, so the assignment starts from an empty, closed
  // object.
  SpanFile(SpanFile&& o) noexcept { *this = std::move(o); }
  SpanFile& operator=(SpanFile&& o) noexcept {
    if (this != &o) {
      fd_ = std::move(o.fd_);
      // The source is left closed but keeps its old length and position, so it may only be
      // assigned to or destroyed.
      open_ = std::exchange(o.open_, false);
      pieces_ = std::move(o.pieces_);
      len_ = o.len_;
      pos_ = o.pos_;
    }
    return *this;
  }
  ~SpanFile() { Reset(); }

  bool is_open() const { return open_; }
  void close(beast::error_code& ec) {
    Reset();
    ec = {};
  }
  // Beast's file interface includes opening by path and writing; both report an error here because
  // the content is fixed at construction.
  void open(const char*, beast::file_mode, beast::error_code& ec) {
    ec = beast::errc::make_error_code(beast::errc::operation_not_supported);
  }
  uint64_t size(beast::error_code& ec) const {
    ec = {};
    return len_;
  }
  uint64_t pos(beast::error_code& ec) const {
    ec = {};
    return pos_;
  }
  void seek(uint64_t offset, beast::error_code& ec) {
    // A seek past the end lands on the end, where read returns 0 without an error.
    pos_ = std::min(offset, len_);
    ec = {};
  }
  // Reads from the one piece that holds the position.
  size_t read(void* buffer, size_t n, beast::error_code& ec) {
    ec = {};
    uint64_t at = pos_;
    for (const Piece& p : pieces_) {
      // Subtracts whole pieces until the position falls inside one. With 40 bytes of text and then
      // a span of 100, position 50 skips the text and leaves 10, ten bytes into the span. Empty
      // pieces are passed over too.
      if (at >= p.size()) {
        at -= p.size();
        continue;
      }
      // A read stops at the end of its piece, so it may return less than asked and the caller has
      // to read again for the rest.
      n = static_cast<size_t>(std::min<uint64_t>(n, p.size() - at));
      if (!p.from_file) {
        std::memcpy(buffer, p.text.data() + at, n);
        pos_ += n;
        return n;
      }
      return ReadFile(buffer, n, p.offset + at, ec);
    }
    return 0;
  }
  size_t write(const void*, size_t, beast::error_code& ec) {
    ec = beast::errc::make_error_code(beast::errc::operation_not_supported);
    return 0;
  }

 private:
  size_t ReadFile(void* buffer, size_t n, uint64_t offset, beast::error_code& ec) {
    for (;;) {
      // pread leaves the descriptor's own offset alone, so pos_ is the one position to keep right.
      // It moves by what was really read, which may be less than n.
      ssize_t got = ::pread(fd_.get(), buffer, n, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        ec = beast::error_code(errno, beast::system_category());
        return 0;
      }
      if (got == 0) {
        // The file shrank under us: end the body early rather than pad it.
        ec = beast::errc::make_error_code(beast::errc::io_error);
        return 0;
      }
      pos_ += static_cast<uint64_t>(got);
      return static_cast<size_t>(got);
    }
  }
  void Reset() {
    fd_.Reset();
    open_ = false;
  }
  UniqueFd fd_;
  bool open_ = false;  // a body to give, also one of fixed bytes only
  std::vector<Piece> pieces_;
  uint64_t len_ = 0, pos_ = 0;
};

using SpanBody = http::basic_file_body<SpanFile>;

// How a file to serve is opened: for reading without blocking on FIFOs.
constexpr int kServeFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY;

// Time 0 gives "Thu, 01 Jan 1970 00:00:00 GMT". gmtime_r fills a local struct because several
// threads may format dates at once. The day and month names follow the process locale, so they are
// English in the C locale.
std::string HTTPDate(time_t t) {
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Accepts just the one date form that HTTPDate writes, with nothing after it; other text gives
// nullopt, which each caller handles in its own way. The view is copied because strptime needs a
// terminated string, and timegm reads the fields as UTC.
std::optional<time_t> ParseHTTPDate(std::string_view s) {
  std::string text(s);
  struct tm tm {};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return timegm(&tm);
}

std::string ContentType(std::string_view name, int fd, uint64_t size) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"},  {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},    {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},          {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},    {".svg", "image/svg+xml"},
      {".png", "image/png"},                  {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},                {".gif", "image/gif"},
      {".webp", "image/webp"},                {".ico", "image/vnd.microsoft.icon"},
      {".avif", "image/avif"},                {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},            {".woff", "font/woff"},
      {".woff2", "font/woff2"},               {".ttf", "font/ttf"},
      {".otf", "font/otf"},                   {".mp4", "video/mp4"},
      {".webm", "video/webm"},                {".mp3", "audio/mpeg"},
      {".ogg", "audio/ogg"},                  {".wav", "audio/wav"},
      {".zip", "application/zip"},            {".gz", "application/gzip"},
      {".csv", "text/csv; charset=utf-8"},    {".md", "text/markdown; charset=utf-8"},
      {".map", "application/json"},           {".webmanifest", "application/manifest+json"},
  };
  size_t dot = name.rfind('.');
  size_t slash = name.rfind('/');
  // The dot has to follow the last slash: in "v1.2/readme" it belongs to the directory, so the
  // name has no extension and the contents decide. Extensions are lowered first, so ".PNG"
  // matches.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string ext(name.substr(dot));
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto& [e, type] : kTypes) {
      if (ext == e) return type;
    }
  }
  // Unknown extension: look at the first bytes.
  char head[512];
  ssize_t n = size == 0 ? 0 : ::pread(fd, head, sizeof head, 0);
  // A failed read is treated like an empty file, which falls through to text/plain.
  if (n < 0) n = 0;
  std::string_view h(head, static_cast<size_t>(n));
  size_t ws = h.find_first_not_of(" \t\r\n\f");
  std::string_view lead = ws == std::string_view::npos ? std::string_view() : h.substr(ws);
  // Only the file's side is lowered, so the prefixes passed in must be lower case already.
  auto starts_ci = [&](std::string_view p) {
    if (lead.size() < p.size()) return false;
    for (size_t i = 0; i < p.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(lead[i])) != p[i]) return false;
    }
    return true;
  };
  if (starts_ci("<!doctype html") || starts_ci("<html") || starts_ci("<head") || starts_ci("<body")) {
    return "text/html; charset=utf-8";
  }
  // One control byte outside tab, newline, carriage return, form feed and escape marks the file as
  // binary. Bytes from 0x80 up pass, so UTF-8 text stays text.
  for (char c : h) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

template <typename Req>
StaticAnswer Text(const Req& req, http::status status, std::string body) {
  StaticAnswer a;
  a.head.result(status);
  a.head.version(req.version());
  a.head.set(http::field::content_type, "text/plain; charset=utf-8");
  a.head.set("X-Content-Type-Options", "nosniff");
  a.head.keep_alive(req.keep_alive());
  // Must come before the move below. HEAD gets the length of the body it would have had, but no
  // piece.
  a.head.content_length(body.size());
  if (req.method() != http::verb::head) a.body.push_back(TextPiece(std::move(body)));
  return a;
}

template <typename Req>
StaticAnswer NotFound(const Req& req) {
  return Text(req, http::status::not_found, "404 page not found\n");
}

// Sets just status and version. Callers add the rest, because a 304 goes out without
// Content-Length while the other empty answers need an explicit 0 to end on a kept-alive
// connection.
template <typename Req>
StaticAnswer Empty(const Req& req, http::status status) {
  StaticAnswer a;
  a.head.result(status);
  a.head.version(req.version());
  return a;
}

// The query survives the redirect: "./" with query "a=1" becomes "./?a=1".
template <typename Req>
StaticAnswer Redirect(const Req& req, std::string location, std::string_view query) {
  if (!query.empty()) {
    location += '?';
    location += query;
  }
  StaticAnswer a = Empty(req, http::status::moved_permanently);
  a.head.set(http::field::location, location);
  a.head.keep_alive(req.keep_alive());
  a.head.content_length(0);
  return a;
}

// "/docs/" and "/docs" both give "docs". A lone "/" is not stripped and gives an empty name.
std::string_view Base(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// The length must be at least 1, or the last byte in ContentRange would fall before the first;
// ParseRanges keeps to that. Start 2 and length 3 of 10 bytes print as in the example below.
struct ByteRange {
  uint64_t start, length;

  // "bytes 2-4/10"
  std::string ContentRange(uint64_t size) const {
    return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
           std::to_string(size);
  }
};

// The ranges of a "bytes=" header, in the order asked. Ranges that begin
// past the end are left out; when that leaves none, the header cannot be
// satisfied. Empty elements of the list are skipped.
Result<std::vector<ByteRange>> ParseRanges(std::string_view h, uint64_t size) {
  // The unit must match exactly, in lower case. "bytes=" with nothing after it is no error: it
  // gives an empty list, which Handle answers with the whole file.
  constexpr std::string_view kPrefix = "bytes=";
  if (h.substr(0, kPrefix.size()) != kPrefix) return Error::New("invalid range");
  auto trim = [](std::string_view s) { return TrimSpace(s, " \t"); };
  auto number = [](std::string_view s) -> std::optional<uint64_t> {
    // Any 19 digits fit in 64 bits, while 20 might not, so the length check replaces an overflow
    // check in the loop.
    if (s.empty() || s.size() > 19) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return v;
  };
  std::vector<ByteRange> ranges;
  bool no_overlap = false;
  std::string_view list = h.substr(kPrefix.size());
  // With no comma left, comma is the list's size and i ends one past it, which stops the loop. i
  // moves on before any continue, so a skipped element cannot be seen twice.
  for (size_t i = 0; i <= list.size();) {
    size_t comma = std::min(list.find(',', i), list.size());
    std::string_view spec = trim(list.substr(i, comma - i));
    i = comma + 1;
    if (spec.empty()) continue;
    size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return Error::New("invalid range");
    std::string_view a = trim(spec.substr(0, dash)), b = trim(spec.substr(dash + 1));
    if (a.empty()) {
      // The last n bytes.
      auto n = number(b);
      if (!n) return Error::New("invalid range");
      // "-0", or any suffix of an empty file, selects no bytes. It is remembered rather than
      // refused, since another range in the list may still be good.
      if (*n == 0 || size == 0) {
        no_overlap = true;
        continue;
      }
      // Of 10 bytes, "-3" gives start 7 and length 3, and "-50" is cut to the whole file.
      uint64_t len = std::min(*n, size);
      ranges.push_back({size - len, len});
      continue;
    }
    auto start = number(a);
    if (!start) return Error::New("invalid range");
    // Checked before the end is parsed, so for 10 bytes "20-x" is left out as past the end instead
    // of being called invalid.
    if (*start >= size) {
      no_overlap = true;
      continue;
    }
    // Cannot wrap, since start < size means size is at least 1. Of 10 bytes, "5-" gives length 5,
    // "2-4" gives 3 and "8-99" is cut to 2.
    uint64_t end = size - 1;
    if (!b.empty()) {
      auto e = number(b);
      if (!e || *e < *start) return Error::New("invalid range");
      end = std::min(*e, size - 1);
    }
    ranges.push_back({*start, end - *start + 1});
  }
  if (no_overlap && ranges.empty()) return Error::New("invalid range: failed to overlap");
  return ranges;
}

// The body of a multipart/byteranges answer: each range as a part with its
// own Content-Range and Content-Type, between boundary lines.
std::vector<Piece> MultipartPieces(const std::vector<ByteRange>& ranges, const std::string& boundary,
                                   const std::string& type, uint64_t size) {
  std::vector<Piece> pieces;
  for (size_t i = 0; i < ranges.size(); ++i) {
    // The line break before each later boundary belongs to the delimiter, not to the span before
    // it. Two ranges make five pieces: header, span, header, span, closing line.
    pieces.push_back(TextPiece((i == 0 ? "--" : "\r\n--") + boundary + "\r\nContent-Range: " +
                                 ranges[i].ContentRange(size) + "\r\nContent-Type: " + type + "\r\n\r\n"));
    pieces.push_back(FilePiece(ranges[i].start, ranges[i].length));
  }
  pieces.push_back(TextPiece("\r\n--" + boundary + "--\r\n"));
  return pieces;
}

// The path and query of a request target. A target in absolute form
// ("http://host/path?q", as sent to a proxy) names the resource of its
// path; the authority is not ours to check.
std::string_view OriginForm(std::string_view target) {
  size_t sep = target.find("://");
  if (target.empty() || target.front() == '/' || sep == std::string_view::npos ||
      !std::isalpha(static_cast<unsigned char>(target.front()))) {
    return target;
  }
  for (char c : target.substr(0, sep)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return target;
  }
  std::string_view rest = target.substr(sep + 3);
  size_t path = rest.find_first_of("/?");
  return path == std::string_view::npos ? std::string_view() : rest.substr(path);
}

}  // namespace

// The root is opened once and later requests are resolved from its descriptor. A root that cannot
// be opened is reported here, before any request.
Result<std::shared_ptr<StaticHandler>> StaticHandler::Open(const std::string& root) {
  VN_ASSIGN_OR_RETURN(ConfinedDir dir, ConfinedDir::Open(root));
  return std::shared_ptr<StaticHandler>(new StaticHandler(std::move(dir)));
}

// Settles the path first, then opens the file, then applies the date conditions and last the
// ranges; each early return is a complete answer. Nothing in the handler changes, so sessions on
// several threads share one. The local fd closes the file on each path that does not hand it to
// the answer.
StaticAnswer StaticHandler::Handle(const http::request<http::string_body>& req) const {
  std::string_view target = OriginForm(req.target());
  std::string_view query;
  // The query is cut off before decoding, so an encoded "%3F" stays part of the file name.
  if (size_t q = target.find('?'); q != std::string_view::npos) {
    query = target.substr(q + 1);
    target = target.substr(0, q);
  }
  auto decoded = PercentDecode(target);
  if (!decoded.ok()) return Text(req, http::status::bad_request, "400 Bad Request\n");
  // url_path keeps the form the client asked for, trailing slash included, because the redirects
  // below depend on it. rel is the cleaned name without its leading slash, used for opening.
  std::string url_path = *decoded;
  if (url_path.empty() || url_path.front() != '/') url_path.insert(0, "/");
  std::string rel = CleanAbsolutePath(url_path).substr(1);
  if (rel.find('\0') != std::string::npos) return NotFound(req);  // "%00" would cut the name

  // Hidden names are never served, whatever they hold.
  for (size_t i = 0; i < rel.size();) {
    size_t j = rel.find('/', i);
    if (j == std::string::npos) j = rel.size();
    // Tests the first character of each segment, so "a/.git/config" stops at ".git". The answer is
    // the same 404 as for a missing file.
    if (rel[i] == '.' && j - i > 0) return NotFound(req);
    i = j + 1;
  }

  // rel is empty when the root itself is asked for, and "." opens it. Every failure to open
  // becomes a 404, whatever its cause.
  UniqueFd fd(OpenBeneathAt(root_.fd(), rel.empty() ? "." : rel, kServeFlags));
  if (!fd) return NotFound(req);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return NotFound(req);
  std::string served = rel;
  if (S_ISDIR(st.st_mode)) {
    // The index is opened from the directory's own descriptor, so it belongs to the directory just
    // checked even if that is renamed meanwhile. From here st describes the index file, whose size
    // and time are the ones served.
    fd = UniqueFd(OpenBeneathAt(fd.get(), kIndexFile, kServeFlags));
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return NotFound(req);
    if (url_path.size() >= 11 && url_path.ends_with("/index.html")) return Redirect(req, "./", query);
    // "/docs" is sent to "docs/", which the client resolves to "/docs/". Without the slash,
    // relative links in the index page would resolve one level too high.
    if (url_path.back() != '/') return Redirect(req, std::string(Base(url_path)) + "/", query);
    served = rel.empty() ? std::string(kIndexFile) : rel + "/" + kIndexFile;
  } else if (!S_ISREG(st.st_mode)) {
    // FIFOs, sockets and devices are not files to serve.
    return NotFound(req);
  } else {
    // "/docs/index.html" goes to "./", that is "/docs/", so the index has one address.
    if (url_path.ends_with("/index.html")) return Redirect(req, "./", query);
    // A file has no trailing slash: "/a/b.txt/" goes to "../b.txt", which resolves to "/a/b.txt".
    if (url_path.back() == '/') return Redirect(req, "../" + std::string(Base(url_path)), query);
  }
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);

  // Taken once from the open file, so the lengths, ranges and dates of one answer agree. Whole
  // seconds are used because HTTP dates carry nothing finer.
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const time_t mtime = st.st_mtim.tv_sec;
  const bool get_or_head = req.method() == http::verb::get || req.method() == http::verb::head;

  // Gives an answer when a date condition ends the request, and nothing when the file is to be
  // sent. If-Unmodified-Since comes first and holds for every method; If-Modified-Since counts for
  // GET and HEAD. A date that does not parse is treated as absent.
  auto not_modified = [&]() -> std::optional<StaticAnswer> {
    if (auto ius = req.find(http::field::if_unmodified_since); ius != req.end()) {
      if (auto t = ParseHTTPDate(ius->value()); t && mtime > *t) {
        StaticAnswer a = Empty(req, http::status::precondition_failed);
        a.head.keep_alive(req.keep_alive());
        a.head.content_length(0);
        return a;
      }
    }
    if (!get_or_head) return std::nullopt;
    if (auto ims = req.find(http::field::if_modified_since); ims != req.end()) {
      if (auto t = ParseHTTPDate(ims->value()); t && mtime <= *t) {
        StaticAnswer a = Empty(req, http::status::not_modified);
        a.head.set(http::field::last_modified, HTTPDate(mtime));
        a.head.keep_alive(req.keep_alive());
        return a;
      }
    }
    return std::nullopt;
  }();
  if (not_modified) return std::move(*not_modified);

  std::vector<ByteRange> ranges;
  if (auto rh = req.find(http::field::range); rh != req.end() && get_or_head) {
    bool use = true;
    if (auto ir = req.find(http::field::if_range); ir != req.end()) {
      auto t = ParseHTTPDate(ir->value());
      // The range is used only if the date equals the file's time exactly. Anything else, an
      // entity tag included, drops the range and sends the whole file, so a client cannot join
      // parts of two versions.
      use = t && *t == mtime;
    }
    if (use) {
      auto parsed = ParseRanges(rh->value(), size);
      if (!parsed.ok()) {
        StaticAnswer a = Empty(req, http::status::range_not_satisfiable);
        a.head.set(http::field::content_range, "bytes */" + std::to_string(size));
        a.head.set(http::field::content_type, "text/plain; charset=utf-8");
        a.head.keep_alive(req.keep_alive());
        std::string text = parsed.error().message() + "\n";
        a.head.content_length(text.size());
        a.body.push_back(TextPiece(std::move(text)));
        return a;
      }
      ranges = std::move(*parsed);
      // Ranges that together ask for more than the file are not honoured:
      // the whole file is cheaper for both sides.
      uint64_t asked = 0;
      // Of 10 bytes, "0-6,3-9" asks for 14, so the list is cleared and the answer is a plain 200.
      for (const ByteRange& r : ranges) asked += r.length;
      if (asked > size) ranges.clear();
    }
  }

  // Found before the pieces are laid out, because each part of a multipart answer states the
  // file's own type, while the head's type is replaced below.
  std::string type = ContentType(served, fd.get(), size);
  std::vector<Piece> pieces;
  std::string content_range;
  if (ranges.empty()) {
    pieces.push_back(FilePiece(0, size));
  } else if (ranges.size() == 1) {
    // Ranges past the end are already gone, so "0-1,50-" of 10 bytes also comes here and needs no
    // multipart body.
    pieces.push_back(FilePiece(ranges[0].start, ranges[0].length));
    content_range = ranges[0].ContentRange(size);
  } else {
    // The boundary must not occur in the file's bytes; a long random one makes that very unlikely
    // without searching them.
    std::string boundary = RandomHex(30);
    pieces = MultipartPieces(ranges, boundary, type, size);
    type = "multipart/byteranges; boundary=" + boundary;
  }
  uint64_t length = 0;
  // Counts the part headers and boundary lines as well as the spans, since Content-Length covers
  // the whole multipart body.
  for (const Piece& p : pieces) length += p.size();
  StaticAnswer a = Empty(req, ranges.empty() ? http::status::ok : http::status::partial_content);
  a.head.set(http::field::content_type, type);
  a.head.set(http::field::last_modified, HTTPDate(mtime));
  a.head.set(http::field::accept_ranges, "bytes");
  if (!content_range.empty()) a.head.set(http::field::content_range, content_range);
  a.head.keep_alive(req.keep_alive());
  a.head.content_length(length);
  // HEAD leaves with the same head as GET, length included, but without pieces, and fd closes the
  // file on return.
  if (req.method() == http::verb::head) return a;
  a.fd = std::move(fd);
  a.body = std::move(pieces);
  return a;
}

// Counts the pieces held, not the announced length: the answer to a HEAD for a file gives 0 here
// while its Content-Length is the full size.
uint64_t StaticAnswer::BodySize() const {
  uint64_t n = 0;
  for (const Piece& p : body) n += p.size();
  return n;
}

// Session writes body bytes straight after this text, so it has to be the complete head, with the
// blank line that ends it.
std::string StaticAnswer::HeadText() const {
  std::ostringstream out;
  out << head.base();
  return std::move(out).str();
}

// Uses the answer up. release gives the descriptor away without closing it, so SpanFile becomes
// its one owner and closes it when the message is done.
http::message_generator StaticAnswer::Message() && {
  http::response<SpanBody> res{std::move(head.base())};
  beast::error_code ec;
  res.body().reset(SpanFile(fd.release(), std::move(body)), ec);
  return res;
}

// The server: one io_context, a few threads, one session per connection.
struct StaticServer::Impl {
  std::shared_ptr<StaticHandler> handler;
  // Declared before the acceptor, which is built on it and has to be destroyed before it.
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  Mutex mu;
  // Written by the accept handler before it stops the context, and read by Run once its threads
  // have joined.
  std::optional<Error> failure GUARDED_BY(mu);

  void Accept();
};

namespace {

// The most one connection writes in one turn. Over loopback or a fast
// link the socket rarely fills, so a connection that wrote until it did
// would keep its thread for a whole large file while the connections
// queued behind it, and the reactor itself, wait; after a turn it goes to
// the back of the queue instead.
constexpr uint64_t kTurnBytes = 1 << 20;

// Cycles through Read, OnRead, Prepare and Pump, then back to Read or on to Close. One
// asynchronous step is pending at a time and its handler holds a shared_ptr to the session, so the
// session lives while it waits and is freed once Close starts nothing new. It must therefore be
// owned by a shared_ptr before Start is called.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<StaticHandler> handler)
      : stream_(std::move(socket)), handler_(std::move(handler)) {}

  void Start() {
    beast::error_code ec;
    // Answers go out whole, so nothing waits for the peer's delayed ACK.
    stream_.socket().set_option(tcp::no_delay(true), ec);
    // Pump calls send and sendfile on the raw socket; in blocking mode a full socket would hold
    // the thread instead of giving EAGAIN.
    stream_.socket().non_blocking(true, ec);
    Read();
  }

 private:
  void Read() {
    // A parser reads a single message, so each request gets a new one. buffer_ is kept, because it
    // may already hold the start of the next request.
    parser_.emplace();
    parser_->body_limit(1 << 20);
    stream_.expires_after(kHeaderTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    if (ec) {
      Close();
      return;
    }
    // Without this the deadline set for reading would stay armed while the answer is written.
    stream_.expires_never();
    http::request<http::string_body> req = parser_->release();
    // The request is gone when this method returns, but Pump needs the choice after the last byte.
    keep_alive_ = req.keep_alive();
    answer_ = handler_->Handle(req);
    Prepare();
    Pump();
  }

  // Lays the answer out as the pieces to write: the head, with the fixed
  // text that follows it joined to it, then the file's spans, which go by
  // sendfile (the bytes never pass through our memory; the head before
  // them leaves in the same segment, see Pump). An empty span is left out:
  // the head must not wait for bytes that never come.
  void Prepare() {
    // Only the pieces move out; the descriptor stays in answer_ for sendfile, so answer_ must live
    // until the last span is written.
    std::vector<Piece> body = std::move(answer_.body);
    pieces_.clear();
    next_ = 0;
    at_ = 0;
    pieces_.push_back(TextPiece(answer_.HeadText()));
    for (Piece& p : body) {
      if (p.size() == 0) continue;
      // A two-range body of text, span, text, span, text stays at five pieces, because its first
      // text joins the head.
      if (!p.from_file && !pieces_.back().from_file) {
        pieces_.back().text += p.text;
      } else {
        pieces_.push_back(std::move(p));
      }
    }
  }

  // Writes the pieces without blocking, waiting for the socket whenever it
  // is full and yielding to the other connections after each turn.
  void Pump() {
    const int sock = stream_.socket().native_handle();
    uint64_t turn = 0;
    while (next_ < pieces_.size()) {
      const Piece& p = pieces_[next_];
      const uint64_t left = p.size() - at_;
      if (left == 0) {
        ++next_;
        at_ = 0;
        continue;
      }
      // next_ and at_ hold the exact place, so the posted call resumes at the next byte. turn is
      // local and starts again at 0.
      if (turn >= kTurnBytes) {
        asio::post(stream_.get_executor(), [self = shared_from_this()] { self->Pump(); });
        return;
      }
      ssize_t n;
      if (p.from_file) {
        off_t off = static_cast<off_t>(p.offset + at_);
        // The count is above 0, as both an empty remainder and a used-up turn were handled above,
        // so a result of 0 can only mean the end of the file. off is a copy that sendfile
        // advances; at_ is the position that counts.
        n = ::sendfile(sock, answer_.fd.get(), &off, static_cast<size_t>(std::min(left, kTurnBytes - turn)));
        if (n == 0) {
          Close();  // the file shrank under us
          return;
        }
      } else {
        // Text followed by more (a span, every piece has bytes) waits for
        // it in the same segment.
        const int more = next_ + 1 < pieces_.size() ? MSG_MORE : 0;
        // MSG_NOSIGNAL turns a write to a departed peer into an error here instead of a signal
        // that would end the process.
        n = ::send(sock, p.text.data() + at_, static_cast<size_t>(left), MSG_NOSIGNAL | more);
      }
      if (n > 0) {
        at_ += static_cast<uint64_t>(n);
        turn += static_cast<uint64_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // The wait returns at once and frees the thread. A partly written piece goes on from at_
        // when the socket has room again.
        stream_.socket().async_wait(tcp::socket::wait_write,
                                    [self = shared_from_this()](beast::error_code ec) {
                                      if (ec) {
                                        self->Close();
                                        return;
                                      }
                                      self->Pump();
                                    });
        return;
      }
      // Part of the answer may be out already, so no error response can follow; closing is the one
      // way to tell the client.
      Close();
      return;
    }
    // Closes the file before the next request is awaited, so an idle connection holds none open.
    answer_ = StaticAnswer();
    pieces_.clear();
    if (!keep_alive_) {
      Close();
      return;
    }
    Read();
  }

  // Errors are ignored because the peer may have gone already. After this no step is pending, so
  // the session ends with the last handler that holds it.
  void Close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<StaticHandler> handler_;
  bool keep_alive_ = false;
  StaticAnswer answer_;        // the one being written; owns the file
  std::vector<Piece> pieces_;  // what is left to write of it, from next_
  size_t next_ = 0;
  uint64_t at_ = 0;  // bytes of pieces_[next_] already written
};

}  // namespace

void StaticServer::Impl::Accept() {
  // The new socket gets a strand of its own, which keeps its handlers from running at the same
  // time on two threads. The handler holds a bare this, so Impl must outlive every thread in the
  // context.
  acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      // These concern one connection or a passing shortage, so accepting goes on; other errors end
      // the server.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::connection_aborted) {
        Accept();
        return;
      }
      MutexLock lock(mu);
      // Stored before the stop, so Run finds it after its threads return.
      failure = Errorf("accept: {}", ec.message());
      ioc.stop();
      return;
    }
    // The temporary shared_ptr ends with this statement; from then on the pending read keeps the
    // session alive.
    std::make_shared<Session>(std::move(socket), handler)->Start();
    Accept();
  });
}

StaticServer::StaticServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// stop only asks the threads to leave, so Run must have returned before the server is destroyed.
StaticServer::~StaticServer() {
  if (impl_) impl_->ioc.stop();
}

Result<std::unique_ptr<StaticServer>> StaticServer::Listen(std::shared_ptr<StaticHandler> handler,
                                                           const std::string& address,
                                                           uint16_t port) {
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  beast::error_code ec;
  auto addr = asio::ip::make_address(address, ec);
  if (ec) return Errorf("listen tcp {}:{}: {}", address, port, ec.message());
  tcp::endpoint ep(addr, port);
  impl->acceptor.open(ep.protocol(), ec);
  // Each step runs only if the one before it succeeded, so ec keeps the first failure. Address
  // reuse has to be set before bind, and lets a restarted server bind while old connections linger
  // in TIME_WAIT.
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Errorf("listen tcp {}:{}: {}", address, port, ec.message());
  return std::unique_ptr<StaticServer>(new StaticServer(std::move(impl)));
}

// Listening on port 0 lets the system choose one, and this reports the choice.
uint16_t StaticServer::port() const {
  beast::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

Status StaticServer::Run() {
  // Queued before any thread runs the context: with no work pending, run would return at once.
  impl_->Accept();
  // A thread for each CPU the process may run on, at most 4: threads beyond
  // its CPUs only hand each request from one to another.
  unsigned cpus = std::thread::hardware_concurrency();
  // The affinity mask counts only CPUs this process may use, for example 2 of 16. If it cannot be
  // read, hardware_concurrency stands, and clamp turns its possible 0 into 1.
  if (cpu_set_t set; ::sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<unsigned>(CPU_COUNT(&set));
  unsigned n = std::clamp(cpus, 1u, 4u);
  std::vector<std::thread> threads;
  // Starts at 1 because the calling thread is one of the n.
  for (unsigned i = 1; i < n; ++i) threads.emplace_back([this] { impl_->ioc.run(); });
  impl_->ioc.run();
  for (auto& t : threads) t.join();
  MutexLock lock(impl_->mu);
  if (impl_->failure) return *impl_->failure;
  return Ok();
}

// Makes Run return without finishing answers under way. The context stays stopped, so a later Run
// would return at once.
void StaticServer::Stop() { impl_->ioc.stop(); }

}  // namespace vennic::appctl
