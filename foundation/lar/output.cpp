#include "lar/output.h"

#include <iostream>
#include <unordered_map>

namespace lar {

namespace {

struct Repeat {
    std::string text;
    std::uint32_t count = 0;
};

// The repeat table: the last message and its run length per prefix. Like the output lock
// it is never destroyed, so that detached request threads still logging while the process
// exits find it intact.
struct RepeatTable {
    Mutex lock;
    std::unordered_map<std::string, Repeat> by_prefix{100};
};

RepeatTable& repeats() {
    static RepeatTable* const table = new RepeatTable;
    return *table;
}

void drop_trailing_line_breaks(std::string& text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
}

// Answers whether the message is new for its prefix; reports a finished run of repeats.
bool note_message(const std::string& prefix, const std::string& text) {
    RepeatTable& table = repeats();
    ScopedLock guard(&table.lock);
    Repeat& entry = table.by_prefix[prefix];
    if (entry.count > 0 && entry.text == text) {
        ++entry.count;
        return false;
    }
    if (entry.count > 1)
        write_output_line("* " + prefix + ": (Last message repeated " + std::to_string(entry.count) + " times)");
    entry.text = text;
    entry.count = 1;
    return true;
}

}  // namespace

Mutex& output_mutex() {
    static Mutex* const mutex = new Mutex;
    return *mutex;
}

void write_output_line(const std::string& text) {
    ScopedLock guard(&output_mutex());
    std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
    std::cout.put('\n');
    std::cout.flush();
}

outline::~outline() {
    std::string line = text();
    while (!line.empty() && line.back() == '\n') line.pop_back();
    write_output_line(line);
}

logline::~logline() {
    const std::string message = text();
    if (!prefix.empty() && !note_message(prefix, message)) return;

    std::string header = "* ";
    if (number != 0) header += "[" + std::to_string(number) + "] ";
    if (!prefix.empty()) header += prefix + ": ";

    std::string body = message;
    drop_trailing_line_breaks(body);

    std::string line = header;
    line.reserve(header.size() + body.size());
    for (std::size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        if (c != '\r' && c != '\n') {
            line += c;
            continue;
        }
        if (c == '\r' && i + 1 < body.size() && body[i + 1] == '\n') ++i;
        line += '\n';
        line += header;
    }
    write_output_line(line);
}

}  // namespace lar
