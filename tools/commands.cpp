#include "commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include "batch_reader.h"
#include "check.h"
#include "database_reader.h"
#include "dump.h"
#include "facade_session.h"
#include "file_descriptor.h"
#include "forget_ids.h"
#include "interrupt.h"
#include "server.h"
#include "status_page.h"
#include "stop_signals.h"
#include "tavlek/dblink.h"
#include "tavlek/directory_layout.h"
#include "tavlek/error.h"
#include "tavlek/logging.h"
#include "tavlek/settings.h"
#include "tavlek/text.h"
#include "tool_error.h"

namespace tavlek::tool {
namespace {

using reading::RequireDatabaseDirectory;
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

// Writes each warning on a line of standard error, gathered into writes of
// some kilobytes: standard error is unbuffered, and a batch may have a
// warning for every one of its lines.
void PrintWarnings(const std::vector<std::string>& warnings) {
    constexpr std::size_t kWriteBytes = 64 * 1024;
    std::string pending;
    for (std::size_t i = 0; i < warnings.size(); ++i) {
        pending += warnings[i];
        pending += '\n';
        if (pending.size() >= kWriteBytes || i + 1 == warnings.size()) {
            std::fwrite(pending.data(), 1, pending.size(), stderr);
            pending.clear();
        }
    }
}

// Reads the batch from a file, or from standard input for "-", piece by
// piece. A regular file larger than the batch limit is refused before it is
// read; any other input (a pipe, a device) when it has given more than that.
batchfile::Batch ReadInput(const std::string& file, const std::string& source) {
    const bool standardInput = file == "-";
    std::uint64_t maxBytes = 0;
    try {
        maxBytes = MaxBatchBytes();
    } catch (const ArgumentError& error) {
        throw BadSetting("TAVLEK_MAX_BATCH_BYTES", error);
    }
    const FileDescriptor opened(standardInput ? -1 : ::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!standardInput && !opened.valid()) {
        throw BadInput("cannot read " + file + ": " + std::strerror(errno));
    }
    const int fd = standardInput ? STDIN_FILENO : opened.get();
    struct stat status {};
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
        static_cast<std::uint64_t>(status.st_size) > maxBytes) {
        throw batchfile::BadBatch::TooLarge(source, maxBytes);
    }
    return batchfile::ReadBatch(
        [&](char* buffer, std::size_t size) {
            for (;;) {
                const ssize_t n = ::read(fd, buffer, size);
                if (n >= 0) {
                    return static_cast<std::size_t>(n);
                }
                if (errno != EINTR) {
                    throw BadInput("cannot read " + source + ": " + std::strerror(errno));
                }
            }
        },
        source, maxBytes);
}

// HOST:PORT, or [HOST]:PORT for an IPv6 address, as --listen gives it.
std::pair<std::string, int> ListenAddress(const std::string& listen) {
    const std::size_t colon = listen.rfind(':');
    std::string host = colon == std::string::npos ? "" : listen.substr(0, colon);
    const std::string port = colon == std::string::npos ? "" : listen.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    int number = -1;
    if (!port.empty() && port.size() <= 5 &&
        port.find_first_not_of("0123456789") == std::string::npos) {
        number = std::stoi(port);
    }
    if (host.empty() || number < 0 || number > 65535) {
        throw BadInput("--listen: expected HOST:PORT (a port from 0 to 65535), got " +
                       batchfile::Quote(listen));
    }
    return {host, number};
}

// The --log file, waiting while another import holds it as for a database
// that another process holds.
std::shared_ptr<Logging::FileWriter> OpenLogFile(const std::string& name) {
    const BusyWait wait;
    for (;;) {
        try {
            return std::make_shared<Logging::FileWriter>(name);
        } catch (const Logging::LogFileHeldError& error) {
            if (!wait.Again()) {
                throw LogFileHeld(error.what());
            }
        } catch (const Error& error) {
            throw BadInput(error.what());
        }
    }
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
    RequireDatabaseDirectory(dir);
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
    // From here on a signal stores nothing until the commit begins, and
    // after that waits for the outcome; reading the input counts as before.
    ImportInterrupt interrupt;
    const std::string source = options.file == "-" ? "standard input" : options.file;
    batchfile::Batch batch;
    try {
        batch = ReadInput(options.file, source);
    } catch (const batchfile::BadBatch& error) {
        throw BadInput(error.what());
    } catch (const ToolError&) {
        throw;  // the input cannot be read
    } catch (const Error& error) {
        // The library refuses the batch while it is being built (a null
        // KundeOrdreRef has no hash): a refused save, nothing stored.
        PrintError(error.what());
        return kExitSaveFailed;
    }
    PrintWarnings(batch.warnings);

    std::string batchId = batch.batchId;
    if (!options.batchId.empty()) {
        if (!TavlekDBLink::IsValidBatchId(options.batchId)) {
            throw BadInput("--batch-id: " + TavlekDBLink::BatchIdProblem(options.batchId));
        }
        if (!batchId.empty() && batchId != options.batchId) {
            throw BadInput("--batch-id differs from the batch's member \"batchId\" in " + source);
        }
        batchId = options.batchId;
    }
    RequireDatabaseDirectory(options.dir);

    Logging::Logger logger;
    logger.AddLogWriter(interrupt.CommitWatcher(), Logging::Logger::LogLevelDebug);
    logger.AddLogWriter(
        std::make_shared<StandardErrorWriter>(),
        options.verbose ? Logging::Logger::LogLevelDebug : Logging::Logger::LogLevelNotice);
    if (!options.logFile.empty()) {
        logger.AddLogWriter(OpenLogFile(options.logFile), Logging::Logger::LogLevelDebug);
    }
    int exitCode = kExitOk;
    std::optional<TavlekDBLink::SaveOutcome> outcome;
    {
        FacadeSession session(options.dir, logger);
        try {
            if (batchId.empty()) {
                Tavlek::SaveToDb(batch.orders, batch.import);
            } else {
                outcome = Tavlek::SaveToDb(batch.orders, batch.import, batchId);
            }
        } catch (const Error& error) {
            PrintError(error.what());
            exitCode = kExitSaveFailed;
        }
    }
    logger.Dispose();
    if (exitCode == kExitOk) {
        try {
            const std::string import = outcome ? "import " + std::to_string(outcome->IdKode) + "/" +
                                                     std::to_string(outcome->Type) + "/" +
                                                     std::to_string(outcome->Lopenr)
                                               : "";
            if (outcome && outcome->AlreadyStored) {
                PrintOut("already stored as " + import + "\n");
            } else {
                PrintOut("stored " + std::to_string(batch.orders.size()) + " orders, " +
                         std::to_string(batch.lineCount) + " lines" +
                         (outcome ? " as " + import : "") + "\n");
            }
        } catch (const CannotWriteOutput& error) {
            // The batch is stored: a failure exit would invite storing it again.
            PrintError(std::string("the batch is stored, but ") + error.what());
        }
    }
    return interrupt.Finish() ? kExitInterrupted : exitCode;
}

int RunDump(const std::string& dir, bool json, bool raw) {
    RequireDatabaseDirectory(dir);
    const reading::ReadOnlyDatabase db(dir);
    (json ? reading::DumpJson : reading::DumpTree)(db, raw, PrintOut);
    return kExitOk;
}

int RunCheck(const std::string& dir) {
    RequireDatabaseDirectory(dir);
    const reading::ReadOnlyDatabase db(dir);
    const std::vector<std::string> problems = reading::CheckDatabase(db);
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

int RunForgetIds(const ForgetIdsOptions& options) {
    if (options.before.empty() == !options.olderThanDays) {
        throw BadInput("forget-ids: give either --before TIME or --older-than DAYS");
    }
    const std::int64_t before = options.olderThanDays ? DaysAgo(*options.olderThanDays)
                                                      : ParseUtcTime("--before", options.before);
    RequireDatabaseDirectory(options.dir);
    const std::int64_t forgotten = ForgetBatchIds(options.dir, before);
    PrintOut("forgot " + std::to_string(forgotten) + " batch ids\n");
    return kExitOk;
}

int RunServe(const ServeOptions& options) {
    // A terminal that closes its connection before its answer is written
    // must not end the server.
    std::signal(SIGPIPE, SIG_IGN);
    // Before any other thread: every later one inherits the blocked signals.
    std::mutex stopping;
    intake::Server* serving = nullptr;
    bool stopAsked = false;
    const intake::StopSignals signals([&](int) {
        const std::lock_guard lock(stopping);
        stopAsked = true;
        if (serving != nullptr) {
            serving->Stop();
        }
    });

    intake::ServerOptions serverOptions = options.server;
    serverOptions.databaseDirectory = options.dir;
    std::tie(serverOptions.host, serverOptions.port) = ListenAddress(options.listen);
    serverOptions.bodyTimeout = std::chrono::seconds(options.bodyTimeoutSeconds);
    try {
        serverOptions.maxBodyBytes = MaxBatchBytes();
    } catch (const ArgumentError& error) {
        throw BadSetting("TAVLEK_MAX_BATCH_BYTES", error);
    }
    RequireDatabaseDirectory(options.dir);

    Logging::Logger logger;
    logger.AddLogWriter(std::make_shared<StandardErrorWriter>(), Logging::Logger::LogLevelNotice);
    if (!options.logFile.empty()) {
        logger.AddLogWriter(OpenLogFile(options.logFile), Logging::Logger::LogLevelDebug);
    }
    // The status page's last errors.
    const auto recentErrors =
        std::make_shared<Logging::RecentLinesWriter>(intake::kStatusPageErrors);
    logger.AddLogWriter(recentErrors, Logging::Logger::LogLevelError);
    serverOptions.recentErrors = recentErrors.get();
    // What the signal thread may reach: the server while it is there.
    struct Serving {
        std::mutex& mutex;
        intake::Server*& serving;
        ~Serving() {
            const std::lock_guard lock(mutex);
            serving = nullptr;
        }
    };
    try {
        intake::Server server(serverOptions, logger);
        const Serving shown{stopping, serving};
        {
            const std::lock_guard lock(stopping);
            serving = &server;
            if (stopAsked) {
                server.Stop();
            }
        }
        const std::string address =
            std::string(serverOptions.tlsCertificate.empty() ? "http" : "https") + "://" +
            options.listen.substr(0, options.listen.rfind(':')) + ":" +
            std::to_string(server.Port());
        logger.Write(text::Utf8ToUtf16("intake: listening on " + address),
                     Logging::Logger::LogLevelNotice);
        PrintOut("listening on " + address + "\n");
        server.Run();
    } catch (const intake::ServerStartError& error) {
        throw BadInput(error.what());
    }
    logger.Dispose();
    return kExitOk;
}

}  // namespace tavlek::tool
