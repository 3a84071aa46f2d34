// SIGINT and SIGTERM during `tavlek import`.
//
// Until the save's commit begins, a signal ends the process at once with
// kExitInterrupted and a line saying that nothing is stored: a process that
// ends before its commit leaves nothing on either backend (the embedded
// database's WAL holds no commit of it, and the server rolls back the
// transaction of a closed connection). Once the commit has begun, a signal is
// only noted: the import runs to its end and prints its outcome, and the
// caller then exits kExitInterrupted, so that a stored batch never goes
// without a word. Further signals change nothing.
//
// The commit's beginning is learnt from the save's own log line, written
// right before it commits: CommitWatcher() sees it. A thread of its own takes
// the signals from a signalfd; that thread and the watcher decide under one
// mutex, so the save cannot enter its commit while the thread ends the
// process. Finish wakes the thread through an eventfd of its own, which no
// signal from outside can be taken for.
//
// One at a time per process, made on the thread that starts every other one
// after it: the signals are blocked there, and so in every later thread.
// CommitWatcher's writer may log on any thread; Finish is for the maker's.
#pragma once

#include <memory>
#include <thread>

#include "file_descriptor.h"
#include "tavlek/logging.h"

namespace tavlek::tool {

class ImportInterrupt {
  public:
    // Blocks SIGINT and SIGTERM and starts the thread that takes them.
    // Raises std::system_error when its descriptors cannot be made.
    ImportInterrupt();
    // Finish, when it has not been called.
    ~ImportInterrupt();
    ImportInterrupt(const ImportInterrupt&) = delete;
    ImportInterrupt& operator=(const ImportInterrupt&) = delete;

    // The log writer that marks the commit's beginning. Register it at the
    // debug level before every other writer, so that no other writer shows
    // the line before the mark is set.
    std::shared_ptr<Logging::ILogWriter> CommitWatcher() const;

    // Stops taking the signals; true when one came once the commit had begun,
    // one not yet taken included. They stay blocked: one that comes later
    // waits, unseen, while the process ends with the exit code it has.
    bool Finish();

  private:
    struct State;
    class Watcher;

    // The signal thread's loop, until Finish wakes it.
    void Watch();
    // Takes every signal that is waiting.
    void TakeWaiting();

    std::shared_ptr<State> m_State;
    FileDescriptor m_Signals;  // signalfd of SIGINT and SIGTERM, non-blocking
    FileDescriptor m_Wake;     // eventfd that Finish writes
    std::thread m_Thread;
};

}  // namespace tavlek::tool
