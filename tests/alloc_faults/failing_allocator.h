// An allocator that can be told to fail. The program that links failing_allocator.cpp routes
// every C++ allocation (replaced global operator new and delete) and, on Linux, every libcrypto
// allocation (CRYPTO_set_mem_functions) through one counter. While armed on a thread, the counter
// numbers that thread's allocations from 1; the chosen one returns null (operator new throws
// std::bad_alloc), and in the persistent mode every later one fails too.
#pragma once

#include <cstddef>

namespace qarvex::faults {

enum class Mode {
    Once,        // only the chosen allocation fails: a transient shortage
    FromThenOn,  // the chosen allocation and every later one fail: memory has run out
};

// Whether libcrypto's allocations go through the counter (Linux): they are routed there before
// the program's static initializers run; false if libcrypto had allocated even earlier.
bool InstallForLibcrypto();

// Starts counting this thread's allocations; the failAt-th fails (0: none fails).
void Arm(std::size_t failAt, Mode mode);
// Stops counting; the number of allocations asked for while armed (failed ones included).
std::size_t Disarm();

// Counts and fails nothing, whatever is armed, while it lives (for the test's own work).
class Pause {
  public:
    Pause();
    ~Pause();
    Pause(const Pause&) = delete;
    Pause& operator=(const Pause&) = delete;

  private:
    bool wasArmed_;
};

}  // namespace qarvex::faults
