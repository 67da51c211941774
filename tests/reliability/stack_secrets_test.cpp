// Secrets on the stack: what rsa_GetKey leaves below its caller's frame once it has returned.
// The frames it ran in are dead but not cleared, and the next deep call of the same thread
// (or a crash dump, or a read past a buffer) sees whatever they held. Key generation must not
// leave any piece of the new private numbers there.
//
// Each call runs on a thread whose stack this test maps itself, zeroed, so that every byte the
// call leaves there can be read back afterwards.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/byte_string.h"
#include "keyimport/key_import.h"
#include "qarvex.h"
#include "test_keys.h"

namespace qarvex::reliability {
namespace {

// Ample for key generation, and small enough to search quickly.
constexpr std::size_t kStackSize = 1 << 20;
// The shortest piece of a private number that counts as found.
constexpr std::size_t kWindow = 16;

struct Call {
    std::function<int()> work;
    const std::uint8_t* stackLow = nullptr;
    std::vector<std::uint8_t> left;       // the stack below the caller's frame after the call
    std::vector<std::uint8_t> registers;  // the vector registers right after the call
    int result = -1;
};

// The vector registers as the call left them: all of them are the caller's to overwrite, and
// any code that saves them (a signal's frame, the dynamic linker's lazy binding) writes them to
// the stack. Only where the test knows how to read them.
#if defined(__x86_64__) && defined(__GNUC__) && defined(__linux__)
constexpr bool kReadsVectorRegisters = true;

__attribute__((noinline)) void ReadVectorRegisters(std::uint8_t* out) {
    if (__builtin_cpu_supports("avx512f")) {
        __asm__ __volatile__(
            "vmovdqu64 %%zmm0, 0(%0)\n vmovdqu64 %%zmm1, 64(%0)\n"
            "vmovdqu64 %%zmm2, 128(%0)\n vmovdqu64 %%zmm3, 192(%0)\n"
            "vmovdqu64 %%zmm4, 256(%0)\n vmovdqu64 %%zmm5, 320(%0)\n"
            "vmovdqu64 %%zmm6, 384(%0)\n vmovdqu64 %%zmm7, 448(%0)\n"
            "vmovdqu64 %%zmm8, 512(%0)\n vmovdqu64 %%zmm9, 576(%0)\n"
            "vmovdqu64 %%zmm10, 640(%0)\n vmovdqu64 %%zmm11, 704(%0)\n"
            "vmovdqu64 %%zmm12, 768(%0)\n vmovdqu64 %%zmm13, 832(%0)\n"
            "vmovdqu64 %%zmm14, 896(%0)\n vmovdqu64 %%zmm15, 960(%0)\n"
            "vmovdqu64 %%zmm16, 1024(%0)\n vmovdqu64 %%zmm17, 1088(%0)\n"
            "vmovdqu64 %%zmm18, 1152(%0)\n vmovdqu64 %%zmm19, 1216(%0)\n"
            "vmovdqu64 %%zmm20, 1280(%0)\n vmovdqu64 %%zmm21, 1344(%0)\n"
            "vmovdqu64 %%zmm22, 1408(%0)\n vmovdqu64 %%zmm23, 1472(%0)\n"
            "vmovdqu64 %%zmm24, 1536(%0)\n vmovdqu64 %%zmm25, 1600(%0)\n"
            "vmovdqu64 %%zmm26, 1664(%0)\n vmovdqu64 %%zmm27, 1728(%0)\n"
            "vmovdqu64 %%zmm28, 1792(%0)\n vmovdqu64 %%zmm29, 1856(%0)\n"
            "vmovdqu64 %%zmm30, 1920(%0)\n vmovdqu64 %%zmm31, 1984(%0)\n"
            :
            : "r"(out)
            : "memory");
    } else if (__builtin_cpu_supports("avx")) {
        __asm__ __volatile__(
            "vmovdqu %%ymm0, 0(%0)\n vmovdqu %%ymm1, 32(%0)\n vmovdqu %%ymm2, 64(%0)\n"
            "vmovdqu %%ymm3, 96(%0)\n vmovdqu %%ymm4, 128(%0)\n vmovdqu %%ymm5, 160(%0)\n"
            "vmovdqu %%ymm6, 192(%0)\n vmovdqu %%ymm7, 224(%0)\n vmovdqu %%ymm8, 256(%0)\n"
            "vmovdqu %%ymm9, 288(%0)\n vmovdqu %%ymm10, 320(%0)\n vmovdqu %%ymm11, 352(%0)\n"
            "vmovdqu %%ymm12, 384(%0)\n vmovdqu %%ymm13, 416(%0)\n vmovdqu %%ymm14, 448(%0)\n"
            "vmovdqu %%ymm15, 480(%0)\n"
            :
            : "r"(out)
            : "memory");
    } else {
        __asm__ __volatile__(
            "movdqu %%xmm0, 0(%0)\n movdqu %%xmm1, 16(%0)\n movdqu %%xmm2, 32(%0)\n"
            "movdqu %%xmm3, 48(%0)\n movdqu %%xmm4, 64(%0)\n movdqu %%xmm5, 80(%0)\n"
            "movdqu %%xmm6, 96(%0)\n movdqu %%xmm7, 112(%0)\n movdqu %%xmm8, 128(%0)\n"
            "movdqu %%xmm9, 144(%0)\n movdqu %%xmm10, 160(%0)\n movdqu %%xmm11, 176(%0)\n"
            "movdqu %%xmm12, 192(%0)\n movdqu %%xmm13, 208(%0)\n movdqu %%xmm14, 224(%0)\n"
            "movdqu %%xmm15, 240(%0)\n"
            :
            : "r"(out)
            : "memory");
    }
}
#else
constexpr bool kReadsVectorRegisters = false;

void ReadVectorRegisters(std::uint8_t*) {}
#endif

// The caller: the work, then a copy of everything below this frame. The copy is a plain loop
// that calls nothing, so it writes no stack of its own below the frame it reads under. It reads
// outside any object, which AddressSanitizer would refuse.
#if defined(__clang__) || defined(__GNUC__)
__attribute__((no_sanitize("address"), noinline))
#endif
void* WorkAndKeepStack(void* argument) {
    auto* call = static_cast<Call*>(argument);
    std::uint8_t* copy = call->left.data();
    call->result = call->work();
    ReadVectorRegisters(call->registers.data());
    const auto* frame = static_cast<const std::uint8_t*>(__builtin_frame_address(0));
    const auto size = static_cast<std::size_t>(frame - call->stackLow);
    const volatile std::uint8_t* from = call->stackLow;
    for (std::size_t i = 0; i < size; ++i) {
        copy[i] = from[i];
    }
    call->left.resize(size);
    return nullptr;
}

// Runs one call on a fresh zeroed stack; false when the thread cannot be made.
bool RunOnFreshStack(Call& call) {
    void* stack =
        mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (stack == MAP_FAILED) {
        return false;
    }
    call.stackLow = static_cast<const std::uint8_t*>(stack);
    call.left.assign(kStackSize, 0);
    call.registers.assign(kReadsVectorRegisters ? 32 * 64 : 0, 0);
    pthread_attr_t attributes;
    pthread_t thread;
    bool ran = pthread_attr_init(&attributes) == 0;
    ran = ran && pthread_attr_setstack(&attributes, stack, kStackSize) == 0 &&
          pthread_create(&thread, &attributes, WorkAndKeepStack, &call) == 0 &&
          pthread_join(thread, nullptr) == 0;
    pthread_attr_destroy(&attributes);
    munmap(stack, kStackSize);
    return ran;
}

// Every piece of kWindow bytes of the named numbers, most significant byte first and last,
// indexed by its first eight bytes.
class Pieces {
  public:
    void Add(const std::string& name, const ByteString& number) {
        std::vector<std::uint8_t> forward(number.begin(), number.end());
        std::vector<std::uint8_t> backward(number.rbegin(), number.rend());
        numbers_.push_back({name + " (big-endian)", forward});
        numbers_.push_back({name + " (little-endian)", backward});
    }

    void Index() {
        for (std::size_t n = 0; n < numbers_.size(); ++n) {
            const std::vector<std::uint8_t>& bytes = numbers_[n].bytes;
            for (std::size_t at = 0; at + kWindow <= bytes.size(); ++at) {
                index_[Head(bytes.data() + at)].push_back({n, at});
            }
        }
    }

    // Each stretch of `memory` that holds kWindow or more bytes of a number, with the number's
    // name, how many bytes, which of them, and where: how far below the caller's frame for the
    // stack, at which byte for the registers.
    std::vector<std::string> Find(const std::vector<std::uint8_t>& memory,
                                  bool stack = true) const {
        std::vector<std::string> found;
        std::size_t at = 0;
        while (at + kWindow <= memory.size()) {
            std::size_t longest = 0;
            std::string what;
            const auto hit = index_.find(Head(memory.data() + at));
            if (hit != index_.end()) {
                for (const auto& [n, offset] : hit->second) {
                    const std::vector<std::uint8_t>& bytes = numbers_[n].bytes;
                    std::size_t length = 0;
                    while (offset + length < bytes.size() && at + length < memory.size() &&
                           bytes[offset + length] == memory[at + length]) {
                        ++length;
                    }
                    if (length >= kWindow && length > longest) {
                        longest = length;
                        what = numbers_[n].name + ": " + std::to_string(length) + " bytes from " +
                               std::to_string(offset) + " of " + std::to_string(bytes.size()) +
                               (stack ? ", " + std::to_string(memory.size() - at) +
                                            " bytes below the caller's frame"
                                      : ", at byte " + std::to_string(at));
                    }
                }
            }
            if (longest != 0) {
                found.push_back(what);
                at += longest;
            } else {
                ++at;
            }
        }
        return found;
    }

  private:
    struct Number {
        std::string name;
        std::vector<std::uint8_t> bytes;
    };
    struct Place {
        std::size_t number;
        std::size_t offset;
    };

    static std::uint64_t Head(const std::uint8_t* bytes) {
        std::uint64_t head = 0;
        std::memcpy(&head, bytes, sizeof head);
        return head;
    }

    std::vector<Number> numbers_;
    std::unordered_map<std::uint64_t, std::vector<Place>> index_;
};

// The private numbers of a key text, as pieces to search for.
Pieces PiecesOf(const std::string& pem) {
    RsaKeyParts parts;
    EXPECT_TRUE(ParsePrivateKeyPem(AsBytes(pem), parts));
    Pieces pieces;
    pieces.Add("d", parts.privateExponent);
    pieces.Add("p", parts.prime1);
    pieces.Add("q", parts.prime2);
    pieces.Add("dP", parts.exponent1);
    pieces.Add("dQ", parts.exponent2);
    pieces.Add("qInv", parts.coefficient);
    pieces.Index();
    return pieces;
}

// Every piece a call left on its fresh stack or in the registers; each one also a failure.
std::size_t CountLeft(const Call& call, const Pieces& pieces) {
    // The detector: the stack was read, and holds what any call leaves (return addresses).
    EXPECT_TRUE(std::any_of(call.left.begin(), call.left.end(),
                            [](std::uint8_t byte) { return byte != 0; }));
    const std::vector<std::string> onStack = pieces.Find(call.left);
    for (const std::string& piece : onStack) {
        ADD_FAILURE() << piece;
    }
    const std::vector<std::string> inRegisters = pieces.Find(call.registers, false);
    for (const std::string& piece : inRegisters) {
        ADD_FAILURE() << "in the vector registers: " << piece;
    }
    return onStack.size() + inRegisters.size();
}

// A few fresh key pairs. Each call that handles the private numbers (generation, import,
// decryption, signing) runs on a fresh stack, first of its kind in the process, when the
// dynamic linker still binds functions on first use: no piece of d, p, q, dP, dQ or qInv, in
// either byte order, is left below the caller's frame or in the vector registers.
TEST(StackSecrets, PrivateKeyCallsLeaveNoPrivateNumberBelowTheCaller) {
    const auto folder = FreshFolder("stack-secrets");
    constexpr int kRuns = 3;
    std::map<std::string, int> runsWithPieces;
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const std::string publicPath = (folder / ("pub" + std::to_string(run) + ".pem")).string();
        const std::string privatePath = (folder / ("priv" + std::to_string(run) + ".pem")).string();
        Call generation;
        generation.work = [&] { return rsa_GetKey(2048, publicPath.c_str(), privatePath.c_str()); };
        ASSERT_TRUE(RunOnFreshStack(generation));
        ASSERT_EQ(generation.result, 1);
        const std::string pem = ReadFile(privatePath);
        const Pieces pieces = PiecesOf(pem);

        Call import;
        import.work = [&] { return rsa_Free(rsa_SetPiKey(pem.c_str()));
    };
    ASSERT_TRUE(RunOnFreshStack(import));
    ASSERT_EQ(import.result, 1);

    const KeyHandle key = rsa_SetPiKey(pem.c_str());
    ASSERT_NE(key, 0u);
    const std::string ciphertext = rsa_PuEnc(key, "left on the stack");
    Call decryption;
    decryption.work = [&] {
        return std::string(rsa_PiDec(key, ciphertext.c_str())) == "left on the stack";
    };
    ASSERT_TRUE(RunOnFreshStack(decryption));
    EXPECT_EQ(decryption.result, 1);
    Call signing;
    signing.work = [&] { return *rsa_Sign(key, "left on the stack") != '\0'; };
    ASSERT_TRUE(RunOnFreshStack(signing));
    EXPECT_EQ(signing.result, 1);
    EXPECT_EQ(rsa_Free(key), 1);

    const std::pair<const char*, const Call*> calls[] = {{"rsa_GetKey", &generation},
                                                         {"rsa_SetPiKey", &import},
                                                         {"rsa_PiDec", &decryption},
                                                         {"rsa_Sign", &signing}};
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        runsWithPieces[name] += CountLeft(*call, pieces) == 0 ? 0 : 1;
    }
}
for (const auto& [name, runs] : runsWithPieces) {
    EXPECT_EQ(runs, 0) << name << " left pieces in " << runs << " of " << kRuns << " runs";
}
std::filesystem::remove_all(folder);
}  // namespace

// The search itself: a piece of a number that a call copied into a local buffer and left in its
// dead frame is found, in the order it was copied.
#if defined(__clang__) || defined(__GNUC__)
__attribute__((noinline))
#endif
int CopyToLocal(const ByteString& number) {
    std::uint8_t local[48];
    std::reverse_copy(number.begin() + 100, number.begin() + 148, local);
    // The compiler must assume the bytes are read, so it cannot drop the copy.
    __asm__ __volatile__("" : : "r"(local) : "memory");
    return 1;
}

TEST(StackSecrets, TheSearchFindsAPieceLeftInADeadFrame) {
    ByteString number(256);
    for (std::size_t i = 0; i < number.size(); ++i) {
        number[i] = static_cast<std::uint8_t>(i * 131 + 7);
    }
    Call call;
    call.work = [&] { return CopyToLocal(number); };
    ASSERT_TRUE(RunOnFreshStack(call));
    Pieces pieces;
    pieces.Add("d", number);
    pieces.Index();
    const std::vector<std::string> found = pieces.Find(call.left);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_NE(found[0].find("d (little-endian): 48 bytes"), std::string::npos) << found[0];
}

}  // namespace qarvex::reliability
}  // namespace qarvex::reliability
