"""qarvex for Python: the eight functions through ctypes, and wrappers that return bytes.

    import qarvex
    q = qarvex.Qarvex()                  # or Qarvex(r"C:\\path\\to\\x64\\qarvex.dll")
    key = q.import_public_key(open("public.pem", "rb").read())
    cipher = q.encrypt(key, b"hello")    # bytes; b"" on failure
    q.free(key)

Where the DLL comes from on Windows: Python 3.8 and later load a DLL named without a folder
from neither PATH nor the current folder, so this module always loads qarvex.dll by its full
path. Qarvex() loads the qarvex.dll beside this file (copy there the DLL whose bitness matches
your Python: the kit's x64 one for a 64-bit Python, its x86 one for a 32-bit Python), else, while
this file is still in the kit's python folder, the one of the kit's x64 or x86 folder that
matches this Python. Qarvex(path) loads the DLL at path; a relative path is taken from the
current folder. Other systems load $QARVEX_LIBRARY, else libqarvex.so.1 or libqarvex.so from
the loader's search path.

The texts that rsa_PuEnc, rsa_PiDec and rsa_Sign return belong to the library and stay valid
only until the same thread calls the same function again; ctypes copies a c_char_p result into
a new bytes object at once, on the thread that made the call. So a Qarvex object (one or many)
may be used from any number of threads without a lock. Texts are bytes; str arguments are
encoded in the ANSI code page on Windows and in UTF-8 elsewhere.

Unicode texts: servers (Java, .NET, Node, PHP, Python) sign, verify, encrypt and decrypt the
UTF-8 bytes of a text, while a str given to encrypt, sign or check on Windows is encoded in the
ANSI code page, whose bytes differ for every character outside ASCII (and which raises
UnicodeEncodeError for a character it lacks). encrypt_utf8, decrypt_utf8, sign_utf8 and
check_utf8 take and give str as UTF-8 on every system: use them for texts that cross the wire.

    signature = q.sign_utf8(key, "Z\u00fcrich")       # str; "" on failure
    assert q.check_utf8(public_key, "Z\u00fcrich", signature)
"""
import ctypes
import os
import sys

__all__ = ["Qarvex", "SIGNATURES"]

_WINDOWS = sys.platform == "win32"
_64_BIT = sys.maxsize > 2**32

KEY = ctypes.c_uint32  # KeyHandle: 0 means no key
TEXT = ctypes.c_char_p  # a zero-terminated 8-bit text
INT = ctypes.c_int32  # a key size or a 1/0 flag

# Name -> (argument types, result type), as in qarvex.h.
SIGNATURES = {
    "rsa_SetPuKey": ([TEXT], KEY),
    "rsa_SetPiKey": ([TEXT], KEY),
    "rsa_PuEnc": ([KEY, TEXT], TEXT),
    "rsa_PiDec": ([KEY, TEXT], TEXT),
    "rsa_Sign": ([KEY, TEXT], TEXT),
    "rsa_Check": ([KEY, TEXT, TEXT], INT),
    "rsa_GetKey": ([INT, TEXT, TEXT], INT),
    "rsa_Free": ([KEY], INT),
}


def _load(path):
    # WinDLL: the 32-bit DLL's functions are stdcall (on 64-bit Windows both loaders match).
    return ctypes.WinDLL(path) if _WINDOWS else ctypes.CDLL(path)


def _library_paths(path):
    """The files to try in turn (see the module's text)."""
    if path is not None:
        path = os.fspath(path)
        # A relative name would not be looked up in the current folder on Windows.
        return [os.path.abspath(path) if _WINDOWS and os.path.exists(path) else path]
    if _WINDOWS:
        here = os.path.dirname(os.path.abspath(__file__))
        bitness = "x64" if _64_BIT else "x86"
        kit_folder = os.path.join(os.path.dirname(here), bitness)
        for candidate in (os.path.join(here, "qarvex.dll"),
                          os.path.join(kit_folder, "qarvex.dll")):
            if os.path.exists(candidate):
                return [candidate]
        raise FileNotFoundError(f"no qarvex.dll beside {os.path.abspath(__file__)} or in "
                                f"{kit_folder}: copy the kit's {bitness} DLL beside it, or "
                                "pass the DLL's path")
    if os.environ.get("QARVEX_LIBRARY"):
        return [os.environ["QARVEX_LIBRARY"]]
    return ["libqarvex.so.1", "libqarvex.so"]


def _utf8(text):
    """The UTF-8 bytes of a str, or None for one that UTF-8 bytes cannot carry whole: a zero
    character would end the text early, and half of a surrogate pair has no UTF-8 form."""
    if not isinstance(text, str):
        raise TypeError(f"a str is needed, not {type(text).__name__}")
    if "\0" in text:
        return None
    try:
        return text.encode("utf-8")
    except UnicodeEncodeError:
        return None


def _text(value):
    if value is None or isinstance(value, bytes):
        return value
    if isinstance(value, os.PathLike):
        value = os.fspath(value)
        if isinstance(value, bytes):
            return value
    return value.encode("mbcs" if _WINDOWS else "utf-8")


class Qarvex:
    """The library loaded from path (see the module's text for the default)."""

    def __init__(self, path=None):
        candidates = _library_paths(path)
        for index, candidate in enumerate(candidates):
            try:
                self.dll = _load(candidate)
                break
            except OSError as error:
                if index < len(candidates) - 1:
                    continue
                if _WINDOWS:
                    # A DLL of the other bitness fails as "not a valid Win32 application".
                    raise OSError(f"{candidate}: {error} (this Python is "
                                  f"{64 if _64_BIT else 32}-bit)") from error
                raise
        for name, (arguments, result) in SIGNATURES.items():
            function = getattr(self.dll, name)
            function.argtypes, function.restype = arguments, result

    def _text_result(self, name, *arguments):
        # Each thread has its own result of each function: no lock is needed.
        return getattr(self.dll, name)(*arguments) or b""

    def import_public_key(self, pem):
        """A new handle for a PEM or bare Base64 public key, or 0."""
        return self.dll.rsa_SetPuKey(_text(pem))

    def import_private_key(self, pem):
        """A new handle for a PEM or bare Base64 private key, or 0."""
        return self.dll.rsa_SetPiKey(_text(pem))

    def encrypt(self, key, text):
        """Base64 of the PKCS #1 v1.5 ciphertext of text, or b"" on failure."""
        return self._text_result("rsa_PuEnc", key, _text(text))

    def decrypt(self, key, base64):
        """The plaintext of a Base64 ciphertext, or b"" on failure."""
        return self._text_result("rsa_PiDec", key, _text(base64))

    def sign(self, key, text):
        """Base64 of the PKCS #1 v1.5 SHA-256 signature of text, or b"" on failure."""
        return self._text_result("rsa_Sign", key, _text(text))

    def check(self, key, text, signature):
        """True when signature is valid for text under the key."""
        return self.dll.rsa_Check(key, _text(text), _text(signature)) == 1

    def generate_key(self, bits, public_path, private_path):
        """Generates a key pair of bits bits (0: 2048) and writes both PEM files."""
        return self.dll.rsa_GetKey(bits, _text(public_path), _text(private_path)) == 1

    def free(self, key):
        """Releases a key handle; False for 0, a freed or an unknown handle."""
        return self.dll.rsa_Free(key) == 1

    def encrypt_utf8(self, key, text):
        """Base64 (str) of the PKCS #1 v1.5 ciphertext of the str text's UTF-8 bytes (at most
        k - 11 of them: 245 for a 2048-bit key), or "" on failure."""
        data = _utf8(text)
        if data is None:
            return ""
        return self._text_result("rsa_PuEnc", key, data).decode("ascii")

    def decrypt_utf8(self, key, base64):
        """The plaintext of a Base64 ciphertext as a str read from UTF-8, or "" on failure or
        when it is not UTF-8."""
        try:
            return self._text_result("rsa_PiDec", key, _text(base64)).decode("utf-8")
        except UnicodeDecodeError:
            return ""

    def sign_utf8(self, key, text):
        """Base64 (str) of the PKCS #1 v1.5 SHA-256 signature of the str text's UTF-8 bytes,
        or "" on failure."""
        data = _utf8(text)
        if data is None:
            return ""
        return self._text_result("rsa_Sign", key, data).decode("ascii")

    def check_utf8(self, key, text, signature):
        """True when signature is valid for the str text's UTF-8 bytes under the key."""
        data = _utf8(text)
        return data is not None and self.dll.rsa_Check(key, data, _text(signature)) == 1
