#include "cgp/engine/helper.h"

#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "cgp/engine/line_reader.h"
#include "lar/conversions.h"
#include "lar/output.h"
#include "lar/text.h"
#include "lar/thread.h"

namespace cgp {

namespace {

const char* const ready_message = "Ready to receive INTF command.";
const char* const quit_refusal = "QUIT command received, filter is shut down. Please restart the filter.";
const char* const quit_answer = "Filter is shut down and waiting for standard output to be closed";
const char* const quit_log = "Filter is shutting down...";
const char* const not_a_number = "Error: seqID should be a number";
const char* const missing_params = "Missing parameter(s)";
const char* const no_thread = "Unable to start a request thread";
// The refusals of blank lines, lines without a command, unknown commands and missing
// parameters say FAILURE whatever failure word the derived class chose.
const char* const bare_refusal = " FAILURE";

// The interface version assumed for a request that comes before any INTF.
constexpr unsigned default_interface_version = 3;
// INTF's parameter when it has none.
constexpr unsigned intf_without_parameter = 1;

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

bool is_separator(char c) { return c == ' ' || c == '\r' || c == '\n'; }

// Splits a request line into seqID text, command and the rest of the line (inner and
// trailing blanks kept). TAB is no separator. Missing parts are empty.
void split_request(const std::string& line, std::string& seq_text, std::string& command, std::string& params) {
    std::size_t at = 0;
    auto skip = [&] {
        while (at < line.size() && is_separator(line[at])) ++at;
    };
    auto word = [&] {
        const std::size_t start = at;
        while (at < line.size() && !is_separator(line[at])) ++at;
        return line.substr(start, at - start);
    };
    skip();
    seq_text = word();
    skip();
    command = word();
    skip();
    params = line.substr(at);
}

}  // namespace

[[noreturn]] void crash_exit() noexcept { std::_Exit(crash_exit_status); }

Helper::Helper(bool threaded, const std::string& failure_word)
    : threaded(threaded), failure_text(" " + failure_word + " ") {}

Helper::~Helper() = default;

unsigned Helper::interface_version(unsigned) { return default_interface_version; }

void Helper::on_quit() {}

void Helper::run() {
    LineReader reader(STDIN_FILENO);
    bool quit_received = false;
    lar::logline() << ready_message;
    std::string line;
    while (reader.next(line)) serve_line(line, quit_received);
}

void Helper::serve_line(const std::string& line, bool& quit_received) {
    std::string seq_text, command, params;
    split_request(line, seq_text, command, params);
    command = lar::to_lower(command);

    if (seq_text.empty()) {
        lar::outline() << "(null)" << bare_refusal;
        return;
    }
    const unsigned seq = lar::to_unsigned(seq_text);

    if (command.empty() && !quit_received) {
        lar::outline() << seq_text << bare_refusal;
        return;
    }
    if (quit_received) {
        lar::outline() << seq_text << failure_text << quoted(quit_refusal);
        return;
    }
    if (command == "intf") {
        intf_done = true;
        const unsigned requested = params.empty() ? intf_without_parameter : lar::to_unsigned(params);
        lar::outline() << seq_text << " INTF " << interface_version(requested);
        return;
    }
    if (command == "key") {
        lar::outline() << seq_text << " OK";
        return;
    }
    if (command == "quit") {
        lar::logline(seq_text) << quit_log;
        on_quit();
        lar::outline() << seq_text << " OK " << quoted(quit_answer);
        quit_received = true;
        return;
    }
    if (command == "crash") throw CrashRequest();

    if (seq == 0 && seq_text != "0") {
        lar::outline() << seq_text << failure_text << quoted(not_a_number);
        return;
    }
    if (params.empty()) {
        lar::outline() << seq_text << bare_refusal << ' ' << quoted(missing_params);
        return;
    }
    if (!is_known_command(command)) {
        lar::outline() << seq_text << bare_refusal;
        return;
    }
    if (!intf_done) {
        interface_version(default_interface_version);
        intf_done = true;
    }

    if (!threaded) {
        helper_request request(seq, this, command, params);
        request_thread(&request);
        return;
    }
    start_request(seq, command, params);
}

void Helper::start_request(unsigned seq, const std::string& command, const std::string& params) {
    // The set holds the numbers as the signed values they are compared as.
    const auto key = static_cast<std::int32_t>(seq);
    std::size_t count;
    bool in_use;
    {
        lar::ScopedLock guard(mutex);
        count = in_flight.size();
        in_use = in_flight.count(key) != 0;
    }
    if (count >= max_requests) {
        lar::outline() << seq << failure_text
                       << quoted("Too many requests in queue (" + std::to_string(count) +
                                 "), try again in a few seconds.");
        return;
    }
    if (in_use) {
        lar::outline() << seq << failure_text
                       << quoted("This request ID is already in use (" + std::to_string(seq) +
                                 "), try again in a few seconds.");
        return;
    }

    {
        lar::ScopedLock guard(mutex);
        in_flight.insert(key);
        ++running;
    }
    lar::logline(seq) << "Thread processing started";
    auto request = std::make_unique<helper_request>(seq, this, command, params);
    const lar::Thread thread(&Helper::request_thread, request.get(), true);
    if (thread.started()) {
        request.release();  // the thread owns the record now
        return;
    }

    // The system refused the thread: the request was never served.
    request.reset();
    {
        lar::ScopedLock guard(mutex);
        in_flight.erase(key);
    }
    thread_ended();
    lar::outline() << seq << failure_text << quoted(no_thread);
}

void* Helper::request_thread(void* argument) {
    auto* request = static_cast<helper_request*>(argument);
    Helper* const helper = request->helper;
    helper->process(request->seq, request->command, request->params);
    if (!helper->threaded) return nullptr;  // the record lives on the reading loop's stack

    std::unique_ptr<helper_request> owned(request);
    const unsigned seq = owned->seq;
    {
        lar::ScopedLock guard(helper->mutex);
        helper->in_flight.erase(static_cast<std::int32_t>(seq));
    }
    lar::logline(seq) << "Thread processing done";
    owned.reset();
    // Last touch of the engine: after this the owner may destroy it.
    helper->thread_ended();
    return nullptr;
}

void Helper::thread_ended() {
    lar::ScopedLock guard(mutex);
    // Notified under the lock, so a waiter cannot return (and destroy the engine) before
    // this thread is done with the condition.
    if (--running == 0) idle.notify_all();
}

void Helper::wait_idle() {
    lar::ScopedLock guard(mutex);
    idle.wait(mutex, [this] { return running == 0; });
}

}  // namespace cgp
