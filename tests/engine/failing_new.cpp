// In a file of its own, so that the compiler sees no new and delete of its
// own inlined into the tests' code and pairs them up.
#include "failing_new.h"

#include <cstdlib>
#include <new>

namespace {

bool g_Armed = false;
long g_Allocations = 0;  // since armed
long g_FailAt = 0;

}  // namespace

void* operator new(std::size_t size) {
    if (g_Armed && ++g_Allocations == g_FailAt) {
        throw std::bad_alloc();
    }
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return block;
}

void operator delete(void* block) noexcept {
    std::free(block);
}

void operator delete(void* block, std::size_t) noexcept {
    std::free(block);
}

namespace tavlek::engine::testing {

void ArmAllocationFailure(long failAt) {
    g_Allocations = 0;
    g_FailAt = failAt;
    g_Armed = true;
}

long DisarmAllocationFailure() {
    g_Armed = false;
    return g_Allocations;
}

}  // namespace tavlek::engine::testing
