/*
 * Stores a batch through the engine's calls on a task that the constructor opens and the
 * destructor closes. Save finds the import's running number under the write locks, then stores
 * each record and connects it to its owner before the next. Check turns a failing status into an
 * exception, which inside Save's try block aborts the transaction.
 */
#include "engine_saver.h"

#include <limits>
#include <stdexcept>

#include "tavlek/directory_layout.h"

namespace bench {
namespace {

using namespace TavlekDBLink;

void Check(std::int32_t status, const char* call, TASK* task) {
    if (status != S_OKAY) {
        char words[512] = "";
        d_failtextA(words, sizeof words, task);
        throw std::runtime_error(std::string(call) + ": status " + std::to_string(status) + ": " +
                                 words);
    }
}

}  // namespace

EngineSaver::EngineSaver(const std::filesystem::path& dir, const std::string& userid) {
    Check(d_opentaskA(&m_Task), "d_opentaskA", nullptr);
    const std::string data = (dir / tavlek::directory::kDataDirectory).string() + "/";
    Check(d_dbfpathA(data.c_str(), m_Task), "d_dbfpathA", m_Task);
    // A constructor that throws never reaches the destructor, so the catch has to close the task.
    try {
        Check(d_checkidA(userid.c_str(), m_Task), "d_checkidA", m_Task);
        const std::string name(tavlek::directory::kDatabaseName);
        Check(d_openA(name.c_str(), "s", m_Task), "d_openA", m_Task);
    } catch (...) {
        d_closetaskA(m_Task);
        throw;
    }
}

EngineSaver::~EngineSaver() {
    d_closetaskA(m_Task);
}

void EngineSaver::Save(const EncodedBatch& batch) {
    TASK* task = m_Task;
    Check(d_trbeginA("bench", task), "d_trbeginA", task);
    try {
        // Only this copy gets the new running number, so one batch can be saved repeatedly.
        pelkoimport import = batch.import;
        const pelkoimport_pelkoid next{import.idkode, static_cast<std::int16_t>(import.type + 1),
                                       std::numeric_limits<std::int16_t>::min()};
        Check(d_trkeyfindA(PELKOIMPORT_PELKOID, &next, task, 0), "d_trkeyfindA", task);
        LOCK_REQUEST locks[] = {{PELKOIMPORT, 'w'}, {PELKOORDRE, 'w'}, {PELKOITEM, 'w'}};
        Check(d_lockA(3, locks, task, 0), "d_lockA", task);
        // Searched under the lock, so that no other saver takes the same number in between. For
        // type 5 the key sought is type 6 with the lowest int16; if the import just below is of
        // type 5 with lopenr 41, this one gets 42. With none below, or another type, the batch's
        // own lopenr stays.
        d_keyfindA(PELKOIMPORT_PELKOID, &next, task, 0);
        if (d_keyprevA(PELKOIMPORT_PELKOID, task, 0) == S_OKAY) {
            pelkoimport below{};
            Check(d_recreadA(&below, task, 0), "d_recreadA", task);
            if (below.type == import.type) {
                import.lopenr = static_cast<std::int16_t>(below.lopenr + 1);
            }
        }
        Check(d_fillnewA(PELKOIMPORT, &import, task, 0), "d_fillnewA", task);
        for (const EncodedBatch::Order& order : batch.orders) {
            d_setorA(PELKOIMPORT_ORDRER, task, 0);
            Check(d_fillnewA(PELKOORDRE, &order.ordre, task, 0), "d_fillnewA", task);
            Check(d_connectA(PELKOIMPORT_ORDRER, task, 0), "d_connectA", task);
            // Set while the order is the record last stored: the customer and lines below are
            // connected to it.
            d_setorA(PELKOORDRE_ITEMS, task, 0);
            d_setorA(PELKOORDRE_KUNDE, task, 0);
            if (order.hasKunde) {
                Check(d_fillnewA(PELKOKUNDE, &order.kunde, task, 0), "d_fillnewA", task);
                Check(d_connectA(PELKOORDRE_KUNDE, task, 0), "d_connectA", task);
            }
            for (const pelkoitem& item : order.items) {
                Check(d_fillnewA(PELKOITEM, &item, task, 0), "d_fillnewA", task);
                Check(d_connectA(PELKOORDRE_ITEMS, task, 0), "d_connectA", task);
            }
        }
    } catch (...) {
        // Check has already copied the engine's error text into the exception, so aborting cannot
        // lose it.
        d_trabortA(task);
        throw;
    }
    Check(d_trendA(task), "d_trendA", task);
}

}  // namespace bench
