// Connection and configuration of the facade: SS.CFG, the ss.dbd check, the
// engine task's set-up, open, close, the database version and the log hook.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "config_file.h"
#include "internal.h"
#include "tavlek/dblink.h"
#include "tavlek/directory_layout.h"
#include "tavlek/engine.h"
#include "tavlek/engine_task.h"
#include "tavlek/error.h"
#include "tavlek/records.h"
#include "tavlek/text.h"

namespace TavlekDBLink {

TASK* dbTask = nullptr;

namespace {
// The user id of a directory whose SS.CFG names none.
constexpr char16_t kDefaultUserId[] = u"PelkoServer";
}  // namespace

std::mutex Tavlek::Mutex;
std::int32_t Tavlek::db = 0;
std::u16string Tavlek::dbUser = kDefaultUserId;
Text Tavlek::lockManager;
bool Tavlek::TavlekDbOpen = false;
bool Tavlek::MultiTaf = false;
Logging::Logger* Tavlek::Logger = nullptr;
std::string Tavlek::lastFailure;

namespace {

namespace directory = tavlek::directory;

constexpr std::int32_t kFacadeFailure = 2;
constexpr std::int16_t kNameBufferSize = 100;
constexpr std::int16_t kPathBufferSize = TavlekPathBufferSize;
constexpr std::int32_t kPagesDatabase = 128;
constexpr std::int32_t kPagesOverflow = 16;
constexpr std::uint32_t kOptionsAlways = 0x8;
constexpr std::uint32_t kOptionMultiTaf = 0x100000;

// The file-system path that a text names, or none when no file can have that
// name: the system would end the name at a NUL, and an unpaired surrogate has
// no UTF-8 form, so either would name another file.
std::optional<std::filesystem::path> FileSystemPath(const std::u16string& path) {
    std::string bytes = tavlek::text::Utf16ToUtf8(path);
    if (bytes.find('\0') != std::string::npos || tavlek::text::Utf8ToUtf16(bytes) != path) {
        return std::nullopt;
    }
    return std::filesystem::path(std::move(bytes));
}

bool IsDirectory(const Text& path) {
    if (!path || path->empty()) {
        return false;
    }
    const auto directory = FileSystemPath(*path);
    std::error_code error;
    return directory && std::filesystem::is_directory(*directory, error);
}

// Called on a path that IsDirectory accepted, so that the file's name exists.
bool HasDictionaryFile(const std::u16string& tavlekPath) {
    const std::filesystem::path file =
        *FileSystemPath(tavlekPath + u"/" + tavlek::text::Utf8ToUtf16(directory::kDictionaryFile));
    std::error_code error;
    return std::filesystem::is_regular_file(file, error) &&
           std::filesystem::file_size(file, error) == directory::kDictionaryFileSize;
}

// Whether the engine would be handed the directory named: a path buffer cuts
// a longer path, and a character that the code page lacks would name another
// one.
bool ReachesEngineUnchanged(const std::u16string& path) {
    const auto bytes = tavlek::text::EncodeWindows1252Exactly(path);
    return bytes && bytes->size() < static_cast<std::size_t>(kPathBufferSize);
}

// Appends tail to the text in buf, within its size bytes, terminator included.
void AppendToBuffer(char* buf, std::size_t size, std::string_view tail) {
    const std::size_t length = ::strnlen(buf, size - 1);
    const std::size_t count = std::min(tail.size(), size - 1 - length);
    std::memcpy(buf + length, tail.data(), count);
    buf[length + count] = '\0';
}

// Gives the new task its directories, page counts, options, lock manager and
// user id, then opens the database. The status of d_checkidA when it refuses
// the user id, else that of d_openA.
std::int32_t SetUpTaskAndOpen(TASK* task, const char* userId, const char* lockManagerName,
                              const char* logDir, char* dbPath, bool multiTaf) {
    d_lockmgrA(lockManagerName, task);
    d_dblogA(logDir, task);
    d_dbtafA(logDir, task);
    d_ctbpathA(dbPath, task);
    AppendToBuffer(dbPath, kPathBufferSize, directory::kDataDirectory);
    AppendToBuffer(dbPath, kPathBufferSize, "/");
    d_dbdpathA(dbPath, task);
    d_dbfpathA(dbPath, task);
    d_setpagesA(kPagesDatabase, kPagesOverflow, task);
    d_on_optA(kOptionsAlways, task);
    if (multiTaf) {
        d_on_optA(kOptionMultiTaf, task);
    }
    d_lockcommA(psp_lmcFindA("TCP"), task);

    const std::int32_t status = d_checkidA(userId, task);
    if (status == S_BADUSERID || status == S_USERIDHELD) {
        return status;
    }
    d_dbuseridA(userId, task);
    AppendToBuffer(dbPath, kPathBufferSize, directory::kDatabaseName);
    return d_openA(dbPath, "s", task);
}

// Closes the database and the task in force. The engine frees the task, so
// that no later call may be handed it: dbTask is null after.
void CloseTaskInForce() {
    const tavlek::EngineTask task = tavlek::EngineTask::Adopt(std::exchange(dbTask, nullptr));
    d_closeA(task.get());
}

}  // namespace

std::string Tavlek::LastFailureText() {
    return lastFailure;
}

void Tavlek::WriteFailureToLog(std::u16string_view text, std::int32_t status) {
    WriteToLog(StatusLine(text, status), Logging::Logger::LogLevelError);
    if (!lastFailure.empty()) {
        WriteToLog(u"Tavlek: the cause: " + tavlek::text::Utf8ToUtf16(lastFailure),
                   Logging::Logger::LogLevelError);
    }
}

std::u16string StatusLine(std::u16string_view text, std::int32_t status) {
    const std::string number = std::to_string(status);
    std::u16string line(text);
    line.append(number.begin(), number.end());
    line += u").";
    return line;
}

char* StringToChar(const tavlek::Text& s, char* buf, std::int16_t buflen) {
    if (buflen < 1) {
        return buf;
    }
    const auto size = static_cast<std::size_t>(buflen);
    if (!s) {
        std::memset(buf, 0, size);
        return buf;
    }
    std::size_t length = tavlek::text::EncodeWindows1252Field(*s, buf, size);
    while (length > 0 && (buf[length - 1] == '\r' || buf[length - 1] == '\n')) {
        buf[--length] = '\0';
    }
    return buf;
}

std::int32_t Tavlek::OpenDB(const Text& tavlekPath) {
    std::int32_t status = kFacadeFailure;
    bool openedNow = false;
    if (IsDirectory(tavlekPath)) {
        const std::u16string& path = *tavlekPath;
        if (!ReadSscfg(path)) {
            WriteToLog(u"Tavlek: Klarte ikke lese ss.cfg. (Path: " + path + u"/ss.cfg)",
                       Logging::Logger::LogLevelError);
            return kFacadeFailure;
        }
        char userId[kNameBufferSize];
        char lockManagerName[kNameBufferSize];
        StringToChar(dbUser, userId, kNameBufferSize);
        StringToChar(lockManager, lockManagerName, kNameBufferSize);
        if (!HasDictionaryFile(path)) {
            WriteToLog(
                u"Tavlek: Feil i ss.dbd. Sjekk at filen eksisterer og er riktig i forhold til "
                u"databasen.",
                Logging::Logger::LogLevelDebug);
            return kFacadeFailure;
        }
        using tavlek::text::Utf8ToUtf16;
        const std::u16string logDirText =
            path + u"/" + Utf8ToUtf16(directory::kLogDirectory) + u"/";
        const std::u16string dbPathText = path + u"/" + Utf8ToUtf16(directory::kDataDirectory) +
                                          u"/" + Utf8ToUtf16(directory::kDatabaseName);
        if (ReachesEngineUnchanged(logDirText) && ReachesEngineUnchanged(dbPathText)) {
            char logDir[kPathBufferSize];
            char dbPath[kPathBufferSize];
            StringToChar(logDirText, logDir, kPathBufferSize);
            StringToChar(path + u"/", dbPath, kPathBufferSize);
            // A failed open closes the task it made (its owner does), so that
            // its user id is free for the next attempt, and keeps the task of
            // an earlier open that is still in force. A successful one puts
            // the new task in force and closes that earlier database and
            // task, which no call could reach again and whose user id would
            // stay held until the process ends.
            tavlek::EngineTask task;
            if (task.status() == S_OKAY) {
                status =
                    SetUpTaskAndOpen(task.get(), userId, lockManagerName, logDir, dbPath, MultiTaf);
                lastFailure = status == S_OKAY ? "" : FailureWords(task.get());
                if (status == S_BADUSERID || status == S_USERIDHELD) {
                    return status;
                }
                if (status == S_OKAY) {
                    if (TavlekDbOpen) {
                        CloseTaskInForce();
                    }
                    dbTask = task.Release();
                    TavlekDbOpen = true;
                    openedNow = true;
                }
            }
        }
    }
    if (TavlekDbOpen) {
        try {
            WriteToLog(u"Tavlek: Databasen åpnet og klar til bruk.",
                       Logging::Logger::LogLevelNotice);
        } catch (...) {
            // The host learns of no open database: it must not stay open,
            // holding its user id, where no call closes it.
            if (openedNow) {
                CloseTaskInForce();
                TavlekDbOpen = false;
            }
            throw;
        }
    } else {
        WriteFailureToLog(u"Tavlek: Feil ved åpning av databasen. (res = ", status);
    }
    return status;
}

std::int32_t Tavlek::CloseDB() {
    if (TavlekDbOpen) {
        CloseTaskInForce();
    }
    TavlekDbOpen = false;
    return 0;
}

std::int32_t Tavlek::GetDBVersjon() {
    std::int32_t version = 0;
    if (d_recfrstA(BASIDATA, dbTask, db) == S_OKAY) {
        basidata record;
        std::memset(&record, 0, sizeof record);
        d_recreadA(&record, dbTask, db);
        version = record.versjon;
    }
    return version;
}

bool Tavlek::ReadSscfg(const Text& Path) {
    if (!Path) {
        throw tavlek::NullReferenceError("Tavlek: ReadSscfg was given no directory.");
    }
    const std::u16string fileName =
        *Path + u"/" + tavlek::text::Utf8ToUtf16(directory::kConfigFile);
    const auto file = FileSystemPath(fileName);
    if (!file) {
        throw tavlek::FileError("cannot open", tavlek::text::Utf16ToUtf8(fileName),
                                "no file can have this name");
    }
    bool found = false;
    dbUser = kDefaultUserId;  // unless this directory names its own
    for (const std::u16string& line : ReadTextLines(*file)) {
        const std::size_t equals = line.rfind(u'=');
        if (equals == std::u16string::npos || equals == 0) {
            continue;
        }
        const std::u16string_view key(line.data(), equals);
        const std::u16string_view value = std::u16string_view(line).substr(equals + 1);
        if (EqualsUpperCased(key, "MULTITAF")) {
            MultiTaf = EqualsUpperCased(value, "YES");
        } else if (EqualsUpperCased(key, "LOCKNAME")) {
            lockManager = std::u16string(value);
            found = true;
        } else if (EqualsUpperCased(key, "USERID") && !value.empty()) {
            dbUser = std::u16string(value);
        }
    }
    return found;
}

void Tavlek::SetLogger(Logging::Logger* logger) {
    Logger = logger;
}

void Tavlek::WriteToLog(const std::u16string& msg, std::int32_t logLevel) {
    if (Logger != nullptr) {
        Logger->Write(msg, logLevel);
    }
}

}  // namespace TavlekDBLink
