// The DLL's entry point. MinGW's start-up code calls it before the C runtime's own detach work.
//
// At DLL_PROCESS_DETACH the loader lock is held. When the detach comes from FreeLibrary
// (reserved is null) the process goes on, so the texts of the retained slots are wiped and
// released. When the process is ending (reserved is not null) other threads have been ended
// wherever they stood, possibly inside the heap, and Windows forbids freeing memory or calling
// into other DLLs: nothing is done, and the system reclaims the memory with the process.
//
// No static object of the DLL has a destructor that releases anything (the slots, the key
// registry and the platform's handle table are never destroyed), so the runtime's own detach
// work, which runs whatever reserved says, frees nothing either.
#include "api/unload.h"

namespace {
constexpr unsigned long kProcessDetach = 0;  // DLL_PROCESS_DETACH
}

extern "C" int __stdcall DllMain(void* instance, unsigned long reason, void* reserved) {
    static_cast<void>(instance);
    if (reason == kProcessDetach && reserved == nullptr) {
        qarvex::ReleaseRetainedResults();
    }
    return 1;
}
