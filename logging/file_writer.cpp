// A log file is a sequence of entries with no header and no byte-order mark.
// Each entry is CR LF (0D 0A) followed by one log line in UTF-8, where an
// unpaired surrogate is written as U+FFFD (EF BF BD). The line end comes
// before the line, so a new file begins with CR LF, the first entry on an
// existing file ends its last line, and the file never ends with a line end.
#include <cerrno>
#include <string>

#include "append_file.h"
#include "tavlek/error.h"
#include "tavlek/logging.h"
#include "tavlek/text.h"

namespace Logging {
namespace {

constexpr std::string_view kLineEnd = "\r\n";

// A buffer that a thread reuses for its entries, so that an entry costs no
// allocation once the buffer has grown; a buffer grown by an unusually long
// message is given back at the thread's next entry.
constexpr std::size_t kKeptBufferCapacity = 64 * 1024;
thread_local std::string t_Entry;

void CheckFileName(const std::filesystem::path& fileName) {
    if (fileName.empty()) {
        throw tavlek::ArgumentError("cannot open log file: the file name is empty");
    }
    if (fileName.native().find('\0') != std::string::npos) {
        throw tavlek::FileError("cannot open log file", fileName,
                                "the file name contains a NUL character");
    }
    if (!fileName.has_filename()) {
        throw tavlek::FileError("cannot open log file", fileName, "the path names no file");
    }
}

}  // namespace

void FileWriter::Utf8Encoder::operator()(std::u16string_view text, std::string& out) const {
    tavlek::text::AppendUtf8(text, out);
}

LogFileHeldError::LogFileHeldError(const std::filesystem::path& path)
    : tavlek::FileError("cannot open log file", path, "the file is held by another log writer") {}

FileWriter::FileWriter(const std::filesystem::path& fileName) : m_FileName(fileName) {
    CheckFileName(m_FileName);
    CreateDirectories(m_FileName.parent_path());
    m_FileStream = std::make_unique<AppendFile>(m_FileName);
}

FileWriter::~FileWriter() {
    Dispose();
}

void FileWriter::WriteToLog(const std::u16string& msg) {
    if (!m_FileStream) {
        throw tavlek::FileError("cannot write to closed log file", m_FileName, EBADF);
    }
    if (t_Entry.capacity() > kKeptBufferCapacity) {
        std::string().swap(t_Entry);
    }
    t_Entry.assign(kLineEnd);
    m_Encoder(msg, t_Entry);
    m_FileStream->Append(t_Entry);
}

void FileWriter::Dispose() {
    m_FileStream.reset();
}

}  // namespace Logging
