'use strict';
// Keys and release manifests for the tests (and the demo key of scripts/run.sh), signed as
// docs/release-manifest.md says, by Node's own crypto: an implementation apart from the installer's,
// so that each checks the other.
//
// Usage: node tests/release/release-signing.js keygen PRIVATE.pem     writes a P-256 key (mode
//            0600) and prints its public key in the build setting's form
//        node tests/release/release-signing.js sign PRIVATE.pem < BODY > SIGNED
const crypto = require('crypto');
const fs = require('fs');

function publicKeyText(key) {
  return crypto.createPublicKey(key).export({ type: 'spki', format: 'der' }).toString('base64');
}

function keyId(key) {
  const info = crypto.createPublicKey(key).export({ type: 'spki', format: 'der' });
  return crypto.createHash('sha256').update(info).digest('hex').slice(0, 16);
}

// The signed object: the signature line, then the body's bytes as given.
function signedObject(body, privateKey) {
  const bytes = Buffer.from(body);
  const signature = crypto.sign('sha256', bytes, { key: privateKey, dsaEncoding: 'ieee-p1363' });
  const line = `vexlora-signature ecdsa-p256-sha256 ${keyId(privateKey)} ${signature.toString('base64')}\n`;
  return Buffer.concat([Buffer.from(line), bytes]);
}

module.exports = { publicKeyText, keyId, signedObject };

if (require.main === module) {
  const [command, keyFile] = process.argv.slice(2);
  if (command === 'keygen' && keyFile) {
    const { privateKey } = crypto.generateKeyPairSync('ec', { namedCurve: 'P-256' });
    fs.writeFileSync(keyFile, privateKey.export({ type: 'pkcs8', format: 'pem' }), { mode: 0o600 });
    console.log(publicKeyText(privateKey));
  } else if (command === 'sign' && keyFile) {
    const key = crypto.createPrivateKey(fs.readFileSync(keyFile));
    process.stdout.write(signedObject(fs.readFileSync(0), key));
  } else {
    console.error('usage: release-signing.js keygen PRIVATE.pem | sign PRIVATE.pem < BODY');
    process.exit(2);
  }
}
