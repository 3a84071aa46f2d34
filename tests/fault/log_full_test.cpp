// The log file on a full disk during a save: the FileWriter's write fails
// (ENOSPC on a full tmpfs when the test runs as root, EFBIG past a file-size
// limit on this process otherwise) and raises. When the success line cannot
// be written the batch is not committed, and when the failure line of a
// failed commit cannot be written the batch stays uncommitted too; either way
// the writer's error reaches the caller, nothing of the batch is stored, the
// transaction is over (a second save begins one), and once there is room
// the next save succeeds.
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "fault_vfs.h"
#include "sweep_support.h"
#include "tavlek/database_directory.h"
#include "tavlek/dblink.h"
#include "tavlek/logging.h"
#include "tavlek/text.h"
#include "temp_dir.h"

namespace fault {
namespace {

using namespace TavlekDBLink;
using tavlek::testing::TempDir;

// A place for a log file whose writes fail until MakeRoom.
class FullLogDisk {
  public:
    explicit FullLogDisk(const std::filesystem::path& dir) : m_Dir(dir / "logdisk") {
        std::filesystem::create_directory(m_Dir);
        if (::geteuid() == 0 &&
            ::mount("tmpfs", m_Dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") == 0) {
            m_Mounted = true;
            // Fills the file system; the log file itself is made empty.
            std::ofstream ballast(m_Dir / "ballast", std::ios::binary);
            const std::string block(4096, 'x');
            while (ballast.write(block.data(), block.size()) && ballast.flush()) {
            }
            return;
        }
        // Past a file-size limit a write fails (SIGXFSZ ignored); the
        // database files stay far below it.
        std::ofstream(logFile(), std::ios::binary) << std::string(kLimit + 4096, 'x');
        m_PreviousSignal = ::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &m_Unlimited);
        rlimit limited = m_Unlimited;
        limited.rlim_cur = kLimit;
        ::setrlimit(RLIMIT_FSIZE, &limited);
        m_Limited = true;
    }
    ~FullLogDisk() {
        MakeRoom();
        if (m_Mounted) {
            ::umount2(m_Dir.c_str(), MNT_DETACH);
        }
    }
    FullLogDisk(const FullLogDisk&) = delete;
    FullLogDisk& operator=(const FullLogDisk&) = delete;

    std::filesystem::path logFile() const { return m_Dir / "server.log"; }

    void MakeRoom() {
        if (m_Mounted) {
            std::filesystem::remove(m_Dir / "ballast");
        }
        if (m_Limited) {
            ::setrlimit(RLIMIT_FSIZE, &m_Unlimited);
            ::signal(SIGXFSZ, m_PreviousSignal);
            m_Limited = false;
        }
    }

  private:
    static constexpr rlim_t kLimit = 4 * 1024 * 1024;
    std::filesystem::path m_Dir;
    bool m_Mounted = false;
    bool m_Limited = false;
    rlimit m_Unlimited{};
    sighandler_t m_PreviousSignal = SIG_DFL;
};

struct Case {
    const char* name;
    std::int32_t writerLevel;  // where the log file's writer is registered
    bool commitFails;          // every sync of the save fails
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

class LogFullTest : public ::testing::TestWithParam<Case> {};

TEST_P(LogFullTest, TheWritersErrorReachesTheCallerAndNothingIsStored) {
    const Case& c = GetParam();
    FaultVfs& vfs = FaultVfs::Install();
    TempDir temp;
    const auto dir = temp.path() / "db";
    tavlek::CreateDatabaseDirectory(dir);
    ASSERT_EQ(SaveWhole(dir, {0, 0}), "");
    std::set<BatchId> stored{{0, 0}};

    FullLogDisk disk(temp.path());
    Logging::Logger logger;
    Tavlek::SetLogger(&logger);
    ASSERT_EQ(Tavlek::OpenDB(tavlek::text::Utf8ToUtf16(dir.string())), 0);
    // Added once the database is open, so that only the save's lines reach it.
    logger.AddLogWriter(std::make_shared<Logging::FileWriter>(disk.logFile()), c.writerLevel);
    for (int attempt = 1; attempt <= 2; ++attempt) {
        const auto batch = reliability::MakeBatch({1, attempt, 3});
        vfs.Arm({.mode = c.commitFails ? FaultPlan::Mode::kFromOn : FaultPlan::Mode::kNone,
                 .at = 1,
                 .syncsOnly = true});
        EXPECT_THROW(Tavlek::SaveToDb(batch.orders, batch.import), tavlek::FileError)
            << "attempt " << attempt;
        vfs.Disarm();
    }
    disk.MakeRoom();
    const auto batch = reliability::MakeBatch({1, 3, 3});
    EXPECT_NO_THROW(Tavlek::SaveToDb(batch.orders, batch.import));
    stored.insert({1, 3, 3});
    Tavlek::CloseDB();
    Tavlek::SetLogger(nullptr);
    logger.Dispose();

    const StoredVerdict verdict = CheckStored(dir, stored);
    for (const std::string& problem : verdict.problems) {
        ADD_FAILURE() << problem;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LogFullTest,
                         ::testing::Values(Case{"success line", Logging::Logger::LogLevelDebug,
                                                false},
                                           Case{"failure line of a failed commit",
                                                Logging::Logger::LogLevelError, true}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return info.index == 0 ? std::string("SuccessLine")
                                                    : std::string("FailedCommit");
                         });

}  // namespace
}  // namespace fault
