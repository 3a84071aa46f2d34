// What the read route and status page tests share: a database directory on
// the test backend, batches stored in it through the facade as the intake
// server's writer stores them, and an httplib server with the read routes
// on a free port of 127.0.0.1.
//
// Not thread-safe, but for StoreBatch, which holds the facade's lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <httplib.h>

#include "database_reader.h"
#include "read_routes.h"
#include "temp_dir.h"

namespace intake_test {

// A new database directory, on the server backend with a schema of its own.
class TestDatabase {
  public:
    TestDatabase();
    const std::filesystem::path& dir() const { return m_Dir; }

  private:
    tavlek::testing::TempDir m_Temp;
    std::filesystem::path m_Dir;
};

struct BatchShape {
    BatchShape(std::int16_t idkode = 1, std::int16_t type = 5, int orders = 1, int linesEach = 1,
               std::string batchId = "", std::string merknad = "")
        : idkode(idkode),
          type(type),
          orders(orders),
          linesEach(linesEach),
          batchId(std::move(batchId)),
          merknad(std::move(merknad)) {}

    std::int16_t idkode;
    std::int16_t type;
    int orders;
    int linesEach;
    std::string batchId;  // empty: stored without one
    std::string merknad;
};

// Stores the batch in a facade session of its own; the key it got when it
// has a batch id. Raises std::runtime_error when the save fails.
std::optional<tavlek::reading::ImportKey> StoreBatch(const std::filesystem::path& dir,
                                                     const BatchShape& shape);

// Answers on a thread of its own from construction until destroyed.
class ReadServer {
  public:
    explicit ReadServer(tavlek::intake::ReadRouteOptions options);
    ~ReadServer();
    ReadServer(const ReadServer&) = delete;
    ReadServer& operator=(const ReadServer&) = delete;

    int port() const { return m_Port; }
    std::string Url(const std::string& path) const;
    httplib::Client Client() const;

  private:
    httplib::Server m_Server;
    int m_Port = -1;
    std::thread m_Thread;
};

}  // namespace intake_test
