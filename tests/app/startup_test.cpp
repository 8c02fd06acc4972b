// Start-up of the built program: command line, database beside the program, cache purge.

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "app_fixture.h"
#include "smtp_peer.h"

namespace apptest {
namespace {

// The first line of the help screen and of the start-up log alike.
const std::string banner = "Larkwey's Mervale 1.0a for Communigate Pro";

// The text with every run of blanks and line feeds made one blank (the option table wraps
// its descriptions at 80 columns).
std::string flat(const std::string& text) {
    std::string out;
    for (char c : text) {
        // Only blanks and line feeds count as space, and tabs are left alone.
        const bool space = c == ' ' || c == '\n';
        // A space is skipped when the output already ends in a blank, so "a \n  b" gives "a b". A
        // text that starts with blanks keeps exactly one.
        if (space && !out.empty() && out.back() == ' ') continue;
        out += space ? ' ' : c;
    }
    return out;
}

// Keeps a running program writing cache rows: batches of requests for addresses that its
// primary does not know, until destroyed. Reads the replies from the program's output
// itself (the program is not otherwise read meanwhile).
class CacheWriter {
public:
    // The worker is declared last, so program, domains, stopping and answered are all set before
    // run() starts on the new thread.
    CacheWriter(HelperProcess& program, unsigned domains)
        : program(program), domains(domains), worker([this] { run(); }) {}
    ~CacheWriter() {
        // stopping is read only between batches. The join therefore waits for the current batch to
        // be answered, or for a 10 s poll timeout.
        stopping = true;
        worker.join();
    }
    CacheWriter(const CacheWriter&) = delete;
    CacheWriter& operator=(const CacheWriter&) = delete;

    unsigned replies() const { return answered; }

private:
    static constexpr unsigned batch = 40;  // below the helper's limit of 50 in flight

    void run() {
        unsigned seq = 0;
        std::string output;
        while (!stopping) {
            std::string lines;
            for (unsigned i = 0; i < batch; ++i) {
                ++seq;
                lines += std::to_string(seq) + " NEW nobody" + std::to_string(seq) + "@d" +
                         std::to_string(seq % domains) + ".test\n";
            }
            // The whole batch goes out in one write; a short or failed write ends the worker for
            // good.
            if (write(program.input_fd(), lines.data(), lines.size()) != static_cast<ssize_t>(lines.size())) return;
            for (unsigned got = 0; got < batch;) {
                pollfd p{program.output_fd(), POLLIN, 0};
                char chunk[65536];
                // The worker waits at most 10 s for output; a timeout or a poll error ends it.
                if (poll(&p, 1, 10000) <= 0) return;
                const ssize_t n = read(program.output_fd(), chunk, sizeof chunk);
                if (n <= 0) return;
                output.append(chunk, static_cast<std::size_t>(n));
                std::size_t end;
                // Only complete lines are counted, and a partial line stays in output until the
                // rest of it arrives.
                while ((end = output.find('\n')) != std::string::npos) {
                    // Lines starting with "* " are log lines, not replies, so they do not count
                    // toward the batch.
                    if (output.compare(0, 2, "* ") != 0) ++got;
                    output.erase(0, end + 1);
                }
            }
            // The count is kept per batch, so replies() steps by 40 and stays 0 until a whole
            // batch is answered.
            answered += batch;
        }
    }

    HelperProcess& program;
    const unsigned domains;
    std::atomic<bool> stopping{false};
    std::atomic<unsigned> answered{0};
    std::thread worker;
};

class Startup : public AppFixture {
protected:
    // Runs the program to its end with no input.
    RunResult run(const std::vector<std::string>& args) {
        // The same path serves as the program to start and as the name it is started under, and
        // the test directory is its working directory.
        return run_to_end(program_path(), program_path(), args, dir.path());
    }
    std::string usage_error(const std::string& message) {
        // The exact standard error text for a command-line error: a leading line feed, the
        // message, a blank line, then the pointer to --help.
        return "\n" + message + "\n\n" + program_path() + " --help for usage information\n";
    }
};

TEST_F(Startup, HelpShowsTheOptionTableAndEndsWithStatus1) {
    for (const char* option : {"--help", "-h"}) {
        // Help is asked for beside a valid option, and the program still shows only help and ends
        // with 1.
        const RunResult result = run({option, "-e", "3"});
        EXPECT_EQ(result.status, 1);
        // rfind at position 0 tests that the output begins with the banner and the usage heading.
        EXPECT_EQ(result.out.rfind(banner + "\n\nUsage:\n", 0), 0u) << result.out;
        // The texts are matched against the flattened output, since wrapping may split them across
        // lines.
        for (const char* text :
             {"-h [ --help ]", "Help. Shows this screen.", "-u [ --uncache ]",
              "Remove all previously cached addresses from the database", "-v [ --verbose ]",
              "Log the SMTP transactions", "-e [ --expire ] arg (=168)",
              "Specify the expire delay in hours for positive cached entries.", "-n [ --nexpire ] arg (=24)",
              "Specify the expire delay in hours for negative cached entries."})
            EXPECT_NE(flat(result.out).find(text), std::string::npos) << text;
        EXPECT_EQ(result.out.find("* "), std::string::npos);  // nothing logged
        EXPECT_TRUE(result.err.empty());
    }
    // None of these runs creates a database.
    EXPECT_FALSE(std::filesystem::exists(dir / "mervale.sqlite"));
}

TEST_F(Startup, CommandLineErrorsGoToStandardErrorWithStatus1) {
    struct Case {
        std::vector<std::string> args;
        std::string message;  // "" where the parser's own wording is not pinned down
    };
    const std::vector<Case> cases = {
        // A repeated option is named by its long name, whichever forms were given.
        {{"-e", "5", "--expire", "6"}, "option '--expire' should only be specified once"},
        {{"-n1", "-n", "2"}, "option '--nexpire' should only be specified once"},
        {{"--uncache", "--uncache"}, "option '--uncache' should only be specified once"},
        {{"-uv", "--verbose"}, "option '--verbose' should only be specified once"},
        // The program takes no words besides its options.
        {{"extra"}, "unrecognised argument 'extra'"},
        {{"-e", "5", "extra", "more"}, "unrecognised argument 'extra'"},
        {{"--", "-u"}, "unrecognised argument '-u'"},
        {{"--expire", "abc"}, "the argument ('abc') for option '--expire' is invalid"},
        // The value as typed, not as the parser read it (a huge number).
        {{"-e", "-1"}, "the argument ('-1') for option '--expire' is invalid"},
        // Far enough below zero to wrap around to a lifetime of one hour.
        {{"-e", "-4294967295"}, "the argument ('-4294967295') for option '--expire' is invalid"},
        {{"--bogus"}, ""},
        {{"-n"}, ""},
    };
    for (const Case& c : cases) {
        // Labels every failure with the arguments of its row.
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const RunResult bad = run(c.args);
        EXPECT_EQ(bad.status, 1);
        EXPECT_TRUE(bad.out.empty());
        if (!c.message.empty()) {
            EXPECT_EQ(bad.err, usage_error(c.message));
            continue;
        }
        // Where the wording is not pinned down, only the frame is checked. The size checks keep
        // substr in range and leave at least one character between the leading line feed and the
        // tail.
        ASSERT_GT(bad.err.size(), 2u);
        EXPECT_EQ(bad.err.substr(0, 1), "\n");
        const std::string tail = "\n\n" + program_path() + " --help for usage information\n";
        ASSERT_GT(bad.err.size(), tail.size() + 1);
        EXPECT_EQ(bad.err.substr(bad.err.size() - tail.size()), tail) << bad.err;
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "mervale.sqlite"));
}

// A lifetime the cache could not store would make every cache write fail; a negative number
// wraps around to one.
TEST_F(Startup, LifetimesBeyondWhatTheCacheStoresAreRefused) {
    const RunResult negative = run({"-e", "-3"});
    EXPECT_EQ(negative.status, 1);
    EXPECT_EQ(negative.err, usage_error("the argument ('-3') for option '--expire' is invalid"));
    const RunResult huge = run({"--nexpire", "10000001"});
    EXPECT_EQ(huge.status, 1);
    // A positive lifetime this large is refused just like a negative one.
    EXPECT_EQ(huge.err, usage_error("the argument ('10000001') for option '--nexpire' is invalid"));
    EXPECT_FALSE(std::filesystem::exists(dir / "mervale.sqlite"));
}

TEST_F(Startup, StartUpLinesInOrder) {
    start();
    const std::vector<std::string> expected = {"* " + banner, "* Cached positive results expire after 7 days",
                                               "* Cached negative results expire after 24 hours",
                                               "* Cleaning expired cache entries from database",
                                               "* Ready to receive INTF command."};
    // These five lines come before any request is read; the default 168 hours reads as 7 days.
    EXPECT_EQ(app().lines(), expected);
    app().send("1 INTF 3");
    EXPECT_EQ(app().reply("1 "), "1 INTF 3");
    EXPECT_EQ(finish(), 0);
}

TEST_F(Startup, CrashEndsAtOnceWithStatus3) {
    start();
    app().send("1 NEW alice@nowhere.test");
    // nowhere.test has no server in the database, so the request is refused.
    EXPECT_EQ(app().reply("1 "), "1 ERROR We do not serve nowhere.test domain");
    app().send("2 CRASH");
    EXPECT_EQ(app().wait_exit(), 3);
    // No line tagged "2 " may appear: CRASH ends the program without answering.
    for (const std::string& line : app().lines()) EXPECT_NE(line.rfind("2 ", 0), 0u) << line;
}

TEST_F(Startup, LifetimeTexts) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"168", "7 days"},
        {"24", "24 hours"},
        {"25", "1 days, 1 hours"},
        {"200", "1 weeks, 1 days, 8 hours"},
        {"336", "2 weeks"},
        {"169", "1 weeks, 1 hours"},
        {"192", "1 weeks, 24 hours"},
        {"1", "1 hours"},
        // A row written with no lifetime is stale at once.
        {"0", "0 hours (never served from the cache)"},
    };
    for (const auto& [hours, text] : cases) {
        // Both lifetimes get the same value, so the two lines must show the same text; the program
        // starts and finishes once per row.
        start({"--expire", hours, "-n", hours});
        EXPECT_NE(app().position("* Cached positive results expire after " + text), -1) << hours;
        EXPECT_NE(app().position("* Cached negative results expire after " + text), -1) << hours;
        EXPECT_EQ(finish(), 0);
    }
}

TEST_F(Startup, DatabaseLivesBesideTheProgram) {
    std::filesystem::create_directory(dir / "work");
    const std::string work = dir / "work";
    {
        // The working directory is work, but the program is started by its full path.
        HelperProcess by_path(program_path(), program_path(), {}, work);
        by_path.close_input();
        EXPECT_EQ(by_path.wait_exit(), 0);
    }
    EXPECT_TRUE(std::filesystem::exists(dir / "mervale.sqlite"));
    // The database is placed beside the program, not in the working directory.
    EXPECT_FALSE(std::filesystem::exists(dir / "work/mervale.sqlite"));
    {
        HelperProcess bare_name(program_path(), "mervale", {}, work);
        bare_name.close_input();
        EXPECT_EQ(bare_name.wait_exit(), 0);
    }
    // Started under a bare name, the program puts its database in the working directory.
    EXPECT_TRUE(std::filesystem::exists(dir / "work/mervale.sqlite"));
    TestDatabase created(work + "/mervale.sqlite");
    // The names include sqlite's automatic indexes for the constraints of account_cache and
    // domain_aliases.
    EXPECT_EQ(created.rows("SELECT name FROM sqlite_master ORDER BY name"),
              (std::vector<std::string>{"account_cache", "domain_aliases", "domain_ips", "domain_ips_domain",
                                        "sqlite_autoindex_account_cache_1", "sqlite_autoindex_domain_aliases_1"}));
}

TEST_F(Startup, ExpiredRowsArePurgedAndUncachePurgesAll) {
    db().add_server("example.test", "127.0.0.1", 25, 1);
    // This row expired an hour ago, while the next one still has 5 hours to run.
    db().exec("INSERT INTO account_cache VALUES('old@example.test', 1, datetime('now', '-1 hours'))");
    db().exec("INSERT INTO account_cache VALUES('new@example.test', 0, datetime('now', '5 hours'))");
    // The test's own handle is closed before the program runs.
    close_db();
    start();
    EXPECT_EQ(finish(), 0);
    // A plain start removes only the expired row.
    EXPECT_EQ(db().cache_rows(), std::vector<std::string>{"new@example.test|0|5"});
    close_db();

    start({"--uncache"});
    EXPECT_NE(app().position("* Cleaning all cache entries from database"), -1);
    EXPECT_EQ(finish(), 0);
    EXPECT_TRUE(db().cache_rows().empty());
    // --uncache empties the cache but leaves the server table untouched.
    EXPECT_EQ(db().rows("SELECT domain, ip, port FROM domain_ips"),
              std::vector<std::string>{"example.test|127.0.0.1|25"});
}

// The mail server starts a new helper while the old one still finishes its requests: the
// new one's start-up waits for the old one's writes instead of ending with "database is
// locked".
TEST_F(Startup, StartsBesideAnotherInstanceThatWritesTheCache) {
    constexpr unsigned domains = 10, starts = 30;
    // The peer knows no mailbox, so every request gets a negative answer; recording is off so
    // thousands of commands are not kept.
    SmtpPeer peer(std::set<std::string>{});
    peer.set_recording(false);
    for (unsigned i = 0; i < domains; ++i)
        db().add_server("d" + std::to_string(i) + ".test", "127.0.0.1", peer.port(), 1);
    close_db();
    start();
    unsigned failed = 0;
    {
        CacheWriter writer(app(), domains);
        // The loop waits up to 1000 × 10 ms for the first whole batch.
        for (int waited = 0; writer.replies() == 0 && waited < 1000; ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_GT(writer.replies(), 0u) << "the first instance never answered";
        for (unsigned i = 0; i < starts; ++i) {
            // Each second instance runs its start-up with no input while the first one keeps
            // writing rows.
            const RunResult second = run({});
            if (second.status != 0) {
                // Failures are counted as well as reported, so the total is checked once the
                // writer has stopped.
                ++failed;
                ADD_FAILURE() << "start " << i << ": status " << second.status << "\n" << second.out;
            }
        }
        EXPECT_GT(writer.replies(), 0u);
    }
    EXPECT_EQ(failed, 0u);
    EXPECT_EQ(finish(), 0);
}

TEST_F(Startup, DatabaseThatCannotBeOpenedEndsWithStatus4) {
    const std::string path = dir.path() + "/mervale.sqlite";
    struct Case {
        const char* name;
        void (*prepare)(const std::string&);
        std::string message;
    };
    const std::vector<Case> cases = {
        {"directory", [](const std::string& p) { std::filesystem::create_directory(p); },
         "unable to open database"},
        {"not a database",
         [](const std::string& p) {
             std::filesystem::remove_all(p);
             // 4096 bytes of 'x' give a file that sqlite rejects as not a database.
             test_support::write_file(p, std::string(4096, 'x'));
         },
         "file is not a database"},
    };
    for (const Case& c : cases) {
        c.prepare(path);
        const RunResult result = run({});
        EXPECT_EQ(result.status, 4) << c.name;
        // The log line names the database path followed by sqlite's own error text.
        EXPECT_NE(result.out.find("* Unable to open database " + path + ": " + c.message), std::string::npos)
            << result.out;
        // The program ends before announcing that it is ready.
        EXPECT_EQ(result.out.find("Ready to receive"), std::string::npos);
    }
}

}  // namespace
}  // namespace apptest
