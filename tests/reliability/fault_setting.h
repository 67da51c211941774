// The file writes' faults (platform/linux/file_write_faults.h), set for one scope.
#pragma once

#include <atomic>

#include "platform/linux/file_write_faults.h"

namespace qarvex::reliability {

template <class T>
class FaultSetting {
  public:
    FaultSetting(std::atomic<T>& field, T value) : field_(field), old_(field.exchange(value)) {}
    FaultSetting(const FaultSetting&) = delete;
    FaultSetting& operator=(const FaultSetting&) = delete;
    ~FaultSetting() { field_ = old_; }

  private:
    std::atomic<T>& field_;
    T old_;
};

// No rename-exchange (nor RENAME_NOREPLACE), and no hard links when asked, as on exFAT.
struct WithoutExchange {
    explicit WithoutExchange(bool on, bool noHardLinks = true)
        : exchange(platform::detail::Faults().noRenameFlags, on),
          links(platform::detail::Faults().noHardLinks, on && noHardLinks) {}
    FaultSetting<bool> exchange;
    FaultSetting<bool> links;
};

}  // namespace qarvex::reliability
