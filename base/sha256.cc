/*
 * Hashes with OpenSSL's one-shot SHA256 and hands HexEncode the raw digest with an explicit
 * length, since it may contain zero bytes.
 */
#include "base/sha256.h"

#include <openssl/sha.h>

#include "base/random.h"

namespace vennic {

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace vennic
