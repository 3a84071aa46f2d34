// The database link: the static facade Tavlek, the library's only door to the
// database `ss`. OpenDB reads SS.CFG, checks ss.dbd, sets up the engine task
// and opens the database under the user id that SS.CFG's USERID line names
// (PelkoServer without one); SaveToDb stores one batch in one locked transaction.
//
// Thread safety: all state is process-wide and unsynchronised. Calls must not
// overlap; hold Tavlek::Mutex around them. The library itself never takes it.
//
// File-size limits: a write past RLIMIT_FSIZE (to the database or to a log
// file) raises SIGXFSZ, whose default action ends the process in the middle
// of a save. A host that may run under such a limit ignores the signal
// (signal(SIGXFSZ, SIG_IGN)) before its first call; the write then fails,
// and the save raises and stores nothing, or the log writer raises.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tavlek/directory_layout.h"
#include "tavlek/error.h"
#include "tavlek/logging.h"
#include "tavlek/records.h"
#include "tavlek/text.h"

namespace TavlekDBLink {

// The size of OpenDB's path buffers, terminator included (see
// tavlek/directory_layout.h).
inline constexpr std::size_t TavlekPathBufferSize = tavlek::directory::kPathBufferSize;

// A failed save. Carries no status of its own; the reason has been logged.
class TavlekDbLinkSaveException : public tavlek::Error {
  public:
    TavlekDbLinkSaveException() = default;
};

// What a save with a batch id did.
struct SaveOutcome {
    // The id was stored already: this save stored nothing.
    bool AlreadyStored = false;
    // The key of the import the batch is stored under: its idkode, its
    // type and its running number (lopenr).
    std::int16_t IdKode = 0;
    std::int16_t Type = 0;
    std::int16_t Lopenr = 0;
};

// The longest batch id, in bytes of UTF-8.
inline constexpr std::size_t MaxBatchIdBytes = 128;

// Whether id can name a batch: 1 to MaxBatchIdBytes bytes of UTF-8, no NUL.
inline bool IsValidBatchId(std::string_view id) {
    return !id.empty() && id.size() <= MaxBatchIdBytes && id.find('\0') == std::string_view::npos &&
           tavlek::text::IsValidUtf8(id);
}
// What is wrong with an id that is not valid, for messages.
inline std::string BatchIdProblem(std::string_view id) {
    return "a batch id is 1 to " + std::to_string(MaxBatchIdBytes) +
           " bytes of UTF-8 without NUL; this one has " + std::to_string(id.size()) + " bytes" +
           (id.size() <= MaxBatchIdBytes && !id.empty() ? " and is not such text" : "");
}

class Tavlek {
  public:
    Tavlek() = default;

    // Offered to the host for serialising its calls into the facade.
    static std::mutex Mutex;
    // The database number passed to every record-level engine call.
    static std::int32_t db;

    // 0 when the database is open; 2 for the facade's own failures; otherwise
    // the engine's status. Raises tavlek::FileError when SS.CFG cannot be
    // opened (a missing one included) or read. An error that a log writer
    // raises is passed on, and leaves open no database that this call opened.
    static std::int32_t OpenDB(const Text& tavlekPath);
    // Closes the database and the task while open. Always 0.
    static std::int32_t CloseDB();
    // versjon of the first basidata record, or 0.
    static std::int32_t GetDBVersjon();
    // Reads Path + "/SS.CFG"; true when it held a LOCKNAME line. Raises
    // tavlek::FileError as OpenDB does, tavlek::NullReferenceError for a null Path.
    static bool ReadSscfg(const Text& Path);
    // Not owned; null switches logging off.
    static void SetLogger(Logging::Logger* logger);
    // The words of the cause of the last failure that OpenDB or SaveToDb
    // met in the engine: what SQLite, libpq or the system said, and the file
    // it concerns (UTF-8, never a secret); "" when it had none. Both also
    // log them, on a line of their own right after their failure line.
    static std::string LastFailureText();

    // Stores the batch in one transaction. Raises TavlekDbLinkSaveException on
    // a status failure, a commit that fails included, and passes any other
    // error on, after logging and abort. A save that returns is stored; one
    // that raises left nothing.
    //
    // A save whose commit's answer was lost on the way from a database
    // server asks the server again: committed, it returns normally after a
    // notice line; where no server answers in time, it raises after a line
    // that says the outcome is unknown, and only a retry with a batch id is
    // then safe.
    static void SaveToDb(const PelkoOrdreMap& ordrer, const PelkoImport& import);
    // The same for a batch that its sender names by batchId (UTF-8, 1 to
    // MaxBatchIdBytes bytes), stored with the import: a batch whose id is
    // stored already is not stored again; the save writes a notice line
    // naming the import it went in under and returns normally. Raises
    // tavlek::ArgumentError for a bad id, before anything begins.
    static SaveOutcome SaveToDb(const PelkoOrdreMap& ordrer, const PelkoImport& import,
                                std::string_view batchId);
    // Locks every record type of lockItems with lmode; 0 when granted or empty.
    static std::int32_t LockList(char lmode, const std::vector<std::int32_t>& lockItems);

  private:
    // Both forms of SaveToDb; batchId null for none.
    static SaveOutcome Save(const PelkoOrdreMap& ordrer, const PelkoImport& import,
                            const std::string* batchId);
    static void WriteToLog(const std::u16string& msg, std::int32_t logLevel);
    // Logs text with the status (StatusLine) at the error level, then the
    // words of the failure's cause, when the engine gave some, as a line
    // of their own: "Tavlek: the cause: ...".
    static void WriteFailureToLog(std::u16string_view text, std::int32_t status);

    static std::string lastFailure;

    static std::u16string dbUser;
    static Text lockManager;
    static bool TavlekDbOpen;
    static bool MultiTaf;
    static Logging::Logger* Logger;
};

}  // namespace TavlekDBLink
