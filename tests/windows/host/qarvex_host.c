/*
 * A Windows host of qarvex.dll, as a host program written in C would be: it loads the DLL with
 * LoadLibrary, declares the eight functions itself and resolves each of them both by name and by
 * ordinal. Every run performs one command, so that a test can hand texts made by other tools in
 * and take the results out through files:
 *
 *   qarvex_host DLL exports                          the eight names with their ordinals
 *   qarvex_host DLL import-public KEY                1 or 0: rsa_SetPuKey gives a handle
 *   qarvex_host DLL import-private KEY               1 or 0: rsa_SetPiKey gives a handle
 *   qarvex_host DLL encrypt KEY TEXT OUT             rsa_PuEnc under rsa_SetPuKey(KEY)
 *   qarvex_host DLL encrypt-private KEY TEXT OUT     rsa_PuEnc under rsa_SetPiKey(KEY)
 *   qarvex_host DLL decrypt KEY BASE64 OUT           rsa_PiDec under rsa_SetPiKey(KEY)
 *   qarvex_host DLL sign KEY TEXT OUT                rsa_Sign under rsa_SetPiKey(KEY)
 *   qarvex_host DLL check KEY TEXT SIGNATURE         rsa_Check under rsa_SetPuKey(KEY): 1 or 0
 *   qarvex_host DLL getkey BITS PUBLIC PRIVATE       rsa_GetKey: 1 or 0
 *   qarvex_host DLL handles PUBLIC PRIVATE           the handle and retained-result rules
 *   qarvex_host DLL threads PUBLIC PRIVATE           imports, checks and frees on 8 threads
 *   qarvex_host DLL shared-key PUBLIC PRIVATE        8 threads encrypt, decrypt, sign and check
 *                                                    with one handle at once
 *   qarvex_host DLL script SCRIPT OUT                many calls in one process, one line each
 *                                                    (see RunScript)
 *   qarvex_host DLL unload-releases KEY              FreeLibrary wipes the retained texts
 *   qarvex_host DLL exit-keeps OBSERVER KEY          process exit leaves them alone (OBSERVER
 *                                                    is the exit observer DLL)
 *   qarvex_host DLL stack-selftest                   32-bit x86: the stack check catches a
 *                                                    cdecl function called as __stdcall
 *
 * On 32-bit x86 every call of the DLL goes through a thunk that compares the stack pointer
 * before the arguments are pushed with the one after the call returns: a __stdcall function
 * removes its own arguments, so any difference means the DLL and its hosts disagree on the
 * calling convention, which a VB6 or VBA host would not survive.
 *
 * Files are read and written as bytes. Exit status: 0 when the command ran (its answer is on
 * standard output or in OUT), 1 for a failed expectation of handles or threads, 2 for a usage,
 * file or loading problem, 3 when the key given to a key operation does not import, 4 when a
 * call left the stack pointer moved.
 */
#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef uint32_t KeyHandle;
typedef int32_t(WINAPI* CheckFn)(KeyHandle, const char*, const char*);
typedef int32_t(WINAPI* FreeFn)(KeyHandle);
typedef int32_t(WINAPI* GetKeyFn)(int32_t, const char*, const char*);
typedef const char*(WINAPI* TextFn)(KeyHandle, const char*);
typedef KeyHandle(WINAPI* SetKeyFn)(const char*);

static struct {
    CheckFn check;
    FreeFn freeKey;
    GetKeyFn getKey;
    TextFn piDec;
    TextFn puEnc;
    SetKeyFn setPiKey;
    SetKeyFn setPuKey;
    TextFn sign;
} rsa;

static const char* const kNames[8] = {"rsa_Check", "rsa_Free",     "rsa_GetKey",   "rsa_PiDec",
                                      "rsa_PuEnc", "rsa_SetPiKey", "rsa_SetPuKey", "rsa_Sign"};

static int Fail(const char* what, const char* detail) {
    fprintf(stderr, "qarvex_host: %s%s%s\n", what, detail ? ": " : "", detail ? detail : "");
    return 2;
}

#if defined(__i386__)
/* Calls fn with count 32-bit arguments pushed from the last to the first, as for __stdcall,
 * and stores in *left how many bytes the call left on the stack (negative: removed beyond its
 * arguments). The stack pointer is restored afterwards either way. */
uint32_t __cdecl StackCheckedCall(FARPROC fn, uint32_t count, const uint32_t* args, int32_t* left);
__asm__(
    ".text\n"
    ".globl _StackCheckedCall\n"
    "_StackCheckedCall:\n"
    "    pushl %ebp\n"
    "    movl %esp, %ebp\n"
    "    pushl %ebx\n"
    "    pushl %esi\n"
    "    movl %esp, %ebx\n" /* before the arguments; ebx survives the call */
    "    movl 12(%ebp), %ecx\n"
    "    movl 16(%ebp), %esi\n"
    "1:  testl %ecx, %ecx\n"
    "    jz 2f\n"
    "    pushl -4(%esi,%ecx,4)\n"
    "    decl %ecx\n"
    "    jmp 1b\n"
    "2:  call *8(%ebp)\n"
    "    movl %ebx, %ecx\n"
    "    subl %esp, %ecx\n"
    "    movl 20(%ebp), %edx\n"
    "    movl %ecx, (%edx)\n"
    "    movl %ebx, %esp\n"
    "    popl %esi\n"
    "    popl %ebx\n"
    "    popl %ebp\n"
    "    ret\n");

/* A call whose stack pointer moved ends the process: its frame can no longer be trusted. */
static uint32_t CallStdcall(FARPROC fn, const char* name, uint32_t count, const uint32_t* args) {
    int32_t left = 0;
    const uint32_t result = StackCheckedCall(fn, count, args, &left);
    if (left != 0) {
        fprintf(stderr, "qarvex_host: %s left the stack pointer moved by %ld bytes\n", name,
                (long)left);
        fflush(stdout);
        exit(4);
    }
    return result;
}

#define ARG(value) ((uint32_t)(uintptr_t)(value))

static FARPROC exported[8];

static int32_t WINAPI CheckedCheck(KeyHandle key, const char* text, const char* signature) {
    const uint32_t args[] = {key, ARG(text), ARG(signature)};
    return (int32_t)CallStdcall(exported[0], kNames[0], 3, args);
}

static int32_t WINAPI CheckedFree(KeyHandle key) {
    const uint32_t args[] = {key};
    return (int32_t)CallStdcall(exported[1], kNames[1], 1, args);
}

static int32_t WINAPI CheckedGetKey(int32_t bits, const char* publicPath, const char* privatePath) {
    const uint32_t args[] = {(uint32_t)bits, ARG(publicPath), ARG(privatePath)};
    return (int32_t)CallStdcall(exported[2], kNames[2], 3, args);
}

static const char* CheckedText(int index, KeyHandle key, const char* text) {
    const uint32_t args[] = {key, ARG(text)};
    return (const char*)(uintptr_t)CallStdcall(exported[index], kNames[index], 2, args);
}

static const char* WINAPI CheckedPiDec(KeyHandle key, const char* text) {
    return CheckedText(3, key, text);
}

static const char* WINAPI CheckedPuEnc(KeyHandle key, const char* text) {
    return CheckedText(4, key, text);
}

static const char* WINAPI CheckedSign(KeyHandle key, const char* text) {
    return CheckedText(7, key, text);
}

static KeyHandle CheckedSetKey(int index, const char* pem) {
    const uint32_t args[] = {ARG(pem)};
    return (KeyHandle)CallStdcall(exported[index], kNames[index], 1, args);
}

static KeyHandle WINAPI CheckedSetPiKey(const char* pem) {
    return CheckedSetKey(5, pem);
}

static KeyHandle WINAPI CheckedSetPuKey(const char* pem) {
    return CheckedSetKey(6, pem);
}

static int32_t __cdecl CdeclSum(int32_t a, int32_t b) {
    return a + b;
}

static int32_t WINAPI StdcallSum(int32_t a, int32_t b) {
    return a + b;
}

/* The check itself, shown to work both ways: a __stdcall function passes it and gives its
 * result; a cdecl function of two arguments called as __stdcall leaves 8 bytes and ends the
 * process with status 4. */
static int StackSelfTest(void) {
    const uint32_t args[] = {2, 3};
    const uint32_t sum = CallStdcall((FARPROC)(void (*)(void))StdcallSum, "StdcallSum", 2, args);
    printf("%lu\n", (unsigned long)sum);
    fflush(stdout);
    CallStdcall((FARPROC)(void (*)(void))CdeclSum, "CdeclSum", 2, args);
    return Fail("a cdecl function passed the stack check", NULL);
}
#endif

/* Resolves every export by name and by ordinal; both must give the same address. */
static int Resolve(HMODULE dll, FARPROC found[8]) {
    for (int i = 0; i < 8; ++i) {
        FARPROC byName = GetProcAddress(dll, kNames[i]);
        FARPROC byOrdinal = GetProcAddress(dll, (LPCSTR)(ULONG_PTR)(i + 1));
        if (byName == NULL || byOrdinal == NULL || byName != byOrdinal) {
            return Fail("name and ordinal do not resolve to the same function", kNames[i]);
        }
        found[i] = byOrdinal;
    }
    rsa.check = (CheckFn)(void (*)(void))found[0];
    rsa.freeKey = (FreeFn)(void (*)(void))found[1];
    rsa.getKey = (GetKeyFn)(void (*)(void))found[2];
    rsa.piDec = (TextFn)(void (*)(void))found[3];
    rsa.puEnc = (TextFn)(void (*)(void))found[4];
    rsa.setPiKey = (SetKeyFn)(void (*)(void))found[5];
    rsa.setPuKey = (SetKeyFn)(void (*)(void))found[6];
    rsa.sign = (TextFn)(void (*)(void))found[7];
#if defined(__i386__)
    for (int i = 0; i < 8; ++i) {
        exported[i] = found[i];
    }
    rsa.check = CheckedCheck;
    rsa.freeKey = CheckedFree;
    rsa.getKey = CheckedGetKey;
    rsa.piDec = CheckedPiDec;
    rsa.puEnc = CheckedPuEnc;
    rsa.setPiKey = CheckedSetPiKey;
    rsa.setPuKey = CheckedSetPuKey;
    rsa.sign = CheckedSign;
#endif
    return 0;
}

/* The whole file plus a terminating zero; NULL when it cannot be read. */
static char* ReadFileText(const char* path) {
    FILE* file = fopen(path, "rb");
    if (file == NULL) {
        return NULL;
    }
    size_t size = 0;
    size_t capacity = 4096;
    char* text = malloc(capacity);
    while (text != NULL) {
        size += fread(text + size, 1, capacity - 1 - size, file);
        if (size < capacity - 1) {
            break;
        }
        capacity *= 2;
        char* grown = realloc(text, capacity);
        if (grown == NULL) {
            free(text);
        }
        text = grown;
    }
    fclose(file);
    if (text != NULL) {
        text[size] = '\0';
    }
    return text;
}

static int WriteFileText(const char* path, const char* text) {
    FILE* file = fopen(path, "wb");
    if (file == NULL) {
        return Fail("cannot write", path);
    }
    const size_t length = strlen(text);
    const int ok = fwrite(text, 1, length, file) == length;
    return fclose(file) == 0 && ok ? 0 : Fail("cannot write", path);
}

/* Imports the key of a file with the given function; exit status 3 when it does not import. */
static int ImportFrom(SetKeyFn import, const char* path, KeyHandle* key) {
    char* pem = ReadFileText(path);
    if (pem == NULL) {
        return Fail("cannot read", path);
    }
    *key = import(pem);
    free(pem);
    return *key == 0 ? 3 : 0;
}

/* KEY INPUT OUT: one text operation under an imported key, its result written to OUT. */
static int TextOperation(SetKeyFn import, TextFn operation, char** args) {
    KeyHandle key = 0;
    int status = ImportFrom(import, args[0], &key);
    if (status != 0) {
        return status;
    }
    char* input = ReadFileText(args[1]);
    if (input == NULL) {
        rsa.freeKey(key);
        return Fail("cannot read", args[1]);
    }
    const char* result = operation(key, input);
    free(input);
    status = result == NULL ? Fail("a text result was a null pointer", NULL)
                            : WriteFileText(args[2], result);
    if (rsa.freeKey(key) != 1) {
        return Fail("rsa_Free did not release a live handle", NULL);
    }
    return status;
}

static int Check(char** args) {
    KeyHandle key = 0;
    int status = ImportFrom(rsa.setPuKey, args[0], &key);
    if (status != 0) {
        return status;
    }
    char* text = ReadFileText(args[1]);
    char* signature = ReadFileText(args[2]);
    if (text == NULL || signature == NULL) {
        status = Fail("cannot read the text or the signature", NULL);
    } else {
        printf("%d\n", (int)rsa.check(key, text, signature));
    }
    free(text);
    free(signature);
    rsa.freeKey(key);
    return status;
}

static int failures = 0;
static const char* dllPath = NULL;

static void Expect(int condition, const char* what) {
    if (!condition) {
        fprintf(stderr, "qarvex_host: expected %s\n", what);
        ++failures;
    }
}

/* The rules about handles and retained results that only one process can observe. */
static int Handles(char** args) {
    char* publicPem = ReadFileText(args[0]);
    char* privatePem = ReadFileText(args[1]);
    if (publicPem == NULL || privatePem == NULL) {
        return Fail("cannot read the keys", NULL);
    }
    const KeyHandle pub = rsa.setPuKey(publicPem);
    const KeyHandle priv = rsa.setPiKey(privatePem);
    const KeyHandle again = rsa.setPiKey(privatePem);
    Expect(pub != 0 && priv != 0 && again != 0, "both keys to import");
    Expect(again != priv, "a second import of the same text to give another handle");
    Expect(rsa.setPiKey(publicPem) == 0, "rsa_SetPiKey to refuse a public key");

    /* Results stay valid until the next call of the same function, whatever else is called. */
    const char* ciphertext = rsa.puEnc(pub, "retained");
    const size_t ciphertextLength = strlen(ciphertext);
    char* ciphertextCopy = _strdup(ciphertext);
    const char* signature = rsa.sign(priv, "retained");
    Expect(strcmp(rsa.piDec(priv, ciphertext), "retained") == 0, "the ciphertext to decrypt");
    Expect(rsa.check(pub, "retained", signature) == 1, "the signature to verify");
    Expect(rsa.check(pub, "retaineD", signature) == 0, "a changed text not to verify");
    Expect(strlen(ciphertext) == ciphertextLength && strcmp(ciphertext, ciphertextCopy) == 0,
           "rsa_PuEnc's result to survive calls of the other functions");
    free(ciphertextCopy);

    /* The previous result passed back in is copied before it is replaced. */
    char* firstSignature = _strdup(signature);
    const char* signatureOfSignature = rsa.sign(priv, signature);
    Expect(rsa.check(pub, firstSignature, signatureOfSignature) == 1,
           "rsa_Sign to sign its own previous result");
    free(firstSignature);

    /* A null text is the empty text; a failure is an empty text, never a null pointer. */
    char* signedEmpty = _strdup(rsa.sign(priv, ""));
    Expect(strcmp(rsa.sign(priv, NULL), signedEmpty) == 0, "a null text to sign as the empty one");
    free(signedEmpty);
    const char* failed = rsa.puEnc(0, "text");
    Expect(failed != NULL && failed[0] == '\0', "rsa_PuEnc(0, ...) to give the empty text");
    Expect(strcmp(rsa.piDec(pub, rsa.puEnc(pub, "x")), "") == 0, "a public key not to decrypt");
    Expect(strcmp(rsa.sign(pub, "x"), "") == 0, "a public key not to sign");

    /* Handles are released once; freed and invented values are refused everywhere. */
    Expect(rsa.freeKey(0) == 0, "rsa_Free(0) to give 0");
    Expect(rsa.freeKey(0xDEADBEEFu) == 0, "rsa_Free of an invented value to give 0");
    Expect(rsa.freeKey(again) == 1, "rsa_Free of a live handle to give 1");
    Expect(rsa.freeKey(again) == 0, "a second rsa_Free of the same handle to give 0");
    Expect(strcmp(rsa.sign(again, "x"), "") == 0, "a freed handle not to sign");
    Expect(strcmp(rsa.sign(priv, "x"), "") != 0,
           "the other handle of the same text to sign after the first was freed");
    char* validSignature = _strdup(rsa.sign(priv, "retained"));
    Expect(rsa.freeKey(pub) == 1 && rsa.freeKey(priv) == 1, "both keys to be freed");
    Expect(strcmp(rsa.puEnc(pub, "x"), "") == 0, "a freed handle not to encrypt");
    Expect(rsa.check(pub, "retained", validSignature) == 0, "a freed handle not to verify");
    free(validSignature);
    free(publicPem);
    free(privatePem);
    printf("%d\n", failures);
    return failures == 0 ? 0 : 1;
}

/* Threads that import, verify and free at the same time; rsa_Check keeps no result, so it may
 * run on several threads at once. */
static struct {
    const char* publicPem;
    const char* privatePem;
    const char* signature;
    volatile LONG wrong;
} shared;

static DWORD WINAPI Worker(LPVOID unused) {
    (void)unused;
    for (int round = 0; round < 200; ++round) {
        const KeyHandle pub = rsa.setPuKey(shared.publicPem);
        const KeyHandle priv = rsa.setPiKey(shared.privatePem);
        if (pub == 0 || priv == 0 || rsa.check(pub, "threads", shared.signature) != 1 ||
            rsa.check(priv, "threads", shared.signature) != 1 ||
            rsa.check(pub, "Threads", shared.signature) != 0 || rsa.freeKey(pub) != 1 ||
            rsa.freeKey(priv) != 1 || rsa.check(pub, "threads", shared.signature) != 0) {
            InterlockedIncrement(&shared.wrong);
        }
    }
    return 0;
}

static int Threads(char** args) {
    char* publicPem = ReadFileText(args[0]);
    char* privatePem = ReadFileText(args[1]);
    if (publicPem == NULL || privatePem == NULL) {
        return Fail("cannot read the keys", NULL);
    }
    const KeyHandle signer = rsa.setPiKey(privatePem);
    char* signature = _strdup(rsa.sign(signer, "threads"));
    rsa.freeKey(signer);
    shared.publicPem = publicPem;
    shared.privatePem = privatePem;
    shared.signature = signature;
    HANDLE threads[8];
    for (int i = 0; i < 8; ++i) {
        threads[i] = CreateThread(NULL, 0, Worker, NULL, 0, NULL);
        if (threads[i] == NULL) {
            return Fail("cannot start a thread", NULL);
        }
    }
    WaitForMultipleObjects(8, threads, TRUE, INFINITE);
    for (int i = 0; i < 8; ++i) {
        CloseHandle(threads[i]);
    }
    printf("%ld\n", shared.wrong);
    free(signature);
    free(publicPem);
    free(privatePem);
    return shared.wrong == 0 ? 0 : 1;
}

/* One handle used by all threads at once: one thread encrypts, one decrypts, one signs (each
 * text function by a single thread, as its result slot asks) and five verify. */
static struct {
    KeyHandle key;
    const char* ciphertext;
    const char* signature;
    size_t ciphertextLength;
    volatile LONG wrong;
} sharedKey;

static DWORD WINAPI SharedKeyWorker(LPVOID role) {
    for (int round = 0; round < 100; ++round) {
        int right = 1;
        switch ((int)(INT_PTR)role) {
            case 0:
                right = strlen(rsa.puEnc(sharedKey.key, "shared")) == sharedKey.ciphertextLength;
                break;
            case 1:
                right = strcmp(rsa.piDec(sharedKey.key, sharedKey.ciphertext), "shared") == 0;
                break;
            case 2:
                right = strcmp(rsa.sign(sharedKey.key, "shared"), sharedKey.signature) == 0;
                break;
            default:
                right = rsa.check(sharedKey.key, "shared", sharedKey.signature) == 1 &&
                        rsa.check(sharedKey.key, "Shared", sharedKey.signature) == 0;
                break;
        }
        if (!right) {
            InterlockedIncrement(&sharedKey.wrong);
        }
    }
    return 0;
}

static int SharedKey(char** args) {
    char* privatePem = ReadFileText(args[1]);
    if (privatePem == NULL) {
        return Fail("cannot read the key", NULL);
    }
    sharedKey.key = rsa.setPiKey(privatePem);
    free(privatePem);
    if (sharedKey.key == 0) {
        return 3;
    }
    char* ciphertext = _strdup(rsa.puEnc(sharedKey.key, "shared"));
    char* signature = _strdup(rsa.sign(sharedKey.key, "shared"));
    sharedKey.ciphertext = ciphertext;
    sharedKey.signature = signature;
    sharedKey.ciphertextLength = strlen(ciphertext);
    HANDLE threads[8];
    for (int i = 0; i < 8; ++i) {
        threads[i] = CreateThread(NULL, 0, SharedKeyWorker, (LPVOID)(INT_PTR)i, 0, NULL);
        if (threads[i] == NULL) {
            return Fail("cannot start a thread", NULL);
        }
    }
    WaitForMultipleObjects(8, threads, TRUE, INFINITE);
    for (int i = 0; i < 8; ++i) {
        CloseHandle(threads[i]);
    }
    if (sharedKey.ciphertextLength == 0 || signature[0] == '\0') {
        InterlockedIncrement(&sharedKey.wrong);
    }
    free(ciphertext);
    free(signature);
    rsa.freeKey(sharedKey.key);
    printf("%ld\n", sharedKey.wrong);
    return sharedKey.wrong == 0 ? 0 : 1;
}

/* Hex digits to bytes plus a terminating zero; "-" is the empty text. NULL on bad input. */
static char* FromHex(const char* hex) {
    if (strcmp(hex, "-") == 0) {
        hex = "";
    }
    const size_t length = strlen(hex);
    if (length % 2 != 0) {
        return NULL;
    }
    char* bytes = malloc(length / 2 + 1);
    for (size_t i = 0; bytes != NULL && i < length / 2; ++i) {
        unsigned int value = 0;
        if (sscanf(hex + 2 * i, "%2x", &value) != 1) {
            free(bytes);
            return NULL;
        }
        bytes[i] = (char)value;
    }
    if (bytes != NULL) {
        bytes[length / 2] = '\0';
    }
    return bytes;
}

static const char* OrEmpty(const char* field) {
    return strcmp(field, "-") == 0 ? "" : field;
}

/* Runs a script of calls in one process, so that a long list of cases does not start Wine once
 * per case. Each line of SCRIPT is one call and gives one line of OUT:
 *   public PEM_HEX | private PEM_HEX   frees the current key, imports the next: "key 1" or "key 0"
 *   check MESSAGE_HEX BASE64           rsa_Check with the current key: "1" or "0"
 *   decrypt BASE64                     rsa_PiDec with the current key: the text in hex, "-" if
 *                                      empty
 *   sign MESSAGE_HEX                   rsa_Sign with the current key: the Base64, "-" if empty
 *   encrypt MESSAGE_HEX                rsa_PuEnc with the current key: the Base64, "-" if empty
 * A MESSAGE_HEX or BASE64 of "-" is the empty text. */
static int RunScript(char** args) {
    char* script = ReadFileText(args[0]);
    FILE* out = fopen(args[1], "wb");
    if (script == NULL || out == NULL) {
        free(script);
        if (out != NULL) {
            fclose(out);
        }
        return Fail("cannot read the script or write its results", NULL);
    }
    KeyHandle key = 0;
    int status = 0;
    char* context = NULL;
    for (char* line = strtok_s(script, "\r\n", &context); line != NULL && status == 0;
         line = strtok_s(NULL, "\r\n", &context)) {
        char* fields[3] = {NULL, NULL, NULL};
        char* fieldContext = NULL;
        int count = 0;
        for (char* field = strtok_s(line, " ", &fieldContext); field != NULL && count < 3;
             field = strtok_s(NULL, " ", &fieldContext)) {
            fields[count++] = field;
        }
        if (count == 2 && (strcmp(fields[0], "public") == 0 || strcmp(fields[0], "private") == 0)) {
            char* pem = FromHex(fields[1]);
            if (key != 0) {
                rsa.freeKey(key);
            }
            key = pem == NULL ? 0 : (fields[0][1] == 'u' ? rsa.setPuKey(pem) : rsa.setPiKey(pem));
            free(pem);
            fprintf(out, "key %d\n", key != 0);
        } else if (count == 3 && strcmp(fields[0], "check") == 0) {
            char* message = FromHex(fields[1]);
            if (message == NULL) {
                status = Fail("bad message in the script", fields[1]);
            } else {
                fprintf(out, "%d\n", (int)rsa.check(key, message, OrEmpty(fields[2])));
            }
            free(message);
        } else if (count == 2 &&
                   (strcmp(fields[0], "sign") == 0 || strcmp(fields[0], "encrypt") == 0)) {
            char* message = FromHex(fields[1]);
            if (message == NULL) {
                status = Fail("bad message in the script", fields[1]);
            } else {
                const char* result =
                    fields[0][0] == 's' ? rsa.sign(key, message) : rsa.puEnc(key, message);
                fprintf(out, "%s\n", result[0] == '\0' ? "-" : result);
            }
            free(message);
        } else if (count == 2 && strcmp(fields[0], "decrypt") == 0) {
            const char* text = rsa.piDec(key, OrEmpty(fields[1]));
            if (text[0] == '\0') {
                fputs("-", out);
            }
            for (const char* c = text; *c != '\0'; ++c) {
                fprintf(out, "%02x", (unsigned char)*c);
            }
            fputs("\n", out);
        } else {
            status = Fail("bad script line", fields[0]);
        }
    }
    if (key != 0) {
        rsa.freeKey(key);
    }
    free(script);
    return fclose(out) == 0 ? status : Fail("cannot write", args[1]);
}

/* Signs a text under the key of a file; gives the DLL's retained copy of the signature and the
 * host's own copy of it. */
static int RetainedSignature(const char* keyPath, const char** retained, char** copy) {
    KeyHandle key = 0;
    const int status = ImportFrom(rsa.setPiKey, keyPath, &key);
    if (status != 0) {
        return status;
    }
    *retained = rsa.sign(key, "retained at unload");
    rsa.freeKey(key);
    *copy = _strdup(*retained);
    return *copy == NULL || strlen(*copy) < 32 ? Fail("rsa_Sign gave no signature", NULL) : 0;
}

/* FreeLibrary runs the release: the memory that held the retained signature holds it no longer
 * (it was wiped before it was released). */
static int UnloadReleases(HMODULE dll, const char* keyPath) {
    const char* retained = NULL;
    char* copy = NULL;
    int status = RetainedSignature(keyPath, &retained, &copy);
    if (status != 0) {
        return status;
    }
    const size_t length = strlen(copy);
    FreeLibrary(dll);
    /* The bytes are read, not taken as a string: the memory is the C runtime's again. */
    const int kept = memcmp(retained + 16, copy + 16, length - 16) == 0;
    printf("%s\n", kept ? "kept" : "released");
    free(copy);
    return 0;
}

typedef void (*WatchFn)(const char*, size_t);

/* At process exit the DLL must leave the retained texts alone. The observer DLL is loaded
 * before qarvex.dll (which is unloaded and loaded again for that), so the loader detaches it
 * after qarvex.dll; at its own detach it tells whether the text is still there. */
static int ExitKeeps(HMODULE dll, const char* observerPath, const char* keyPath) {
    FreeLibrary(dll);
    HMODULE observer = LoadLibraryA(observerPath);
    WatchFn watch =
        observer == NULL ? NULL : (WatchFn)(void (*)(void))GetProcAddress(observer, "Watch");
    if (watch == NULL) {
        return Fail("cannot load the observer", observerPath);
    }
    dll = LoadLibraryA(dllPath);
    FARPROC found[8];
    if (dll == NULL || Resolve(dll, found) != 0) {
        return Fail("cannot load the DLL again", dllPath);
    }
    const char* retained = NULL;
    char* copy = NULL;
    const int status = RetainedSignature(keyPath, &retained, &copy);
    if (status != 0) {
        return status;
    }
    watch(retained, strlen(copy));
    fflush(stdout);
    /* Neither library is freed: the process ends with both loaded. */
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        return Fail("usage: qarvex_host DLL COMMAND ARGS...", NULL);
    }
    dllPath = argv[1];
    HMODULE dll = LoadLibraryA(dllPath);
    if (dll == NULL) {
        return Fail("cannot load", argv[1]);
    }
    FARPROC found[8];
    if (Resolve(dll, found) != 0) {
        return 2;
    }
    const char* command = argv[2];
    char** args = argv + 3;
    const int count = argc - 3;
    int status = 2;
    if (strcmp(command, "exports") == 0 && count == 0) {
        for (int i = 0; i < 8; ++i) {
            printf("%d %s\n", i + 1, kNames[i]);
        }
        status = 0;
    } else if ((strcmp(command, "import-public") == 0 || strcmp(command, "import-private") == 0) &&
               count == 1) {
        KeyHandle key = 0;
        const SetKeyFn import = strcmp(command, "import-public") == 0 ? rsa.setPuKey : rsa.setPiKey;
        status = ImportFrom(import, args[0], &key);
        if (status == 0 || status == 3) {
            printf("%d\n", key != 0);
            status = key != 0 && rsa.freeKey(key) != 1 ? 2 : 0;
        }
    } else if (strcmp(command, "encrypt") == 0 && count == 3) {
        status = TextOperation(rsa.setPuKey, rsa.puEnc, args);
    } else if (strcmp(command, "encrypt-private") == 0 && count == 3) {
        status = TextOperation(rsa.setPiKey, rsa.puEnc, args);
    } else if (strcmp(command, "decrypt") == 0 && count == 3) {
        status = TextOperation(rsa.setPiKey, rsa.piDec, args);
    } else if (strcmp(command, "sign") == 0 && count == 3) {
        status = TextOperation(rsa.setPiKey, rsa.sign, args);
    } else if (strcmp(command, "check") == 0 && count == 3) {
        status = Check(args);
    } else if (strcmp(command, "getkey") == 0 && count == 3) {
        printf("%d\n", (int)rsa.getKey(atoi(args[0]), args[1], args[2]));
        status = 0;
    } else if (strcmp(command, "handles") == 0 && count == 2) {
        status = Handles(args);
    } else if (strcmp(command, "threads") == 0 && count == 2) {
        status = Threads(args);
    } else if (strcmp(command, "shared-key") == 0 && count == 2) {
        status = SharedKey(args);
    } else if (strcmp(command, "script") == 0 && count == 2) {
        status = RunScript(args);
    } else if (strcmp(command, "unload-releases") == 0 && count == 1) {
        return UnloadReleases(dll, args[0]);
    } else if (strcmp(command, "exit-keeps") == 0 && count == 2) {
        return ExitKeeps(dll, args[0], args[1]);
    } else if (strcmp(command, "stack-selftest") == 0 && count == 0) {
#if defined(__i386__)
        status = StackSelfTest();
#else
        status = Fail("the stack check is for 32-bit x86 only", NULL);
#endif
    } else {
        status = Fail("unknown command or wrong number of arguments", command);
    }
    fflush(stdout);
    FreeLibrary(dll);
    return status;
}
