#!/usr/bin/python3
"""The jobs of the qarvex benchmark done by Python's `cryptography`, on the same keys and text.

Writes {"version": ..., "openssl": ..., "results": {"<operation>/<bits>": microseconds}} as JSON.
Each figure is the median of several batches of the CPU time per call of this thread; every job
includes its Base64 work, as the library's calls do.
"""
import argparse
import base64
import json
import os
import statistics
import tempfile
import time

import cryptography
from cryptography.hazmat.backends import default_backend
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa

TEXT = b"Transfer 1250.00 to account 4711-0815, reference Q-2026-12-14."
SIZES = (1024, 2048, 3072, 4096)


def load_private(pem):
    try:
        return serialization.load_pem_private_key(pem, None, unsafe_skip_rsa_key_validation=True)
    except TypeError:  # before cryptography 39 every private key is validated on load
        return serialization.load_pem_private_key(pem, None)


def median_us(job, batches=7, batch_seconds=0.05):
    job()
    start = time.thread_time_ns()
    count = 0
    while time.thread_time_ns() - start < batch_seconds * 1e9 / 5:
        job()
        count += 1
    per_batch = max(1, int(count * 5))
    samples = []
    for _ in range(batches):
        start = time.thread_time_ns()
        for _ in range(per_batch):
            job()
        samples.append((time.thread_time_ns() - start) / per_batch / 1000)
    return statistics.median(samples)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--keys", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--keygen-runs", type=int, default=21)
    args = parser.parse_args()

    results = {}
    for bits in SIZES:
        with open(os.path.join(args.keys, f"rsa{bits}.pub.pem"), "rb") as f:
            pub_pem = f.read()
        with open(os.path.join(args.keys, f"rsa{bits}.pem"), "rb") as f:
            priv_pem = f.read()
        pub = serialization.load_pem_public_key(pub_pem)
        priv = load_private(priv_pem)
        ciphertext = base64.b64encode(pub.encrypt(TEXT, padding.PKCS1v15()))
        signature = base64.b64encode(priv.sign(TEXT, padding.PKCS1v15(), hashes.SHA256()))

        def encrypt():
            return base64.b64encode(pub.encrypt(TEXT, padding.PKCS1v15()))

        def decrypt():
            return priv.decrypt(base64.b64decode(ciphertext), padding.PKCS1v15())

        def sign():
            return base64.b64encode(priv.sign(TEXT, padding.PKCS1v15(), hashes.SHA256()))

        def verify():
            pub.verify(base64.b64decode(signature), TEXT, padding.PKCS1v15(), hashes.SHA256())

        def import_sign_free():
            key = load_private(priv_pem)
            return base64.b64encode(key.sign(TEXT, padding.PKCS1v15(), hashes.SHA256()))

        def import_encrypt_free():
            key = serialization.load_pem_public_key(pub_pem)
            return base64.b64encode(key.encrypt(TEXT, padding.PKCS1v15()))

        jobs = {
            "public_import": lambda: serialization.load_pem_public_key(pub_pem),
            "private_import": lambda: load_private(priv_pem),
            "encrypt": encrypt,
            "decrypt": decrypt,
            "sign": sign,
            "verify": verify,
            "import_sign_free": import_sign_free,
            "import_encrypt_free": import_encrypt_free,
        }
        for name, job in jobs.items():
            results[f"{name}/{bits}"] = median_us(job)

    with tempfile.TemporaryDirectory() as folder:
        times = []
        for _ in range(args.keygen_runs):
            start = time.thread_time_ns()
            key = rsa.generate_private_key(65537, 2048)
            with open(os.path.join(folder, "generated.pub.pem"), "wb") as f:
                f.write(key.public_key().public_bytes(
                    serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo))
            with open(os.path.join(folder, "generated.pem"), "wb") as f:
                f.write(key.private_bytes(serialization.Encoding.PEM,
                                          serialization.PrivateFormat.TraditionalOpenSSL,
                                          serialization.NoEncryption()))
            times.append((time.thread_time_ns() - start) / 1000)
        results["keygen/2048"] = statistics.median(times)

    backend = default_backend()
    with open(args.out, "w") as f:
        json.dump({"version": cryptography.__version__,
                   "openssl": backend.openssl_version_text(),
                   "results": results}, f, indent=1)


if __name__ == "__main__":
    main()
