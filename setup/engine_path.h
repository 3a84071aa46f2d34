// The form of a path that the engine's C calls take: the path's text in the
// database code page (Windows-1252), '/' as separator.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tavlek {

// Raises ArgumentError when the UTF-8 text is not valid or holds a character
// that the code page lacks (or a NUL): the engine would be handed another name.
// what names the text in the message.
std::string ToCodePage(std::string_view utf8, const std::string& what);

// The absolute, normalised form of path, without a final '/'.
std::filesystem::path AbsolutePath(const std::filesystem::path& path);

// The absolute, normalised form of path in the code page, without a final '/'.
std::string EnginePath(const std::filesystem::path& path);

}  // namespace tavlek
