#pragma once

// The data-format printer: stream manipulators that write a value in CGP's data format,
// either on one line (as the CLI exchanges values) or indented over several lines (as
// settings files hold them).
//
//     out << Level(0, value, true);

#include <ostream>
#include <string>

#include "cgp/data/data_set.h"
#include "lar/stream_func.h"

namespace cgp {

// The text as the format writes a string: bare when its escaped form is not empty and holds
// only letters, digits, "_" and "."; otherwise escaped and in double quotes.
std::string quote_string(const std::string& text);

}  // namespace cgp

// Writes a value at an indentation level. A value of type none writes nothing, and a
// container leaves out the elements and entries that would write nothing (none values, and
// entries under the empty key), so that what is written always reads back. A data block is
// written as its bytes in base64.
class Level : public lar::ostream_func {
public:
    Level(int level, const cgp::DataSet& value, bool one_line);
    std::ostream& print(std::ostream& out) const override;

    int level;
    cgp::DataSet value;  // shared while the manipulator lives
    bool one_line;
};

// Starts a new line indented two blanks per level; nothing in the one-line form.
class ChangeLine : public lar::ostream_func {
public:
    ChangeLine(int level, bool one_line);
    std::ostream& print(std::ostream& out) const override;

    int level;
    bool one_line;
};
