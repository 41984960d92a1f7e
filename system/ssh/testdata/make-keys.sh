#!/usr/bin/env bash
# Regenerates the public keys under keys/ with this machine's ssh-keygen.
# Security-key types need a FIDO device to be made, so their public keys are
# built by hand from an ed25519 and a nistp256 key (same wire form as the
# device would give), then signed by ssh-keygen like the others.
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
out=keys
rm -f "$out"/*
gen() { ssh-keygen -q -N '' -C "$1" -f "$work/$1" "${@:2}"; cp "$work/$1.pub" "$out/$1.pub"; }
gen ed25519 -t ed25519
gen ecdsa256 -t ecdsa -b 256
gen ecdsa384 -t ecdsa -b 384
gen ecdsa521 -t ecdsa -b 521
gen rsa2048 -t rsa -b 2048
gen rsa1024 -t rsa -b 1024
gen dsa -t dsa
gen ca-ed25519 -t ed25519
gen ca-rsa -t rsa -b 2048
gen ca-dsa -t dsa
gen ca-ecdsa384 -t ecdsa -b 384
python3 - "$work" "$out" <<'PY'
import base64, struct, sys
work, out = sys.argv[1], sys.argv[2]
def s(b): return struct.pack(">I", len(b)) + b
def fields(path):
    data = base64.b64decode(open(path).read().split()[1])
    parts = []
    while data:
        n = struct.unpack(">I", data[:4])[0]; parts.append(data[4:4+n]); data = data[4+n:]
    return parts
_, pk = fields(f"{work}/ed25519.pub")
blob = s(b"sk-ssh-ed25519@openssh.com") + s(pk) + s(b"ssh:")
open(f"{out}/sk-ed25519.pub", "w").write("sk-ssh-ed25519@openssh.com " + base64.b64encode(blob).decode() + " sk-ed25519\n")
_, curve, q = fields(f"{work}/ecdsa256.pub")
blob = s(b"sk-ecdsa-sha2-nistp256@openssh.com") + s(curve) + s(q) + s(b"ssh:")
open(f"{out}/sk-ecdsa256.pub", "w").write("sk-ecdsa-sha2-nistp256@openssh.com " + base64.b64encode(blob).decode() + " sk-ecdsa256\n")
PY
for k in ed25519 ecdsa256 ecdsa384 ecdsa521 rsa2048 dsa sk-ed25519 sk-ecdsa256; do
  cp "$out/$k.pub" "$work/$k-c.pub"
  ssh-keygen -q -s "$work/ca-ed25519" -I "$k-id" -n app,owner -V +520w "$work/$k-c.pub"
  cp "$work/$k-c-cert.pub" "$out/$k-cert.pub"
done
# Certificates signed by other kinds of authority: RSA with each signature
# algorithm, DSA, ECDSA.
signed_by() {
  cp "$out/ed25519.pub" "$work/$1.pub"
  ssh-keygen -q -s "$work/$2" -I "$1" -n app -V +520w "${@:3}" "$work/$1.pub"
  cp "$work/$1-cert.pub" "$out/ed25519-cert-by-$1.pub"
}
signed_by rsa-sha512 ca-rsa
signed_by rsa-sha256 ca-rsa -t rsa-sha2-256
signed_by rsa-sha1 ca-rsa -t ssh-rsa
signed_by dsa ca-dsa
signed_by ecdsa384 ca-ecdsa384
