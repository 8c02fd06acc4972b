#pragma once

// Assembly of one SMTP reply (RFC 5321, 4.2) from the text lines of the session: either a
// single line "250 text", or continuation lines "250-text" ending with a last line
// "250 text", all with the same code. Peer text is untrusted: lines and replies are
// bounded, and anything that is not a well-formed reply is reported as malformed (the
// dialogue is then broken; it never says anything about an address).

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace smtp {

// A reply line may hold 512 octets (RFC 5321, 4.5.3.1.5); be lenient, but bounded.
constexpr std::size_t max_line_length = 2048;
// Lines in one reply, continuation lines included.
constexpr std::size_t max_reply_lines = 100;

// A positive completion reply (2yz).
inline bool positive(unsigned code) { return code >= 200 && code <= 299; }

// The code of a greeting: it opens a session and answers no command.
constexpr unsigned greeting_code = 220;
// The server is closing the session (RFC 5321, 3.8): nothing more may be sent on it. The
// one code a server may send without being asked.
constexpr unsigned closing_code = 421;

// An enhanced status code (RFC 3463) at the head of a reply's text: class.subject.detail.
struct EnhancedStatus {
    unsigned status_class;
    unsigned subject;
    unsigned detail;

    // False for a status that says nothing of whether the recipient's mailbox exists:
    // security or policy (X.7.Y: the client, its HELO, a block list), the sender (X.1.7,
    // X.1.8), capacity (X.2.2: mailbox full, X.3.1: mail system full), or the protocol (X.5.1
    // to X.5.4: invalid command, syntax error, too many recipients, invalid arguments). X.5.0
    // is about the mailbox: large hosted services refuse unknown recipients with it.
    bool about_mailbox_existence() const;
    std::string text() const;  // "5.7.1"
};

// The enhanced status code that opens the text of a reply line ("550 5.1.1 <a@b>: ..."):
// class 2, 4 or 5, subject and detail of one to three digits, then a blank or the end.
// None when the text does not begin with one.
std::optional<EnhancedStatus> enhanced_status(const std::string& line);

// A refusal (5yz) that says nothing of whether the recipient's mailbox exists: its enhanced
// status says so, or its code is one of 500 to 504 (syntax error, syntax error in the
// parameters, not implemented, bad sequence, parameter not implemented: RFC 5321, 4.2.2,
// never uses them for a mailbox), or, with no enhanced status, it is 552 (exceeded storage
// allocation, which RFC 5321, 4.5.3.1.10, tells clients to take as temporary at RCPT).
// Where an enhanced status is present, it decides. Such a refusal of RCPT is no verdict.
bool refusal_is_no_verdict(unsigned code, const std::optional<EnhancedStatus>& status);

class ReplyParser {
public:
    enum class state { more, done, malformed };

    // Takes the next line of the reply (without its line end). Once done or malformed,
    // reset() before the next reply.
    state add_line(const std::string& line);
    void reset();

    // The reply's code (valid once done) and its lines as received.
    unsigned code() const { return reply_code; }
    const std::vector<std::string>& lines() const { return received; }

private:
    unsigned reply_code = 0;
    std::vector<std::string> received;
};

// The text with every control byte (below 0x20, and 0x7F) written as \xHH, so that text
// from a peer cannot forge or break log lines.
std::string harmless(const std::string& text);

}  // namespace smtp
