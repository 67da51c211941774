/*
 * qarvex: RSA for host programs through eight flat functions.
 *
 * Texts are zero-terminated 8-bit strings whose bytes are taken as they are (no character
 * conversion). A null text pointer is read as the empty text. Failure is told by the result
 * alone: 0 for a key handle or a flag, the empty text ("", never a null pointer) for a text.
 *
 * The texts returned by rsa_PuEnc, rsa_PiDec and rsa_Sign belong to the library. Do not modify
 * or free them. Each thread has its own result of each of the three: a text stays valid until
 * the same thread calls the same function again (whatever its outcome) or until the library is
 * unloaded, and calls on other threads never touch it. When a thread ends, its texts stay
 * valid until the next call of the same function on any thread, which releases them: a text
 * handed to another thread may be read there after its own thread has ended, until then.
 *
 * Threads. Every function may be called from any number of threads at once, with no lock of
 * the host's:
 * - the three text results are each thread's own, as above;
 * - one key handle may be used by several threads at once, for every operation. On Windows
 *   encryption and decryption with one key take turns inside the library (the CryptoAPI allows
 *   no overlap there), while signing and verification with one key run in parallel; on Linux
 *   every operation on one key runs in parallel;
 * - rsa_Free of a handle that another thread is using at that moment is safe: the other call
 *   gives its right answer or its failure value, later calls with the handle fail, and of two
 *   rsa_Free calls of one handle exactly one gives 1;
 * - rsa_GetKey calls with the same two paths at once put their pairs in place one after the
 *   other: each pair is whole, and the later one is what the files hold (see rsa_GetKey);
 * - unloading (FreeLibrary, dlclose) releases every thread's texts. Unload after the last call
 *   has returned; threads may still be alive, and may end during or after the unload. Key
 *   handles belong to the load that issued them: free them before unloading. A handle kept
 *   across an unload is unknown to the next load (its calls fail) until that load issues the
 *   same value for a key of its own.
 *
 * Every function may be called at any time while the process runs, exit included: from an
 * exit handler or a static destructor, before or after the library's own exit work, a call
 * behaves as at any other time. On Windows this holds for the program's own exit handlers and
 * static destructors; a call from another DLL's DllMain or from a DLL's static destructors
 * (both run under the loader lock) is not supported. When the process ends, qarvex.dll
 * releases nothing (the system reclaims it); FreeLibrary releases the retained texts. On Linux
 * exit releases the texts held when the library's exit work runs; a text returned later, during
 * exit, stays until the process ends.
 */
#ifndef QARVEX_H
#define QARVEX_H

/* The library's version: the one source of the version for the build, the packages, the DLL's
 * version resource and the command line. */
#define QARVEX_VERSION_MAJOR 1
#define QARVEX_VERSION_MINOR 0
#define QARVEX_VERSION_PATCH 0
#define QARVEX_VERSION_STRING "1.0.0"

/* The resource compiler reads this header for the version alone. */
#ifndef RC_INVOKED

#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define QARVEX_CALL __stdcall
#else
#define QARVEX_CALL
#endif

#if defined(_WIN32)
#define QARVEX_API __declspec(dllexport)
#elif defined(__GNUC__)
#define QARVEX_API __attribute__((visibility("default")))
#else
#define QARVEX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* An imported key. 0 means no key; any other value that the library did not issue, or that
 * was freed, is refused. */
typedef uint32_t KeyHandle;

/* 1 if signature (Base64 of a PKCS #1 v1.5 SHA-256 signature) is valid for text's bytes
 * under the key's public half, else 0. */
QARVEX_API int32_t QARVEX_CALL rsa_Check(KeyHandle key, const char* text, const char* signature);

/* Releases the key. 1 on success; 0 for 0, a freed or an unknown handle. */
QARVEX_API int32_t QARVEX_CALL rsa_Free(KeyHandle key);

/* Generates an RSA key pair of bits bits (0: 2048, on every platform) and writes the public key
 * (X.509 PEM, "PUBLIC KEY") to publicPath and the private key (PKCS #1 PEM, "RSA PRIVATE KEY")
 * to privatePath. 1 when both files were written, else 0. bits is 512 to 16384 in steps of 8
 * (whole bytes, as the CryptoAPI's RSA providers generate); any other size gives 0 before a key
 * is generated, on every platform. The private file is the PEM text openssl writes for the key
 * (openssl rsa -traditional).
 * Both files or neither: after a failure there is no new file at either path, an existing file
 * at either path is exactly as it was, and no temporary file is left. A symbolic link at a path
 * is followed: the file it leads to is replaced and the link stays a link (a dangling link names
 * the file to create on Linux and is refused on Windows). A path whose entry is a folder, a
 * device, a FIFO or a socket, a Windows device name (NUL, CON, PRN, AUX, COM1-9, LPT1-9, with
 * any extension) and two paths that name one file (through links, two spellings, or two hard
 * links of one file) are refused. Missing folders are not created. A public file that replaces
 * another keeps its permissions and, on Linux, its POSIX access list (and its owner and group
 * where the process may set them); the private file is always readable and writable by its
 * owner alone (0600), whatever the umask and whatever was there before.
 * Calls on the same paths at once, from threads or processes, put their pairs in place one
 * after the other: when two such calls return 1 the files hold one call's pair, the later
 * one's, and a call that fails never touches the files another call wrote. On Linux they take
 * turns through an flock on each target's folder; a call that finds that lock held by another
 * program for 10 seconds (flock FOLDER qarvex genkey ...) fails, its paths untouched.
 * A process killed during the call (SIGKILL; SIGXFSZ over a file size limit) cannot finish or
 * undo it. It can leave temporary files in the folders of the two paths, named .qarvex-* on
 * Linux (~QX?????.TMP on Windows), each holding a new key or
 * the old public file: delete them. Killed in the short moment between putting the public file
 * and the private file in place, it leaves the new public key at publicPath beside the old
 * private file (if any) at privatePath, the old public file (if any) under a temporary name
 * beside publicPath, and the new private key, readable by its owner alone, under a temporary
 * name beside privatePath. Recognise this by those files and by a public file that is not the
 * public half of the private file (openssl pkey -in PRIVATE -pubout prints the public half).
 * Repair it by renaming the temporary file beside privatePath that holds an "RSA PRIVATE KEY"
 * to privatePath (the new pair), or the one beside publicPath that holds the old public file
 * back to publicPath (the old pair), or by generating the pair again; then delete the other
 * temporary files. */
QARVEX_API int32_t QARVEX_CALL rsa_GetKey(int32_t bits, const char* publicPath,
                                          const char* privatePath);

/* Decrypts Base64 of one PKCS #1 v1.5 ciphertext with a private key. The plaintext up to its
 * first zero byte; "" on failure. Retained until this thread's next rsa_PiDec call.
 * The ciphertext of an empty text decrypts to "" as well: the result alone cannot tell an empty
 * plaintext from a failed decryption, so a host that needs to tell them apart never encrypts
 * an empty text (the qarvex command line refuses to).
 * Never let anyone who can send you ciphertexts learn whether a decryption failed: not by a
 * message, a status or exit code, a log line they can read, a closed connection or a reply
 * that comes sooner or later. Such an answer is a padding oracle (Bleichenbacher's attack):
 * with enough queries it decrypts any ciphertext made for the key, or signs with it. Go on
 * with a random value of the expected length in place of a failed result, and do not use one
 * key for both decryption and signing. See security.md: share/doc/qarvex/ after make install,
 * /usr/share/doc/libqarvex-dev/ from the Debian package, the Windows kit's top folder. */
QARVEX_API const char* QARVEX_CALL rsa_PiDec(KeyHandle key, const char* base64);

/* Encrypts text's bytes (at most k - 11 for a k-byte modulus) with PKCS #1 v1.5. Base64 of
 * exactly k bytes; "" on failure. Retained until this thread's next rsa_PuEnc call.
 * An empty text is encrypted too, but rsa_PiDec gives "" for it, as for a failed decryption. */
QARVEX_API const char* QARVEX_CALL rsa_PuEnc(KeyHandle key, const char* text);

/* Imports a private key: PEM "RSA PRIVATE KEY" (PKCS #1), "PRIVATE KEY" (unencrypted PKCS #8)
 * or bare Base64 of either DER. A new handle, or 0. Free it with rsa_Free.
 * Any bit length from 384 to 16384 bits imports, a modulus of an odd number of bytes included
 * (3000 bits: 375 bytes; 1025 to 1031 bits), where the platform's provider takes it. */
QARVEX_API KeyHandle QARVEX_CALL rsa_SetPiKey(const char* pem);

/* Imports a public key: PEM "RSA PUBLIC KEY" (PKCS #1), "PUBLIC KEY" (X.509) or bare Base64
 * of either DER. A new handle, or 0. Free it with rsa_Free. */
QARVEX_API KeyHandle QARVEX_CALL rsa_SetPuKey(const char* pem);

/* Signs text's bytes with PKCS #1 v1.5 and SHA-256 using a private key. Base64 of exactly k
 * bytes; "" on failure. Retained until this thread's next rsa_Sign call. */
QARVEX_API const char* QARVEX_CALL rsa_Sign(KeyHandle key, const char* text);

#ifdef __cplusplus
}
#endif

#endif /* RC_INVOKED */

#endif /* QARVEX_H */
