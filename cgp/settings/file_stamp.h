#pragma once

// What tells one version of a settings file from the next: its modification time to the
// nanosecond, and its size. Whole seconds alone miss a file rewritten within the second of
// the last load; the size tells such a rewrite even where the file system keeps coarse times.

#include <sys/types.h>

#include <ctime>
#include <string>

namespace cgp {

struct file_stamp {
    std::time_t seconds = 0;
    long nanoseconds = 0;
    off_t size = -1;  // -1: no file; no file that exists has this stamp

    bool exists() const { return size >= 0; }
    friend bool operator==(const file_stamp&, const file_stamp&) = default;
};

// The stamp of the file at path (links followed); the stamp of no file when the path cannot
// be examined.
file_stamp stamp_of(const std::string& path);

}  // namespace cgp
