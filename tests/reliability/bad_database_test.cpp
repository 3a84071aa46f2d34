// A damaged database file: the facade answers with a status or an error and
// the tool with a clear message and its exit code, never a crash. One table
// of damages, each applied to a database that holds a few batches.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "child_process.h"
#include "reliability_paths.h"
#include "tavlek/database_directory.h"
#include "tavlek/dblink.h"
#include "tavlek/error.h"
#include "tavlek/text.h"
#include "temp_dir.h"
#include "test_batch.h"

namespace reliability {
namespace {

using namespace tavlek::testing;
namespace fs = std::filesystem;
using namespace TavlekDBLink;

struct Damage {
    const char* name;
    // Truncate to this share of the size (< 1), or overwrite from this share on with random bytes.
    double truncateTo;
    double overwriteFrom;
    double overwriteTo;
};

void PrintTo(const Damage& damage, std::ostream* os) {
    *os << damage.name;
}

const Damage kDamages[] = {
    {"empty", 0.0, 0, 0},
    {"first 100 bytes", -100, 0, 0},
    {"half", 0.5, 0, 0},
    {"random bytes throughout", 1, 0.0, 1.0},
    {"random header page", 1, 0.0, -4096},
    {"random second half", 1, 0.5, 1.0},
};

void Apply(const Damage& damage, const fs::path& file) {
    const auto size = static_cast<double>(fs::file_size(file));
    if (damage.truncateTo < 1) {
        const double keep = damage.truncateTo < 0 ? -damage.truncateTo : size * damage.truncateTo;
        fs::resize_file(file, static_cast<std::uintmax_t>(keep));
        return;
    }
    const auto from = static_cast<off_t>(size * damage.overwriteFrom);
    const auto to = static_cast<off_t>(damage.overwriteTo < 0 ? -damage.overwriteTo
                                                              : size * damage.overwriteTo);
    std::mt19937 random(12345);
    std::string bytes(static_cast<std::size_t>(to - from), '\0');
    for (char& byte : bytes) {
        byte = static_cast<char>(random());
    }
    const int fd = ::open(file.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), from), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

// The tool ended by itself with one of the codes and said why in reason (its
// standard error, or what check found on standard output), with no sanitizer
// report.
void ExpectClearToolError(const RunResult& result, std::initializer_list<int> codes,
                          const std::string& reason) {
    bool expected = false;
    for (int code : codes) {
        expected = expected || ExitCode(result.status) == code;
    }
    EXPECT_TRUE(expected) << DescribeStatus(result.status) << "\n" << result.out << result.err;
    EXPECT_FALSE(reason.empty()) << result.out << result.err;
    EXPECT_EQ(result.err.find("Sanitizer"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("runtime error"), std::string::npos) << result.err;
}

class BadDatabaseTest : public ::testing::TestWithParam<Damage> {};

TEST_P(BadDatabaseTest, OpenGivesAStatusOrTheDamageIsReportedClearly) {
    TempDir temp;
    const auto dir = temp.path() / "db";
    tavlek::CreateDatabaseDirectory(dir);
    const Text dirText = tavlek::text::Utf8ToUtf16(dir.string());
    ASSERT_EQ(Tavlek::OpenDB(dirText), 0);
    for (int number = 0; number < 20; ++number) {
        const auto batch = MakeBatch({0, number});
        Tavlek::SaveToDb(batch.orders, batch.import);
    }
    Tavlek::CloseDB();
    Apply(GetParam(), dir / "data" / "ss");

    const std::int32_t status = Tavlek::OpenDB(dirText);
    if (status == 0) {
        // The damage lies where opening does not look: using it must fail
        // with an error of the library's own, or work.
        Tavlek::GetDBVersjon();
        const auto batch = MakeBatch({1, 0});
        try {
            Tavlek::SaveToDb(batch.orders, batch.import);
        } catch (const tavlek::Error&) {
        }
    }
    Tavlek::CloseDB();

    const auto check = RunProgram({kTool, "check", dir.string()});
    ExpectClearToolError(check, {1, 3}, ExitCode(check.status) == 1 ? check.out : check.err);
    const auto dump = RunProgram({kTool, "dump", "--json", dir.string()});
    if (ExitCode(dump.status) != 0) {
        ExpectClearToolError(dump, {1, 3}, dump.err);
    }
}

INSTANTIATE_TEST_SUITE_P(Damages, BadDatabaseTest, ::testing::ValuesIn(kDamages),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             for (char& c : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(c))) {
                                     c = '_';
                                 }
                             }
                             return name;
                         });

}  // namespace
}  // namespace reliability
