#!/bin/sh
# Makes a throwaway code-signing chain in FOLDER with the openssl command:
#   root.pem        the authority a verifier trusts
#   intermediate    an intermediate authority, from the root
#   signer.p12      the signer's key, certificate and the intermediate, under the password in
#                   password.txt
#   signer.pem, chain.pem, signer.key   the same as PEM: the certificate, the certificate followed
#                   by the intermediate, and the key encrypted with the same password
# Usage: make_code_signing_certificates.sh FOLDER
set -eu
mkdir -p "$1"
cd "$1"
umask 077
printf 'throwaway-%s\n' "$(openssl rand -hex 8)" >password.txt

{
    openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -out root.pem -days 7 \
        -subj '/CN=Vexlora test code-signing root' \
        -addext 'basicConstraints=critical,CA:true' -addext 'keyUsage=critical,keyCertSign,cRLSign'
    openssl req -newkey rsa:2048 -nodes -keyout intermediate.key -out intermediate.csr \
        -subj '/CN=Vexlora test code-signing intermediate'
    printf '%s\n' 'basicConstraints=critical,CA:true,pathlen:0' \
        'keyUsage=critical,keyCertSign,cRLSign' >intermediate.ext
    openssl x509 -req -in intermediate.csr -CA root.pem -CAkey root.key -set_serial 1 -days 7 \
        -extfile intermediate.ext -out intermediate.pem
    openssl req -newkey rsa:2048 -nodes -keyout signer.plain.key -out signer.csr \
        -subj '/CN=Vexlora test publisher/O=TARNIQ Team'
    printf '%s\n' 'basicConstraints=critical,CA:false' 'keyUsage=critical,digitalSignature' \
        'extendedKeyUsage=codeSigning' >signer.ext
    openssl x509 -req -in signer.csr -CA intermediate.pem -CAkey intermediate.key -set_serial 2 \
        -days 7 -extfile signer.ext -out signer.pem
    cat signer.pem intermediate.pem >chain.pem
    openssl pkey -in signer.plain.key -aes256 -passout file:password.txt -out signer.key
    openssl pkcs12 -export -inkey signer.plain.key -in signer.pem -certfile intermediate.pem \
        -passout file:password.txt -out signer.p12
    rm -f signer.plain.key ./*.csr ./*.ext root.key intermediate.key
} >/dev/null 2>&1
