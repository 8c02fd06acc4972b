#pragma once

#include <filesystem>
#include <string>

namespace apptest {

// A fresh directory under the system's temporary directory, removed with its content.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return dir; }
    std::string str() const { return dir.string(); }
    // Writes text to the file at relative (creating its directories).
    void write(const std::string& relative, const std::string& text) const;
    static void write_file(const std::filesystem::path& file, const std::string& text);

private:
    std::filesystem::path dir;
};

}  // namespace apptest
