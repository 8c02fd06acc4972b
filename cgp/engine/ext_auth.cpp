/*
 * Turns each External Authentication request into one handler call and one reply. The command name
 * is upper-cased and looked up in a fixed name-to-number table. dispatch splits the parameters
 * with split_tokens in the shape that number needs and calls the matching virtual handler. reply
 * then formats the returned code and lines through a per-code table of reply and log words. The
 * table is built once and only read afterwards.
 */
#include "cgp/engine/ext_auth.h"

#include "cgp/data/escape.h"
#include "lar/output.h"

namespace cgp {

namespace {

// Command numbers of the command table.
enum command_number : int {
    cmd_vrfy = 1,
    cmd_sasl = 2,
    cmd_readplain = 3,
    cmd_new = 4,
    cmd_route = 5,
    cmd_precreate = 6,
    // From here to 15, each PRE command is even and its POST partner is the next odd number;
    // dispatch relies on this to set is_post.
    cmd_postcreate = 7,
    cmd_prerename = 8,
    cmd_postrename = 9,
    cmd_predelete = 10,
    cmd_postdelete = 11,
    cmd_pretypechange = 12,
    cmd_posttypechange = 13,
    cmd_preupdate = 14,
    cmd_postupdate = 15,
    cmd_prepwdchange = 16,
};

constexpr std::size_t command_table_buckets = 100;
const char* const not_implemented = "Command not implemented";
const char* const failure_word = "FAILURE";

// Both SASL names map to one number, so on_sasl cannot tell which of them was sent.
std::unordered_map<std::string, int> build_command_table() {
    std::unordered_map<std::string, int> table(command_table_buckets);
    table = {
        {"VRFY", cmd_vrfy},
        {"SASL(CRAM-MD5)", cmd_sasl},
        {"SASL(APOP)", cmd_sasl},
        {"READPLAIN", cmd_readplain},
        {"NEW", cmd_new},
        {"ROUTE", cmd_route},
        {"PRECREATE", cmd_precreate},
        {"POSTCREATE", cmd_postcreate},
        {"PRERENAME", cmd_prerename},
        {"POSTRENAME", cmd_postrename},
        {"PREDELETE", cmd_predelete},
        {"POSTDELETE", cmd_postdelete},
        {"PRETYPECHANGE", cmd_pretypechange},
        {"POSTTYPECHANGE", cmd_posttypechange},
        {"PREUPDATE", cmd_preupdate},
        {"POSTUPDATE", cmd_postupdate},
        {"PREPWDCHANGE", cmd_prepwdchange},
    };
    // Assigning the initializer list may leave a different bucket count, so the table is asked
    // again for at least 100 buckets.
    table.rehash(command_table_buckets);
    return table;
}

// Built during static initialisation, before any request can be read.
const std::unordered_map<std::string, int>& table_instance = ExtAuth::command_table();

// Only a to z change, so bytes outside ASCII pass through and the result does not depend on the
// locale.
std::string to_upper_ascii(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// Token i (counted from 1) of a split, or the empty text when there are fewer.
const std::string& token(const std::vector<std::string>& tokens, std::size_t i) {
    // The static empty string lets the function return a reference even when i is past the end;
    // every caller passes i of 1 or more.
    static const std::string none;
    return i <= tokens.size() ? tokens[i - 1] : none;
}

bool is_mode_token(const std::vector<std::string>& tokens) {
    return !tokens.empty() && !tokens.front().empty() && tokens.front().front() == '(';
}

// reply() picks one row of words_by_code by the result code, so the rows must stay in
// ext_auth_code order.
struct code_words {
    const char* reply;  // reply word, with its leading blank
    const char* log;
    bool quoted;     // a non-empty text is sent in double quotes
    bool bare_word;  // an empty text sends the word alone, without the blank after it
};

// Indexed by ext_auth_code.
const code_words words_by_code[] = {
    {" OK", "Accepting", true, true},
    {" FAILURE", "Internal error", true, true},
    {" ERROR", "Rejecting", false, false},
    {" RETURN", "Auth Response", true, false},
    {" PLAIN", "Plaintext Password", true, false},
    {" ROUTED", "Routing", false, false},
};

}  // namespace

void split_tokens(const std::string& text, const std::string& separators, std::vector<std::string>& out,
                  std::size_t max_parts) {
    out.clear();
    std::size_t position = 0;
    for (;;) {
        // With max_parts 0, max_parts - 1 is never reached: no limit.
        const std::size_t end = out.size() == max_parts - 1 ? std::string::npos
                                                            : text.find_first_of(separators, position);
        // A separator can sit at position only at the start of the text, since every later
        // position is the first byte after a run of separators. That leading run is skipped, and
        // if nothing follows it the text gives no token. Example: "  a b  c" with max_parts 2
        // skips to a, takes "a", then takes "b  c" whole as the last part.
        if (end == position) {
            position = text.find_first_not_of(separators, position);
            if (position == std::string::npos) return;
            continue;
        }
        out.push_back(text.substr(position, end == std::string::npos ? std::string::npos : end - position));
        if (end == std::string::npos) return;
        position = text.find_first_not_of(separators, end);
        if (position == std::string::npos) return;
    }
}

// The lines are joined before escaping, so the LF between them goes through the same escaping as
// their content.
std::string join_result_lines(const std::vector<std::string>& lines) {
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) text += '\n';
        text += lines[i];
    }
    return escape_string(text);
}

ExtAuth::ExtAuth(bool threaded) : Helper(threaded, failure_word) {}

// The function-local static is built on the first call, whether that call comes from
// table_instance's initialiser or from elsewhere, so the table does not depend on the order in
// which files initialise.
const std::unordered_map<std::string, int>& ExtAuth::command_table() {
    static const std::unordered_map<std::string, int> table = build_command_table();
    return table;
}

bool ExtAuth::is_known_command(const std::string& command) {
    return table_instance.count(to_upper_ascii(command)) != 0;
}

void ExtAuth::process(unsigned seq, const std::string& command, const std::string& params) {
    // The engine lower-cases the command before it gets here, so it is upper-cased again to match
    // the table's keys.
    const auto found = table_instance.find(to_upper_ascii(command));
    // The engine hands over only commands that is_known_command accepted.
    const ext_auth_result result = found == table_instance.end() ? ext_auth_result(ext_auth_failure)
                                                                 : dispatch(seq, found->second, params);
    reply(seq, result);
}

ext_auth_result ExtAuth::dispatch(unsigned seq, int number, const std::string& params) {
    const std::string separators = " ";
    std::vector<std::string> t;
    const ext_auth_result too_few(ext_auth_failure);

    switch (number) {
        case cmd_vrfy:
            // With a mode, "(m) u p a b" gives rest "a b". Without one, "u p a b" splits into u,
            // p, a and "b", so rest is only "a" and "b" reaches no handler.
            split_tokens(params, separators, t, 4);
            if (is_mode_token(t)) {
                if (t.size() < 3) return too_few;
                return on_vrfy(seq, t[0], t[1], t[2], token(t, 4));
            }
            if (t.size() < 2) return too_few;
            return on_vrfy(seq, "", t[0], t[1], token(t, 3));
        case cmd_sasl:
            // SASL splits the same way with one token more: without a mode the fourth word is the
            // rest, and anything after it is dropped.
            split_tokens(params, separators, t, 5);
            if (is_mode_token(t)) {
                if (t.size() < 4) return too_few;
                return on_sasl(seq, t[0], t[1], t[2], t[3], token(t, 5));
            }
            if (t.size() < 3) return too_few;
            return on_sasl(seq, "", t[0], t[1], t[2], token(t, 4));
        case cmd_readplain:
            return on_readplain(seq, params);
        case cmd_new:
        case cmd_route:
            // NEW and ROUTE check no token count: a missing address or rest is passed as empty
            // text.
            split_tokens(params, separators, t, 2);
            if (number == cmd_new) return on_new(seq, token(t, 1), token(t, 2));
            return on_route(seq, token(t, 1), token(t, 2));
        case cmd_precreate:
        case cmd_postcreate:
            split_tokens(params, separators, t, 3);
            if (t.size() < 3) return too_few;
            return on_create(seq, number == cmd_postcreate, t[0], t[1], t[2]);
        case cmd_prerename:
        case cmd_postrename:
        case cmd_pretypechange:
        case cmd_posttypechange:
        case cmd_preupdate:
        case cmd_postupdate: {
            split_tokens(params, separators, t, 2);
            if (t.size() < 2) return too_few;
            const bool is_post = number % 2 == 1;  // the POST... command of each pair is odd
            if (number == cmd_prerename || number == cmd_postrename) return on_rename(seq, is_post, t[0], t[1]);
            if (number == cmd_pretypechange || number == cmd_posttypechange)
                return on_typechange(seq, is_post, t[0], t[1]);
            return on_update(seq, is_post, t[0], t[1]);
        }
        case cmd_predelete:
        case cmd_postdelete:
            return on_delete(seq, number == cmd_postdelete, params);
        case cmd_prepwdchange:
            split_tokens(params, separators, t, 2);
            if (t.size() < 2) return too_few;
            return on_pwdchange(seq, t[0], t[1]);
        // Every number in the table has a case above, so only a number outside the table lands
        // here.
        default:
            return too_few;
    }
}

void ExtAuth::reply(unsigned seq, const ext_auth_result& result) {
    // These bounds keep the index inside the six rows of words_by_code.
    if (result.code < ext_auth_ok || result.code > ext_auth_routed) return;
    const code_words& words = words_by_code[result.code];
    const std::string text = join_result_lines(result.lines);

    lar::logline(seq) << words.log;
    lar::outline line;
    line << seq << words.reply;
    // For seq 7: OK without lines gives 7 OK; RETURN without lines gives 7 RETURN followed by a
    // blank; OK with line x gives 7 OK "x"; ERROR with line bad gives 7 ERROR bad.
    if (text.empty()) {
        if (!words.bare_word) line << ' ';
    } else if (words.quoted) {
        line << " \"" << text << '"';
    } else {
        line << ' ' << text;
    }
}

// Each default ignores its arguments; reply() logs Internal error for it and sends the text quoted
// after FAILURE.
ext_auth_result ExtAuth::on_vrfy(unsigned, const std::string&, const std::string&, const std::string&,
                                 const std::string&) {
    return {ext_auth_failure, not_implemented};
}

ext_auth_result ExtAuth::on_sasl(unsigned, const std::string&, const std::string&, const std::string&,
                                 const std::string&, const std::string&) {
    return {ext_auth_failure, not_implemented};
}

ext_auth_result ExtAuth::on_readplain(unsigned, const std::string&) { return {ext_auth_failure, not_implemented}; }

ext_auth_result ExtAuth::on_new(unsigned, const std::string&, const std::string&) {
    return {ext_auth_failure, not_implemented};
}

ext_auth_result ExtAuth::on_route(unsigned, const std::string&, const std::string&) {
    return {ext_auth_failure, not_implemented};
}

ext_auth_result ExtAuth::on_create(unsigned, bool, const std::string&, const std::string&, const std::string&) {
    return {ext_auth_failure, not_implemented};
}

ext_auth_result ExtAuth::on_rename(unsigned, bool, const std::string&, const std::string&) {
    return {ext_auth_failure, not_implemented};
}

ext_auth_result ExtAuth::on_delete(unsigned, bool, const std::string&) {
    return {ext_auth_failure, not_implemented};
}

ext_auth_result ExtAuth::on_typechange(unsigned, bool, const std::string&, const std::string&) {
    return {ext_auth_failure, not_implemented};
}

ext_auth_result ExtAuth::on_update(unsigned, bool, const std::string&, const std::string&) {
    return {ext_auth_failure, not_implemented};
}

// PREPWDCHANGE has no POST partner, so this handler, unlike the paired ones, takes no is_post
// flag.
ext_auth_result ExtAuth::on_pwdchange(unsigned, const std::string&, const std::string&) {
    return {ext_auth_failure, not_implemented};
}

}  // namespace cgp
