/*
 * Makes a uniquely named directory under the system temporary directory and removes it, with
 * everything inside, on destruction. Copying is deleted so that only one object removes it.
 */
#pragma once

// A fresh directory under the system's temporary directory, removed with its files.

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

class scratch_dir {
public:
    scratch_dir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "mervale-test-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in the buffer itself, so pattern then holds the path it
        // created.
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp");
        root = pattern;
    }
    ~scratch_dir() {
        std::error_code ignored;
        // The error_code overload is used, so a failed removal does not throw out of the
        // destructor.
        std::filesystem::remove_all(root, ignored);
    }
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;

    // Only builds a path inside the directory and creates no file.
    std::string file(const std::string& name) const { return (root / name).string(); }

private:
    std::filesystem::path root;
};
