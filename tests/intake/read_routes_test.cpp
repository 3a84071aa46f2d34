// GET /v1/imports and GET /v1/imports/I/T/L over HTTP, on a real database.
#include <atomic>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_process.h"
#include "read_fixture.h"
#include "test_server.h"

namespace intake_test {
namespace {

using Json = nlohmann::json;
using tavlek::reading::ImportKey;

// Uses EXPECT, as ASSERT cannot leave a function that returns a value. Without a response the
// caller gets a null Json; a body that is not JSON makes parse throw, which fails the test. Error
// answers are held to the same content type as good ones.
Json GetJson(httplib::Client& client, const std::string& path, int expectedStatus) {
    const httplib::Result result = client.Get(path);
    EXPECT_TRUE(result) << path << ": " << httplib::to_string(result.error());
    if (!result) {
        return Json();
    }
    EXPECT_EQ(result->status, expectedStatus) << path << ": " << result->body;
    EXPECT_EQ(result->get_header_value("Content-Type"), "application/json") << path;
    return Json::parse(result->body);
}

// A tuple compares part by part, so a whole key can be checked in one EXPECT_EQ or unpacked by a
// structured binding.
std::tuple<int, int, int> KeyOf(const Json& import) {
    return {import["idkode"].get<int>(), import["type"].get<int>(), import["lopenr"].get<int>()};
}

// The order of the members matters: the server needs the directory and the client needs the
// server's port. They are destroyed in reverse, so the server has stopped before the temporary
// directory goes. This server gets no error lines and no counters.
class ReadRoutesTest : public ::testing::Test {
  protected:
    TestDatabase database;
    ReadServer server{{database.dir().string(), nullptr, {}}};
    httplib::Client client = server.Client();
};

// Kinds stored out of order, negative ones among them: the key orders them
// as signed numbers, and the pages that next leads to hold every import once.
// The running number lopenr counts per type.
TEST_F(ReadRoutesTest, ImportsComeInKeyOrderAndNextPagesThroughThemAll) {
    // An empty database gives an empty array with status 200, and no next member.
    EXPECT_EQ(GetJson(client, "/v1/imports", 200), Json::parse(R"({"imports": []})"));
    const std::vector<BatchShape> shapes = {
        {2, 1, 1, 3, "b-2-1"}, {-1, 5, 2, 1, "b--1-5"},      {1, 5, 1, 1, "b-1-5-first"},
        {1, -3, 3, 2, ""},     {1, 5, 1, 2, "b-1-5-second"}, {-300, 0, 1, 1, "b--300-0"},
    };
    for (const BatchShape& shape : shapes) {
        StoreBatch(database.dir(), shape);
    }
    const Json all = GetJson(client, "/v1/imports", 200);
    // Six imports fit in one page of the default size, so there is nothing for next to lead to.
    EXPECT_FALSE(all.contains("next"));
    // Type 5 is first stored under idkode -1, which takes lopenr 0, so the two imports of 1/5 get
    // 1 and 2. lines is the total over the orders: 3 orders of 2 lines give 6. The empty batch id
    // comes back as null.
    const Json expected = Json::parse(R"([
        {"idkode": -300, "type": 0, "lopenr": 0, "batchId": "b--300-0", "orders": 1, "lines": 1},
        {"idkode": -1, "type": 5, "lopenr": 0, "batchId": "b--1-5", "orders": 2, "lines": 2},
        {"idkode": 1, "type": -3, "lopenr": 0, "batchId": null, "orders": 3, "lines": 6},
        {"idkode": 1, "type": 5, "lopenr": 1, "batchId": "b-1-5-first", "orders": 1, "lines": 1},
        {"idkode": 1, "type": 5, "lopenr": 2, "batchId": "b-1-5-second", "orders": 1, "lines": 2},
        {"idkode": 2, "type": 1, "lopenr": 0, "batchId": "b-2-1", "orders": 1, "lines": 3}
    ])");
    EXPECT_EQ(all["imports"], expected);

    for (const int limit : {1, 2, 4, 6}) {
        Json paged = Json::array();
        std::string path = "/v1/imports?limit=" + std::to_string(limit);
        int pages = 0;
        for (; !path.empty(); ++pages) {
            // At most 6 pages are expected, with limit 1; the bound ends the test if next leads
            // round in a circle.
            ASSERT_LT(pages, 10) << "next does not end";
            const Json page = GetJson(client, path, 200);
            EXPECT_LE(page["imports"].size(), static_cast<std::size_t>(limit));
            for (const Json& import : page["imports"]) {
                paged.push_back(import);
            }
            // next is requested just as it came, so it must carry the limit along: without it, the
            // page after the first at limit 1 would hold five imports.
            path = page.contains("next") ? page["next"].get<std::string>() : "";
        }
        EXPECT_EQ(paged, expected) << "limit " << limit;
        // The division rounds up: limit 4 gives 9 / 4 = 2 pages. Limit 6 gives 11 / 6 = 1, so a
        // last page that is exactly full must not offer a next that leads to an empty one.
        EXPECT_EQ(pages, (6 + limit - 1) / limit) << "limit " << limit;
    }

    // after a key that is stored or not: the imports above it.
    const auto keysAfter = [&](const std::string& after) {
        std::vector<std::tuple<int, int, int>> keys;
        const Json page = GetJson(client, "/v1/imports?after=" + after, 200);
        for (const Json& import : page["imports"]) {
            keys.push_back(KeyOf(import));
        }
        return keys;
    };
    using Keys = std::vector<std::tuple<int, int, int>>;
    EXPECT_EQ(keysAfter("1/5/1"), (Keys{{1, 5, 2}, {2, 1, 0}}));
    // 1/5/0 is not stored, since type 5 gave its 0 to idkode -1; the answer starts at the next key
    // above it.
    EXPECT_EQ(keysAfter("1/5/0"), (Keys{{1, 5, 1}, {1, 5, 2}, {2, 1, 0}}));
    EXPECT_EQ(keysAfter("0/0/0"), (Keys{{1, -3, 0}, {1, 5, 1}, {1, 5, 2}, {2, 1, 0}}));
    // The lowest value in each part is a valid start and lies below every stored key, so all six
    // come back.
    EXPECT_EQ(keysAfter("-32768/-32768/-32768").size(), 6u);
    EXPECT_EQ(keysAfter("2/1/0"), Keys{});
}

TEST_F(ReadRoutesTest, BadParametersAre400WithTheirWords) {
    // The empty braces take the defaults of BatchShape: one import of 1/5 with one order of one
    // line. The request with limit=1000 below counts it.
    StoreBatch(database.dir(), {});
    struct Case {
        const char* query;
        const char* words;
    };
    for (const Case& bad : {
             // The numbers sit just outside their ranges: 0 and 1001 for limit, 32768 for lopenr.
             // An empty first part, as in /2/3, is refused as a bad idkode and not as a wrong
             // count of parts. A misspelt or repeated parameter is refused too, not ignored.
             Case{"limit=0", "limit must be a whole number from 1 to 1000"},
             Case{"limit=1001", "limit must be"},
             Case{"limit=-1", "limit must be"},
             Case{"limit=ten", "limit must be"},
             Case{"limit=", "limit must be"},
             Case{"after=1/2", "after must be IDKODE/TYPE/LOPENR"},
             Case{"after=1/2/3/4", "after must be IDKODE/TYPE/LOPENR"},
             Case{"after=1/x/3", "type must be a whole number from -32768 to 32767"},
             Case{"after=1/2/32768", "lopenr must be"},
             Case{"after=/2/3", "idkode must be"},
             Case{"limit=5&limit=6", "the parameter limit is given more than once"},
             Case{"afer=1/2/3", "unknown parameter afer"},
         }) {
        const Json body = GetJson(client, std::string("/v1/imports?") + bad.query, 400);
        // The words are looked for anywhere in the error, so most cases give only the start of the
        // message.
        EXPECT_NE(body["error"].get<std::string>().find(bad.words), std::string::npos)
            << bad.query << ": " << body;
    }
    // The top of the range is itself allowed.
    EXPECT_EQ(GetJson(client, "/v1/imports?limit=1000", 200)["imports"].size(), 1u);
    EXPECT_EQ(GetJson(client, "/v1/imports/1/x/0", 400)["error"],
              "type must be a whole number from -32768 to 32767, not \"x\"");
}

// Each import is what `tavlek dump --json` prints for it; a key not stored is 404.
TEST_F(ReadRoutesTest, OneImportIsAsDumpJsonGivesIt) {
    // The three get the keys 3/4/0, 3/4/1 and -3/9/0. Between them they cover letters outside
    // ASCII, an import without a batch id and a negative idkode.
    StoreBatch(database.dir(), {3, 4, 2, 2, "mit id ø", "Terminal – Bjørvika"});
    StoreBatch(database.dir(), {3, 4, 1, 3, ""});
    StoreBatch(database.dir(), {-3, 9, 1, 1, "third"});
    // The dump runs as a program of its own on the same directory, and its output serves as the
    // expected value.
    const tavlek::testing::RunResult dump =
        tavlek::testing::RunProgram({TAVLEK_BINARY, "dump", "--json", database.dir().string()});
    ASSERT_EQ(tavlek::testing::ExitCode(dump.status), 0) << dump.err;
    const Json imports = Json::parse(dump.out)["imports"];
    ASSERT_EQ(imports.size(), 3u);
    for (const Json& import : imports) {
        const auto [idkode, type, lopenr] = KeyOf(import);
        const std::string path = "/v1/imports/" + std::to_string(idkode) + "/" +
                                 std::to_string(type) + "/" + std::to_string(lopenr);
        // Compares the whole object, so a member that only one side has fails the test.
        EXPECT_EQ(GetJson(client, path, 200), import) << path;
    }
    // 3/4/2 is the first number not yet taken for this kind.
    EXPECT_EQ(GetJson(client, "/v1/imports/3/4/2", 404)["error"], "no import 3/4/2 is stored");
    // A leading plus is refused, while the 00 before it passes. The next request shows that 00 is
    // read as the number 0, for the message names the key as -32768/0/0. A malformed key is 400
    // and a well-formed one that is not stored is 404.
    EXPECT_EQ(GetJson(client, "/v1/imports/-32768/00/+0", 400)["error"],
              "lopenr must be a whole number from -32768 to 32767, not \"+0\"");
    EXPECT_EQ(GetJson(client, "/v1/imports/-32768/00/0", 404)["error"],
              "no import -32768/0/0 is stored");
}

// A directory that is gone, or a database file the engine cannot open: 503
// with the reason, on every route.
TEST_F(ReadRoutesTest, ADatabaseThatCannotBeReadIs503WithTheReason) {
    // A sibling of the database directory inside the temporary one, which nothing creates.
    const std::string missing = (database.dir().parent_path() / "gone").string();
    ReadServer gone({missing, nullptr, {}});
    httplib::Client goneClient = gone.Client();
    for (const char* path : {"/v1/imports", "/v1/imports/1/5/0"}) {
        EXPECT_EQ(GetJson(goneClient, path, 503)["error"],
                  "cannot open database " + missing + ": no such directory")
            << path;
    }

    StoreBatch(database.dir(), {1, 5, 1, 1, "stored"});
    // The fixture's server was already running when the file is overwritten, so its answers must
    // come from the file as it is at the time of the request.
    tavlek::testing::WriteFile(database.dir() / "data" / tavlek::testing::DatabaseFileName(),
                               "this is no database\n");
    for (const char* path : {"/v1/imports", "/v1/imports/1/5/0"}) {
        const std::string error = GetJson(client, path, 503)["error"];
        // rfind from position 0 can match only at the start, so this is a test for a prefix. What
        // follows the word status is left open.
        EXPECT_EQ(error.rfind("cannot open database " + database.dir().string() + ": status ", 0),
                  0u)
            << path << ": " << error;
    }
}

// httplib answers on several threads, each request on a task of its own,
// while the facade stores batches: every answer is one committed state, in
// which the running numbers 0 to n-1 are all there, each with its own batch.
TEST_F(ReadRoutesTest, ReadsOnSeveralThreadsWhileBatchesArriveSeeWholeStates) {
    constexpr int kBatches = 25;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < kBatches; ++i) {
            // Only this thread stores, so batch i gets lopenr i. Its id and its line count, 1 + i
            // % 3, both follow from i, which lets a reader work out what each import must hold.
            StoreBatch(database.dir(), {1, 5, 1, 1 + i % 3, "w-" + std::to_string(i)});
        }
        done = true;
    });
    std::vector<std::thread> readers;
    std::atomic<int> answers{0};
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&, r] {
            // Each reader has a client of its own, so that requests from different readers can
            // overlap.
            httplib::Client own = server.Client();
            // Even a reader that starts after the last batch is stored does two rounds.
            for (int round = 0; !done || round < 2; ++round) {
                const Json list = GetJson(own, "/v1/imports?limit=1000", 200);
                int lopenr = 0;
                for (const Json& import : list["imports"]) {
                    // The list comes in key order, so counting up from 0 finds a gap as well as a
                    // wrong import. Number 4 must be w-4 with 1 + 4 % 3 = 2 lines.
                    EXPECT_EQ(KeyOf(import), std::make_tuple(1, 5, lopenr));
                    EXPECT_EQ(import["batchId"], "w-" + std::to_string(lopenr));
                    EXPECT_EQ(import["lines"], 1 + lopenr % 3);
                    ++lopenr;
                }
                // Spreads the readers over the keys: in round 3 they ask for 12 to 15, and in
                // round 6 reader 1 wraps round to 0.
                const int k = (round * 4 + r) % kBatches;
                const httplib::Result one = own.Get("/v1/imports/1/5/" + std::to_string(k));
                // In a thread's lambda ASSERT returns from the lambda only: it ends this reader,
                // not the test.
                ASSERT_TRUE(one);
                if (one->status == 200) {
                    EXPECT_EQ(Json::parse(one->body)["batchId"], "w-" + std::to_string(k));
                } else {
                    // The batch may not have arrived yet, so 404 is as good an answer as 200, but
                    // nothing else is.
                    EXPECT_EQ(one->status, 404) << one->body;
                }
                const httplib::Result page = own.Get("/");
                ASSERT_TRUE(page);
                EXPECT_EQ(page->status, 200) << page->body;
                answers += 3;
            }
        });
    }
    // The writer is joined first; by then done is set, and the readers finish their round and
    // stop.
    writer.join();
    for (std::thread& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(GetJson(client, "/v1/imports?limit=1000", 200)["imports"].size(),
              static_cast<std::size_t>(kBatches));
    // Four readers, at least two rounds each, three requests a round: 24 answers or more.
    EXPECT_GE(answers.load(), 4 * 2 * 3);
}

}  // namespace
}  // namespace intake_test
