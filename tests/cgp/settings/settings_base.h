#pragma once

// A mail server base directory for the tests: a fresh temporary directory that becomes the
// process's working directory on first use and stays so until the test program ends (the
// server's domain name is read from it once per process). It holds
// Settings/Main.settings with the domain name "Main.Example"; each test writes the other
// settings files it needs through the helpers below.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "temp_dir.h"

namespace settings_test {

class ServerBase {
public:
    ServerBase() { std::filesystem::current_path(root); }
    // Leaves the directory before it is removed.
    ~ServerBase() {
        std::error_code ignored;
        std::filesystem::current_path("/", ignored);
    }
    ServerBase(const ServerBase&) = delete;
    ServerBase& operator=(const ServerBase&) = delete;

    test_support::TempDir dir;
    std::string root{dir.path()};
};

// The base directory, set up and entered on first use.
inline ServerBase& base() {
    static ServerBase instance;
    static const bool main_settings = [] {
        std::filesystem::create_directories("Settings");
        std::ofstream("Settings/Main.settings") << "{\n  DomainName = Main.Example;\n}\n";
        return true;
    }();
    (void)main_settings;
    return instance;
}

// Writes a file below the working directory, creating its directories.
inline void put(const std::string& path, const std::string& content) {
    const std::filesystem::path file(path);
    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
    test_support::write_file(path, content);
}

inline void make_dir(const std::string& path) { std::filesystem::create_directories(path); }

inline void remove(const std::string& path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

// Sets a file's access and modification times, so that a change is seen (or not) whatever
// the clock's granularity.
inline void set_mtime(const std::string& path, std::time_t when, long nanoseconds = 0) {
    const timespec times[2] = {{when, nanoseconds}, {when, nanoseconds}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
        throw std::runtime_error("cannot set the time of " + path);
}

// Paths that exist but cannot be read as files.
enum class unreadable {
    socket,      // no one, root included, can open it
    fifo,        // no writer: opening it or reading it would wait for ever
    read_error,  // a link to /proc/self/mem: a regular file that opens, but reading its start fails
};

inline const char* name_of(unreadable kind) {
    switch (kind) {
        case unreadable::socket:
            return "socket";
        case unreadable::fifo:
            return "FIFO";
        case unreadable::read_error:
            return "read error";
    }
    return "?";
}

// Replaces whatever stands at path (a path of fewer than 108 bytes) by such a path.
inline void make_unreadable(const std::string& path, unreadable kind) {
    remove(path);
    bool made = false;
    if (kind == unreadable::socket) {
        const int unix_socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        made = unix_socket >= 0 &&
               ::bind(unix_socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        if (unix_socket >= 0) ::close(unix_socket);
    } else if (kind == unreadable::fifo) {
        made = ::mkfifo(path.c_str(), 0600) == 0;
    } else {
        made = ::symlink("/proc/self/mem", path.c_str()) == 0;
    }
    if (!made) throw std::runtime_error(std::string("cannot make a ") + name_of(kind) + " at " + path);
}

}  // namespace settings_test
