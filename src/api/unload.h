// What the library does when it is unloaded and when a thread ends.
#pragma once

namespace qarvex {

// Wipes and releases every thread's texts and the left texts, and the slots that held them.
// The slots stay usable: a later call makes new ones. (At unload; on Linux also at exit,
// where the library's static destructors run.)
void ReleaseRetainedResults() noexcept;

#if defined(_WIN32)
// The calling thread ends (DLL_THREAD_DETACH): its texts become left texts.
void RetainedResultsThreadEnds() noexcept;
#endif

}  // namespace qarvex
