#pragma once

// The library's output file stream: opened by its constructor, closed by its destructor.
// Whether the open succeeded shows in the stream state (is_open(), fail()), never by an
// exception. The stream owns its file; it can be neither copied nor moved.

#include <fstream>
#include <ios>
#include <string>

#include "lar/noncopyable.h"

namespace lar {

class ofstream : public std::ofstream, public noncopyable {
public:
    ofstream(const std::string& path, std::ios_base::openmode mode = std::ios_base::out)
        : std::ofstream(path, mode) {}
};

}  // namespace lar
