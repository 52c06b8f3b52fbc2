'use strict';
// A real S3 server for the tests, on a free loopback port, with signature checking.
//
// Usage: node --openssl-legacy-provider tests/s3/server.js [--port N] [--directory DIR]
// Credentials come from S3_TEST_ACCESS_KEY_ID / S3_TEST_SECRET_ACCESS_KEY (the server accepts
// those and rejects any other signature). Once listening it prints one JSON line
// {"ready":true,"port":N,"endpoint":"http://s3.localhost:N"} on standard output, then answers
// JSON commands read line by line from standard input, one JSON line each:
//   {"op":"put","objects":[{"key":K,"size":N,"seed":S} | {"key":K,"text":T} | {"key":K,"file":F}]}
// It stops when standard input closes.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');

const BUCKET = process.env.S3_TEST_BUCKET || 'vexlorapp';

// The server signs virtual-hosted requests as if they were path-style ('/<bucket>/<key>');
// real S3 does not include the bucket. Strip it so that correctly signed requests pass.
const v4 = require('@20minutes/s3rver/lib/signature/v4.js');
const originalStringToSign = v4.getStringToSign;
v4.getStringToSign = (canonicalRequest, request) => {
  const host = String(canonicalRequest.headers.host || '');
  const prefix = `/${BUCKET}`;
  if (host.startsWith(`${BUCKET}.s3.`) && canonicalRequest.uri.startsWith(prefix)) {
    const rest = canonicalRequest.uri.slice(prefix.length);
    canonicalRequest = { ...canonicalRequest, uri: rest === '' ? '/' : rest };
  }
  return originalStringToSign(canonicalRequest, request);
};

// The server escapes XML text itself and its XML builder escapes it again; keep one escaping.
const { XMLBuilder } = require('fast-xml-parser');
XMLBuilder.prototype.replaceEntitiesValue = (value) => value;

const S3rver = require('@20minutes/s3rver');
const { DUMMY_ACCOUNT } = require('@20minutes/s3rver/lib/models/account.js');
const { S3Client, PutObjectCommand } = require('@aws-sdk/client-s3');

function argument(name, fallback) {
  const index = process.argv.indexOf(name);
  return index >= 0 ? process.argv[index + 1] : fallback;
}

// The same bytes as the C++ tests' fixture: byte i of an object with seed s.
function patternBytes(seed, size) {
  const bytes = Buffer.alloc(size);
  for (let i = 0; i < size; i++) {
    bytes[i] = (seed * 131 + i * 7 + (i >>> 8)) & 0xff;
  }
  return bytes;
}

async function mapLimited(items, limit, work) {
  let next = 0;
  const runners = Array.from({ length: Math.min(limit, items.length) }, async () => {
    while (next < items.length) {
      const item = items[next++];
      await work(item);
    }
  });
  await Promise.all(runners);
}

async function main() {
  const accessKeyId = process.env.S3_TEST_ACCESS_KEY_ID || 'test-access-key';
  const secretAccessKey = process.env.S3_TEST_SECRET_ACCESS_KEY || 'test-secret-key';
  DUMMY_ACCOUNT.createKeyPair(accessKeyId, secretAccessKey);

  const directory = argument('--directory', fs.mkdtempSync(path.join(os.tmpdir(), 's3-test-')));
  const server = new S3rver({
    port: Number(argument('--port', '0')),
    address: '127.0.0.1',
    silent: true,
    directory,
    serviceEndpoint: 'localhost',
    configureBuckets: [{ name: BUCKET }],
  });
  const { port } = await server.run();
  const endpoint = `http://s3.localhost:${port}`;

  const client = new S3Client({
    endpoint: `http://127.0.0.1:${port}`,
    forcePathStyle: true,
    region: 'us-east-1',
    credentials: { accessKeyId, secretAccessKey },
  });

  async function put(object) {
    let body;
    if (object.text !== undefined) body = Buffer.from(object.text, 'utf8');
    else if (object.file !== undefined) body = fs.readFileSync(object.file);
    else body = patternBytes(object.seed || 0, object.size || 0);
    await client.send(new PutObjectCommand({ Bucket: BUCKET, Key: object.key, Body: body }));
  }

  const commands = {
    put: async (command) => mapLimited(command.objects, 16, put),
  };

  process.stdout.write(`${JSON.stringify({ ready: true, port, endpoint })}\n`);

  const lines = readline.createInterface({ input: process.stdin });
  for await (const line of lines) {
    if (line.trim() === '') continue;
    try {
      const command = JSON.parse(line);
      const handler = commands[command.op];
      if (!handler) throw new Error(`unknown op ${command.op}`);
      await handler(command);
      process.stdout.write(`${JSON.stringify({ ok: true })}\n`);
    } catch (error) {
      process.stdout.write(`${JSON.stringify({ ok: false, error: String(error && error.message) })}\n`);
    }
  }
  await server.close();
  fs.rmSync(directory, { recursive: true, force: true });
  process.exit(0);
}

main().catch((error) => {
  process.stderr.write(`s3 test server failed: ${error && error.stack}\n`);
  process.exit(1);
});
