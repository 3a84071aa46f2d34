// SIGTERM and SIGINT for a process that serves: the first one asks it to
// stop (onFirst runs, on a thread of this object's own); a second ends the
// process at once with exit 128 + the signal, after a line on standard
// error. What the server leaves then is whole: a save under way is one
// transaction, which the engine stores whole or not at all.
//
// Made on the thread that starts every other one after it: the signals are
// blocked there, and so in every later thread. One per process.
#pragma once

#include <atomic>
#include <csignal>
#include <functional>
#include <thread>

namespace tavlek::intake {

class StopSignals {
  public:
    explicit StopSignals(std::function<void(int signal)> onFirst);
    // Stops taking the signals; they stay blocked.
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

  private:
    void Watch();

    std::function<void(int)> m_OnFirst;
    sigset_t m_Signals;
    std::atomic<bool> m_Done{false};
    std::thread m_Thread;
};

}  // namespace tavlek::intake
