/*
 * Checks an SSH signature by translating the key and the signature into the forms OpenSSL takes.
 * CheckSignature splits the wire form into format name and signature, and for security keys
 * rebuilds the message the device signed. It then switches on the key's kind: a builder turns the
 * SignerKey into an EVP_PKEY, DSA and ECDSA pairs are rewritten as DER, and Verify gives the
 * answer. The builders index SignerKey's fields without checking that they are filled, so the
 * caller must set those belonging to the kind. Nothing is shared between calls.
 */
#include "system/ssh/signature.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/sha.h>

#include <cstdint>
#include <memory>

#include "system/ssh/wire.h"

namespace vennic::ssh {

namespace {

// One deleter with an overload per OpenSSL type, so Owned picks the matching free function from
// the pointer type. Owning a further type needs an overload here, or it does not compile.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

using Wire = WireReader;

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Reads the bytes as an unsigned big-endian number: 01 00 01 gives 65537. A leading zero byte,
// which an mpint carries when its top bit would be set, changes nothing.
Owned<BIGNUM> Bn(std::string_view bytes) { return Owned<BIGNUM>(BN_bin2bn(U(bytes), static_cast<int>(bytes.size()), nullptr)); }

// Builds a public key of the given OpenSSL type from parameters.
Owned<EVP_PKEY> FromParams(const char* type, OSSL_PARAM_BLD* bld) {
  Owned<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld));
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) return nullptr;
  return Owned<EVP_PKEY>(raw);
}

Owned<EVP_PKEY> RSAKey(const SignerKey& k) {
  Owned<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
  // The wire order is e, then n. The builder keeps pointers to these numbers until FromParams
  // converts them, so they must stay alive up to the return.
  auto e = Bn(k.ints[0]), n = Bn(k.ints[1]);
  if (!bld || !e || !n || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get())) {
    return nullptr;
  }
  return FromParams("RSA", bld.get());
}

Owned<EVP_PKEY> DSAKey(const SignerKey& k) {
  Owned<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
  auto p = Bn(k.ints[0]), q = Bn(k.ints[1]), g = Bn(k.ints[2]), y = Bn(k.ints[3]);
  if (!bld || !p || !q || !g || !y || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_P, p.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_Q, q.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_G, g.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, y.get())) {
    return nullptr;
  }
  return FromParams("DSA", bld.get());
}

Owned<EVP_PKEY> ECKey(const SignerKey& k) {
  Owned<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
  // Length 0 makes OpenSSL measure the name itself, so group must be a NUL-terminated string and
  // not null.
  if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, k.group, 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, k.point.data(), k.point.size())) {
    return nullptr;
  }
  return FromParams("EC", bld.get());
}

Owned<EVP_PKEY> Ed25519Key(const SignerKey& k) {
  // OpenSSL returns null unless the key is 32 bytes long, and the caller treats null as a failed
  // check.
  return Owned<EVP_PKEY>(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, U(k.public_key), k.public_key.size()));
}

// md is null for Ed25519, which hashes internally. OpenSSL answers 0 for a mismatch and may answer
// a negative number for an error, so comparing with 1 makes both false.
bool Verify(EVP_PKEY* key, const EVP_MD* md, std::string_view sig, std::string_view data) {
  Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) != 1) return false;
  return EVP_DigestVerify(ctx.get(), U(sig), sig.size(), U(data), data.size()) == 1;
}

// An (r, s) pair in the DER form OpenSSL verifies.
std::string DerSignature(std::string_view r, std::string_view s) {
  Owned<ECDSA_SIG> sig(ECDSA_SIG_new());
  BIGNUM* br = BN_bin2bn(U(r), static_cast<int>(r.size()), nullptr);
  BIGNUM* bs = BN_bin2bn(U(s), static_cast<int>(s.size()), nullptr);
  // ECDSA_SIG_set0 takes over both numbers when it succeeds. On the failure path they still belong
  // to this function and are freed by hand; BN_free accepts null.
  if (!sig || !br || !bs || ECDSA_SIG_set0(sig.get(), br, bs) != 1) {
    BN_free(br);
    BN_free(bs);
    return {};
  }
  // The first call measures and the second writes. The second also advances the pointer it is
  // given, which is why p is separate from der.
  int n = i2d_ECDSA_SIG(sig.get(), nullptr);
  if (n <= 0) return {};
  std::string der(static_cast<size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_ECDSA_SIG(sig.get(), &p);
  return der;
}

// The digest grows with the curve; a name other than the first two, such as P-521, gets SHA-512.
const EVP_MD* CurveDigest(const char* group) {
  std::string_view g = group;
  if (g == "P-256") return EVP_sha256();
  if (g == "P-384") return EVP_sha384();
  return EVP_sha512();
}

std::string Sha256(std::string_view data) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(U(data), data.size(), out);
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}

}  // namespace

std::string CheckSignature(const SignerKey& key, std::string_view signature, std::string_view data) {
  Wire w(signature);
  std::string_view format, sig;
  if (!w.String(&format) || !w.String(&sig)) return "malformed signature";
  using Kind = SignerKey::Kind;
  // Security keys sign a digest of the application, the flags, the counter
  // and a digest of the data.
  std::string sk_data;
  if (key.kind == Kind::kSKEd25519 || key.kind == Kind::kSKECDSA) {
    unsigned char flags;
    uint32_t counter;
    // Flags and counter stand after the signature string, so they can be read only once both
    // strings above are consumed.
    if (!w.Byte(&flags) || !w.U32(&counter)) return "malformed signature";
    sk_data = Sha256(key.application);
    sk_data.push_back(static_cast<char>(flags));
    for (int shift = 24; shift >= 0; shift -= 8) sk_data.push_back(static_cast<char>((counter >> shift) & 0xff));
    sk_data += Sha256(data);
    // From here on data views sk_data, 32 + 1 + 4 + 32 = 69 bytes. That string is declared outside
    // this block because the view is used in the switch below.
    data = sk_data;
  }
  // Must come after the flags and counter are read. For other kinds of key those five bytes would
  // count as trailing data.
  if (!w.empty()) return "trailing data after the signature";

  bool ok = false;
  switch (key.kind) {
    case Kind::kRSA: {
      // For RSA the format name selects the hash, so it may differ from the key type: an "ssh-rsa"
      // key can come with "rsa-sha2-512".
      const EVP_MD* md = format == "rsa-sha2-512"   ? EVP_sha512()
                         : format == "rsa-sha2-256" ? EVP_sha256()
                         : format == "ssh-rsa"      ? EVP_sha1()
                                                    : nullptr;
      if (!md) return "signature format \"" + std::string(format) + "\" does not fit the signature key";
      auto k = RSAKey(key);
      ok = k && Verify(k.get(), md, sig, data);
      break;
    }
    case Kind::kDSA: {
      if (format != "ssh-dss") return "signature format \"" + std::string(format) + "\" does not fit the signature key";
      // A DSA signature is r and s as 20 bytes each with no lengths, unlike the ECDSA pair below.
      if (sig.size() != 40) return "malformed signature";
      auto k = DSAKey(key);
      std::string der = DerSignature(sig.substr(0, 20), sig.substr(20));
      ok = k && !der.empty() && Verify(k.get(), EVP_sha1(), der, data);
      break;
    }
    case Kind::kECDSA:
    case Kind::kSKECDSA: {
      if (format != key.type) return "signature format \"" + std::string(format) + "\" does not fit the signature key";
      // The signature string is itself a container here: two length-prefixed numbers, r and s,
      // with nothing after them.
      Wire rs(sig);
      std::string_view r, s;
      if (!rs.String(&r) || !rs.String(&s) || !rs.empty()) return "malformed signature";
      auto k = ECKey(key);
      std::string der = DerSignature(r, s);
      // A security key uses SHA-256 over the rebuilt message; a plain key's digest follows its
      // curve.
      const EVP_MD* md = key.kind == Kind::kSKECDSA ? EVP_sha256() : CurveDigest(key.group);
      ok = k && !der.empty() && Verify(k.get(), md, der, data);
      break;
    }
    case Kind::kEd25519:
    case Kind::kSKEd25519: {
      if (format != key.type) return "signature format \"" + std::string(format) + "\" does not fit the signature key";
      if (sig.size() != 64) return "malformed signature";
      auto k = Ed25519Key(key);
      ok = k && Verify(k.get(), nullptr, sig, data);
      break;
    }
  }
  // A key OpenSSL could not build also leaves ok false, so it is reported in the same words as a
  // mismatch.
  return ok ? std::string() : "the signature does not verify";
}

}  // namespace vennic::ssh
