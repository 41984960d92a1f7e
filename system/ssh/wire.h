// Reading the SSH wire form: big-endian integers and length-prefixed
// strings, as views into the data read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vennic::ssh {

// Reads consume from the front and return false when too few bytes are left. The data must outlive
// the reader and the strings it hands out.
class WireReader {
 public:
  explicit WireReader(std::string_view data) : data_(data) {}
  bool empty() const { return data_.empty(); }
  size_t remaining() const { return data_.size(); }

  bool Byte(unsigned char* out) {
    if (data_.empty()) return false;
    *out = static_cast<unsigned char>(data_[0]);
    data_.remove_prefix(1);
    return true;
  }
  bool U32(uint32_t* out) {
    if (data_.size() < 4) return false;
    uint32_t v = 0;
    // The cast keeps bytes of 0x80 and above from being sign-extended where char is signed. Bytes
    // 00 00 01 02 give 258.
    for (int i = 0; i < 4; i++) v = (v << 8) | static_cast<unsigned char>(data_[i]);
    data_.remove_prefix(4);
    *out = v;
    return true;
  }
  bool U64(uint64_t* out) {
    uint32_t hi, lo;
    if (!U32(&hi) || !U32(&lo)) return false;
    *out = (uint64_t{hi} << 32) | lo;
    return true;
  }
  bool String(std::string_view* out) {
    uint32_t n;
    // After 00 00 00 02, the data "abc" yields "ab" and leaves "c".
    if (!U32(&n) || data_.size() < n) return false;
    *out = data_.substr(0, n);
    data_.remove_prefix(n);
    return true;
  }

 private:
  std::string_view data_;
};

}  // namespace vennic::ssh
