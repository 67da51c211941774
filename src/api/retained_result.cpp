#include "api/retained_result.h"

#include <memory>

namespace qarvex {
namespace {
constexpr char kEmptyText[] = "";
}

const char* RetainedResult::Replace(ByteString&& text) noexcept {
    std::unique_ptr<ByteString> fresh;
    try {
        fresh = std::make_unique<ByteString>(std::move(text));
        fresh->push_back(0);
    } catch (...) {
        fresh.reset();
    }
    // The address is taken before the text is published: from then on a concurrent call may
    // replace and release it, and the slot object must not be read again.
    const char* result =
        fresh == nullptr ? kEmptyText : reinterpret_cast<const char*>(fresh->data());
    delete text_.exchange(fresh.release(), std::memory_order_acq_rel);
    return result;
}

void RetainedResult::Release() noexcept {
    delete text_.exchange(nullptr, std::memory_order_acq_rel);
}

}  // namespace qarvex
