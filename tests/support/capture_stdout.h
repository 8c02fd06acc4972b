#pragma once

// What a call writes straight to descriptor 1 (not only through std::cout), for code that
// prints its own diagnostics.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "temp_dir.h"

namespace test_support {

// Runs work with descriptor 1 sent to a scratch file and returns what was written there.
inline std::string capture_stdout(const std::function<void()>& work) {
    TempDir dir;
    const std::string path = dir.file("stdout");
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

}  // namespace test_support
