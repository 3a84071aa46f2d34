// The field encoder runs on the save's hot path and must not allocate. This
// binary replaces the global allocator to count allocations.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "tavlek/text.h"

namespace {
std::atomic<long> g_Allocations{0};
}  // namespace

void* operator new(std::size_t size) {
    ++g_Allocations;
    if (void* p = std::malloc(size ? size : 1)) {
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

TEST(Windows1252, FieldEncoderDoesNotAllocate) {
    const std::u16string text(500, u'é');
    char field[31];
    const long before = g_Allocations.load();
    EXPECT_EQ(tavlek::text::EncodeWindows1252Field(text, field, sizeof field), 30u);
    EXPECT_EQ(g_Allocations.load(), before);
}

}  // namespace
