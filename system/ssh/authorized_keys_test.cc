/*
 * Checks the authorized_keys parser against key files in testdata/keys, against keys generated
 * during the run, and against entries damaged on purpose. Most damaged entries start from
 * Blob::Of, which decodes a real key; a test edits the raw bytes or builds new ones with Str, and
 * Blob::Line encodes them again under the original type word. The result goes to the parser, and
 * refusals are mostly compared by their full message, so rewording a parser error breaks these
 * tests. The security key test goes further and signs a certificate itself with OpenSSL.
 */
#include "system/ssh/authorized_keys.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "system/ssh/testing/keys.h"
#include "testsupport/tempdir.h"

namespace vennic::ssh {
namespace {

std::string Base64(std::string_view raw) {
  // Base64 turns each started group of three bytes into four characters, and EVP_EncodeBlock also
  // writes a closing NUL, hence the extra byte. For 51 raw bytes that is 4 * 17 + 1 = 69; the
  // returned count, 68, leaves the NUL out, and the resize below drops it.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Encodes an SSH wire string: a four-byte length, high byte first, then the bytes themselves.
// "ssh-rsa" becomes 00 00 00 07 followed by its seven letters.
std::string Str(std::string_view s) {
  std::string out;
  uint32_t n = static_cast<uint32_t>(s.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
  out.append(s);
  return out;
}

// Returns an empty list when the directory cannot be opened, which happens if the test runs from
// another working directory; the caller's minimum count turns that into a failure.
std::vector<std::string> KeyFiles() {
  std::vector<std::string> names;
  DIR* d = opendir("testdata/keys");
  if (!d) return names;
  while (auto* e = readdir(d)) {
    std::string n = e->d_name;
    if (n.size() > 4 && n.ends_with(".pub")) names.push_back(n);
  }
  closedir(d);
  return names;
}

// Every public key and certificate ssh-keygen made on this machine parses,
// with its type, blob and comment.
TEST(AuthorizedKeys, ParsesEveryKeyTypeMadeBySSHKeygen) {
  auto files = KeyFiles();
  // Without a minimum, a missing or emptied key directory would let the loop below pass without
  // parsing a key.
  ASSERT_GE(files.size(), 18u);
  std::vector<std::string> types;
  for (const auto& f : files) {
    std::string text = ReadText("testdata/keys/" + f);
    auto key = ParseAuthorizedKey(text);
    ASSERT_TRUE(key.ok()) << f << ": " << key.error().message();
    // The first word of the file is the expected type, so the check does not depend on the file's
    // name.
    std::string type = text.substr(0, text.find(' '));
    EXPECT_EQ(key->type, type) << f;
    EXPECT_TRUE(key->options.empty());
    EXPECT_FALSE(key->comment.empty()) << f;
    types.push_back(key->type);
  }
  // Parsing what is there is not enough: this list fails the test if the sample files stop
  // covering one of these types.
  for (const char* t : {"ssh-ed25519", "ssh-rsa", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384",
                        "ecdsa-sha2-nistp521", "ssh-dss", "sk-ssh-ed25519@openssh.com",
                        "sk-ecdsa-sha2-nistp256@openssh.com", "ssh-ed25519-cert-v01@openssh.com",
                        "ssh-rsa-cert-v01@openssh.com", "ecdsa-sha2-nistp521-cert-v01@openssh.com",
                        "ssh-dss-cert-v01@openssh.com", "sk-ssh-ed25519-cert-v01@openssh.com",
                        "sk-ecdsa-sha2-nistp256-cert-v01@openssh.com"}) {
    EXPECT_NE(std::find(types.begin(), types.end(), t), types.end()) << t;
  }
}

// Keys made right now by this machine's ssh-keygen parse too.
TEST(AuthorizedKeys, ParsesFreshKeysFromSSHKeygen) {
  if (std::system("command -v ssh-keygen >/dev/null 2>&1") != 0) GTEST_SKIP() << "ssh-keygen is not installed";
  testsupport::TempDir dir;
  for (std::string t : {"ed25519", "ecdsa", "rsa"}) {
    std::string path = dir.Join(t);
    // The empty passphrase given with -N keeps ssh-keygen from prompting, which would stall the
    // test.
    std::string cmd = "ssh-keygen -q -N '' -C fresh -t " + t + " -f " + path + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    auto key = ParseAuthorizedKey(ReadText(path + ".pub"));
    EXPECT_TRUE(key.ok()) << t << ": " << (key.ok() ? "" : key.error().message());
  }
}

TEST(AuthorizedKeys, OptionsAndComments) {
  std::string ed = ReadText("testdata/keys/ed25519.pub");
  // The inner find locates the first space and the outer one the second, so the cut falls just
  // before the comment.
  std::string body = ed.substr(0, ed.find(' ', ed.find(' ') + 1));  // type and base64
  struct Case {
    std::string line;
    std::vector<std::string> options;
    std::string comment;
  };
  // Commas and blanks inside double quotes do not split: the from value with its two addresses
  // stays one option, and "A=b c" keeps its space. Options come back as written, with their
  // quotes, backslashes and letter case, while comments lose the blanks around them. A tab
  // separates options from the key as well as a space does, and a trailing carriage return is
  // dropped.
  std::vector<Case> cases = {
      {body, {}, ""},
      {body + "  my laptop ", {}, "my laptop"},
      {"no-pty " + body + " c", {"no-pty"}, "c"},
      {"NO-PTY,restrict " + body, {"NO-PTY", "restrict"}, ""},
      {"command=\"echo \\\"hi there\\\"\",no-port-forwarding " + body,
       {"command=\"echo \\\"hi there\\\"\"", "no-port-forwarding"}, ""},
      {"from=\"10.0.0.0/8,192.0.2.1\",environment=\"A=b c\"\t" + body + " x y",
       {"from=\"10.0.0.0/8,192.0.2.1\"", "environment=\"A=b c\""}, "x y"},
      {"  " + body + "\r", {}, ""},
  };
  for (const auto& c : cases) {
    auto key = ParseAuthorizedKeyLine(c.line);
    ASSERT_TRUE(key.ok()) << c.line << ": " << key.error().message();
    EXPECT_EQ(key->options, c.options) << c.line;
    EXPECT_EQ(key->comment, c.comment) << c.line;
    EXPECT_EQ(key->type, "ssh-ed25519");
  }
}

TEST(AuthorizedKeys, SkipsBlankAndCommentLinesBeforeTheEntry) {
  std::string ed = ReadText("testdata/keys/ed25519.pub");
  auto key = ParseAuthorizedKey("\n# a comment\n   \n" + ed);
  ASSERT_TRUE(key.ok()) << key.error().message();
  EXPECT_EQ(key->type, "ssh-ed25519");
  // Text without an entry is an error rather than an empty success, so a caller cannot mistake it
  // for a key.
  EXPECT_EQ(ParseAuthorizedKey("# only\n\n").error().message(), "no key found");
  EXPECT_EQ(ParseAuthorizedKey("").error().message(), "no key found");
}

// Blob surgery: decode a real key, change it, encode it again.
struct Blob {
  std::string type, b64, raw;
  // Extraction with >> stops at blanks, so the type and the base64 are taken and the comment is
  // left unread.
  static Blob Of(const std::string& file) {
    std::string text = ReadText("testdata/keys/" + file);
    Blob b;
    std::istringstream in(text);
    in >> b.type >> b.b64;
    // A fatal ASSERT needs a function returning void, so a failed decode is recorded here and the
    // blob is still returned.
    EXPECT_TRUE(DecodeBase64(b.b64, &b.raw));
    return b;
  }
  // The type word comes from the file, not from raw, so a test can make the word and the type
  // inside the blob disagree.
  std::string Line(const std::string& raw) const { return type + " " + Base64(raw); }
};

TEST(AuthorizedKeys, RefusesBrokenEntries) {
  Blob ed = Blob::Of("ed25519.pub");
  Blob ec = Blob::Of("ecdsa256.pub");
  Blob rsa = Blob::Of("rsa2048.pub");
  Blob cert = Blob::Of("ed25519-cert.pub");
  Blob sk = Blob::Of("sk-ed25519.pub");

  std::string off_curve = ec.raw;
  // The blob ends with the point's y coordinate. Flipping its lowest bit leaves the lengths right
  // and the point off the curve, so the curve check has to catch it.
  off_curve.back() ^= 0x01;
  std::string compressed = Str("ecdsa-sha2-nistp256") + Str("nistp256") + Str("\x02" + std::string(32, '\x11'));
  // The offset, 4 + 19 + 4 + 8 = 35, skips the length and text of "ecdsa-sha2-nistp256" and of
  // "nistp256". What remains is the real point with its length, now placed behind another curve's
  // name.
  std::string wrong_curve = Str("ecdsa-sha2-nistp256") + Str("nistp384") + ec.raw.substr(4 + 19 + 4 + 8);
  // A 768-bit modulus, well formed but too small.
  std::string small_rsa = Str("ssh-rsa") + Str(std::string("\x01\x00\x01", 3)) + Str(std::string(1, '\0') + std::string(96, '\xc3'));
  // The top bit of an mpint's first byte is its sign, so 0x81 alone is negative. The exponent
  // comes before the modulus in an ssh-rsa blob.
  std::string neg_rsa = Str("ssh-rsa") + Str(std::string("\x81", 1)) + Str(std::string(257, '\x01'));
  std::string short_ed = Str("ssh-ed25519") + Str(std::string(31, 'k'));
  // Ends right after the key bytes, where the application string should begin.
  std::string sk_no_app = Str("sk-ssh-ed25519@openssh.com") + Str(std::string(32, 'k'));
  // The certificate type field sits after type, nonce, key, serial.
  std::string bad_cert_type = cert.raw;
  // The type name and the nonce are 32 bytes each, as is the key, and each has a four-byte length;
  // with the eight-byte serial the offset is 116. The field is a big-endian uint32, so its low
  // byte, the one changed below, is at 119.
  size_t type_at = 4 + 32 + 4 + 32 + 4 + 32 + 8;
  bad_cert_type[type_at + 3] = 7;

  struct Case {
    std::string name, line, reason;
  };
  // The expected reasons also fix how a first word that is not a key type gets reported. "bogus"
  // in front of a real key is an unknown option, whereas "ssh-foo AAAA c" and the lone "garbage",
  // with no key behind them, are unknown key types. A lone "no-pty" is a known option, so there
  // the missing key is the fault. The truncation cases cut inside a particular field, and the
  // message must name that field.
  std::vector<Case> cases = {
      {"unknown type", "ssh-foo AAAA c", "unknown key type \"ssh-foo\""},
      {"lone word", "garbage", "unknown key type \"garbage\""},
      {"missing body", "ssh-ed25519", "missing key body after ssh-ed25519"},
      {"not base64", "ssh-ed25519 AAAA*AAA", "key body is not valid base64"},
      {"bad padding", "ssh-ed25519 " + ed.b64.substr(0, ed.b64.size() - 1), "key body is not valid base64"},
      {"type differs from blob", "ssh-rsa " + ed.b64, "key type \"ssh-rsa\" does not match the key body's type \"ssh-ed25519\""},
      {"truncated", ed.Line(ed.raw.substr(0, ed.raw.size() - 3)), "invalid ssh-ed25519 key: truncated public key"},
      {"trailing data", ed.Line(ed.raw + "x"), "invalid ssh-ed25519 key: trailing data after the key"},
      {"short ed25519", ed.Line(short_ed), "invalid ssh-ed25519 key: public key is 31 bytes, not 32"},
      {"off the curve", ec.Line(off_curve), "invalid ecdsa-sha2-nistp256 key: public point is not on the curve"},
      {"compressed point", ec.Line(compressed), "invalid ecdsa-sha2-nistp256 key: public point is not in uncompressed form"},
      {"wrong curve", ec.Line(wrong_curve), "invalid ecdsa-sha2-nistp256 key: curve \"nistp384\" does not match the key type"},
      {"small rsa", rsa.Line(small_rsa), "invalid ssh-rsa key: modulus of 768 bits is too small"},
      {"negative exponent", rsa.Line(neg_rsa), "invalid ssh-rsa key: exponent is negative"},
      {"truncated rsa", rsa.Line(rsa.raw.substr(0, 100)), "invalid ssh-rsa key: truncated modulus"},
      {"sk without application", sk.Line(sk_no_app), "invalid sk-ssh-ed25519@openssh.com key: truncated application"},
      {"cert type", cert.Line(bad_cert_type), "invalid ssh-ed25519-cert-v01@openssh.com key: unknown certificate type 7"},
      {"cert cut short", cert.Line(cert.raw.substr(0, cert.raw.size() - 40)), "invalid ssh-ed25519-cert-v01@openssh.com key: truncated signature"},
      {"unknown option", "bogus " + ed.Line(ed.raw), "bad options: unknown option \"bogus\""},
      {"unquoted value", "command=ls " + ed.Line(ed.raw), "bad options: the value of \"command\" must be in double quotes"},
      {"unterminated", "command=\"ls " + ed.Line(ed.raw), "bad options: unterminated quoted value of \"command\""},
      {"flag with value", "no-pty=\"x\" " + ed.Line(ed.raw), "bad options: option \"no-pty\" takes no value"},
      {"value missing", "command " + ed.Line(ed.raw), "bad options: option \"command\" needs a value"},
      {"empty option", "no-pty,,pty " + ed.Line(ed.raw), "bad options: empty option"},
      {"options only", "no-pty", "bad options: no key after the options"},
      {"comment only", "# ssh-ed25519 AAAA", "no key found"},
  };
  for (const auto& c : cases) {
    auto key = ParseAuthorizedKeyLine(c.line);
    ASSERT_FALSE(key.ok()) << c.name;
    EXPECT_EQ(key.error().message(), c.reason) << c.name;
  }
}

// Flipping any one character of a real key's body either breaks the body or
// leaves a key of the same type; it is never taken for something else.
TEST(AuthorizedKeys, CorruptedBodiesNeverChangeType) {
  for (const char* f : {"ecdsa256.pub", "ed25519-cert.pub", "sk-ecdsa256-cert.pub"}) {
    Blob b = Blob::Of(f);
    int refused = 0;
    for (size_t i = 0; i < b.raw.size(); i += 7) {
      std::string raw = b.raw;
      // Offset 0 is the top byte of the type name's length, so 19 becomes 0x20000013, far past the
      // end of the blob. Offset 7 falls in the type name, where this bit switches the case of a
      // letter and the name no longer matches the word in front.
      raw[i] ^= 0x20;
      auto key = ParseAuthorizedKeyLine(b.Line(raw));
      if (!key.ok()) {
        refused++;
      } else {
        EXPECT_EQ(key->type, b.type) << f << " byte " << i;
      }
    }
    // Guards against a parser that accepts every change, which the check inside the loop would not
    // notice.
    EXPECT_GT(refused, 0) << f;
  }
}

// A certificate is signed whole: changing any byte of it, or of its
// signature, is refused, whichever kind of authority signed it.
TEST(AuthorizedKeys, CertificatesAreCheckedAgainstTheirSignature) {
  for (const char* f : {"ed25519-cert.pub", "rsa2048-cert.pub", "sk-ecdsa256-cert.pub", "ed25519-cert-by-rsa-sha512.pub",
                        "ed25519-cert-by-rsa-sha256.pub", "ed25519-cert-by-rsa-sha1.pub", "ed25519-cert-by-dsa.pub",
                        "ed25519-cert-by-ecdsa384.pub"}) {
    Blob b = Blob::Of(f);
    // The unchanged blob must parse first; otherwise the refusals below could come from something
    // other than the changed byte.
    ASSERT_TRUE(ParseAuthorizedKeyLine(b.Line(b.raw)).ok()) << f;
    // Starts just past the type name, since a change there would be refused as a type mismatch and
    // say nothing about the signature.
    for (size_t i = 4 + b.type.size(); i < b.raw.size(); i += 11) {
      std::string raw = b.raw;
      raw[i] ^= 0x04;
      EXPECT_FALSE(ParseAuthorizedKeyLine(b.Line(raw)).ok()) << f << " byte " << i;
    }
  }
  // The key id of an ed25519 certificate: type, nonce, key, serial, type.
  Blob cert = Blob::Of("ed25519-cert.pub");
  std::string raw = cert.raw;
  // The sum is 124: 116 bytes up to the certificate type, four for that type and four for the key
  // id's length. This changes the first character of the key id, which leaves the structure
  // intact, so the signature alone can give it away.
  raw[4 + 32 + 4 + 32 + 4 + 32 + 8 + 4 + 4] ^= 0x01;
  EXPECT_EQ(ParseAuthorizedKeyLine(cert.Line(raw)).error().message(),
            "invalid ssh-ed25519-cert-v01@openssh.com key: bad signature: the signature does not verify");
}

// No authority made by a security key can be had here, so one is built by
// hand: an Ed25519 key signs as a security key would (the digest of the
// application, flags, counter and the digest of the certificate).
TEST(AuthorizedKeys, CertificateSignedByASecurityKey) {
  EVP_PKEY* ca = nullptr;
  EVP_PKEY_CTX* gen = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  ASSERT_TRUE(gen && EVP_PKEY_keygen_init(gen) == 1 && EVP_PKEY_keygen(gen, &ca) == 1);
  EVP_PKEY_CTX_free(gen);
  std::string pk(32, '\0');
  size_t pk_len = pk.size();
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(ca, reinterpret_cast<unsigned char*>(pk.data()), &pk_len), 1);
  // A security key's blob has the application after the public key; "ssh:" must be the same text
  // that is hashed into the signed message below.
  std::string ca_blob = Str("sk-ssh-ed25519@openssh.com") + Str(pk) + Str("ssh:");

  // Everything of a real certificate up to its signature key.
  Blob cert = Blob::Of("ed25519-cert.pub");
  size_t at = 0;
  // Reads a big-endian length at the cursor and moves past it and its content. There is no bounds
  // check, so it suits only an intact certificate, and the calls below must follow the field order
  // exactly.
  auto skip_string = [&] {
    uint32_t n = 0;
    for (int i = 0; i < 4; i++) n = (n << 8) | static_cast<unsigned char>(cert.raw[at + i]);
    at += 4 + n;
  };
  skip_string();  // type
  skip_string();  // nonce
  skip_string();  // key
  at += 8 + 4;    // serial, certificate type
  skip_string();  // key id
  skip_string();  // principals
  at += 16;       // validity
  skip_string();  // critical options
  skip_string();  // extensions
  skip_string();  // reserved
  // The cursor now stands at the original signature key, which is replaced by the new one. The
  // signature covers everything up to and including that key, so this string is both signed and
  // sent.
  std::string signed_part = cert.raw.substr(0, at) + Str(ca_blob);

  auto sha256 = [](std::string_view d) {
    unsigned char out[32];
    EVP_Digest(d.data(), d.size(), out, nullptr, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char*>(out), 32);
  };
  auto signature = [&](unsigned char flags, std::string_view data) {
    std::string counter("\x00\x00\x00\x07", 4);
    // 32 + 1 + 4 + 32 = 69 bytes, the same layout CheckSignature rebuilds.
    std::string message = sha256("ssh:") + std::string(1, static_cast<char>(flags)) + counter + sha256(data);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::string sig(64, '\0');
    size_t len = sig.size();
    // Ed25519 does its own hashing, so no digest is named and the message is signed in one call.
    EXPECT_EQ(EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, ca), 1);
    EXPECT_EQ(EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()),
              1);
    EVP_MD_CTX_free(ctx);
    // The flags and counter follow the signature in the clear, because the verifier needs them to
    // rebuild the signed message.
    return Str("sk-ssh-ed25519@openssh.com") + Str(sig) + std::string(1, static_cast<char>(flags)) + counter;
  };
  EXPECT_TRUE(ParseAuthorizedKeyLine(cert.Line(signed_part + Str(signature(0x01, signed_part)))).ok());
  // The flags are part of what is signed.
  std::string tampered = signature(0x01, signed_part);
  // The counter fills the last four bytes, so the flags byte is the fifth from the end. The blob
  // still parses, and just the rebuilt message differs.
  tampered[tampered.size() - 5] = 0x05;
  EXPECT_EQ(ParseAuthorizedKeyLine(cert.Line(signed_part + Str(tampered))).error().message(),
            "invalid ssh-ed25519-cert-v01@openssh.com key: bad signature: the signature does not verify");
  EVP_PKEY_free(ca);
}

TEST(AuthorizedKeys, Base64IsStrict) {
  std::string out;
  EXPECT_TRUE(DecodeBase64("aGk=", &out));
  EXPECT_EQ(out, "hi");
  EXPECT_TRUE(DecodeBase64("", &out));
  // In order: missing padding, padding too early in two places, text after the padding, a blank
  // inside, and a trailing newline. A lenient decoder would take some of these, giving one key
  // several spellings.
  for (const char* bad : {"aGk", "a=Gk", "aG=k", "aGk=aGk=", "aG k", "aGk\n"}) {
    EXPECT_FALSE(DecodeBase64(bad, &out)) << bad;
  }
}

}  // namespace
}  // namespace vennic::ssh
