#pragma once

// The mail server's External Authentication command set on top of the helper engine.
//
// cgp::ExtAuth recognises the 17 command names (without regard to ASCII case), splits each
// request's parameters into the arguments of one virtual handler per command, calls the
// handler and turns its result into one log line and one reply line. Every handler answers
// FAILURE "Command not implemented" unless a derived class overrides it.
//
// To build a helper: derive from cgp::ExtAuth, override the handlers of the commands it
// serves (and on_quit if it holds resources to drop on QUIT), and run it as helper.h shows:
//
//     class Verifier : public cgp::ExtAuth {
//     public:
//         Verifier() : cgp::ExtAuth(true) {}
//     protected:
//         cgp::ext_auth_result on_new(unsigned seq, const std::string& address,
//                                     const std::string& rest) override;
//         void on_quit() override;
//     };
//
// Handlers run on the request threads, several at once: each guards its own shared data.
// A handler reports every failure by its result; it must not raise (nothing catches it).
// It may write log lines of its own (lar::logline(seq) << ...); they come before the
// outcome's log line and the reply.

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "cgp/engine/helper.h"

namespace cgp {

// Result codes of the handlers, each with its reply word and its log word:
enum ext_auth_code : int {
    ext_auth_ok = 0,       // "<seq> OK"      log "Accepting"           + blank, text quoted
    ext_auth_failure = 1,  // "<seq> FAILURE" log "Internal error"      + blank, text quoted
    ext_auth_error = 2,    // "<seq> ERROR "  log "Rejecting"           + text as it is
    ext_auth_return = 3,   // "<seq> RETURN " log "Auth Response"       + text quoted
    ext_auth_plain = 4,    // "<seq> PLAIN "  log "Plaintext Password"  + text quoted
    ext_auth_routed = 5,   // "<seq> ROUTED " log "Routing"             + text as it is
};
// "Text" is join_result_lines of the result's lines. An empty text is never quoted: OK and
// FAILURE then stand alone, the other words keep their trailing blank.
// A code outside 0-5 writes neither log line nor reply: the server gets no answer to that
// request, so a handler should not return one.

// What every handler returns: a code and lines of text. The lines are sent joined by LF
// and escaped (cgp::join_result_lines), so they may hold any bytes.
struct ext_auth_result {
    explicit ext_auth_result(int code) : code(code) {}
    ext_auth_result(int code, std::string text) : code(code), lines{std::move(text)} {}

    int code;
    std::vector<std::string> lines;
};

// Splits text at the separator bytes into out (cleared first). Separators never start or
// end a token and a run of them counts as one; with max_parts above 0 the last of max_parts
// tokens is the whole remaining text from its first non-separator (inner and trailing
// separators kept). Text without separators gives one token, an empty text one empty token,
// text of separators only no token. max_parts 0 sets no limit.
void split_tokens(const std::string& text, const std::string& separators, std::vector<std::string>& out,
                  std::size_t max_parts);

// The reply text of a result: the lines joined with one LF between them, then escaped with
// cgp::escape_string (so LF travels as backslash e). No lines give the empty text.
std::string join_result_lines(const std::vector<std::string>& lines);

class ExtAuth : public Helper {
public:
    // threaded: see cgp::Helper. The engine's refusals use the word FAILURE.
    explicit ExtAuth(bool threaded);
    ~ExtAuth() override = default;

    // Upper-cases command (a-z only) and answers whether it names one of the 17 commands.
    bool is_known_command(const std::string& command) override;

    // Dispatches one request: splits params as its command needs, calls the handler (or,
    // with too few tokens, answers FAILURE without text and calls none), then logs the
    // result's log word tagged with seq and writes the reply line, which starts with seq in
    // decimal (so seqID 007 is answered with 7). Catches nothing.
    void process(unsigned seq, const std::string& command, const std::string& params) override;

    // Command name (upper case) -> command number, 1 to 16. Complete before main starts and
    // never changed, so it is read without a lock.
    static const std::unordered_map<std::string, int>& command_table();

protected:
    // The handlers. Each defaults to FAILURE "Command not implemented". Arguments are the
    // blank-separated tokens of the request's parameters; "rest" is what follows them.
    //
    // VRFY [(mode)] user password [rest]: mode is a first token beginning with "(", else
    // empty. With a mode, rest is everything after the password; without, only the one
    // word after it. Fewer than 2 tokens (3 with a mode): FAILURE, no call.
    virtual ext_auth_result on_vrfy(unsigned seq, const std::string& mode, const std::string& user,
                                    const std::string& password, const std::string& rest);
    // SASL(CRAM-MD5) and SASL(APOP), not told which: [(mode)] first second third [rest],
    // rest as for VRFY. Fewer than 3 tokens (4 with a mode): FAILURE, no call.
    virtual ext_auth_result on_sasl(unsigned seq, const std::string& mode, const std::string& first,
                                    const std::string& second, const std::string& third, const std::string& rest);
    // READPLAIN: the parameters unchanged.
    virtual ext_auth_result on_readplain(unsigned seq, const std::string& params);
    // NEW address [rest]: rest is everything after the address's blanks, e.g. "[MAIL]", or
    // empty.
    virtual ext_auth_result on_new(unsigned seq, const std::string& address, const std::string& rest);
    // ROUTE address [rest]: as NEW.
    virtual ext_auth_result on_route(unsigned seq, const std::string& address, const std::string& rest);
    // PRECREATE / POSTCREATE (is_post) first second third: third is all the rest.
    // Fewer than 3 tokens: FAILURE, no call.
    virtual ext_auth_result on_create(unsigned seq, bool is_post, const std::string& first,
                                      const std::string& second, const std::string& third);
    // PRERENAME / POSTRENAME (is_post) first second: second is all the rest.
    // Fewer than 2 tokens: FAILURE, no call. TYPECHANGE and UPDATE split the same way.
    virtual ext_auth_result on_rename(unsigned seq, bool is_post, const std::string& first,
                                      const std::string& second);
    // PREDELETE / POSTDELETE (is_post): the parameters unchanged.
    virtual ext_auth_result on_delete(unsigned seq, bool is_post, const std::string& params);
    // PRETYPECHANGE / POSTTYPECHANGE (is_post) first second.
    virtual ext_auth_result on_typechange(unsigned seq, bool is_post, const std::string& first,
                                          const std::string& second);
    // PREUPDATE / POSTUPDATE (is_post) first second.
    virtual ext_auth_result on_update(unsigned seq, bool is_post, const std::string& first,
                                      const std::string& second);
    // PREPWDCHANGE first second: second is all the rest. Fewer than 2 tokens: FAILURE, no call.
    virtual ext_auth_result on_pwdchange(unsigned seq, const std::string& first, const std::string& second);

private:
    ext_auth_result dispatch(unsigned seq, int number, const std::string& params);
    static void reply(unsigned seq, const ext_auth_result& result);
};

}  // namespace cgp
