/*
 * Content types are found in two independent ways: a binary search over a sorted extension table,
 * or pattern matching on the first bytes of the data. Sniffing runs its pattern tables and
 * hand-written matchers in a fixed order, and the first hit decides. If none hits, a scan for
 * control bytes chooses between plain text and generic binary. The returned views refer to string
 * literals, so they outlive the call, and there is no mutable shared state.
 */
#include "homefs/mime.h"

#include <array>
#include <cstdint>
#include <string>

namespace vennic::homefs {

namespace {

// Rows must have ext in lower case with its dot, because MimeByExtension lowers the query before
// comparing. The order is by byte value: digits come before letters, and a prefix before its
// extension, as with ".htm" and ".html".
struct ExtType {
  std::string_view ext;
  std::string_view type;
};

// Sorted by extension.
constexpr ExtType kTable[] = {
    {".7z", "application/x-7z-compressed"},
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".gif", "image/gif"},
    {".gz", "application/gzip"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".md", "text/markdown; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".oga", "audio/ogg"},
    {".ogg", "audio/ogg"},
    {".ogv", "video/ogg"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".tar", "application/x-tar"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".wav", "audio/wav"},
    {".webm", "video/webm"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
    {".zip", "application/zip"},
};

// One row of the standard's pattern tables: bytes, mask, whether leading
// white space bytes are skipped, and whether a tag-terminating byte must
// follow (the HTML rows).
struct Pattern {
  // Matches masks the input but not these bytes, so they must already be in masked form:
  // upper-case letters under 0xDF and zero under 0x00.
  std::string_view bytes;
  // A mask that is not empty must be as long as bytes, since one index walks both.
  std::string_view mask;  // empty: all 0xFF
  bool skip_ws;
  bool tag;
  std::string_view type;
};

using namespace std::string_view_literals;

// Masks of 0xDF fold ASCII letters to upper case.
constexpr Pattern kScriptable[] = {
    {"<!DOCTYPE HTML"sv, "\xFF\xFF\xDF\xDF\xDF\xDF\xDF\xDF\xDF\xFF\xDF\xDF\xDF\xDF"sv, true, true,
     "text/html"},
    {"<HTML"sv, "\xFF\xDF\xDF\xDF\xDF"sv, true, true, "text/html"},
    {"<HEAD"sv, "\xFF\xDF\xDF\xDF\xDF"sv, true, true, "text/html"},
    {"<SCRIPT"sv, "\xFF\xDF\xDF\xDF\xDF\xDF\xDF"sv, true, true, "text/html"},
    {"<IFRAME"sv, "\xFF\xDF\xDF\xDF\xDF\xDF\xDF"sv, true, true, "text/html"},
    {"<H1"sv, "\xFF\xDF\xFF"sv, true, true, "text/html"},
    {"<DIV"sv, "\xFF\xDF\xDF\xDF"sv, true, true, "text/html"},
    {"<FONT"sv, "\xFF\xDF\xDF\xDF\xDF"sv, true, true, "text/html"},
    {"<TABLE"sv, "\xFF\xDF\xDF\xDF\xDF\xDF"sv, true, true, "text/html"},
    {"<A"sv, "\xFF\xDF"sv, true, true, "text/html"},
    {"<STYLE"sv, "\xFF\xDF\xDF\xDF\xDF\xDF"sv, true, true, "text/html"},
    {"<TITLE"sv, "\xFF\xDF\xDF\xDF\xDF\xDF"sv, true, true, "text/html"},
    {"<B"sv, "\xFF\xDF"sv, true, true, "text/html"},
    {"<BODY"sv, "\xFF\xDF\xDF\xDF\xDF"sv, true, true, "text/html"},
    {"<BR"sv, "\xFF\xDF\xDF"sv, true, true, "text/html"},
    {"<P"sv, "\xFF\xDF"sv, true, true, "text/html"},
    {"<!--"sv, ""sv, true, true, "text/html"},
    {"<?xml"sv, ""sv, true, false, "text/xml"},
    {"%PDF-"sv, ""sv, false, false, "application/pdf"},
};

// The sv suffix keeps the embedded NULs, where a plain C string would end at the first one. The
// 0x00 masks accept whatever follows a byte order mark but still demand four bytes in total.
// Without these rows, UTF-16 text would reach the final scan and its NULs would make it binary.
constexpr Pattern kNonScriptable[] = {
    {"%!PS-Adobe-"sv, ""sv, false, false, "application/postscript"},
    {"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, false, "text/plain"},
    {"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, false, "text/plain"},
    {"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, false, false, "text/plain"},
};

// In the RIFF row the zero mask skips bytes 4 to 7, which vary from file to file. The container
// name at byte 8 tells this row from the RIFF rows in kAudioVideo.
constexpr Pattern kImages[] = {
    {"\x00\x00\x01\x00"sv, ""sv, false, false, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, ""sv, false, false, "image/x-icon"},
    {"BM"sv, ""sv, false, false, "image/bmp"},
    {"GIF87a"sv, ""sv, false, false, "image/gif"},
    {"GIF89a"sv, ""sv, false, false, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
     false, false, "image/webp"},
    {"\x89PNG\r\n\x1A\n"sv, ""sv, false, false, "image/png"},
    {"\xFF\xD8\xFF"sv, ""sv, false, false, "image/jpeg"},
};

// Some literals are split before "AIFF" and "AVI " because A is a hex digit and would otherwise be
// absorbed into the preceding \x00 escape.
constexpr Pattern kAudioVideo[] = {
    {".snd"sv, ""sv, false, false, "audio/basic"},
    {"FORM\x00\x00\x00\x00" "AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false,
     false, "audio/aiff"},
    {"ID3"sv, ""sv, false, false, "audio/mpeg"},
    {"OggS\x00"sv, ""sv, false, false, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, ""sv, false, false, "audio/midi"},
    {"RIFF\x00\x00\x00\x00" "AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false,
     false, "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false,
     false, "audio/wave"},
};

constexpr Pattern kArchives[] = {
    {"\x1F\x8B\x08"sv, ""sv, false, false, "application/x-gzip"},
    {"PK\x03\x04"sv, ""sv, false, false, "application/zip"},
    // The standard's table reads "Rar " here; real archives begin "Rar!".
    {"Rar \x1A\x07\x00"sv, ""sv, false, false, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x00"sv, ""sv, false, false, "application/x-rar-compressed"},
};

// The cast matters where char is signed: a byte such as 0xFF would otherwise become -1 and fail
// the comparisons with unsigned values.
uint8_t At(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }

bool IsWhitespaceByte(uint8_t b) {
  return b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b == 0x20;
}

// Compares the pattern at the start of the input, or after its leading white space if the row
// allows that. With mask 0xDF, 'h' (0x68) becomes 0x48, which is 'H'. Digits need 0xFF, because
// 0x31 & 0xDF is 0x11 and would no longer equal '1'.
bool Matches(std::string_view in, const Pattern& p) {
  size_t s = 0;
  if (p.skip_ws) {
    while (s < in.size() && IsWhitespaceByte(At(in, s))) ++s;
  }
  // s never passes in.size(), so the subtraction cannot wrap. Input shorter than the pattern is no
  // match.
  if (in.size() - s < p.bytes.size()) return false;
  for (size_t i = 0; i < p.bytes.size(); ++i) {
    uint8_t mask = p.mask.empty() ? 0xFF : static_cast<uint8_t>(p.mask[i]);
    if ((At(in, s + i) & mask) != static_cast<uint8_t>(p.bytes[i])) return false;
  }
  if (p.tag) {
    size_t t = s + p.bytes.size();
    // A tag cut off at the end of the input does not count: "<p" alone fails, while "<p>" and "<p
    // " match.
    if (t >= in.size()) return false;
    return At(in, t) == 0x20 || At(in, t) == 0x3E;
  }
  return true;
}

// Returns the type of the first matching row. An empty view means no match, so a row must not have
// an empty type.
template <size_t N>
std::string_view MatchTable(std::string_view in, const Pattern (&table)[N]) {
  for (const auto& p : table) {
    if (Matches(in, p)) return p.type;
  }
  return {};
}

// The caller must ensure that i + 4 bytes exist. Widening to uint32_t before the shift keeps a
// high first byte out of the sign bit of int.
uint32_t BigEndian32(std::string_view s, size_t i) {
  return (uint32_t{At(s, i)} << 24) | (uint32_t{At(s, i + 1)} << 16) |
         (uint32_t{At(s, i + 2)} << 8) | uint32_t{At(s, i + 3)};
}

// Reads the leading box as a big-endian size, "ftyp", a major brand at byte 8 and compatible
// brands from byte 16. Bytes 12 to 15 are no brand and are skipped. A box larger than the input is
// refused, which also keeps the brand loop within bounds.
bool MatchesMp4(std::string_view in) {
  if (in.size() < 12) return false;
  uint32_t box = BigEndian32(in, 0);
  if (in.size() < box || box % 4 != 0) return false;
  if (in.substr(4, 4) != "ftyp") return false;
  if (in.substr(8, 3) == "mp4") return true;
  for (size_t read = 16; read < box; read += 4) {
    if (in.substr(read, 3) == "mp4") return true;
  }
  return false;
}

// The size in bytes of the EBML variable-length integer at iter.
size_t VintSize(std::string_view in, size_t iter) {
  uint8_t mask = 0x80;
  size_t size = 1;
  // The position of the highest set bit gives the length: 0x84 yields 1 and 0x42 yields 2. The cap
  // of 8 ends the loop for a zero byte.
  while (size < 8 && size < in.size()) {
    if (At(in, iter) & mask) break;
    mask >>= 1;
    ++size;
  }
  return size;
}

// Skips zero bytes from offset on, then needs the whole pattern. The offset must not exceed
// in.size(), or the subtraction would wrap.
bool MatchesPadded(std::string_view in, std::string_view pattern, size_t offset) {
  size_t s = offset;
  while (s < in.size() && At(in, s) == 0x00) ++s;
  return in.size() - s >= pattern.size() && in.substr(s, pattern.size()) == pattern;
}

// After the four EBML signature bytes, looks for the element ID 42 82 (DocType) at positions below
// 38, steps over its length field and expects "webm". For 42 82 84 "webm", the length byte 0x84 is
// one byte long, so the text is read right behind it.
bool MatchesWebm(std::string_view in) {
  if (in.size() < 4 || in.substr(0, 4) != "\x1A\x45\xDF\xA3"sv) return false;
  size_t iter = 4;
  while (iter + 1 < in.size() && iter < 38) {
    if (At(in, iter) == 0x42 && At(in, iter + 1) == 0x82) {
      iter += 2;
      if (iter >= in.size()) break;
      iter += VintSize(in, iter);
      if (iter + 4 >= in.size()) break;
      if (MatchesPadded(in, "webm", iter)) return true;
    }
    ++iter;
  }
  return false;
}

// Tests for an eleven-bit sync and refuses reserved field values. Refusing sample rate index 3
// also keeps MatchesMp3WithoutId3 inside its three-entry kSampleRates.
bool Mp3Header(std::string_view in, size_t s) {
  if (s > in.size() || in.size() - s < 4) return false;
  if (At(in, s) != 0xFF || (At(in, s + 1) & 0xE0) != 0xE0) return false;
  if (((At(in, s + 1) & 0x06) >> 1) == 0) return false;  // layer
  if (((At(in, s + 2) & 0xF0) >> 4) == 15) return false;  // bit rate
  if (((At(in, s + 2) & 0x0C) >> 2) == 3) return false;   // sample rate
  return true;
}

bool MatchesMp3WithoutId3(std::string_view in) {
  constexpr std::array<uint32_t, 16> kMp3Rates = {0,      32000,  40000,  48000,  56000,  64000,
                                                  80000,  96000,  112000, 128000, 160000, 192000,
                                                  224000, 256000, 320000, 0};
  constexpr std::array<uint32_t, 16> kMp25Rates = {0,     8000,   16000,  24000,  32000,  40000,
                                                   48000, 56000,  64000,  80000,  96000,  112000,
                                                   128000, 144000, 160000, 0};
  constexpr std::array<uint32_t, 3> kSampleRates = {44100, 48000, 32000};
  size_t s = 0;
  if (!Mp3Header(in, s)) return false;
  uint8_t version = (At(in, s + 1) & 0x18) >> 3;
  uint8_t rate_index = (At(in, s + 2) & 0xF0) >> 4;
  uint32_t bitrate = (version & 0x01) ? kMp25Rates[rate_index] : kMp3Rates[rate_index];
  uint32_t freq = kSampleRates[(At(in, s + 2) & 0x0C) >> 2];
  uint8_t pad = (At(in, s + 2) & 0x02) >> 1;
  uint64_t scale = version == 1 ? 72 : 144;
  // For FF FB 90 00 the rate index is 9 and the version 3, so the size is 80000 * 144 / 44100 =
  // 261 with no padding. The next header must then start at byte 261.
  uint64_t size = uint64_t{bitrate} * scale / freq + (pad != 0 ? 1 : 0);
  // A bit rate of 0 gives a size of 0 or 1 and stops here, before the first header could be
  // compared with itself.
  if (size < 4 || size > in.size() - s) return false;
  return Mp3Header(in, s + size);
}

// Tab, line feed, form feed, carriage return and ESC (0x1B) count as text, as do 0x7F and above,
// so UTF-8 passes.
bool IsBinaryByte(uint8_t b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

}  // namespace

std::string_view MimeByExtension(std::string_view ext) {
  std::string lower(ext);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Rows before lo sort below the query and rows from hi on do not. For ".png", mid goes 18, 27,
  // 23, 21, 22 and lo ends at 23, the row for ".png".
  size_t lo = 0, hi = std::size(kTable);
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (kTable[mid].ext < lower) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // lo equals the table size when the query sorts after every row, so the bound must be tested
  // before the row is read.
  if (lo < std::size(kTable) && kTable[lo].ext == lower) return kTable[lo].type;
  return {};
}

// The order is part of the result: MP4 and WebM data contain control bytes, so the binary scan has
// to come last. Empty input matches nothing, has no binary byte and yields "text/plain".
std::string_view SniffContentType(std::string_view header) {
  std::string_view in = header.substr(0, std::min<size_t>(header.size(), 512));
  if (auto t = MatchTable(in, kScriptable); !t.empty()) return t;
  if (auto t = MatchTable(in, kNonScriptable); !t.empty()) return t;
  if (auto t = MatchTable(in, kImages); !t.empty()) return t;
  if (auto t = MatchTable(in, kAudioVideo); !t.empty()) return t;
  if (MatchesMp4(in)) return "video/mp4";
  if (MatchesWebm(in)) return "video/webm";
  if (MatchesMp3WithoutId3(in)) return "audio/mpeg";
  if (auto t = MatchTable(in, kArchives); !t.empty()) return t;
  for (char c : in) {
    if (IsBinaryByte(static_cast<uint8_t>(c))) return "application/octet-stream";
  }
  return "text/plain";
}

}  // namespace vennic::homefs
