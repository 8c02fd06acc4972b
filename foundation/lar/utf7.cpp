/*
 * Converts between ISO 8859-1 text and UTF-7, in the plain or the IMAP form; the string forms wrap
 * the stream forms. Encoding widens each byte and Base64-encodes each longest run of non-printable
 * characters as UTF-16BE. Decoding is a small state machine: it collects a run's Base64 and hands
 * it to flush_run at the closing '-'.
 */
#include "lar/utf7.h"

#include <sstream>

#include "lar/base64.h"
#include "lar/wide_text.h"

namespace lar {

namespace {

char shift_character(bool imap) { return imap ? '&' : '+'; }

bool is_printable(wchar_t c) { return c >= 0x20 && c <= 0x7E; }

// Decodes the Base64 of one run and writes its 16-bit units as UTF-8.
void flush_run(std::string buffer, std::ostream& out) {
    while (buffer.size() % 4 != 0) buffer.push_back('=');
    // The run was padded to whole groups of four: "AOk" becomes "AOk=", which decodes to 0x00
    // 0xE9, giving unit 0xE9, written as 0xC3 0xA9.
    const std::string bytes = base64_decode(buffer);
    std::string utf8;
    // The condition i + 1 < size drops a final odd byte.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const unsigned unit = static_cast<unsigned char>(bytes[i]) * 256u +
                              static_cast<unsigned char>(bytes[i + 1]);
        append_utf8_unit(utf8, unit);
    }
    out << utf8;
}

}  // namespace

void utf7_encode(const std::string& text, bool imap, std::ostream& out) {
    const char shift = shift_character(imap);
    const std::wstring wide = widen(text);
    for (std::size_t i = 0; i < wide.size();) {
        const wchar_t c = wide[i];
        // Checked before printability because the shift character is itself printable.
        if (c == static_cast<wchar_t>(shift)) {
            out << shift << '-';
            ++i;
        } else if (is_printable(c)) {
            out << static_cast<char>(c);
            ++i;
        } else {
            // Widened bytes 0x80-0xFF are negative, so is_printable fails on them and they join
            // the run along with control characters.
            std::size_t end = i + 1;
            while (end < wide.size() && !is_printable(wide[end])) ++end;
            out << shift << base64_encode(wide_to_utf16be(wide.substr(i, end - i)), true) << '-';
            i = end;
        }
    }
}

std::string utf7_encode(const std::string& text, bool imap) {
    std::ostringstream out;
    utf7_encode(text, imap, out);
    return out.str();
}

void utf7_decode(const std::string& text, bool imap, std::ostream& out) {
    const char shift = shift_character(imap);
    bool in_run = false;
    bool just_shifted = false;
    std::string buffer;
    for (char c : text) {
        // In the IMAP form, a shift inside a run clears the buffer and starts a new run. In the
        // plain form, '+' inside a run is kept as a Base64 byte.
        if (c == shift && (!in_run || imap)) {
            buffer.clear();
            in_run = true;
            just_shifted = true;
        } else if (c == '-' && just_shifted) {
            out << shift;
            in_run = just_shifted = false;
        } else if (c == '-' && in_run) {
            flush_run(buffer, out);
            buffer.clear();
            in_run = false;
        } else {
            // A run still open at the end of the text is never flushed.
            if (in_run)
                buffer.push_back(c);
            else
                out.put(c);
            just_shifted = false;
        }
    }
}

std::string utf7_decode(const std::string& text, bool imap) {
    std::ostringstream out;
    utf7_decode(text, imap, out);
    return out.str();
}

}  // namespace lar
