#pragma once

// The engine of the mail server's helper protocol. The server starts the helper as a child
// process, writes one request per line to its standard input and reads one reply line per
// request from its standard output; log lines ("* ...") share that output.
//
// A request line is a request number (seqID), a command and its parameters, separated by
// blanks. The engine answers the protocol's own commands (INTF, KEY, QUIT) itself, ends the
// process on CRASH, refuses malformed lines, and hands every other request to the derived
// class's process(), each on a detached thread of its own (threaded mode) or on the reading
// thread (non-threaded mode). process() writes the request's reply line itself.
//
// Typical owner (the application's run, called from main):
//
//     MyHelper helper;                 // derives from cgp::ExtAuth
//     try {
//         helper.run();                // returns at end of standard input
//     } catch (const cgp::CrashRequest&) {
//         cgp::crash_exit();           // CRASH: end at once, no reply, status 3
//     }
//     helper.wait_idle();              // request threads may still use the helper
//
// The engine itself catches nothing: neither the CRASH exception nor anything a processor
// raises on the reading thread (non-threaded mode).

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "lar/exception.h"
#include "lar/mutex.h"
#include "lar/noncopyable.h"

namespace cgp {

// Raised out of Helper::run by a CRASH request: message "unhandled exception request",
// code 0.
class CrashRequest : public lar::Exception {
public:
    CrashRequest() : lar::Exception("unhandled exception request", 0) {}
};

// Exit status of a helper ended by a CRASH request.
inline constexpr int crash_exit_status = 3;

// Ends the process at once with crash_exit_status: no reply, no destructors, no exit
// handlers (request threads may still be running). Every output line has already been
// flushed when it was written, so nothing written before is lost.
[[noreturn]] void crash_exit() noexcept;

class Helper;

// One accepted request, handed to Helper::request_thread. In threaded mode the reading loop
// allocates it on the heap and the request's thread owns and frees it; in non-threaded mode
// it lives on the loop's stack for the one call.
struct helper_request {
    helper_request(unsigned seq, Helper* helper, const std::string& command, const std::string& params)
        : seq(seq), helper(helper), command(command), params(params) {}

    unsigned seq;         // the parsed request number
    Helper* helper;       // the engine that accepted it; outlives the request
    std::string command;  // lower-cased
    std::string params;   // the rest of the line, never empty, begins with a non-blank
};

// The protocol engine. Abstract: a derived class supplies process() and is_known_command().
// Not copyable. The engine must outlive its request threads: after run() returns, call
// wait_idle() before destroying it.
class Helper : lar::noncopyable {
public:
    // The most requests in flight at once (threaded mode); one more is refused.
    static constexpr std::uint64_t max_requests = 50;

    // threaded: run every accepted request on a thread of its own. failure_word: the reply
    // word of the refusals after QUIT, of a seqID that is no number, of a full queue, of a
    // number in use and of a thread that cannot start ("FAILURE" for External
    // Authentication). The other refusals always say FAILURE.
    Helper(bool threaded, const std::string& failure_word);
    virtual ~Helper();

    // The protocol version answered to INTF; requested is INTF's parameter (1 when absent,
    // 3 for a request that came before any INTF). This one answers 3 whatever was asked.
    virtual unsigned interface_version(unsigned requested);

    // Called on the reading thread when QUIT arrives, before QUIT is answered, while request
    // threads may still be running: an override takes the locks its own data needs.
    // This one does nothing.
    virtual void on_quit();

    // Serves one accepted request and writes its reply line (through lar::outline).
    // Threaded mode: called on the request's own thread, concurrently with other requests.
    virtual void process(unsigned seq, const std::string& command, const std::string& params) = 0;

    // Whether command (lower-cased through lar::lower_case_table) is served by process();
    // called on the reading thread. A command it refuses is answered "<seqID> FAILURE".
    virtual bool is_known_command(const std::string& command) = 0;

    // Reads request lines from standard input on the calling thread until it ends or fails,
    // then returns without waiting for request threads. Entered once per process.
    // Raises CrashRequest on CRASH. At most max_requests requests are in flight; a request
    // whose thread the system refuses is answered "<seq> FAILURE" with the quoted text
    // "Unable to start a request thread" and its number is free again.
    void run();

    // Start routine of a request thread; request is a helper_request. Calls process(), then
    // (threaded mode) takes the number out of the in-flight set, logs "Thread processing
    // done" and frees the record. Returns null.
    static void* request_thread(void* request);

    // Blocks until no request thread of this engine is running any more (every thread has
    // written its reply and its last log line and no longer touches the engine). Returns
    // at once in non-threaded mode.
    void wait_idle();

    bool is_threaded() const { return threaded; }

private:
    void serve_line(const std::string& line, bool& quit_received);
    void start_request(unsigned seq, const std::string& command, const std::string& params);
    void thread_ended();

    bool intf_done = false;
    lar::Mutex mutex;  // guards in_flight and running
    bool threaded;
    std::set<std::int32_t> in_flight;  // numbers of the requests started and not yet answered
    std::string failure_text;          // " " + failure word + " "
    std::size_t running = 0;           // request threads started and not yet finished
    std::condition_variable_any idle;  // signalled under mutex when running drops to 0
};

}  // namespace cgp
