// A loopback TCP proxy in front of a server's Unix socket, for tests of a
// network path that goes dark and for figures of a server at a distance: it
// listens on 127.0.0.1 on a port it picks and forwards every connection it
// accepts to the Unix socket, in one thread with poll, each direction's
// bytes held back by a one-way delay where one is given (half the round-trip
// time it stands for). GoDark makes it stop reading and writing both ways
// while every socket stays open, as a proxy or a network that stops
// delivering without a reset; Resume makes it forward again what waits on
// either side.
// CutAtCommitAnswer makes it close the next connection whose server answers
// a COMMIT, before the answer passes: the transaction is committed and the
// client never hears it.
//
// Thread-safe: GoDark and Resume may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

namespace tavlek::testing {

class DarkProxy {
  public:
    // Listens and starts forwarding to the socket at unixSocket, each byte
    // passed on oneWayDelay after it came. Raises std::runtime_error when
    // the listening socket cannot be made.
    explicit DarkProxy(std::string unixSocket,
                       std::chrono::microseconds oneWayDelay = std::chrono::microseconds(0));
    ~DarkProxy();
    DarkProxy(const DarkProxy&) = delete;
    DarkProxy& operator=(const DarkProxy&) = delete;

    // The port on 127.0.0.1 that it listens on.
    int Port() const { return m_Port; }

    // Once it returns, no byte passes either way until Resume.
    void GoDark();
    void Resume();
    void CutAtCommitAnswer();
    // Connections cut so far by CutAtCommitAnswer.
    int Cuts();

  private:
    void Run();
    void Wake();

    const std::string m_UnixSocket;
    const std::chrono::microseconds m_Delay;
    int m_Listener = -1;
    int m_Port = 0;
    int m_Wake[2] = {-1, -1};    // a pipe that ends the thread's poll
    std::mutex m_Mutex;          // held while the thread forwards
    bool m_Dark = false;         // under m_Mutex
    bool m_CutAtCommit = false;  // under m_Mutex
    int m_Cuts = 0;              // under m_Mutex
    std::atomic<bool> m_Stop{false};
    std::thread m_Thread;
};

}  // namespace tavlek::testing
