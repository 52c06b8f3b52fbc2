#!/usr/bin/env bash
# The Windows program's Authenticode signature, checked with osslsigncode against a throwaway
# authority: each way a publisher can give the certificate (a PKCS#12 or PEM file, a key in a
# PKCS#11 token, stood in for by SoftHSM2, or a signing command of the publisher's own) signs a
# copy that verifies with the chain included, a copy with one byte changed no longer verifies,
# and a wrong password or PIN, or a signer that fails or signs nothing, leaves no program behind. With --built-program-roots ROOTS the built program itself must carry a
# signature that verifies against ROOTS.
#   code_signing_test.sh PROGRAM [--built-program-roots ROOTS]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
sign=$here/../../scripts/sign-windows-program.sh
program=$1
built_roots=${3:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0 passed=0

# check / refuse NAME COMMAND...: the command must succeed / fail; its output is shown only then
check() {
    if "${@:2}" >"$work/output" 2>&1; then
        passed=$((passed + 1))
    else
        echo "FAILED: $1" >&2; cat "$work/output" >&2; failures=$((failures + 1))
    fi
}
refuse() {
    if "${@:2}" >"$work/output" 2>&1; then
        echo "FAILED: $1 (it succeeded)" >&2; cat "$work/output" >&2; failures=$((failures + 1))
    else
        passed=$((passed + 1))
    fi
}
verifies() {  # verifies FILE ROOTS SIGNER: the signature holds and names SIGNER
    local output
    output=$(osslsigncode verify -in "$1" -CAfile "$2" 2>&1)
    local status=$?
    echo "$output"
    [ "$status" -eq 0 ] && grep -q 'Signature verification: ok' <<<"$output" &&
        grep -q "Subject: .*$3" <<<"$output" &&
        grep -q 'Message digest algorithm *: SHA256' <<<"$output"
}
change_one_byte() {  # change_one_byte FILE: flips a byte in the middle of the program's code
    local offset=$(($(stat -c %s "$1") / 3))
    local byte
    byte=$(od -An -tu1 -j "$offset" -N1 "$1" | tr -d ' ')
    printf "$(printf '\\%03o' $(((byte + 1) % 256)))" |
        dd of="$1" bs=1 seek="$offset" conv=notrunc status=none
}

"$here/make_code_signing_certificates.sh" "$work/certificates" || exit 1
certificates=$work/certificates
# The built program may be signed already; each case starts from the same unsigned copy.
if ! osslsigncode remove-signature -in "$program" -out "$work/unsigned.exe" >/dev/null 2>&1; then
    cp "$program" "$work/unsigned.exe"
fi
refuse "an unsigned program does not verify" \
    osslsigncode verify -in "$work/unsigned.exe" -CAfile "$certificates/root.pem"

# A hardware token stood in for by SoftHSM2, holding the signer's key; the PIN in a file.
export SOFTHSM2_CONF=$work/softhsm2.conf
mkdir -p "$work/tokens"
printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' \
    "$work/tokens" >"$SOFTHSM2_CONF"
pkcs11_module=/usr/lib/softhsm/libsofthsm2.so
token_uri='pkcs11:token=vexlora-test;object=signer;type=private'
echo 4711 >"$work/pin.txt"
echo 1234 >"$work/wrong-pin.txt"
openssl pkey -in "$certificates/signer.key" -passin "file:$certificates/password.txt" \
    -out "$work/signer.pk8" || exit 1
softhsm2-util --init-token --free --label vexlora-test --pin 4711 --so-pin 8472 >/dev/null || exit 1
softhsm2-util --import "$work/signer.pk8" --token vexlora-test --label signer --id 01 \
    --pin 4711 >/dev/null || exit 1
rm "$work/signer.pk8"

# A signer of the publisher's own, as a cloud signing service's client would be: it signs the
# file it is given in place.
cat >"$work/signer.sh" <<SIGNER
#!/bin/sh
osslsigncode sign -h sha256 -pkcs12 "$certificates/signer.p12" -readpass "$certificates/password.txt" \\
    -in "\$1" -out "\$1.signed" && mv "\$1.signed" "\$1"
SIGNER
chmod +x "$work/signer.sh"

# name | options of the signing script | VEXLORA_SIGNING_PASSWORD
cases=(
    "PKCS#11 token|--certificate $certificates/chain.pem --pkcs11-module $pkcs11_module --key $token_uri --password-file $work/pin.txt|"
    "PKCS#11 token with the PIN in the environment|--certificate $certificates/chain.pem --pkcs11-module $pkcs11_module --key $token_uri|4711"
    "a signing command|--command $work/signer.sh|"
    "PKCS#12 with a password file|--certificate $certificates/signer.p12 --password-file $certificates/password.txt|"
    "PKCS#12 with the password in the environment|--certificate $certificates/signer.p12|$(cat "$certificates/password.txt")"
    "PEM chain and encrypted key|--certificate $certificates/chain.pem --key $certificates/signer.key --password-file $certificates/password.txt|"
)
for row in "${cases[@]}"; do
    IFS='|' read -r name options password <<<"$row"
    copy=$work/signed.exe
    cp "$work/unsigned.exe" "$copy"
    # shellcheck disable=SC2086
    if [ -n "$password" ]; then
        check "$name: signs" env VEXLORA_SIGNING_PASSWORD="$password" "$sign" $options "$copy"
    else
        check "$name: signs" env -u VEXLORA_SIGNING_PASSWORD "$sign" $options "$copy"
    fi
    check "$name: verifies with the chain included" \
        verifies "$copy" "$certificates/root.pem" 'Vexlora test publisher'
    refuse "$name: does not verify against another authority" \
        osslsigncode verify -in "$copy" -CAfile "$certificates/intermediate.pem"
    change_one_byte "$copy"
    refuse "$name: a changed byte breaks the signature" \
        verifies "$copy" "$certificates/root.pem" 'Vexlora test publisher'
done

copy=$work/wrong-password.exe
cp "$work/unsigned.exe" "$copy"
refuse "a wrong password does not sign" env VEXLORA_SIGNING_PASSWORD=wrong \
    "$sign" --certificate "$certificates/signer.p12" "$copy"
refuse "a program that could not be signed is not left behind" test -e "$copy"

# name | options of the signing script that cannot sign
unsigned_cases=(
    "a wrong PIN|--certificate $certificates/chain.pem --pkcs11-module $pkcs11_module --key $token_uri --password-file $work/wrong-pin.txt"
    "a signing command that fails|--command false"
    "a signing command that signs nothing|--command true"
)
for row in "${unsigned_cases[@]}"; do
    IFS='|' read -r name options <<<"$row"
    copy=$work/unsigned-case.exe
    cp "$work/unsigned.exe" "$copy"
    # shellcheck disable=SC2086
    refuse "$name: does not sign" env -u VEXLORA_SIGNING_PASSWORD "$sign" $options "$copy"
    refuse "$name: leaves no program behind" test -e "$copy"
done

if [ -n "$built_roots" ]; then
    check "the built program is signed" verifies "$program" "$built_roots" '.'
    grep -m1 'Subject:' "$work/output"
fi

echo "$passed passed, $failures failed"
[ "$failures" -eq 0 ]
