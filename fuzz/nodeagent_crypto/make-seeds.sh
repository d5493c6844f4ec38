#!/bin/sh
# Makes the seed archives (signer permission "QPKG", unit "QM7Signing") of fuzz_verify_zip and fuzz_signature_text, signed by a fuzz-only CA
# whose certificate (fuzz_ca.pem) the target trusts. Run again only to renew the seeds.
# Usage: fuzz/nodeagent_crypto/make-seeds.sh
set -eu
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
ossl() { openssl "$@" 2>/dev/null; }
cat > ext.cnf <<CNF
[signer]
basicConstraints = CA:FALSE
1.3.6.1.4.1.61827.1.1 = DER:31060c0451504b47
CNF
ossl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ca.key
ossl req -x509 -new -key ca.key -subj "/CN=Fuzz CA" -days 36500 \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" -out ca.pem
ossl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out signer.key
ossl req -new -key signer.key -subj "/CN=Fuzz Signer/OU=QM7Signing" -out signer.csr
ossl x509 -req -in signer.csr -CA ca.pem -CAkey ca.key -set_serial 7 -days 36500 \
    -extfile ext.cnf -extensions signer -out signer.pem

# seed NAME EOL FILE...
seed() {
    name=$1 eol=$2
    shift 2
    { printf '2.16.840.1.101.3.4.2.3%b' "$eol"
      for f in "$@"; do printf '%s%b%s%b' "$f" "$eol" "$(openssl dgst -sha512 -binary "$f" | base64 -w0)" "$eol"; done
    } > qm7-signature.txt
    ossl smime -sign -binary -in qm7-signature.txt -signer signer.pem -inkey signer.key -outform DER -out qm7-signature.p7
    rm -f "$name.zip"
    zip -X -q "$name.zip" "$@" qm7-signature.txt qm7-signature.p7
    cp "$name.zip" "$here/corpus/fuzz_verify_zip/$name.zip"
    cp qm7-signature.txt "$here/corpus/fuzz_signature_text/$name.txt"
}
mkdir -p "$here/corpus/fuzz_verify_zip" "$here/corpus/fuzz_signature_text" sub
printf '<manifest><package name="ecu"/></manifest>\n' > manifest.xml
head -c 2000 /dev/urandom > payload.bin
printf 'hello\n' > sub/readme.txt
seed good '\n' manifest.xml payload.bin
seed crlf '\r\n' manifest.xml sub/readme.txt
seed nomanifest '\n' payload.bin
cp ca.pem "$here/fuzz_ca.pem"
