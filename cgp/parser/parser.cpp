#include "cgp/parser/parser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "cgp/data/data_builders.h"
#include "cgp/parser/parser_state.h"
#include "cgp/parser/parser_tokens.h"
#include "cgp/wssp/wssp_node.h"

namespace cgp::parser_detail {

parse_state& state() {
    // Never destroyed, like the lock that guards it.
    static parse_state* const current = new parse_state;
    return *current;
}

namespace {

// The start condition that begins a parse in each mode; -1 for a mode that does not exist.
int start_condition_of(cgparser_mode mode) {
    switch (mode) {
        case cgparser_mode_page:
            return sc_page_text;
        case cgparser_mode_router:
            return sc_router;
        case cgparser_mode_data:
            return sc_data;
    }
    return -1;
}

// Returns the scanner and the shared state to idle at the end of a parse, however it ends
// (an action may throw std::bad_alloc).
class ParseCleanup {
public:
    ParseCleanup() = default;
    ParseCleanup(const ParseCleanup&) = delete;
    ParseCleanup& operator=(const ParseCleanup&) = delete;
    ~ParseCleanup() {
        scanner_reset();
        parse_state& current = state();
        if (current.file != nullptr) std::fclose(current.file);
        current = parse_state{};
    }
};

// Runs one parse over the input already set up.
bool run_parser() {
    ParseCleanup cleanup;
    return cgparser_parse() == 0;
}

bool is_regular(const struct stat& info) { return S_ISREG(info.st_mode); }

// Clears O_NONBLOCK again, so that the reads behave as those of any opened file.
bool reads_blocking(int descriptor) {
    const int flags = ::fcntl(descriptor, F_GETFL);
    return flags >= 0 && ::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// Opens path for reading only when it is a regular file. Opening or reading a FIFO, a device
// or a socket may wait for ever, with the parser lock and its callers' locks held. The test
// before the open spares such a path the open itself; the test of the open descriptor catches
// one swapped in between, whose open O_NONBLOCK keeps from waiting.
std::FILE* open_regular_file(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !is_regular(info)) return nullptr;
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) return nullptr;
    std::FILE* file = nullptr;
    if (::fstat(descriptor, &info) == 0 && is_regular(info) && reads_blocking(descriptor))
        file = ::fdopen(descriptor, "r");
    if (file == nullptr) ::close(descriptor);
    return file;
}

void reset_counters(parse_state& current) {
    current.line = 0;
    current.column = 0;
    current.line_end_sent = false;
    current.at_end = false;
    current.read_failed = false;
}

}  // namespace

}  // namespace cgp::parser_detail

using namespace cgp::parser_detail;

lar::SimpleMutex& cgparser_mutex() {
    // Never destroyed: a detached thread may still be parsing while the process exits.
    static lar::SimpleMutex* const mutex = new lar::SimpleMutex;
    return *mutex;
}

namespace {

// What one parse holds from its start to its end. The data-format actions fill the loader's
// value table, so its lock comes first, also when a parse is run directly rather than by a
// load (the lock is recursive); then the parser lock. A page parsed outside a page load
// leaves no nodes behind. The shared state's counters start afresh.
class ParseScope {
public:
    explicit ParseScope(cgparser_mode mode)
        : table_guard(&cgp::parse_values_mutex(), mode == cgparser_mode_data),
          parser_guard(&cgparser_mutex()),
          stray_page_nodes(mode == cgparser_mode_page) {
        reset_counters(state());
    }
    ParseScope(const ParseScope&) = delete;
    ParseScope& operator=(const ParseScope&) = delete;

private:
    lar::ScopedLock table_guard;
    lar::ScopedLock parser_guard;
    cgp::wssp_stray_nodes_scope stray_page_nodes;
};

}  // namespace

bool cgparser_parse_string(const std::string& text, cgparser_mode mode) {
    ParseScope scope(mode);
    parse_state& current = state();
    current.text = text.data();
    current.text_left = text.size();
    current.file = nullptr;
    current.quiet = true;
    const int condition = start_condition_of(mode);
    if (condition < 0) {
        current = parse_state{};
        return false;
    }
    scanner_begin(condition);
    current.source_name = "string";
    return run_parser();
}

bool cgparser_parse_file(const std::string& path, cgparser_mode mode) {
    ParseScope scope(mode);
    parse_state& current = state();
    current.text = nullptr;
    current.text_left = 0;
    current.file = nullptr;
    const int condition = start_condition_of(mode);
    if (condition < 0) {
        current = parse_state{};
        return false;
    }
    // Opened before the scanner is touched: a file that cannot be opened is a failed parse,
    // never a reason to read anything else.
    std::FILE* file = open_regular_file(path);
    if (file == nullptr) {
        current = parse_state{};
        return false;
    }
    scanner_begin(condition);
    current.source_name = path;
    current.file = file;
    current.quiet = false;
    return run_parser();
}

int cgparser_next_token() {
    parse_state& current = state();
    if (current.line_end_sent) return 0;
    int token = cgparser_lex();
    // A read error fails the parse at once and quietly, as a file that cannot be opened does:
    // the error token takes the parser straight to its failure, without a syntax-error line.
    if (current.read_failed) return TK_CGPARSER_error;
    current.at_end = false;
    if (token == 0) {
        current.at_end = true;
        if (scanner_condition() == sc_router) {
            current.line_end_sent = true;
            token = TK_LINE_END;
        }
    }
    return token;
}

void cgparser_error(const char* message) {
    const parse_state& current = state();
    if (current.quiet) return;
    const char* near = current.at_end ? "" : scanner_token_text();
    std::printf("* while parsing \"%s\" file: %s : near \"%s\" (%d:%d)\n", current.source_name.c_str(), message,
                near, current.line, current.column);
    std::fflush(stdout);
}
