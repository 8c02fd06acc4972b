/*
 * Wraps POSIX calls (access, stat, fstat, open, write, close, rename, unlink, getcwd) so that each
 * failure shows as false, -1 or an empty string instead of an error. The path helpers build on one
 * another: directory_of works on a normalize_path copy, and absolute_path joins the working
 * directory and a relative path.
 */
#include "lar/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lar/ofstream.h"

namespace lar {

namespace {

constexpr mode_t creation_mode = 0666;

}  // namespace

// access follows links, and is_directory stats the path again, so a link to a directory counts as
// no file.
bool file_exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0 && !is_directory(path); }

bool is_directory(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool is_readable(const std::string& path) { return ::access(path.c_str(), R_OK) == 0; }

bool is_writable(const std::string& path) {
    if (!is_readable(path)) {
        return false;
    }
    // Append mode leaves existing content untouched when opened; the readability check above keeps
    // a missing path from ever reaching this open.
    const ofstream probe(path, std::ios_base::out | std::ios_base::binary | std::ios_base::app);
    return probe.is_open();
}

int file_size(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return -1;
    }
    return static_cast<int>(info.st_size);
}

std::time_t file_mtime(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return -1;
    }
    return info.st_mtime;
}

int file_size(std::FILE* stream) {
    struct stat info {};
    // The null check must come first, since fileno needs a real stream.
    if (stream == nullptr || ::fstat(::fileno(stream), &info) != 0) {
        return -1;
    }
    return static_cast<int>(info.st_size);
}

std::time_t file_mtime(std::FILE* stream) {
    struct stat info {};
    if (stream == nullptr || ::fstat(::fileno(stream), &info) != 0) {
        return -1;
    }
    return info.st_mtime;
}

int open_file(const std::string& path, int flags) { return ::open(path.c_str(), flags, creation_mode); }

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        // An interrupted write is retried with the same bytes; a write that takes nothing counts
        // as failure so that the loop cannot spin forever.
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        // A short write moves on: with size 10 and 4 written, data advances 4 and 6 bytes remain.
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

int close_file(int descriptor) { return ::close(descriptor); }

bool rename_file(const std::string& from, const std::string& to) { return ::rename(from.c_str(), to.c_str()) == 0; }

bool remove_file(const std::string& path) { return ::unlink(path.c_str()) == 0; }

std::string& normalize_path(std::string& path) {
    for (char& c : path) {
        if (c == '\\') {
            c = '/';
        }
    }
    return path;
}

std::string directory_of(const std::string& path) {
    std::string normal = path;
    normalize_path(normal);
    const auto slash = normal.rfind('/');
    if (slash == std::string::npos) {
        // "a.txt" gives "./"; "dir\\a.txt" is normalised first and gives "dir/".
        return "./";
    }
    return normal.substr(0, slash + 1);
}

std::string absolute_path(const std::string& path) {
    if (!path.empty() && path[0] == '/') {
        return path;
    }
    std::array<char, absolute_path_limit> cwd{};
    if (::getcwd(cwd.data(), cwd.size()) == nullptr) {
        return {};
    }
    const std::size_t cwd_length = std::strlen(cwd.data());
    // The 2 covers the joining "/" and the terminating byte: a 1000-byte directory with a 23-byte
    // path needs 1025 and is refused.
    if (cwd_length == 0 || cwd_length + path.size() + 2 > absolute_path_limit) {
        return {};
    }
    std::string result(cwd.data(), cwd_length);
    result += '/';
    result += path;
    return result;
}

}  // namespace lar
