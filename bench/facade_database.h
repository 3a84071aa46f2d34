// A database directory made for a benchmark and opened through the facade
// for the object's lifetime. The facade holds one open database per process,
// so at most one of these may be alive at a time.
//
// Not thread-safe.
#pragma once

#include <filesystem>

namespace bench {

class FacadeDatabase {
  public:
    // Opens the database directory dir, first making it when it does not exist.
    explicit FacadeDatabase(const std::filesystem::path& dir);
    ~FacadeDatabase();
    FacadeDatabase(const FacadeDatabase&) = delete;
    FacadeDatabase& operator=(const FacadeDatabase&) = delete;
};

}  // namespace bench
