// The round trip through the kit's C# class, compiled with Mono's mcs: generate, import both
// keys, encrypt, decrypt, sign, check, free, and the failure values; then the UTF-8 wrappers
// against openssl's signature and ciphertext of a text's UTF-8 bytes.
// usage: mono RoundTrip.exe FOLDER UTF8_FOLDER   (the key files go to FOLDER; UTF8_FOLDER is
// laid out by utf8_peer.py, which judges kit.sig and kit.b64 afterwards)
using System;
using System.IO;
using System.Text;
using System.Threading;

public static class RoundTrip
{
    private static int failures;

    private static void Expect(bool condition, string what)
    {
        if (!condition)
        {
            Console.WriteLine("FAILED: " + what);
            failures++;
        }
    }

    // A text outside every ANSI code page, as a .NET string holds it.
    private const string Unicode = "Z\u00fcrich \u6771\u4eac \u2713";

    private static void Utf8Texts(string folder)
    {
        Func<string, string> read = name => File.ReadAllText(Path.Combine(folder, name)).Trim();
        uint publicKey = Qarvex.ImportPublicKey(read("public.pem"));
        uint privateKey = Qarvex.ImportPrivateKey(read("private.pem"));
        Expect(publicKey != 0 && privateKey != 0, "import of the UTF-8 peer's keys");

        // openssl's signature and ciphertext of the text's UTF-8 bytes.
        Expect(Qarvex.CheckUtf8(publicKey, Unicode, read("openssl.sig")),
               "CheckUtf8 of openssl's signature");
        Expect(Qarvex.DecryptUtf8(privateKey, read("openssl.b64")) == Unicode,
               "DecryptUtf8 of openssl's ciphertext");
        // PKCS #1 v1.5 signatures are deterministic: the same bytes signed give the same one.
        string signature = Qarvex.SignUtf8(privateKey, Unicode);
        Expect(signature == read("openssl.sig"), "SignUtf8 gives openssl's signature");
        string ciphertext = Qarvex.EncryptUtf8(publicKey, Unicode);
        Expect(Qarvex.DecryptUtf8(privateKey, ciphertext) == Unicode, "EncryptUtf8 round trip");
        File.WriteAllText(Path.Combine(folder, "kit.sig"), signature);
        File.WriteAllText(Path.Combine(folder, "kit.b64"), ciphertext);

        // The limit counts UTF-8 bytes: 81 ideographs of three bytes and two letters make 245.
        string longest = new string('\u6771', 81) + "ab";
        string[,] limits = { { longest, "245 bytes" }, { longest + "c", "246 bytes" } };
        for (int i = 0; i < limits.GetLength(0); i++)
        {
            string text = limits[i, 0];
            string cipher = Qarvex.EncryptUtf8(publicKey, text);
            bool fits = limits[i, 1] == "245 bytes";
            Expect(fits ? Qarvex.DecryptUtf8(privateKey, cipher) == text : cipher == "",
                   "EncryptUtf8 of " + limits[i, 1]);
        }

        // Texts that UTF-8 bytes cannot carry whole give the failure value: the library would
        // sign only the part before a zero character, and half a surrogate pair has no UTF-8.
        string prefixSignature = Qarvex.SignUtf8(privateKey, "pay 10");
        string[] unfit = { "pay 10\u0000 000", "\ud800", "a\udc00b" };
        foreach (string text in unfit)
        {
            string shown = BitConverter.ToString(Encoding.Unicode.GetBytes(text));
            Expect(Qarvex.SignUtf8(privateKey, text) == "", "SignUtf8 of " + shown);
            Expect(Qarvex.EncryptUtf8(publicKey, text) == "", "EncryptUtf8 of " + shown);
        }
        Expect(Qarvex.Check(publicKey, "pay 10\u0000 000", prefixSignature),
               "the ANSI wrapper checks the part before a zero character");
        Expect(!Qarvex.CheckUtf8(publicKey, "pay 10\u0000 000", prefixSignature),
               "CheckUtf8 of a text with a zero character");

        // Null and the empty string are the empty text; a plaintext that is not UTF-8 is "".
        Expect(Qarvex.CheckUtf8(publicKey, "", Qarvex.SignUtf8(privateKey, null)),
               "SignUtf8 of null is the signature of the empty text");
        Expect(Qarvex.DecryptUtf8(privateKey, read("latin1.b64")) == "",
               "DecryptUtf8 of bytes that are not UTF-8");
        Expect(Qarvex.DecryptUtf8(privateKey, "not base64!") == "", "DecryptUtf8 of no ciphertext");
        Expect(Qarvex.SignUtf8(publicKey, Unicode) == "", "SignUtf8 with a public key");
        Expect(Qarvex.Free(publicKey) && Qarvex.Free(privateKey), "free of the peer's keys");
    }

    public static int Main(string[] args)
    {
        string folder = args[0];
        string publicPath = Path.Combine(folder, "dotnet_public.pem");
        string privatePath = Path.Combine(folder, "dotnet_private.pem");
        Expect(Qarvex.GenerateKey(2048, publicPath, privatePath), "GenerateKey");
        string missing = Path.Combine(folder, "missing");
        Expect(!Qarvex.GenerateKey(2048, Path.Combine(missing, "public.pem"),
                                   Path.Combine(missing, "private.pem")),
               "GenerateKey into a missing folder");

        uint publicKey = Qarvex.ImportPublicKey(File.ReadAllText(publicPath));
        uint privateKey = Qarvex.ImportPrivateKey(File.ReadAllText(privatePath));
        Expect(publicKey != 0 && privateKey != 0 && publicKey != privateKey, "import");
        Expect(Qarvex.ImportPublicKey("not a key") == 0, "import of a text that is no key");
        Expect(Qarvex.ImportPrivateKey(File.ReadAllText(publicPath)) == 0,
               "public key imported as private");

        const string message = "Meet me at the harbour at nine.";
        string cipher = Qarvex.Encrypt(publicKey, message);
        Expect(cipher.Length == 344, "ciphertext length " + cipher.Length);
        // The wrapper copies the retained result: the next call must leave cipher as it was.
        string second = Qarvex.Encrypt(publicKey, message);
        Expect(second.Length == 344 && second != cipher, "second ciphertext");
        Expect(Qarvex.Decrypt(privateKey, cipher) == message, "decrypt");
        Expect(Qarvex.Decrypt(privateKey, second) == message, "decrypt of the second ciphertext");

        string signature = Qarvex.Sign(privateKey, message);
        Expect(signature.Length == 344, "signature length");
        Expect(Qarvex.Check(publicKey, message, signature), "check");
        Expect(!Qarvex.Check(publicKey, "Meet me at the harbour at ten.", signature),
               "check of a changed text");
        // The raw declaration: a returned pointer read once, and never freed by the marshaller.
        Expect(Qarvex.rsa_Check(publicKey, message, signature) == 1, "rsa_Check");

        // Failure values: "" for a text, 0 for a handle or a flag.
        Expect(Qarvex.Encrypt(0, message) == "", "encrypt with handle 0");
        Expect(Qarvex.Decrypt(privateKey, "not base64!") == "", "decrypt of no ciphertext");
        Expect(Qarvex.Sign(publicKey, message) == "", "sign with a public key");
        Expect(Qarvex.Encrypt(publicKey, new string('x', 246)) == "", "encrypt of 246 bytes");
        Expect(Qarvex.Encrypt(publicKey, null) != "", "a null text is the empty text");

        // Eight threads without a lock: each thread's results are its own.
        int wrong = 0;
        var threads = new Thread[8];
        for (int t = 0; t < threads.Length; t++)
        {
            int number = t;
            threads[t] = new Thread(() =>
            {
                for (int round = 0; round < 25; round++)
                {
                    string text = "thread " + number + " round " + round;
                    if (Qarvex.Decrypt(privateKey, Qarvex.Encrypt(publicKey, text)) != text)
                        Interlocked.Increment(ref wrong);
                    if (!Qarvex.Check(publicKey, text, Qarvex.Sign(privateKey, text)))
                        Interlocked.Increment(ref wrong);
                }
            });
            threads[t].Start();
        }
        foreach (Thread thread in threads)
            thread.Join();
        Expect(wrong == 0, "8 threads without a lock: " + wrong + " wrong of 400");

        Expect(Qarvex.Free(publicKey) && Qarvex.Free(privateKey), "free");
        Expect(!Qarvex.Free(publicKey), "second free");
        Expect(Qarvex.Encrypt(publicKey, message) == "", "encrypt with a freed handle");
        Expect(!Qarvex.Free(0), "free of handle 0");

        Utf8Texts(args[1]);

        if (failures > 0)
            return 1;
        Console.WriteLine(".NET class round trip: passed");
        return 0;
    }
}
