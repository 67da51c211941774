/*
 * A program that links qarvex.dll the way a Visual Studio C project does: compiled with
 * clang-cl for the MSVC ABI, bound to the DLL through the kit's import library by lld-link
 * (with /SAFESEH for 32-bit x86), and started by the loader with the DLL beside it. It has no C
 * runtime (there is none for the MSVC ABI here): its entry point calls kernel32 through an
 * import library of its own, so the kit's qarvex.lib is the only library of the link that the
 * project ships.
 *
 *   link_probe KEY      KEY: a PEM private key file
 *
 * It calls each of the eight functions once through the declarations of qarvex.h and prints:
 *   sign BASE64         rsa_Sign of MESSAGE
 *   check N             rsa_Check of that signature with the same key
 *   decrypt TEXT        rsa_PiDec of rsa_PuEnc of MESSAGE
 *   getkey N            rsa_GetKey of a size it refuses (no files are written)
 *   free N N            rsa_Free of the key, twice
 * Exit status: 0 when it ran to the end, 2 when the key file cannot be read, 3 when the key does
 * not import, 4 when a call left the stack pointer moved (32-bit x86: a __stdcall function
 * removes its own arguments).
 */
#include "qarvex.h"

#define MESSAGE "linked through the import library"

typedef void* HANDLE;
typedef unsigned long DWORD;

__declspec(dllimport) void __stdcall ExitProcess(unsigned code);
__declspec(dllimport) HANDLE __stdcall GetStdHandle(DWORD which);
__declspec(dllimport) char* __stdcall GetCommandLineA(void);
__declspec(dllimport) HANDLE
    __stdcall CreateFileA(const char* name, DWORD access, DWORD share, void* security,
                          DWORD disposition, DWORD flags, HANDLE model);
__declspec(dllimport) int __stdcall ReadFile(HANDLE file, void* buffer, DWORD size, DWORD* read,
                                             void* overlapped);
__declspec(dllimport) int __stdcall WriteFile(HANDLE file, const void* buffer, DWORD size,
                                              DWORD* written, void* overlapped);
__declspec(dllimport) int __stdcall CloseHandle(HANDLE handle);

#define STD_OUTPUT_HANDLE ((DWORD)-11)
#define GENERIC_READ 0x80000000UL
#define FILE_SHARE_READ 1UL
#define OPEN_EXISTING 3UL
#define INVALID_HANDLE ((HANDLE)(-1))

static char key_text[65536];
static char line[4096];

#if defined(_M_IX86)
static unsigned stack_pointer(void) {
    unsigned sp;
    __asm__ volatile("movl %%esp, %0" : "=r"(sp));
    return sp;
}
#endif

static void finish(unsigned code) {
    ExitProcess(code);
}

/* Writes label, a space, text and a line end to standard output. */
static void print(const char* label, const char* text) {
    unsigned n = 0;
    const char* parts[2] = {label, text};
    for (int part = 0; part < 2; ++part) {
        for (const char* c = parts[part]; *c != 0 && n < sizeof line - 2; ++c)
            line[n++] = *c;
        if (part == 0)
            line[n++] = ' ';
    }
    line[n++] = '\n';
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, n, &written, 0);
}

static const char* digit(int value) {
    static char text[2];
    text[0] = (char)('0' + (value >= 0 && value <= 9 ? value : 9));
    return text;
}

/* The first argument of the command line, as Windows programs split it for plain paths: the
 * program's name (quoted or not), then blanks, then the argument up to its end or closing
 * quote. */
static char* first_argument(char* command) {
    if (*command == '"') {
        ++command;
        while (*command != 0 && *command != '"')
            ++command;
        if (*command == '"')
            ++command;
    } else {
        while (*command != 0 && *command != ' ' && *command != '\t')
            ++command;
    }
    while (*command == ' ' || *command == '\t')
        ++command;
    if (*command == '"') {
        char* end = ++command;
        while (*end != 0 && *end != '"')
            ++end;
        *end = 0;
    }
    return command;
}

void __stdcall probe_main(void) {
    const char* path = first_argument(GetCommandLineA());
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, 0, OPEN_EXISTING, 0, 0);
    if (file == INVALID_HANDLE)
        finish(2);
    DWORD read = 0;
    int ok = ReadFile(file, key_text, sizeof key_text - 1, &read, 0);
    CloseHandle(file);
    if (!ok)
        finish(2);
    key_text[read] = 0;

#if defined(_M_IX86)
    unsigned before = stack_pointer();
#endif
    KeyHandle key = rsa_SetPiKey(key_text);
    if (key == 0)
        finish(3);
    const char* signature = rsa_Sign(key, MESSAGE);
    print("sign", signature);
    print("check", digit(rsa_Check(key, MESSAGE, signature)));
    /* rsa_PuEnc's text stays valid across rsa_PiDec: each function keeps its own result. */
    const char* cipher = rsa_PuEnc(key, MESSAGE);
    print("decrypt", rsa_PiDec(key, cipher));
    print("getkey", digit(rsa_GetKey(1, "never.pub.pem", "never.pem")));
    char freed[4] = {0, ' ', 0, 0};
    freed[0] = digit(rsa_Free(key))[0];
    freed[2] = digit(rsa_Free(key))[0];
    print("free", freed);
#if defined(_M_IX86)
    if (stack_pointer() != before)
        finish(4);
#endif
    finish(0);
}
