// The logging hub that the host server and the database link share.
//
// A Logger forwards each message, stamped with the local date and time and
// the calling thread's number, to every writer registered at the message's
// level or at a higher level number up to 3. FileWriter appends to a UTF-8
// text file; TextBoxWriter appends to a text box of the host's window;
// RecentLinesWriter keeps the last lines for a status page.
//
// Thread safety: Logger takes no lock. Write may run on several threads at
// once while no thread adds writers or disposes; AddLogWriter and Dispose
// must not overlap any other call on the same Logger. FileWriter: see there.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tavlek/error.h"

namespace Logging {

class AppendFile;

class IDisposable {
  public:
    virtual ~IDisposable() = default;
    // Releases what the object holds.
    virtual void Dispose() = 0;
};

class ILogWriter {
  public:
    virtual ~ILogWriter() = default;
    // Puts out one finished log line.
    virtual void WriteToLog(const std::u16string& msg) = 0;
};

class Logger : public IDisposable {
  public:
    static constexpr std::int32_t LogLevelError = 1;
    static constexpr std::int32_t LogLevelNotice = 2;
    static constexpr std::int32_t LogLevelDebug = 3;

    Logger() = default;
    // Destroying the logger is Dispose: it disposes the disposable writers.
    // A destructor must not throw, so here a writer's error is dropped and
    // the writers after it are disposed all the same.
    ~Logger() override;
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Appends writer to the list of level; no test for duplicates. Raises
    // tavlek::NullReferenceError for a null writer, which every later Write
    // at that level would otherwise dereference.
    void AddLogWriter(std::shared_ptr<ILogWriter> writer, std::int32_t level);
    // Builds "<date> <time>, <thread>: <msg>" and delivers it at level. The
    // date and time follow the LC_TIME locale: its short date, made numeric
    // where it spells the month out, and its time of day where that shows
    // the seconds, else HH:MM:SS; in the C locale YYYY-MM-DD HH:MM:SS. An
    // error raised by a writer ends the delivery and reaches the caller.
    void Write(const std::u16string& msg, std::int32_t level);
    // Disposes every disposable writer registered at levels 1 to 3, once per
    // entry. An error raised by a writer ends it and reaches the caller.
    void Dispose() override;

  private:
    static constexpr std::int32_t LogLevelLow = 3;
    static constexpr std::int32_t LogLevelBegin = 1;
    static constexpr std::int32_t LogLevelEnd = 4;

    void NotifyWriters(const std::u16string& msg, std::int32_t level);
    // Calls dispose on each disposable writer of levels 1 to 3, in order.
    void ForEachDisposable(const std::function<void(IDisposable&)>& dispose);

    std::map<std::int32_t, std::vector<std::shared_ptr<ILogWriter>>> m_LogWriters;
};

// Appends each entry (CR LF, then the line, in UTF-8 without BOM) to a file.
//
// Each entry is one write(2) of the whole entry on a descriptor opened with
// O_APPEND, with no buffer of the writer's own in between: one write and one
// flush per entry. So several threads may call WriteToLog on one writer (or
// log through one Logger to it) at once, without a lock, and every entry
// lands whole. The one exception is a write the kernel cuts short (the disk
// fills up, the file size limit is reached): the rest of that entry follows
// in a further write, and another thread's entry may land in between.
// Not safe: Dispose while another thread writes, and adding writers to a
// Logger while another thread logs through it.
// The file is held with a non-blocking exclusive flock, so a second
// FileWriter on the same file, in this or another process, fails in its
// constructor (LogFileHeldError); readers are unaffected.
// Another log writer, in this or another process, holds the file; it may be
// free later.
class LogFileHeldError : public tavlek::FileError {
  public:
    explicit LogFileHeldError(const std::filesystem::path& path);
};

class FileWriter : public ILogWriter, public IDisposable {
  public:
    // Creates missing directories of fileName's directory part, then opens the
    // file for appending (creating it). Raises tavlek::ArgumentError for an
    // empty file name, LogFileHeldError while another writer holds the file,
    // tavlek::FileError for any other failure (a file that is not a regular
    // one, such as a FIFO, among them).
    explicit FileWriter(const std::filesystem::path& fileName);
    // Destroying the writer is Dispose.
    ~FileWriter() override;
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    // Appends CR LF and msg. Raises tavlek::FileError when the write fails (the
    // file stays open) or after Dispose (nothing written).
    void WriteToLog(const std::u16string& msg) override;
    // Closes the file; a second Dispose does nothing.
    void Dispose() override;

  private:
    // UTF-16 to UTF-8, U+FFFD for an unpaired surrogate; appends to out.
    struct Utf8Encoder {
        void operator()(std::u16string_view text, std::string& out) const;
    };

    std::filesystem::path m_FileName;
    std::unique_ptr<AppendFile> m_FileStream;  // null once disposed
    [[no_unique_address]] Utf8Encoder m_Encoder;
};

// Keeps the last lines written to it, up to a number, the oldest dropped
// first; which lines reach it is the level it is registered at with
// Logger::AddLogWriter, as for every writer. Thread-safe: WriteToLog and
// Lines may run on any threads at once.
class RecentLinesWriter : public ILogWriter {
  public:
    // Raises tavlek::ArgumentError for a count of 0, which would keep nothing.
    explicit RecentLinesWriter(std::size_t count);

    void WriteToLog(const std::u16string& msg) override;
    // The lines kept, the oldest first.
    std::vector<std::u16string> Lines() const;

  private:
    const std::size_t m_Count;
    mutable std::mutex m_Mutex;
    std::deque<std::u16string> m_Lines;  // guarded by m_Mutex
};

// Stands in for the host window toolkit's text box.
class TextBox {
  public:
    virtual ~TextBox() = default;
    // True when the calling thread is not the thread that owns the box.
    virtual bool InvokeRequired() const = 0;
    // Runs work on the box's thread and returns only after it has run; an
    // error raised there comes back to the caller.
    virtual void Invoke(const std::function<void()>& work) = 0;
    // Adds text at the end of the box's text. Called on the box's thread.
    virtual void AppendText(const std::u16string& text) = 0;
};

// Appends each line and CR LF to a text box, on the box's thread. The box is
// held by reference and never released. Thread-safe as far as the box's
// Invoke is: calls from other threads are handed over and serialised there.
class TextBoxWriter : public ILogWriter {
  public:
    explicit TextBoxWriter(TextBox& textBox);
    void WriteToLog(const std::u16string& msg) override;

  private:
    using AppendTextDelegate = void (TextBoxWriter::*)(const std::u16string& msg);
    void AppendText(const std::u16string& msg);

    TextBox& m_OutPut;
};

}  // namespace Logging
