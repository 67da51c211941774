#!/usr/bin/env node
// A Node host through the koffi FFI package: the round trip of the eight functions, and the
// failure values.
//
// usage: node roundtrip.js [LIBRARY] [FOLDER]
// LIBRARY defaults to $QARVEX_LIBRARY, else qarvex.dll on Windows and libqarvex.so.1 (then
// libqarvex.so) from the loader's search path elsewhere; the key files go to FOLDER (default: a
// fresh temporary folder).
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const koffi = require('koffi');

function load(library) {
  const candidates = library ? [library]
    : process.platform === 'win32' ? ['qarvex.dll'] : ['libqarvex.so.1', 'libqarvex.so'];
  let lib;
  for (const [index, candidate] of candidates.entries()) {
    try {
      lib = koffi.load(candidate);
      break;
    } catch (error) {
      if (index === candidates.length - 1) throw error;
    }
  }
  // __stdcall is the 32-bit DLL's convention; koffi ignores it where there is only one. A
  // 'const char *' result is copied into a JavaScript string at once, so it outlives the next
  // call that replaces the library's retained text.
  return {
    rsa_SetPuKey: lib.func('uint32_t __stdcall rsa_SetPuKey(const char *pem)'),
    rsa_SetPiKey: lib.func('uint32_t __stdcall rsa_SetPiKey(const char *pem)'),
    rsa_PuEnc: lib.func('const char * __stdcall rsa_PuEnc(uint32_t key, const char *text)'),
    rsa_PiDec: lib.func('const char * __stdcall rsa_PiDec(uint32_t key, const char *base64)'),
    rsa_Sign: lib.func('const char * __stdcall rsa_Sign(uint32_t key, const char *text)'),
    rsa_Check: lib.func(
      'int32_t __stdcall rsa_Check(uint32_t key, const char *text, const char *signature)'),
    rsa_GetKey: lib.func('int32_t __stdcall rsa_GetKey(int32_t bits, const char *publicPath, ' +
                         'const char *privatePath)'),
    rsa_Free: lib.func('int32_t __stdcall rsa_Free(uint32_t key)'),
  };
}

function main() {
  const q = load(process.argv[2] || process.env.QARVEX_LIBRARY);
  const folder = process.argv[3] || fs.mkdtempSync(path.join(os.tmpdir(), 'qarvex-node-'));
  const publicPath = path.join(folder, 'node_public.pem');
  const privatePath = path.join(folder, 'node_private.pem');

  assert.equal(q.rsa_GetKey(2048, publicPath, privatePath), 1, 'rsa_GetKey');
  console.log(`rsa_GetKey(2048) wrote ${publicPath} and ${privatePath}`);
  const missing = path.join(folder, 'missing');
  assert.equal(q.rsa_GetKey(2048, path.join(missing, 'a.pem'), path.join(missing, 'b.pem')), 0,
               'rsa_GetKey into a missing folder');

  const publicPem = fs.readFileSync(publicPath, 'latin1');
  const publicKey = q.rsa_SetPuKey(publicPem);
  const privateKey = q.rsa_SetPiKey(fs.readFileSync(privatePath, 'latin1'));
  assert.ok(publicKey !== 0 && privateKey !== 0 && publicKey !== privateKey, 'import');
  assert.equal(q.rsa_SetPuKey('not a key'), 0, 'import of a text that is no key');
  assert.equal(q.rsa_SetPiKey(publicPem), 0, 'public key imported as private');

  const message = 'Meet me at the harbour at nine.';
  const cipher = q.rsa_PuEnc(publicKey, message);
  assert.equal(cipher.length, 344, 'ciphertext length');
  const second = q.rsa_PuEnc(publicKey, message);
  assert.notEqual(second, cipher, 'the first result was copied before the second call');
  console.log(`rsa_PuEnc  -> ${cipher.slice(0, 40)}... (${cipher.length} Base64 characters)`);
  assert.equal(q.rsa_PiDec(privateKey, cipher), message, 'rsa_PiDec');
  assert.equal(q.rsa_PiDec(privateKey, second), message, 'rsa_PiDec of the second ciphertext');
  console.log(`rsa_PiDec  -> ${message}`);

  const signature = q.rsa_Sign(privateKey, message);
  assert.equal(signature.length, 344, 'signature length');
  assert.equal(q.rsa_Check(publicKey, message, signature), 1, 'rsa_Check');
  assert.equal(q.rsa_Check(publicKey, 'Meet me at the harbour at ten.', signature), 0,
               'rsa_Check of a changed text');
  console.log('rsa_Check  -> 1 for the text, 0 for a changed text');

  // Failure values: "" for a text, 0 for a handle or a flag.
  assert.equal(q.rsa_PuEnc(0, message), '', 'rsa_PuEnc with handle 0');
  assert.equal(q.rsa_PuEnc(publicKey, 'x'.repeat(246)), '', 'rsa_PuEnc of 246 bytes');
  assert.equal(q.rsa_PiDec(privateKey, 'not base64!'), '', 'rsa_PiDec of no ciphertext');
  assert.equal(q.rsa_Sign(publicKey, message), '', 'rsa_Sign with a public key');

  assert.equal(q.rsa_Free(publicKey), 1, 'rsa_Free');
  assert.equal(q.rsa_Free(privateKey), 1, 'rsa_Free');
  assert.equal(q.rsa_Free(publicKey), 0, 'second rsa_Free');
  assert.equal(q.rsa_PuEnc(publicKey, message), '', 'rsa_PuEnc with a freed handle');
  assert.equal(q.rsa_Free(0), 0, 'rsa_Free of handle 0');
  console.log('rsa_Free   -> both handles released; a freed handle is refused');
}

main();
