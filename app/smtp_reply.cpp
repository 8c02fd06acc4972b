#include "app/smtp_reply.h"

#include <cstdio>

namespace smtp {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

ReplyParser::state ReplyParser::add_line(const std::string& line) {
    received.push_back(line);
    // Reply-code: %x32-35 %x30-35 %x30-39; preliminary 1yz codes are tolerated (skipped by
    // the reader), so the first digit may be 1 to 5.
    if (line.size() < 3 || line.size() > max_line_length || line[0] < '1' || line[0] > '5' ||
        line[1] < '0' || line[1] > '5' || !is_digit(line[2]))
        return state::malformed;
    if (line.size() > 3 && line[3] != ' ' && line[3] != '-')
        return state::malformed;
    const unsigned code = (line[0] - '0') * 100u + (line[1] - '0') * 10u + (line[2] - '0');
    if (received.size() > 1 && code != reply_code)
        return state::malformed;
    reply_code = code;
    if (line.size() > 3 && line[3] == '-')
        return received.size() < max_reply_lines ? state::more : state::malformed;
    return state::done;
}

void ReplyParser::reset() {
    reply_code = 0;
    received.clear();
}

std::string harmless(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace smtp
