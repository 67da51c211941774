// The calling thread's record of its last failed file write (platform.h), with the system's
// codes and texts of Linux.
#include <cerrno>
#include <cstring>

#include "platform/linux/file_write_faults.h"
#include "platform/platform.h"
#include "platform/staged_writes.h"

namespace qarvex::platform {

namespace detail {

std::uint32_t LastSystemError() noexcept {
    return static_cast<std::uint32_t>(errno);
}

std::uint32_t PlacementLockPatienceMs() noexcept {
    return static_cast<std::uint32_t>(Faults().lockPatienceMs.load());
}

}  // namespace detail

WriteFailure LastWriteFailure() noexcept {
    return detail::lastWriteFailure;
}

std::string SystemErrorText(std::uint32_t error) {
    return std::strerror(static_cast<int>(error));
}

}  // namespace qarvex::platform
