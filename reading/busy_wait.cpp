/*
 * Paces a retry loop against a deadline fixed at construction.
 */
#include "busy_wait.h"

#include <thread>

#include "tavlek/settings.h"

namespace tavlek::reading {
namespace {

constexpr std::chrono::milliseconds kRetryPause{20};

}  // namespace

BusyWait::BusyWait() : m_Deadline(std::chrono::steady_clock::now() + LockTimeout()) {}

bool BusyWait::Again() const {
    if (std::chrono::steady_clock::now() >= m_Deadline) {
        return false;
    }
    // May end past the deadline; the caller still gets that last attempt.
    std::this_thread::sleep_for(kRetryPause);
    return true;
}

}  // namespace tavlek::reading
