// The External Authentication dispatcher in-process: a derived ExtAuth records every handler
// call, so each command's split of its parameters can be checked argument by argument.

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "cgp/engine/ext_auth.h"

namespace {

// Records the last handler call as "handler(arg|arg|...)" and answers OK.
class Recorder : public cgp::ExtAuth {
public:
    // The child helper passes its threaded option to this constructor, so false runs the engine
    // non-threaded; the fixture relies on the log line and reply already being in the sink when
    // process returns.
    Recorder() : cgp::ExtAuth(false) {}

    // The last recorded call. Dispatch::process clears it before each request, so an empty value
    // means no handler ran.
    std::string call;

protected:
    cgp::ext_auth_result on_vrfy(unsigned seq, const std::string& mode, const std::string& user,
                                 const std::string& password, const std::string& rest) override {
        // mode is the leading "(...)" token or empty; the split table shows what reaches each
        // argument.
        return record("vrfy", seq, {mode, user, password, rest});
    }
    cgp::ext_auth_result on_sasl(unsigned seq, const std::string& mode, const std::string& first,
                                 const std::string& second, const std::string& third,
                                 const std::string& rest) override {
        return record("sasl", seq, {mode, first, second, third, rest});
    }
    cgp::ext_auth_result on_readplain(unsigned seq, const std::string& params) override {
        return record("readplain", seq, {params});
    }
    cgp::ext_auth_result on_new(unsigned seq, const std::string& address, const std::string& rest) override {
        return record("new", seq, {address, rest});
    }
    cgp::ext_auth_result on_route(unsigned seq, const std::string& address, const std::string& rest) override {
        return record("route", seq, {address, rest});
    }
    cgp::ext_auth_result on_create(unsigned seq, bool is_post, const std::string& first, const std::string& second,
                                   const std::string& third) override {
        // is_post becomes "pre" or "post" so one string tells both the handler and which command
        // name chose it.
        return record("create", seq, {post(is_post), first, second, third});
    }
    cgp::ext_auth_result on_rename(unsigned seq, bool is_post, const std::string& first,
                                   const std::string& second) override {
        return record("rename", seq, {post(is_post), first, second});
    }
    cgp::ext_auth_result on_delete(unsigned seq, bool is_post, const std::string& params) override {
        return record("delete", seq, {post(is_post), params});
    }
    cgp::ext_auth_result on_typechange(unsigned seq, bool is_post, const std::string& first,
                                       const std::string& second) override {
        return record("typechange", seq, {post(is_post), first, second});
    }
    cgp::ext_auth_result on_update(unsigned seq, bool is_post, const std::string& first,
                                   const std::string& second) override {
        return record("update", seq, {post(is_post), first, second});
    }
    cgp::ext_auth_result on_pwdchange(unsigned seq, const std::string& first, const std::string& second) override {
        return record("pwdchange", seq, {first, second});
    }

private:
    static std::string post(bool is_post) { return is_post ? "post" : "pre"; }

    // Each argument is prefixed by "|", so an empty argument still shows as an empty field: seq 17
    // with {"a@b", ""} gives "new(17|a@b|)". Every call answers ext_auth_ok, which the dispatcher
    // logs as "Accepting" and replies "17 OK".
    cgp::ext_auth_result record(const std::string& handler, unsigned seq, const std::vector<std::string>& args) {
        call = handler + "(" + std::to_string(seq);
        for (const std::string& arg : args) call += "|" + arg;
        call += ")";
        return cgp::ext_auth_result(cgp::ext_auth_ok);
    }
};

// Captures standard output while the dispatcher writes its log line and reply.
class Dispatch : public ::testing::Test {
protected:
    // Sends std::cout into sink for the test; TearDown restores the saved buffer so later tests
    // write to the real standard output again.
    void SetUp() override { saved = std::cout.rdbuf(sink.rdbuf()); }
    void TearDown() override { std::cout.rdbuf(saved); }

    // Runs one request; answers what was written.
    std::string process(unsigned seq, const std::string& command, const std::string& params) {
        // Clearing both the call and the sink makes each result reflect only this request.
        helper.call.clear();
        sink.str("");
        helper.process(seq, command, params);
        return sink.str();
    }

    Recorder helper;
    std::ostringstream sink;
    std::streambuf* saved = nullptr;
};

struct SplitCase {
    std::string command;
    std::string params;
    // When call is empty the dispatcher must answer "Internal error" and FAILURE instead.
    std::string call;  // empty: too few tokens, no handler called
};

// With a leading token that starts with "(", vrfy takes it as mode and the rest keeps its spaces:
// "(mode) user pass rest of  line " gives rest "rest of  line ". Without it, mode is empty and
// only the next single token, "extra", becomes rest. "x(" is no mode because it does not start
// with "(". The last token of the other commands is the untrimmed remainder, as "c d  " for
// precreate.
const std::vector<SplitCase> split_cases = {
    {"vrfy", "user pass", "vrfy(17||user|pass|)"},
    {"vrfy", "user   pass  ", "vrfy(17||user|pass|)"},
    {"vrfy", "user pass extra more words", "vrfy(17||user|pass|extra)"},
    {"vrfy", "(mode) user pass rest of  line ", "vrfy(17|(mode)|user|pass|rest of  line )"},
    {"vrfy", "(mode) user pass", "vrfy(17|(mode)|user|pass|)"},
    {"vrfy", "(x user pass", "vrfy(17|(x|user|pass|)"},
    {"vrfy", "x( user pass", "vrfy(17||x(|user|pass)"},
    {"vrfy", "(mode) user", ""},
    {"vrfy", "user", ""},
    {"sasl(cram-md5)", "a b c", "sasl(17||a|b|c|)"},
    {"sasl(apop)", "a b c d e", "sasl(17||a|b|c|d)"},
    {"sasl(apop)", "(m) a b c d  e ", "sasl(17|(m)|a|b|c|d  e )"},
    {"sasl(cram-md5)", "(m) a b c", "sasl(17|(m)|a|b|c|)"},
    {"sasl(apop)", "(m) a b", ""},
    {"sasl(cram-md5)", "a b", ""},
    {"readplain", "a  b  ", "readplain(17|a  b  )"},
    {"new", "a@b", "new(17|a@b|)"},
    {"new", "a@b   [MAIL]", "new(17|a@b|[MAIL])"},
    {"new", "a@b [MAIL]  x  ", "new(17|a@b|[MAIL]  x  )"},
    {"new", "a@b   ", "new(17|a@b|)"},
    {"route", "a@b", "route(17|a@b|)"},
    {"route", "a@b  [MAIL] x", "route(17|a@b|[MAIL] x)"},
    {"precreate", "a b c d  ", "create(17|pre|a|b|c d  )"},
    {"postcreate", "a  b   c", "create(17|post|a|b|c)"},
    {"precreate", "a b", ""},
    {"prerename", "a b c", "rename(17|pre|a|b c)"},
    {"postrename", "a  b", "rename(17|post|a|b)"},
    {"prerename", "a", ""},
    {"predelete", "x  y ", "delete(17|pre|x  y )"},
    {"postdelete", "x", "delete(17|post|x)"},
    {"pretypechange", "a b c", "typechange(17|pre|a|b c)"},
    {"posttypechange", "a b", "typechange(17|post|a|b)"},
    {"pretypechange", "a  ", ""},
    {"preupdate", "a {x = y;}", "update(17|pre|a|{x = y;})"},
    {"postupdate", "a b", "update(17|post|a|b)"},
    {"postupdate", "a", ""},
    {"prepwdchange", "user new pass", "pwdchange(17|user|new pass)"},
    {"prepwdchange", "user", ""},
};

TEST_F(Dispatch, SplitsEachCommandsParameters) {
    for (const SplitCase& c : split_cases) {
        const std::string written = process(17, c.command, c.params);
        EXPECT_EQ(helper.call, c.call) << c.command << " " << c.params;
        // Every case uses request number 17, so the log line carries the tag "[17]".
        if (c.call.empty())
            EXPECT_EQ(written, "* [17] Internal error\n17 FAILURE\n") << c.command << " " << c.params;
        else
            EXPECT_EQ(written, "* [17] Accepting\n17 OK\n") << c.command << " " << c.params;
    }
}

// Every name in any mix of case reaches its handler; nothing else is a command.
TEST_F(Dispatch, CommandNamesIgnoreAsciiCase) {
    // One entry per command name, with the handler it must reach; several names share a handler.
    const std::vector<std::pair<std::string, std::string>> handlers = {
        {"VRFY", "vrfy"},
        {"SASL(CRAM-MD5)", "sasl"},
        {"SASL(APOP)", "sasl"},
        {"READPLAIN", "readplain"},
        {"NEW", "new"},
        {"ROUTE", "route"},
        {"PRECREATE", "create"},
        {"POSTCREATE", "create"},
        {"PRERENAME", "rename"},
        {"POSTRENAME", "rename"},
        {"PREDELETE", "delete"},
        {"POSTDELETE", "delete"},
        {"PRETYPECHANGE", "typechange"},
        {"POSTTYPECHANGE", "typechange"},
        {"PREUPDATE", "update"},
        {"POSTUPDATE", "update"},
        {"PREPWDCHANGE", "pwdchange"},
    };
    // Ties this list to the engine's table, so a command added there fails here until it is
    // listed.
    ASSERT_EQ(cgp::ExtAuth::command_table().size(), handlers.size());
    for (const auto& [name, handler] : handlers) {
        std::string lower, mixed;
        for (std::size_t i = 0; i < name.size(); ++i) {
            lower += static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
            // mixed takes even positions from name and odd ones from lower: "NEW" gives lower
            // "new" and mixed "NeW". The cast to unsigned char keeps tolower defined for bytes
            // above 127.
            mixed += i % 2 ? lower.back() : name[i];
        }
        for (const std::string& spelling : {name, lower, mixed}) {
            EXPECT_TRUE(helper.is_known_command(spelling)) << spelling;
            // These parameters have enough tokens for every command, so a handler always runs and
            // sets call.
            process(5, spelling, "(m) a b c d e");
            EXPECT_EQ(helper.call.substr(0, helper.call.find('(')), handler) << spelling;
        }
    }
    // Matching is exact apart from ASCII case: a missing mechanism, a space at either end, a
    // prefix, an unclosed parenthesis or a trailing non-ASCII byte each make the name unknown.
    for (const std::string unknown : {"", "SASL", "SASL(PLAIN)", "VRFY ", " NEW", "NEWS", "INTF", "KEY", "QUIT",
                                      "new\xe9", "PRE", "sasl(cram-md5"})
        EXPECT_FALSE(helper.is_known_command(unknown)) << unknown;
}

TEST_F(Dispatch, RequestNumberReachesHandlerAndReply) {
    EXPECT_EQ(process(7, "NEW", "a@b"), "* [7] Accepting\n7 OK\n");
    EXPECT_EQ(helper.call, "new(7|a@b|)");
    // Request number 0 gets no "[0]" tag in the log line, yet the reply still starts with 0; the
    // largest unsigned value is written in full in both.
    EXPECT_EQ(process(0, "NEW", "a@b"), "* Accepting\n0 OK\n");
    EXPECT_EQ(process(4294967295u, "NEW", "a@b"), "* [4294967295] Accepting\n4294967295 OK\n");
}

// A plain ExtAuth without overrides: every command's default handler answers FAILURE with "Command
// not implemented". The table's second element is not used here.
TEST(ExtAuthDefaults, EveryHandlerAnswersNotImplemented) {
    cgp::ExtAuth helper(false);
    std::ostringstream sink;
    // Not a fixture, so std::cout is redirected and restored by hand; a failed EXPECT does not
    // return early, so the restore at the end always runs.
    std::streambuf* saved = std::cout.rdbuf(sink.rdbuf());
    for (const auto& [name, number] : cgp::ExtAuth::command_table()) {
        sink.str("");
        helper.process(3, name, "(m) a b c d e");
        EXPECT_EQ(sink.str(), "* [3] Internal error\n3 FAILURE \"Command not implemented\"\n") << name;
    }
    std::cout.rdbuf(saved);
}

struct TokenCase {
    std::string text;
    std::size_t max_parts;
    std::vector<std::string> tokens;
};

TEST(SplitTokens, Cases) {
    const std::vector<TokenCase> cases = {
        {"", 0, {""}},
        {"", 3, {""}},
        {"   ", 0, {}},
        {"abc", 0, {"abc"}},
        {"abc", 1, {"abc"}},
        {" a  b c ", 0, {"a", "b", "c"}},
        {"a  b  c  ", 2, {"a", "b  c  "}},
        {"  a  b  c  ", 2, {"a", "b  c  "}},
        {"a b", 5, {"a", "b"}},
        {"a b c d", 3, {"a", "b", "c d"}},
        {" a b", 1, {" a b"}},  // a single part is the whole text
        {"a\tb c", 0, {"a\tb", "c"}},
    };
    for (const TokenCase& c : cases) {
        // Starting with "stale" checks that split_tokens replaces the vector's contents rather
        // than appending to them.
        std::vector<std::string> out{"stale"};
        // max_parts 0 means no limit. With a limit n, the last part is the rest of the text from
        // its first non-delimiter, keeping inner and trailing delimiters. A limit of 1 gives the
        // whole text untouched. Empty text yields one empty token, but text made only of
        // delimiters yields none.
        cgp::split_tokens(c.text, " ", out, c.max_parts);
        EXPECT_EQ(out, c.tokens) << "\"" << c.text << "\" " << c.max_parts;
    }
    std::vector<std::string> out;
    // Any character of the set separates, and adjacent delimiters give no empty token.
    cgp::split_tokens("a,b;;c", ",;", out, 0);
    EXPECT_EQ(out, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(JoinResultLines, JoinsAndEscapes) {
    // Lines are escaped and joined with the escaped newline "\e": a single empty line gives "",
    // and a trailing empty line leaves a trailing "\e".
    EXPECT_EQ(cgp::join_result_lines({}), "");
    EXPECT_EQ(cgp::join_result_lines({""}), "");
    EXPECT_EQ(cgp::join_result_lines({"a", "b"}), "a\\eb");
    EXPECT_EQ(cgp::join_result_lines({"a", ""}), "a\\e");
    // Quote, TAB and backslash are each escaped within a line, as escape_string does.
    EXPECT_EQ(cgp::join_result_lines({"say \"x\"\t\\"}), "say \\\"x\\\"\\t\\\\");
}

}  // namespace
