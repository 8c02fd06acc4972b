// A helper built on cgp::ExtAuth for the tests to drive over real pipes. Without options it
// is a plain threaded ExtAuth: every command is answered "Command not implemented".
//
//   --non-threaded    run the engine in its non-threaded mode
//   --block-new       NEW waits until the file named by MERVALE_RELEASE_FILE exists (at
//                     most release_timeout), then answers ROUTED with the address
//   --noisy N         NEW first writes N long log lines (with --block-new: after release)
//   --scripted        READPLAIN "<code>[ <line>|<line>...]" answers with that code and lines
//   --no-thread-start the system refuses every request thread
//   --quit-log        the quit hook writes the log line "quit hook"
//   --failure-word W  run a bare cgp::Helper with failure word W instead: it knows only the
//                     command NEW and answers it "<seq> DONE"
//
// A CRASH request ends the process with cgp::crash_exit_status.

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "cgp/engine/ext_auth.h"
#include "lar/conversions.h"
#include "lar/output.h"

namespace {

constexpr auto release_timeout = std::chrono::seconds(20);
constexpr auto release_poll = std::chrono::milliseconds(2);
constexpr std::size_t noisy_line_length = 3000;
// A thread stack no system can map: every pthread_create with default attributes fails.
constexpr std::size_t impossible_stack_size = std::size_t{1} << 46;

struct Options {
    bool threaded = true;
    bool block_new = false;
    unsigned noisy = 0;
    bool scripted = false;
    bool no_thread_start = false;
    bool quit_log = false;
    std::string failure_word;  // not empty: run a WordHelper
};

class TestHelper : public cgp::ExtAuth {
public:
    explicit TestHelper(const Options& options) : cgp::ExtAuth(options.threaded), options(options) {}

protected:
    cgp::ext_auth_result on_new(unsigned seq, const std::string& address, const std::string& rest) override {
        if (!options.block_new && options.noisy == 0) return cgp::ExtAuth::on_new(seq, address, rest);
        if (options.block_new) wait_for_release();
        // Each noisy line names its request and is long enough to be written in pieces if
        // the output lock failed to hold it together.
        for (unsigned i = 0; i < options.noisy; ++i)
            lar::logline(seq) << "noise " << seq << ' ' << i << ' ' << std::string(noisy_line_length, 'n');
        return {cgp::ext_auth_routed, address};
    }

    cgp::ext_auth_result on_readplain(unsigned seq, const std::string& params) override {
        if (!options.scripted) return cgp::ExtAuth::on_readplain(seq, params);
        const std::size_t blank = params.find(' ');
        cgp::ext_auth_result result(lar::to_int(params.substr(0, blank)));
        if (blank == std::string::npos) return result;
        const std::string text = params.substr(blank + 1);
        std::size_t start = 0;
        for (;;) {
            const std::size_t bar = text.find('|', start);
            result.lines.push_back(text.substr(start, bar == std::string::npos ? bar : bar - start));
            if (bar == std::string::npos) break;
            start = bar + 1;
        }
        return result;
    }

    void on_quit() override {
        if (options.quit_log) lar::logline() << "quit hook";
    }

private:
    static void wait_for_release() {
        const char* file = std::getenv("MERVALE_RELEASE_FILE");
        if (file == nullptr) return;
        const auto deadline = std::chrono::steady_clock::now() + release_timeout;
        while (access(file, F_OK) != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(release_poll);
    }

    const Options options;
};

// The engine alone, with a failure word of its own.
class WordHelper : public cgp::Helper {
public:
    explicit WordHelper(const std::string& failure_word) : cgp::Helper(true, failure_word) {}

    void process(unsigned seq, const std::string&, const std::string&) override {
        lar::outline() << seq << " DONE";
    }
    bool is_known_command(const std::string& command) override { return command == "new"; }
};

template <class Engine>
int serve(Engine& helper) {
    try {
        helper.run();
    } catch (const cgp::CrashRequest&) {
        cgp::crash_exit();
    }
    helper.wait_idle();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--non-threaded") {
            options.threaded = false;
        } else if (arg == "--block-new") {
            options.block_new = true;
        } else if (arg == "--noisy" && i + 1 < argc) {
            options.noisy = lar::to_unsigned(argv[++i]);
        } else if (arg == "--scripted") {
            options.scripted = true;
        } else if (arg == "--no-thread-start") {
            options.no_thread_start = true;
        } else if (arg == "--quit-log") {
            options.quit_log = true;
        } else if (arg == "--failure-word" && i + 1 < argc) {
            options.failure_word = argv[++i];
        } else {
            std::cerr << "unknown option " << arg << '\n';
            return 1;
        }
    }
    if (options.no_thread_start) {
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        pthread_attr_setstacksize(&attributes, impossible_stack_size);
        pthread_setattr_default_np(&attributes);
        pthread_attr_destroy(&attributes);
    }

    if (!options.failure_word.empty()) {
        WordHelper helper(options.failure_word);
        return serve(helper);
    }
    TestHelper helper(options);
    return serve(helper);
}
