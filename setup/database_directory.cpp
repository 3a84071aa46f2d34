// Makes a database directory (names and sizes in tavlek/directory_layout.h).
// What it writes:
//
//   SS.CFG     lines, LF-terminated: "LOCKNAME=<name>", "MULTITAF=YES" or
//              "MULTITAF=NO", and "USERID=<id>" when one is given; UTF-8
//              without BOM, as OpenDB reads it.
//   ss.dbd     the text "tavlek dictionary ss\n", then zero bytes up to the
//              file's size.
//   logfiler/  empty.
//   data/ss    the database, made by d_dbcreateA, holding one basidata record
//              (versjon, the rest zero) written in one transaction.
//   data/ss.server  for a database on a server, instead of the file: the
//              server file (tavlek/database_server.h); the database is
//              made in the server's schema, or, attaching, the schema's
//              database is checked by opening it.
//
// On any failure everything made so far is removed: the directories it
// created (the topmost missing ancestor of DIR downwards), or, when DIR
// existed empty, what it put inside DIR.
#include "tavlek/database_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string_view>
#include <system_error>
#include <vector>

#include "engine_path.h"
#include "file_descriptor.h"
#include "tavlek/database_server.h"
#include "tavlek/directory_layout.h"
#include "tavlek/engine.h"
#include "tavlek/engine_task.h"
#include "tavlek/records.h"

namespace tavlek {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDictionaryHeader = "tavlek dictionary ss\n";
constexpr const char* kUserId = "TavlekSetup";

// Undoes what has been made unless dismissed, the last made first.
class Cleanup {
  public:
    // Removes root and all below it.
    void RemoveTree(fs::path root) {
        Undo([root = std::move(root)] {
            std::error_code ignored;
            fs::remove_all(root, ignored);
        });
    }
    void Undo(std::function<void()> undo) { m_Undo.push_back(std::move(undo)); }
    void Dismiss() { m_Undo.clear(); }
    ~Cleanup() {
        for (auto it = m_Undo.rbegin(); it != m_Undo.rend(); ++it) {
            (*it)();
        }
    }

  private:
    std::vector<std::function<void()>> m_Undo;
};

void MakeDirectory(const fs::path& path, Cleanup& cleanup) {
    if (::mkdir(path.c_str(), 0755) != 0) {
        throw FileError("cannot create directory", path, errno);
    }
    cleanup.RemoveTree(path);
}

// Makes dir and its missing parents, registering the topmost one it made.
void MakeDirectories(const fs::path& dir, Cleanup& cleanup) {
    std::vector<fs::path> missing;
    for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
        std::error_code ec;
        const auto status = fs::status(p, ec);
        if (fs::exists(status)) {
            if (!fs::is_directory(status)) {
                throw FileError("cannot create directory", p, ENOTDIR);
            }
            break;
        }
        missing.push_back(p);
        if (p == p.parent_path()) {
            break;
        }
    }
    bool first = true;
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0755) != 0 && !(errno == EEXIST && fs::is_directory(*it))) {
            throw FileError("cannot create directory", *it, errno);
        }
        if (first) {
            cleanup.RemoveTree(*it);
            first = false;
        }
    }
}

void WriteFile(const fs::path& path, std::string_view content, Cleanup& cleanup) {
    FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!file.valid()) {
        throw FileError("cannot create", path, errno);
    }
    cleanup.RemoveTree(path);
    const char* data = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        const ssize_t n = ::write(file.get(), data, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw FileError("cannot write", path, errno);
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::fsync(file.get()) != 0 || file.Close() != 0) {
        throw FileError("cannot write", path, errno);
    }
}

// Raises naming the call, its status and the engine's words for the cause
// (of the task's call, or of a call that ran for no task).
void Check(std::int32_t status, const char* call, const fs::path& database, TASK* task = nullptr) {
    if (status != S_OKAY) {
        const std::string words = FailureWords(task);
        throw DatabaseSetupError(std::string("cannot create database ") + database.string() + ": " +
                                 call + " gave status " + std::to_string(status) +
                                 (words.empty() ? "" : ": " + words));
    }
}

// Creates the database ss in the database directory target and stores its
// basidata record. A failure after the database is made removes it again:
// on a server, a schema left behind would refuse the same create.
void CreateDatabase(const fs::path& target, const fs::path& shown, std::int16_t version,
                    Cleanup& cleanup) {
    const std::string name(directory::kDatabaseName);
    const fs::path database = shown / directory::kDataDirectory / name;
    const std::string dataDir = EnginePath(target / directory::kDataDirectory);
    Check(d_dbcreateA(dataDir.c_str(), name.c_str()), "d_dbcreateA", database);
    cleanup.Undo([dataDir, name] { d_dbdestroyA(dataDir.c_str(), name.c_str()); });

    EngineTask task;
    Check(task.status(), "d_opentaskA", database);
    const char* failed = nullptr;
    // The call names itself in failed: it runs before failed is read.
    const std::int32_t opened = OpenDirectoryDatabase(task.get(), target, "s", kUserId, &failed);
    Check(opened, failed, database, task.get());
    Check(d_trbeginA(kUserId, task.get()), "d_trbeginA", database, task.get());

    TavlekDBLink::basidata record{};
    record.versjon = version;
    LOCK_REQUEST lock{TavlekDBLink::BASIDATA, static_cast<std::int32_t>('w')};
    std::int32_t status = d_lockA(1, &lock, task.get(), 0);
    failed = "d_lockA";
    if (status == S_OKAY) {
        status = d_fillnewA(TavlekDBLink::BASIDATA, &record, task.get(), 0);
        failed = "d_fillnewA";
    }
    if (status != S_OKAY) {
        d_trabortA(task.get());
        Check(status, failed, database, task.get());
    }
    Check(d_trendA(task.get()), "d_trendA", database, task.get());
    Check(d_closeA(task.get()), "d_closeA", database, task.get());
}

// Opens the database of an attached directory read-only: the schema holds
// a database of this dictionary.
void CheckDatabase(const fs::path& target, const fs::path& shown) {
    const fs::path database = shown / directory::kDataDirectory / directory::kDatabaseName;
    EngineTask task;
    Check(task.status(), "d_opentaskA", database);
    const char* failed = nullptr;
    // The call names itself in failed: it runs before failed is read.
    const std::int32_t opened = OpenDirectoryDatabase(task.get(), target, "r", nullptr, &failed);
    Check(opened, failed, database, task.get());
    Check(d_closeA(task.get()), "d_closeA", database, task.get());
}

}  // namespace

void CreateDatabaseDirectory(const fs::path& dir, const DatabaseDirectoryOptions& options) {
    if (dir.empty()) {
        throw ArgumentError("the database directory name is empty");
    }
    // The engine takes the names in the code page; SS.CFG holds them in UTF-8.
    for (const auto& [value, what] : {std::pair{&options.lockName, "the lock name"},
                                      std::pair{&options.userId, "the user id"}}) {
        const std::string encoded = ToCodePage(*value, what);
        if (value->find_first_of("\r\n") != std::string::npos) {
            throw ArgumentError(std::string(what) + " holds a line break");
        }
        if (value->find('=') != std::string::npos) {
            // SS.CFG's lines split at their last '=': the line would not set it.
            throw ArgumentError(std::string(what) + " holds '='");
        }
        if (value == &options.userId &&
            (encoded.size() > TAVLEK_MAX_USERID || encoded == "." || encoded == "..")) {
            throw ArgumentError("the user id must be 1 to " + std::to_string(TAVLEK_MAX_USERID) +
                                " bytes, and not . or ..");
        }
    }
    // OpenDB is handed dir as given; it refuses a path its buffers cannot hold.
    const std::string given = ToCodePage(dir.string(), "the path " + dir.string());
    if (given.size() > directory::kLongestDirectoryPath) {
        throw ArgumentError("the path " + dir.string() + " is too long for the database link (" +
                            std::to_string(given.size()) + " bytes, at most " +
                            std::to_string(directory::kLongestDirectoryPath) + ")");
    }
    const server::ServerAddress address{options.server, options.schema};
    if (!options.server.empty()) {
        if (const std::string problem = server::ClientProblem(); !problem.empty()) {
            throw DatabaseSetupError("cannot create database " + dir.string() + ": " + problem);
        }
        const std::string problem = server::AddressProblem(address);
        if (!problem.empty()) {
            throw ArgumentError(problem);
        }
    } else if (options.attach) {
        throw ArgumentError("only a database on a server can be attached to");
    }
    const fs::path target = AbsolutePath(dir);
    EnginePath(target / directory::kDataDirectory);  // refuses before anything is made

    Cleanup cleanup;
    std::error_code ec;
    const auto status = fs::symlink_status(target, ec);
    if (fs::exists(status)) {
        if (!fs::is_directory(fs::status(target, ec))) {
            throw FileError("cannot create database directory", dir,
                            "exists and is not a directory");
        }
        if (!fs::is_empty(target, ec) || ec) {
            throw FileError("cannot create database directory", dir,
                            ec ? ec.message() : "directory exists and is not empty");
        }
    } else {
        MakeDirectories(target, cleanup);
    }

    WriteFile(target / directory::kConfigFile,
              "LOCKNAME=" + options.lockName + "\nMULTITAF=" + (options.multiTaf ? "YES" : "NO") +
                  "\n" + (options.userId.empty() ? "" : "USERID=" + options.userId + "\n"),
              cleanup);
    std::string dictionary(directory::kDictionaryFileSize, '\0');
    dictionary.replace(0, kDictionaryHeader.size(), kDictionaryHeader);
    WriteFile(target / directory::kDictionaryFile, dictionary, cleanup);
    MakeDirectory(target / directory::kLogDirectory, cleanup);
    MakeDirectory(target / directory::kDataDirectory, cleanup);
    if (!options.server.empty()) {
        const fs::path database = target / directory::kDataDirectory / directory::kDatabaseName;
        WriteFile(server::ServerFilePath(database.string()), server::ServerFileText(address),
                  cleanup);
    }
    if (options.attach) {
        CheckDatabase(target, dir);
    } else {
        CreateDatabase(target, dir, options.dbVersion, cleanup);
    }
    cleanup.Dismiss();
}

}  // namespace tavlek
