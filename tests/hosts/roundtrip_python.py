"""The round trip through the kit's Python module: generate, import both keys, encrypt,
decrypt, sign, check, free, and the failure values; then the str (UTF-8) methods against
openssl's signature and ciphertext of a text's UTF-8 bytes.

usage: roundtrip_python.py KIT_PYTHON_FOLDER LIBRARY FOLDER"""
import os
import sys
import threading
import unittest

import utf8_peer

sys.path.insert(0, sys.argv[1])
import qarvex  # noqa: E402  (the kit's module, from the folder given)

LIBRARY, FOLDER = sys.argv[2], sys.argv[3]
MESSAGE = b"Meet me at the harbour at nine."


class RoundTrip(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.q = qarvex.Qarvex(LIBRARY)
        cls.public_path = os.path.join(FOLDER, "python_kit_public.pem")
        cls.private_path = os.path.join(FOLDER, "python_kit_private.pem")
        assert cls.q.generate_key(2048, cls.public_path, cls.private_path)
        with open(cls.public_path, "rb") as f:
            cls.public_pem = f.read()
        with open(cls.private_path, "rb") as f:
            cls.private_pem = f.read()

    def setUp(self):
        self.public = self.q.import_public_key(self.public_pem)
        self.private = self.q.import_private_key(self.private_pem)
        self.assertTrue(self.public and self.private)

    def tearDown(self):
        self.q.free(self.public)
        self.q.free(self.private)

    def test_encrypt_decrypt_keeps_every_byte(self):
        # Bytes above 0x7F pass unchanged, as an ANSI code page text would.
        for text in (MESSAGE, b"caf\xe9 \x80\xff", b"x" * 245):
            with self.subTest(text=text[:12]):
                cipher = self.q.encrypt(self.public, text)
                self.assertIsInstance(cipher, bytes)
                self.assertEqual(len(cipher), 344)
                self.assertEqual(self.q.decrypt(self.private, cipher), text)

    def test_results_outlive_the_next_call(self):
        first = self.q.encrypt(self.public, MESSAGE)
        second = self.q.encrypt(self.public, MESSAGE)
        self.assertNotEqual(first, second)
        self.assertEqual(self.q.decrypt(self.private, first), MESSAGE)

    def test_sign_and_check(self):
        signature = self.q.sign(self.private, MESSAGE)
        self.assertEqual(len(signature), 344)
        self.assertIs(self.q.check(self.public, MESSAGE, signature), True)
        self.assertIs(self.q.check(self.public, b"Meet me at the harbour at ten.", signature),
                      False)
        self.assertIs(self.q.check(self.public, MESSAGE.decode(), signature.decode()), True)

    def test_failure_values(self):
        missing = os.path.join(FOLDER, "missing")
        cases = [
            ("generate into a missing folder",
             lambda: self.q.generate_key(2048, os.path.join(missing, "a"),
                                         os.path.join(missing, "b")), False),
            ("import of no key", lambda: self.q.import_public_key(b"not a key"), 0),
            ("public key as private", lambda: self.q.import_private_key(self.public_pem), 0),
            ("encrypt with handle 0", lambda: self.q.encrypt(0, MESSAGE), b""),
            ("encrypt of 246 bytes", lambda: self.q.encrypt(self.public, b"x" * 246), b""),
            ("decrypt of no ciphertext", lambda: self.q.decrypt(self.private, b"not base64!"),
             b""),
            ("sign with a public key", lambda: self.q.sign(self.public, MESSAGE), b""),
            ("check of no signature", lambda: self.q.check(self.public, MESSAGE, b""), False),
            ("free of handle 0", lambda: self.q.free(0), False),
        ]
        for what, call, expected in cases:
            with self.subTest(what):
                self.assertEqual(call(), expected)

    def test_eight_threads_and_two_objects_without_a_lock(self):
        # Each thread's results are its own: two objects on eight threads, no lock anywhere,
        # every result checked as it comes.
        objects = [self.q, qarvex.Qarvex(LIBRARY)]
        wrong = []

        def work(number):
            q = objects[number % 2]
            for round_ in range(25):
                text = b"thread %d round %d" % (number, round_)
                cipher = q.encrypt(self.public, text)
                if q.decrypt(self.private, cipher) != text:
                    wrong.append(("decrypt", number, round_))
                if not q.check(self.public, text, q.sign(self.private, text)):
                    wrong.append(("sign", number, round_))

        threads = [threading.Thread(target=work, args=(n,)) for n in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(wrong, [])

    def test_freed_handle_is_refused(self):
        key = self.q.import_public_key(self.public_pem)
        self.assertIs(self.q.free(key), True)
        self.assertIs(self.q.free(key), False)
        self.assertEqual(self.q.encrypt(key, MESSAGE), b"")


class Utf8Texts(unittest.TestCase):
    """str in and out as UTF-8, interoperating with openssl over the same bytes."""

    @classmethod
    def setUpClass(cls):
        cls.q = qarvex.Qarvex(LIBRARY)
        cls.folder = os.path.join(FOLDER, "python-utf8")
        utf8_peer.prepare(cls.folder)

    def read(self, name):
        with open(os.path.join(self.folder, name)) as f:
            return f.read().strip()

    def setUp(self):
        self.public = self.q.import_public_key(self.read("public.pem"))
        self.private = self.q.import_private_key(self.read("private.pem"))
        self.assertTrue(self.public and self.private)

    def tearDown(self):
        self.q.free(self.public)
        self.q.free(self.private)

    def test_openssl_judges_the_kits_signature_and_ciphertext_and_back(self):
        text = utf8_peer.TEXT
        self.assertIs(self.q.check_utf8(self.public, text, self.read("openssl.sig")), True)
        self.assertEqual(self.q.decrypt_utf8(self.private, self.read("openssl.b64")), text)
        signature = self.q.sign_utf8(self.private, text)
        ciphertext = self.q.encrypt_utf8(self.public, text)
        self.assertIsInstance(signature, str)
        self.assertIsInstance(ciphertext, str)
        # PKCS #1 v1.5 signatures are deterministic: the same bytes signed give the same one.
        self.assertEqual(signature, self.read("openssl.sig"))
        self.assertEqual(self.q.decrypt_utf8(self.private, ciphertext), text)
        for name, data in (("kit.sig", signature), ("kit.b64", ciphertext)):
            with open(os.path.join(self.folder, name), "w") as f:
                f.write(data)
        self.assertEqual(utf8_peer.judge(self.folder), [])

    def test_limit_counts_utf8_bytes(self):
        longest = "\u6771" * 81 + "ab"  # 3 * 81 + 2 = 245 bytes
        ciphertext = self.q.encrypt_utf8(self.public, longest)
        self.assertEqual(self.q.decrypt_utf8(self.private, ciphertext), longest)
        self.assertEqual(self.q.encrypt_utf8(self.public, longest + "c"), "")

    def test_texts_utf8_cannot_carry_whole_give_the_failure_value(self):
        # The library would sign only the part before a zero character; half a surrogate pair
        # has no UTF-8 form.
        prefix_signature = self.q.sign_utf8(self.private, "pay 10")
        self.assertIs(self.q.check(self.public, b"pay 10\0 000", prefix_signature), True)
        for text in ("pay 10\0 000", "\ud800", "a\udc00b"):
            with self.subTest(text=text):
                self.assertEqual(self.q.sign_utf8(self.private, text), "")
                self.assertEqual(self.q.encrypt_utf8(self.public, text), "")
                self.assertIs(self.q.check_utf8(self.public, text, prefix_signature), False)

    def test_failure_values_and_argument_types(self):
        cases = [
            ("plaintext that is not UTF-8",
             lambda: self.q.decrypt_utf8(self.private, self.read("latin1.b64")), ""),
            ("decrypt of no ciphertext", lambda: self.q.decrypt_utf8(self.private, "no!"), ""),
            ("sign with a public key", lambda: self.q.sign_utf8(self.public, "x"), ""),
            ("encrypt with handle 0", lambda: self.q.encrypt_utf8(0, "x"), ""),
            ("check of no signature", lambda: self.q.check_utf8(self.public, "x", ""), False),
            ("the empty text signs",
             lambda: self.q.check_utf8(self.public, "", self.q.sign_utf8(self.private, "")), True),
        ]
        for what, call, expected in cases:
            with self.subTest(what):
                self.assertEqual(call(), expected)
        # bytes go to the bytes methods: a UTF-8 method taking them could not tell their code
        # page.
        for method in (self.q.sign_utf8, self.q.encrypt_utf8):
            with self.subTest(method=method.__name__):
                with self.assertRaises(TypeError):
                    method(self.private, utf8_peer.UTF8)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + ["-v"])
