#pragma once

// Reading the names of a directory, filtered by a wildcard pattern.
//
// A Directory reads the names of one directory, skipping every name that begins with "."
// and, with a pattern, every name that the pattern does not match ("*", "*.*" and the
// empty pattern select every name). A directory that cannot be opened simply has no
// entries. The object owns its open directory stream until it is destroyed; one thread at
// a time. wildcard_match is pure and safe from any thread.

#include <memory>
#include <string>

#include "lar/noncopyable.h"

namespace lar {

// True when name matches pattern: "*" matches any run of bytes (the empty one too), "?"
// exactly one byte, every other byte only itself (case-sensitive).
bool wildcard_match(const char* pattern, const char* name);

class Directory : public noncopyable {
public:
    explicit Directory(const std::string& path);
    Directory(const std::string& path, const std::string& pattern);
    ~Directory();

    // Moves to the next wanted entry; false at the end (and after it, until rewind) or when
    // the directory is not open.
    bool next();
    // The current entry's name; empty before the first next, after rewind and at the end.
    std::string name() const;
    // Forgets the current entry and starts over.
    void rewind();

private:
    struct record;
    std::unique_ptr<record> state;
};

}  // namespace lar
