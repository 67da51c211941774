"""The peer of the kits' UTF-8 wrappers, as a server would be: the openssl command line signs
and encrypts the UTF-8 bytes of a text for a kit to check and decrypt, and judges the signature
and the ciphertext that the kit made of its own string, over the same bytes.

prepare(FOLDER) writes, for a host program to read:
  public.pem, private.pem   a 2048-bit key pair
  openssl.sig               Base64 of openssl's signature of TEXT's UTF-8 bytes
  openssl.b64               Base64 of openssl's ciphertext of TEXT's UTF-8 bytes
  latin1.b64                Base64 of openssl's ciphertext of bytes that are not UTF-8
The host program writes kit.sig and kit.b64 (Base64) of the same text into FOLDER, and
judge(FOLDER) lists what openssl finds wrong with them.
"""
import base64
import os
import shutil
import subprocess

# A text outside every ANSI code page: U+00FC, two CJK ideographs and U+2713.
TEXT = "Z\u00fcrich \u6771\u4eac \u2713"
UTF8 = TEXT.encode("utf-8")
LATIN1 = "caf\u00e9".encode("latin-1")

KEYS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "data", "keys")


def openssl(*args, stdin=b""):
    return subprocess.run(["openssl", *args], input=stdin, capture_output=True,
                          check=True).stdout


def prepare(folder):
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    public = os.path.join(folder, "public.pem")
    private = os.path.join(folder, "private.pem")
    shutil.copyfile(os.path.join(KEYS, "signature_leading_zero_2048.pub.pem"), public)
    shutil.copyfile(os.path.join(KEYS, "signature_leading_zero_2048.pem"), private)
    signature = openssl("dgst", "-sha256", "-sign", private, stdin=UTF8)
    files = {
        "openssl.sig": signature,
        "openssl.b64": openssl("pkeyutl", "-encrypt", "-pubin", "-inkey", public, stdin=UTF8),
        "latin1.b64": openssl("pkeyutl", "-encrypt", "-pubin", "-inkey", public, stdin=LATIN1),
    }
    for name, data in files.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(base64.b64encode(data))


def judge(folder):
    """What is wrong with kit.sig and kit.b64 as openssl sees them: [] when both are right."""
    faults = []
    path = {name: os.path.join(folder, name) for name in
            ("public.pem", "private.pem", "kit.sig", "kit.b64", "text.bin", "signature.bin")}
    try:
        with open(path["kit.sig"], "rb") as f:
            signature = base64.b64decode(f.read(), validate=True)
        with open(path["kit.b64"], "rb") as f:
            ciphertext = base64.b64decode(f.read(), validate=True)
    except (OSError, ValueError) as error:
        return [f"the kit's results cannot be read: {error}"]
    for name, data in (("text.bin", UTF8), ("signature.bin", signature)):
        with open(path[name], "wb") as f:
            f.write(data)
    verify = subprocess.run(["openssl", "dgst", "-sha256", "-verify", path["public.pem"],
                             "-signature", path["signature.bin"], path["text.bin"]],
                            capture_output=True)
    if verify.returncode != 0:
        faults.append("openssl does not verify the kit's signature over the UTF-8 bytes")
    decrypt = subprocess.run(["openssl", "pkeyutl", "-decrypt", "-inkey", path["private.pem"]],
                             input=ciphertext, capture_output=True)
    if decrypt.returncode != 0 or decrypt.stdout != UTF8:
        faults.append(f"openssl decrypts the kit's ciphertext to {decrypt.stdout!r}, not the "
                      f"UTF-8 bytes {UTF8!r}")
    return faults
