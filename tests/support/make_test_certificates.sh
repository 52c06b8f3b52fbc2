#!/bin/sh
# Makes the tests' throwaway certificate authorities and server certificates in FOLDER with the
# openssl command. Every server certificate shares the key server.key:
#   authority.pem   the authority the tests trust (VEXLORA_S3_CA_FILE)
#   server.pem      for s3.localhost and *.s3.localhost, from the authority
#   other-host.pem  for another host name only, from the authority
#   expired.pem     for s3.localhost, from the authority, no longer valid
#   wrong-usage.pem for s3.localhost, from the authority, for client authentication only
#   untrusted.pem   for s3.localhost, from an authority nobody trusts
# Usage: make_test_certificates.sh FOLDER
set -eu
cd "$1"
names='DNS:s3.localhost,DNS:*.s3.localhost'

# Whether neither half (r, s) of the ECDSA signature of certificate $1 is shorter than 32 bytes.
# About one signature in 64 has a half that is, and Wine's crypt32 takes such a signature for a
# bad one ("invalid certificate"), where Windows and OpenSSL accept it: the tests' certificates
# are signed again until both halves are full.
full_signature() {
    signature=$(openssl asn1parse -in "$1" | tail -n 1 | cut -d: -f1 | tr -d ' ')
    openssl asn1parse -in "$1" -strparse "$signature" |
        awk '/INTEGER/ { sub(/.*l= */, ""); if ($1 + 0 < 32) short = 1 } END { exit short }'
}

authority() {
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$1.key" \
        -out "$1.pem" -days 2 -subj "/CN=Vexlora test $1"
    full_signature "$1.pem" || authority "$1"
}

# sign OUT AUTHORITY DAYS SERIAL EXTENSIONS...: a negative count of days ends the validity
# before it starts.
sign() {
    out=$1 issuer=$2 days=$3 serial=$4
    shift 4
    printf '%s\n' "$@" >"$out.ext"
    openssl x509 -req -in server.csr -CA "$issuer.pem" -CAkey "$issuer.key" -set_serial "$serial" \
        -days "$days" -extfile "$out.ext" -out "$out.pem"
    full_signature "$out.pem" || sign "$out" "$issuer" "$days" "$serial" "$@"
}

{
    authority authority
    authority stranger
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key \
        -out server.csr -subj /CN=s3.localhost
    sign server authority 2 1 "subjectAltName=$names"
    sign other-host authority 2 2 'subjectAltName=DNS:other.example'
    sign expired authority -1 3 "subjectAltName=$names"
    sign untrusted stranger 2 4 "subjectAltName=$names"
    sign wrong-usage authority 2 5 "subjectAltName=$names" 'extendedKeyUsage=clientAuth'
} >/dev/null 2>&1
