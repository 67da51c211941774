#include "api/retained_result.h"

#include <gtest/gtest.h>

#include <string>

namespace qarvex {
namespace {

TEST(RetainedResult, HoldsTheLastTextWithTerminator) {
    RetainedResult slot;
    const char* first = slot.Replace(ToBytes("first"));
    EXPECT_STREQ(first, "first");
    const char* second = slot.Replace(ToBytes("second"));
    EXPECT_STREQ(second, "second");
}

TEST(RetainedResult, EmptyResultIsAnEmptyTextNotNull) {
    RetainedResult slot;
    const char* text = slot.Replace(ByteString{});
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "");
}

TEST(RetainedResult, NewResultIsCompleteBeforeTheOldIsReleased) {
    // A result passed back in as the next argument must still be readable while the next
    // result is made; the caller copies it first, and the slot keeps it until Replace.
    RetainedResult slot;
    const char* first = slot.Replace(ToBytes("abc"));
    ByteString copy = ToBytes(std::string(first));
    const char* second = slot.Replace(std::move(copy));
    EXPECT_STREQ(second, "abc");
}

}  // namespace
}  // namespace qarvex
