/*
 * Makes a uniquely named directory under the system's temporary directory with mkdtemp, which
 * fills in the XXXXXX of the pattern in place. The destructor removes the directory and all it
 * holds, ignoring errors.
 */
#include "temp_dir.h"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>

namespace apptest {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "mervale-test.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

void TempDir::write(const std::string& relative, const std::string& text) const {
    const std::filesystem::path file = dir / relative;
    std::filesystem::create_directories(file.parent_path());
    write_file(file, text);
}

void TempDir::write_file(const std::filesystem::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    // The stream is checked after writing, so a failure to open or to write both end in the
    // exception.
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace apptest
