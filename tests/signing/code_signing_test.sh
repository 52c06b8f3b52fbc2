#!/usr/bin/env bash
# The Windows program's Authenticode signature, checked with osslsigncode against a throwaway
# authority: each way a publisher can give the certificate signs a copy that verifies with the
# chain included, a copy with one byte changed no longer verifies, and a wrong password leaves no
# program behind. With --built-program-roots ROOTS the built program itself must carry a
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

# name | options of the signing script | VEXLORA_SIGNING_PASSWORD
cases=(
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

if [ -n "$built_roots" ]; then
    check "the built program is signed" verifies "$program" "$built_roots" '.'
    grep -m1 'Subject:' "$work/output"
fi

echo "$passed passed, $failures failed"
[ "$failures" -eq 0 ]
