/*
 * Converts among narrow ISO 8859-1 bytes, wide characters, UTF-16BE and UTF-8 using plain
 * arithmetic and no tables.
 */
#include "lar/wide_text.h"

namespace lar {

// widen and the negative-character cases below rely on wchar_t being a signed 32-bit type.
static_assert(sizeof(wchar_t) == 4 && static_cast<wchar_t>(-1) < 0,
              "wide strings must hold signed 32-bit characters");

std::wstring widen(const std::string& bytes) {
    std::wstring text;
    text.reserve(bytes.size());
    for (char c : bytes) text.push_back(static_cast<wchar_t>(static_cast<signed char>(c)));
    return text;
}

std::string wide_to_utf16be(const std::wstring& text) {
    std::string bytes;
    bytes.reserve(text.size() * 2);
    for (wchar_t c : text) {
        // Division truncates toward zero. Byte 0xE9 widened to -23 gives -23 / 256 = 0, and (-23 %
        // 256) & 0xFF = 0xE9.
        bytes.push_back(static_cast<char>((c / 256) & 0xFF));
        bytes.push_back(static_cast<char>((c % 256) & 0xFF));
    }
    return bytes;
}

void append_utf8_unit(std::string& out, unsigned unit) {
    if (unit <= 0x7F) {
        out.push_back(static_cast<char>(unit));
    } else if (unit <= 0x7FF) {
        // Unit 0xE9 gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
        out.push_back(static_cast<char>(0xC0 | ((unit >> 6) & 0x1F)));
        out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
    } else {
        // Unit 0x20AC gives 0xE2, 0x82, 0xAC.
        out.push_back(static_cast<char>(0xE0 | ((unit >> 12) & 0x0F)));
        out.push_back(static_cast<char>(0x80 | ((unit >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
    }
}

std::string wide_to_utf8(const std::wstring& text) {
    std::string out;
    out.reserve(text.size());
    for (wchar_t c : text) {
        if (c < 0)
            out.push_back(static_cast<char>(c & 0xFF));
        else if (c <= 0xFFFF)
            append_utf8_unit(out, static_cast<unsigned>(c));
    }
    return out;
}

std::wstring utf16be_to_wide(const std::string& bytes) {
    std::wstring text;
    // (n + 1) / 2 counts a final odd byte as one character.
    text.reserve((bytes.size() + 1) / 2);
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        const unsigned high = static_cast<unsigned char>(bytes[i]);
        const unsigned low = i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) : 0u;
        text.push_back(static_cast<wchar_t>(high * 256 + low));
    }
    return text;
}

}  // namespace lar
