#!/usr/bin/env node
// An S3-protocol server for the object-storage tests (tests/upload/s3_test.cpp):
// s3rver on a loopback port with a fresh folder and one bucket, and in front
// of it a small gate that does what s3rver leaves out and what real S3 does
// to a presigned request:
//   - checks the SigV4 query signature (s3rver 3.7 checks only the expiry of
//     a V4 URL and takes any signature): a mismatch is 403
//     SignatureDoesNotMatch, an unsigned request 403 AccessDenied;
//   - refuses a PUT sent chunked (501 NotImplemented, naming
//     Transfer-Encoding) or without a length (411 MissingContentLength);
//   - records every request as one JSON line in the record file, before the
//     answer goes out: method, the request target exactly as it arrived (Node
//     keeps it byte for byte), the HTTP version, the raw headers and the
//     status answered.
// Addressing: s3rver's service endpoint is "localhost", so a request to host
// "s3.localhost" is path-style (/bucket/key) and one to
// "<bucket>.s3.localhost" virtual-hosted (/key).
//
//   node s3_server.cjs --dir <empty folder> --record <file> --bucket <name>
//
// The secret is read from ORLANK_S3_SECRET (the access key is s3rver's own,
// S3RVER). Prints {"port":N} on one line once both servers listen; ends when
// its standard input closes (the test that started it is gone) or on SIGTERM.
'use strict';

const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const path = require('path');
const S3rver = require('s3rver');

function args() {
  const out = {};
  const argv = process.argv.slice(2);
  for (let i = 0; i + 1 < argv.length; i += 2) out[argv[i].replace(/^--/, '')] = argv[i + 1];
  for (const need of ['dir', 'record', 'bucket']) {
    if (!out[need]) {
      process.stderr.write(`s3_server: missing --${need}\n`);
      process.exit(2);
    }
  }
  return out;
}

const opts = args();
const secret = process.env.ORLANK_S3_SECRET || 'S3RVER';
const accessKey = 'S3RVER';

// AWS's UriEncode: unreserved bytes kept, every other byte %XX in upper case.
function uriEncode(s) {
  let out = '';
  for (const b of Buffer.from(s, 'utf8')) {
    const c = String.fromCharCode(b);
    out += /[A-Za-z0-9\-._~]/.test(c) ? c : '%' + b.toString(16).toUpperCase().padStart(2, '0');
  }
  return out;
}

function hmac(key, data) {
  return crypto.createHmac('sha256', key).update(data, 'utf8').digest();
}

function s3Error(res, record, status, code, message) {
  const body =
    '<?xml version="1.0" encoding="UTF-8"?>\n' +
    `<Error><Code>${code}</Code><Message>${message}</Message></Error>`;
  record(status);
  res.writeHead(status, { 'Content-Type': 'application/xml', 'Content-Length': Buffer.byteLength(body) });
  res.end(body);
}

// Why the request's signature does not hold, or '' when it does. The
// canonical request is built the way S3 builds it: the path decoded to the
// key and encoded again segment by segment, the query decoded and encoded
// again and sorted, the signed headers as they arrived, an unsigned payload.
function signatureFault(req) {
  const target = req.url;
  const q = target.indexOf('?');
  const rawPath = q < 0 ? target : target.slice(0, q);
  const rawQuery = q < 0 ? '' : target.slice(q + 1);
  const params = [];
  let provided = '';
  const query = {};
  try {
    for (const pair of rawQuery.split('&').filter(Boolean)) {
      const eq = pair.indexOf('=');
      const k = decodeURIComponent(eq < 0 ? pair : pair.slice(0, eq));
      const v = decodeURIComponent(eq < 0 ? '' : pair.slice(eq + 1));
      query[k] = v;
      if (k === 'X-Amz-Signature') provided = v;
      else params.push([uriEncode(k), uriEncode(v)]);
    }
  } catch (e) {
    return 'malformed query';
  }
  if (query['X-Amz-Algorithm'] !== 'AWS4-HMAC-SHA256') return 'not a SigV4 query signature';
  const credential = (query['X-Amz-Credential'] || '').split('/');
  if (credential.length !== 5 || credential[0] !== accessKey) return 'unknown credential';
  let key;
  try {
    key = decodeURIComponent(rawPath);
  } catch (e) {
    return 'malformed path';
  }
  params.sort((a, b) => (a[0] === b[0] ? (a[1] < b[1] ? -1 : 1) : a[0] < b[0] ? -1 : 1));
  const signed = (query['X-Amz-SignedHeaders'] || '').split(';');
  const headerLines = signed.map(h => `${h}:${String(req.headers[h] ?? '').trim().replace(/\s+/g, ' ')}\n`);
  const canonical = [
    req.method,
    key.split('/').map(uriEncode).join('/'),
    params.map(([k, v]) => `${k}=${v}`).join('&'),
    headerLines.join(''),
    signed.join(';'),
    'UNSIGNED-PAYLOAD',
  ].join('\n');
  const scope = credential.slice(1).join('/');
  const toSign = [
    'AWS4-HMAC-SHA256',
    query['X-Amz-Date'] || '',
    scope,
    crypto.createHash('sha256').update(canonical, 'utf8').digest('hex'),
  ].join('\n');
  let k = hmac('AWS4' + secret, credential[1]);
  for (const part of credential.slice(2)) k = hmac(k, part);
  const want = Buffer.from(hmac(k, toSign).toString('hex'));
  const got = Buffer.from(provided);
  if (got.length !== want.length || !crypto.timingSafeEqual(got, want)) return 'signature does not match';
  return '';
}

async function main() {
  fs.mkdirSync(opts.dir, { recursive: true });
  const backend = new S3rver({
    address: '127.0.0.1',
    port: 0,
    silent: true,
    directory: path.resolve(opts.dir),
    serviceEndpoint: 'localhost',
    configureBuckets: [{ name: opts.bucket }],
  });
  const { port: backendPort } = await backend.run();

  const gate = http.createServer((req, res) => {
    const record = status =>
      fs.appendFileSync(
        opts.record,
        JSON.stringify({
          method: req.method,
          target: req.url,
          version: req.httpVersion,
          headers: req.rawHeaders,
          status,
        }) + '\n',
      );
    if (!req.url.includes('X-Amz-Algorithm=')) {
      req.resume();
      return s3Error(res, record, 403, 'AccessDenied', 'Access Denied');
    }
    const fault = signatureFault(req);
    if (fault) {
      req.resume();
      return s3Error(res, record, 403, 'SignatureDoesNotMatch', fault);
    }
    if (req.method === 'PUT' && req.headers['transfer-encoding'] !== undefined) {
      req.resume();
      return s3Error(res, record, 501, 'NotImplemented',
                     'A header you provided implies functionality that is not implemented: Transfer-Encoding');
    }
    if (req.method === 'PUT' && req.headers['content-length'] === undefined) {
      req.resume();
      return s3Error(res, record, 411, 'MissingContentLength', 'You must provide the Content-Length HTTP header.');
    }
    const up = http.request(
      { host: '127.0.0.1', port: backendPort, method: req.method, path: req.url, headers: req.headers },
      answer => {
        record(answer.statusCode);
        res.writeHead(answer.statusCode, answer.rawHeaders);
        answer.pipe(res);
      },
    );
    up.on('error', err => s3Error(res, record, 502, 'BadGateway', String(err.message)));
    req.pipe(up);
  });
  await new Promise(resolve => gate.listen(0, '127.0.0.1', resolve));
  process.stdout.write(JSON.stringify({ port: gate.address().port }) + '\n');

  // Nothing to keep: the test removes the folder. (Closing the servers
  // would wait for their idle keep-alive connections to time out.)
  const stop = () => process.exit(0);
  process.stdin.on('end', stop);
  process.stdin.on('error', stop);
  process.stdin.resume();
  process.on('SIGTERM', stop);
}

main().catch(err => {
  process.stderr.write(`s3_server: ${err.stack || err}\n`);
  process.exit(1);
});
