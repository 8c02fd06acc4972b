#pragma once

#include <ostream>
#include <string>

namespace lar {

// Base of the stream manipulators: objects that write a value into any output stream,
// so that they chain with other insertions.
class ostream_func {
public:
    virtual std::ostream& print(std::ostream& out) const = 0;
    virtual ~ostream_func() = default;

    // The text print() writes.
    std::string str() const;
};

inline std::ostream& operator<<(std::ostream& out, const ostream_func& manipulator) {
    return manipulator.print(out);
}

}  // namespace lar
