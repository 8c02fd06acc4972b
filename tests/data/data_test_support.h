#pragma once

// Helpers of the data-format tests: scratch files and the capture of what a call writes
// straight to standard output.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cgp/data_set.h"

namespace data_test {

// Builders of values for the tables of cases.
inline cgp::DataSet array_of(std::vector<cgp::DataSet> items) {
    cgp::DataSet array(cgp::type_array);
    array->elements = std::move(items);
    return array;
}

inline cgp::DataSet dictionary_of(std::vector<std::pair<std::string, cgp::DataSet>> items) {
    cgp::DataSet dictionary(cgp::type_dictionary);
    for (auto& [key, value] : items) dictionary->entries.emplace(key, value);
    return dictionary;
}

inline cgp::DataSet block_of(const std::string& bytes) {
    cgp::DataSet block(cgp::type_data_block);
    block->text = bytes;
    return block;
}

// A file in a fresh temporary directory, removed with the fixture.
class ScratchDir {
public:
    ScratchDir() {
        char pattern[] = "/tmp/data_test.XXXXXX";
        const char* made = ::mkdtemp(pattern);
        path = made != nullptr ? made : "/tmp";
    }
    ~ScratchDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    std::string file(const std::string& name, const std::string& content) const {
        const std::string full = path + "/" + name;
        std::ofstream(full, std::ios::binary) << content;
        return full;
    }
    std::string name(const std::string& name) const { return path + "/" + name; }

    std::string path;
};

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs work with descriptor 1 sent to a scratch file and returns what was written there.
inline std::string capture_stdout(const std::function<void()>& work) {
    ScratchDir dir;
    const std::string path = dir.name("stdout");
    std::fflush(stdout);
    const int saved = ::dup(1);
    const int target = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(target, 1);
    ::close(target);
    work();
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    return read_file(path);
}

}  // namespace data_test
