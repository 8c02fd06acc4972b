#pragma once

// Tests, attributes and small wrappers over the file system for paths given as byte
// strings with "/" as the separator. Nothing here throws: every failure shows in the result.
// No shared state: every function may run in any thread; relative paths are taken from the
// process's working directory.

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <string>

namespace lar {

// The path exists and is not a directory.
bool file_exists(const std::string& path);
// The path (after following links) is a directory.
bool is_directory(const std::string& path);
// The process may read the path.
bool is_readable(const std::string& path);
// The path is readable and can be opened for appending; nothing is written, and a missing
// file is not created (it is not readable).
bool is_writable(const std::string& path);

// Size in bytes, truncated to 32 bits; -1 when the path cannot be examined.
int file_size(const std::string& path);
// Modification time; -1 when the path cannot be examined.
std::time_t file_mtime(const std::string& path);
// The same for an open stream; -1 for a null stream or when fstat fails.
int file_size(std::FILE* stream);
std::time_t file_mtime(std::FILE* stream);

// open(2) with the creation mode 0666; -1 on failure. The caller owns the descriptor.
int open_file(const std::string& path, int flags);
// Writes all size bytes to fd, resuming after short writes and interruptions; false when a
// write fails or takes nothing.
bool write_all(int fd, const char* data, std::size_t size);
// close(2); its result.
int close_file(int descriptor);
bool rename_file(const std::string& from, const std::string& to);
// unlink(2) succeeded.
bool remove_file(const std::string& path);

// Every backslash becomes "/", in place; returns the same string.
std::string& normalize_path(std::string& path);
// Of a normalised copy, everything up to and including the last "/"; "./" when there is none.
std::string directory_of(const std::string& path);
// The path itself when it begins with "/", else the working directory, "/" and the path;
// the empty text when the working directory is unknown or the result would not fit in
// absolute_path_limit bytes.
std::string absolute_path(const std::string& path);
inline constexpr std::size_t absolute_path_limit = 1024;

}  // namespace lar
