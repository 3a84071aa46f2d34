// One saver of a database directory through the engine's own calls, under a
// user id of its own: the facade's OpenDB takes the one user id its
// directory's SS.CFG names, so several processes saving into one directory
// at once (figure 19) each open a task of their own, and save as SaveToDb
// does: the write lock on the three record types, the running number from
// the import just below the next kind's key, then every record, connected
// in order.
//
// Not thread-safe: one saver per thread.
#pragma once

#include <filesystem>
#include <string>

#include "encoded_batch.h"
#include "tavlek/engine.h"

namespace bench {

class EngineSaver {
  public:
    // Opens the database of the directory dir (made by CreateDatabaseDirectory)
    // under userid; raises std::runtime_error when it cannot.
    EngineSaver(const std::filesystem::path& dir, const std::string& userid);
    ~EngineSaver();
    EngineSaver(const EngineSaver&) = delete;
    EngineSaver& operator=(const EngineSaver&) = delete;

    // Stores the batch in one transaction; raises std::runtime_error, with
    // nothing stored, when a call fails.
    void Save(const EncodedBatch& batch);

  private:
    TASK* m_Task = nullptr;
};

}  // namespace bench
