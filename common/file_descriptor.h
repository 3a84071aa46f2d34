// The owner of one POSIX file descriptor: closes it when destroyed, so that
// no path, an error's included, leaves a descriptor open.
//
// Not thread-safe: one owner per descriptor, used by one thread at a time;
// the descriptor itself may be used as the system allows.
#pragma once

#include <unistd.h>

#include <utility>

namespace tavlek {

class FileDescriptor {
  public:
    FileDescriptor() = default;
    // Owns fd; a negative fd (a failed open) owns nothing.
    explicit FileDescriptor(int fd) noexcept : m_Fd(fd) {}
    ~FileDescriptor() { Close(); }
    FileDescriptor(FileDescriptor&& other) noexcept : m_Fd(std::exchange(other.m_Fd, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            Close();
            m_Fd = std::exchange(other.m_Fd, -1);
        }
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const noexcept { return m_Fd; }
    bool valid() const noexcept { return m_Fd >= 0; }

    // Closes the descriptor now: close(2)'s result (0, or -1 with errno), 0
    // when it owned none. Not retried: on Linux the descriptor is gone even
    // when close reports EINTR.
    int Close() noexcept { return m_Fd >= 0 ? ::close(std::exchange(m_Fd, -1)) : 0; }

  private:
    int m_Fd = -1;
};

}  // namespace tavlek
