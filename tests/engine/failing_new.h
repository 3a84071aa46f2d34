// A global operator new that fails on request, for the allocation-failure
// tests. Once armed it counts the allocations, and the one it was told fails
// with std::bad_alloc. A program that links it has its operator new
// replaced.
//
// Not thread-safe: armed and disarmed on the thread that makes the calls,
// while no other thread allocates.
#pragma once

namespace tavlek::engine::testing {

// Counts allocations from now on; the failAt-th (counted from 1) fails, none
// when failAt is 0.
void ArmAllocationFailure(long failAt);

// Stops counting: the allocations made since armed.
long DisarmAllocationFailure();

}  // namespace tavlek::engine::testing
