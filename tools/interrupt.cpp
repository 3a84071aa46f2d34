#include "interrupt.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "tool_error.h"

namespace tavlek::tool {
namespace {

// The save's debug line, written right before it commits.
constexpr std::u16string_view kCommitBegins = u"Tavlek: Lagring til databasen fullført.";

sigset_t InterruptSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    return signals;
}

FileDescriptor Made(int fd, const char* call) {
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), call);
    }
    return FileDescriptor(fd);
}

}  // namespace

struct ImportInterrupt::State {
    std::mutex mutex;
    bool commitBegun = false;  // the save has written kCommitBegins
    bool noted = false;        // a signal came after that

    // What a signal does: ends the process while the commit has not begun,
    // else it is noted. The lock is held through _exit, so that the save
    // cannot mark its commit and enter it meanwhile.
    void Take(std::uint32_t signal) {
        const std::lock_guard lock(mutex);
        if (!commitBegun) {
            const std::string line = std::string("import interrupted by ") +
                                     (signal == SIGINT ? "SIGINT" : "SIGTERM") +
                                     ": nothing is stored\n";
            (void)!::write(STDERR_FILENO, line.data(), line.size());
            ::_exit(kExitInterrupted);
        }
        noted = true;
    }
};

class ImportInterrupt::Watcher : public Logging::ILogWriter {
  public:
    explicit Watcher(std::shared_ptr<State> state) : m_State(std::move(state)) {}

    void WriteToLog(const std::u16string& msg) override {
        // The logger puts its stamp before the message.
        if (msg.ends_with(kCommitBegins)) {
            const std::lock_guard lock(m_State->mutex);
            m_State->commitBegun = true;
        }
    }

  private:
    std::shared_ptr<State> m_State;
};

ImportInterrupt::ImportInterrupt() : m_State(std::make_shared<State>()) {
    const sigset_t signals = InterruptSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    m_Signals = Made(::signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC), "signalfd");
    m_Wake = Made(::eventfd(0, EFD_CLOEXEC), "eventfd");
    m_Thread = std::thread(&ImportInterrupt::Watch, this);
}

ImportInterrupt::~ImportInterrupt() {
    if (m_Thread.joinable()) {
        Finish();
    }
}

std::shared_ptr<Logging::ILogWriter> ImportInterrupt::CommitWatcher() const {
    return std::make_shared<Watcher>(m_State);
}

void ImportInterrupt::Watch() {
    for (;;) {
        pollfd fds[2] = {{m_Signals.get(), POLLIN, 0}, {m_Wake.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            continue;  // EINTR
        }
        // Signals first: one that came before the wake-up is this thread's.
        TakeWaiting();
        if (fds[1].revents != 0) {
            return;
        }
    }
}

void ImportInterrupt::TakeWaiting() {
    signalfd_siginfo info;
    while (::read(m_Signals.get(), &info, sizeof info) == sizeof info) {
        m_State->Take(info.ssi_signo);
    }
}

bool ImportInterrupt::Finish() {
    const std::uint64_t one = 1;
    (void)!::write(m_Wake.get(), &one, sizeof one);
    m_Thread.join();
    // One that came while the thread was ending.
    TakeWaiting();
    const std::lock_guard lock(m_State->mutex);
    return m_State->noted;
}

}  // namespace tavlek::tool
