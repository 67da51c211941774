/*
 * A Windows host whose threads use qarvex.dll's text results without a lock of their own:
 *
 *   qarvex_thread_host DLL KEY       KEY: a private key's PEM file
 *
 * In one process, each step printing one line:
 * - 8 threads started before the DLL is loaded each encrypt, decrypt and sign texts of their
 *   own and read every result at once: "own results: wrong 0 of N";
 * - main's results, taken before those threads ran, read after all their calls:
 *   "held while others called: right";
 * - each thread's last results, read by main while the threads are still alive:
 *   "held by living threads: right";
 * - a thread makes results and ends; main reads them, then its next call of each function
 *   releases them: "ended thread: readable, then released";
 * - FreeLibrary while the 8 threads are alive and hold results, then the threads end (the DLL
 *   is gone: they must not call into it): "unload with threads alive: released";
 * - the DLL loaded again and used by 8 new threads: "after reload: wrong 0 of N".
 * A released text is seen by its bytes: they are wiped before the memory is released (the
 * bytes are read, not taken as a string, as the memory is the C runtime's again).
 * Exit status 0 when every step ran (the lines tell what each saw), 2 for a usage, file or
 * loading problem.
 */
#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define THREADS 8
#define ROUNDS 6

typedef uint32_t KeyHandle;
typedef int32_t(WINAPI* CheckFn)(KeyHandle, const char*, const char*);
typedef int32_t(WINAPI* FreeFn)(KeyHandle);
typedef const char*(WINAPI* TextFn)(KeyHandle, const char*);
typedef KeyHandle(WINAPI* SetKeyFn)(const char*);

static struct {
    CheckFn check;
    FreeFn freeKey;
    TextFn piDec;
    TextFn puEnc;
    SetKeyFn setPiKey;
    TextFn sign;
} rsa;

static KeyHandle key;
static volatile LONG wrong;
static volatile LONG roundsDone;
static HANDLE start;
static HANDLE finish;

/* What one thread holds at the end of its rounds, and what it must read. */
typedef struct {
    int number;
    char message[64];
    const char* plaintext;
    const char* signature;
    char* signatureCopy;
} Held;

static Held held[THREADS];

static int Fail(const char* what, const char* detail) {
    fprintf(stderr, "qarvex_thread_host: %s%s%s\n", what, detail ? ": " : "", detail ? detail : "");
    return 2;
}

static FARPROC Find(HMODULE dll, const char* name) {
    return GetProcAddress(dll, name);
}

static HMODULE Load(const char* path) {
    HMODULE dll = LoadLibraryA(path);
    if (dll == NULL) {
        return NULL;
    }
    rsa.check = (CheckFn)(void (*)(void))Find(dll, "rsa_Check");
    rsa.freeKey = (FreeFn)(void (*)(void))Find(dll, "rsa_Free");
    rsa.piDec = (TextFn)(void (*)(void))Find(dll, "rsa_PiDec");
    rsa.puEnc = (TextFn)(void (*)(void))Find(dll, "rsa_PuEnc");
    rsa.setPiKey = (SetKeyFn)(void (*)(void))Find(dll, "rsa_SetPiKey");
    rsa.sign = (TextFn)(void (*)(void))Find(dll, "rsa_Sign");
    if (!rsa.check || !rsa.freeKey || !rsa.piDec || !rsa.puEnc || !rsa.setPiKey || !rsa.sign) {
        FreeLibrary(dll);
        return NULL;
    }
    return dll;
}

static char* ReadFile_(const char* path) {
    FILE* in = fopen(path, "rb");
    if (in == NULL) {
        return NULL;
    }
    char* text = calloc(1, 65536);
    if (text != NULL) {
        fread(text, 1, 65535, in);
    }
    fclose(in);
    return text;
}

/* Makes and checks one thread's results; the last round's stay held. */
static void Rounds(Held* mine) {
    for (int round = 0; round < ROUNDS; ++round) {
        snprintf(mine->message, sizeof mine->message, "thread %d round %d of its own", mine->number,
                 round);
        const char* ciphertext = rsa.puEnc(key, mine->message);
        mine->plaintext = rsa.piDec(key, ciphertext);
        if (strcmp(mine->plaintext, mine->message) != 0) {
            InterlockedIncrement(&wrong);
        }
        mine->signature = rsa.sign(key, mine->message);
        if (rsa.check(key, mine->message, mine->signature) != 1) {
            InterlockedIncrement(&wrong);
        }
        /* The ciphertext, read again after the decryption, is still this thread's own. */
        if (strcmp(rsa.piDec(key, ciphertext), mine->message) != 0) {
            InterlockedIncrement(&wrong);
        }
        mine->plaintext = rsa.piDec(key, ciphertext);
    }
    free(mine->signatureCopy);
    mine->signatureCopy = _strdup(mine->signature);
}

static DWORD WINAPI Worker(LPVOID parameter) {
    Held* mine = (Held*)parameter;
    WaitForSingleObject(start, INFINITE);
    Rounds(mine);
    InterlockedIncrement(&roundsDone);
    /* Alive, holding its results, until main lets it end. */
    WaitForSingleObject(finish, INFINITE);
    return 0;
}

static int StartThreads(HANDLE* threads) {
    ResetEvent(start);
    ResetEvent(finish);
    roundsDone = 0;
    for (int i = 0; i < THREADS; ++i) {
        held[i].number = i;
        threads[i] = CreateThread(NULL, 0, Worker, &held[i], 0, NULL);
        if (threads[i] == NULL) {
            return Fail("cannot start a thread", NULL);
        }
    }
    return 0;
}

/* The threads have made their results (they wait on finish). */
static void WaitForRounds(void) {
    while (InterlockedCompareExchange(&roundsDone, 0, 0) != THREADS) {
        Sleep(1);
    }
}

static void EndThreads(HANDLE* threads) {
    SetEvent(finish);
    WaitForMultipleObjects(THREADS, threads, TRUE, INFINITE);
    for (int i = 0; i < THREADS; ++i) {
        CloseHandle(threads[i]);
    }
}

static int HeldRight(const Held* one) {
    return strcmp(one->plaintext, one->message) == 0 &&
           strcmp(one->signature, one->signatureCopy) == 0 &&
           rsa.check(key, one->message, one->signature) == 1;
}

/* The bytes past the first 16 (which the heap may reuse for its own bookkeeping) are no
 * longer the text. */
static int Released(const char* text, const char* copy) {
    const size_t length = strlen(copy);
    return length <= 16 || memcmp(text + 16, copy + 16, length - 16) != 0;
}

static void ForgetHeld(void) {
    for (int i = 0; i < THREADS; ++i) {
        free(held[i].signatureCopy);
        held[i].signatureCopy = NULL;
    }
}

static DWORD WINAPI EndingWorker(LPVOID parameter) {
    Held* mine = (Held*)parameter;
    const char* ciphertext = rsa.puEnc(key, mine->message);
    mine->plaintext = rsa.piDec(key, ciphertext);
    mine->signature = rsa.sign(key, mine->message);
    return 0;
}

static void EndedThread(void) {
    Held ended = {0};
    snprintf(ended.message, sizeof ended.message, "made by a thread that has ended since");
    HANDLE thread = CreateThread(NULL, 0, EndingWorker, &ended, 0, NULL);
    if (thread == NULL) {
        printf("ended thread: not started\n");
        return;
    }
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    const int readable = strcmp(ended.plaintext, ended.message) == 0 &&
                         rsa.check(key, ended.message, ended.signature) == 1;
    char* plainCopy = _strdup(ended.plaintext);
    char* signatureCopy = _strdup(ended.signature);
    /* The next call of each function, here failing, releases the ended thread's texts. */
    rsa.piDec(0, "");
    rsa.sign(0, "");
    const int released =
        Released(ended.plaintext, plainCopy) && Released(ended.signature, signatureCopy);
    printf("ended thread: %s, %s\n", readable ? "readable" : "not readable",
           released ? "then released" : "then kept");
    free(plainCopy);
    free(signatureCopy);
}

int main(int argc, char** argv) {
    if (argc != 3) {
        return Fail("usage: qarvex_thread_host DLL KEY", NULL);
    }
    char* pem = ReadFile_(argv[2]);
    start = CreateEventA(NULL, TRUE, FALSE, NULL);
    finish = CreateEventA(NULL, TRUE, FALSE, NULL);
    if (pem == NULL || start == NULL || finish == NULL) {
        return Fail("cannot read", argv[2]);
    }
    HANDLE threads[THREADS];
    /* Started before the DLL is loaded: their slots are made on their first call. */
    if (StartThreads(threads) != 0) {
        return 2;
    }
    HMODULE dll = Load(argv[1]);
    key = dll == NULL ? 0 : rsa.setPiKey(pem);
    if (key == 0) {
        return Fail("cannot load the DLL or import the key", argv[1]);
    }
    Held mainHeld = {.number = THREADS};
    Rounds(&mainHeld);
    SetEvent(start);
    WaitForRounds();
    printf("own results: wrong %ld of %d\n", (long)wrong, THREADS * ROUNDS * 3);
    printf("held while others called: %s\n", HeldRight(&mainHeld) ? "right" : "wrong");
    int right = 1;
    for (int i = 0; i < THREADS; ++i) {
        right = right && HeldRight(&held[i]);
    }
    printf("held by living threads: %s\n", right ? "right" : "wrong");
    EndThreads(threads);
    ForgetHeld();
    free(mainHeld.signatureCopy);

    EndedThread();

    /* FreeLibrary while the threads hold their results; they end afterwards. */
    if (StartThreads(threads) != 0) {
        return 2;
    }
    SetEvent(start);
    WaitForRounds();
    rsa.freeKey(key);
    FreeLibrary(dll);
    int released = 1;
    for (int i = 0; i < THREADS; ++i) {
        released = released && Released(held[i].signature, held[i].signatureCopy);
    }
    EndThreads(threads);
    printf("unload with threads alive: %s\n", released ? "released" : "kept");
    ForgetHeld();

    dll = Load(argv[1]);
    key = dll == NULL ? 0 : rsa.setPiKey(pem);
    if (key == 0) {
        return Fail("cannot load the DLL again", argv[1]);
    }
    wrong = 0;
    if (StartThreads(threads) != 0) {
        return 2;
    }
    SetEvent(start);
    WaitForRounds();
    EndThreads(threads);
    ForgetHeld();
    printf("after reload: wrong %ld of %d\n", (long)wrong, THREADS * ROUNDS * 3);
    rsa.freeKey(key);
    FreeLibrary(dll);
    free(pem);
    fflush(stdout);
    return 0;
}
