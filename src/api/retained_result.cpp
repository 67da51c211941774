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
    ByteString* stored = fresh.release();
    delete text_.exchange(stored, std::memory_order_acq_rel);
    return stored == nullptr ? kEmptyText : reinterpret_cast<const char*>(stored->data());
}

void RetainedResult::Release() noexcept {
    delete text_.exchange(nullptr, std::memory_order_acq_rel);
}

}  // namespace qarvex
