// The DLL's entry point. MinGW's start-up code calls it before the C runtime's own detach work.
//
// At DLL_PROCESS_DETACH the loader lock is held. When the detach comes from FreeLibrary
// (reserved is null) the process goes on, so every thread's retained texts and the left texts
// are wiped and released, with the slots that held them. When the process is ending (reserved is
// not null) other threads have been ended wherever they stood, possibly inside the heap, and
// Windows forbids freeing memory or calling into other DLLs: nothing is done, and the system
// reclaims the memory with the process.
//
// At DLL_THREAD_DETACH a thread ends (any thread, those started before the DLL was loaded
// included): its texts become left texts (api/thread_results.cpp). The loader lock serialises
// it with DLL_PROCESS_DETACH, so a thread that ends while FreeLibrary runs is seen either before
// the release, which then frees its texts, or not at all, as the DLL is gone. Threads that
// ExitProcess ends get no detach, and nothing is released for them.
//
// FreeLibrary also releases the one provider context that the keys share (with the keys still
// made in it, which the host can no longer reach); process exit leaves it, as it leaves the
// texts, to the system.
//
// No static object of the DLL has a destructor that releases anything (the slots, the key
// registry and the platform's handle table are never destroyed), so the runtime's own detach
// work, which runs whatever reserved says, frees nothing either.
#include "api/unload.h"
#include "platform/platform.h"

namespace {
constexpr unsigned long kProcessDetach = 0;  // DLL_PROCESS_DETACH
constexpr unsigned long kThreadDetach = 3;   // DLL_THREAD_DETACH
}  // namespace

extern "C" int __stdcall DllMain(void* instance, unsigned long reason, void* reserved) {
    static_cast<void>(instance);
    if (reason == kProcessDetach && reserved == nullptr) {
        qarvex::ReleaseRetainedResults();
        qarvex::platform::ReleaseProcessContext();
    } else if (reason == kThreadDetach) {
        qarvex::RetainedResultsThreadEnds();
    }
    return 1;
}
