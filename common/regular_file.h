// The check that an open descriptor is a regular file, for the readers and
// writers that open their file without blocking, so that a FIFO or a device
// given in its place is refused rather than waited on or read for ever.
//
// Thread-safe: no state.
#pragma once

#include <filesystem>
#include <string>

#include "file_descriptor.h"

namespace tavlek {

// Raises tavlek::FileError(what, path, ...) unless file is open on a regular
// file: with the reason of a failed fstat, or "not a regular file".
void RequireRegularFile(const FileDescriptor& file, const std::string& what,
                        const std::filesystem::path& path);

}  // namespace tavlek
