// Checking an SSH signature (the certificate authority's signature over a
// certificate), for the authorized_keys parser.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vennic::ssh {

// The public parts of the key that made a signature, as views into its blob.
struct SignerKey {
  enum class Kind { kRSA, kDSA, kECDSA, kEd25519, kSKECDSA, kSKEd25519 };
  Kind kind = Kind::kEd25519;
  std::string_view type;                // the key type name
  std::vector<std::string_view> ints;   // RSA: e, n; DSA: p, q, g, y (mpint bytes)
  std::string_view point;               // ECDSA: the uncompressed point
  const char* group = nullptr;          // ECDSA: OpenSSL's curve name
  std::string_view public_key;          // Ed25519: 32 bytes
  std::string_view application;         // security keys
};

// Empty when signature (in SSH wire form: format name, signature, and for
// security keys the flags and counter) is key's valid signature of data;
// otherwise the reason it is not.
std::string CheckSignature(const SignerKey& key, std::string_view signature, std::string_view data);

}  // namespace vennic::ssh
