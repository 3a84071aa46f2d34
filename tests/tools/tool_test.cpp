// The tavlek command as a user runs it: the built binary in a child process,
// with real files in a temporary directory.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include "child_process.h"
#include "tavlek/database_directory.h"
#include "tavlek/engine.h"
#include "tavlek/engine_task.h"
#include "tavlek/records.h"
#include "temp_dir.h"
#include "test_server.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

using tavlek::testing::ReadFile;
using tavlek::testing::WriteFile;

// A run of the tool: its exit code (-1 when a signal ended it) and outputs.
struct Result {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Each test starts with a temporary directory and with m_Db, a path in it at which nothing exists
// yet. Create makes the database there, Import and Run drive the binary, and DumpJson reads the
// content back through the tool itself. Settings reach the tool in two ways: the last two members
// change what Run hands to the child, and several tests set environment variables in this process,
// which the child inherits. Such a variable must be unset again, or later runs of the tool see it
// too.
class ToolTest : public ::testing::Test {
  protected:
    // The umask is set here so that the permissions some tests expect do not depend on the shell
    // that started them. No database is made: tests that need one call Create, and others check
    // that a refused command made nothing.
    void SetUp() override {
        ::umask(022);
        m_Db = m_Temp / "db";
    }

    // Runs the tool with args, stdinText on its standard input; standard output
    // goes to stdoutFile when one is given.
    Result Run(const std::vector<std::string>& args, const std::string& stdinText = "",
               const char* stdoutFile = nullptr) const {
        std::vector<std::string> argv{TAVLEK_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        tavlek::testing::ChildOptions options;
        options.input = stdinText;
        if (stdoutFile != nullptr) {
            options.outputFile = stdoutFile;
        }
        // The directory goes in front of the inherited path, so the loader meets its files first
        // while the rest stays reachable: "/a" with an inherited "/b:/c" gives "/a:/b:/c". Without
        // an inherited path no colon is added, as an empty entry would mean the current directory.
        if (!m_LibraryPath.empty()) {
            std::string path = m_LibraryPath;
            if (const char* rest = std::getenv("LD_LIBRARY_PATH")) {
                path.append(":").append(rest);
            }
            options.environment.emplace_back("LD_LIBRARY_PATH", path);
        }
        // The limit is meant for the child alone; the test itself goes on writing files larger
        // than it.
        if (m_FileSizeLimit != RLIM_INFINITY) {
            options.fileSizeLimit = m_FileSizeLimit;
        }
        const tavlek::testing::RunResult run = tavlek::testing::RunProgram(argv, options);
        return {tavlek::testing::ExitCode(run.status), run.out, run.err};
    }

    // The backend's arguments are appended last, so a test that calls Create runs on whichever
    // storage the helper names. ASSERT_EQ leaves this function but not the test that called it:
    // after a failed create the test goes on, and its own expectations fail as well.
    void Create(const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> args{"create", m_Db.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        const std::vector<std::string> backend = tavlek::testing::CreateArgumentsOnTestBackend();
        args.insert(args.end(), backend.begin(), backend.end());
        const Result result = Run(args);
        ASSERT_EQ(result.exitCode, 0) << result.err;
    }

    // Writes the batch to the same file each time, over the one before. The file's name matters:
    // the expected messages and NamesLineAndColumn look for "batch.json:". A test that needs
    // standard input or another file calls Run instead.
    Result Import(const std::string& batch, const std::vector<std::string>& extra = {}) const {
        const fs::path file = m_Temp / "batch.json";
        WriteFile(file, batch);
        std::vector<std::string> args{"import", m_Db.string(), file.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return Run(args);
    }

    // A function that returns a value cannot use ASSERT_EQ, so a failed dump is recorded here and
    // execution goes on to the parse. Output that is not JSON, an empty one included, then makes
    // parse throw, which ends the test.
    Json DumpJson() const {
        const Result result = Run({"dump", m_Db.string(), "--json"});
        EXPECT_EQ(result.exitCode, 0) << result.err;
        return Json::parse(result.out);
    }

    // Declared before m_Temp, whose initialiser reads it: members are initialised in the order of
    // their declaration.
    const tavlek::testing::TempDir m_TempDir;
    const fs::path m_Temp = m_TempDir.path();
    fs::path m_Db;
    // RLIMIT_FSIZE of the tool's process.
    rlim_t m_FileSizeLimit = RLIM_INFINITY;
    // A directory the tool's loader searches first, when not empty.
    std::string m_LibraryPath;
};

// Whether message begins with ".../batch.json:LINE:COLUMN: ".
bool NamesLineAndColumn(const std::string& message) {
    const std::size_t file = message.find("batch.json:");
    // A space ahead of the file name means that other words come before the place, so the message
    // does not begin with it. A message with no space at all gives npos, the largest value, and
    // passes this test.
    if (file == std::string::npos || message.find(' ') < file) {
        return false;
    }
    std::size_t at = file + std::string("batch.json:").size();
    // Runs once for the line and once for the column, each a run of one or more digits closed by a
    // colon. In "batch.json:3:19: orders" at moves from the 3 to the 19 and then to the space. Two
    // colons in a row give digits == at, an empty number, which is refused.
    for (const char end : {':', ':'}) {
        const std::size_t digits = message.find_first_not_of("0123456789", at);
        if (digits == at || digits == std::string::npos || message[digits] != end) {
            return false;
        }
        at = digits + 1;
    }
    // When the message ends at the second colon, at equals its length. compare accepts that
    // position and sees an empty string there, which is not a space, so the result is false.
    return message.compare(at, 1, " ") == 0;
}

// One order with one line; the caller changes members by JSON patch.
Json SmallBatch() {
    // Other tests lean on these values: kind 3/9 shows up as import "3/9/0", the date and time as
    // numbers in the dumped tree, and the one order with its one line in "stored 1 orders, 1
    // lines".
    return Json::parse(R"({
      "import": {"IdKode": 3, "Type": 9, "Merknad": "test", "DatoOgTid": "2020-01-02T03:04:05"},
      "orders": [
        {"OrdreNr": 10, "MedarbNr": 1, "KundeOrdreRef": "r",
         "Items": [{"PostType": "V", "VareNr": "A", "Dato": "2020-01-02T00:00:00"}]}
      ]})");
}

// -32768 is the lowest number that a signed 16-bit field holds. It also shows that a value with a
// leading minus is taken as the option's value and not as another option.
TEST_F(ToolTest, CreateMakesADatabaseDirectoryThatVersionOpens) {
    // Neither parent nor child exists yet, so create has to make the levels above the database as
    // well.
    m_Db = m_Temp / "parent" / "child" / "db";
    Create({"--db-version", "-32768", "--lockname", "lm.example", "--multitaf"});

    EXPECT_EQ(ReadFile(m_Db / "SS.CFG"), "LOCKNAME=lm.example\nMULTITAF=YES\n");
    EXPECT_EQ(fs::file_size(m_Db / "ss.dbd"), 215135u);
    EXPECT_TRUE(fs::is_directory(m_Db / "logfiler"));
    // The helper gives the name because it differs by backend: a local database is the file
    // data/ss, while data/ss.server names one on a server.
    EXPECT_TRUE(fs::is_regular_file(m_Db / "data" / tavlek::testing::DatabaseFileName()));
    // The fixture's umask of 022 takes the write bits of group and others away: 0666 becomes 0644
    // for files and 0777 becomes 0755 for directories.
    EXPECT_EQ(fs::status(m_Db / "SS.CFG").permissions(), fs::perms(0644));
    EXPECT_EQ(fs::status(m_Db / "logfiler").permissions(), fs::perms(0755));
    EXPECT_EQ(fs::status(m_Temp / "parent").permissions(), fs::perms(0755));

    const Result version = Run({"version", m_Db.string()});
    EXPECT_EQ(version.exitCode, 0) << version.err;
    EXPECT_EQ(version.out, "-32768\n");
    EXPECT_EQ(Run({"check", m_Db.string()}).out, "ok\n");
}

TEST_F(ToolTest, CreateDefaultsAndRefusals) {
    Create();
    EXPECT_EQ(ReadFile(m_Db / "SS.CFG"), "LOCKNAME=localhost\nMULTITAF=NO\n");
    EXPECT_EQ(Run({"version", m_Db.string()}).out, "1\n");

    // A directory that is not empty is refused and left as it was.
    const std::string before = ReadFile(m_Db / "SS.CFG");
    const Result again = Run({"create", m_Db.string()});
    EXPECT_EQ(again.exitCode, 2);
    EXPECT_NE(again.err.find(m_Db.string()), std::string::npos) << again.err;
    EXPECT_EQ(ReadFile(m_Db / "SS.CFG"), before);

    // An empty existing directory is accepted.
    fs::create_directory(m_Temp / "empty");
    EXPECT_EQ(Run({"create", (m_Temp / "empty").string()}).exitCode, 0);

    // Refused with exit 2 and nothing made: what OpenDB could not read back.
    const std::string x = (m_Temp / "x").string();
    // Pads the path to exactly 249 bytes, the longest that is accepted. With an x of 20 bytes, the
    // slash and 228 letters make 20 + 1 + 228 = 249. The last refused case adds one letter more. x
    // itself must stay shorter than 249 bytes, or the unsigned subtraction wraps.
    const std::string longest = x + "/" + std::string(249 - x.size() - 1, 'p');
    const std::vector<std::vector<std::string>> refused{
        {"create", x, "--db-version", "32768"},
        {"create", x, "--db-version", ""},
        {"create", x, "--lockname", "lm=1"},
        {"create", x, "--lockname", "line\nbreak"},
        {"create", longest + "p"},
    };
    // x is either the directory asked for or the parent of it, so its absence after each run shows
    // that not even an upper level was made.
    for (const auto& args : refused) {
        SCOPED_TRACE(args.back());
        const Result result = Run(args);
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_FALSE(result.err.empty());
        EXPECT_FALSE(fs::exists(x));
    }
    // Has to come after the loop, because this create makes x, whose absence the loop checks.
    ASSERT_EQ(Run({"create", longest}).exitCode, 0);
    EXPECT_EQ(Run({"version", longest}).out, "1\n");
}

// The comparison is of bytes: the ø must reach SS.CFG as the same UTF-8 bytes that were given on
// the command line. Running version afterwards shows that a directory with such a line still
// opens.
TEST_F(ToolTest, LockNameIsWrittenAsOpenDbReadsIt) {
    Create({"--lockname", "Bjørn"});
    EXPECT_EQ(ReadFile(m_Db / "SS.CFG"), "LOCKNAME=Bjørn\nMULTITAF=NO\n");
    EXPECT_EQ(Run({"version", m_Db.string()}).exitCode, 0);
}

// /dev/full can be opened, but each write to it fails with ENOSPC, so a command gets through its
// work and fails in printing the result. For version, dump and check the output is the whole
// point, hence exit 1; for import the stored batch counts more, hence exit 0 with a message.
TEST_F(ToolTest, OutputThatCannotBeWrittenIsNotASuccess) {
    Create();
    for (const char* command : {"version", "dump", "check"}) {
        SCOPED_TRACE(command);
        const Result result = Run({command, m_Db.string()}, "", "/dev/full");
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_NE(result.err.find("cannot write to standard output"), std::string::npos)
            << result.err;
    }
    // The batch is stored all the same: a failure exit would invite a second import.
    const Result import = Run({"import", m_Db.string(), "-"}, SmallBatch().dump(), "/dev/full");
    EXPECT_EQ(import.exitCode, 0);
    EXPECT_NE(import.err.find("the batch is stored, but cannot write"), std::string::npos)
        << import.err;
    EXPECT_EQ(DumpJson()["imports"].size(), 1u);
}

TEST_F(ToolTest, ImportThenDumpShowsWhatIsStored) {
    Create();
    const Result first = Run({"import", m_Db.string(), TAVLEK_EXAMPLE_BATCH});
    ASSERT_EQ(first.exitCode, 0) << first.err;
    EXPECT_EQ(first.out, "stored 3 orders, 5 lines\n");
    // Standard input, the second import of the same kind: the next running number.
    const Result second = Run({"import", m_Db.string()}, ReadFile(TAVLEK_EXAMPLE_BATCH));
    ASSERT_EQ(second.exitCode, 0) << second.err;

    const Json dump = DumpJson();
    EXPECT_EQ(dump["version"], 1);
    ASSERT_EQ(dump["imports"].size(), 2u);
    const Json& import = dump["imports"][0];
    EXPECT_EQ(import["idkode"], 1);
    EXPECT_EQ(import["type"], 5);
    EXPECT_EQ(import["lopenr"], 0);
    // Both imports come from the same example file and so have the same IdKode and Type. Running
    // numbers count within such a kind and start at 0.
    EXPECT_EQ(dump["imports"][1]["lopenr"], 1);
    EXPECT_EQ(import["dato"], 41969);
    EXPECT_EQ(import["tid"], 3361);
    EXPECT_EQ(import["merknad"], "Terminal 3 – Bjørvika");

    ASSERT_EQ(import["orders"].size(), 3u);
    const Json& order = import["orders"][0];
    EXPECT_EQ(order["ordrenr"], 123456);
    EXPECT_EQ(order["ordrenr2"], 123456);
    EXPECT_EQ(order["starttid"], 2048);
    EXPECT_EQ(order["sluttid"], 4126);
    EXPECT_EQ(order["kundeordreref"], "Blåbærveien 4");
    EXPECT_EQ(order["kunde"]["navn"], "Ål Bygg AS");
    ASSERT_EQ(order["items"].size(), 2u);
    // The dump gives a post type as its character code: 86 is 'V' and 87 is 'W'.
    EXPECT_EQ(order["items"][0]["posttype"], 86);
    EXPECT_EQ(order["items"][0]["rabatt"], 50.0);
    EXPECT_EQ(order["items"][0]["pris"], 200.0);
    EXPECT_EQ(order["items"][0]["beskrivelse"], "Skrue 5×40 rustfri");
    EXPECT_EQ(order["items"][1]["posttype"], 87);
    // The member is there but null when an order has no customer, so a reader of the dump can tell
    // that case without testing whether the member exists.
    EXPECT_TRUE(import["orders"][1]["kunde"].is_null());
    EXPECT_EQ(import["orders"][2]["kunde"]["navn"], "ÆØÅ Eiendom ANS");
    EXPECT_EQ(import["orders"][0].count("raw"), 0u);

    // --raw: every record's bytes, as many as its record has.
    const Json raw = Json::parse(Run({"dump", m_Db.string(), "--json", "--raw"}).out);
    const Json& rawImport = raw["imports"][0];
    // The raw bytes are written as hexadecimal, two digits a byte, so a record of 42 bytes gives
    // 84 characters. The sizes further down, 344 for an order and for a customer and 208 for a
    // line, are doubled in the same way.
    EXPECT_EQ(rawImport["raw"].get<std::string>().size(), 2u * 42);
    // The record starts with idkode 1 and type 5 as 16-bit numbers, low byte first: 0100 and 0500.
    // This would catch a change of the fields' order or of their byte order, which the named
    // members of the dump do not show.
    EXPECT_EQ(rawImport["raw"].get<std::string>().substr(0, 12), "010005000000");
    EXPECT_EQ(rawImport["orders"][0]["raw"].get<std::string>().size(), 2u * 344);
    EXPECT_EQ(rawImport["orders"][0]["kunde"]["raw"].get<std::string>().size(), 2u * 344);
    EXPECT_EQ(rawImport["orders"][0]["items"][0]["raw"].get<std::string>().size(), 2u * 208);

    const Result tree = Run({"dump", m_Db.string()});
    EXPECT_EQ(tree.exitCode, 0);
    EXPECT_NE(tree.out.find("import idkode=1 type=5 lopenr=0"), std::string::npos) << tree.out;
    EXPECT_NE(tree.out.find("kunde kundenr=42 navn=\"Ål Bygg AS\""), std::string::npos);
    EXPECT_NE(tree.out.find("kunde none"), std::string::npos);
    const Result treeRaw = Run({"dump", m_Db.string(), "--raw"});
    EXPECT_NE(treeRaw.out.find("raw 010005000000"), std::string::npos) << treeRaw.out;

    EXPECT_EQ(Run({"check", m_Db.string()}).out, "ok\n");
}

// The cases run against one database, and the dump at the end shows that none of them left an
// import behind. Exit 2 stands for bad input throughout, a batch file that does not exist
// included, in contrast to exit 3 for a database that cannot be opened.
TEST_F(ToolTest, BadInputIsRefusedWithItsPlaceAndNothingIsStored) {
    Create();
    struct Case {
        std::string batch;
        std::string message;
    };
    // Writing through a JSON pointer makes what is not there yet: "/orders/0/Items/1" adds a
    // second line to the one of SmallBatch, and "/orders/0/Items/0/LagerId" adds a member. A case
    // thus differs from an accepted batch in one value alone.
    auto patched = [](const char* pointer, Json value) {
        Json batch = SmallBatch();
        batch[Json::json_pointer(pointer)] = std::move(value);
        return batch.dump();
    };
    // Columns count from 1 and in characters, not bytes. The text of the second case ends after 32
    // characters, one of them the two-byte ø, and the place given is column 33, where a count of
    // bytes would give 34. The range cases sit one past a limit: 2147483648 and -2147483649 for 32
    // bits, 32768 and -32769 for 16 bits.
    const std::vector<Case> cases = {
        {"{\n  \"orders\": [\n    {\"OrdreNr\": 1,,}\n  ]\n}",
         "batch.json:3:19: orders[0]: invalid JSON"},
        {"{\"import\": {\"Merknad\": \"Bjørn\", ", "batch.json:1:33: import: invalid JSON"},
        {patched("/orders/0/Items/1", Json::parse(R"({"PostType": "W", "Prise": 1})")),
         "orders[0].Items[1].Prise: unknown member"},
        {patched("/import/Id", 1), "import.Id: unknown member"},
        {patched("/orders/0/OrdreNr", 2147483648LL), "orders[0].OrdreNr: integer 2147483648"},
        {patched("/orders/0/Items/0/LagerId", 32768), "orders[0].Items[0].LagerId: integer"},
        {patched("/orders/0/MedarbNr", -2147483649LL), "orders[0].MedarbNr: integer"},
        {patched("/orders/0/OrdreNr", "10"), "orders[0].OrdreNr: expected an integer"},
        {patched("/orders/0/OrdreNr", 10.5), "orders[0].OrdreNr: expected an integer"},
        {patched("/orders/0/Items/0/Pris", "1"), "orders[0].Items[0].Pris: expected a number"},
        {R"({"orders": [{"Items": [{"PostType": "V", "Pris": 1e999}]}]})",
         "batch.json:1:50: orders[0].Items[0].Pris: invalid JSON: the number \"1e999\" is"},
        {R"({"orders": [{"Items": [{"PostType": "V", "Antall": nan}]}]})",
         "batch.json:1:52: orders[0].Items[0].Antall: expected a number, got the literal \"nan\", "
         "which is not JSON"},
        {R"({"orders": [{"Kunde": inf}]})",
         "orders[0].Kunde: expected an object, got the literal \"inf\", which is not JSON"},
        {R"({"batchId": nul})", "batch.json:1:13: batchId: expected a string, got the literal"},
        {"{\n  \"import\": {\n    \"IdKode\": 70000}}",
         "batch.json:3:15: import.IdKode: 70000 does not fit the stored 16-bit field"},
        {patched("/import/Type", -32769), "import.Type: -32769 does not fit the stored 16-bit"},
        {patched("/orders/0/Type", 32768), "orders[0].Type: 32768 does not fit the stored 16-bit"},
        {"\xEF\xBB\xBF\xEF\xBB\xBF{}",
         "batch.json:1:1: invalid JSON: expected a value, found byte 0xEF"},
        {" \xEF\xBB\xBF{}", "batch.json:1:2: invalid JSON: expected a value, found byte 0xEF"},
        {patched("/orders/0/Items", Json::object()), "orders[0].Items: expected an array"},
        {patched("/orders/0/StartDate", "2014-02-29T00:00:00"), "orders[0].StartDate: bad date"},
        {patched("/orders/0/StartDate", "2014-11-26 13:33:45"), "orders[0].StartDate: bad date"},
        {patched("/orders/0/StartDate", "0000-01-01T00:00:00"), "orders[0].StartDate: bad date"},
        {patched("/orders/0/StartDate", "2014-11-26T24:00:00"), "orders[0].StartDate: bad date"},
        {patched("/orders/0/StartDate", "2014-11-26T13:33:45Z"), "orders[0].StartDate: bad date"},
        {patched("/orders/0/Items/0/PostType", "ł"), "not in the database code page"},
        {patched("/orders/0/Items/0/PostType", "VW"), "expected one character"},
        {R"({"orders": [{"OrdreNr": 1, "OrdreNr": 2}]})",
         "batch.json:1:28: orders[0].OrdreNr: member given twice"},
        {R"({"import": {}, "orders": [], "import": {}})", "batch.json:1:30: import: member given"},
        {R"({"orders": [{"Kunde": {"Navn": "a", "Navn": "b"}}]})", "orders[0].Kunde.Navn: member"},
        {"{\"orders\": [{\"Kunde\": {\"Navn\": \"\xff\"}}]}",
         "batch.json:1:33: orders[0]: invalid JSON: the text is not valid UTF-8"},
        {"{\"orders\": [{\"Items\": [{\"PostType\": \"V\"}}]}",
         "batch.json:1:41: orders[0]: invalid"},
        {R"({"orders": [{"OrdreNr": 1},]})", "batch.json:1:28: orders[1]: invalid JSON"},
        {R"({"orders": [{"OrdreNr": 99999999999999999999999}]})", "OrdreNr: integer \"99999"},
        {R"({"orders": [{}]} {})", "batch.json:1:18: invalid JSON"},
        {R"([{"orders": []}])", "batch.json:1:1: the batch: expected an object, got an array"},
        {R"({"orders": {}})", "batch.json:1:12: orders: expected an array, got an object"},
        {R"({"orders": [{"Items": [{"VareNr": "A"}]}]})", "missing member PostType"},
    };
    for (const Case& c : cases) {
        const Result result = Import(c.batch);
        EXPECT_EQ(result.exitCode, 2) << c.batch;
        EXPECT_NE(result.err.find(c.message), std::string::npos)
            << "expected: " << c.message << "\ngot: " << result.err;
        // Checked for every case, since many of the expected messages name the path alone and
        // would also match a message without a place.
        EXPECT_TRUE(NamesLineAndColumn(result.err)) << result.err;
    }
    const Result missing = Run({"import", m_Db.string(), (m_Temp / "none.json").string()});
    EXPECT_EQ(missing.exitCode, 2);
    EXPECT_NE(missing.err.find("none.json"), std::string::npos) << missing.err;
    EXPECT_TRUE(DumpJson()["imports"].empty());
}

// A huge member name or number is named by its first characters only.
TEST_F(ToolTest, MessagesQuoteOnlyAShortPrefixOfWhatTheyFound) {
    Create();
    // 10 << 20 is 10485760 digits, while the whole message has to stay below 400 bytes. The text
    // shown when an expectation fails is cut too, so that a miss does not print megabytes.
    const std::string huge(10 << 20, '9');
    // The huge text stands in turn as a member name, as an integer, as a number with a fraction
    // allowed, and as a string that is itself acceptable and comes before the unknown member x. In
    // the last case the message concerns x, and the long text before it must not turn up in it.
    for (const std::string& batch :
         {R"({"orders": [{")" + huge + R"(": 1}]})", R"({"orders": [{"OrdreNr": )" + huge + "}]}",
          R"({"orders": [{"Items": [{"PostType": "V", "Pris": )" + huge + "}]}]}",
          R"({"import": {"Merknad": ")" + huge + R"(", "x": 1}})"}) {
        const Result result = Import(batch);
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_NE(result.err.find("batch.json:1:"), std::string::npos) << result.err.substr(0, 300);
        EXPECT_LT(result.err.size(), 400u) << result.err.substr(0, 300);
    }
}

// Long arrays are read to their end, and a place after them counts every
// line let go before it. Both end in an error at their end, so that nothing
// is saved. A reader that took time growing faster than the text would need
// minutes for them, and the bound of a run that hangs catches it.
TEST_F(ToolTest, LongArraysAreReadToTheirEnd) {
    Create();
    std::string lines = R"({"orders": [{"Items": [)";
    for (int i = 0; i < 1000000; ++i) {
        lines += "{\"PostType\":\"V\"},\n";
    }
    // The unknown member comes after the array, so the reader must pass all its lines to find it,
    // and the batch is refused as a whole.
    lines += R"({"PostType":"V"}], "Prise": 1}]})";
    // The place of the last member, counted over all the text let go before it.
    const std::size_t prise = lines.rfind("\"Prise\"");
    const std::string place = "batch.json:" + std::to_string(1000001) + ":" +
                              std::to_string(prise - lines.rfind('\n', prise)) + ": ";
    std::string empties = R"({"orders": [{"OrdreNr": 1}, {"X": [)";
    for (int i = 0; i < 400000; ++i) {
        empties += "{},";
    }
    empties += "{}]}]}";
    const std::string linesMessage = place + "orders[0].Prise: unknown member";
    for (const auto& [batch, message] :
         {std::pair{&lines, linesMessage.c_str()},
          std::pair{&empties, "batch.json:1:30: orders[1].X: unknown member"}}) {
        // The tool is started directly and not through Run, so that the wait has a deadline here
        // and a miss gets a message of its own.
        WriteFile(m_Temp / "batch.json", *batch);
        tavlek::testing::ChildProcess tool(
            {TAVLEK_BINARY, "import", m_Db.string(), (m_Temp / "batch.json").string()});
        const std::optional<int> status = tool.WaitUntil(tavlek::testing::HangDeadline());
        ASSERT_TRUE(status) << "the import did not end within the bound of a run that hangs";
        EXPECT_EQ(tavlek::testing::ExitCode(*status), 2);
        EXPECT_NE(tool.err().find(message), std::string::npos) << tool.err();
    }
}

// Whatever a value from outside holds, a message shows it quoted on one
// line, its control characters escaped, cut to its first 40 bytes.
TEST_F(ToolTest, QuotedValuesAreEscapedAndCut) {
    Create();
    const std::string huge(100000, '7');
    // What a cut value looks like: the first 40 characters in quotes and three dots after the
    // closing quote, so that the dots cannot be taken for part of the value.
    const std::string cut = "\"" + std::string(40, '7') + "\"...";
    // Returns a closure, so the case table can be built first and each run happen in the loop. It
    // captures by copy because member and value refer to temporaries that are gone by the time the
    // closure is called.
    auto import = [&](const std::string& member, const std::string& value) {
        return [=, this] {
            Json batch = SmallBatch();
            batch[Json::json_pointer(member)] = value;
            return Import(batch.dump());
        };
    };
    // The variable is set for the length of one import and unset before the result is returned;
    // otherwise the cases after it would be refused for this setting and not for their own fault.
    auto withSetting = [&](const char* name, const std::string& value) {
        return [=, this] {
            ::setenv(name, value.c_str(), 1);
            const Result result = Import(SmallBatch().dump());
            ::unsetenv(name);
            return result;
        };
    };
    struct Case {
        std::function<Result()> run;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {import("/import/DatoOgTid", "2020\n\x1b[31mred"),
         "import.DatoOgTid: bad date-time \"2020\\x0A\\x1B[31mred\" (expected"},
        {import("/import/DatoOgTid", huge), "bad date-time " + cut + " (expected"},
        {import("/orders/0/Items/0/PostType", "\u009b"),
         "the character \"\\u009B\" is not in the database code page"},
        {import("/orders/0/Items/0/PostType", "\"\\"), "got \"\\\"\\\\\""},
        {[this] { return Import(R"({"orders": [{"\u001b]0;x\u0007": 1}]})"); },
         "orders[0].\"\\x1B]0;x\\x07\": unknown member"},
        {withSetting("TAVLEK_MAX_BATCH_BYTES", huge + "x"), "TAVLEK_MAX_BATCH_BYTES=" + cut + ": "},
        {withSetting("TAVLEK_LOCK_TIMEOUT_MS", "1\r\n"),
         "TAVLEK_LOCK_TIMEOUT_MS=\"1\\x0D\\x0A\": "},
        {[&] { return Run({"\x1b[2J" + huge}); }, "unknown command \"\\x1B[2J7777"},
    };
    for (const Case& c : cases) {
        const Result result = c.run();
        EXPECT_EQ(result.exitCode, 2) << c.shown;
        EXPECT_NE(result.err.find(c.shown), std::string::npos)
            << "expected: " << c.shown << "\ngot: " << result.err.substr(0, 300);
        // The one newline is the end of the message. A newline taken over raw from a value would
        // make it two.
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        // The closing newline is left out of the search. The cast matters where char is signed:
        // without it, bytes from 0x80 up would be negative, fall below 0x20 and make ordinary
        // UTF-8 text look like control characters.
        EXPECT_TRUE(std::none_of(result.err.begin(), result.err.end() - 1, [](char b) {
            return static_cast<unsigned char>(b) < 0x20 || b == 0x7F;
        })) << result.err.substr(0, 300);
        EXPECT_LT(result.err.size(), 300u) << result.err.substr(0, 300);
    }
    EXPECT_EQ(DumpJson()["imports"].size(), 0u);
}

// A batch file may begin with a UTF-8 byte-order mark, as some editors write
// one; columns count from the character after it.
TEST_F(ToolTest, ByteOrderMarkAtTheStartIsSkipped) {
    Create();
    const Result stored = Import("\xEF\xBB\xBF" + SmallBatch().dump());
    EXPECT_EQ(stored.exitCode, 0) << stored.err;
    const Result piped = Run({"import", m_Db.string()}, "\xEF\xBB\xBF" + SmallBatch().dump());
    EXPECT_EQ(piped.exitCode, 0) << piped.err;
    EXPECT_EQ(DumpJson()["imports"].size(), 2u);
    const Result bad = Import("\xEF\xBB\xBF[]");
    EXPECT_NE(bad.err.find("batch.json:1:1: the batch: expected an object, got an array"),
              std::string::npos)
        << bad.err;
}

// A text that its stored field does not keep whole is stored as before,
// with one warning per text that names its place and path; one that fits
// exactly, and Notat, which is never stored, give none.
TEST_F(ToolTest, TextsCutOrReplacedAreStoredWithAWarningEach) {
    Create();
    Json batch = SmallBatch();
    batch["import"]["Merknad"] = "Terminal \u0142";
    Json& order = batch["orders"][0];
    // The length is passed because a string built from the literal alone would end at the NUL and
    // hold just "r".
    order["KundeOrdreRef"] = std::string("r\0s", 3);
    order["Kunde"]["Navn"] = std::string(200, 'n');
    // Fifty times å is 50 characters but 100 bytes in UTF-8. Adresse1 gets it and must give no
    // warning, which shows that the field's limit counts characters; Adresse2 gets one more and is
    // cut.
    std::string fifty;
    for (int i = 0; i < 50; ++i) {
        fifty += "\u00e5";
    }
    order["Kunde"]["Adresse1"] = fifty;
    order["Kunde"]["Adresse2"] = fifty + "\u00e5";
    Json& item = order["Items"][0];
    item["Beskrivelse"] = std::string(31, 'b');
    item["Enhet"] = "\U0001F600 m";
    item["Notat"] = std::string(500, 'x');
    const std::string text = batch.dump();
    const Result result = Import(text);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "stored 1 orders, 1 lines\n");
    std::vector<std::string> warnings;
    std::istringstream lines(result.err);
    // Standard error also carries the tool's log lines, so the lines with a warning are picked
    // out. Each is kept from "warning: " on, after its place has been checked, which lets the list
    // below do without columns.
    for (std::string line; std::getline(lines, line);) {
        if (line.find("warning: ") != std::string::npos) {
            EXPECT_TRUE(NamesLineAndColumn(line)) << line;
            warnings.push_back(line.substr(line.find("warning: ")));
        }
    }
    const std::string lacks = "characters that the database code page lacks are stored as \"?\" ";
    // The order follows the text of the batch. Json keeps an object's members sorted by name, so
    // dump() writes import before orders, Items before Kunde, and Kunde before KundeOrdreRef,
    // whatever the order of the assignments above.
    const std::vector<std::string> expected = {
        "warning: import.Merknad: " + lacks + "(1, the first \"\u0142\")",
        "warning: orders[0].Items[0].Beskrivelse: the text is cut to the 30 characters that its "
        "stored field holds",
        "warning: orders[0].Items[0].Enhet: " + lacks + "(1, the first \"\U0001F600\")",
        "warning: orders[0].Kunde.Adresse2: the text is cut to the 50 characters that its stored "
        "field holds",
        "warning: orders[0].Kunde.Navn: the text is cut to the 40 characters that its stored field "
        "holds",
        "warning: orders[0].KundeOrdreRef: the text is cut at its NUL character, where its stored "
        "field ends",
    };
    EXPECT_EQ(warnings, expected) << result.err;
    // The place is that of the value.
    const std::string merknad =
        "batch.json:1:" + std::to_string(text.find("\"Terminal") + 1) + ": ";
    EXPECT_NE(result.err.find(merknad + "warning: import.Merknad"), std::string::npos)
        << result.err;

    const Json dump = DumpJson();
    ASSERT_EQ(dump["imports"].size(), 1u);
    const Json& stored = dump["imports"][0];
    EXPECT_EQ(stored["merknad"], "Terminal ?");
    const Json& storedOrder = stored["orders"][0];
    EXPECT_EQ(storedOrder["kundeordreref"], "r");
    EXPECT_EQ(storedOrder["kunde"]["navn"], std::string(40, 'n'));
    EXPECT_EQ(storedOrder["kunde"]["adresse1"], fifty);
    EXPECT_EQ(storedOrder["kunde"]["adresse2"], fifty);
    EXPECT_EQ(storedOrder["items"][0]["beskrivelse"], std::string(30, 'b'));
    // One question mark replaces the whole character, although it takes four bytes in UTF-8 and
    // two units in UTF-16.
    EXPECT_EQ(storedOrder["items"][0]["enhet"], "? m");

    // The counter-check: a batch whose texts all fit gives no warning at all.
    EXPECT_EQ(Import(SmallBatch().dump()).err.find("warning"), std::string::npos);
}

// The batch limit holds for a regular file before it is read, and for a
// pipe or a device once it has given more than the limit.
TEST_F(ToolTest, BatchLargerThanTheLimitIsRefused) {
    Create();
    const std::string batch = SmallBatch().dump();
    ::setenv("TAVLEK_MAX_BATCH_BYTES", std::to_string(batch.size()).c_str(), 1);
    // The limit set above is the exact size of this batch, and that much is still accepted. One
    // space more, which JSON itself would allow, is refused. The variable stays set in this
    // process until it is unset further down, so each run in between inherits some limit.
    EXPECT_EQ(Import(batch).exitCode, 0);
    const Result file = Import(batch + " ");
    EXPECT_EQ(file.exitCode, 2);
    EXPECT_NE(file.err.find("batch.json: the batch is larger than the limit of " +
                            std::to_string(batch.size()) + " bytes"),
              std::string::npos)
        << file.err;
    const Result pipe = Run({"import", m_Db.string()}, batch + " ");
    EXPECT_EQ(pipe.exitCode, 2);
    EXPECT_NE(pipe.err.find("standard input: the batch is larger than the limit"),
              std::string::npos)
        << pipe.err;

    // An endless FIFO of white space ends at the limit.
    ::setenv("TAVLEK_MAX_BATCH_BYTES", "3000000", 1);
    const fs::path fifo = m_Temp / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for writing blocks until someone opens it for reading, so the writer must be
    // a process of its own. It has no end of its own either: its loop stops when a write fails,
    // once the tool has closed its end.
    tavlek::testing::ChildProcess writer([&] {
        const int fd = ::open(fifo.c_str(), O_WRONLY);
        const std::string spaces(65536, ' ');
        while (::write(fd, spaces.data(), spaces.size()) > 0) {
        }
        return 0;
    });
    const Result endless = Run({"import", m_Db.string(), fifo.string()});
    // Needed for the case that the tool gave up before it opened the FIFO: the writer would then
    // still hang in open, and Wait would not return.
    writer.Kill(SIGKILL);
    writer.Wait();
    EXPECT_EQ(endless.exitCode, 2);
    EXPECT_NE(endless.err.find("fifo: the batch is larger than the limit of 3000000 bytes"),
              std::string::npos)
        << endless.err;

    // The last value has 23 digits, more than 64 bits hold, so it must be recognised as too large
    // and not wrap round to some limit that looks usable.
    for (const char* bad : {"0", "-1", "12x", "99999999999999999999999"}) {
        ::setenv("TAVLEK_MAX_BATCH_BYTES", bad, 1);
        const Result result = Import(batch);
        EXPECT_EQ(result.exitCode, 2) << bad;
        EXPECT_NE(
            result.err.find(std::string("TAVLEK_MAX_BATCH_BYTES=\"") + bad + "\": not a whole"),
            std::string::npos)
            << result.err;
    }
    ::unsetenv("TAVLEK_MAX_BATCH_BYTES");
    // The limit variable is unset by now. The first NUL byte already begins no JSON value, so the
    // endless device gives a parse error at 1:1 and not the message about the size.
    const Result zero = Run({"import", m_Db.string(), "/dev/zero"});
    EXPECT_EQ(zero.exitCode, 2);
    EXPECT_NE(zero.err.find("/dev/zero:1:1: invalid JSON"), std::string::npos) << zero.err;
    // The one import is the batch that had exactly the size of the limit.
    EXPECT_EQ(DumpJson()["imports"].size(), 1u);
}

TEST_F(ToolTest, AcceptedDateTimeForms) {
    Create();
    Json batch = SmallBatch();
    batch["import"]["DatoOgTid"] = "2079-06-04T23:59:59.123456789";
    batch["orders"][0]["StartDate"] = "0001-01-01T00:00:00.5";
    ASSERT_EQ(Import(batch.dump()).exitCode, 0);
    const Json dump = DumpJson();
    const Json& import = dump["imports"][0];
    // 65535 is the highest number an unsigned 16-bit field holds, so this date lies at the upper
    // end of what can be stored.
    EXPECT_EQ(import["dato"], 65535);
    // The time is the hour times 256 plus the minute: 23 * 256 + 59 = 5947. The seconds and their
    // fraction are accepted in the batch and leave no trace in the number.
    EXPECT_EQ(import["tid"], 5947);
    EXPECT_EQ(import["orders"][0]["startdato"], 1);
}

TEST_F(ToolTest, NullTextIsRefusedByTheLibraryAndNothingIsStored) {
    Create();
    // Exit 1 and not 2: the tool accepts null for these members, and the refusal comes later, from
    // the library. An empty message is found in every text, so for KundeOrdreRef the exit code and
    // a non-empty error output are what is checked.
    struct Case {
        const char* pointer;
        std::string message;
    };
    for (const Case& c : std::vector<Case>{
             {"/import/Merknad", "NULLPTR is not supported for this conversion."},
             {"/orders/0/Items/0/VareNr", "NULLPTR is not supported for this conversion."},
             {"/orders/0/KundeOrdreRef", ""},
         }) {
        Json batch = SmallBatch();
        batch[Json::json_pointer(c.pointer)] = nullptr;
        const Result result = Import(batch.dump());
        EXPECT_EQ(result.exitCode, 1) << c.pointer << ": " << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_FALSE(result.err.empty());
        EXPECT_EQ(result.out, "");
    }
    EXPECT_TRUE(DumpJson()["imports"].empty());
}

// The first and the third order agree in OrdreNr, MedarbNr and KundeOrdreRef, and differ in
// StartDate and customer. They become one entry that keeps the first one's customer and takes the
// third one's lines after its own: A, then B and D. With the line C of order 6 that makes 2 orders
// and 4 lines from three orders in the batch.
TEST_F(ToolTest, EqualOrdersFormOneEntryWithAllTheirLines) {
    Create();
    const Result result = Import(R"({"import": {"IdKode": 1, "Type": 1}, "orders": [
      {"OrdreNr": 5, "MedarbNr": 2, "KundeOrdreRef": "x", "StartDate": "2020-01-01T08:00:00",
       "Kunde": {"Navn": "Første"}, "Items": [{"PostType": "V", "VareNr": "A"}]},
      {"OrdreNr": 6, "MedarbNr": 2, "KundeOrdreRef": "x", "Items": [{"PostType": "V", "VareNr": "C"}]},
      {"OrdreNr": 5, "MedarbNr": 2, "KundeOrdreRef": "x", "StartDate": "2021-01-01T08:00:00",
       "Kunde": {"Navn": "Andre"}, "Items": [{"PostType": "W", "VareNr": "B"}, {"PostType": "V", "VareNr": "D"}]}
    ]})");
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "stored 2 orders, 4 lines\n");
    const Json dump = DumpJson();
    const Json& orders = dump["imports"][0]["orders"];
    ASSERT_EQ(orders.size(), 2u);
    EXPECT_EQ(orders[0]["kunde"]["navn"], "Første");
    ASSERT_EQ(orders[0]["items"].size(), 3u);
    EXPECT_EQ(orders[0]["items"][0]["varenr"], "A");
    EXPECT_EQ(orders[0]["items"][1]["varenr"], "B");
    EXPECT_EQ(orders[0]["items"][2]["varenr"], "D");
    EXPECT_EQ(orders[1]["ordrenr"], 6);
}

TEST_F(ToolTest, BatchIdIsStoredOnceAndShownByDumpAndCheck) {
    Create();
    const Result first = Import(SmallBatch().dump(), {"--batch-id", "terminal-7/0001"});
    ASSERT_EQ(first.exitCode, 0) << first.err;
    const Result again = Import(SmallBatch().dump(), {"--batch-id", "terminal-7/0001"});
    EXPECT_EQ(again.exitCode, 0) << again.err;
    // rfind with position 0 can match at the very start only, so this tests how the output begins.
    // 3/9/0 is the IdKode, the Type and the running number that the first import got.
    EXPECT_EQ(again.out.rfind("already stored as import 3/9/0", 0), 0u) << again.out;
    // The batch file's member, and a batch without an id.
    Json named = SmallBatch();
    // A quote and a newline in the id: the JSON dump must give them back unchanged, while the tree
    // must escape them to keep an import on one line.
    named["batchId"] = "fil \"7\"\n";
    ASSERT_EQ(Import(named.dump()).exitCode, 0);
    ASSERT_EQ(Import(SmallBatch().dump()).exitCode, 0);

    const Json dump = DumpJson();
    ASSERT_EQ(dump["imports"].size(), 3u);
    EXPECT_EQ(dump["imports"][0]["batchId"], "terminal-7/0001");
    EXPECT_EQ(dump["imports"][1]["batchId"], "fil \"7\"\n");
    EXPECT_TRUE(dump["imports"][2]["batchId"].is_null());
    // The tree: on the import's line, for the imports that have one.
    const std::string tree = Run({"dump", m_Db.string()}).out;
    EXPECT_NE(tree.find(" merknad=\"test\" batchId=\"terminal-7/0001\"\n"), std::string::npos)
        << tree;
    EXPECT_NE(tree.find(" merknad=\"test\" batchId=\"fil \\\"7\\\"\\n\"\n"), std::string::npos)
        << tree;
    // The newline right after merknad shows that the line of an import without an id has no
    // batchId part at all. The tid of 772 is 3 * 256 + 4, from the batch's 03:04:05.
    EXPECT_NE(tree.find("lopenr=2 dato=43832 tid=772 merknad=\"test\"\n"), std::string::npos)
        << tree;
    EXPECT_EQ(Run({"check", m_Db.string()}).out, "ok\n");
}

TEST_F(ToolTest, BadOrDisagreeingBatchIdIsRefusedAndNothingIsStored) {
    Create();
    // One byte over the longest id of 128 bytes.
    const std::string tooLong(129, 'x');
    auto named = [](const std::string& id) {
        Json batch = SmallBatch();
        batch["batchId"] = id;
        return batch.dump();
    };
    struct Case {
        std::string batch;
        std::vector<std::string> args;
        std::string message;
    };
    // The id that is not UTF-8 goes on the command line because it could not be put in the batch
    // this way: Json's dump() throws for a string that is not valid UTF-8.
    for (const Case& c : std::vector<Case>{
             {named("a"), {"--batch-id", "b"}, "--batch-id differs from the batch's member"},
             {SmallBatch().dump(), {"--batch-id", tooLong}, "this one has 129 bytes"},
             {named(tooLong), {}, "batchId: a batch id is 1 to 128 bytes"},
             {SmallBatch().dump(), {"--batch-id", "\xff"}, "and is not such text"},
         }) {
        const Result result = Import(c.batch, c.args);
        EXPECT_EQ(result.exitCode, 2) << c.message;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    }
    EXPECT_TRUE(DumpJson()["imports"].empty());
}

// A moment a day from now, as --before takes it.
std::string TomorrowUtc() {
    // A full day ahead lies after each id that the test has just stored, whatever precision their
    // times are kept with.
    const std::time_t tomorrow = std::time(nullptr) + 24 * 60 * 60;
    std::tm utc{};
    ::gmtime_r(&tomorrow, &utc);
    // The format gives 19 characters and a NUL, well within the 32.
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    return text;
}

// Goes from cases that must forget nothing to the one that forgets both ids: no id stored yet,
// times before the ids were stored, and a lock held by another task. The count of 2 near the end
// therefore also proves that the earlier calls left both ids in place.
TEST_F(ToolTest, ForgetIdsForgetsTheIdsStoredBeforeATime) {
    Create();
    const auto forget = [&](const std::string& option, const std::string& value) {
        return Run({"forget-ids", m_Db.string(), option, value});
    };
    // A database that has never held an id (nor the table for them).
    EXPECT_EQ(forget("--older-than", "0").out, "forgot 0 batch ids\n");
    ASSERT_EQ(Import(SmallBatch().dump(), {"--batch-id", "b-1"}).exitCode, 0);
    ASSERT_EQ(Import(SmallBatch().dump(), {"--batch-id", "b-2"}).exitCode, 0);
    for (const auto& [option, value] :
         {std::pair{"--before", "1970-01-01"}, std::pair{"--before", "1970-01-01T00:00:00Z"},
          std::pair{"--older-than", "1"}}) {
        const Result none = forget(option, value);
        EXPECT_EQ(none.exitCode, 0) << none.err;
        EXPECT_EQ(none.out, "forgot 0 batch ids\n") << option << " " << value;
    }

    {
        // Another writer holds the write lock past the wait: nothing is forgotten.
        const tavlek::EngineTask writer;
        ASSERT_EQ(tavlek::OpenDirectoryDatabase(writer.get(), m_Db, "s"), S_OKAY);
        ASSERT_EQ(d_trbeginA("writer", writer.get()), S_OKAY);
        // The expected message speaks of the database's write lock, so a lock on BASIDATA, which
        // forget-ids has no reason to change, is enough to hold it up. The block's end lets go of
        // the writer before the next command, which must get the lock.
        LOCK_REQUEST lock{TavlekDBLink::BASIDATA, 'w'};
        ASSERT_EQ(d_lockA(1, &lock, writer.get(), 0), S_OKAY);
        ::setenv("TAVLEK_LOCK_TIMEOUT_MS", "100", 1);
        // The wait is cut to 100 ms for this one call. The lock is held by this very test, so it
        // cannot become free while the command runs, and a longer wait would just take longer to
        // fail.
        const Result held = forget("--before", TomorrowUtc());
        ::unsetenv("TAVLEK_LOCK_TIMEOUT_MS");
        EXPECT_EQ(held.exitCode, 1);
        EXPECT_NE(held.err.find("cannot forget batch ids in " + m_Db.string() + ": status " +
                                std::to_string(S_TIMEOUT) +
                                ": another process held the database's write lock for longer "
                                "than TAVLEK_LOCK_TIMEOUT_MS; nothing is forgotten"),
                  std::string::npos)
            << held.err;
    }

    {
        // The order server has the database open meanwhile, under its own user id.
        const tavlek::EngineTask server;
        ASSERT_EQ(tavlek::OpenDirectoryDatabase(server.get(), m_Db, "s", "PelkoServer"), S_OKAY);
        const Result all = forget("--before", TomorrowUtc());
        EXPECT_EQ(all.exitCode, 0) << all.err;
        EXPECT_EQ(all.out, "forgot 2 batch ids\n");
    }
    // The imports stay, and a batch sent again is stored again.
    const Result again = Import(SmallBatch().dump(), {"--batch-id", "b-1"});
    // With its id forgotten, b-1 is no longer recognised: the batch is stored a second time, as
    // the third import, and not reported as already stored.
    EXPECT_EQ(again.out.rfind("stored 1 orders, 1 lines", 0), 0u) << again.out;
    const Json dump = DumpJson();
    ASSERT_EQ(dump["imports"].size(), 3u);
    EXPECT_TRUE(dump["imports"][0]["batchId"].is_null());
    EXPECT_TRUE(dump["imports"][1]["batchId"].is_null());
    EXPECT_EQ(dump["imports"][2]["batchId"], "b-1");
}

// Refused before anything is opened: the directory does not exist, and a
// command that opened it would exit 3.
TEST_F(ToolTest, ForgetIdsRefusesBadArguments) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::string notADate = ": not a date YYYY-MM-DD or a date-time YYYY-MM-DDTHH:MM:SS (UTC)";
    // A Z may follow a date-time, as the test above shows with 1970-01-01T00:00:00Z, but not a
    // bare date. 2023 has no 29 February, 24 is no hour, and 3650001 is one past the highest
    // number of days. Cases that expect notADate alone check the reason without the quoted value.
    for (const Case& c : std::vector<Case>{
             {{}, "give either --before TIME or --older-than DAYS"},
             {{"--before", "yesterday"}, "--before \"yesterday\"" + notADate},
             {{"--before", "2023-02-29"}, "--before \"2023-02-29\"" + notADate},
             {{"--before", "2024\x1b[2J"}, "--before \"2024\\x1B[2J\"" + notADate},
             {{"--before", "2024-01-01T24:00:00"}, notADate},
             {{"--before", "2024-01-01Z"}, notADate},
             {{"--before", "0000-01-01"}, notADate},
             {{"--before", "2024-1-01"}, notADate},
             {{"--before", ""}, "--before: the value is empty"},
             {{"--before", "2024-01-01", "--older-than", "1"}, "--before excludes --older-than"},
             {{"--older-than", "-1"}, "not in range 0 to 3650000"},
             {{"--older-than", "3650001"}, "not in range 0 to 3650000"},
             {{"--older-than", "x"}, "--older-than"},
         }) {
        std::vector<std::string> args{"forget-ids", m_Db.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result result = Run(args);
        EXPECT_EQ(result.exitCode, 2) << c.message;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    }
    const Result help = Run({"forget-ids", "--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("in UTC"), std::string::npos) << help.out;
}

// Two log levels: the line about the opened database goes to standard error in any case, the line
// about the completed save only with -v. The log file gets both without -v. Its directory, logs,
// does not exist beforehand, so the tool has to make it.
TEST_F(ToolTest, LogLinesGoToStandardErrorAndTheLogFile) {
    Create();
    const fs::path log = m_Temp / "logs" / "import.log";
    const Result quiet = Import(SmallBatch().dump(), {"--log", log.string()});
    ASSERT_EQ(quiet.exitCode, 0) << quiet.err;
    EXPECT_NE(quiet.err.find("Tavlek: Databasen åpnet og klar til bruk."), std::string::npos)
        << quiet.err;
    EXPECT_EQ(quiet.err.find("Tavlek: Lagring til databasen fullført."), std::string::npos);
    const std::string logged = ReadFile(log);
    EXPECT_NE(logged.find("Tavlek: Databasen åpnet og klar til bruk."), std::string::npos);
    EXPECT_NE(logged.find("Tavlek: Lagring til databasen fullført."), std::string::npos) << logged;

    const Result verbose = Import(SmallBatch().dump(), {"-v"});
    EXPECT_NE(verbose.err.find("Tavlek: Lagring til databasen fullført."), std::string::npos);
    EXPECT_EQ(DumpJson()["imports"].size(), 2u);
}

// The four processes are all started before the first is waited for, so their saves compete for
// the write lock. None may fail for finding it taken, and the running numbers must be 0 to 3
// without a gap or a repeat; the dump lists the imports in key order, so it does not matter which
// process got which number.
TEST_F(ToolTest, ConcurrentImportsWaitForEachOther) {
    Create();
    const std::string batch = SmallBatch().dump();
    WriteFile(m_Temp / "batch.json", batch);
    std::vector<std::unique_ptr<tavlek::testing::ChildProcess>> children;
    for (int i = 0; i < 4; ++i) {
        children.push_back(std::make_unique<tavlek::testing::ChildProcess>(std::vector<std::string>{
            TAVLEK_BINARY, "import", m_Db.string(), (m_Temp / "batch.json").string()}));
    }
    for (const auto& child : children) {
        const int status = child->Wait();
        EXPECT_EQ(tavlek::testing::ExitCode(status), 0) << child->err();
    }
    const Json dump = DumpJson();
    ASSERT_EQ(dump["imports"].size(), 4u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(dump["imports"][i]["lopenr"], i);
    }
}

TEST_F(ToolTest, BadTimeoutSettingIsRefusedBeforeAnythingIsOpened) {
    Create();
    struct Setting {
        const char* name;
        const char* range;
    };
    // The two ranges differ at the low end: 0 is a valid wait for a lock, while the server's
    // timeout starts at 1.
    for (const Setting setting : {Setting{"TAVLEK_LOCK_TIMEOUT_MS", "0 to 86400000"},
                                  Setting{"TAVLEK_SERVER_TIMEOUT_MS", "1 to 86400000"}}) {
        // Apart from the values out of range, the list holds forms that the C number functions
        // would partly or wholly accept: a unit after the number, a leading space and a
        // hexadecimal prefix. Each must be refused as a whole.
        for (const char* value : {"9223372036854775807", "86400001", "-1", "10s", " 5", "0x10"}) {
            ::setenv(setting.name, value, 1);
            const Result import = Import(SmallBatch().dump());
            const Result version = Run({"version", m_Db.string()});
            ::unsetenv(setting.name);
            const std::string message = std::string(setting.name) + "=\"" + value +
                                        "\": not a whole number of milliseconds from " +
                                        setting.range;
            for (const Result& result : {import, version}) {
                EXPECT_EQ(result.exitCode, 2) << setting.name << "=" << value;
                EXPECT_NE(result.err.find(message), std::string::npos) << result.err;
            }
        }
        ::setenv(setting.name, "86400000", 1);
        // The upper end of the range itself is accepted. This import runs once for each setting,
        // which makes the two imports counted at the end.
        const Result longest = Import(SmallBatch().dump());
        ::unsetenv(setting.name);
        EXPECT_EQ(longest.exitCode, 0) << longest.err;
    }
    EXPECT_EQ(DumpJson()["imports"].size(), 2u);
}

// Opening a FIFO normally blocks until its other end is opened, and nobody opens it here. A tool
// that did not look at the kind of file first would hang, and the test with it.
TEST_F(ToolTest, FifoForTheConfigOrTheLogIsRefusedWithoutWaiting) {
    Create();
    const fs::path fifo = m_Temp / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const Result log = Import(SmallBatch().dump(), {"--log", fifo.string()});
    EXPECT_EQ(log.exitCode, 2);
    EXPECT_NE(log.err.find("cannot open log file " + fifo.string() + ": not a regular file"),
              std::string::npos)
        << log.err;

    const fs::path config = m_Db / "SS.CFG";
    // The FIFO takes the place of the configuration file. A bad log path counts as a bad argument,
    // exit 2, whereas a configuration that cannot be read means that the database cannot be
    // opened, exit 3.
    fs::remove(config);
    fs::rename(fifo, config);
    const Result version = Run({"version", m_Db.string()});
    EXPECT_EQ(version.exitCode, 3);
    EXPECT_NE(version.err.find("cannot open " + config.string() + ": not a regular file"),
              std::string::npos)
        << version.err;
}

// A write past RLIMIT_FSIZE raises SIGXFSZ, which ends a process by default, and Run would then
// report -1. The tool has to see the failed write as an error, undo the save and exit with a code.
TEST_F(ToolTest, WritePastTheFileSizeLimitIsAnExitCodeNotASignal) {
    Create();
    Json big = SmallBatch();
    // Together with the first one these are 401 orders. At 344 bytes an order and 208 a line that
    // makes 401 * 552 = 221352 bytes of records, far over the limit of 65536.
    for (int i = 0; i < 400; ++i) {
        // A copy and not a reference, because push_back may move the array's storage. Each copy
        // gets its own OrdreNr, since equal orders would be merged into one.
        Json order = big["orders"][0];
        order["OrdreNr"] = 100 + i;
        big["orders"].push_back(order);
    }
    // Set after Create, which could not work under it: ss.dbd alone has 215135 bytes.
    m_FileSizeLimit = 64 * 1024;
    const Result database = Import(big.dump());
    EXPECT_EQ(database.exitCode, 1) << database.err;
    EXPECT_NE(database.err.find("Tavlek: Lagring til databasen avbrutt pga. feil. (res = "),
              std::string::npos)
        << database.err;

    const fs::path log = m_Temp / "full.log";
    // The log file is one byte over the limit before the tool starts, so the first line appended
    // to it fails with EFBIG, "File too large".
    WriteFile(log, std::string(m_FileSizeLimit + 1, 'x'));
    const Result logFile = Import(SmallBatch().dump(), {"--log", log.string()});
    EXPECT_EQ(logFile.exitCode, 3) << logFile.err;
    EXPECT_NE(logFile.err.find("cannot write to log file " + log.string() + ": File too large"),
              std::string::npos)
        << logFile.err;

    // Lifted before the database is looked at. The failed save must have left it empty and usable:
    // the same batch that broke off is then stored in full.
    m_FileSizeLimit = RLIM_INFINITY;
    EXPECT_TRUE(DumpJson()["imports"].empty());
    const Result roomy = Import(big.dump());
    EXPECT_EQ(roomy.exitCode, 0) << roomy.err;
}

TEST_F(ToolTest, ImportWaitsForALogFileThatAnotherImportHolds) {
    Create();
    const fs::path log = m_Temp / "held.log";
    // A log writer's hold, as another import has it.
    int holder = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // LOCK_NB makes a lock that cannot be had fail at once and not block the test.
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);

    ::setenv("TAVLEK_LOCK_TIMEOUT_MS", "300", 1);
    const auto start = std::chrono::steady_clock::now();
    const Result gaveUp = Import(SmallBatch().dump(), {"--log", log.string()});
    const auto waited = std::chrono::steady_clock::now() - start;
    ::unsetenv("TAVLEK_LOCK_TIMEOUT_MS");
    EXPECT_EQ(gaveUp.exitCode, 3) << gaveUp.err;
    EXPECT_NE(gaveUp.err.find("cannot open log file " + log.string() +
                              ": the file is held by another log writer"),
              std::string::npos)
        << gaveUp.err;
    // A refusal before the 300 ms are over would mean that the tool did not wait for the file at
    // all.
    EXPECT_GE(waited, std::chrono::milliseconds(300));
    EXPECT_TRUE(DumpJson()["imports"].empty());

    // Held by another process for 300 ms more, within the default wait.
    ::close(holder);
    // A flock lock belongs to the open file, so closing holder above gives up the test's own hold.
    // Without that close this process, which opens the file anew, would print "refused".
    tavlek::testing::ChildProcess other([&] {
        const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND);
        const char* held = ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? "held\n" : "refused\n";
        (void)!::write(STDOUT_FILENO, held, std::strlen(held));
        ::usleep(300 * 1000);
        return 0;
    });
    // Blocks until the other process has the lock. Without this the import could start first, find
    // the file free and show nothing about waiting.
    ASSERT_EQ(other.NextLine(), "held");
    const Result waitedFor = Import(SmallBatch().dump(), {"--log", log.string()});
    other.Wait();
    EXPECT_EQ(waitedFor.exitCode, 0) << waitedFor.err;
    EXPECT_NE(ReadFile(log).find("Tavlek: Lagring til databasen fullført."), std::string::npos);
}

// The save's debug line, written right before it commits.
constexpr char kCommitBegins[] = "Tavlek: Lagring til databasen fullført.";

// Whether SIGINT and SIGTERM are blocked in the process pid (its first
// thread), as import blocks them before it reads anything; false when the
// process ends or does not get there before the hang bound.
bool SignalsBlockedIn(pid_t pid) {
    // In the SigBlk mask bit n - 1 stands for signal n. SIGINT is 2 and SIGTERM 15 on Linux, so
    // the mask is 0x0002 | 0x4000 = 0x4002.
    const std::uint64_t both = (1u << (SIGINT - 1)) | (1u << (SIGTERM - 1));
    for (const auto deadline = tavlek::testing::HangDeadline();
         tavlek::testing::Clock::now() < deadline;) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            // 7 is the length of "SigBlk:". stoull skips the tab that follows and reads the rest
            // as hexadecimal. Both bits must be set, as a test may send either signal.
            if (line.rfind("SigBlk:", 0) == 0 &&
                (std::stoull(line.substr(7), nullptr, 16) & both) == both) {
                return true;
            }
        }
        // A file that could not be opened fails without reaching its end. eof thus separates a
        // full read in which the signals were not blocked yet, which is tried again, from a
        // process that no longer exists.
        if (!status.eof()) {
            return false;  // the process is gone
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Reads the child's output until its standard error holds text (true), or
// until it closes its outputs or the hang bound passes (false).
bool WaitForErrorText(tavlek::testing::ChildProcess& child, const std::string& text) {
    const auto deadline = tavlek::testing::HangDeadline();
    while (child.err().find(text) == std::string::npos) {
        const auto now = tavlek::testing::Clock::now();
        // Reads in steps of 10 ms, so that the text is noticed soon after it arrives. The last
        // read may have brought the text together with the end of the output, hence the second
        // search before giving up.
        if (now >= deadline || child.ReadUntil(now + std::chrono::milliseconds(10))) {
            return child.err().find(text) != std::string::npos;
        }
    }
    return true;
}

// A batch of one order with lines lines.
std::string BatchOfLines(int lines) {
    Json batch = SmallBatch();
    Json& items = batch["orders"][0]["Items"];
    // A copy, because push_back may move the array and leave a reference to its first element
    // dangling. The batch starts with this one line, so the loop adds lines - 1 more.
    const Json item = items[0];
    for (int i = 1; i < lines; ++i) {
        items.push_back(item);
    }
    return batch.dump();
}

// The tool's exit status, or nothing when it hung.
std::optional<int> WaitForTheTool(tavlek::testing::ChildProcess& tool) {
    return tool.WaitUntil(tavlek::testing::HangDeadline());
}

TEST_F(ToolTest, SignalWhileTheBatchIsReadStoresNothing) {
    Create();
    tavlek::testing::ChildOptions options;
    options.inputPipe = true;
    tavlek::testing::ChildProcess tool({TAVLEK_BINARY, "import", m_Db.string()}, options);
    const std::string batch = SmallBatch().dump();
    // Half a batch, and the pipe kept open: the tool cannot get past reading.
    tool.Write(batch.substr(0, batch.size() / 2));
    // The signal may be sent only once the tool has blocked it. Before that, SIGINT would have its
    // default action and end the process without a message, and the exit code would not be 130.
    ASSERT_TRUE(SignalsBlockedIn(tool.pid()));
    tool.Kill(SIGINT);
    const std::optional<int> status = WaitForTheTool(tool);
    ASSERT_TRUE(status) << "the tool did not end";
    // The tool exits with 130 by itself and is not ended by the signal. The code is the same for
    // SIGTERM, as the next test shows; the message tells which signal it was.
    EXPECT_EQ(tavlek::testing::ExitCode(*status), 130) << tavlek::testing::DescribeStatus(*status);
    EXPECT_EQ(tool.err(), "import interrupted by SIGINT: nothing is stored\n");
    EXPECT_EQ(tool.out(), "");
    EXPECT_TRUE(DumpJson()["imports"].empty());
}

// The test holds the database's write lock, so the tool's save cannot reach
// its commit: the signal comes once the database is open, while the save
// waits for the lock or has yet to ask for it.
TEST_F(ToolTest, SignalDuringTheSaveBeforeItsCommitStoresNothing) {
    Create();
    const tavlek::EngineTask holder;
    ASSERT_EQ(tavlek::OpenDirectoryDatabase(holder.get(), m_Db, "s"), S_OKAY);
    ASSERT_EQ(d_trbeginA("hold", holder.get()), S_OKAY);
    LOCK_REQUEST lock{TavlekDBLink::PELKOIMPORT, 'w'};
    ASSERT_EQ(d_lockA(1, &lock, holder.get(), 0), S_OKAY);

    WriteFile(m_Temp / "batch.json", BatchOfLines(100000));
    tavlek::testing::ChildOptions options;
    // A wait of a whole day, so that the lock's timeout cannot end the save before the signal does
    // and pass for an interruption.
    options.environment.emplace_back("TAVLEK_LOCK_TIMEOUT_MS", "86400000");
    // The -v is needed for the check below: without debug lines the absence of kCommitBegins would
    // prove nothing.
    tavlek::testing::ChildProcess tool(
        {TAVLEK_BINARY, "import", m_Db.string(), (m_Temp / "batch.json").string(), "-v"}, options);
    ASSERT_TRUE(WaitForErrorText(tool, "Tavlek: Databasen åpnet og klar til bruk.")) << tool.err();
    tool.Kill(SIGTERM);
    const std::optional<int> status = WaitForTheTool(tool);
    ASSERT_TRUE(status) << "the tool did not end";
    EXPECT_EQ(tavlek::testing::ExitCode(*status), 130) << tavlek::testing::DescribeStatus(*status);
    EXPECT_NE(tool.err().find("import interrupted by SIGTERM: nothing is stored\n"),
              std::string::npos)
        << tool.err();
    EXPECT_EQ(tool.err().find(kCommitBegins), std::string::npos) << tool.err();
    EXPECT_EQ(tool.out(), "");

    // Ends the holder's transaction, and with it the write lock, before the database is dumped and
    // checked. The transaction wrote nothing, so the empty dump speaks for the tool alone.
    ASSERT_EQ(d_trendA(holder.get()), S_OKAY);
    EXPECT_TRUE(DumpJson()["imports"].empty());
    EXPECT_EQ(Run({"check", m_Db.string()}).out, "ok\n");
}

// Standard output is a FIFO that the test has filled, so the tool cannot
// print its outcome, nor end, before the test reads: both signals come once
// the commit has begun and before the import is over.
TEST_F(ToolTest, SignalsOnceTheCommitHasBegunWaitForTheOutcome) {
    Create();
    const fs::path fifo = m_Temp / "out";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The order of the two opens matters. A FIFO can be opened for reading without blocking when
    // it has no writer, while a non-blocking open for writing fails with ENXIO when it has no
    // reader.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const int filler = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(filler, 0);
    const std::string chunk(4096, 'x');
    std::size_t filled = 0;
    // Large writes first, then single bytes. A non-blocking write of 4096 bytes to a pipe fails
    // whole when less room is left, so without the second round the tool's short line might still
    // fit. filled remembers how much of the later output is padding.
    for (std::size_t size : {chunk.size(), std::size_t{1}}) {
        for (ssize_t n; (n = ::write(filler, chunk.data(), size)) > 0;) {
            filled += static_cast<std::size_t>(n);
        }
    }
    WriteFile(m_Temp / "batch.json", BatchOfLines(10000));
    tavlek::testing::ChildOptions options;
    options.outputFile = fifo;
    // The filler's descriptor is closed after the start, so that the tool remains as the writer
    // and the read loop below sees the end of the file when it exits. The reader's open end keeps
    // the padding in the pipe meanwhile.
    tavlek::testing::ChildProcess tool(
        {TAVLEK_BINARY, "import", m_Db.string(), (m_Temp / "batch.json").string(), "-v"}, options);
    ::close(filler);

    ASSERT_TRUE(WaitForErrorText(tool, kCommitBegins)) << tool.err();
    tool.Kill(SIGINT);
    tool.Kill(SIGTERM);  // a second signal changes nothing
    std::string out;
    for (const auto deadline = tavlek::testing::HangDeadline();
         tavlek::testing::Clock::now() < deadline;) {
        char buffer[65536];
        // The descriptor is non-blocking: -1 means that the pipe is empty for the moment and the
        // loop sleeps, 0 that no writer is left. Each read also makes room, which is what lets the
        // tool print its line at last.
        const ssize_t n = ::read(reader, buffer, sizeof buffer);
        if (n == 0) {
            break;  // the tool has closed its end
        }
        if (n > 0) {
            out.append(buffer, static_cast<std::size_t>(n));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ::close(reader);
    const std::optional<int> status = WaitForTheTool(tool);
    ASSERT_TRUE(status) << "the tool did not end";
    // The exit code still tells of the signal although the batch is stored. The outcome is printed
    // in full and nothing says "interrupted", so the code alone must not be read as "nothing is
    // stored".
    EXPECT_EQ(tavlek::testing::ExitCode(*status), 130) << tavlek::testing::DescribeStatus(*status);
    EXPECT_EQ(out.substr(0, filled), std::string(filled, 'x'));
    EXPECT_EQ(out.substr(filled), "stored 1 orders, 10000 lines\n");
    EXPECT_EQ(tool.err().find("interrupted"), std::string::npos) << tool.err();
    const Json dump = DumpJson();
    ASSERT_EQ(dump["imports"].size(), 1u);
    EXPECT_EQ(dump["imports"][0]["orders"][0]["items"].size(), 10000u);
}

// Every command names a missing directory, SS.CFG or data directory in the
// same words, on one line, before the engine is asked.
TEST_F(ToolTest, MissingDatabaseIsNamedTheSameByEveryCommand) {
    const fs::path nothing = m_Temp / "nothing";
    const fs::path noConfig = m_Temp / "no-config";
    const fs::path noData = m_Temp / "no-data";
    fs::create_directory(noConfig);
    fs::create_directory(noData);
    WriteFile(noData / "SS.CFG", "LOCKNAME=localhost\nMULTITAF=NO\n");
    struct Case {
        fs::path dir;
        std::string problem;
    };
    for (const Case& c :
         {Case{nothing, "no such directory"},
          Case{noConfig, "no " + (noConfig / "SS.CFG").string() +
                             ": not a database directory (tavlek create makes one)"},
          Case{noData, "no " + (noData / "data").string() + ": the directory holds no database"}}) {
        const std::string dir = c.dir.string();
        for (const std::vector<std::string>& args :
             std::vector<std::vector<std::string>>{{"version", dir},
                                                   {"dump", dir},
                                                   {"check", dir},
                                                   {"forget-ids", dir, "--older-than", "1"},
                                                   {"import", dir}}) {
            // Every command gets the batch on standard input; it is there for import, which must
            // name the missing database and not complain about its input.
            const Result result = Run(args, SmallBatch().dump());
            EXPECT_EQ(result.exitCode, 3) << args[0];
            // Compares the whole error output, so a log line or a second message would fail the
            // test as well.
            EXPECT_EQ(result.err, "cannot open database " + dir + ": " + c.problem + "\n")
                << args[0];
        }
    }
    // None of the commands may make what it did not find, not even import, which goes on to write.
    EXPECT_FALSE(fs::exists(nothing));
    EXPECT_FALSE(fs::exists(noData / "data"));
}

// A database that cannot be opened is named with the engine's words for
// the cause, after its status, by every command.
TEST_F(ToolTest, AnOpenThatFailsGivesTheCauseInTheEnginesWords) {
    // Calls the tool directly because Create would add the backend's arguments, and the steps
    // after it need a local database with its file data/ss.
    ASSERT_EQ(Run({"create", m_Db.string()}).exitCode, 0);
    fs::remove(m_Db / "data" / "ss");
    // Turns the directory into one whose database is on a server that cannot be reached. libpq
    // takes a host that begins with a slash as the directory of a Unix socket and forms the file
    // name from the port: port 7 gives .s.PGSQL.7.
    WriteFile(m_Db / "data" / "ss.server", "connection=host=/nonexistent port=7\nschema=x\n");
    const std::string cause =
        ": status -114: connection to server on socket \"/nonexistent/.s.PGSQL.7\" failed";
    for (const char* command : {"dump", "check", "version", "import"}) {
        const Result result = Run({command, m_Db.string()}, SmallBatch().dump());
        EXPECT_EQ(result.exitCode, 3) << command;
        EXPECT_NE(result.err.find("cannot open database " + m_Db.string() + cause),
                  std::string::npos)
            << command << ": " << result.err;
    }
}

// The tool with a libpq that cannot be loaded first on the library path
// (the loader refuses the file): a process that links libpq would not start.
TEST_F(ToolTest, LibpqIsLoadedOnlyForADatabaseOnAServer) {
    const fs::path broken = m_Temp / "broken-lib";
    fs::create_directory(broken);
    WriteFile(broken / TAVLEK_CLIENT_LIBRARY, "not a library");
    // Holds for each run from here on. The commands on the local database must not notice the
    // broken library, and those that need a server must name it in their message.
    m_LibraryPath = broken.string();

    ASSERT_EQ(Run({"create", m_Db.string()}).exitCode, 0);
    const Result import = Import(SmallBatch().dump());
    EXPECT_EQ(import.exitCode, 0) << import.err;
    for (const char* command : {"version", "dump", "check"}) {
        const Result result = Run({command, m_Db.string()});
        EXPECT_EQ(result.exitCode, 0) << command << ": " << result.err;
    }

    const fs::path made = m_Temp / "made";
    const Result create = Run({"create", made.string(), "--server", "dbname=tavlek"});
    EXPECT_EQ(create.exitCode, 3);
    EXPECT_NE(create.err.find("needs the PostgreSQL client library " TAVLEK_CLIENT_LIBRARY
                              ", which cannot be loaded"),
              std::string::npos)
        << create.err;
    // The library is looked for before the directory is made, or the directory is removed again;
    // either way a failed create leaves nothing that a second attempt would trip over.
    EXPECT_FALSE(fs::exists(made));

    // A directory that names a server, made where libpq was there.
    fs::remove(m_Db / "data" / "ss");
    // Written by hand, since a create with a server cannot succeed while the library is broken.
    WriteFile(m_Db / "data" / "ss.server", "connection=dbname=tavlek\nschema=tavlek\n");
    for (const char* command : {"version", "dump", "check", "import"}) {
        const Result result = Run({command, m_Db.string()}, SmallBatch().dump());
        EXPECT_EQ(result.exitCode, 3) << command;
        EXPECT_NE(result.err.find("status " + std::to_string(S_NOCLIENT) +
                                  ": the database is on a server, and the PostgreSQL client "
                                  "library " TAVLEK_CLIENT_LIBRARY " cannot be loaded"),
                  std::string::npos)
            << command << ": " << result.err;
    }
}

// Writes an order and a line that belong to no import and no order, as a
// program other than the library might; with batchId, which the engine keeps
// with the order, the transaction's first record.
void AddStrayRecords(const fs::path& db, const char* batchId = nullptr) {
    const tavlek::EngineTask owner;
    TASK* const task = owner.get();
    ASSERT_EQ(tavlek::OpenDirectoryDatabase(task, db, "s"), S_OKAY);
    ASSERT_EQ(d_trbeginA("stray", task), S_OKAY);
    // Comes after the transaction has begun and before its first record, because the id is kept
    // with that record. Here this is an order, where check expects an import.
    if (batchId != nullptr) {
        ASSERT_EQ(d_trbatchA(batchId, task), S_OKAY);
    }
    const TavlekDBLink::pelkoordre order{};
    const TavlekDBLink::pelkoitem item{};
    // The records are filled but connected to no set, so they have no owner. That is what check
    // reports as being a member of 0 records.
    EXPECT_EQ(d_fillnewA(TavlekDBLink::PELKOORDRE, &order, task, 0), S_OKAY);
    EXPECT_EQ(d_fillnewA(TavlekDBLink::PELKOITEM, &item, task, 0), S_OKAY);
    EXPECT_EQ(d_trendA(task), S_OKAY);
}

// Imports stored out of key order, orders with no lines and with more lines
// than a server read-ahead page, orders with and without a customer: the
// walks of dump and check meet owners without members, pages that cut an
// owner's members and owners visited out of number order.
TEST_F(ToolTest, DumpAndCheckWalkEveryImportWhateverItsShape) {
    Create();
    constexpr int kImports = 40, kOrders = 3;
    // Gives 0 to 40 lines an order: none for i = 0, j = 0, and 40 for i = 8, j = 0. The same
    // function supplies the expected counts further down.
    const auto lines = [](int i, int j) { return (i * 5 + j * 17) % 41; };
    // 7 and 40 have no common factor, so (i * 7) % 40 + 1 takes each value from 1 to 40 once, in a
    // scattered order: 1, 8, 15 and so on, with i = 6 giving 3. Changing kImports to a multiple of
    // 7 would store several imports under one IdKode and break the lookups below.
    for (int i = 0; i < kImports; ++i) {
        std::string batch = R"({"import": {"IdKode": )" + std::to_string((i * 7) % kImports + 1) +
                            R"(, "Type": 1}, "orders": [)";
        for (int j = 0; j < kOrders; ++j) {
            batch += std::string(j > 0 ? "," : "") + R"({"OrdreNr": )" +
                     std::to_string(i * 100 + j) +
                     ((i + j) % 3 != 0 ? R"(, "Kunde": {"KundeNr": )" + std::to_string(i) + "}"
                                       : std::string()) +
                     R"(, "Items": [)";
            // VareNr carries the line's position, so the dump can be checked for the order of the
            // lines and not just for their number.
            for (int k = 0; k < lines(i, j); ++k) {
                batch += std::string(k > 0 ? "," : "") + R"({"PostType": "V", "VareNr": ")" +
                         std::to_string(k) + R"("})";
            }
            batch += "]}";
        }
        const Result imported = Import(batch + "]}");
        ASSERT_EQ(imported.exitCode, 0) << imported.err;
    }

    const Json dump = DumpJson();
    ASSERT_EQ(dump["imports"].size(), static_cast<std::size_t>(kImports));
    std::size_t items = 0;
    for (int idkode = 1; idkode <= kImports; ++idkode) {
        const Json& import = dump["imports"][static_cast<std::size_t>(idkode - 1)];
        ASSERT_EQ(import["idkode"], idkode);
        int i = 0;
        // Finds the i that was stored under this idkode by trying them in turn. It ends because
        // each idkode from 1 to 40 belongs to exactly one i.
        while ((i * 7) % kImports + 1 != idkode) {
            ++i;
        }
        ASSERT_EQ(import["orders"].size(), static_cast<std::size_t>(kOrders));
        for (int j = 0; j < kOrders; ++j) {
            const Json& order = import["orders"][static_cast<std::size_t>(j)];
            EXPECT_EQ(order["ordrenr"], i * 100 + j);
            EXPECT_EQ(order["kunde"].is_null(), (i + j) % 3 == 0) << i << " " << j;
            ASSERT_EQ(order["items"].size(), static_cast<std::size_t>(lines(i, j)));
            for (int k = 0; k < lines(i, j); ++k) {
                EXPECT_EQ(order["items"][static_cast<std::size_t>(k)]["varenr"], std::to_string(k));
            }
            items += order["items"].size();
        }
    }
    const Result tree = Run({"dump", m_Db.string()});
    ASSERT_EQ(tree.exitCode, 0) << tree.err;
    std::size_t treeItems = 0;
    // The newline and the indent tie the match to the start of a line, so the word item inside a
    // text is not counted. Each search starts one character after the last match.
    for (std::size_t at = tree.out.find("\n    item "); at != std::string::npos;
         at = tree.out.find("\n    item ", at + 1)) {
        ++treeItems;
    }
    EXPECT_EQ(treeItems, items);
    const Result check = Run({"check", m_Db.string()});
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
    EXPECT_EQ(check.out, "ok\n");
}

TEST_F(ToolTest, CheckReportsRecordsOutsideTheirSets) {
    Create();
    // A sound import is stored first, so check has to tell its records from the stray ones, and
    // the dump at the end has something to show.
    ASSERT_EQ(Import(SmallBatch().dump()).exitCode, 0);
    AddStrayRecords(m_Db);
    const Result check = Run({"check", m_Db.string()});
    // Exit 1 means that check ran and found problems, as opposed to exit 3 for a database that it
    // could not open.
    EXPECT_EQ(check.exitCode, 1);
    EXPECT_NE(check.out.find("pelkoordre at address"), std::string::npos) << check.out;
    EXPECT_NE(check.out.find("is a member of 0 pelkoimport records"), std::string::npos);
    EXPECT_NE(check.out.find("is a member of 0 pelkoordre records"), std::string::npos);
    // The dump still shows what the imports hold.
    EXPECT_EQ(DumpJson()["imports"][0]["orders"].size(), 1u);
}

// An id kept with an order: the line quotes it so that a terminal shows
// every byte and obeys none (ESC, and CSI as the C1 control U+009B).
TEST_F(ToolTest, CheckReportsABatchIdKeptWithARecordThatIsNoImport) {
    Create();
    // The id "sound" belongs to a real import and must not turn up in check's output.
    ASSERT_EQ(Import(SmallBatch().dump(), {"--batch-id", "sound"}).exitCode, 0);
    // The bytes C2 9B are the UTF-8 form of U+009B, which some terminals obey like ESC and a
    // bracket. The id thus holds a quote, an ESC sequence, that control and a backslash, each of
    // which has its own form in the expected line.
    AddStrayRecords(m_Db, "stray \"\x1b[2J\xc2\x9b\\");
    const Result check = Run({"check", m_Db.string()});
    EXPECT_EQ(check.exitCode, 1);
    const std::string line =
        "the batch id \"stray \\\"\\x1B[2J\\u009B\\\\\" is kept with pelkoordre at address ";
    const std::size_t at = check.out.find(line);
    ASSERT_NE(at, std::string::npos) << check.out;
    // The address between the two parts is not known in advance, so the rest is searched for
    // separately, from the first part on.
    EXPECT_NE(check.out.find(", which is not a stored import\n", at), std::string::npos);
    EXPECT_EQ(check.out.find("sound"), std::string::npos) << check.out;
    EXPECT_EQ(DumpJson()["imports"][0]["batchId"], "sound");
}

TEST_F(ToolTest, DatabaseOfAnEarlierStorageFormatIsNamedAndLeftAlone) {
    Create();
    const fs::path file = m_Db / "data" / "ss";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    // Sets the stored format number back to 1 in the file itself, leaving the rest as it was. The
    // number alone must make each command refuse the database.
    EXPECT_EQ(sqlite3_exec(db, "UPDATE meta SET value = '1' WHERE name = 'format'", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    // Closed before the tool runs, so that this connection cannot stand in its way.
    sqlite3_close(db);
    for (const char* command : {"check", "dump", "import"}) {
        const Result result = Run({command, m_Db.string()}, SmallBatch().dump());
        EXPECT_EQ(result.exitCode, 3) << command;
        const std::string status = "status " + std::to_string(S_FORMAT);
        EXPECT_NE(result.err.find(status), std::string::npos) << result.err;
        // The full wording is expected from check and dump; for import the status number is what
        // is checked.
        if (std::string(command) != "import") {
            EXPECT_NE(result.err.find("storage format 1, this version reads format 2"),
                      std::string::npos)
                << result.err;
        }
    }
}

TEST_F(ToolTest, DamagedDatabaseFileCannotBeOpened) {
    Create();
    {
        // Opened for reading and writing, because writing alone would empty the file. The 24 bytes
        // overwrite its beginning, which holds SQLite's signature, and the rest stays. The block
        // closes the file, and so flushes the bytes, before the tool looks at it.
        std::fstream file(m_Db / "data" / "ss", std::ios::binary | std::ios::in | std::ios::out);
        file.write("this is no database file", 24);
    }
    for (const char* command : {"dump", "check", "version"}) {
        const Result result = Run({command, m_Db.string()});
        EXPECT_EQ(result.exitCode, 3) << command;
        EXPECT_NE(result.err.find("cannot open database " + m_Db.string() + ": status "),
                  std::string::npos)
            << result.err;
    }
}

// No database is made here, and "a" and "x" do not exist. Exit 2 and not 3 shows that the
// arguments are judged before the directory is looked for.
TEST_F(ToolTest, UsageErrorsAndHelp) {
    EXPECT_EQ(Run({}).exitCode, 2);
    const Result unknown = Run({"frobnicate", "x"});
    EXPECT_EQ(unknown.exitCode, 2);
    EXPECT_EQ(unknown.err,
              "unknown command \"frobnicate\"; the commands are create, version, import, dump, "
              "check, forget-ids, serve (tavlek --help tells more)\n");
    const Result version = Run({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out, "tavlek " TAVLEK_VERSION "\n");
    EXPECT_EQ(Run({"dump"}).exitCode, 2);
    EXPECT_EQ(Run({"dump", "a", "--nope"}).exitCode, 2);
    EXPECT_EQ(Run({"import", "a", "--log", "", "-"}).exitCode, 2);
    const Result help = Run({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("import"), std::string::npos);
    const Result importHelp = Run({"import", "--help"});
    EXPECT_EQ(importHelp.exitCode, 0);
    EXPECT_NE(importHelp.out.find("--log"), std::string::npos);
}

// What only a database on a server has: the connection string's checks,
// a second machine's directory, and check on the server's rows.
using ServerToolTest = ToolTest;

TEST_F(ServerToolTest, CreateKeepsPasswordsOutAndAttachesAnotherMachinesDirectory) {
    const std::string server = tavlek::testing::ServerConnection();
    const std::string schema = tavlek::testing::NewSchemaName();
    // The password must be neither accepted nor repeated: the message has to name the problem
    // without the value, since error output tends to end up in logs.
    const Result password = Run(
        {"create", m_Db.string(), "--server", server + " password=hemmelig", "--schema", schema});
    EXPECT_EQ(password.exitCode, 2);
    EXPECT_NE(password.err.find("holds a password"), std::string::npos) << password.err;
    EXPECT_EQ(password.err.find("hemmelig"), std::string::npos) << password.err;
    EXPECT_FALSE(fs::exists(m_Db));
    // A schema means nothing without a server, so this is refused as a bad argument, exit 2.
    EXPECT_EQ(Run({"create", m_Db.string(), "--schema", schema}).exitCode, 2);
    // Attaching needs a database in the schema; nothing is left of the attempt.
    EXPECT_EQ(
        Run({"create", m_Db.string(), "--server", server, "--schema", schema, "--attach"}).exitCode,
        3);
    EXPECT_FALSE(fs::exists(m_Db));

    ASSERT_EQ(Run({"create", m_Db.string(), "--server", server, "--schema", schema}).exitCode, 0);
    EXPECT_FALSE(fs::exists(m_Db / "data" / "ss"));
    EXPECT_NE(ReadFile(m_Db / "data" / "ss.server").find("schema=" + schema + "\n"),
              std::string::npos);
    ASSERT_EQ(Import(SmallBatch().dump()).exitCode, 0);
    const fs::path other = m_Temp / "other";
    // The schema holds a database by now. Without --attach, create must not take it over, and with
    // it the second directory joins the one that exists.
    EXPECT_EQ(Run({"create", other.string(), "--server", server, "--schema", schema}).exitCode, 3);
    ASSERT_EQ(Run({"create", other.string(), "--server", server, "--schema", schema, "--attach"})
                  .exitCode,
              0);
    // Points the helpers at the second directory. The import was made through the first, so
    // finding it here shows that both lead to the same database.
    m_Db = other;
    EXPECT_EQ(DumpJson()["imports"].size(), 1u);
    EXPECT_EQ(Run({"check", other.string()}).out, "ok\n");
}

// A create that fails after it made the schema (here the setup's user id is
// held on the server, so that its open is refused) removes the schema
// again: the same create then works.
TEST_F(ServerToolTest, CreateThatFailsLeavesNoSchemaAndTheSameCreateThenWorks) {
    const std::string server = tavlek::testing::ServerConnection();
    const std::string schema = tavlek::testing::NewSchemaName();
    const std::vector<std::string> create = {"create", m_Db.string(), "--server",
                                             server,   "--schema",    schema};
    {
        // The engine's lock key of a user id on a schema.
        const tavlek::testing::ServerSession holder(
            "SELECT pg_advisory_lock(hashtextextended('tavlek user id " + schema +
            "/TavlekSetup', 0))");
        const Result failed = Run(create);
        EXPECT_EQ(failed.exitCode, 3) << failed.err;
        // -921 is the status for a user id that is already in use, so the create got as far as
        // opening its new database and failed there.
        EXPECT_NE(failed.err.find("status -921"), std::string::npos) << failed.err;
        EXPECT_FALSE(fs::exists(m_Db));
    }
    // The same arguments again, now that the lock is gone. A schema left behind by the first
    // attempt would make this fail with status 101, as the next case does on purpose.
    const Result created = Run(create);
    EXPECT_EQ(created.exitCode, 0) << created.err;
    EXPECT_EQ(Run({"check", m_Db.string()}).out, "ok\n");

    // A create that cannot is told why, in the engine's words.
    const fs::path other = m_Temp / "other";
    const Result taken = Run({"create", other.string(), "--server", server, "--schema", schema});
    EXPECT_NE(taken.err.find("d_dbcreateA gave status 101: the schema " + schema +
                             " exists on the server already"),
              std::string::npos)
        << taken.err;
    const Result nowhere =
        Run({"create", other.string(), "--server", "host=/nonexistent port=7", "--schema", schema});
    EXPECT_NE(nowhere.err.find("d_dbcreateA gave status -114: connection to server on socket "
                               "\"/nonexistent/.s.PGSQL.7\" failed"),
              std::string::npos)
        << nowhere.err;
}

// Order servers on several machines share one database on a server, each
// directory naming the user id its OpenDB takes: distinct ids save side by
// side, the same id still excludes.
TEST_F(ServerToolTest, DirectoriesThatNameTheirOwnUserIdShareADatabase) {
    const std::string server = tavlek::testing::ServerConnection();
    const std::string schema = tavlek::testing::NewSchemaName();
    const fs::path first = m_Temp / "machine-a", second = m_Temp / "machine-b",
                   same = m_Temp / "machine-a-again";
    // The first directory creates the database in the schema; the two in the loop below must
    // attach to it, since a second plain create is refused.
    ASSERT_EQ(Run({"create", first.string(), "--server", server, "--schema", schema, "--userid",
                   "MachineA"})
                  .exitCode,
              0);
    EXPECT_NE(ReadFile(first / "SS.CFG").find("\nUSERID=MachineA\n"), std::string::npos);
    for (const auto& [dir, id] : {std::pair{second, "MachineB"}, std::pair{same, "MachineA"}}) {
        ASSERT_EQ(Run({"create", dir.string(), "--server", server, "--schema", schema, "--attach",
                       "--userid", id})
                      .exitCode,
                  0);
    }
    // An equals sign is refused as it is for the lock name: SS.CFG separates a name from its value
    // by that character.
    EXPECT_EQ(Run({"create", (m_Temp / "bad").string(), "--userid", "a=b"}).exitCode, 2);

    // Machine A's order server holds its id, as its OpenDB does.
    const tavlek::EngineTask machineA;
    // Stays open to the end of the test, so MachineA is taken while both imports run. The short
    // wait set below keeps the refused import from lasting the default time.
    ASSERT_EQ(tavlek::OpenDirectoryDatabase(machineA.get(), first, "s", "MachineA"), S_OKAY);
    ::setenv("TAVLEK_LOCK_TIMEOUT_MS", "100", 1);
    m_Db = second;
    EXPECT_EQ(Import(SmallBatch().dump()).exitCode, 0);
    m_Db = same;
    const Result refused = Import(SmallBatch().dump());
    ::unsetenv("TAVLEK_LOCK_TIMEOUT_MS");
    EXPECT_EQ(refused.exitCode, 3);
    EXPECT_NE(refused.err.find("status -921"), std::string::npos) << refused.err;
}

TEST_F(ServerToolTest, CheckReportsAMemberWhoseOwnerIsGone) {
    const std::string schema = tavlek::testing::NewSchemaName();
    ASSERT_EQ(Run({"create", m_Db.string(), "--server", tavlek::testing::ServerConnection(),
                   "--schema", schema})
                  .exitCode,
              0);
    ASSERT_EQ(Import(SmallBatch().dump()).exitCode, 0);
    // Makes 999 the owner of the one stored line, a number that no order has. The reply is empty
    // when the statement worked. The expected line names the set, the line as record 1 and the
    // owner that is not there.
    ASSERT_EQ(tavlek::testing::ServerSql(schema, "UPDATE r10156 SET o20074 = 999"), "");
    const Result check = Run({"check", m_Db.string()});
    EXPECT_EQ(check.exitCode, 1);
    EXPECT_NE(
        check.out.find("set " + std::to_string(TavlekDBLink::PELKOORDRE_ITEMS) + " member " +
                       std::to_string(TavlekDBLink::PELKOITEM) + ":1 under " +
                       std::to_string(TavlekDBLink::PELKOORDRE) + ":999: owner does not exist"),
        std::string::npos)
        << check.out;
}

}  // namespace
