/*
 * A watcher thread takes the blocked signals with sigtimedwait, so onFirst runs as ordinary code,
 * not inside a signal handler. Destruction waits for that thread: up to one wake interval, or
 * until a running onFirst returns.
 */
#include "stop_signals.h"

#include <pthread.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <utility>

namespace tavlek::intake {
namespace {

// How often the thread looks whether it is to end.
constexpr long kWakeNanoseconds = 100'000'000;

const char* SignalName(int signal) {
    return signal == SIGINT ? "SIGINT" : "SIGTERM";
}

}  // namespace

StopSignals::StopSignals(std::function<void(int)> onFirst) : m_OnFirst(std::move(onFirst)) {
    sigemptyset(&m_Signals);
    sigaddset(&m_Signals, SIGINT);
    sigaddset(&m_Signals, SIGTERM);
    // Comes before the thread starts, so that the watcher inherits the mask.
    pthread_sigmask(SIG_BLOCK, &m_Signals, nullptr);
    m_Thread = std::thread(&StopSignals::Watch, this);
}

StopSignals::~StopSignals() {
    m_Done = true;
    m_Thread.join();
}

void StopSignals::Watch() {
    bool stopping = false;
    const timespec wake{0, kWakeNanoseconds};
    while (!m_Done) {
        const int signal = ::sigtimedwait(&m_Signals, nullptr, &wake);
        if (signal < 0) {
            continue;  // the wake-up, or EINTR
        }
        if (stopping) {
            // Exits with 130 for SIGINT and 143 for SIGTERM; _exit runs no destructors or atexit
            // handlers.
            const std::string line =
                std::string("tavlek serve: a second ") + SignalName(signal) + ": ending at once\n";
            (void)!::write(STDERR_FILENO, line.data(), line.size());
            ::_exit(128 + signal);
        }
        stopping = true;
        m_OnFirst(signal);
    }
}

}  // namespace tavlek::intake
