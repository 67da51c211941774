#include "common/call_residue.h"

#include "common/byte_string.h"

namespace qarvex {
namespace {

#if defined(__GNUC__) || defined(__clang__)
#define QARVEX_NOINLINE __attribute__((noinline))
#else
#define QARVEX_NOINLINE
#endif

// Its own frame is the region to clear: a function that is not inlined places its array just
// below its caller's frame, where the caller's callees ran.
QARVEX_NOINLINE void WipeStackBelow() noexcept {
    unsigned char frames[kResidueStackBytes];
    SecureWipe(frames, sizeof frames);
}

// In the System V x86-64 convention every vector register belongs to the caller, so a function
// may clear them all; elsewhere (Windows keeps xmm6 to xmm15 for its callers) they are left.
QARVEX_NOINLINE void WipeVectorRegisters() noexcept {
#if defined(__x86_64__) && defined(__GNUC__) && !defined(_WIN32)
    if (__builtin_cpu_supports("avx512f")) {
        // vzeroall clears zmm0 to zmm15 whole; these sixteen only AVX-512 reaches.
        __asm__ __volatile__(
            "vpxord %%zmm16, %%zmm16, %%zmm16\n vpxord %%zmm17, %%zmm17, %%zmm17\n"
            "vpxord %%zmm18, %%zmm18, %%zmm18\n vpxord %%zmm19, %%zmm19, %%zmm19\n"
            "vpxord %%zmm20, %%zmm20, %%zmm20\n vpxord %%zmm21, %%zmm21, %%zmm21\n"
            "vpxord %%zmm22, %%zmm22, %%zmm22\n vpxord %%zmm23, %%zmm23, %%zmm23\n"
            "vpxord %%zmm24, %%zmm24, %%zmm24\n vpxord %%zmm25, %%zmm25, %%zmm25\n"
            "vpxord %%zmm26, %%zmm26, %%zmm26\n vpxord %%zmm27, %%zmm27, %%zmm27\n"
            "vpxord %%zmm28, %%zmm28, %%zmm28\n vpxord %%zmm29, %%zmm29, %%zmm29\n"
            "vpxord %%zmm30, %%zmm30, %%zmm30\n vpxord %%zmm31, %%zmm31, %%zmm31\n" ::
                : "memory");
    }
    if (__builtin_cpu_supports("avx")) {
        __asm__ __volatile__("vzeroall" ::: "memory");
    } else {
        __asm__ __volatile__(
            "pxor %%xmm0, %%xmm0\n pxor %%xmm1, %%xmm1\n pxor %%xmm2, %%xmm2\n"
            "pxor %%xmm3, %%xmm3\n pxor %%xmm4, %%xmm4\n pxor %%xmm5, %%xmm5\n"
            "pxor %%xmm6, %%xmm6\n pxor %%xmm7, %%xmm7\n pxor %%xmm8, %%xmm8\n"
            "pxor %%xmm9, %%xmm9\n pxor %%xmm10, %%xmm10\n pxor %%xmm11, %%xmm11\n"
            "pxor %%xmm12, %%xmm12\n pxor %%xmm13, %%xmm13\n pxor %%xmm14, %%xmm14\n"
            "pxor %%xmm15, %%xmm15\n" ::
                : "memory");
    }
#endif
}

}  // namespace

void WipeCallResidue() noexcept {
    WipeStackBelow();
    // After the stack: the block store that clears it may itself leave a register loaded.
    WipeVectorRegisters();
}

}  // namespace qarvex
