#include "commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>

#include "batch_reader.h"
#include "check.h"
#include "database_reader.h"
#include "dump.h"
#include "facade_session.h"
#include "tavlek/dblink.h"
#include "tavlek/error.h"
#include "tavlek/logging.h"
#include "tool_error.h"

namespace tavlek::tool {
namespace {

using TavlekDBLink::Tavlek;

// Raises CannotWriteOutput when standard output takes less than all of text
// (a full disk, a closed pipe): a cut dump must not pass for a whole one.
void PrintOut(const std::string& text) {
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
        std::fflush(stdout) != 0) {
        throw CannotWriteOutput(std::strerror(errno));
    }
}

void PrintError(const std::string& text) {
    std::cerr << text << '\n';
}

// The whole input: a file, or standard input for "-".
std::string ReadInput(const std::string& file) {
    const bool standardInput = file == "-";
    const int fd = standardInput ? STDIN_FILENO : ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw BadInput("cannot read " + file + ": " + std::strerror(errno));
    }
    std::string content;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            const int err = errno;
            if (!standardInput) {
                ::close(fd);
            }
            throw BadInput("cannot read " + (standardInput ? "standard input" : file) + ": " +
                           std::strerror(err));
        }
        if (n == 0) {
            break;
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
    if (!standardInput) {
        ::close(fd);
    }
    return content;
}

}  // namespace

int RunCreate(const std::string& dir, const DatabaseDirectoryOptions& options) {
    try {
        CreateDatabaseDirectory(dir, options);
    } catch (const DatabaseSetupError& error) {
        PrintError(error.what());
        return kExitCannotOpen;
    } catch (const Error& error) {
        throw BadInput(error.what());
    }
    return kExitOk;
}

int RunVersion(const std::string& dir) {
    Logging::Logger logger;
    logger.AddLogWriter(std::make_shared<StandardErrorWriter>(), Logging::Logger::LogLevelError);
    std::int32_t version = 0;
    {
        FacadeSession session(dir, logger);
        version = Tavlek::GetDBVersjon();
    }
    logger.Dispose();
    PrintOut(std::to_string(version) + "\n");
    return kExitOk;
}

int RunImport(const ImportOptions& options) {
    const std::string source = options.file == "-" ? "standard input" : options.file;
    const std::string json = ReadInput(options.file);
    batchfile::Batch batch;
    try {
        batch = batchfile::ReadBatch(json, source);
    } catch (const batchfile::BadBatch& error) {
        throw BadInput(error.what());
    } catch (const Error& error) {
        // The library refuses the batch while it is being built (a null
        // KundeOrdreRef has no hash): a refused save, nothing stored.
        PrintError(error.what());
        return kExitSaveFailed;
    }

    Logging::Logger logger;
    logger.AddLogWriter(
        std::make_shared<StandardErrorWriter>(),
        options.verbose ? Logging::Logger::LogLevelDebug : Logging::Logger::LogLevelNotice);
    if (!options.logFile.empty()) {
        try {
            logger.AddLogWriter(std::make_shared<Logging::FileWriter>(options.logFile),
                                Logging::Logger::LogLevelDebug);
        } catch (const Error& error) {
            throw BadInput(error.what());
        }
    }
    int exitCode = kExitOk;
    {
        FacadeSession session(options.dir, logger);
        try {
            Tavlek::SaveToDb(batch.orders, batch.import);
        } catch (const Error& error) {
            PrintError(error.what());
            exitCode = kExitSaveFailed;
        }
    }
    logger.Dispose();
    if (exitCode == kExitOk) {
        try {
            PrintOut("stored " + std::to_string(batch.orders.size()) + " orders, " +
                     std::to_string(batch.lineCount) + " lines\n");
        } catch (const CannotWriteOutput& error) {
            // The batch is stored: a failure exit would invite storing it again.
            PrintError(std::string("the batch is stored, but ") + error.what());
        }
    }
    return exitCode;
}

int RunDump(const std::string& dir, bool json, bool raw) {
    const ReadOnlyDatabase db(dir);
    const StoredDatabase stored = ReadDatabase(db);
    PrintOut(json ? DumpJson(stored, raw) : DumpTree(stored, raw));
    return kExitOk;
}

int RunCheck(const std::string& dir) {
    const ReadOnlyDatabase db(dir);
    const std::vector<std::string> problems = CheckDatabase(db);
    if (problems.empty()) {
        PrintOut("ok\n");
        return kExitOk;
    }
    std::string out;
    for (const std::string& problem : problems) {
        out += problem;
        out += '\n';
    }
    PrintOut(out);
    return kExitProblemsFound;
}

}  // namespace tavlek::tool
