/*
 * Turns an authorized_keys entry into options, type, decoded blob and comment, stopping at the
 * first thing that does not fit. The text half splits the line into fields, reading options when
 * the first field is no key type. The binary half walks the blob with one reader whose position
 * carries over between helpers, so they must run in wire order. A static table of key types steers
 * both halves. For a certificate, the key parser runs again on the authority's key before the
 * signature is checked. Helpers report problems as text, which the key parser turns into an Error.
 */
#include "system/ssh/authorized_keys.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <strings.h>

#include <array>
#include <cstdint>
#include <memory>

#include "base/quote.h"
#include "base/strings.h"
#include "system/ssh/signature.h"
#include "system/ssh/wire.h"

namespace vennic::ssh {

namespace {

enum class Family { kRSA, kDSA, kECDSA, kEd25519, kSKECDSA, kSKEd25519 };

// One row per accepted type name. A certificate shares the family of its plain key, so both go
// through the same reader of public fields.
struct KeyType {
  std::string_view name;
  Family family;
  bool cert;
  // For the elliptic-curve families: the curve's name in the key, OpenSSL's
  // name for it, and the size of one coordinate in bytes.
  std::string_view curve = {};
  const char* group = nullptr;
  size_t coord = 0;
};

// The coordinate size fixes the exact length of a point. A 521-bit coordinate needs 66 bytes,
// since 65 bytes hold just 520 bits. Rows without a curve leave group null.
constexpr std::array<KeyType, 16> kKeyTypes = {{
    {"ssh-ed25519", Family::kEd25519, false},
    {"ssh-rsa", Family::kRSA, false},
    {"ecdsa-sha2-nistp256", Family::kECDSA, false, "nistp256", "P-256", 32},
    {"ecdsa-sha2-nistp384", Family::kECDSA, false, "nistp384", "P-384", 48},
    {"ecdsa-sha2-nistp521", Family::kECDSA, false, "nistp521", "P-521", 66},
    {"sk-ssh-ed25519@openssh.com", Family::kSKEd25519, false},
    {"sk-ecdsa-sha2-nistp256@openssh.com", Family::kSKECDSA, false, "nistp256", "P-256", 32},
    {"ssh-dss", Family::kDSA, false},
    {"ssh-ed25519-cert-v01@openssh.com", Family::kEd25519, true},
    {"ssh-rsa-cert-v01@openssh.com", Family::kRSA, true},
    {"ecdsa-sha2-nistp256-cert-v01@openssh.com", Family::kECDSA, true, "nistp256", "P-256", 32},
    {"ecdsa-sha2-nistp384-cert-v01@openssh.com", Family::kECDSA, true, "nistp384", "P-384", 48},
    {"ecdsa-sha2-nistp521-cert-v01@openssh.com", Family::kECDSA, true, "nistp521", "P-521", 66},
    {"sk-ssh-ed25519-cert-v01@openssh.com", Family::kSKEd25519, true},
    {"sk-ecdsa-sha2-nistp256-cert-v01@openssh.com", Family::kSKECDSA, true, "nistp256", "P-256", 32},
    {"ssh-dss-cert-v01@openssh.com", Family::kDSA, true},
}};

// Matches the exact name, case included. The pointer goes into the static table, so it stays
// valid; null means the name is unknown.
const KeyType* FindType(std::string_view name) {
  for (const auto& t : kKeyTypes) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

// The smallest RSA modulus OpenSSH accepts.
constexpr size_t kMinRSABits = 1024;

using Reader = WireReader;

// A key check's outcome: empty when fine, else the reason.
using Problem = std::string;

// A positive multiple-precision integer in its minimal form; gives its size
// in bits.
Problem ReadPositiveMpint(Reader& r, std::string_view what, size_t* bits, std::string_view* value) {
  std::string_view v;
  if (!r.String(&v)) return "truncated " + std::string(what);
  // Hands out the bytes as they stand in the blob, including a leading zero that is stripped from
  // v further down.
  if (value) *value = v;
  if (v.empty()) return std::string(what) + " is zero";
  auto b0 = static_cast<unsigned char>(v[0]);
  // The top bit of the first byte is the sign in this encoding.
  if (b0 & 0x80) return std::string(what) + " is negative";
  if (b0 == 0) {
    // A leading zero is right only when it keeps the next byte's top bit from being read as a
    // sign: 00 80 passes, while 00 7f and a lone 00 are refused.
    if (v.size() == 1 || !(static_cast<unsigned char>(v[1]) & 0x80)) {
      return std::string(what) + " has a needless leading zero";
    }
    v.remove_prefix(1);
    b0 = static_cast<unsigned char>(v[0]);
  }
  size_t top = 0;
  while (b0) {
    top++;
    b0 >>= 1;
  }
  // Full bytes after the first, plus the significant bits of the first. For 01 00 01 that is 2 * 8
  // + 1 = 17; for 00 80 the zero is already gone, giving 0 * 8 + 8 = 8.
  if (bits) *bits = (v.size() - 1) * 8 + top;
  return {};
}

// Deleters that let unique_ptr free OpenSSL objects on every return path.
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// True when point (uncompressed form) is a valid public point of the group.
bool PointOnCurve(const char* group, std::string_view point) {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return false;
  // The casts are there because the OSSL_PARAM constructors take non-const pointers. Length 0
  // makes OpenSSL measure the group name itself, so group must be NUL-terminated, which is why the
  // table keeps it as a char pointer.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(group), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                        const_cast<char*>(point.data()), point.size()),
      OSSL_PARAM_construct_end(),
  };
  // EVP_PKEY_fromdata allocates the key into raw, and the unique_ptr takes it over right after
  // success.
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1) return false;
  std::unique_ptr<EVP_PKEY, PkeyFree> key(raw);
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  return check && EVP_PKEY_public_check(check.get()) == 1;
}

// Reads the curve name and then the point. *out is set only after every check has passed, and it
// is a view, not a copy.
Problem ReadPoint(Reader& r, const KeyType& t, std::string_view* out) {
  std::string_view curve, point;
  if (!r.String(&curve)) return "truncated curve name";
  // The curve is named twice, in the key type and again here, and the two must agree.
  if (curve != t.curve) return "curve " + Quote(curve) + " does not match the key type";
  if (!r.String(&point)) return "truncated public point";
  // The uncompressed form is the byte 04 and then both coordinates: 1 + 2 * 32 = 65 bytes for
  // P-256, 133 for P-521. Checking this first keeps other lengths away from OpenSSL.
  if (point.size() != 1 + 2 * t.coord || point[0] != '\x04') return "public point is not in uncompressed form";
  if (!PointOnCurve(t.group, point)) return "public point is not on the curve";
  *out = point;
  return {};
}

// The public fields of a key of type t (after the type name, and after the
// nonce for a certificate), noted in *key.
Problem ReadPublicFields(Reader& r, const KeyType& t, SignerKey* key) {
  using Kind = SignerKey::Kind;
  key->type = t.name;
  key->group = t.group;
  std::string_view v;
  // Each case reads the fields in wire order and leaves the reader just behind them; a certificate
  // goes on reading from there.
  switch (t.family) {
    case Family::kRSA: {
      key->kind = Kind::kRSA;
      size_t bits = 0;
      // The exponent comes before the modulus on the wire, so ints holds them in that order.
      if (auto p = ReadPositiveMpint(r, "exponent", nullptr, &v); !p.empty()) return p;
      key->ints.push_back(v);
      if (auto p = ReadPositiveMpint(r, "modulus", &bits, &v); !p.empty()) return p;
      key->ints.push_back(v);
      // Judged by significant bits and not by bytes, so a 128-byte modulus whose first byte is 7f
      // counts 1023 bits and is refused.
      if (bits < kMinRSABits) return "modulus of " + std::to_string(bits) + " bits is too small";
      return {};
    }
    case Family::kDSA:
      key->kind = Kind::kDSA;
      // The order of this list is the wire order and also the order in ints.
      for (const char* part : {"p", "q", "g", "y"}) {
        if (auto p = ReadPositiveMpint(r, part, nullptr, &v); !p.empty()) return p;
        key->ints.push_back(v);
      }
      return {};
    case Family::kECDSA:
      key->kind = Kind::kECDSA;
      return ReadPoint(r, t, &key->point);
    case Family::kSKECDSA:
      key->kind = Kind::kSKECDSA;
      if (auto p = ReadPoint(r, t, &key->point); !p.empty()) return p;
      if (!r.String(&key->application)) return "truncated application";
      return {};
    case Family::kEd25519:
    case Family::kSKEd25519:
      key->kind = t.family == Family::kEd25519 ? Kind::kEd25519 : Kind::kSKEd25519;
      if (!r.String(&v)) return "truncated public key";
      if (v.size() != 32) return "public key is " + std::to_string(v.size()) + " bytes, not 32";
      key->public_key = v;
      // Only the security-key variant carries an application string after the key, so the reader
      // must not look for one in a plain key.
      if (t.family == Family::kSKEd25519 && !r.String(&key->application)) return "truncated application";
      return {};
  }
  // Every family returns inside the switch, so only a value outside the enum gets here.
  return "unsupported key type";
}

// Declared early because ReadCertificate and ParseKey call each other.
Result<std::string> ParseKey(std::string_view blob, SignerKey* key);

// A string that itself holds a sequence of strings (the principals) or of
// name and data pairs (critical options and extensions).
Problem ReadStringList(Reader& r, std::string_view what) {
  std::string_view list;
  if (!r.String(&list)) return "truncated " + std::string(what);
  // A reader of its own confines the items to the list, so an item length that runs past the
  // list's end is malformed even if the blob goes on. An empty list passes.
  Reader inner(list);
  std::string_view item;
  while (!inner.empty()) {
    if (!inner.String(&item)) return "malformed " + std::string(what);
  }
  return {};
}

// The certificate fields after the type name; blob is the whole
// certificate, whose signature is checked with the authority's key.
Problem ReadCertificate(std::string_view blob, Reader& r, const KeyType& t, SignerKey* key) {
  // The nonce, serial, key id and reserved field are read to move the reader on; their values are
  // not kept.
  std::string_view nonce, s;
  uint64_t u64;
  uint32_t u32;
  if (!r.String(&nonce)) return "truncated nonce";
  if (auto p = ReadPublicFields(r, t, key); !p.empty()) return p;
  if (!r.U64(&u64)) return "truncated serial";
  if (!r.U32(&u32)) return "truncated certificate type";
  if (u32 != 1 && u32 != 2) return "unknown certificate type " + std::to_string(u32);
  if (!r.String(&s)) return "truncated key id";
  if (auto p = ReadStringList(r, "principals"); !p.empty()) return p;
  if (!r.U64(&u64) || !r.U64(&u64)) return "truncated validity";
  if (auto p = ReadStringList(r, "critical options"); !p.empty()) return p;
  if (auto p = ReadStringList(r, "extensions"); !p.empty()) return p;
  if (!r.String(&s)) return "truncated reserved field";
  std::string_view signer;
  if (!r.String(&signer)) return "truncated signature key";
  // Kept apart from key, which describes the certified key; the signature must be checked with the
  // authority's key instead.
  SignerKey authority;
  auto signer_type = ParseKey(signer, &authority);
  if (!signer_type.ok()) return "bad signature key: " + signer_type.error().message();
  // FindType cannot give null here, since ParseKey succeeds only with a name from the table.
  if (FindType(*signer_type)->cert) return "signature key is a certificate";
  // The signature covers everything before it, the authority's key included, so this must be
  // worked out before the signature is read. In a blob of 500 bytes with 100 remaining, the signed
  // part is the first 400.
  std::string_view signed_part = blob.substr(0, blob.size() - r.remaining());
  std::string_view sig;
  if (!r.String(&sig)) return "truncated signature";
  if (auto p = CheckSignature(authority, sig, signed_part); !p.empty()) return "bad signature: " + p;
  return {};
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Splits off the first blank-separated field.
std::string_view NextField(std::string_view* rest) {
  std::string_view s = *rest;
  size_t end = 0;
  while (end < s.size() && !IsBlank(s[end])) end++;
  std::string_view field = s.substr(0, end);
  // The blanks behind the field are dropped too, so the next call starts right on a field:
  // "ssh-rsa  AAAA me" gives "ssh-rsa" and leaves "AAAA me". At the end of the text the field is
  // empty, which callers take as missing.
  size_t next = end;
  while (next < s.size() && IsBlank(s[next])) next++;
  *rest = s.substr(next);
  return field;
}

// An option either must have a quoted value or must have none; valued says which.
struct OptionName {
  std::string_view name;
  bool valued;
};

constexpr std::array<OptionName, 22> kOptions = {{
    {"agent-forwarding", false}, {"cert-authority", false},   {"command", true},
    {"environment", true},       {"expiry-time", true},       {"from", true},
    {"no-agent-forwarding", false}, {"no-port-forwarding", false}, {"no-pty", false},
    {"no-user-rc", false},       {"no-X11-forwarding", false}, {"permitlisten", true},
    {"permitopen", true},        {"port-forwarding", false},  {"principals", true},
    {"pty", false},              {"no-touch-required", false}, {"verify-required", false},
    {"restrict", false},         {"tunnel", true},            {"user-rc", false},
    {"X11-forwarding", false},
}};

// Ignores case, unlike FindType. The sizes are compared first because strncasecmp would otherwise
// let a mere prefix match, and the views need not end in NUL.
const OptionName* FindOption(std::string_view name) {
  for (const auto& o : kOptions) {
    if (o.name.size() == name.size() && strncasecmp(o.name.data(), name.data(), name.size()) == 0) return &o;
  }
  return nullptr;
}

// Parses the options at the start of *line up to the first blank outside
// quotes; on success *line is left at the key type.
Status ParseOptions(std::string_view* line, std::vector<std::string>* out) {
  std::string_view s = *line;
  size_t i = 0;
  for (;;) {
    size_t start = i;
    while (i < s.size() && s[i] != '=' && s[i] != ',' && !IsBlank(s[i])) i++;
    std::string_view name = s.substr(start, i - start);
    // Catches a leading or doubled comma, a comma followed by a blank, and a value without a name.
    if (name.empty()) return Errorf("bad options: empty option");
    const OptionName* known = FindOption(name);
    if (!known) return Errorf("bad options: unknown option {}", Quote(name));
    if (i < s.size() && s[i] == '=') {
      if (!known->valued) return Errorf("bad options: option {} takes no value", Quote(name));
      i++;
      if (i >= s.size() || s[i] != '"') return Errorf("bad options: the value of {} must be in double quotes", Quote(name));
      i++;
      bool closed = false;
      while (i < s.size()) {
        // Only \" is an escape; a backslash before anything else is an ordinary character.
        // Skipping both bytes keeps the escaped quote from closing the value.
        if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '"') {
          i += 2;
          continue;
        }
        if (s[i] == '"') {
          closed = true;
          i++;
          break;
        }
        i++;
      }
      if (!closed) return Errorf("bad options: unterminated quoted value of {}", Quote(name));
      // After the closing quote only a comma, a blank or the end may follow, so from"="a"b and the
      // like cannot slip in as one option.
      if (i < s.size() && s[i] != ',' && !IsBlank(s[i])) {
        return Errorf("bad options: unexpected text after the value of {}", Quote(name));
      }
    } else if (known->valued) {
      return Errorf("bad options: option {} needs a value", Quote(name));
    }
    // Stores the option as written, with its quotes and escapes. Options stored before a later
    // error stay in *out, so a caller should use it only on success.
    out->emplace_back(s.substr(start, i - start));
    if (i >= s.size()) return Errorf("bad options: no key after the options");
    if (IsBlank(s[i])) break;
    // What is left here can only be a comma, since '=', blanks and the end were dealt with above.
    i++;  // the comma
  }
  while (i < s.size() && IsBlank(s[i])) i++;
  if (i >= s.size()) return Errorf("bad options: no key after the options");
  *line = s.substr(i);
  return Ok();
}

}  // namespace

bool IsKeyType(std::string_view name) { return FindType(name) != nullptr; }

namespace {

// The type name inside the blob picks the reader; the name on the line plays no part here. On
// failure key may be partly filled.
Result<std::string> ParseKey(std::string_view blob, SignerKey* key) {
  Reader r(blob);
  std::string_view name;
  if (!r.String(&name)) return Error::New("truncated key blob");
  const KeyType* t = FindType(name);
  if (!t) return Errorf("unknown key type {} in the key blob", Quote(name));
  Problem p = t->cert ? ReadCertificate(blob, r, *t, key) : ReadPublicFields(r, *t, key);
  // Leftover bytes count only when nothing else was wrong, so the first problem is the one
  // reported.
  if (p.empty() && !r.empty()) p = "trailing data after the key";
  if (!p.empty()) return Errorf("invalid {} key: {}", t->name, p);
  return std::string(t->name);
}

}  // namespace

Result<std::string> ParsePublicKeyBlob(std::string_view blob) {
  // Scratch space: the caller wants just the type name, but the shared parser has to note the
  // fields somewhere.
  SignerKey key;
  return ParseKey(blob, &key);
}

Result<AuthorizedKey> ParseAuthorizedKeyLine(std::string_view line) {
  line = TrimSpace(line);
  if (line.empty() || line[0] == '#') return Error::New("no key found");
  AuthorizedKey key;
  std::string_view rest = line;
  // first runs ahead past one field while rest stays at the line's start, so options can be parsed
  // from the beginning if the field is no key type.
  std::string_view first = rest;
  std::string_view first_field = NextField(&first);
  if (!IsKeyType(first_field)) {
    auto opts = ParseOptions(&rest, &key.options);
    if (!opts.ok()) {
      // A word that is neither a key type nor an option list, and that no
      // key type follows: the line names an unknown type.
      std::string_view after = first;
      // Decides which error helps more. For "ssh-foo AAAA" no key type follows, so the type is
      // reported as unknown; for "no-ptyy ssh-rsa AAAA" one does, so the option error stands.
      bool key_follows = IsKeyType(NextField(&after));
      if (!key_follows && first_field.find_first_of("=,\"") == std::string_view::npos &&
          !FindOption(first_field)) {
        return Errorf("unknown key type {}", Quote(first_field));
      }
      return opts.error();
    }
  }
  // Either way rest now starts at the key type, because ParseOptions moved it past the options.
  std::string_view type = NextField(&rest);
  if (!IsKeyType(type)) return Errorf("unknown key type {}", Quote(type));
  std::string_view body = NextField(&rest);
  if (body.empty()) return Errorf("missing key body after {}", type);
  if (!DecodeBase64(body, &key.blob)) return Error::New("key body is not valid base64");
  VN_ASSIGN_OR_RETURN(std::string blob_type, ParsePublicKeyBlob(key.blob));
  // The line's name and the blob's name are separate claims, and a valid blob under the wrong name
  // is refused.
  if (blob_type != type) {
    return Errorf("key type {} does not match the key body's type {}", Quote(type), Quote(blob_type));
  }
  key.type = std::string(type);
  // Everything after the body, inner blanks included; empty when the line has no comment.
  key.comment = std::string(TrimSpace(rest));
  return key;
}

Result<AuthorizedKey> ParseAuthorizedKey(std::string_view text) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a newline empties text, which ends the loop.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    std::string_view trimmed = TrimSpace(line);
    if (trimmed.empty() || trimmed[0] == '#') continue;
    // The first line that is neither blank nor a comment decides the result; if it is bad, its
    // error is returned and later lines are not tried.
    return ParseAuthorizedKeyLine(trimmed);
  }
  return Error::New("no key found");
}

}  // namespace vennic::ssh
