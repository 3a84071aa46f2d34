// The pieces of a SQLite VFS that wraps the process's default one and passes
// every call on to it, for the tests and benchmarks that watch or change
// what SQLite asks of the disk. A wrapper's file begins with PassThroughFile
// (a struct of its own may derive from it), and the default VFS's own file
// lies in the memory right after the wrapper's struct. The wrapping VFS is a
// copy of the default one with its own name, file size and xOpen (and
// whatever else the wrapper replaces), so the default's functions serve it
// unchanged.
//
// Thread-safe as the default VFS is: the pieces keep no state.
#pragma once

#include <sqlite3.h>

#include <cstddef>

namespace tavlek::testing {

struct PassThroughFile {
    sqlite3_file base;
    sqlite3_file* real;  // the default VFS's file
};

// A wrapper's file as its PassThroughFile.
inline PassThroughFile* AsPassThrough(sqlite3_file* file) {
    return reinterpret_cast<PassThroughFile*>(file);
}

// The VFS that is wrapped: SQLite's default as it was when first asked,
// which every wrapper's maker asks before it registers the wrapper. Raises
// std::runtime_error when there is none or it lacks version 3 of the methods.
sqlite3_vfs* DefaultVfs();

// Methods (version 3) that pass every call on to the real file; a wrapper
// copies them and replaces those it watches.
const sqlite3_io_methods& PassThroughMethods();

// DefaultVfs() copied under name, for files of fileSize bytes of their own,
// opened by open.
sqlite3_vfs WrapDefaultVfs(const char* name, std::size_t fileSize,
                           int (*open)(sqlite3_vfs*, sqlite3_filename, sqlite3_file*, int, int*));

// For a wrapper's xOpen: opens the real file behind file, whose own struct
// takes fileSize bytes, on the default VFS, and gives file methods once the
// real file has methods (SQLite closes a file whose methods are set even
// when the open failed).
int OpenRealFile(sqlite3_filename name, sqlite3_file* file, std::size_t fileSize, int flags,
                 int* outFlags, const sqlite3_io_methods& methods);

}  // namespace tavlek::testing
