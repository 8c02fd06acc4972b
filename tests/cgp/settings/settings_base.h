#pragma once

// A mail server base directory for the tests: a fresh temporary directory that becomes the
// process's working directory on first use and stays so until the test program ends (the
// server's domain name is read from it once per process). It holds
// Settings/Main.settings with the domain name "Main.Example"; each test writes the other
// settings files it needs through the helpers below.

#include <sys/stat.h>
#include <utime.h>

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

// Sets a file's modification time, so that a change is seen whatever the clock's
// granularity.
inline void set_mtime(const std::string& path, std::time_t when) {
    struct utimbuf times {};
    times.actime = when;
    times.modtime = when;
    if (::utime(path.c_str(), &times) != 0) throw std::runtime_error("cannot set the time of " + path);
}

}  // namespace settings_test
