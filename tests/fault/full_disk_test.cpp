// Imports with the real tool onto a file system that fills up: a small tmpfs
// mounted by the test when it runs as root, and a file-size limit
// (RLIMIT_FSIZE) on the tool. Batches are imported until the disk refuses
// one, and a few times after; then room is made and one more import must
// succeed. Read back at the end: every import that exited 0 is stored whole,
// every refused one (exit 1, or 3 when the database cannot even be opened)
// left nothing, and `tavlek check` says ok.
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "child_process.h"
#include "sweep_support.h"
#include "tavlek/database_directory.h"
#include "tavlek/text.h"
#include "temp_dir.h"

namespace fault {
namespace {

using namespace TavlekDBLink;
using reliability::BatchName;
using reliability::MakeBatch;
using namespace tavlek::testing;

const std::string kTool = TAVLEK_TOOL_PATH;
constexpr int kOrders = 60;            // per batch: a few pages each
constexpr int kRefusalsAfterFull = 4;  // imports tried once the disk is full
constexpr int kMostImports = 400;      // the disk must fill before this many

std::string Quote(const Text& text) {
    std::string quoted = "\"";
    for (char c : tavlek::text::Utf16ToUtf8(text.value_or(u""))) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    return quoted + "\"";
}

std::string Time(const DateTime& time) {
    const auto day = std::chrono::floor<std::chrono::days>(time);
    const std::chrono::year_month_day date(std::chrono::sys_days(day.time_since_epoch()));
    const std::chrono::hh_mm_ss clock(std::chrono::floor<std::chrono::seconds>(time - day));
    char text[32];
    std::snprintf(text, sizeof text, "\"%04d-%02u-%02uT%02d:%02d:%02d\"",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
                  static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()));
    return text;
}

std::string Number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

// The batch in the tool's JSON batch format, every field written out.
std::string BatchJson(const reliability::TestBatch& batch) {
    const PelkoImport& import = batch.import;
    std::string json = "{\"import\": {\"IdKode\": " + std::to_string(import.IdKode) +
                       ", \"Type\": " + std::to_string(import.Type) +
                       ", \"Merknad\": " + Quote(import.Merknad) +
                       ", \"DatoOgTid\": " + Time(import.DatoOgTid) + "},\n\"orders\": [";
    const char* orderSeparator = "\n";
    for (const PelkoOrdreMap::Entry& entry : batch.orders) {
        const PelkoOrdre& o = *entry.Ordre;
        json += orderSeparator;
        orderSeparator = ",\n";
        json += "{\"OrdreNr\": " + std::to_string(o.OrdreNr) +
                ", \"MedarbNr\": " + std::to_string(o.MedarbNr) +
                ", \"Type\": " + std::to_string(o.Type) +
                ", \"AutofaktDate\": " + Time(o.AutofaktDate) +
                ", \"StartDate\": " + Time(o.StartDate) + ", \"EndDate\": " + Time(o.EndDate) +
                ", \"KundeOrdreRef\": " + Quote(o.KundeOrdreRef) +
                ", \"KundeBestillingsNr\": " + Quote(o.KundeBestillingsNr) +
                ", \"KundeProsjektNr\": " + Quote(o.KundeProsjektNr) + ", \"Kunde\": ";
        if (const auto& k = o.Kunde) {
            json += "{\"KundeNr\": " + std::to_string(k->KundeNr) +
                    ", \"Navn\": " + Quote(k->Navn) + ", \"Adresse1\": " + Quote(k->Adresse1) +
                    ", \"Adresse2\": " + Quote(k->Adresse2) + ", \"PostNr\": " + Quote(k->PostNr) +
                    ", \"PostSted\": " + Quote(k->PostSted) + ", \"OrgNr\": " + Quote(k->OrgNr) +
                    "}";
        } else {
            json += "null";
        }
        json += ", \"Items\": [";
        const char* itemSeparator = "";
        for (const auto& i : *entry.Items) {
            json += itemSeparator;
            itemSeparator = ", ";
            json += std::string("{\"PostType\": \"") + static_cast<char>(i->PostType) +
                    "\", \"MedarbNr\": " + std::to_string(i->MedarbNr) +
                    ", \"VareNr\": " + Quote(i->VareNr) + ", \"PunktNr\": " + Quote(i->PunktNr) +
                    ", \"LagerId\": " + std::to_string(i->LagerId) +
                    ", \"Antall\": " + Number(i->Antall) +
                    ", \"KundeLinjeRef\": " + Quote(i->KundeLinjeRef) +
                    ", \"Beskrivelse\": " + Quote(i->Beskrivelse) +
                    ", \"Enhet\": " + Quote(i->Enhet) + ", \"Pris\": " + Number(i->Pris) +
                    ", \"RabattFaktor\": " + Number(i->RabattFaktor) +
                    ", \"Dato\": " + Time(i->Dato) + ", \"Notat\": " + Quote(i->Notat) + "}";
        }
        json += "]}";
    }
    return json + "\n]}\n";
}

struct Figures {
    int tried = 0, returned = 0, refused = 0;
};

// Imports batches into dir, the tool run with toolOptions, until the disk
// has refused kRefusalsAfterFull of them, calls makeRoom, imports one more,
// and checks what is stored.
void ImportUntilFull(const std::filesystem::path& dir, const std::filesystem::path& batchDir,
                     const ChildOptions& toolOptions, const std::function<void()>& makeRoom,
                     const char* name) {
    std::set<BatchId> stored;
    Figures figures;
    auto import = [&](BatchId id) {
        const auto file = batchDir / (BatchName(id) + ".json");
        WriteFile(file, BatchJson(MakeBatch(id)));
        const auto result = RunProgram({kTool, "import", dir.string(), file.string()}, toolOptions);
        ++figures.tried;
        if (ExitCode(result.status) == 0) {
            ++figures.returned;
            stored.insert(id);
            return true;
        }
        EXPECT_TRUE(ExitCode(result.status) == 1 || ExitCode(result.status) == 3)
            << BatchName(id) << ": " << DescribeStatus(result.status) << "\n"
            << result.out << result.err;
        ++figures.refused;
        return false;
    };
    int number = 0;
    for (int refusals = 0; refusals < kRefusalsAfterFull && number < kMostImports; ++number) {
        if (!import({1, number, kOrders})) {
            ++refusals;
        }
    }
    ASSERT_GT(figures.refused, 0) << "the disk never filled";
    makeRoom();
    EXPECT_TRUE(import({1, number, kOrders})) << "the import after room was made";

    const StoredVerdict verdict = CheckStored(dir, stored);
    std::string problems;
    for (const std::string& problem : verdict.problems) {
        problems += "\n  " + problem;
    }
    EXPECT_TRUE(problems.empty()) << name << ":" << problems;
    std::printf(
        "%s: imports tried %d, exited 0 %d, refused %d; batches lost %d, partial %d, refused "
        "but stored %zu\n",
        name, figures.tried, figures.returned, figures.refused, verdict.lost, verdict.partial,
        verdict.found.size() > stored.size() ? verdict.found.size() - stored.size() : 0);
}

TEST(FullDiskTest, ImportsOntoAFullTmpfsAreStoredWholeOrNotAtAll) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "mounting a tmpfs needs root; the file-size limit test covers the rest";
    }
    TempDir temp;
    const auto mountPoint = temp.path() / "disk";
    std::filesystem::create_directory(mountPoint);
    if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m") != 0) {
        ASSERT_EQ(errno, EPERM) << std::strerror(errno);
        GTEST_SKIP() << "this root may not mount; the file-size limit test covers the rest";
    }
    struct Unmount {
        std::filesystem::path path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{mountPoint};

    const auto dir = mountPoint / "db";
    tavlek::CreateDatabaseDirectory(dir);
    ImportUntilFull(
        dir, temp.path(), ChildOptions{},
        [&] {
            EXPECT_EQ(::mount(nullptr, mountPoint.c_str(), nullptr, MS_REMOUNT, "size=16m"), 0)
                << std::strerror(errno);
        },
        "tmpfs of 1 MiB");
}

TEST(FullDiskTest, ImportsUnderAFileSizeLimitAreStoredWholeOrNotAtAll) {
    TempDir temp;
    const auto dir = temp.path() / "db";
    tavlek::CreateDatabaseDirectory(dir);
    // The tool neither dies of SIGXFSZ nor needs to handle it: it starts with
    // the signal ignored (which stays so across exec), and a write past the
    // limit then fails (EFBIG).
    ChildOptions limited;
    limited.fileSizeLimit = 512 * 1024;
    limited.ignoredSignals = {SIGXFSZ};
    ImportUntilFull(
        dir, temp.path(), limited, [&] { limited.fileSizeLimit.reset(); },
        "file-size limit of 512 KiB");
}

}  // namespace
}  // namespace fault
