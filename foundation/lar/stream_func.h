#pragma once

// Base of the stream manipulators: objects that write a value into any output stream,
// so that they chain with other insertions.
//
// The base holds nothing and takes no lock. What a manipulator keeps, and how long what it
// points to must live, each derived class says: some point into their caller's values and
// must not outlive them.

#include <ostream>
#include <string>

namespace lar {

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
