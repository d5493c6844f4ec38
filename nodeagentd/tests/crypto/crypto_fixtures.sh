#!/bin/sh
# Builds the test PKI of the crypto tests in DIR with the openssl tool:
#   ca        signing CA (also the CA of the TLS and OCSP fixtures)
#   inter     intermediate CA under ca;  client (RSA) under inter;  chain3.pem = client, inter, ca
#   ecclient  EC client certificate under ca
#   client.p12 (password "s3cret", with inter and ca), client-noca.p12 (no CA certificates)
#   signer-*  update signers under ca: good, noauth (no authorisation list), wrongou (unit + "X"),
#             noou, otherperm (a different permission); untrusted: a good signer under otherca
#   ocsp      OCSP responder certificate; index.txt lists ecclient as valid, revoked as revoked
# Usage: crypto_fixtures.sh DIR PERMISSION UNIT
set -eu
# crypto_fixtures.sh server PKI OUT URL: a management server's chain under PKI's ca, in OUT, whose
# certificates name the OCSP responder URL in their AIA:
#   srvinter  intermediate CA under ca;  srvleaf (for 127.0.0.1) under srvinter
#   srvrevoked, srvunknown  more server certificates under srvinter (their status is the responder's)
#   srvchain3.pem = srvleaf, srvinter, ca;  srvleaf-only.pem = srvleaf;  srvnoaia: leaf without AIA
if [ "${1:-}" = server ]; then
    pki=$2 out=$3 url=$4
    cd "$out"
    ossl() { openssl "$@" 2>/dev/null; }
    cat > srv.cnf <<CNF
[inter]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
authorityInfoAccess = OCSP;URI:$url
[leaf]
basicConstraints = CA:FALSE
subjectAltName = IP:127.0.0.1, DNS:localhost
authorityInfoAccess = OCSP;URI:$url
[noaia]
basicConstraints = CA:FALSE
subjectAltName = IP:127.0.0.1, DNS:localhost
CNF
    serial=$(( $(date +%s) % 100000 * 10 ))
    srv() { # NAME ISSUER-PATH SECTION
        serial=$((serial + 1))
        ossl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key"
        ossl req -new -key "$1.key" -subj "/CN=$1" -out "$1.csr"
        ossl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -set_serial "$serial" -days 3 \
            -extfile srv.cnf -extensions "$3" -out "$1.pem"
        rm -f "$1.csr"
    }
    srv srvinter "$pki/ca" inter
    for leaf in srvleaf srvrevoked srvunknown; do srv $leaf srvinter leaf; done
    srv srvnoaia srvinter noaia
    for leaf in srvleaf srvrevoked srvunknown srvnoaia; do cat $leaf.pem srvinter.pem "$pki/ca.pem" > $leaf-chain3.pem; done
    cp srvleaf.pem srvleaf-only.pem
    exit 0
fi
dir=$1 perm=$2 unit=$3
cd "$dir"
ossl() { openssl "$@" 2>/dev/null; }
eckey() { ossl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1"; }
serial=100
# issue NAME ISSUER SUBJECT [EXTENSION-SECTION]  (key NAME.key must exist)
issue() {
    serial=$((serial + 1))
    ossl req -new -key "$1.key" -subj "$3" -out "$1.csr"
    ossl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -set_serial "$serial" -days 3 \
        -extfile ext.cnf -extensions "${4:-leaf}" -out "$1.pem"
    rm -f "$1.csr"
}

hexperm=$(printf '%s' "$perm" | od -An -tx1 | tr -d ' \n')
permlen=$(printf '%s' "$perm" | wc -c)
hexlen() { printf '%02x' "$1"; }
authext="31$(hexlen $((permlen + 2)))0c$(hexlen "$permlen")$hexperm"
otherhex=$(printf '%s' "NOPE" | od -An -tx1 | tr -d ' \n')
cat > ext.cnf <<CNF
[ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
[leaf]
basicConstraints = CA:FALSE
[signer]
basicConstraints = CA:FALSE
keyUsage = digitalSignature
1.3.6.1.4.1.61827.1.1 = DER:$authext
[signer_otherperm]
basicConstraints = CA:FALSE
1.3.6.1.4.1.61827.1.1 = DER:3106$(printf '0c04')$otherhex
[ocsp]
basicConstraints = CA:FALSE
extendedKeyUsage = OCSPSigning
CNF

for ca in ca otherca; do
    eckey $ca.key
    ossl req -x509 -new -key $ca.key -subj "/CN=Test $ca" -days 3 \
        -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" -out $ca.pem
done
eckey inter.key
issue inter ca "/CN=Test Intermediate" ca
ossl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out client.key
issue client inter "/CN=client.test"
cat client.pem inter.pem ca.pem > chain3.pem
eckey ecclient.key
issue ecclient ca "/CN=ecclient.test"
cat inter.pem ca.pem > cas.pem
ossl pkcs12 -export -inkey client.key -in client.pem -certfile cas.pem -passout pass:s3cret -out client.p12
ossl pkcs12 -export -inkey ecclient.key -in ecclient.pem -passout pass:s3cret -out client-noca.p12
cp client.key keyonly.pem
: > empty.pem

for s in good noauth wrongou noou otherperm untrusted; do eckey signer-$s.key; done
issue signer-good ca "/CN=Update Signer/O=Test/OU=$unit" signer
issue signer-noauth ca "/CN=Update Signer/O=Test/OU=$unit" leaf
issue signer-wrongou ca "/CN=Update Signer/O=Test/OU=${unit}X" signer
issue signer-noou ca "/CN=Update Signer/O=Test" signer
issue signer-otherperm ca "/CN=Update Signer/O=Test/OU=$unit" signer_otherperm
issue signer-untrusted otherca "/CN=Update Signer/O=Test/OU=$unit" signer

eckey ocsp.key
issue ocsp ca "/CN=Test OCSP" ocsp
eckey revoked.key
issue revoked ca "/CN=revoked.test"
entry() { # STATUS CERT REVOKED-AT
    s=$(openssl x509 -in "$2" -noout -serial | sed 's/serial=//')
    n=$(openssl x509 -in "$2" -noout -subject -nameopt compat | sed 's/subject=//')
    printf '%s\t%s\t%s\t%s\tunknown\t%s\n' "$1" 301231235959Z "$3" "$s" "$n"
}
{ entry V ecclient.pem ""; entry R revoked.pem 250101000000Z; } > index.txt
