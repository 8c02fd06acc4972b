#pragma once

// The one parser of CGP's data format, CGP's router table and WSSP page templates.
//
// All scanner and parser state is process-wide, so every parse holds cgparser_mutex() for
// its whole run: parses from different threads run one after the other. Grammar actions run
// inside that lock on the parsing thread and must not start another parse.

#include <string>

#include "lar/mutex.h"

// The language of one parse; it selects the scanner's start condition.
enum cgparser_mode : int {
    cgparser_mode_page = 0,    // WSSP page template
    cgparser_mode_router = 1,  // router table file
    cgparser_mode_data = 2,    // CGP data format
};

// Parses the whole text (its length counts, not a NUL); true when the grammar accepted it.
// Never writes an error line. Any mode other than the three above gives false at once.
bool cgparser_parse_string(const std::string& text, cgparser_mode mode);

// Parses the file to its end; true when the grammar accepted it. A syntax error writes one
// line straight to standard output:
//     * while parsing "<path>" file: syntax error : near "<token>" (<line>:<column>)
// Only a regular file is opened. A path that is something else (a FIFO, a device, a
// directory), a file that cannot be opened and a file that cannot be read to its end give
// false without an error line, and no other input is ever read in place of the file.
bool cgparser_parse_file(const std::string& path, cgparser_mode mode);

// The parser lock (recursive). Lives until the process ends.
lar::SimpleMutex& cgparser_mutex();

// The parser's token source: the scanner's next token, except that in router mode the end of
// the input is announced by one line-end token before the end itself.
int cgparser_next_token();

// The syntax-error line (nothing for a text parse).
void cgparser_error(const char* message);
