#!/usr/bin/python3
"""Ciphertexts for the decryption timing measurement, made with raw RSA on the public key.

Usage: make_ciphertexts.py KEY.pem COUNT OUT.txt
Writes COUNT ciphertexts of each class, one per line: "<class> <Base64>". Each class is an
encoded block of the kind a Bleichenbacher-style attacker sends: valid PKCS #1 v1.5 encryption
blocks, and blocks whose padding is wrong in each of the ways a padding check can notice.
"""
import base64
import os
import sys

from cryptography.hazmat.primitives import serialization


def nonzero(length):
    out = bytearray()
    while len(out) < length:
        out.extend(b for b in os.urandom(length) if b != 0)
    return bytes(out[:length])


def blocks(k):
    message = nonzero(16)
    ps = nonzero(k - 3 - len(message))
    return {
        # A 16-byte message, as a host would send a session key.
        "valid": b"\x00\x02" + ps + b"\x00" + message,
        # The longest message the block holds.
        "valid_longest": b"\x00\x02" + nonzero(8) + b"\x00" + nonzero(k - 11),
        "first_byte_not_zero": b"\x01\x02" + ps + b"\x00" + message,
        "block_type_1": b"\x00\x01" + ps + b"\x00" + message,
        "no_zero_separator": b"\x00\x02" + nonzero(k - 2),
        "padding_shorter_than_8": b"\x00\x02" + nonzero(7) + b"\x00" + nonzero(k - 10),
    }


def main():
    key_path, count, out_path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    with open(key_path, "rb") as f:
        key = serialization.load_pem_private_key(f.read(), password=None)
    numbers = key.public_key().public_numbers()
    k = (numbers.n.bit_length() + 7) // 8
    with open(out_path, "w") as out:
        for _ in range(count):
            for name, block in blocks(k).items():
                assert len(block) == k
                c = pow(int.from_bytes(block, "big"), numbers.e, numbers.n)
                out.write(f"{name} {base64.b64encode(c.to_bytes(k, 'big')).decode()}\n")
            # Refused before any arithmetic: one byte short.
            short = pow(int.from_bytes(blocks(k)["valid"], "big"), numbers.e, numbers.n)
            out.write(f"length_not_k {base64.b64encode(short.to_bytes(k, 'big')[1:]).decode()}\n")


if __name__ == "__main__":
    main()
