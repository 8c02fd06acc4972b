#pragma once

// Lines on standard output, the channel to the mail server. Replies and log lines share
// it, so each line is assembled privately and written whole, under one process-wide lock,
// when the line object is destroyed at the end of the statement that built it:
//
//     lar::outline() << seq << " OK";
//     lar::logline(seq) << "Thread processing started";

#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>

#include "lar/mutex.h"

namespace lar {

// An output stream over a private string buffer.
class ostream_base : public std::ostream {
public:
    ostream_base() : std::ostream(nullptr), buffer(std::ios::out) { rdbuf(&buffer); }
    ~ostream_base() override = default;

protected:
    std::string text() const { return buffer.str(); }

private:
    std::stringbuf buffer;
};

// One line of standard output: trailing line feeds are dropped and exactly one is added.
class outline : public ostream_base {
public:
    outline() = default;
    ~outline() override;
};

// One log line: "* ", then "[number] " when number is not 0, then "prefix: " when a prefix
// is set, then the text. Every inner line break (LF, CR or CR LF) starts a new line with
// the same header, so no text, however it came, can start an output line without "* ".
// Under a prefix, a message equal to the previous one of that prefix is only counted; the
// count is reported before the next different message of that prefix.
class logline : public ostream_base {
public:
    logline() = default;
    explicit logline(std::uint32_t number) : number(number) {}
    explicit logline(std::string prefix) : prefix(std::move(prefix)) {}
    logline(std::uint32_t number, std::string prefix) : prefix(std::move(prefix)), number(number) {}
    ~logline() override;

private:
    std::string prefix;
    std::uint32_t number = 0;
};

// Held while one line is written and flushed; nothing else is locked under it.
Mutex& output_mutex();

// Writes text and one line feed to standard output under output_mutex(), then flushes.
void write_output_line(const std::string& text);

}  // namespace lar
