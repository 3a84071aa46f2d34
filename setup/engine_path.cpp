/*
 * Turns UTF-8 names and paths into the Windows-1252 bytes the engine's C calls take, and opens a
 * directory's database with them. EnginePath makes a path absolute through AbsolutePath and
 * encodes it through ToCodePage, so a path that cannot be encoded throws before any engine call
 * sees it. OpenDirectoryDatabase builds on both and reports engine failures as a status instead.
 */
#include "engine_path.h"

#include <optional>
#include <utility>

#include "tavlek/database_directory.h"
#include "tavlek/directory_layout.h"
#include "tavlek/error.h"
#include "tavlek/text.h"

namespace tavlek {

std::string ToCodePage(std::string_view utf8, const std::string& what) {
    if (!text::IsValidUtf8(utf8)) {
        throw ArgumentError(what + " is not valid UTF-8");
    }
    std::optional<std::string> bytes = text::EncodeWindows1252Exactly(text::Utf8ToUtf16(utf8));
    if (!bytes || bytes->find('\0') != std::string::npos) {
        throw ArgumentError(what + " holds characters the database code page lacks");
    }
    return std::move(*bytes);
}

std::filesystem::path AbsolutePath(const std::filesystem::path& path) {
    std::filesystem::path absolute = std::filesystem::absolute(path).lexically_normal();
    // A trailing '/' shows as an empty file name: "/srv/db/" becomes "/srv/db". The root "/" has
    // no relative part and stays as it is.
    if (!absolute.has_filename() && absolute.has_relative_path()) {
        absolute = absolute.parent_path();
    }
    return absolute;
}

std::string EnginePath(const std::filesystem::path& path) {
    return ToCodePage(AbsolutePath(path).string(), "the path " + path.string());
}

std::int32_t OpenDirectoryDatabase(TASK* task, const std::filesystem::path& dir, const char* mode,
                                   const char* userId, const char** failedCall) {
    const std::string dataDir = EnginePath(dir / directory::kDataDirectory) + "/";
    const std::string name = dataDir + std::string(directory::kDatabaseName);
    // call is set before each step, so on failure it names the one that failed; on success
    // *failedCall is left untouched.
    const char* call = "d_dbfpathA";
    std::int32_t status = d_dbfpathA(dataDir.c_str(), task);
    if (status == S_OKAY && userId != nullptr) {
        call = "d_checkidA";
        status = d_checkidA(userId, task);
    }
    if (status == S_OKAY) {
        call = "d_openA";
        status = d_openA(name.c_str(), mode, task);
    }
    if (status != S_OKAY && failedCall != nullptr) {
        *failedCall = call;
    }
    return status;
}

}  // namespace tavlek
