#pragma once

// Reads the helper protocol's request lines from a file descriptor (standard input).

#include <cstddef>
#include <string>

#include "lar/noncopyable.h"

namespace cgp {

// Splits the bytes of a descriptor into lines. A line ends at LF or at CR; the other member
// of a CR LF or LF CR pair is taken with the terminator only when it has already arrived:
// the reader never waits for input once it has read a terminator, so a peer that writes a
// bare CR is answered at once. Text after the last terminator is the last line. A line has
// no length limit of its own.
//
// Owns only its buffer; the descriptor stays open and belongs to the caller. One thread.
class LineReader : lar::noncopyable {
public:
    explicit LineReader(int descriptor) : descriptor(descriptor) {}

    // The next line, without its terminator, into line. False at end of input (or on a read
    // error) before any byte of a line.
    bool next(std::string& line);

private:
    // Reads what is available into the buffer; waits for it only when wait is true. False
    // when nothing was read (end, error, or nothing there without waiting).
    bool fill(bool wait);

    static constexpr std::size_t chunk_size = 4096;

    int descriptor;
    char buffer[chunk_size];
    std::size_t begin = 0;
    std::size_t end = 0;
    bool finished = false;  // end of input or a read error was seen
};

}  // namespace cgp
