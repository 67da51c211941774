/*
 * A DLL that looks at a text of another DLL when the process ends. The host hands it the
 * address and length of qarvex.dll's retained text, having loaded this DLL first, so that the
 * loader detaches it after qarvex.dll. At its own detach during process exit it writes "intact"
 * when the text still holds what it held when it was handed over, "changed" otherwise, and
 * "no exit" when the detach does not come from the process ending. Only kernel32 is called: the
 * loader lock is held.
 */
#include <windows.h>

#include <string.h>

static const char* watched = NULL;
static size_t watchedLength = 0;
static char expected[4096];

__declspec(dllexport) void Watch(const char* text, size_t length) {
    if (length <= sizeof expected) {
        memcpy(expected, text, length);
        watched = text;
        watchedLength = length;
    }
}

static void Say(const char* line) {
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, (DWORD)strlen(line), &written, NULL);
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)instance;
    if (reason == DLL_PROCESS_DETACH && watched != NULL) {
        if (reserved == NULL) {
            Say("no exit\n");
        } else {
            Say(memcmp(watched, expected, watchedLength) == 0 ? "intact\n" : "changed\n");
        }
    }
    return TRUE;
}
