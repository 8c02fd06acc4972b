/*
 * Computes SipHash-2-4 of a byte buffer. Four state words, seeded from the two key halves XORed
 * with fixed constants, absorb the input as little-endian 64-bit words with two rounds per word; a
 * last word carries the leftover bytes and the length. After v2 is flipped by 0xff, four more
 * rounds mix the state, and the XOR of the four words is the hash.
 */
#include "cgp/data/siphash.h"

namespace cgp {

namespace {

constexpr int compression_rounds = 2;
constexpr int finalization_rounds = 4;

// Every call shifts by 13 to 32 bits, so neither shift here reaches 64.
constexpr std::uint64_t rotate_left(std::uint64_t x, int bits) { return (x << bits) | (x >> (64 - bits)); }

struct sip_state {
    std::uint64_t v0, v1, v2, v3;

    void round() {
        v0 += v1;
        v1 = rotate_left(v1, 13);
        v1 ^= v0;
        v0 = rotate_left(v0, 32);
        v2 += v3;
        v3 = rotate_left(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotate_left(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotate_left(v1, 17);
        v1 ^= v2;
        v2 = rotate_left(v2, 32);
    }

    void absorb(std::uint64_t word) {
        v3 ^= word;
        for (int i = 0; i < compression_rounds; ++i) round();
        v0 ^= word;
    }
};

// Eight bytes as a little-endian word, whatever the machine's byte order.
std::uint64_t little_endian_word(const unsigned char* bytes, std::size_t count) {
    std::uint64_t word = 0;
    for (std::size_t i = 0; i < count; ++i) word |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    return word;
}

}  // namespace

std::uint64_t siphash24(const siphash_key& key, const void* data, std::size_t size) noexcept {
    sip_state state{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL, key.k0 ^ 0x6c7967656e657261ULL,
                    key.k1 ^ 0x7465646279746573ULL};
    const auto* bytes = static_cast<const unsigned char*>(data);
    // For size 11, whole is 8: one full word is absorbed, then bytes 8 to 10 with 11 in the top
    // byte; the shift keeps only the low eight bits of the length.
    const std::size_t whole = size - size % 8;
    for (std::size_t at = 0; at < whole; at += 8) state.absorb(little_endian_word(bytes + at, 8));
    // The last word holds the remaining bytes and, in its top byte, the length.
    state.absorb(little_endian_word(bytes + whole, size % 8) | (static_cast<std::uint64_t>(size) << 56));
    state.v2 ^= 0xff;
    for (int i = 0; i < finalization_rounds; ++i) state.round();
    return state.v0 ^ state.v1 ^ state.v2 ^ state.v3;
}

}  // namespace cgp
