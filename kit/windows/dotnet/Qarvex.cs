// qarvex for .NET (C#): the eight functions of qarvex.dll and wrappers that return strings.
//
// Add this file to a project. The process's bitness picks the DLL: a 32-bit (x86) process
// needs x86\qarvex.dll, a 64-bit one x64\qarvex.dll; AnyCPU on 64-bit Windows runs 64-bit
// (32-bit with "Prefer 32-bit"). Either put the one matching DLL beside the program's .exe, or,
// for an AnyCPU program, ship both as x86\qarvex.dll and x64\qarvex.dll below the program's
// folder: when there is no qarvex.dll beside the .exe, the class loads the one of
// Environment.Is64BitProcess's folder by its full path before its first call (.NET Framework 4
// and later, .NET Core and .NET 5 and later alike). On Linux and under Mono, "qarvex" resolves
// to libqarvex.so.
//
// The texts that rsa_PuEnc, rsa_PiDec and rsa_Sign return belong to the library and stay valid
// only until the same thread calls the same function again. They are declared as IntPtr and
// copied with Marshal.PtrToStringAnsi on the calling thread at once: a result declared as string
// would make the marshaller free memory that the library owns. Each thread has its own results,
// so the wrappers may be called from any number of threads without a lock.
//
// Texts travel as zero-terminated strings in the ANSI code page (UTF-8 on Linux and macOS).
//
// Unicode texts: on Windows a character outside the ANSI code page does not survive that
// conversion, and servers (Java, .NET, Node, PHP, Python) sign, verify, encrypt and decrypt the
// UTF-8 bytes of a text, which differ from the ANSI bytes for every character outside ASCII.
// EncryptUtf8, DecryptUtf8, SignUtf8 and CheckUtf8 hand the library the UTF-8 bytes of any
// string and read its result as UTF-8, the same on every platform: use them for texts that
// cross the wire. They pass byte arrays of their own, which every .NET Framework, .NET and
// Mono marshal alike (UnmanagedType.LPUTF8Str needs .NET Framework 4.7 or .NET Core, and would
// cut a string at a zero character without a word).
using System;
using System.IO;
using System.Runtime.InteropServices;
using System.Text;

public static class Qarvex
{
    private const string Library = "qarvex";

    [DllImport("kernel32", CharSet = CharSet.Unicode, SetLastError = true)]
    private static extern IntPtr LoadLibraryW(string path);

    // Windows binds the DllImports below to a qarvex.dll already loaded in the process, so the
    // one of the process's bitness is loaded by its full path first. Nothing here throws: when
    // it finds no such file, the usual search runs and its error names the missing DLL.
    static Qarvex()
    {
        if (Environment.OSVersion.Platform != PlatformID.Win32NT)
            return;
        string folder = AppDomain.CurrentDomain.BaseDirectory;
        if (File.Exists(Path.Combine(folder, "qarvex.dll")))
            return;
        string path = Path.Combine(Path.Combine(folder, Environment.Is64BitProcess ? "x64" : "x86"),
                                   "qarvex.dll");
        if (File.Exists(path))
            LoadLibraryW(path);
    }

    [DllImport(Library, CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi,
               ExactSpelling = true)]
    public static extern uint rsa_SetPuKey([MarshalAs(UnmanagedType.LPStr)] string pem);

    [DllImport(Library, CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi,
               ExactSpelling = true)]
    public static extern uint rsa_SetPiKey([MarshalAs(UnmanagedType.LPStr)] string pem);

    [DllImport(Library, CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi,
               ExactSpelling = true)]
    public static extern IntPtr rsa_PuEnc(uint key, [MarshalAs(UnmanagedType.LPStr)] string text);

    [DllImport(Library, CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi,
               ExactSpelling = true)]
    public static extern IntPtr rsa_PiDec(uint key, [MarshalAs(UnmanagedType.LPStr)] string base64);

    [DllImport(Library, CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi,
               ExactSpelling = true)]
    public static extern IntPtr rsa_Sign(uint key, [MarshalAs(UnmanagedType.LPStr)] string text);

    [DllImport(Library, CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi,
               ExactSpelling = true)]
    public static extern int rsa_Check(uint key, [MarshalAs(UnmanagedType.LPStr)] string text,
                                       [MarshalAs(UnmanagedType.LPStr)] string signature);

    [DllImport(Library, CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi,
               ExactSpelling = true)]
    public static extern int rsa_GetKey(int bits,
                                        [MarshalAs(UnmanagedType.LPStr)] string publicPath,
                                        [MarshalAs(UnmanagedType.LPStr)] string privatePath);

    [DllImport(Library, CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi,
               ExactSpelling = true)]
    public static extern int rsa_Free(uint key);

    // The same three functions taking a text as zero-terminated bytes of the caller's own
    // (the UTF-8 wrappers); byte[] reaches the library as a pointer to its first byte.
    [DllImport(Library, EntryPoint = "rsa_PuEnc", CallingConvention = CallingConvention.StdCall,
               ExactSpelling = true)]
    private static extern IntPtr rsa_PuEncBytes(uint key, byte[] text);

    [DllImport(Library, EntryPoint = "rsa_Sign", CallingConvention = CallingConvention.StdCall,
               ExactSpelling = true)]
    private static extern IntPtr rsa_SignBytes(uint key, byte[] text);

    [DllImport(Library, EntryPoint = "rsa_Check", CallingConvention = CallingConvention.StdCall,
               CharSet = CharSet.Ansi, ExactSpelling = true)]
    private static extern int rsa_CheckBytes(uint key, byte[] text,
                                             [MarshalAs(UnmanagedType.LPStr)] string signature);

    // Throws on half of a surrogate pair or bytes that are not UTF-8, in place of replacing them.
    private static readonly UTF8Encoding StrictUtf8 = new UTF8Encoding(false, true);

    // The text behind a returned pointer, copied before this thread's next call can replace it.
    private static string TextAt(IntPtr text)
    {
        return text == IntPtr.Zero ? "" : Marshal.PtrToStringAnsi(text);
    }

    /// <summary>Imports a PEM or bare Base64 public key. A new handle, or 0.</summary>
    public static uint ImportPublicKey(string pem) { return rsa_SetPuKey(pem); }

    /// <summary>Imports a PEM or bare Base64 private key. A new handle, or 0.</summary>
    public static uint ImportPrivateKey(string pem) { return rsa_SetPiKey(pem); }

    /// <summary>Base64 of the PKCS #1 v1.5 ciphertext of text, or "" on failure.</summary>
    public static string Encrypt(uint key, string text)
    {
        return TextAt(rsa_PuEnc(key, text));
    }

    /// <summary>The plaintext of a Base64 ciphertext, or "" on failure.</summary>
    public static string Decrypt(uint key, string base64)
    {
        return TextAt(rsa_PiDec(key, base64));
    }

    /// <summary>Base64 of the PKCS #1 v1.5 SHA-256 signature of text, or "" on failure.</summary>
    public static string Sign(uint key, string text)
    {
        return TextAt(rsa_Sign(key, text));
    }

    /// <summary>True when signature is valid for text under the key.</summary>
    public static bool Check(uint key, string text, string signature)
    {
        return rsa_Check(key, text, signature) == 1;
    }

    /// <summary>Generates a key pair of bits bits (0: 2048) and writes both PEM files.</summary>
    public static bool GenerateKey(int bits, string publicPath, string privatePath)
    {
        return rsa_GetKey(bits, publicPath, privatePath) == 1;
    }

    /// <summary>Releases a key handle; false for 0, a freed or an unknown handle.</summary>
    public static bool Free(uint key) { return rsa_Free(key) == 1; }

    // The UTF-8 bytes of text and a zero byte after them (null is the empty text), or null
    // for a string that UTF-8 cannot carry whole: one holding a zero character, which would
    // end the text early, or half of a surrogate pair.
    private static byte[] ToUtf8(string text)
    {
        if (text == null)
            return new byte[1];
        if (text.IndexOf('\0') >= 0)
            return null;
        try
        {
            byte[] bytes = new byte[StrictUtf8.GetByteCount(text) + 1];
            StrictUtf8.GetBytes(text, 0, text.Length, bytes, 0);
            return bytes;
        }
        catch (EncoderFallbackException)
        {
            return null;
        }
    }

    // The zero-terminated bytes behind a returned pointer read as UTF-8, or "" when they are
    // not UTF-8. The copy of a plaintext's bytes is cleared once read.
    private static string Utf8TextAt(IntPtr text)
    {
        if (text == IntPtr.Zero)
            return "";
        int length = 0;
        while (Marshal.ReadByte(text, length) != 0)
            length++;
        byte[] bytes = new byte[length];
        Marshal.Copy(text, bytes, 0, length);
        try
        {
            return StrictUtf8.GetString(bytes);
        }
        catch (DecoderFallbackException)
        {
            return "";
        }
        finally
        {
            Array.Clear(bytes, 0, length);
        }
    }

    /// <summary>Base64 of the PKCS #1 v1.5 ciphertext of text's UTF-8 bytes (at most k - 11 of
    /// them: 245 for a 2048-bit key), or "" on failure or for a string holding a zero
    /// character.</summary>
    public static string EncryptUtf8(uint key, string text)
    {
        byte[] bytes = ToUtf8(text);
        if (bytes == null)
            return "";
        string result = TextAt(rsa_PuEncBytes(key, bytes));
        Array.Clear(bytes, 0, bytes.Length);
        return result;
    }

    /// <summary>The plaintext of a Base64 ciphertext read as UTF-8, or "" on failure or when
    /// it is not UTF-8.</summary>
    public static string DecryptUtf8(uint key, string base64)
    {
        return Utf8TextAt(rsa_PiDec(key, base64));
    }

    /// <summary>Base64 of the PKCS #1 v1.5 SHA-256 signature of text's UTF-8 bytes, or "" on
    /// failure or for a string holding a zero character.</summary>
    public static string SignUtf8(uint key, string text)
    {
        byte[] bytes = ToUtf8(text);
        return bytes == null ? "" : TextAt(rsa_SignBytes(key, bytes));
    }

    /// <summary>True when signature is valid for text's UTF-8 bytes under the key.</summary>
    public static bool CheckUtf8(uint key, string text, string signature)
    {
        byte[] bytes = ToUtf8(text);
        return bytes != null && rsa_CheckBytes(key, bytes, signature) == 1;
    }
}
