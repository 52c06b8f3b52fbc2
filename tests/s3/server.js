'use strict';
// A real S3 server for the tests, on a free loopback port, with signature checking.
//
// Usage: node --openssl-legacy-provider tests/s3/server.js [--port N] [--directory DIR]
//            [--seed-folder DIR --seed-prefix PREFIX] [--key KEY --cert CERT --ca CA]
// With --seed-folder, every file below DIR is uploaded under PREFIX before the server is ready.
// With --key and --cert (PEM files) the server and its proxy speak HTTPS only; CA is the PEM of
// the authority that signed CERT, trusted by the server's own internal connections.
// Credentials come from S3_TEST_ACCESS_KEY_ID / S3_TEST_SECRET_ACCESS_KEY (the server accepts
// those and rejects any other signature). Once listening it prints one JSON line
// {"ready":true,"port":N,"endpoint":"http://s3.localhost:N"} on standard output, then answers
// JSON commands read line by line from standard input, one JSON line each:
//   {"op":"put","objects":[{"key":K,"size":N,"seed":S} | {"key":K,"text":T} | {"key":K,"file":F}]}
//                    an object may add "signWith":PEM, a P-256 private key file: its bytes are
//                    then a release manifest signed with it (tests/release/release-signing.js),
//                    "flipByte":N: byte N of the bytes (from the end when negative) is changed
//                    last, and "to":"origin": it is written below the static origin's root as
//                    file K
//   {"op":"origin"}  starts nginx as a plain static origin (once) and answers {"ok":true,"port":N};
//                    with "key":K,"cert":C (PEM files) it also speaks HTTPS on "tlsPort"
//   {"op":"originLog"}  answers {"ok":true,"requests":["GET /path 200 if-none-match", ...]}, what
//                    the origin served since the last call
//   {"op":"faults","rules":[{"match":S,"action":A,...}]}   replaces the proxy's fault rules
//   {"op":"stats"}   answers {"ok":true,"stats":{...}} with the proxy's counters, then resets them
//                    ({"op":"stats","port":N}: those of the front on port N; "halted": whether
//                    a "halt" rule has served all it may)
//   {"op":"outage","ms":T}   the proxy drops its connections and refuses new ones for T ms, as a
//                    network that goes away and comes back
//   {"op":"front","key":K,"cert":C,"maxVersion":V}   starts another HTTPS proxy without fault
//                    rules that presents this key and certificate and offers TLS versions up to V
//                    (for example "TLSv1.1"); answers {"ok":true,"port":N}
// It stops when standard input closes.
//
// For test programs that cannot run Node themselves (the Windows tests under Wine):
//   node --openssl-legacy-provider tests/s3/server.js --factory -- COMMAND [ARGS...]
// runs COMMAND with VEXLORA_S3_TEST_FACTORY=http://127.0.0.1:N in its environment and exits with
// its status. At that address each test process starts servers of its own, as the others do
// through standard input; every request is a POST with a JSON body and gets a JSON answer:
//   /servers         starts a server (with its proxy) and answers like the ready line, plus "id";
//                    the body may name its key pair: {"accessKeyId":A,"secretAccessKey":S}, and
//                    files for HTTPS as --key, --cert and --ca do: {"key":K,"cert":C,"ca":A}
//   /servers/ID      runs one of the commands above on that server and answers like it does
//   /servers/ID/stop stops that server
//   /certificates    makes a set of throwaway certificates (tests/support/make_test_certificates.sh)
//                    and answers {"ok":true,"folder":F}, F holding the files that script names
//   /proxies         starts Debian's tinyproxy on a free loopback port, logging every request it
//                    is sent; the body may add lines to its configuration: {"config":"BasicAuth
//                    user password"}; answers {"ok":true,"id":ID,"port":N}
//   /proxies/ID      answers {"ok":true,"requests":["CONNECT host:port", ...]}, the requests that
//                    proxy was sent so far, as "METHOD target"
//   /proxies/ID/stop stops that proxy
// Servers, proxies and certificates a test process leaves behind go with the factory.
//
// Beside the server runs a proxy (its endpoint is "proxyEndpoint" in the ready line) that
// forwards every request and counts connections, full and resumed TLS handshakes, concurrent
// object downloads and the body bytes it served for objects, and records the Range and If-Match
// headers of object requests and every other request as "METHOD /path" ("writes": uploads,
// deletions and HEAD requests). It answers If-Match as S3 does (412 PreconditionFailed when the
// ETag differs), which the server behind it does not. A fault rule applies to requests whose
// decoded path ends with "match" (with "times": N, only to the first N of them; with "method": M,
// only to requests of that method); actions:
//   {"action":"status","status":403,"code":"AccessDenied"}   answers with an S3 error
//   {"action":"cut","after":N}         sends the head and N body bytes, then drops the connection
//   {"action":"nolength"}              forwards the body without Content-Length
//   {"action":"stall","after":N,"ms":T} sends the head and N bytes, then waits T ms before the rest
//                                      (with "inFlight":K, only until K downloads are in flight)
//   {"action":"untokened"}             a listing claims to be truncated but carries no token
//   {"action":"retoken","token":T}     a listing claims to be truncated with token T (without T,
//                                      a new token each time); later listings are answered by the
//                                      proxy with the same page again
//   {"action":"slow","bytesPerSecond":N}  sends the body at about N bytes a second
//   {"action":"drop","after":N,"ms":T} sends the head and N body bytes, then an outage of T ms
//                                      begins (as the "outage" command)
//   {"action":"halt","after":N}        sends N body bytes in all, over every matching request,
//                                      and holds back the rest until the client goes away
//   {"action":"ignorerange"}           the request goes on without Range and If-Match (answer 200)
//   {"action":"relist","key":K,"size":N,"etag":E,"as":A,"lastModified":T}   a listing shows the
//                                      object whose key ends with K with this Size, ETag, key A
//                                      (the server itself cannot hold keys with "." segments)
//                                      and/or LastModified T
//   {"action":"corrupt","at":N}        changes the body byte at offset N of the answer
//   {"action":"ignoreifmatch","etag":E}  the request goes on without If-Match (a Range stays), and
//                                      its answer carries the ETag E
//   {"action":"pages","pages":[["a.bin"],[],["b.bin"]]}   the listing is sent in these pages, each
//                                      listing the objects whose keys end with the names given, in
//                                      that order, each but the last truncated with a new token
//   {"action":"checksum","algorithm":A,"value":V,"type":T,"etag":E,"headers":H,"at":N}   with A,
//                                      an answer of 200 to a request with "x-amz-checksum-mode:
//                                      ENABLED" carries x-amz-checksum-A (crc64nvme, crc32c, crc32,
//                                      sha1 or sha256) with the value V, or the body's own; with T,
//                                      x-amz-checksum-type: T; with E, this ETag; with H (an
//                                      object), these headers too; with N, the byte at offset N
//                                      changed as by "corrupt" (after the checksum is taken)
//   {"action":"corruptbody","at":N}    changes the byte at offset N of the request's body (an
//                                      upload) on its way to the server
// Object requests are recorded with their Range, If-Match and x-amz-checksum-mode headers.

const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const https = require('node:https');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { spawn, spawnSync } = require('node:child_process');

const crypto = require('node:crypto');
const releaseSigning = require('../release/release-signing.js');
const { freePort } = require('../support/free-port.js');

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
const objectController = require('@20minutes/s3rver/lib/controllers/object.js');
const S3Error = require('@20minutes/s3rver/lib/models/error.js');
const authentication = require('@20minutes/s3rver/lib/middleware/authentication.js');
const { DUMMY_ACCOUNT } = require('@20minutes/s3rver/lib/models/account.js');
const { S3Client, PutObjectCommand } = require('@aws-sdk/client-s3');

function argument(name, fallback) {
  const index = process.argv.indexOf(name);
  return index >= 0 ? process.argv[index + 1] : fallback;
}

// nginx serving a folder of its own as a plain static origin (ETags and If-None-Match as nginx
// does them), started on first use, logging each request it answers.
function staticOrigin() {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'vexlora-origin-'));
  const root = path.join(folder, 'root');
  const log = path.join(folder, 'access.log');
  fs.mkdirSync(root);
  let nginx = null;
  let port = 0;
  let tlsPort = 0;
  let logRead = 0;
  return {
    root: () => root,
    async start(tls) {
      if (nginx) return { port, tlsPort };
      port = await freePort();
      tlsPort = tls ? await freePort() : 0;
      const secure = tls ? `
        listen 127.0.0.1:${tlsPort} ssl;
        ssl_certificate ${tls.cert};
        ssl_certificate_key ${tls.key};` : '';
      // Workers of nginx started as root run as nobody unless told otherwise, and could not read
      // this folder.
      const user = process.getuid && process.getuid() === 0 ? 'user root;' : '';
      fs.writeFileSync(path.join(folder, 'nginx.conf'), `${user}
worker_processes 1;
pid ${folder}/nginx.pid;
error_log ${folder}/error.log warn;
events { worker_connections 256; }
http {
    log_format requests '$request_method $uri $status $http_if_none_match';
    access_log ${log} requests;
    client_body_temp_path ${folder}/body;
    proxy_temp_path ${folder}/proxy;
    fastcgi_temp_path ${folder}/fastcgi;
    uwsgi_temp_path ${folder}/uwsgi;
    scgi_temp_path ${folder}/scgi;
    types { }
    default_type application/octet-stream;
    server {
        listen 127.0.0.1:${port};${secure}
        root ${root};
    }
}
`);
      nginx = spawn('nginx', ['-p', folder, '-c', path.join(folder, 'nginx.conf'), '-g', 'daemon off;'],
        { stdio: ['ignore', 'ignore', 'inherit'] });
      for (let tries = 0; tries < 100; ++tries) {
        if (await accepts(port)) return { port, tlsPort };
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
      throw new Error('nginx did not start');
    },
    takeLog() {
      // nginx writes each line whole once a request is answered.
      const text = fs.existsSync(log) ? fs.readFileSync(log, 'utf8') : '';
      const lines = text.slice(logRead).split('\n').filter((line) => line !== '');
      logRead = text.length;
      return lines.map((line) => line.replace(/ -$/, ''));
    },
    stop() {
      if (nginx) nginx.kill('SIGQUIT');
      fs.rmSync(folder, { recursive: true, force: true });
    },
  };
}

function accepts(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1', () => { socket.destroy(); resolve(true); });
    socket.on('error', () => resolve(false));
  });
}

// The same bytes as the C++ tests' fixture: byte i of an object with seed s.
function patternBytes(seed, size) {
  const bytes = Buffer.alloc(size);
  for (let i = 0; i < size; i++) {
    bytes[i] = (seed * 131 + i * 7 + (i >>> 8)) & 0xff;
  }
  return bytes;
}

// A reflected CRC of `width` bits (32 or 64) with the given reversed polynomial, all bits set at
// the start and inverted at the end, as S3's CRC-32, CRC-32C and CRC-64/NVME are; big-endian
// bytes, as S3 sends them in base64. The register is kept as two 32-bit halves, so that objects of
// many megabytes (multipart uploads) are checked in well under a second.
function reflectedCrc(bytes, width, polynomial) {
  const poly = BigInt(polynomial);
  const low = new Uint32Array(256);
  const high = new Uint32Array(256);
  for (let n = 0n; n < 256n; n++) {
    let value = n;
    for (let bit = 0; bit < 8; bit++) value = (value & 1n) ? (value >> 1n) ^ poly : value >> 1n;
    low[Number(n)] = Number(value & 0xffffffffn);
    high[Number(n)] = Number(value >> 32n);
  }
  let lo = 0xffffffff;
  let hi = width === 64 ? 0xffffffff : 0;
  for (const byte of bytes) {
    const index = (lo ^ byte) & 0xff;
    lo = ((lo >>> 8) | ((hi & 0xff) << 24)) ^ low[index];
    hi = (hi >>> 8) ^ high[index];
  }
  const digest = Buffer.alloc(8);
  digest.writeUInt32BE((hi ^ (width === 64 ? 0xffffffff : 0)) >>> 0, 0);
  digest.writeUInt32BE((lo ^ 0xffffffff) >>> 0, 4);
  return digest.subarray(8 - width / 8);
}

const CRCS = {
  crc32: [32, 0xedb88320],
  crc32c: [32, 0x82f63b78],
  crc64nvme: [64, 0x9a6c9329ac4bc9b5n],
};

function checksumOf(algorithm, bytes) {
  if (CRCS[algorithm]) return reflectedCrc(bytes, ...CRCS[algorithm]).toString('base64');
  return require('node:crypto').createHash(algorithm).update(bytes).digest('base64');
}

// Uploads are checked as S3 checks them, which the server itself does not: only a signed request
// may write; the body must have the signed x-amz-content-sha256 (XAmzContentSHA256Mismatch), the
// Content-MD5 and the x-amz-checksum-* value it is sent with (BadDigest); a part of an upload
// begun with x-amz-checksum-algorithm must carry that checksum, and completing it must name each
// part's ETag and checksum as the part was answered (InvalidPart), every part but the last of
// 5 MiB at least (EntityTooSmall). An object keeps the checksum
// it was uploaded with (for a multipart upload, of the whole bytes with x-amz-checksum-type
// FULL_OBJECT, else of the parts' checksums with "-N"), and sends it on a whole GET or HEAD with
// "x-amz-checksum-mode: ENABLED"; a copy gets one over its bytes with x-amz-checksum-algorithm,
// else the source's. AbortMultipartUpload is answered too.
const CHECKSUM_ALGORITHMS = ['crc64nvme', 'crc32c', 'crc32', 'sha1', 'sha256'];

function storeError(code, message, status) {
  const error = new S3Error(code, message);
  if (status !== undefined) error.status = status;
  error.expose = true;
  return error;
}

function readRequest(request) {
  return new Promise((resolve, reject) => {
    const parts = [];
    request.on('data', (chunk) => parts.push(chunk));
    request.on('end', () => resolve(Buffer.concat(parts)));
    request.on('error', reject);
  });
}

// The server's state beside its own: checksums of objects, and uploads in progress.
const uploadState = new WeakMap();
function stateOf(ctx) {
  if (!uploadState.has(ctx.app)) uploadState.set(ctx.app, { objects: new Map(), uploads: new Map() });
  return uploadState.get(ctx.app);
}
const objectName = (ctx) => `${ctx.params.bucket}/${ctx.params.key}`;

function requireSignature(ctx) {
  if (!ctx.state.account) throw storeError('AccessDenied', 'Access Denied');
}

// The one x-amz-checksum-* header of a request, as {algorithm, value}, or null.
function sentChecksum(headers) {
  const sent = CHECKSUM_ALGORITHMS.filter((algorithm) => headers[`x-amz-checksum-${algorithm}`] !== undefined);
  if (sent.length > 1) throw storeError('InvalidRequest', 'Expecting a single x-amz-checksum- header. Multiple checksum Types are not allowed.');
  return sent.length === 0 ? null : { algorithm: sent[0], value: headers[`x-amz-checksum-${sent[0]}`] };
}

// Reads the body of a signed upload and checks it; the request's body is then read from the copy.
async function checkedBody(ctx) {
  requireSignature(ctx);
  const body = await readRequest(ctx.req);
  const declared = ctx.headers['x-amz-content-sha256'];
  if (/^[0-9a-f]{64}$/.test(declared || '') &&
      require('node:crypto').createHash('sha256').update(body).digest('hex') !== declared) {
    throw storeError('XAmzContentSHA256Mismatch', "The provided 'x-amz-content-sha256' header does not match what was computed.", 400);
  }
  const md5 = ctx.headers['content-md5'];
  if (md5 !== undefined && require('node:crypto').createHash('md5').update(body).digest('base64') !== md5) {
    throw storeError('BadDigest', 'The Content-MD5 you specified did not match what we received.');
  }
  const checksum = sentChecksum(ctx.headers);
  if (checksum && checksumOf(checksum.algorithm, body) !== checksum.value) {
    throw storeError('BadDigest', `The ${checksum.algorithm.toUpperCase()} you specified did not match the calculated checksum.`);
  }
  const copy = require('node:stream').Readable.from([body]);
  copy.headers = ctx.req.headers;
  ctx.req = copy;
  return { body, checksum };
}

function checkUploads() {
  const original = { ...objectController };
  objectController.putObject = async (ctx) => {
    const { checksum } = await checkedBody(ctx);
    await original.putObject(ctx);
    const objects = stateOf(ctx).objects;
    if (checksum) objects.set(objectName(ctx), { ...checksum, type: 'FULL_OBJECT' });
    else objects.delete(objectName(ctx));
  };
  objectController.initiateMultipartUpload = async (ctx) => {
    requireSignature(ctx);
    await original.initiateMultipartUpload(ctx);
    const algorithm = (ctx.headers['x-amz-checksum-algorithm'] || '').toLowerCase();
    if (algorithm !== '' && !CHECKSUM_ALGORITHMS.includes(algorithm)) {
      throw storeError('InvalidRequest', `Checksum algorithm ${algorithm} is not supported.`);
    }
    stateOf(ctx).uploads.set(ctx.body.InitiateMultipartUploadResult.UploadId, {
      algorithm: algorithm || null,
      type: ctx.headers['x-amz-checksum-type'] || (algorithm === 'crc64nvme' ? 'FULL_OBJECT' : 'COMPOSITE'),
      parts: new Map(),
    });
  };
  objectController.uploadPart = async (ctx) => {
    const upload = stateOf(ctx).uploads.get(ctx.query.uploadId);
    if (!upload) throw storeError('NoSuchUpload', 'The specified upload does not exist.');
    const { checksum } = await checkedBody(ctx);
    if (upload.algorithm && (!checksum || checksum.algorithm !== upload.algorithm)) {
      throw storeError('InvalidRequest', `Checksum Type mismatch occurred, expected checksum Type: ${upload.algorithm}, actual checksum Type: ${checksum ? checksum.algorithm : 'null'}`);
    }
    await original.uploadPart(ctx);
    upload.parts.set(Number(ctx.query.partNumber), { etag: ctx.response.get('ETag'), checksum });
  };
  objectController.completeMultipartUpload = async (ctx) => {
    requireSignature(ctx);
    const state = stateOf(ctx);
    const upload = state.uploads.get(ctx.query.uploadId);
    if (!upload) throw storeError('NoSuchUpload', 'The specified upload does not exist.');
    const document = (await readRequest(ctx.req)).toString('utf8');
    const listed = (document.match(/<Part>.*?<\/Part>/gs) || []).map((part) => {
      const field = (name) => { const found = new RegExp(`<${name}>(.*?)</${name}>`, 's').exec(part); return found && found[1].replace(/&quot;/g, '"'); };
      return { number: Number(field('PartNumber')), etag: field('ETag'), checksum: upload.algorithm && field(`Checksum${upload.algorithm.toUpperCase()}`) };
    });
    const partFolder = path.join(ctx.store.getResourcePath(ctx.params.bucket, undefined, 'uploads'), ctx.query.uploadId);
    const bytes = [];
    const digests = [];
    for (const [index, part] of listed.entries()) {
      const uploaded = upload.parts.get(part.number);
      const sameEtag = uploaded && part.etag && part.etag.replace(/"/g, '') === uploaded.etag.replace(/"/g, '');
      if (!uploaded || !sameEtag || (upload.algorithm && part.checksum !== uploaded.checksum.value)) {
        throw storeError('InvalidPart', 'One or more of the specified parts could not be found.  The part may not have been uploaded, or the specified entity tag may not match the part\'s entity tag.');
      }
      if (index > 0 && part.number <= listed[index - 1].number) {
        throw storeError('InvalidPartOrder', 'The list of parts was not in ascending order.');
      }
      bytes.push(fs.readFileSync(path.join(partFolder, String(part.number))));
      if (index > 0 && bytes[index - 1].length < 5 * 1024 * 1024) {
        throw storeError('EntityTooSmall', 'Your proposed upload is smaller than the minimum allowed object size.');
      }
      if (upload.algorithm) digests.push(Buffer.from(uploaded.checksum.value, 'base64'));
    }
    let checksum = null;
    if (upload.algorithm) {
      const value = upload.type === 'FULL_OBJECT'
        ? checksumOf(upload.algorithm, Buffer.concat(bytes))
        : `${checksumOf(upload.algorithm, Buffer.concat(digests))}-${listed.length}`;
      const claimed = sentChecksum(ctx.headers);
      if (claimed && (claimed.algorithm !== upload.algorithm || claimed.value !== value)) {
        throw storeError('BadDigest', `The ${upload.algorithm.toUpperCase()} you specified did not match the calculated checksum.`);
      }
      checksum = { algorithm: upload.algorithm, value, type: upload.type };
    }
    const copy = require('node:stream').Readable.from([Buffer.from(document, 'utf8')]);
    copy.headers = ctx.req.headers;
    ctx.req = copy;
    await original.completeMultipartUpload(ctx);
    state.uploads.delete(ctx.query.uploadId);
    if (checksum) state.objects.set(objectName(ctx), checksum);
    else state.objects.delete(objectName(ctx));
  };
  objectController.putObjectCopy = async (ctx) => {
    requireSignature(ctx);
    await original.putObjectCopy(ctx);
    const objects = stateOf(ctx).objects;
    const algorithm = (ctx.headers['x-amz-checksum-algorithm'] || '').toLowerCase();
    const source = decodeURIComponent(ctx.headers['x-amz-copy-source'].replace(/^\//, ''));
    if (algorithm === '') {
      if (objects.has(source)) objects.set(objectName(ctx), objects.get(source));
      else objects.delete(objectName(ctx));
      return;
    }
    const copy = await ctx.store.getObject(ctx.params.bucket, ctx.params.key);
    const bytes = await readRequest(copy.content);
    objects.set(objectName(ctx), { algorithm, value: checksumOf(algorithm, bytes), type: 'FULL_OBJECT' });
  };
  objectController.deleteObject = async (ctx) => {
    requireSignature(ctx);
    await original.deleteObject(ctx);
    stateOf(ctx).objects.delete(objectName(ctx));
  };
  objectController.getObject = async (ctx) => {
    await original.getObject(ctx);
    const checksum = stateOf(ctx).objects.get(objectName(ctx));
    if (checksum && ctx.status === 200 && ctx.headers['x-amz-checksum-mode'] === 'ENABLED') {
      ctx.set(`x-amz-checksum-${checksum.algorithm}`, checksum.value);
      ctx.set('x-amz-checksum-type', checksum.type);
    }
  };
}
checkUploads();

// AbortMultipartUpload, which the server answers as a method it does not allow: checked for its
// signature, then the upload's parts are dropped. Put in front of the server's routes.
function abortUploads(server) {
  const check = authentication();
  server.middleware.splice(server.middleware.length - 1, 0, async (ctx, next) => {
    const match = /^\/([^/]+)\/(.+)$/.exec(ctx.path);
    if (ctx.method !== 'DELETE' || !match || ctx.query.uploadId === undefined) return next();
    ctx.params = { bucket: match[1], key: decodeURIComponent(match[2]) };
    return check(ctx, async () => {
      requireSignature(ctx);
      const uploads = stateOf(ctx).uploads;
      if (!uploads.delete(ctx.query.uploadId)) throw storeError('NoSuchUpload', 'The specified upload does not exist.');
      fs.rmSync(path.join(ctx.store.getResourcePath(match[1], undefined, 'uploads'), ctx.query.uploadId), { recursive: true, force: true });
      ctx.status = 204;
    });
  });
}

// The listing `body` (a whole one, as the server sent it) cut into the pages of a "pages" rule:
// the page a request's continuation token names, truncated with the next page's token unless it
// is the last.
function pagedListing(rule, body, url) {
  const token = new URL(url, 'http://proxy').searchParams.get('continuation-token');
  const index = token ? Number(token.replace('page-', '')) : 0;
  const contents = body.match(/<Contents>.*?<\/Contents>/gs) || [];
  const listed = rule.pages[index].map((name) => contents.find((entry) => {
    const key = /<Key>(.*?)<\/Key>/s.exec(entry);
    return key && key[1].endsWith(name);
  })).filter(Boolean);
  const last = index === rule.pages.length - 1;
  return body.replace(/<Contents>.*?<\/Contents>/gs, '')
    .replace(/<KeyCount>\d+<\/KeyCount>/, `<KeyCount>${listed.length}</KeyCount>`)
    .replace(/<NextContinuationToken>[^<]*<\/NextContinuationToken>/, '')
    .replace(/<IsTruncated>[^<]*<\/IsTruncated>/, `<IsTruncated>${!last}</IsTruncated>` +
      (last ? '' : `<NextContinuationToken>page-${index + 1}</NextContinuationToken>`) + listed.join(''));
}

// A copy of `chunk`, the part of a body from `offset` on, with the byte at `at` changed.
function corrupted(chunk, offset, at) {
  if (at === undefined || at < offset || at >= offset + chunk.length) return chunk;
  const copy = Buffer.from(chunk);
  copy[at - offset] ^= 0xff;
  return copy;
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

// The proxy in front of the server on `target`: {port, tls} where tls holds the options of
// the server's TLS (absent for plain HTTP). `front` holds the proxy's own TLS options.
function startProxy(target, front) {
  const proxy = {
    rules: [],
    stats: null,
    outageTimer: null,
    // Connections dropped and refused until `ms` have passed; then the same port listens again.
    outage(ms) {
      if (this.outageTimer) return;
      const { port } = this.server.address();
      this.server.close();
      this.server.closeAllConnections();
      this.outageTimer = setTimeout(() => {
        this.outageTimer = null;
        this.server.listen(port, '127.0.0.1');
      }, ms);
    },
    resetStats() {
      this.stats = {
        connections: 0, fullHandshakes: 0, resumedHandshakes: 0,
        objectRequests: 0, listRequests: 0, inFlight: 0, maxInFlight: 0, objectBytes: 0,
        objectHeaders: [], writes: [],
      };
    },
  };
  proxy.resetStats();

  const handler = (request, response) => {
    const path = decodeURIComponent(request.url.split('?')[0]);
    const isObject = request.method === 'GET' && !/[?&]list-type=/.test(request.url);
    if (isObject) {
      proxy.stats.objectRequests++;
      proxy.stats.objectHeaders.push({
        key: path, range: request.headers.range ?? null, ifMatch: request.headers['if-match'] ?? null,
        checksumMode: request.headers['x-amz-checksum-mode'] ?? null,
      });
      const write = response.write.bind(response);
      const count = (chunk) => { if (chunk && typeof chunk !== 'function') proxy.stats.objectBytes += chunk.length; };
      response.write = (chunk, ...rest) => { count(chunk); return write(chunk, ...rest); };
      proxy.stats.inFlight++;
      proxy.stats.maxInFlight = Math.max(proxy.stats.maxInFlight, proxy.stats.inFlight);
      let counted = true;
      const done = () => { if (counted) { counted = false; proxy.stats.inFlight--; } };
      // A download ends when its last byte is handed on (before the client can have it, however
      // late TLS reports the write as done), or when its connection closes.
      const end = response.end.bind(response);
      response.end = (chunk, ...rest) => { count(chunk); done(); return end(chunk, ...rest); };
      response.on('close', done);
    } else if (request.method === 'GET') {
      proxy.stats.listRequests++;
    } else {
      proxy.stats.writes.push(`${request.method} ${path}`);
    }
    const rule = proxy.rules.find((candidate) =>
      path.endsWith(candidate.match) && (candidate.method === undefined || candidate.method === request.method) &&
      (candidate.times === undefined || candidate.times > 0));
    if (rule && rule.times !== undefined) rule.times--;
    if (rule && rule.action === 'status') {
      const body = `<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>${rule.code || 'InternalError'}</Code><Message>injected</Message></Error>`;
      response.writeHead(rule.status, { 'Content-Type': 'application/xml', 'Content-Length': Buffer.byteLength(body) });
      response.end(body);
      return;
    }
    const retokened = (body) => {
      rule.pages = (rule.pages || 0) + 1;
      const token = rule.token !== undefined ? rule.token : `page-${rule.pages}`;
      return body.replace(/<IsTruncated>false<\/IsTruncated>/, '<IsTruncated>true</IsTruncated>')
        .replace(/<NextContinuationToken>[^<]*<\/NextContinuationToken>/, '')
        .replace('</IsTruncated>', `</IsTruncated><NextContinuationToken>${token}</NextContinuationToken>`);
    };
    if (rule && rule.action === 'pages' && rule.body !== undefined) {
      const body = pagedListing(rule, rule.body, request.url);
      response.writeHead(200, { 'Content-Type': 'application/xml', 'Content-Length': Buffer.byteLength(body) });
      response.end(body);
      return;
    }
    if (rule && rule.action === 'retoken' && rule.page !== undefined) {
      const body = retokened(rule.page);
      response.writeHead(200, { 'Content-Type': 'application/xml', 'Content-Length': Buffer.byteLength(body) });
      response.end(body);
      return;
    }
    const forwarded = { ...request.headers };
    if (rule && rule.action === 'ignorerange') {
      delete forwarded.range;
      delete forwarded['if-match'];
    }
    if (rule && rule.action === 'ignoreifmatch') delete forwarded['if-match'];
    const forward = (answer) => {
      // A client that goes away before the answer's end leaves the upstream answer unread: its
      // connection would stay open, paused, and the store would never finish closing.
      response.on('close', () => { if (!answer.complete) answer.destroy(); });
      const headers = { ...answer.headers };
      const ifMatch = forwarded['if-match'];
      if (isObject && ifMatch !== undefined && answer.statusCode < 300 && ifMatch !== answer.headers.etag) {
        answer.destroy();
        const body = '<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>PreconditionFailed</Code><Message>At least one of the pre-conditions you specified did not hold</Message></Error>';
        response.writeHead(412, { 'Content-Type': 'application/xml', 'Content-Length': Buffer.byteLength(body) });
        response.end(body);
        return;
      }
      if (rule && rule.action === 'relist') {
        const parts = [];
        answer.on('data', (chunk) => parts.push(chunk));
        answer.on('end', () => {
          const body = Buffer.concat(parts).toString('utf8').replace(/<Contents>.*?<\/Contents>/gs, (contents) => {
            const key = /<Key>(.*?)<\/Key>/s.exec(contents);
            if (!key || !key[1].endsWith(rule.key)) return contents;
            let changed = contents;
            if (rule.size !== undefined) changed = changed.replace(/<Size>\d+<\/Size>/, `<Size>${rule.size}</Size>`);
            if (rule.as !== undefined) changed = changed.replace(/<Key>.*?<\/Key>/s, `<Key>${rule.as}</Key>`);
            if (rule.etag !== undefined) changed = changed.replace(/<ETag>.*?<\/ETag>/s, `<ETag>${rule.etag.replace(/"/g, '&quot;')}</ETag>`);
            if (rule.lastModified !== undefined) changed = changed.replace(/<LastModified>.*?<\/LastModified>/s, `<LastModified>${rule.lastModified}</LastModified>`);
            return changed;
          });
          headers['content-length'] = Buffer.byteLength(body);
          response.writeHead(answer.statusCode, headers);
          response.end(body);
        });
        return;
      }
      if (rule && rule.action === 'pages') {
        const parts = [];
        answer.on('data', (chunk) => parts.push(chunk));
        answer.on('end', () => {
          rule.body = Buffer.concat(parts).toString('utf8');
          const body = pagedListing(rule, rule.body, request.url);
          headers['content-length'] = Buffer.byteLength(body);
          response.writeHead(answer.statusCode, headers);
          response.end(body);
        });
        return;
      }
      if (rule && rule.action === 'ignoreifmatch' && rule.etag !== undefined) headers.etag = rule.etag;
      if (rule && rule.action === 'checksum') {
        const parts = [];
        answer.on('data', (chunk) => parts.push(chunk));
        answer.on('end', () => {
          const body = Buffer.concat(parts);
          if (rule.algorithm !== undefined && answer.statusCode === 200 &&
              request.headers['x-amz-checksum-mode'] === 'ENABLED') {
            headers[`x-amz-checksum-${rule.algorithm}`] = rule.value ?? checksumOf(rule.algorithm, body);
            if (rule.type !== undefined) headers['x-amz-checksum-type'] = rule.type;
          }
          if (rule.etag !== undefined) headers.etag = rule.etag;
          Object.assign(headers, rule.headers || {});
          response.writeHead(answer.statusCode, headers);
          response.end(corrupted(body, 0, rule.at));
        });
        return;
      }
      if (rule && rule.action === 'corrupt') {
        response.writeHead(answer.statusCode, headers);
        let offset = 0;
        answer.on('data', (chunk) => {
          response.write(corrupted(chunk, offset, rule.at));
          offset += chunk.length;
        });
        answer.on('end', () => response.end());
        return;
      }
      if (rule && rule.action === 'nolength') delete headers['content-length'];
      if (rule && rule.action === 'retoken') {
        const parts = [];
        answer.on('data', (chunk) => parts.push(chunk));
        answer.on('end', () => {
          rule.page = Buffer.concat(parts).toString('utf8');
          const body = retokened(rule.page);
          headers['content-length'] = Buffer.byteLength(body);
          response.writeHead(answer.statusCode, headers);
          response.end(body);
        });
        return;
      }
      if (rule && rule.action === 'untokened') {
        const parts = [];
        answer.on('data', (chunk) => parts.push(chunk));
        answer.on('end', () => {
          const body = Buffer.concat(parts).toString('utf8')
            .replace(/<IsTruncated>false<\/IsTruncated>/, '<IsTruncated>true</IsTruncated>')
            .replace(/<NextContinuationToken>[^<]*<\/NextContinuationToken>/, '');
          headers['content-length'] = Buffer.byteLength(body);
          response.writeHead(answer.statusCode, headers);
          response.end(body);
        });
        return;
      }
      response.writeHead(answer.statusCode, headers);
      if (!rule || ['nolength', 'ignorerange', 'ignoreifmatch'].includes(rule.action)) {
        answer.pipe(response);
        return;
      }
      if (rule.action === 'slow') {
        const queued = [];
        let ended = false;
        answer.on('data', (chunk) => queued.push(chunk));
        answer.on('end', () => { ended = true; });
        const step = Math.max(1, Math.floor(rule.bytesPerSecond / 10));
        const timer = setInterval(() => {
          for (let budget = step; budget > 0 && queued.length > 0;) {
            const part = queued[0].subarray(0, budget);
            response.write(part);
            budget -= part.length;
            if (part.length < queued[0].length) queued[0] = queued[0].subarray(part.length);
            else queued.shift();
          }
          if (ended && queued.length === 0) {
            clearInterval(timer);
            response.end();
          }
        }, 100);
        response.on('close', () => clearInterval(timer));
        return;
      }
      if (rule.action === 'drop') {
        let sent = 0;
        let dropped = false;
        // The outage begins once the bytes sent have left, so that each of them reaches the client.
        const drop = () => { proxy.outage(rule.ms || 0); };
        answer.on('data', (chunk) => {
          if (dropped) return;
          const part = chunk.subarray(0, Math.max(0, rule.after - sent));
          sent += part.length;
          if (sent >= rule.after) {
            dropped = true;
            answer.destroy();
            if (part.length > 0) response.write(part, drop);
            else drop();
          } else {
            response.write(part);
          }
        });
        answer.on('end', () => { if (!dropped) response.end(); });
        return;
      }
      if (rule.action === 'halt') {
        rule.served = rule.served || 0;
        let withheld = false;
        answer.on('data', (chunk) => {
          const part = chunk.subarray(0, Math.max(0, rule.after - rule.served));
          rule.served += part.length;
          withheld = withheld || part.length < chunk.length;
          if (part.length > 0) response.write(part);
        });
        answer.on('end', () => { if (!withheld) response.end(); });
        return;
      }
      let sent = 0;
      let held = [];
      answer.on('data', (chunk) => {
        if (sent >= rule.after) {
          held.push(chunk);
          return;
        }
        const part = chunk.subarray(0, rule.after - sent);
        sent += part.length;
        response.write(part);
        if (part.length < chunk.length) held.push(chunk.subarray(part.length));
      });
      answer.on('end', () => {
        if (rule.action === 'cut') {
          response.socket.destroy();
          return;
        }
        const release = () => { for (const chunk of held) response.write(chunk); response.end(); };
        const deadline = Date.now() + (rule.ms || 0);
        const poll = () => {
          if (Date.now() >= deadline || (rule.inFlight && proxy.stats.inFlight >= rule.inFlight)) release();
          else setTimeout(poll, 5);
        };
        poll();
      });
    };
    const upstreamOptions = {
      host: '127.0.0.1', port: target.port, method: request.method, path: request.url, headers: forwarded,
    };
    const upstream = target.tls
      ? https.request({ ...upstreamOptions, ca: target.tls.ca, servername: 's3.localhost' }, forward)
      : http.request(upstreamOptions, forward);
    upstream.on('error', () => response.socket && response.socket.destroy());
    if (rule && rule.action === 'corruptbody') {
      let offset = 0;
      request.on('data', (chunk) => {
        upstream.write(corrupted(chunk, offset, rule.at));
        offset += chunk.length;
      });
      request.on('end', () => upstream.end());
      return;
    }
    request.pipe(upstream);
  };

  if (front) {
    proxy.server = https.createServer({ keepAlive: true, ...front }, handler);
    proxy.server.on('secureConnection', (socket) => {
      if (socket.isSessionReused()) proxy.stats.resumedHandshakes++;
      else proxy.stats.fullHandshakes++;
    });
  } else {
    proxy.server = http.createServer({ keepAlive: true }, handler);
  }
  proxy.server.on('connection', () => { proxy.stats.connections++; });
  return proxy;
}

function listen(server) {
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
}

// Starts one S3 server with its proxy. Resolves to its ready line, its command handlers and a
// function that stops it.
async function startServer(options = {}) {
  const accessKeyId = options.accessKeyId || process.env.S3_TEST_ACCESS_KEY_ID || 'test-access-key';
  const secretAccessKey = options.secretAccessKey || process.env.S3_TEST_SECRET_ACCESS_KEY || 'test-secret-key';
  DUMMY_ACCOUNT.createKeyPair(accessKeyId, secretAccessKey);

  const directory = argument('--directory', fs.mkdtempSync(path.join(os.tmpdir(), 's3-test-')));
  const keyFile = options.key || argument('--key');
  const tls = keyFile && {
    key: fs.readFileSync(keyFile),
    cert: fs.readFileSync(options.cert || argument('--cert')),
    ca: fs.readFileSync(options.ca || argument('--ca')),
  };
  const scheme = tls ? 'https' : 'http';
  const server = new S3rver({
    ...(tls && { key: tls.key, cert: tls.cert }),
    port: Number(argument('--port', '0')),
    address: '127.0.0.1',
    silent: true,
    directory,
    serviceEndpoint: 'localhost',
    configureBuckets: [{ name: BUCKET }],
  });
  abortUploads(server);
  const { port } = await server.run();
  const endpoint = `${scheme}://s3.localhost:${port}`;

  const client = new S3Client({
    endpoint: `${scheme}://127.0.0.1:${port}`,
    forcePathStyle: true,
    ...(tls && { requestHandler: { httpsAgent: new https.Agent({ ca: tls.ca, servername: 's3.localhost' }) } }),
    region: 'us-east-1',
    credentials: { accessKeyId, secretAccessKey },
    // Seeded objects carry no checksum unless a test's fault rule gives them one.
    requestChecksumCalculation: 'WHEN_REQUIRED',
  });

  async function put(object) {
    let body;
    if (object.text !== undefined) body = Buffer.from(object.text, 'utf8');
    else if (object.file !== undefined) body = fs.readFileSync(object.file);
    else body = patternBytes(object.seed || 0, object.size || 0);
    if (object.signWith !== undefined) {
      body = releaseSigning.signedObject(body, crypto.createPrivateKey(fs.readFileSync(object.signWith)));
    }
    if (object.flipByte !== undefined) {
      body = Buffer.from(body);
      body[(object.flipByte + body.length) % body.length] ^= 0x01;
    }
    if (object.to === 'origin') {
      const file = path.join(origin.root(), ...object.key.split('/'));
      fs.mkdirSync(path.dirname(file), { recursive: true });
      fs.writeFileSync(file, body);
      return;
    }
    await client.send(new PutObjectCommand({ Bucket: BUCKET, Key: object.key, Body: body }));
  }

  const seedFolder = argument('--seed-folder');
  if (seedFolder) {
    const prefix = argument('--seed-prefix', '');
    const files = fs.readdirSync(seedFolder, { recursive: true })
      .filter((name) => fs.statSync(path.join(seedFolder, name)).isFile());
    await mapLimited(files, 8, (name) =>
      put({ key: prefix + name.split(path.sep).join('/'), file: path.join(seedFolder, name) }));
  }

  const target = { port, tls };
  const proxy = startProxy(target, tls && { key: tls.key, cert: tls.cert });
  const proxyPort = await listen(proxy.server);
  const fronts = [];
  const origin = staticOrigin();

  const commands = {
    faults: async (command) => { proxy.rules = command.rules || []; },
    stats: async (command) => {
      const counted = command.port ? fronts.find((front) => front.port === command.port) : proxy;
      const stats = {
        ...counted.stats,
        halted: counted.rules.some((rule) => rule.action === 'halt' && (rule.served || 0) >= rule.after),
      };
      counted.resetStats();
      return { stats };
    },
    put: async (command) => mapLimited(command.objects, 16, put),
    outage: async (command) => { proxy.outage(command.ms || 0); },
    origin: async (command) => origin.start(command.key && { key: command.key, cert: command.cert }),
    originLog: async () => ({ requests: origin.takeLog() }),
    front: async (command) => {
      // Versions below TLS 1.2 need the lowest security level of OpenSSL to be offered at all.
      const old = command.maxVersion && command.maxVersion < 'TLSv1.2';
      const front = startProxy(target, {
        key: fs.readFileSync(command.key),
        cert: fs.readFileSync(command.cert),
        ...(command.maxVersion && { minVersion: 'TLSv1', maxVersion: command.maxVersion }),
        ...(old && { ciphers: 'DEFAULT@SECLEVEL=0' }),
      });
      front.port = await listen(front.server);
      fronts.push(front);
      return { port: front.port };
    },
  };

  // Runs one command; never throws.
  async function run(command) {
    try {
      const handler = commands[command.op];
      if (!handler) throw new Error(`unknown op ${command.op}`);
      const extra = (await handler(command)) || {};
      return { ok: true, ...extra };
    } catch (error) {
      return { ok: false, error: String(error && error.message) };
    }
  }

  async function stop() {
    origin.stop();
    for (const running of [proxy, ...fronts]) {
      clearTimeout(running.outageTimer);
      running.server.closeAllConnections();
      running.server.close();
    }
    await server.close();
    fs.rmSync(directory, { recursive: true, force: true });
  }

  const proxyEndpoint = `${scheme}://s3.localhost:${proxyPort}`;
  return { ready: { ready: true, port, endpoint, proxyPort, proxyEndpoint }, run, stop };
}

// Serves one server over standard input and output.
async function serveStandardInput() {
  const server = await startServer();
  process.stdout.write(`${JSON.stringify(server.ready)}\n`);

  const lines = readline.createInterface({ input: process.stdin });
  for await (const line of lines) {
    if (line.trim() === '') continue;
    let command;
    try {
      command = JSON.parse(line);
    } catch (error) {
      process.stdout.write(`${JSON.stringify({ ok: false, error: String(error && error.message) })}\n`);
      continue;
    }
    process.stdout.write(`${JSON.stringify(await server.run(command))}\n`);
  }
  await server.stop();
  process.exit(0);
}

function readBody(request) {
  return new Promise((resolve, reject) => {
    const parts = [];
    request.on('data', (chunk) => parts.push(chunk));
    request.on('end', () => resolve(Buffer.concat(parts).toString('utf8')));
    request.on('error', reject);
  });
}

// A folder of throwaway certificates, made by the tests' own script.
function makeCertificates() {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'vexlora-certificates-'));
  const script = path.join(__dirname, '..', 'support', 'make_test_certificates.sh');
  const made = spawnSync(script, [folder], { stdio: 'ignore' });
  if (made.status !== 0) throw new Error(`${script} failed`);
  return { ready: { folder }, stop: async () => fs.rmSync(folder, { recursive: true, force: true }) };
}

// Debian's tinyproxy on a free loopback port, logging every request it is sent.
async function startTinyproxy(options) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'vexlora-tinyproxy-'));
  const port = await new Promise((resolve) => {
    const probe = net.createServer().listen(0, '127.0.0.1', () => {
      const { port: free } = probe.address();
      probe.close(() => resolve(free));
    });
  });
  const log = path.join(folder, 'tinyproxy.log');
  const config = path.join(folder, 'tinyproxy.conf');
  fs.writeFileSync(config, `Port ${port}\nListen 127.0.0.1\nTimeout 30\nLogFile "${log}"\nLogLevel Connect\n${options.config || ''}\n`);
  const child = spawn('tinyproxy', ['-d', '-c', config], { stdio: 'ignore' });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  for (let waited = 0; ; waited += 50) {
    const accepting = await new Promise((resolve) => {
      const socket = net.connect(port, '127.0.0.1', () => { socket.destroy(); resolve(true); });
      socket.on('error', () => resolve(false));
    });
    if (accepting) break;
    if (waited > 10000) throw new Error('tinyproxy did not start');
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  const requests = () => {
    const text = fs.existsSync(log) ? fs.readFileSync(log, 'utf8') : '';
    return text.split('\n').filter((line) => line.includes('Request (')).map((line) => {
      const request = line.slice(line.indexOf('): ') + 3);
      return request.slice(0, request.lastIndexOf(' '));
    });
  };
  return {
    ready: { port },
    run: async () => ({ ok: true, requests: requests() }),
    stop: async () => {
      child.kill('SIGTERM');
      await exited;
      fs.rmSync(folder, { recursive: true, force: true });
    },
  };
}

// Serves servers over HTTP on loopback while COMMAND runs, then exits with its status.
async function serveFactory(commandLine) {
  // What each kind of request starts, by the first part of its path.
  const kinds = {
    servers: { start: startServer, items: new Map() },
    certificates: { start: async () => makeCertificates(), items: new Map() },
    proxies: { start: startTinyproxy, items: new Map() },
  };
  let nextId = 1;
  const control = http.createServer(async (request, response) => {
    const answer = (status, value) => {
      const body = JSON.stringify(value);
      response.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body), Connection: 'close' });
      response.end(body);
    };
    try {
      const body = await readBody(request);
      const parts = request.url.split('/').filter((part) => part !== '');
      const kind = kinds[parts[0]];
      if (request.method !== 'POST' || !kind || parts.length > 3) {
        answer(404, { ok: false, error: `no such request ${request.method} ${request.url}` });
      } else if (parts.length === 1) {
        const item = await kind.start(body === '' ? {} : JSON.parse(body));
        const id = String(nextId++);
        kind.items.set(id, item);
        answer(200, { ok: true, ...item.ready, id });
      } else if (!kind.items.has(parts[1])) {
        answer(404, { ok: false, error: `no ${parts[0]} ${parts[1]}` });
      } else if (parts[2] === 'stop') {
        await kind.items.get(parts[1]).stop();
        kind.items.delete(parts[1]);
        answer(200, { ok: true });
      } else {
        answer(200, await kind.items.get(parts[1]).run(body === '' ? {} : JSON.parse(body)));
      }
    } catch (error) {
      answer(500, { ok: false, error: String(error && error.message) });
    }
  });
  const controlPort = await new Promise((resolve) => control.listen(0, '127.0.0.1', () => resolve(control.address().port)));

  const child = spawn(commandLine[0], commandLine.slice(1), {
    stdio: 'inherit',
    env: { ...process.env, VEXLORA_S3_TEST_FACTORY: `http://127.0.0.1:${controlPort}` },
  });
  const status = await new Promise((resolve) => {
    child.on('error', (error) => {
      process.stderr.write(`cannot run ${commandLine[0]}: ${error.message}\n`);
      resolve(127);
    });
    child.on('exit', (code, signal) => resolve(code === null ? 128 + (os.constants.signals[signal] || 0) : code));
  });
  control.close();
  await Promise.all(Object.values(kinds).flatMap((kind) => [...kind.items.values()].map((item) => item.stop())));
  process.exit(status);
}

async function main() {
  const separator = process.argv.indexOf('--');
  if (process.argv.includes('--factory') && separator >= 0 && separator + 1 < process.argv.length) {
    await serveFactory(process.argv.slice(separator + 1));
  } else {
    await serveStandardInput();
  }
}

main().catch((error) => {
  process.stderr.write(`s3 test server failed: ${error && error.stack}\n`);
  process.exit(1);
});
