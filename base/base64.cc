/*
 * Decodes padded base64 strictly, four characters to at most three bytes, and reports the position
 * of the first character that does not fit; the bool form wraps the Result form and drops the
 * message.
 */
#include "base/base64.h"

#include <cstdint>

namespace vennic {

namespace {

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

Result<std::string> DecodeBase64(std::string_view in) {
  if (in.size() % 4 != 0) return Error::New("illegal base64 data: the length is not a multiple of 4");
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; j++) {
      const char c = in[i + j];
      // Padding only at the end of the last group, after two digits at least.
      if (c == '=' && j >= 2 && i + 4 == in.size()) {
        v[j] = 0;
        pad++;
        continue;
      }
      // Once padding has begun, a further digit fails too: "aG=k" is refused at byte 3.
      if (pad > 0 || (v[j] = Base64Value(c)) < 0) {
        return Errorf("illegal base64 data at input byte {}", i + j);
      }
    }
    // "aGk=" gives 26, 6, 36 and 0, which pack to 0x686900; with one pad the last byte is dropped,
    // leaving "hi".
    uint32_t triple = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out.push_back(static_cast<char>((triple >> 16) & 0xff));
    if (pad < 2) out.push_back(static_cast<char>((triple >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(triple & 0xff));
  }
  return out;
}

bool DecodeBase64(std::string_view in, std::string* out) {
  auto decoded = DecodeBase64(in);
  if (!decoded.ok()) {
    out->clear();
    return false;
  }
  *out = std::move(*decoded);
  return true;
}

}  // namespace vennic
