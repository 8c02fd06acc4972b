#include "lar/stream_func.h"

#include <sstream>

namespace lar {

// Prints into a fresh string stream, so no state of a caller's stream applies.
std::string ostream_func::str() const {
    std::ostringstream out;
    print(out);
    return out.str();
}

}  // namespace lar
