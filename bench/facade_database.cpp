/*
 * Ties the facade's open database to an object: the constructor opens it and the destructor closes
 * it.
 */
#include "facade_database.h"

#include <stdexcept>
#include <string>

#include "tavlek/database_directory.h"
#include "tavlek/dblink.h"
#include "tavlek/text.h"

namespace bench {

FacadeDatabase::FacadeDatabase(const std::filesystem::path& dir) {
    if (!std::filesystem::exists(dir)) {
        tavlek::CreateDatabaseDirectory(dir);
    }
    // A throw below means the object was never constructed, so its destructor, and with it
    // CloseDB, does not run.
    const std::int32_t status =
        TavlekDBLink::Tavlek::OpenDB(tavlek::text::Utf8ToUtf16(dir.string()));
    if (status != 0) {
        throw std::runtime_error("cannot open the database " + dir.string() + " (status " +
                                 std::to_string(status) + ")");
    }
}

FacadeDatabase::~FacadeDatabase() {
    TavlekDBLink::Tavlek::CloseDB();
}

}  // namespace bench
