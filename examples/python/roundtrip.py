#!/usr/bin/env python3
"""A Python host: loads libqarvex.so with ctypes and runs the round trip of the eight functions.

Usage: roundtrip.py [LIBRARY] [FOLDER]
LIBRARY defaults to $QARVEX_LIBRARY or build/libqarvex.so; the key files go to FOLDER (default: a
fresh temporary folder)."""
import ctypes
import os
import sys
import tempfile


def load(path):
    lib = ctypes.CDLL(path)
    # Texts are bytes (zero-terminated 8-bit strings); handles are unsigned 32-bit.
    key, text, flag = ctypes.c_uint32, ctypes.c_char_p, ctypes.c_int32
    signatures = {
        "rsa_SetPuKey": ([text], key),
        "rsa_SetPiKey": ([text], key),
        "rsa_PuEnc": ([key, text], text),
        "rsa_PiDec": ([key, text], text),
        "rsa_Sign": ([key, text], text),
        "rsa_Check": ([key, text, text], flag),
        "rsa_GetKey": ([flag, text, text], flag),
        "rsa_Free": ([key], flag),
    }
    for name, (arguments, result) in signatures.items():
        function = getattr(lib, name)
        function.argtypes, function.restype = arguments, result
    return lib


def main():
    library = sys.argv[1] if len(sys.argv) > 1 else os.environ.get(
        "QARVEX_LIBRARY", os.path.join("build", "libqarvex.so"))
    folder = sys.argv[2] if len(sys.argv) > 2 else tempfile.mkdtemp(prefix="qarvex-python-")
    q = load(library)

    public_path = os.path.join(folder, "python_public.pem").encode()
    private_path = os.path.join(folder, "python_private.pem").encode()
    assert q.rsa_GetKey(2048, public_path, private_path) == 1, "rsa_GetKey failed"
    print(f"rsa_GetKey(2048) wrote {public_path.decode()} and {private_path.decode()}")

    with open(public_path, "rb") as f:
        public_key = q.rsa_SetPuKey(f.read())
    with open(private_path, "rb") as f:
        private_key = q.rsa_SetPiKey(f.read())
    assert public_key and private_key, "import failed"

    message = "Meet me at the harbour at nine.".encode("cp1252")
    # ctypes copies a c_char_p result into a bytes object, so it outlives the next call.
    ciphertext = q.rsa_PuEnc(public_key, message)
    print(f"rsa_PuEnc  -> {ciphertext[:40].decode()}... ({len(ciphertext)} Base64 characters)")
    plaintext = q.rsa_PiDec(private_key, ciphertext)
    print(f"rsa_PiDec  -> {plaintext.decode('cp1252')}")
    assert plaintext == message

    signature = q.rsa_Sign(private_key, message)
    print(f"rsa_Sign   -> {signature[:40].decode()}...")
    valid = q.rsa_Check(public_key, message, signature)
    tampered = q.rsa_Check(public_key, b"Meet me at the harbour at ten.", signature)
    print(f"rsa_Check  -> {valid} for the text, {tampered} for a changed text")
    assert (valid, tampered) == (1, 0)

    assert q.rsa_Free(public_key) == 1 and q.rsa_Free(private_key) == 1
    assert q.rsa_Free(public_key) == 0
    print("rsa_Free   -> both handles released")


if __name__ == "__main__":
    main()
