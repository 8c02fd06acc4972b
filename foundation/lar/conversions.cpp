#include "lar/conversions.h"

#include <sstream>

namespace lar {

namespace {

template <class Number>
std::string format(Number value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

// The stream stores 0 when no number can be read and the type's limit when the number is
// too large for it; either way its value is the answer.
template <class Number>
Number parse(const std::string& text) {
    std::istringstream in(text);
    Number value = 0;
    in >> value;
    return value;
}

}  // namespace

std::string to_string(int value) { return format(value); }
std::string to_string(unsigned long value) { return format(value); }
int to_int(const std::string& text) { return parse<int>(text); }
unsigned int to_unsigned(const std::string& text) { return parse<unsigned int>(text); }

}  // namespace lar
