/*
 * qarvex_text_host: a Windows host of qarvex.dll that holds its texts as UTF-16 strings, as VB6,
 * VBA and .NET programs do, and hands them to the DLL the two ways the kit's VB module does:
 *
 *   utf8  as QarvexEncryptUtf8, QarvexDecryptUtf8, QarvexSignUtf8 and QarvexCheckUtf8: the
 *         string's UTF-8 bytes (WideCharToMultiByte, CP_UTF8, WC_ERR_INVALID_CHARS) with a zero
 *         byte after them, a string holding U+0000 or half a surrogate pair refused; a result
 *         read back with MultiByteToWideChar (CP_UTF8, MB_ERR_INVALID_CHARS), "" when it is
 *         not UTF-8.
 *   ansi  as Declare's ByVal ... As String and the module's TextAt: the string converted to the
 *         ANSI code page of the system and back.
 *
 *   qarvex_text_host DLL code-page               the ANSI code page (GetACP)
 *   qarvex_text_host DLL COMMAND [COMMAND...]    the commands in turn, each of them one of
 *     MODE encrypt KEY TEXT OUT                  rsa_PuEnc under rsa_SetPuKey(KEY)
 *     MODE sign KEY TEXT OUT                     rsa_Sign under rsa_SetPiKey(KEY)
 *     MODE check KEY TEXT SIGNATURE              rsa_Check under rsa_SetPuKey(KEY): prints 1 or 0
 *     MODE decrypt KEY BASE64 OUT                rsa_PiDec under rsa_SetPiKey(KEY)
 *
 * TEXT files and the OUT of decrypt hold UTF-16LE (the string, no byte order mark); KEY,
 * SIGNATURE, BASE64 and the OUT of encrypt and sign hold bytes. A refused string makes no call
 * and gives the wrapper's failure value: an empty OUT, or 0. Exit status: 0 when the commands
 * ran, 2 for a usage, file or loading problem, 3 when a key does not import (the commands after
 * a failed one do not run).
 */
#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

typedef uint32_t KeyHandle;
typedef int32_t(WINAPI* CheckFn)(KeyHandle, const char*, const char*);
typedef int32_t(WINAPI* FreeFn)(KeyHandle);
typedef const char*(WINAPI* TextFn)(KeyHandle, const char*);
typedef KeyHandle(WINAPI* SetKeyFn)(const char*);

static int Fail(const char* what, const char* detail) {
    fprintf(stderr, "qarvex_text_host: %s%s%s\n", what, detail ? ": " : "", detail ? detail : "");
    return 2;
}

/* The whole file, with two zero bytes after it; NULL when it cannot be read. */
static char* ReadAll(const char* path, size_t* size) {
    FILE* file = fopen(path, "rb");
    if (file == NULL) {
        return NULL;
    }
    char* data = NULL;
    size_t length = 0;
    if (fseek(file, 0, SEEK_END) == 0) {
        const long end = ftell(file);
        if (end >= 0 && fseek(file, 0, SEEK_SET) == 0) {
            length = (size_t)end;
            data = calloc(length + 2, 1);
        }
    }
    if (data != NULL && fread(data, 1, length, file) != length) {
        free(data);
        data = NULL;
    }
    fclose(file);
    if (size != NULL) {
        *size = length;
    }
    return data;
}

static int WriteAll(const char* path, const void* data, size_t length) {
    FILE* file = fopen(path, "wb");
    if (file == NULL) {
        return Fail("cannot write", path);
    }
    const int ok = fwrite(data, 1, length, file) == length;
    return fclose(file) == 0 && ok ? 0 : Fail("cannot write", path);
}

/* The string's bytes in the code page with a zero byte after them, or NULL when the string is
 * refused (utf8 only: U+0000, or a sequence that has no UTF-8 form) or the conversion fails. */
static char* ToBytes(int utf8, const wchar_t* text, int length) {
    const UINT codePage = utf8 ? CP_UTF8 : CP_ACP;
    const DWORD flags = utf8 ? WC_ERR_INVALID_CHARS : 0;
    if (utf8 && wmemchr(text, L'\0', (size_t)length) != NULL) {
        return NULL;
    }
    if (length == 0) {
        return calloc(1, 1);
    }
    const int size = WideCharToMultiByte(codePage, flags, text, length, NULL, 0, NULL, NULL);
    char* bytes = size > 0 ? calloc((size_t)size + 1, 1) : NULL;
    if (bytes != NULL &&
        WideCharToMultiByte(codePage, flags, text, length, bytes, size, NULL, NULL) != size) {
        free(bytes);
        bytes = NULL;
    }
    return bytes;
}

/* A text the DLL returned, as a string of the code page; written to OUT as UTF-16LE. A utf8
 * result that is not UTF-8 is the empty string. */
static int WriteString(int utf8, const char* text, const char* path) {
    const UINT codePage = utf8 ? CP_UTF8 : CP_ACP;
    const DWORD flags = utf8 ? MB_ERR_INVALID_CHARS : 0;
    const int length = lstrlenA(text);
    const int size = length == 0 ? 0 : MultiByteToWideChar(codePage, flags, text, length, NULL, 0);
    wchar_t* wide = calloc((size_t)size + 1, sizeof(wchar_t));
    if (wide == NULL) {
        return Fail("out of memory", NULL);
    }
    if (size > 0) {
        MultiByteToWideChar(codePage, flags, text, length, wide, size);
    }
    const int status = WriteAll(path, wide, (size_t)size * sizeof(wchar_t));
    free(wide);
    return status;
}

static struct {
    CheckFn check;
    FreeFn freeKey;
    TextFn piDec;
    TextFn puEnc;
    TextFn sign;
    SetKeyFn setPiKey;
    SetKeyFn setPuKey;
} rsa;

/* One command: MODE COMMAND KEY INPUT OUT. */
static int Command(char** args) {
    const int utf8 = strcmp(args[0], "utf8") == 0;
    const char* command = args[1];
    if (!utf8 && strcmp(args[0], "ansi") != 0) {
        return Fail("no such mode", args[0]);
    }
    const int isPublic = strcmp(command, "encrypt") == 0 || strcmp(command, "check") == 0;
    char* pem = ReadAll(args[2], NULL);
    size_t inputSize = 0;
    char* input = ReadAll(args[3], &inputSize);
    const KeyHandle key = pem == NULL ? 0 : isPublic ? rsa.setPuKey(pem) : rsa.setPiKey(pem);
    free(pem);
    if (input == NULL || key == 0) {
        free(input);
        return input == NULL ? Fail("cannot read", args[3]) : 3;
    }
    /* TEXT holds UTF-16LE, which is what wchar_t holds on Windows. */
    const wchar_t* text = (const wchar_t*)input;
    const int textLength = (int)(inputSize / sizeof(wchar_t));
    char* bytes = strcmp(command, "decrypt") == 0 ? NULL : ToBytes(utf8, text, textLength);
    int status = 0;
    if (strcmp(command, "decrypt") == 0) {
        status = WriteString(utf8, rsa.piDec(key, input), args[4]);
    } else if (strcmp(command, "encrypt") == 0 || strcmp(command, "sign") == 0) {
        const TextFn operation = command[0] == 'e' ? rsa.puEnc : rsa.sign;
        const char* result = bytes == NULL ? "" : operation(key, bytes);
        status = WriteAll(args[4], result, strlen(result));
    } else if (strcmp(command, "check") == 0) {
        char* signature = ReadAll(args[4], NULL);
        if (signature == NULL) {
            status = Fail("cannot read", args[4]);
        } else {
            printf("%d\n", bytes == NULL ? 0 : (int)rsa.check(key, bytes, signature));
        }
        free(signature);
    } else {
        status = Fail("unknown command", command);
    }
    free(bytes);
    free(input);
    rsa.freeKey(key);
    return status;
}

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[2], "code-page") == 0) {
        printf("%u\n", GetACP());
        return 0;
    }
    if (argc < 7 || (argc - 2) % 5 != 0) {
        return Fail("usage: qarvex_text_host DLL (utf8|ansi COMMAND KEY INPUT OUT)...", NULL);
    }
    HMODULE dll = LoadLibraryA(argv[1]);
    if (dll == NULL) {
        return Fail("cannot load", argv[1]);
    }
    rsa.check = (CheckFn)(void (*)(void))GetProcAddress(dll, "rsa_Check");
    rsa.freeKey = (FreeFn)(void (*)(void))GetProcAddress(dll, "rsa_Free");
    rsa.piDec = (TextFn)(void (*)(void))GetProcAddress(dll, "rsa_PiDec");
    rsa.puEnc = (TextFn)(void (*)(void))GetProcAddress(dll, "rsa_PuEnc");
    rsa.sign = (TextFn)(void (*)(void))GetProcAddress(dll, "rsa_Sign");
    rsa.setPiKey = (SetKeyFn)(void (*)(void))GetProcAddress(dll, "rsa_SetPiKey");
    rsa.setPuKey = (SetKeyFn)(void (*)(void))GetProcAddress(dll, "rsa_SetPuKey");
    if (!rsa.check || !rsa.freeKey || !rsa.piDec || !rsa.puEnc || !rsa.sign || !rsa.setPiKey ||
        !rsa.setPuKey) {
        return Fail("an export is missing", NULL);
    }
    int status = 0;
    for (int at = 2; at < argc && status == 0; at += 5) {
        status = Command(argv + at);
    }
    fflush(stdout);
    FreeLibrary(dll);
    return status;
}
