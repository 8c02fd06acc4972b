/*
 * Parses SMTP replies and enhanced status codes, and judges whether a refusal says anything about
 * a mailbox's existence. ReplyParser gathers the lines of one reply, possibly multiline, through
 * add_line until it reports done or malformed; reset readies it for the next reply.
 * enhanced_status reads the "x.y.z" that follows the reply code, and refusal_is_no_verdict uses it
 * to sort 5xx replies. harmless escapes control bytes so that a row's text can go on a log line.
 */
#include "app/smtp_reply.h"

#include <cstdio>

namespace smtp {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads one to three digits at text[at], moving at past them; none when there is no digit.
std::optional<unsigned> status_number(const std::string& text, std::size_t& at) {
    constexpr std::size_t max_digits = 3;
    unsigned value = 0;
    std::size_t digits = 0;
    // Stops after three digits, so "1234" yields 123 and leaves at on the '4', which both callers
    // then reject because it is neither a dot nor a blank.
    while (at < text.size() && is_digit(text[at]) && digits < max_digits) {
        value = value * 10 + static_cast<unsigned>(text[at] - '0');
        ++at;
        ++digits;
    }
    if (digits == 0) return std::nullopt;
    return value;
}

}  // namespace

bool EnhancedStatus::about_mailbox_existence() const {
    constexpr unsigned security_or_policy = 7, addressing = 1, bad_sender = 7, bad_sender_domain = 8;
    constexpr unsigned mailbox = 2, mailbox_full = 2, mail_system = 3, mail_system_full = 1;
    constexpr unsigned protocol = 5, invalid_command = 1, invalid_arguments = 4;
    if (subject == security_or_policy) return false;
    if (subject == protocol && detail >= invalid_command && detail <= invalid_arguments) return false;
    if ((subject == mailbox && detail == mailbox_full) || (subject == mail_system && detail == mail_system_full))
        return false;
    // Anything else, such as 5.1.1, counts as about the mailbox; only 1.7 and 1.8, the sender's
    // problems, are excluded here.
    return !(subject == addressing && (detail == bad_sender || detail == bad_sender_domain));
}

bool refusal_is_no_verdict(unsigned code, const std::optional<EnhancedStatus>& status) {
    constexpr unsigned syntax_error = 500, parameter_not_implemented = 504, storage_exceeded = 552;
    if (code / 100 != 5) return false;
    // Codes 500 to 504 are command or syntax errors. Otherwise the status decides: a 550 with
    // 5.7.1 is policy and gives no verdict, while a 550 with no status is a verdict, since only
    // 552 is excused.
    if (code >= syntax_error && code <= parameter_not_implemented) return true;
    if (status) return !status->about_mailbox_existence();
    return code == storage_exceeded;
}

std::string EnhancedStatus::text() const {
    return std::to_string(status_class) + "." + std::to_string(subject) + "." + std::to_string(detail);
}

std::optional<EnhancedStatus> enhanced_status(const std::string& line) {
    // "ddd" and one blank or hyphen, then the text.
    constexpr std::size_t text_start = 4;
    std::size_t at = text_start;
    // Needs at least "x.y.z" after the code, which is nine bytes in all, as in "550 5.1.1".
    if (line.size() < text_start + 5 || (line[at] != '2' && line[at] != '4' && line[at] != '5') ||
        line[at + 1] != '.')
        return std::nullopt;
    const unsigned status_class = static_cast<unsigned>(line[at] - '0');
    at += 2;
    const std::optional<unsigned> subject = status_number(line, at);
    if (!subject || at >= line.size() || line[at] != '.') return std::nullopt;
    ++at;
    const std::optional<unsigned> detail = status_number(line, at);
    if (!detail || (at < line.size() && line[at] != ' ')) return std::nullopt;
    return EnhancedStatus{status_class, *subject, *detail};
}

ReplyParser::state ReplyParser::add_line(const std::string& line) {
    received.push_back(line);
    // Reply-code: %x32-35 %x30-35 %x30-39; preliminary 1yz codes are tolerated (skipped by
    // the reader), so the first digit may be 1 to 5.
    if (line.size() < 3 || line.size() > max_line_length || line[0] < '1' || line[0] > '5' || line[1] < '0' ||
        line[1] > '5' || !is_digit(line[2]))
        return state::malformed;
    if (line.size() > 3 && line[3] != ' ' && line[3] != '-') return state::malformed;
    const unsigned code = (line[0] - '0') * 100u + (line[1] - '0') * 10u + (line[2] - '0');
    // Every line of a multiline reply must carry the code of the first line.
    if (received.size() > 1 && code != reply_code) return state::malformed;
    reply_code = code;
    if (line.size() > 3 && line[3] == '-')
        return received.size() < max_reply_lines ? state::more : state::malformed;
    return state::done;
}

void ReplyParser::reset() {
    reply_code = 0;
    received.clear();
}

std::string harmless(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        // Each control byte becomes four characters, so a newline becomes \x0A and one log line
        // stays one line.
        if (c < 0x20 || c == 0x7F) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace smtp
