// A host of the installed library, as an order server uses it: makes a
// database directory, logs to a file, opens the database, stores one batch,
// reads it back through an engine task of its own and closes the database.
// Exit 0 when everything read back is what was stored; 1 with the reason on
// standard error otherwise.
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include "tavlek/database_directory.h"
#include "tavlek/dblink.h"
#include "tavlek/engine.h"
#include "tavlek/engine_task.h"
#include "tavlek/logging.h"
#include "tavlek/records.h"

namespace {

using namespace TavlekDBLink;

void Require(bool condition, const std::string& what) {
    if (!condition) {
        throw std::runtime_error("host: " + what);
    }
}

// Turns any status but S_OKAY into the exception that main reports. S_NOTFOUND is no exception to
// this, so a step that expects it goes through Require instead.
void RequireOkay(std::int32_t status, const std::string& call) {
    Require(status == S_OKAY, call + " gave status " + std::to_string(status));
}

// ReadBack repeats the values set here as literals (order 4711, customer 12, two lines, import 3
// of type 1), so the two functions have to change together.
void Store() {
    auto ordre = std::make_shared<PelkoOrdre>();
    ordre->OrdreNr = 4711;
    ordre->KundeOrdreRef = u"Bjørvika";
    ordre->Kunde = std::make_shared<PelkoKunde>();
    ordre->Kunde->KundeNr = 12;
    auto items = std::make_shared<PelkoItemList>();
    for (const char* vare : {"A-1", "B-2"}) {
        auto item = std::make_shared<PelkoItem>(PelkoItem::PT_VARE);
        item->VareNr = tavlek::text::Utf8ToUtf16(vare);
        item->Antall = 2.5;
        items->push_back(item);
    }
    PelkoOrdreMap batch;
    Require(batch.Add(ordre, items), "the order was not added");
    PelkoImport import;
    import.IdKode = 3;
    import.Type = 1;
    Tavlek::SaveToDb(batch, import);
}

template <typename Record>
Record ReadCurrent(TASK* task) {
    // The caller must have just made a record of this type current; nothing here checks that the
    // struct and the record match.
    Record record{};
    RequireOkay(d_recreadA(&record, task, 0), "d_recreadA");
    return record;
}

int CountMembers(TASK* task, std::int32_t set) {
    int count = 0;
    // Needs the owner of the set chosen beforehand with d_setorA. An empty set gives 0, and the
    // walk moves the current record, so anything that depends on the old one has to be done first.
    for (std::int32_t status = d_findfmA(set, task, 0); status == S_OKAY;
         status = d_findnmA(set, task, 0)) {
        ++count;
    }
    return count;
}

// Runs on a task of its own while the library still has the database open, and walks from the
// import to its order, then to that order's lines and customer.
void ReadBack(const std::string& dir) {
    tavlek::EngineTask task;
    RequireOkay(task.status(), "d_opentaskA");
    RequireOkay(tavlek::OpenDirectoryDatabase(task.get(), dir, "r"), "opening the database");
    RequireOkay(d_keyfrstA(PELKOIMPORT_PELKOID, task.get(), 0), "d_keyfrstA");
    const auto import = ReadCurrent<pelkoimport>(task.get());
    // Store sets no lopenr; 0 is expected for the one import of a new directory.
    Require(import.idkode == 3 && import.type == 1 && import.lopenr == 0, "the import record");
    Require(d_keynextA(PELKOIMPORT_PELKOID, task.get(), 0) == S_NOTFOUND, "one import only");

    // The d_keynextA above went past the only import, so it is looked up again: d_setorA takes the
    // current record as the owner of the set.
    RequireOkay(d_keyfrstA(PELKOIMPORT_PELKOID, task.get(), 0), "d_keyfrstA");
    RequireOkay(d_setorA(PELKOIMPORT_ORDRER, task.get(), 0), "d_setorA");
    RequireOkay(d_findfmA(PELKOIMPORT_ORDRER, task.get(), 0), "d_findfmA");
    const auto order = ReadCurrent<pelkoordre>(task.get());
    // The ø that Store gave in UTF-16 comes back as the single byte F8. The escape ends there
    // because the r after it is no hex digit.
    Require(order.ordrenr == 4711 && std::strcmp(order.kundeordreref, "Bj\xF8rvika") == 0,
            "the order record");
    // Both owners are set while the order is still current. After CountMembers an order line would
    // be, and the customer set could no longer be given its owner this way.
    RequireOkay(d_setorA(PELKOORDRE_KUNDE, task.get(), 0), "d_setorA");
    RequireOkay(d_setorA(PELKOORDRE_ITEMS, task.get(), 0), "d_setorA");
    Require(CountMembers(task.get(), PELKOORDRE_ITEMS) == 2, "two order lines");
    RequireOkay(d_findfmA(PELKOORDRE_KUNDE, task.get(), 0), "d_findfmA");
    Require(ReadCurrent<pelkokunde>(task.get()).kundenr == 12, "the customer record");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: tavlek_host DBDIR LOGFILE\n";
        // A wrong call has its own exit code, apart from the 1 of a failed run.
        return 2;
    }
    try {
        const std::string dir = argv[1];
        tavlek::CreateDatabaseDirectory(dir);
        Logging::Logger logger;
        logger.AddLogWriter(std::make_shared<Logging::FileWriter>(argv[2]),
                            Logging::Logger::LogLevelDebug);
        Tavlek::SetLogger(&logger);
        RequireOkay(Tavlek::OpenDB(tavlek::text::Utf8ToUtf16(dir)), "OpenDB");
        Store();
        ReadBack(dir);
        RequireOkay(Tavlek::CloseDB(), "CloseDB");
        // The library was given the address of a local of this block, so it is taken back before
        // logger is destroyed.
        Tavlek::SetLogger(nullptr);
    } catch (const std::exception& error) {
        std::cerr << error.what() << '\n';
        return 1;
    }
    return 0;
}
