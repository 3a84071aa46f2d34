/*
 * Reads the tokens once, at construction, and keeps only their SHA-256 digests for checking later
 * headers. The constructor takes the file's bytes from ReadPrivateFile, which throws unless the
 * opened file passes its checks, then cuts them into lines and trims and digests each. Accepts
 * trims and digests the header's token with the same two helpers, so padding on either side does
 * not matter. An object that was made holds at least one digest.
 */
#include "bearer_tokens.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "tavlek/error.h"

namespace tavlek::intake {
namespace {

constexpr std::string_view kScheme = "Bearer ";
// The carriage return is here so that a file with CRLF line ends gives the same tokens as one with
// LF.
constexpr std::string_view kSpace = " \t\r";
// A tokens file is a few lines; a larger one is not a tokens file.
constexpr off_t kMaxFileBytes = 1 << 20;

std::string_view Trimmed(std::string_view text) {
    const std::size_t first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// The file's bytes, once it has shown itself a regular file of its owner's only.
std::string ReadPrivateFile(const std::filesystem::path& file) {
    // Non-blocking, so that a FIFO given in its place is refused, not waited on.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        throw FileError("cannot open the tokens file", file, errno);
    }
    struct stat status {};
    std::string problem;
    // The checks ask the open descriptor, not the path, so they hold for the very file read below
    // even if the path is replaced meanwhile.
    if (::fstat(fd, &status) != 0) {
        problem = std::string("cannot read its status: ") + std::strerror(errno);
    } else if (!S_ISREG(status.st_mode)) {
        problem = "not a regular file";
    } else if ((status.st_mode & 077) != 0) {
        problem = "others than its owner may read or write it (chmod 600 it)";
    } else if (status.st_size > kMaxFileBytes) {
        problem = "larger than " + std::to_string(kMaxFileBytes) + " bytes";
    }
    std::string bytes;
    if (problem.empty()) {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) {
                bytes.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                if (n < 0) {
                    problem = std::strerror(errno);
                }
                break;
            }
        }
    }
    ::close(fd);
    if (!problem.empty()) {
        throw FileError("cannot use the tokens file", file, problem);
    }
    return bytes;
}

}  // namespace

BearerTokens::BearerTokens(const std::filesystem::path& file) {
    const std::string bytes = ReadPrivateFile(file);
    std::string_view rest = bytes;
    while (!rest.empty()) {
        // With no newline left, end becomes the rest's length. For "ab\ncd" the first turn takes 2
        // bytes and drops 3; the second has end 2 and drops min(3, 2) = 2, as remove_prefix must
        // not pass the end.
        const std::size_t end = std::min(rest.find('\n'), rest.size());
        if (const std::string_view token = Trimmed(rest.substr(0, end)); !token.empty()) {
            m_Digests.push_back(DigestOf(token));
        }
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    if (m_Digests.empty()) {
        throw FileError("cannot use the tokens file", file, "it holds no token");
    }
}

bool BearerTokens::Accepts(std::string_view authorization) const {
    if (!authorization.starts_with(kScheme)) {
        return false;
    }
    // An empty token is digested too but matches no line, since blank lines are not kept.
    const Digest given = DigestOf(Trimmed(authorization.substr(kScheme.size())));
    bool accepted = false;
    for (const Digest& digest : m_Digests) {
        accepted |= CRYPTO_memcmp(digest.data(), given.data(), given.size()) == 0;
    }
    return accepted;
}

BearerTokens::Digest BearerTokens::DigestOf(std::string_view token) {
    Digest digest{};
    SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest.data());
    return digest;
}

}  // namespace tavlek::intake
