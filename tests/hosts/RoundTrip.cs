// The round trip through the kit's C# class, compiled with Mono's mcs: generate, import both
// keys, encrypt, decrypt, sign, check, free, and the failure values.
// usage: mono RoundTrip.exe FOLDER   (the key files go to FOLDER)
using System;
using System.IO;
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

        if (failures > 0)
            return 1;
        Console.WriteLine(".NET class round trip: passed");
        return 0;
    }
}
