#!/usr/bin/env bash
# Signs a Windows program in place with Authenticode (SHA-256, the certificate chain included)
# through osslsigncode. The build runs it after linking when a code-signing certificate is given.
#
#   sign-windows-program.sh --certificate FILE [--key FILE|URI] [--pkcs11-module MODULE]
#                           [--password-file FILE] [--timestamp-url URL] [--description TEXT]
#                           PROGRAM
#   sign-windows-program.sh --command COMMAND PROGRAM
#
# --certificate  a PKCS#12 file (.p12, .pfx: key, certificate and chain), or a PEM file with the
#                certificate followed by its chain, given with --key, the PEM private key
# --pkcs11-module  the PKCS#11 module of a hardware token or HSM (a .so); --key is then the key's
#                PKCS#11 URI ("pkcs11:token=...;object=...;type=private") and --certificate the
#                PEM certificate with its chain. osslsigncode reaches the token through OpenSSL's
#                PKCS#11 engine (Debian's libengine-pkcs11-openssl)
# --password-file  a file whose first line is the password of the PKCS#12 file or of the key, or
#                the token's PIN; without it, the environment variable VEXLORA_SIGNING_PASSWORD, if
#                set
# --timestamp-url  an RFC 3161 time-stamping server; without one the signature is valid only as
#                long as the certificate is
# --command      a signer of the publisher's own (a cloud signing service's client, a script
#                around it), run with the program's path as its last argument, which signs the
#                file in place; the program must carry a signature afterwards
# The password never appears on a command line: osslsigncode reads it from a file. A program that
# could not be signed is removed, so that no unsigned copy passes for a signed one.
set -euo pipefail

certificate='' key='' password_file='' timestamp_url='' description='' pkcs11_module='' command=''
while [ $# -gt 1 ]; do
    case $1 in
    --certificate) certificate=$2 ;;
    --key) key=$2 ;;
    --pkcs11-module) pkcs11_module=$2 ;;
    --command) command=$2 ;;
    --password-file) password_file=$2 ;;
    --timestamp-url) timestamp_url=$2 ;;
    --description) description=$2 ;;
    *) echo "sign-windows-program.sh: unknown option $1" >&2; exit 2 ;;
    esac
    shift 2
done
program=${1:?usage: sign-windows-program.sh --certificate FILE [options] PROGRAM}
[ -n "$certificate" ] || [ -n "$command" ] ||
    { echo "sign-windows-program.sh: --certificate or --command is required" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "$(basename "$program") could not be signed: $1" >&2
    rm -f "$program"
    exit 1
}

if [ -n "$command" ]; then
    # The command is the setting's text, split into words as a shell splits it.
    if ! sh -c "$command \"\$1\"" signer "$program" >"$work/log" 2>&1; then
        fail "the signing command failed: $(grep -v '^$' "$work/log" | tail -n 3 | tr '\n' ' ')"
    fi
    if ! osslsigncode extract-signature -in "$program" -out "$work/signature" >/dev/null 2>&1; then
        fail "the signing command left it without a signature"
    fi
    echo "$(basename "$program") is signed by the signing command"
    exit 0
fi

arguments=(sign -h sha256)
if [ -n "$pkcs11_module" ]; then
    # osslsigncode 2.5 (Debian 12) loads the engine by its name; naming its file fails there.
    arguments+=(-pkcs11module "$pkcs11_module" -certs "$certificate" -key "$key")
elif [ -n "$key" ]; then
    arguments+=(-certs "$certificate" -key "$key")
else
    arguments+=(-pkcs12 "$certificate")
fi
if [ -n "$password_file" ]; then
    arguments+=(-readpass "$password_file")
elif [ -n "${VEXLORA_SIGNING_PASSWORD+set}" ]; then
    (umask 077 && printf '%s\n' "$VEXLORA_SIGNING_PASSWORD" >"$work/password")
    arguments+=(-readpass "$work/password")
fi
[ -z "$description" ] || arguments+=(-n "$description")
[ -z "$timestamp_url" ] || arguments+=(-ts "$timestamp_url")

if ! osslsigncode "${arguments[@]}" -in "$program" -out "$work/signed" >"$work/log" 2>&1; then
    fail "$(grep -v '^$' "$work/log" | tail -n 3 | tr '\n' ' ')"
fi
cat "$work/signed" >"$program"
if [ -n "$timestamp_url" ]; then
    echo "$(basename "$program") is signed (SHA-256), time-stamped by $timestamp_url"
else
    echo "$(basename "$program") is signed (SHA-256), without a time stamp: the signature holds" \
        "only while the certificate is valid"
fi
