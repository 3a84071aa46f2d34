// The bearer tokens that a request must show (Authorization: Bearer TOKEN)
// when the server is started with a tokens file: one token a line, blank
// lines and the white space around a token ignored. The file must be a
// regular file that only its owner may read or write (mode 0600 or
// stricter), as it holds secrets. A token is compared in constant time:
// its SHA-256 digest against every kept digest, all of them each time, so
// the time taken tells neither which token nor how much of one matched.
//
// Thread-safe once made: Accepts only reads.
#pragma once

#include <array>
#include <filesystem>
#include <string_view>
#include <vector>

namespace tavlek::intake {

class BearerTokens {
  public:
    // Raises tavlek::FileError when the file cannot be read, is not a
    // regular file, may be read or written by others than its owner, or
    // holds no token.
    explicit BearerTokens(const std::filesystem::path& file);

    // Whether an Authorization header's value shows one of the tokens.
    bool Accepts(std::string_view authorization) const;

  private:
    using Digest = std::array<unsigned char, 32>;
    static Digest DigestOf(std::string_view token);

    std::vector<Digest> m_Digests;
};

}  // namespace tavlek::intake
