// The jobs of the qarvex benchmark done by Node's built-in crypto, on the same keys and text.
//
//   node --security-revert=CVE-2023-46809 peers.mjs KEYS OUT.json
//
// Writes {"version", "openssl", "results": {"<operation>/<bits>": microseconds}}. Each figure is
// the median of several batches of the process CPU time per call; every job includes its
// Base64 work. PKCS #1 v1.5 decryption needs the security revert named above in Node 20 and
// later; without it the decryption figures are left out.
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const [keys, out] = process.argv.slice(2);
const TEXT = Buffer.from('Transfer 1250.00 to account 4711-0815, reference Q-2026-12-14.');
const SIZES = [1024, 2048, 3072, 4096];
const PKCS1 = crypto.constants.RSA_PKCS1_PADDING;

function cpuMicros() {
  const usage = process.cpuUsage();
  return usage.user + usage.system;
}

function medianUs(job, batches = 7, batchMicros = 50000) {
  job();
  let count = 0;
  const start = cpuMicros();
  while (cpuMicros() - start < batchMicros / 5) {
    job();
    count += 1;
  }
  const perBatch = Math.max(1, count * 5);
  const samples = [];
  for (let b = 0; b < batches; b += 1) {
    const t0 = cpuMicros();
    for (let i = 0; i < perBatch; i += 1) job();
    samples.push((cpuMicros() - t0) / perBatch);
  }
  samples.sort((x, y) => x - y);
  return samples[Math.floor(samples.length / 2)];
}

const results = {};
for (const bits of SIZES) {
  const pubPem = fs.readFileSync(path.join(keys, `rsa${bits}.pub.pem`));
  const privPem = fs.readFileSync(path.join(keys, `rsa${bits}.pem`));
  const pub = crypto.createPublicKey(pubPem);
  const priv = crypto.createPrivateKey(privPem);
  const ciphertext = crypto.publicEncrypt({ key: pub, padding: PKCS1 }, TEXT).toString('base64');
  const signature = crypto.sign('sha256', TEXT, priv).toString('base64');
  const jobs = {
    public_import: () => crypto.createPublicKey(pubPem),
    private_import: () => crypto.createPrivateKey(privPem),
    encrypt: () => crypto.publicEncrypt({ key: pub, padding: PKCS1 }, TEXT).toString('base64'),
    decrypt: () =>
      crypto.privateDecrypt({ key: priv, padding: PKCS1 }, Buffer.from(ciphertext, 'base64')),
    sign: () => crypto.sign('sha256', TEXT, priv).toString('base64'),
    verify: () => crypto.verify('sha256', TEXT, pub, Buffer.from(signature, 'base64')),
    import_sign_free: () =>
      crypto.sign('sha256', TEXT, crypto.createPrivateKey(privPem)).toString('base64'),
    import_encrypt_free: () =>
      crypto
        .publicEncrypt({ key: crypto.createPublicKey(pubPem), padding: PKCS1 }, TEXT)
        .toString('base64'),
  };
  for (const [name, job] of Object.entries(jobs)) {
    try {
      results[`${name}/${bits}`] = medianUs(job);
    } catch {
      // Refused by this Node (PKCS #1 v1.5 decryption without the revert): no figure.
    }
  }
}

const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'qarvex-node-'));
const times = [];
for (let run = 0; run < 21; run += 1) {
  const t0 = cpuMicros();
  const { publicKey, privateKey } = crypto.generateKeyPairSync('rsa', {
    modulusLength: 2048,
    publicKeyEncoding: { type: 'spki', format: 'pem' },
    privateKeyEncoding: { type: 'pkcs1', format: 'pem' },
  });
  fs.writeFileSync(path.join(folder, 'generated.pub.pem'), publicKey);
  fs.writeFileSync(path.join(folder, 'generated.pem'), privateKey);
  times.push(cpuMicros() - t0);
}
fs.rmSync(folder, { recursive: true, force: true });
times.sort((x, y) => x - y);
results['keygen/2048'] = times[Math.floor(times.length / 2)];

fs.writeFileSync(
  out,
  JSON.stringify(
    { version: process.versions.node, openssl: process.versions.openssl, results },
    null,
    1,
  ),
);
