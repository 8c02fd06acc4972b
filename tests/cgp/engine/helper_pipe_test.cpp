// The helper engine driven over real pipes, as the mail server drives it: the built test
// helper (ext_auth_child) is started, request lines are written to its standard input and
// its reply and log lines are read from its standard output with a time limit.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"

namespace {

using test::ChildProcess;
using namespace std::chrono_literals;

const std::string child_program = CHILD_PROGRAM;
const std::string ready_line = "* Ready to receive INTF command.";
const std::string quit_refusal =
    " FAILURE \"QUIT command received, filter is shut down. Please restart the filter.\"";
const std::string not_implemented = " FAILURE \"Command not implemented\"";
constexpr int crash_status = 3;  // cgp::crash_exit_status

// A file that releases the blocked NEW handlers of the child once it exists. It lives in
// a directory of its own: a name merely found free in a shared directory could be taken by
// anyone while the file does not exist.
class ReleaseFile {
public:
    void release() const { std::ofstream(path).put('x'); }
    void block() const { unlink(path.c_str()); }
    std::string environment() const { return "MERVALE_RELEASE_FILE=" + path; }

private:
    test_support::TempDir dir;
    std::string path = dir.file("release");
};

// Starts the child and reads its first line.
void expect_ready(ChildProcess& child) { ASSERT_EQ(child.read_line(), ready_line); }

// Sends one line (terminator included) and expects the next reply line.
void expect_reply(ChildProcess& child, const std::string& request, const std::string& reply) {
    ASSERT_TRUE(child.write(request)) << request;
    EXPECT_EQ(child.read_reply(), reply) << "request: " << request;
}

// Reads lines until one equals last (included); fails on timeout.
std::vector<std::string> read_through(ChildProcess& child, const std::string& last) {
    std::vector<std::string> lines;
    for (;;) {
        std::optional<std::string> line = child.read_line();
        if (!line) {
            ADD_FAILURE() << "no line \"" << last << "\" in time";
            return lines;
        }
        lines.push_back(*line);
        if (*line == last) return lines;
    }
}

// Closes the child's input: it must end with nothing more to say and exit status 0 (under
// the sanitizers a report changes the status).
void expect_clean_end(ChildProcess& child) {
    child.close_input();
    for (const std::string& line : child.read_to_end()) EXPECT_TRUE(test::is_log_line(line)) << line;
    EXPECT_TRUE(child.ended());
    EXPECT_EQ(child.wait_exit(), 0);
}

struct ReplyCase {
    std::string request;  // without terminator
    std::string reply;
};

TEST(HelperPipe, EngineReplyShapes) {
    const std::vector<ReplyCase> cases = {
        {"", "(null) FAILURE"},
        {"    ", "(null) FAILURE"},
        {"12", "12 FAILURE"},
        {"  12  ", "12 FAILURE"},
        {"17 NOSUCH x", "17 FAILURE"},
        {"17 INTF", "17 INTF 3"},
        {"17 Intf 2", "17 INTF 3"},
        {"abc intf", "abc INTF 3"},
        {"17 KEY", "17 OK"},
        {"17 key anything at all", "17 OK"},
        {"abc KEY", "abc OK"},
        {"abc NEW a@b", "abc FAILURE \"Error: seqID should be a number\""},
        {"00 NEW a@b", "00 FAILURE \"Error: seqID should be a number\""},
        {"12 NEW", "12 FAILURE \"Missing parameter(s)\""},
        {"12 NEW    ", "12 FAILURE \"Missing parameter(s)\""},
        {"12 NOSUCH", "12 FAILURE \"Missing parameter(s)\""},
        {"1\t2 KEY", "1\t2 OK"},                             // TAB is no separator: part of the seqID text
        {"1 KEY\tx", "1 FAILURE \"Missing parameter(s)\""},  // nor inside the command
        {"1 KEY\tx y", "1 FAILURE"},
        {"17 NEW a@b", "17" + not_implemented},
        {"007 NEW a@b", "7" + not_implemented},
        {"0 NEW a@b", "0" + not_implemented},
        {"18 vrfy user pass", "18" + not_implemented},
    };
    ChildProcess child(child_program, {});
    expect_ready(child);
    for (const ReplyCase& c : cases) expect_reply(child, c.request + "\n", c.reply);
    expect_clean_end(child);
}

// The failure word of the derived class is used only where the refusal explains itself;
// the bare refusals and the missing-parameter refusal always say FAILURE.
TEST(HelperPipe, FailureWordOfTheDerivedClass) {
    const std::vector<ReplyCase> cases = {
        {"", "(null) FAILURE"},
        {"12", "12 FAILURE"},
        {"12 nosuch x", "12 FAILURE"},
        {"12 NEW", "12 FAILURE \"Missing parameter(s)\""},
        {"abc NEW x", "abc NO \"Error: seqID should be a number\""},
        {"12 NEW x", "12 DONE"},
        {"13 QUIT", "13 OK \"Filter is shut down and waiting for standard output to be closed\""},
        {"14 KEY", "14 NO \"QUIT command received, filter is shut down. Please restart the filter.\""},
        {"15", "15 NO \"QUIT command received, filter is shut down. Please restart the filter.\""},
        {"", "(null) FAILURE"},
    };
    ChildProcess child(child_program, {"--failure-word", "NO"});
    expect_ready(child);
    for (const ReplyCase& c : cases) expect_reply(child, c.request + "\n", c.reply);
    expect_clean_end(child);
}

TEST(HelperPipe, AcceptedRequestLogsInOrder) {
    ChildProcess child(child_program, {});
    expect_ready(child);
    ASSERT_TRUE(child.write("017 NEW a@b [MAIL]\n"));
    EXPECT_EQ(read_through(child, "* [17] Thread processing done"),
              (std::vector<std::string>{"* [17] Thread processing started", "* [17] Internal error",
                                        "17" + not_implemented, "* [17] Thread processing done"}));
    // Request number 0 carries no tag.
    ASSERT_TRUE(child.write("0 NEW a@b\n"));
    EXPECT_EQ(read_through(child, "* Thread processing done"),
              (std::vector<std::string>{"* Thread processing started", "* Internal error", "0" + not_implemented,
                                        "* Thread processing done"}));
    expect_clean_end(child);
}

TEST(HelperPipe, QuitRefusesEverythingAfter) {
    ChildProcess child(child_program, {"--quit-log"});
    expect_ready(child);
    ASSERT_TRUE(child.write("5 QUIT\n"));
    EXPECT_EQ(
        read_through(child, "5 OK \"Filter is shut down and waiting for standard output to be closed\""),
        (std::vector<std::string>{"* 5: Filter is shutting down...", "* quit hook",
                                  "5 OK \"Filter is shut down and waiting for standard output to be closed\""}));
    const std::vector<ReplyCase> cases = {
        {"6 KEY", "6" + quit_refusal},
        {"7 INTF 3", "7" + quit_refusal},
        {"8 QUIT", "8" + quit_refusal},
        {"9 NEW a@b", "9" + quit_refusal},
        {"abc NEW a@b", "abc" + quit_refusal},
        {"007 NEW a@b", "007" + quit_refusal},
        {"10", "10" + quit_refusal},
        {"11 NEW", "11" + quit_refusal},
        {"12 CRASH", "12" + quit_refusal},
        {"", "(null) FAILURE"},
        {"   ", "(null) FAILURE"},
    };
    for (const ReplyCase& c : cases) expect_reply(child, c.request + "\n", c.reply);
    // The loop still ends only at the end of input, and with nothing more written.
    EXPECT_FALSE(child.wait_exit(100ms));
    child.close_input();
    EXPECT_TRUE(child.read_to_end().empty());
    EXPECT_EQ(child.wait_exit(), 0);
}

TEST(HelperPipe, LineTerminators) {
    ChildProcess child(child_program, {});
    expect_ready(child);
    // A CR LF or LF CR pair that arrives together ends one line.
    ASSERT_TRUE(child.write("1 KEY\r\n2 KEY\n\r3 KEY\r4 KEY\n"));
    for (const char* reply : {"1 OK", "2 OK", "3 OK", "4 OK"}) EXPECT_EQ(child.read_reply(), reply);
    // Two LFs or two CRs are two terminators: the empty line between them is answered.
    ASSERT_TRUE(child.write("5 KEY\n\n6 KEY\r\r"));
    for (const char* reply : {"5 OK", "(null) FAILURE", "6 OK", "(null) FAILURE"})
        EXPECT_EQ(child.read_reply(), reply);
    // A lone CR is answered at once: the reader does not wait for a LF that may follow.
    ASSERT_TRUE(child.write("7 KEY\r"));
    EXPECT_EQ(child.read_reply(), "7 OK");
    // So a LF that comes later is a terminator of its own (an empty line).
    ASSERT_TRUE(child.write("\n"));
    EXPECT_EQ(child.read_reply(), "(null) FAILURE");
    // The last line needs no terminator.
    ASSERT_TRUE(child.write("8 KEY"));
    child.close_input();
    EXPECT_EQ(child.read_to_end(), std::vector<std::string>{"8 OK"});
    EXPECT_TRUE(child.ended());
    EXPECT_EQ(child.wait_exit(), 0);
}

TEST(HelperPipe, LastLineWithoutTerminatorIsServedByTheProcessor) {
    ChildProcess child(child_program, {});
    expect_ready(child);
    ASSERT_TRUE(child.write("9 NEW a@b"));
    child.close_input();
    const std::vector<std::string> lines = child.read_to_end();
    EXPECT_EQ(lines, (std::vector<std::string>{"* [9] Thread processing started", "* [9] Internal error",
                                               "9" + not_implemented, "* [9] Thread processing done"}));
    EXPECT_EQ(child.wait_exit(), 0);
}

TEST(HelperPipe, CrashEndsAtOnceWithoutReply) {
    ChildProcess child(child_program, {});
    expect_ready(child);
    ASSERT_TRUE(child.write("3 KEY\n4 CRASH\n5 KEY\n"));
    EXPECT_EQ(child.read_to_end(), std::vector<std::string>{"3 OK"});
    EXPECT_EQ(child.wait_exit(), crash_status);
}

TEST(HelperPipe, CrashIsRecognisedBeforeTheNumberTest) {
    ChildProcess child(child_program, {});
    expect_ready(child);
    ASSERT_TRUE(child.write("abc crash\n"));
    EXPECT_TRUE(child.read_to_end().empty());
    EXPECT_EQ(child.wait_exit(), crash_status);
}

TEST(HelperPipe, LimitOfFiftyRequestsInFlight) {
    ReleaseFile gate;
    ChildProcess child(child_program, {"--block-new"}, {gate.environment()});
    expect_ready(child);
    std::string requests;
    for (int seq = 1; seq <= 50; ++seq) requests += std::to_string(seq) + " NEW a" + std::to_string(seq) + "\n";
    ASSERT_TRUE(child.write(requests));
    for (int seq = 1; seq <= 50; ++seq)
        ASSERT_EQ(child.read_line(), "* [" + std::to_string(seq) + "] Thread processing started");

    // At 50 in flight even a number in use gets the queue message; nothing is started.
    const std::string full = " FAILURE \"Too many requests in queue (50), try again in a few seconds.\"";
    expect_reply(child, "51 NEW x\n", "51" + full);
    expect_reply(child, "5 NEW x\n", "5" + full);
    expect_reply(child, "0051 NEW x\n", "51" + full);
    // Requests the engine answers itself are not limited.
    expect_reply(child, "52 KEY\n", "52 OK");

    gate.release();
    std::set<std::string> replies, done;
    while (done.size() < 50) {
        std::optional<std::string> line = child.read_line();
        ASSERT_TRUE(line) << "timed out after " << done.size() << " requests";
        if (line->find("Thread processing done") != std::string::npos) done.insert(*line);
        if (!test::is_log_line(*line)) replies.insert(*line);
    }
    EXPECT_EQ(replies.size(), 50u);
    for (int seq = 1; seq <= 50; ++seq)
        EXPECT_EQ(replies.count(std::to_string(seq) + " ROUTED a" + std::to_string(seq)), 1u) << seq;

    // Free again: a number can be reused once its reply has been read.
    expect_reply(child, "51 NEW x\n", "51 ROUTED x");
    child.close_input();
    child.read_to_end();
    EXPECT_EQ(child.wait_exit(), 0);
}

TEST(HelperPipe, NumberInUseIsRefused) {
    ReleaseFile gate;
    ChildProcess child(child_program, {"--block-new"}, {gate.environment()});
    expect_ready(child);
    ASSERT_TRUE(child.write("7 NEW a\n"));
    ASSERT_EQ(child.read_line(), "* [7] Thread processing started");
    const std::string in_use = " FAILURE \"This request ID is already in use (7), try again in a few seconds.\"";
    expect_reply(child, "007 NEW b\n", "7" + in_use);
    expect_reply(child, "7 ROUTE c\n", "7" + in_use);
    gate.release();
    EXPECT_EQ(child.read_reply(), "7 ROUTED a");
    ASSERT_EQ(child.read_line(), "* [7] Thread processing done");
    expect_reply(child, "7 NEW d\n", "7 ROUTED d");
    expect_clean_end(child);
}

TEST(HelperPipe, EndOfInputWaitsForRunningRequests) {
    ReleaseFile gate;
    ChildProcess child(child_program, {"--block-new"}, {gate.environment()});
    expect_ready(child);
    ASSERT_TRUE(child.write("1 NEW a\n2 NEW b\n"));
    child.close_input();
    ASSERT_EQ(child.read_line(), "* [1] Thread processing started");
    ASSERT_EQ(child.read_line(), "* [2] Thread processing started");
    // The owner keeps the helper alive while its request threads run.
    EXPECT_FALSE(child.wait_exit(200ms));
    gate.release();
    const std::vector<std::string> lines = child.read_to_end();
    EXPECT_TRUE(child.ended());
    const std::set<std::string> got(lines.begin(), lines.end());
    EXPECT_EQ(got, (std::set<std::string>{"* [1] Routing", "1 ROUTED a", "* [1] Thread processing done",
                                          "* [2] Routing", "2 ROUTED b", "* [2] Thread processing done"}));
    EXPECT_EQ(child.wait_exit(), 0);
}

TEST(HelperPipe, RequestThreadThatCannotStart) {
    ChildProcess child(child_program, {"--no-thread-start"});
    expect_ready(child);
    const std::string refused = " FAILURE \"Unable to start a request thread\"";
    ASSERT_TRUE(child.write("3 NEW a\n"));
    EXPECT_EQ(child.read_line(), "* [3] Thread processing started");
    EXPECT_EQ(child.read_line(), "3" + refused);
    // The number left the in-flight set: the same number is tried again, not refused as in use.
    ASSERT_TRUE(child.write("3 NEW a\n"));
    EXPECT_EQ(child.read_line(), "* [3] Thread processing started");
    EXPECT_EQ(child.read_line(), "3" + refused);
    child.close_input();
    EXPECT_TRUE(child.read_to_end().empty());
    EXPECT_EQ(child.wait_exit(), 0);
}

TEST(HelperPipe, NonThreadedMode) {
    ChildProcess child(child_program, {"--non-threaded"});
    expect_ready(child);
    ASSERT_TRUE(child.write("17 NEW a@b\n007 VRFY u p\n18 KEY\n"));
    child.close_input();
    EXPECT_EQ(child.read_to_end(),
              (std::vector<std::string>{"* [17] Internal error", "17" + not_implemented, "* [7] Internal error",
                                        "7" + not_implemented, "18 OK"}));
    EXPECT_EQ(child.wait_exit(), 0);
}

TEST(HelperPipe, NonThreadedModeHasNoLimit) {
    ChildProcess child(child_program, {"--non-threaded"});
    expect_ready(child);
    // Each request is served before the next line is read, so a number is never in use.
    std::string requests;
    for (int i = 0; i < 60; ++i) requests += "5 NEW a\n";
    ASSERT_TRUE(child.write(requests));
    child.close_input();
    const std::vector<std::string> lines = child.read_to_end();
    int replies = 0;
    for (const std::string& line : lines)
        if (!test::is_log_line(line)) {
            EXPECT_EQ(line, "5" + not_implemented);
            ++replies;
        }
    EXPECT_EQ(replies, 60);
    expect_clean_end(child);
}

// Fifty requests write long log lines and their replies at the same time: every output line
// must still be whole.
TEST(HelperPipe, ConcurrentLinesNeverMix) {
    constexpr int requests = 50;
    constexpr int noise_lines = 20;
    ReleaseFile gate;
    ChildProcess child(child_program, {"--block-new", "--noisy", std::to_string(noise_lines)},
                       {gate.environment()});
    expect_ready(child);
    std::string text;
    for (int seq = 1; seq <= requests; ++seq) text += std::to_string(seq) + " NEW a" + std::to_string(seq) + "\n";
    ASSERT_TRUE(child.write(text));
    for (int seq = 1; seq <= requests; ++seq) ASSERT_TRUE(child.read_line());
    gate.release();
    child.close_input();
    const std::vector<std::string> lines = child.read_to_end(std::chrono::milliseconds(20000));
    ASSERT_TRUE(child.ended());

    const std::regex reply(R"(([0-9]+) ROUTED a([0-9]+))");
    // Only the head of a noise line goes through the regex; its tail is compared directly.
    const std::regex noise(R"(\* \[([0-9]+)\] noise ([0-9]+) ([0-9]+) )");
    const std::string noise_tail(3000, 'n');
    const std::regex other(R"(\* \[([0-9]+)\] (Routing|Thread processing done))");
    std::map<int, int> noise_count, reply_count;
    for (const std::string& line : lines) {
        std::smatch m;
        if (std::regex_match(line, m, reply)) {
            EXPECT_EQ(m[1], m[2]) << line;
            ++reply_count[std::stoi(m[1])];
        } else if (std::regex_search(line, m, noise, std::regex_constants::match_continuous)) {
            EXPECT_EQ(m[1], m[2]) << line.substr(0, 40);
            EXPECT_EQ(line.substr(static_cast<std::size_t>(m.length(0))), noise_tail) << line.substr(0, 40);
            ++noise_count[std::stoi(m[1])];
        } else {
            EXPECT_TRUE(std::regex_match(line, other)) << line.substr(0, 80);
        }
    }
    for (int seq = 1; seq <= requests; ++seq) {
        EXPECT_EQ(reply_count[seq], 1) << seq;
        EXPECT_EQ(noise_count[seq], noise_lines) << seq;
    }
    EXPECT_EQ(child.wait_exit(), 0);
}

// Reply shapes by result code, over the pipes: READPLAIN of the scripted child answers
// "<code>[ <line>|<line>...]" with that code and those lines.
TEST(ExtAuthPipe, ReplyShapesByCode) {
    struct CodeCase {
        std::string params;
        std::string log;    // empty: no log line
        std::string reply;  // empty: no reply
    };
    const std::vector<CodeCase> cases = {
        {"0", "Accepting", "17 OK"},
        {"0 yes", "Accepting", "17 OK \"yes\""},
        {"0 a|b", "Accepting", "17 OK \"a\\eb\""},
        {"1", "Internal error", "17 FAILURE"},
        {"1 Temporary  failure ", "Internal error", "17 FAILURE \"Temporary  failure \""},
        {"2", "Rejecting", "17 ERROR "},
        {"2 Username not found", "Rejecting", "17 ERROR Username not found"},
        {"2 a|b", "Rejecting", "17 ERROR a\\eb"},
        {"3", "Auth Response", "17 RETURN "},
        {"3 x y", "Auth Response", "17 RETURN \"x y\""},
        {"4", "Plaintext Password", "17 PLAIN "},
        {"4 secret", "Plaintext Password", "17 PLAIN \"secret\""},
        {"5", "Routing", "17 ROUTED "},
        {"5 user%example.com@10.0.0.1.25.via", "Routing", "17 ROUTED user%example.com@10.0.0.1.25.via"},
        {"5 say \"hi\"\tnow", "Routing", "17 ROUTED say \\\"hi\\\"\\tnow"},
        {"0 say \"hi\"", "Accepting", "17 OK \"say \\\"hi\\\"\""},
        {"6 ignored", "", ""},
        {"99", "", ""},
    };
    ChildProcess child(child_program, {"--scripted"});
    expect_ready(child);
    for (const CodeCase& c : cases) {
        ASSERT_TRUE(child.write("017 READPLAIN " + c.params + "\n"));
        std::vector<std::string> expected{"* [17] Thread processing started"};
        if (!c.log.empty()) expected.push_back("* [17] " + c.log);
        if (!c.reply.empty()) expected.push_back(c.reply);
        expected.push_back("* [17] Thread processing done");
        EXPECT_EQ(read_through(child, "* [17] Thread processing done"), expected) << c.params;
    }
    expect_clean_end(child);
}

// Each of the 17 commands, in the case the server writes it or not, reaches the
// "not implemented" default of its handler in a plain ExtAuth.
TEST(ExtAuthPipe, EveryCommandNotImplemented) {
    const std::vector<std::string> commands = {"VRFY",          "SASL(CRAM-MD5)", "SASL(APOP)", "READPLAIN",
                                               "NEW",           "ROUTE",          "PRECREATE",  "POSTCREATE",
                                               "PRERENAME",     "POSTRENAME",     "PREDELETE",  "POSTDELETE",
                                               "PRETYPECHANGE", "POSTTYPECHANGE", "PREUPDATE",  "POSTUPDATE",
                                               "PREPWDCHANGE",  "sasl(Apop)",     "vRfY"};
    ChildProcess child(child_program, {"--non-threaded"});
    expect_ready(child);
    int seq = 1;
    for (const std::string& command : commands) {
        ASSERT_TRUE(child.write(std::to_string(seq) + " " + command + " (m) a b c d e\n"));
        EXPECT_EQ(child.read_line(), "* [" + std::to_string(seq) + "] Internal error") << command;
        EXPECT_EQ(child.read_line(), std::to_string(seq) + not_implemented) << command;
        ++seq;
    }
    expect_clean_end(child);
}

}  // namespace
