#pragma once

// The state that the parser's entry points, the generated scanner and the generated parser
// share during one parse. Internal to the parser: valid only under cgparser_mutex().

#include <cstddef>
#include <cstdio>
#include <string>

// The generated scanner's entry point.
int cgparser_lex();

namespace cgp::parser_detail {

// The scanner's start conditions. Their numbers are fixed by the order of the %x declarations
// in scanner.l, which must list them in this order.
enum start_condition : int {
    sc_initial = 0,         // every byte is "other"
    sc_data = 1,            // CGP data format
    sc_router = 2,          // router table file
    sc_page_text = 3,       // WSSP page text
    sc_page_directive = 4,  // inside a WSSP directive
    sc_page_output = 5,     // inside a WSSP output
    sc_page_include = 6,    // inside a WSSP INCLUDE directive
};

// Largest block copied into the scanner's buffer per read.
constexpr std::size_t read_block = 8192;

struct parse_state {
    std::string source_name;     // "string", or the file's path
    bool quiet = false;          // no error line (text parses)
    const char* text = nullptr;  // a text parse: the bytes not yet handed to the scanner
    std::size_t text_left = 0;
    std::FILE* file = nullptr;   // a file parse: the open file (never standard input)
    int line = 0;                // line breaks seen (from 0)
    int column = 0;              // bytes since the last line break
    bool line_end_sent = false;  // router mode: the closing line end was delivered
    bool at_end = false;         // the last token handed to the parser was the end
    bool read_failed = false;    // a file parse: a read failed, so the parse fails
};

parse_state& state();

// Scanner control, implemented beside the generated scanner.
void scanner_begin(int condition);  // pushes the current condition and enters this one
int scanner_condition();            // the current start condition
const char* scanner_token_text();   // the text of the last token as written in the input
void scanner_reset();               // frees buffers, condition stack and token text

}  // namespace cgp::parser_detail
