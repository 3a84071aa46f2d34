/*
 * Ties a directory to an object's life and moves whole files in binary mode, so that no byte is
 * translated.
 */
#include "temp_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace tavlek::testing {

TempDir::TempDir(const std::filesystem::path& parent) {
    std::string pattern = (parent / "tavlek-XXXXXX").string();
    // mkdtemp writes the name it chose over the X's in pattern itself.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a temporary directory in " + parent.string() + ": " +
                                 std::strerror(errno));
    }
    m_Path = pattern;
}

TempDir::~TempDir() {
    // The overload with an error code reports a failed removal there, where a throw would end the
    // process.
    std::error_code ignored;
    std::filesystem::remove_all(m_Path, ignored);
}

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    // Closing flushes the buffer, so a write that fails only then is still caught below.
    out.close();
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

}  // namespace tavlek::testing
