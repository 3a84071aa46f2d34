// The C++ owner of one engine task: EngineTask opens a task with d_opentaskA
// and closes it with d_closetaskA (which closes its database and ends an
// active transaction) when it is destroyed, so that no path forgets a task.
//
// Not thread-safe: like the task it owns, one owner is used by one thread at a
// time. It may move to another thread between uses.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "tavlek/engine.h"

namespace tavlek {

class EngineTask {
  public:
    // Opens a new task; status() is the status of d_opentaskA, and get() is
    // null unless it is S_OKAY.
    EngineTask() : m_Status(d_opentaskA(&m_Task)) {
        if (m_Status != S_OKAY) {
            m_Task = nullptr;
        }
    }
    // Takes over task, opened elsewhere with d_opentaskA (null: none);
    // status() is S_OKAY.
    static EngineTask Adopt(TASK* task) noexcept { return EngineTask(task); }
    ~EngineTask() { Close(); }
    EngineTask(EngineTask&& other) noexcept
        : m_Task(std::exchange(other.m_Task, nullptr)), m_Status(other.m_Status) {}
    EngineTask& operator=(EngineTask&& other) noexcept {
        if (this != &other) {
            Close();
            m_Task = std::exchange(other.m_Task, nullptr);
            m_Status = other.m_Status;
        }
        return *this;
    }
    EngineTask(const EngineTask&) = delete;
    EngineTask& operator=(const EngineTask&) = delete;

    TASK* get() const noexcept { return m_Task; }
    std::int32_t status() const noexcept { return m_Status; }

    // Closes the task now: the status of d_closetaskA, S_OKAY when there was
    // no task.
    std::int32_t Close() noexcept {
        return m_Task != nullptr ? d_closetaskA(std::exchange(m_Task, nullptr)) : S_OKAY;
    }

    // Gives the task up unclosed, for an owner that outlives this one.
    TASK* Release() noexcept { return std::exchange(m_Task, nullptr); }

  private:
    explicit EngineTask(TASK* task) noexcept : m_Task(task), m_Status(S_OKAY) {}

    TASK* m_Task = nullptr;
    std::int32_t m_Status;
};

// The engine's words for the cause of the task's last failed call (with a
// null task, of this thread's last failed call that ran for no task), UTF-8;
// "" when it gave none (d_failtextA).
inline std::string FailureWords(TASK* task) {
    char words[1024];
    return d_failtextA(words, sizeof words, task) == S_OKAY ? words : "";
}

}  // namespace tavlek
