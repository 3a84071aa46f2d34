// Where a JSON syntax error is, as a reader of the file counts: the parser
// reports the byte position of the last byte it read.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavlek::batchfile {

struct JsonPosition {
    std::size_t line;    // from 1
    std::size_t column;  // from 1, in characters (UTF-8 sequences) of the line
};

// The line and column of the byte at 1-based position byte of text; a
// position past the end names the place just after the last byte.
JsonPosition PositionOfByte(std::string_view text, std::size_t byte);

// The parser's own reason from its message, without its prefix and position.
std::string ParseErrorReason(std::string_view message);

}  // namespace tavlek::batchfile
