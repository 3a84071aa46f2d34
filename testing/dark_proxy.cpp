#include "dark_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <list>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

namespace tavlek::testing {

namespace {

constexpr size_t kChunk = 64 << 10;
// Bytes held back per direction at most, as a path of that delay holds them
// in flight (about a gigabit a second at a few milliseconds).
constexpr size_t kInFlight = 1 << 20;

using Clock = std::chrono::steady_clock;

// One open descriptor, closed when it goes.
class Fd {
  public:
    explicit Fd(int fd = -1) : m_Fd(fd) {}
    Fd(Fd&& other) noexcept : m_Fd(std::exchange(other.m_Fd, -1)) {}
    Fd& operator=(Fd&&) = delete;
    ~Fd() {
        if (m_Fd >= 0) {
            ::close(m_Fd);
        }
    }
    int get() const { return m_Fd; }

  private:
    int m_Fd;
};

// One direction of a forwarded connection: what was read from one side and
// is not yet due (each piece with the time it is due), what is due and not
// yet written to the other, and whether that side has ended.
struct Direction {
    std::deque<std::pair<Clock::time_point, std::string>> delayed;
    size_t delayedBytes = 0;
    std::string pending;
    bool ended = false;

    // Moves what is due by now to pending.
    void Release(Clock::time_point now) {
        while (!delayed.empty() && delayed.front().first <= now) {
            pending += delayed.front().second;
            delayedBytes -= delayed.front().second.size();
            delayed.pop_front();
        }
    }
};

// A connection accepted from a client and the one made to the server.
struct Pair {
    Fd client;
    Fd server;
    Direction toServer;
    Direction toClient;
};

// Reads what from has into direction, due after delay. False when from failed.
bool ReadInto(int from, Direction* direction, std::chrono::microseconds delay) {
    char buffer[kChunk];
    const ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n > 0 && delay.count() == 0) {
        direction->pending.append(buffer, static_cast<size_t>(n));
    } else if (n > 0) {
        direction->delayed.emplace_back(Clock::now() + delay,
                                        std::string(buffer, static_cast<size_t>(n)));
        direction->delayedBytes += static_cast<size_t>(n);
    } else if (n == 0) {
        direction->ended = true;
    }
    return n >= 0 || errno == EAGAIN || errno == EINTR;
}

// Writes what direction holds to to. False when to failed.
bool WriteFrom(Direction* direction, int to) {
    const ssize_t n =
        ::send(to, direction->pending.data(), direction->pending.size(), MSG_NOSIGNAL);
    if (n > 0) {
        direction->pending.erase(0, static_cast<size_t>(n));
    }
    return n >= 0 || errno == EAGAIN || errno == EINTR;
}

short EventsOf(const Direction& in, const Direction& out) {
    short events = 0;
    if (!in.ended && in.pending.size() < kChunk && in.delayedBytes < kInFlight) {
        events |= POLLIN;
    }
    if (!out.pending.empty()) {
        events |= POLLOUT;
    }
    return events;
}

// A new connection to the Unix socket, non-blocking once connected.
Fd ConnectTo(const std::string& path) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd.get() < 0 || path.size() >= sizeof address.sun_path) {
        return Fd();
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::fcntl(fd.get(), F_SETFL, O_NONBLOCK) != 0) {
        return Fd();
    }
    return fd;
}

}  // namespace

DarkProxy::DarkProxy(std::string unixSocket, std::chrono::microseconds oneWayDelay)
    : m_UnixSocket(std::move(unixSocket)), m_Delay(oneWayDelay) {
    m_Listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (m_Listener < 0 ||
        ::bind(m_Listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_Listener, 16) != 0 ||
        ::getsockname(m_Listener, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::pipe2(m_Wake, O_NONBLOCK | O_CLOEXEC) != 0) {
        const std::string reason = std::strerror(errno);
        if (m_Listener >= 0) {
            ::close(m_Listener);
        }
        throw std::runtime_error("cannot listen on 127.0.0.1 for the proxy: " + reason);
    }
    m_Port = ntohs(address.sin_port);
    m_Thread = std::thread([this] { Run(); });
}

DarkProxy::~DarkProxy() {
    m_Stop = true;
    Wake();
    m_Thread.join();
    ::close(m_Listener);
    ::close(m_Wake[0]);
    ::close(m_Wake[1]);
}

void DarkProxy::GoDark() {
    std::lock_guard<std::mutex> hold(m_Mutex);
    m_Dark = true;
}

void DarkProxy::Resume() {
    {
        std::lock_guard<std::mutex> hold(m_Mutex);
        m_Dark = false;
    }
    Wake();
}

void DarkProxy::CutAtCommitAnswer() {
    std::lock_guard<std::mutex> hold(m_Mutex);
    m_CutAtCommit = true;
}

int DarkProxy::Cuts() {
    std::lock_guard<std::mutex> hold(m_Mutex);
    return m_Cuts;
}

void DarkProxy::Wake() {
    const char byte = 0;
    (void)!::write(m_Wake[1], &byte, 1);
}

void DarkProxy::Run() {
    // Delays of a fraction of a millisecond: the thread's timers are not
    // to be rounded up by the kernel's default slack of 50 µs.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    std::list<Pair> pairs;
    std::vector<pollfd> entries;
    while (!m_Stop) {
        // Dark, it waits only for its wake pipe: the sockets stay open, unread.
        bool dark;
        {
            std::lock_guard<std::mutex> hold(m_Mutex);
            dark = m_Dark;
        }
        entries.assign({{m_Wake[0], POLLIN, 0}});
        if (!dark) {
            entries.push_back({m_Listener, POLLIN, 0});
            for (const Pair& pair : pairs) {
                entries.push_back({pair.client.get(), EventsOf(pair.toServer, pair.toClient), 0});
                entries.push_back({pair.server.get(), EventsOf(pair.toClient, pair.toServer), 0});
            }
        }
        // The wait ends when the first piece held back falls due.
        std::optional<Clock::time_point> due;
        for (const Pair& pair : pairs) {
            for (const Direction* direction : {&pair.toServer, &pair.toClient}) {
                if (!direction->delayed.empty() &&
                    (!due || direction->delayed.front().first < *due)) {
                    due = direction->delayed.front().first;
                }
            }
        }
        timespec wait{};
        if (due) {
            const auto left = std::max<Clock::duration>(*due - Clock::now(), Clock::duration(0));
            const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(left);
            wait.tv_sec = static_cast<time_t>(nanoseconds.count() / 1000000000);
            wait.tv_nsec = static_cast<long>(nanoseconds.count() % 1000000000);
        }
        if (::ppoll(entries.data(), entries.size(), due && !dark ? &wait : nullptr, nullptr) < 0) {
            continue;  // EINTR
        }
        char drain[64];
        while (::read(m_Wake[0], drain, sizeof drain) > 0) {
        }
        std::lock_guard<std::mutex> hold(m_Mutex);
        if (dark || m_Dark) {
            continue;
        }
        if (entries[1].revents != 0) {
            Fd client(::accept4(m_Listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
            Fd server = ConnectTo(m_UnixSocket);
            if (client.get() >= 0 && server.get() >= 0) {
                pairs.push_back(Pair{std::move(client), std::move(server), {}, {}});
            }
        }
        // The pairs polled are the first ones of the list, in order; one
        // accepted just now comes after them.
        size_t entry = 2;
        for (auto pair = pairs.begin(); pair != pairs.end() && entry < entries.size();) {
            const short clientReady = entries[entry++].revents;
            const short serverReady = entries[entry++].revents;
            bool open = true;
            if ((clientReady & (POLLIN | POLLHUP | POLLERR)) != 0) {
                open = ReadInto(pair->client.get(), &pair->toServer, m_Delay) && open;
            }
            if ((serverReady & (POLLIN | POLLHUP | POLLERR)) != 0) {
                open = ReadInto(pair->server.get(), &pair->toClient, m_Delay) && open;
            }
            const Clock::time_point now = Clock::now();
            pair->toServer.Release(now);
            pair->toClient.Release(now);
            // The server's CommandComplete message of a COMMIT carries the
            // tag "COMMIT" (a failed transaction's says "ROLLBACK").
            if (m_CutAtCommit &&
                pair->toClient.pending.find(std::string_view("COMMIT\0", 7)) != std::string::npos) {
                m_CutAtCommit = false;
                ++m_Cuts;
                open = false;
            }
            if (open && !pair->toServer.pending.empty()) {
                open = WriteFrom(&pair->toServer, pair->server.get());
            }
            if (open && !pair->toClient.pending.empty()) {
                open = WriteFrom(&pair->toClient, pair->client.get());
            }
            // A side that ended ends the pair once what it sent is passed on.
            const auto passed = [](const Direction& direction) {
                return direction.ended && direction.pending.empty() && direction.delayed.empty();
            };
            const bool ended = passed(pair->toServer) || passed(pair->toClient);
            pair = open && !ended ? std::next(pair) : pairs.erase(pair);
        }
    }
}

}  // namespace tavlek::testing
