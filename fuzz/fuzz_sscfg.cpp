// Fuzzes the SS.CFG reader: each input is written as the SS.CFG of a scratch
// database directory and read with Tavlek::ReadSscfg. Whatever the bytes, the
// reader returns; for plain ASCII input its answer must be that of the file's
// rule: true exactly when some line (ended by CR, LF or CR LF) has its last
// '=' after the first position and the part before it is LOCKNAME in any case.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "tavlek/dblink.h"
#include "tavlek/text.h"

namespace {

namespace fs = std::filesystem;

void Require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "check failed: %s\n", what);
        std::abort();
    }
}

// The scratch directory of this process, removed with what is in it when
// the process ends normally (as libFuzzer's run does at its time limit).
class ScratchDirectory {
  public:
    ScratchDirectory()
        : m_Path(fs::temp_directory_path() / ("tavlek-fuzz-sscfg-" + std::to_string(::getpid()))) {
        fs::create_directories(m_Path);
    }
    ~ScratchDirectory() {
        std::error_code ignored;
        fs::remove_all(m_Path, ignored);
    }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    const fs::path& path() const { return m_Path; }

  private:
    fs::path m_Path;
};

const fs::path& ScratchDir() {
    static const ScratchDirectory dir;
    return dir.path();
}

bool IsAscii(std::string_view bytes) {
    for (char c : bytes) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            return false;
        }
    }
    return true;
}

bool HasLockNameLine(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view line = text.substr(start, end - start);
        const std::size_t equals = line.rfind('=');
        if (equals != std::string_view::npos && equals > 0) {
            std::string key(line.substr(0, equals));
            for (char& c : key) {
                if (c >= 'a' && c <= 'z') {
                    c = static_cast<char>(c - 'a' + 'A');
                }
            }
            if (key == "LOCKNAME") {
                return true;
            }
        }
        start = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    {
        std::ofstream file(ScratchDir() / "SS.CFG", std::ios::binary | std::ios::trunc);
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        Require(file.good(), "SS.CFG written");
    }
    const tavlek::Text dir = tavlek::text::Utf8ToUtf16(ScratchDir().string());
    const bool found = TavlekDBLink::Tavlek::ReadSscfg(dir);
    if (IsAscii(bytes)) {
        Require(found == HasLockNameLine(bytes), "LOCKNAME found exactly when a line holds it");
    }
    return 0;
}
