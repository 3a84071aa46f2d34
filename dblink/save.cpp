// The save: one batch in one engine transaction. The import record gets the
// running number that follows the import just below its key, then every order
// hangs under the import, and every customer and order line under its order.
// The engine reaches new records only as the task's current record, and set
// owners only as the current owner of each set, so the order of the calls
// below is what connects the records.

#include <cstring>
#include <exception>
#include <limits>
#include <string>
#include <vector>

#include "internal.h"
#include "tavlek/dblink.h"
#include "tavlek/engine.h"
#include "tavlek/error.h"
#include "tavlek/records.h"
#include "tavlek/text.h"

namespace TavlekDBLink {
namespace {

constexpr char kTransactionId[] = "PelkoOppdater";
// The facade's limit is the engine's, stated twice only because the public
// facade does not include the engine's header.
static_assert(MaxBatchIdBytes == TAVLEK_MAX_BATCHID);
constexpr char kWriteLock = 'w';
constexpr std::u16string_view kAbortedLine =
    u"Tavlek: Lagring til databasen avbrutt pga. feil. (res = ";

// Aborts the transaction it was made for unless it has been committed, so
// that every way out of a save, a log writer's error and a failed commit
// included, ends the transaction.
class TransactionGuard {
  public:
    TransactionGuard() = default;
    ~TransactionGuard() {
        if (!m_Committed) {
            d_trabortA(dbTask);
        }
    }
    TransactionGuard(const TransactionGuard&) = delete;
    TransactionGuard& operator=(const TransactionGuard&) = delete;

    // The commit's status. After a failed commit the guard still aborts:
    // harmless when the engine has rolled back already.
    std::int32_t Commit() {
        const std::int32_t status = d_trendA(dbTask);
        m_Committed = status == S_OKAY || status == S_CONFIRMED;
        return status;
    }

  private:
    bool m_Committed = false;
};

std::string OrderName(const PelkoOrdre& ordre) {
    return "Tavlek: the order " + std::to_string(ordre.OrdreNr);
}

std::u16string ImportName(const pelkoimport& record) {
    return u"import " + tavlek::text::Utf8ToUtf16(std::to_string(record.idkode) + "/" +
                                                  std::to_string(record.type) + "/" +
                                                  std::to_string(record.lopenr));
}

}  // namespace

void Tavlek::SaveToDb(const PelkoOrdreMap& ordrer, const PelkoImport& import) {
    Save(ordrer, import, nullptr);
}

SaveOutcome Tavlek::SaveToDb(const PelkoOrdreMap& ordrer, const PelkoImport& import,
                             std::string_view batchId) {
    if (!IsValidBatchId(batchId)) {
        throw tavlek::ArgumentError(BatchIdProblem(batchId));
    }
    const std::string id(batchId);
    return Save(ordrer, import, &id);
}

SaveOutcome Tavlek::Save(const PelkoOrdreMap& ordrer, const PelkoImport& import,
                         const std::string* batchId) {
    lastFailure.clear();
    if (const std::int32_t began = d_trbeginA(kTransactionId, dbTask); began != S_OKAY) {
        // No transaction, nothing to abort. A user id that the server lost
        // and another task took since the open (or a server that is gone)
        // is said, since nothing else tells the host.
        if (began == S_USERIDHELD || began == S_NOFILE) {
            lastFailure = FailureWords(dbTask);
            WriteFailureToLog(kAbortedLine, began);
        }
        throw TavlekDbLinkSaveException();
    }
    TransactionGuard transaction;
    std::int32_t status = S_OKAY;
    SaveOutcome outcome;
    try {
        if (batchId != nullptr) {
            status = d_trbatchA(batchId->c_str(), dbTask);
            if (status != S_OKAY) {
                throw TavlekDbLinkSaveException();
            }
        }
        pelkoimport importRecord = import.ToTavlekRecord();
        // The smallest key of the next kind, so that the import just below
        // it is the last of this kind even when the next kind's running
        // numbers have wrapped to negative ones; the wrap-around of the
        // 16-bit sum is intended.
        const pelkoimport_pelkoid key{importRecord.idkode,
                                      static_cast<std::int16_t>(importRecord.type + 1),
                                      std::numeric_limits<std::int16_t>::min()};
        // Known before the lock: on a server the search goes with it, and
        // the save waits for the server twice (the lock, the commit).
        status = d_trkeyfindA(PELKOIMPORT_PELKOID, &key, dbTask, db);
        if (status != S_OKAY) {
            throw TavlekDbLinkSaveException();
        }
        status = LockList(kWriteLock, {PELKOIMPORT, PELKOORDRE, PELKOITEM});
        if (status != S_OKAY) {
            throw TavlekDbLinkSaveException();
        }
        if (batchId != nullptr) {
            status = d_batchfindA(dbTask, db);
            if (status == S_OKAY) {
                // The batch went in before: nothing more is stored.
                std::int32_t type = 0;
                status = d_crtypeA(&type, dbTask, db);
                pelkoimport stored;
                std::memset(&stored, 0, sizeof stored);
                if (status == S_OKAY && type != PELKOIMPORT) {
                    status = S_STORAGE;  // the id names a record of another type
                }
                if (status == S_OKAY) {
                    status = d_recreadA(&stored, dbTask, db);
                }
                if (status != S_OKAY) {
                    throw TavlekDbLinkSaveException();
                }
                WriteToLog(u"Tavlek: the batch " + tavlek::text::Utf8ToUtf16(*batchId) +
                               u" is stored already, as " + ImportName(stored) +
                               u"; nothing is stored again.",
                           Logging::Logger::LogLevelNotice);
                return SaveOutcome{true, stored.idkode, stored.type, stored.lopenr};
            }
            if (status != S_NOTFOUND) {
                throw TavlekDbLinkSaveException();
            }
            status = S_OKAY;
        }

        d_keyfindA(PELKOIMPORT_PELKOID, &key, dbTask, db);
        if (d_keyprevA(PELKOIMPORT_PELKOID, dbTask, db) == S_OKAY) {
            pelkoimport below;
            std::memset(&below, 0, sizeof below);
            d_recreadA(&below, dbTask, db);
            if (below.type == importRecord.type) {
                importRecord.lopenr = static_cast<std::int16_t>(below.lopenr + 1);
            }
        }
        status = d_fillnewA(PELKOIMPORT, &importRecord, dbTask, db);
        if (status != S_OKAY) {
            throw TavlekDbLinkSaveException();
        }
        outcome = SaveOutcome{false, importRecord.idkode, importRecord.type, importRecord.lopenr};

        pelkoordre ordreRecord;
        pelkokunde kundeRecord;
        pelkoitem itemRecord;
        for (const PelkoOrdreMap::Entry& entry : ordrer) {
            const PelkoOrdre& ordre = *entry.Ordre;
            // Fails, keeping the import as owner, once a record of an earlier
            // entry is current.
            d_setorA(PELKOIMPORT_ORDRER, dbTask, db);
            ordreRecord = ordre.ToTavlekRecord();
            status = d_fillnewA(PELKOORDRE, &ordreRecord, dbTask, db);
            if (status != S_OKAY) {
                continue;
            }
            status = d_connectA(PELKOIMPORT_ORDRER, dbTask, db);
            d_setorA(PELKOORDRE_ITEMS, dbTask, db);
            d_setorA(PELKOORDRE_KUNDE, dbTask, db);
            if (ordre.Kunde) {
                kundeRecord = ordre.Kunde->ToTavlekRecord();
                if (d_fillnewA(PELKOKUNDE, &kundeRecord, dbTask, db) == S_OKAY) {
                    d_connectA(PELKOORDRE_KUNDE, dbTask, db);
                }
            }
            if (!entry.Items) {
                throw tavlek::NullReferenceError(OrderName(ordre) + " has no list of lines.");
            }
            for (const auto& item : *entry.Items) {
                if (!item) {
                    throw tavlek::NullReferenceError(OrderName(ordre) +
                                                     " has a null line in its list.");
                }
                itemRecord = item->ToTavlekRecord();
                status = d_fillnewA(PELKOITEM, &itemRecord, dbTask, db);
                if (status == S_OKAY) {
                    status = d_connectA(PELKOORDRE_ITEMS, dbTask, db);
                }
            }
        }
        if (status != S_OKAY) {
            throw TavlekDbLinkSaveException();
        }

        WriteToLog(u"Tavlek: Lagring til databasen fullført.", Logging::Logger::LogLevelDebug);
    } catch (const TavlekDbLinkSaveException&) {
        lastFailure = FailureWords(dbTask);
        WriteFailureToLog(kAbortedLine, status);
        throw;
    } catch (const std::exception& error) {
        WriteToLog(u"Tavlek: Exception ved lagring til databasen. Message: " +
                       tavlek::text::Utf8ToUtf16(error.what()),
                   Logging::Logger::LogLevelError);
        throw;
    } catch (...) {
        // An error of a type outside the standard hierarchy carries no message.
        WriteToLog(u"Tavlek: Exception ved lagring til databasen. Message: ",
                   Logging::Logger::LogLevelError);
        throw;
    }
    // A commit that did not make the batch durable is a failed save: the host
    // must not drop a batch that is not stored. The success line is already
    // written, so such a save shows both lines.
    status = transaction.Commit();
    if (status == S_CONFIRMED) {
        WriteToLog(
            u"Tavlek: the answer to the commit was lost with the connection to the database "
            u"server; the server, asked again, confirmed that the batch is stored.",
            Logging::Logger::LogLevelNotice);
    } else if (status != S_OKAY) {
        lastFailure = FailureWords(dbTask);
        WriteFailureToLog(kAbortedLine, status);
        if (status == S_UNKNOWN) {
            WriteToLog(
                u"Tavlek: whether the batch is stored is unknown: the answer to the commit was "
                u"lost with the connection to the database server, and no server answered in "
                u"time. Only a retry with the batch's id is safe.",
                Logging::Logger::LogLevelError);
        }
        throw TavlekDbLinkSaveException();
    }
    return outcome;
}

std::int32_t Tavlek::LockList(char lmode, const std::vector<std::int32_t>& lockItems) {
    if (lockItems.empty()) {
        return S_OKAY;
    }
    std::vector<LOCK_REQUEST> requests(lockItems.size());
    for (std::size_t i = 0; i < lockItems.size(); ++i) {
        requests[i].item = lockItems[i];
        requests[i].type = static_cast<signed char>(lmode);
    }
    return d_lockA(static_cast<std::int32_t>(requests.size()), requests.data(), dbTask, db);
}

}  // namespace TavlekDBLink
