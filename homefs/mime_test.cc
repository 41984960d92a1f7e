/*
 * Checks sniffing against stored file heads and hand-built byte strings, and the extension table
 * by direct lookups. The stored heads show that common formats are recognised, while the built
 * strings aim at the edges of single rules: terminating bytes, white space, masks and computed
 * offsets. The stored heads are read by relative path, so that test depends on the working
 * directory.
 */
#include "homefs/mime.h"

#include <gtest/gtest.h>

#include "homefs/testing/trees.h"

namespace vennic::homefs {
namespace {

using namespace std::string_view_literals;
using namespace std::string_literals;

// Heads of real files (testdata/sniff holds their first 512 bytes).
TEST(Sniff, RealFiles) {
  // The names are files under testdata/sniff, not extensions. The expected types are those of
  // sniffing, so "ico" gives image/x-icon where the extension table says image/vnd.microsoft.icon.
  const std::pair<const char*, const char*> cases[] = {
      {"png", "image/png"},
      {"gif", "image/gif"},
      {"jpeg", "image/jpeg"},
      {"bmp", "image/bmp"},
      {"ico", "image/x-icon"},
      {"webp", "image/webp"},
      {"pdf", "application/pdf"},
      {"ps", "application/postscript"},
      {"zip", "application/zip"},
      {"gzip", "application/x-gzip"},
      {"wav", "audio/wave"},
      {"mp3", "audio/mpeg"},
      {"html", "text/html"},
      {"xml", "text/xml"},
      {"text", "text/plain"},
      {"elf", "application/octet-stream"},
  };
  for (auto [file, want] : cases) {
    std::string data = testing::GetFile(std::string("testdata/sniff/") + file);
    // GetFile returns an empty string for a file it cannot open, and empty data sniffs as
    // text/plain. Without this check, a missing "text" file would pass.
    ASSERT_FALSE(data.empty()) << file;
    EXPECT_EQ(SniffContentType(data), want) << file;
  }
}

// The sv suffix carries embedded NULs into the sniffer. In the second "ftyp" case no brand starts
// with "mp4", so its NUL bytes lead to the binary fallback.
TEST(Sniff, Patterns) {
  const std::pair<std::string_view, const char*> cases[] = {
      {""sv, "text/plain"},
      {"  \n\t<HtMl><body>"sv, "text/html"},
      {"<p>"sv, "text/html"},
      {"<pre>"sv, "text/plain"},  // "<P" needs a tag-terminating byte after it
      {"<!-- note -->"sv, "text/html"},
      {"<?xml version=\"1.0\"?>"sv, "text/xml"},
      {" %PDF-1.4"sv, "text/plain"},  // no leading white space for PDF
      {"\xEF\xBB\xBFhello"sv, "text/plain"},
      {"\xFE\xFF\x00h"sv, "text/plain"},
      {"\xFF\xFE" "h\x00"sv, "text/plain"},
      {"GIF87a...."sv, "image/gif"},
      {"OggS\x00\x02"sv, "application/ogg"},
      {"MThd\x00\x00\x00\x06\x00\x01"sv, "audio/midi"},
      {"RIFF\x10\x00\x00\x00" "AVI LIST"sv, "video/avi"},
      {"FORM\x00\x00\x00\x10" "AIFFCOMM"sv, "audio/aiff"},
      {".snd\x00\x00\x00\x18"sv, "audio/basic"},
      {"\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00" "isommp42"sv, "video/mp4"},
      {"\x00\x00\x00\x18" "ftypisom\x00\x00\x00\x00" "isomiso2"sv, "application/octet-stream"},
      {"\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\xF7\x81\x01\x42\xF2\x81\x04\x42\xF3\x81\x08"
       "\x42\x82\x84webm\x42\x87\x81\x02"sv,
       "video/webm"},
      {"Rar!\x1A\x07\x00\xCF"sv, "application/x-rar-compressed"},
      {"plain\x1B[0m colour"sv, "text/plain"},  // ESC is not a binary byte
      {"nul\x00 inside"sv, "application/octet-stream"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(SniffContentType(in), want) << in;

  // MP3 frames without an ID3 tag: a second frame header where the first
  // one's computed size says it begins.
  std::string frames = "\xFF\xFB\x90\x00"s + std::string(257, '\0') + "\xFF\xFB\x90\x00"s;
  // The first header computes a size of 261, which is its own 4 bytes plus the 257 filler bytes.
  EXPECT_EQ(SniffContentType(frames), "audio/mpeg");
  // This overwrites the 0xFF sync byte of the second header. The MP3 check then fails and the NUL
  // filler makes the data binary.
  frames[261] = 'x';
  EXPECT_EQ(SniffContentType(frames), "application/octet-stream");
}

TEST(MimeTable, ByExtension) {
  EXPECT_EQ(MimeByExtension(".html"), "text/html; charset=utf-8");
  EXPECT_EQ(MimeByExtension(".PNG"), "image/png");
  EXPECT_EQ(MimeByExtension(".woff2"), "font/woff2");
  EXPECT_EQ(MimeByExtension(".7z"), "application/x-7z-compressed");
  EXPECT_EQ(MimeByExtension(".zip"), "application/zip");
  // These two lookups end on a row that is not equal: ".nope" stops at ".oga" and "." at the first
  // row, so both must come back empty.
  EXPECT_EQ(MimeByExtension(".nope"), "");
  EXPECT_EQ(MimeByExtension("."), "");
}

}  // namespace
}  // namespace vennic::homefs
