// What a call leaves behind in the thread once it has returned: the dead frames below its
// caller's and the vector registers, which no C++ object owns and so no destructor wipes.
#pragma once

#include <cstddef>

namespace qarvex {

// How deep below the calling frame WipeCallResidue clears the stack: well beyond the frames of
// key pair generation (about 5 KiB on x86-64 Linux, deeper in unoptimised builds), and small
// against any thread's stack that can run it.
inline constexpr std::size_t kResidueStackBytes = 32 * 1024;

// Clears the kResidueStackBytes below the caller's frame and, where the calling convention
// lets a function clear them all, the vector registers. The frames below held whatever the
// work under the caller put there, including what was not the library's own to wipe: copies
// that the C library's block moves keep in vector registers and that the dynamic linker's
// lazy binding, or a signal, saves to the stack. Call it from the frame that made those calls,
// after they have all returned.
void WipeCallResidue() noexcept;

// The scope of a call whose residue is wiped on every way out of it.
class CallResidueWiper {
  public:
    CallResidueWiper() = default;
    CallResidueWiper(const CallResidueWiper&) = delete;
    CallResidueWiper& operator=(const CallResidueWiper&) = delete;
    ~CallResidueWiper() { WipeCallResidue(); }
};

}  // namespace qarvex
