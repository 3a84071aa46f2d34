/*
 * Turns a BatchShape into the JSON text of a batch, parses it with ReadBatch and saves the result
 * through the facade, so a stored test batch has passed the parser first. StoreBatch holds the
 * facade's mutex for one whole open, save and close. ReadServer binds its port in the constructor,
 * serves on its own thread, and the destructor stops the loop before it joins that thread.
 */
#include "read_fixture.h"

#include <chrono>
#include <mutex>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "batch_reader.h"
#include "tavlek/database_directory.h"
#include "tavlek/dblink.h"
#include "tavlek/text.h"
#include "test_server.h"

namespace intake_test {

using TavlekDBLink::Tavlek;

TestDatabase::TestDatabase() : m_Dir(m_Temp.path() / "db") {
    // m_Temp is declared before m_Dir in the class, so its path exists when m_Dir is built from
    // it.
    tavlek::CreateDatabaseDirectory(m_Dir, tavlek::testing::OnTestBackend());
}

std::optional<tavlek::reading::ImportKey> StoreBatch(const std::filesystem::path& dir,
                                                     const BatchShape& shape) {
    static int orderNumber = 0;  // under the facade's lock: every order differs
    const std::lock_guard<std::mutex> lock(Tavlek::Mutex);
    // Only merknad goes through dump(), which quotes and escapes it; the other values are numbers
    // or fixed text. With orders 2 and linesEach 2, each order gets the lines A-0 and A-1.
    std::string json = "{\"import\": {\"IdKode\": " + std::to_string(shape.idkode) +
                       ", \"Type\": " + std::to_string(shape.type) +
                       ", \"Merknad\": " + nlohmann::json(shape.merknad).dump() +
                       ", \"DatoOgTid\": \"2026-12-30T10:00:00\"}, \"orders\": [";
    for (int order = 0; order < shape.orders; ++order) {
        json += order == 0 ? "" : ", ";
        json += "{\"OrdreNr\": " + std::to_string(++orderNumber) +
                ", \"KundeOrdreRef\": \"ref\", \"Items\": [";
        for (int line = 0; line < shape.linesEach; ++line) {
            json += line == 0 ? "" : ", ";
            json += "{\"PostType\": \"V\", \"VareNr\": \"A-" + std::to_string(line) + "\"}";
        }
        json += "]}";
    }
    json += "]}";
    const tavlek::batchfile::Batch batch = tavlek::batchfile::ReadBatch(json, "test batch");
    if (Tavlek::OpenDB(tavlek::text::Utf8ToUtf16(dir.string())) != 0) {
        Tavlek::CloseDB();
        throw std::runtime_error("OpenDB failed: " + Tavlek::LastFailureText());
    }
    std::optional<tavlek::reading::ImportKey> key;
    try {
        // The save without a batch id leaves key empty, so the caller gets nullopt.
        if (shape.batchId.empty()) {
            Tavlek::SaveToDb(batch.orders, batch.import);
        } else {
            const TavlekDBLink::SaveOutcome outcome =
                Tavlek::SaveToDb(batch.orders, batch.import, shape.batchId);
            key = tavlek::reading::ImportKey{outcome.IdKode, outcome.Type, outcome.Lopenr};
        }
    } catch (...) {
        // The session belongs to the facade, not to this call: left open, it would still be there
        // at the next OpenDB.
        Tavlek::CloseDB();
        throw;
    }
    Tavlek::CloseDB();
    return key;
}

ReadServer::ReadServer(tavlek::intake::ReadRouteOptions options) {
    tavlek::intake::AddReadRoutes(m_Server, std::move(options));
    m_Port = m_Server.bind_to_any_port("127.0.0.1");
    if (m_Port < 0) {
        throw std::runtime_error("cannot bind a port on 127.0.0.1");
    }
    // The socket listens once bound: a client may connect before the loop runs.
    m_Thread = std::thread([this] { m_Server.listen_after_bind(); });
}

ReadServer::~ReadServer() {
    // A stop before the loop has begun would be lost.
    while (!m_Server.is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    m_Server.stop();
    // A std::thread destroyed while joinable ends the program, so the join must come after the
    // stop that lets the loop return.
    m_Thread.join();
}

std::string ReadServer::Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(m_Port) + path;
}

httplib::Client ReadServer::Client() const {
    httplib::Client client("127.0.0.1", m_Port);
    client.set_read_timeout(60);  // a bound for a hang, not a speed
    return client;
}

}  // namespace intake_test
