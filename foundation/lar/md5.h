#pragma once

// The MD5 message digest of RFC 1321. Open for input from construction until the first
// finalize(); finalised for good afterwards, when the working state is wiped and only the
// digest remains. Used by one thread at a time.

#include <cstdint>
#include <string>

namespace lar {

class MD5 {
public:
    static constexpr std::size_t digest_size = 16;

    MD5();

    // Hashes length bytes; false (and nothing hashed) once finalised.
    bool update(const unsigned char* data, std::uint32_t length);
    bool update(const std::string& data);

    // Pads, appends the bit count and answers the 16 digest bytes, which live as long as
    // this object. Later calls change nothing and answer the same digest.
    const unsigned char* finalize();
    void copy_digest(unsigned char out[digest_size]);

    // 32 lower-case hexadecimal digits of a 16-byte digest.
    static std::string hex_digest(const unsigned char* digest);

private:
    void transform(const unsigned char block[64]);
    static void encode(unsigned char* out, const std::uint32_t* in, std::size_t length);
    static void decode(std::uint32_t* out, const unsigned char* in, std::size_t length);

    std::uint32_t state[4];
    std::uint32_t count[2];  // bits hashed so far, low word first
    unsigned char buffer[64];
    unsigned char digest[digest_size];
    bool finalized = false;
};

}  // namespace lar
