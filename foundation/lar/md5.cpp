/*
 * Computes an MD5 digest incrementally. update() counts the bits taken in and collects bytes in a
 * 64-byte buffer, and transform() folds each full 64-byte block into the four-word chaining state.
 * finalize() pads the message through update() itself, writes the state out as the digest bytes
 * and wipes the working state. encode() and decode() convert between words and bytes, low byte
 * first.
 */
#include "lar/md5.h"

#include <cstring>

namespace lar {

namespace {

// n must stay in 1..31, because a shift by 32 is undefined for a 32-bit value; the calls here use
// 4 to 23.
constexpr std::uint32_t rotate_left(std::uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }
constexpr std::uint32_t F(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & y) | (~x & z); }
constexpr std::uint32_t G(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & z) | (y & ~z); }
constexpr std::uint32_t H(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return x ^ y ^ z; }
constexpr std::uint32_t I(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return y ^ (x | ~z); }

// One MD5 operation: a becomes b + rotl(a + Round(b, c, d) + x + ac, s), all modulo 2^32 through
// uint32_t wraparound.
template <std::uint32_t (*Round)(std::uint32_t, std::uint32_t, std::uint32_t)>
void step(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d, std::uint32_t x, unsigned s,
          std::uint32_t ac) {
    a += Round(b, c, d) + x + ac;
    a = rotate_left(a, s) + b;
}

// A single 0x80 byte followed by 63 zero bytes from aggregate initialisation. finalize() uses a
// prefix of it as padding.
constexpr unsigned char padding[64] = {0x80};

}  // namespace

MD5::MD5() {
    state[0] = 0x67452301;
    state[1] = 0xefcdab89;
    state[2] = 0x98badcfe;
    state[3] = 0x10325476;
    // count holds the message length in bits as a 64-bit value split into two words, so an empty
    // message starts at zero bits.
    count[0] = count[1] = 0;
    std::memset(buffer, 0, sizeof buffer);
    std::memset(digest, 0, sizeof digest);
}

bool MD5::update(const unsigned char* data, std::uint32_t length) {
    if (finalized) return false;
    if (length == 0) return true;
    // The number of bytes already waiting in buffer, which is the byte count taken modulo 64.
    std::uint32_t index = (count[0] >> 3) & 0x3F;
    // The byte length becomes a bit count spread over both words. For length 0x20000001,
    // added_bits wraps to 8 and length >> 29 is 1, so 2^32 + 8 bits are added.
    const std::uint32_t added_bits = length << 3;
    count[0] += added_bits;
    // A wrapped sum is smaller than what was added, which is how the carry into the high word is
    // detected.
    if (count[0] < added_bits) ++count[1];
    count[1] += length >> 29;

    const std::uint32_t space = 64 - index;
    std::uint32_t i = 0;
    // When the input fills the buffer, the buffer is completed and hashed first. For index 10 and
    // length 200, 54 bytes fill the buffer, data[54..181] is hashed as two direct blocks, and the
    // last 18 bytes go to buffer[0].
    if (length >= space) {
        std::memcpy(&buffer[index], data, space);
        transform(buffer);
        for (i = space; i + 63 < length; i += 64) transform(&data[i]);
        index = 0;
    }
    // The tail shorter than one block waits in buffer for the next update or for finalize.
    std::memcpy(&buffer[index], &data[i], length - i);
    return true;
}

bool MD5::update(const std::string& data) {
    // Checked up front so that every slice below is accepted. An empty string hashes nothing and
    // still answers true.
    if (finalized) return false;
    // Strings may exceed what one 32-bit length can say.
    constexpr std::size_t slice = std::size_t{1} << 30;
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    for (std::size_t done = 0; done < data.size(); done += slice) {
        const std::size_t part = data.size() - done < slice ? data.size() - done : slice;
        update(bytes + done, static_cast<std::uint32_t>(part));
    }
    return true;
}

const unsigned char* MD5::finalize() {
    if (finalized) return digest;
    // The length is captured before padding, because the padding updates below advance count.
    unsigned char bits[8];
    encode(bits, count, 8);
    const std::uint32_t index = (count[0] >> 3) & 0x3F;
    // The padding brings the byte count to 56 modulo 64, leaving room for the 8 length bytes.
    // Index 10 takes 46 bytes. Index 60 takes 60 bytes, 120 in all, which spills into one more
    // block.
    const std::uint32_t pad_length = index < 56 ? 56 - index : 120 - index;
    update(padding, pad_length);
    // These 8 bytes complete the final block, and update() hashes it.
    update(bits, 8);
    encode(digest, state, digest_size);
    std::memset(buffer, 0, sizeof buffer);
    std::memset(count, 0, sizeof count);
    std::memset(state, 0, sizeof state);
    // Set only after the updates above, which would refuse input once finalized is true.
    finalized = true;
    return digest;
}

// Finalises the object when that has not happened yet, so no more input is accepted afterwards.
void MD5::copy_digest(unsigned char out[digest_size]) { std::memcpy(out, finalize(), digest_size); }

std::string MD5::hex_digest(const unsigned char* digest) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * digest_size);
    for (std::size_t i = 0; i < digest_size; ++i) {
        // The high nibble comes first, so byte 0x3a gives "3a". The caller must supply at least
        // digest_size bytes.
        text.push_back(digits[digest[i] >> 4]);
        text.push_back(digits[digest[i] & 0x0F]);
    }
    return text;
}

// Writes each word low byte first. length counts output bytes and is taken as a multiple of 4.
void MD5::encode(unsigned char* out, const std::uint32_t* in, std::size_t length) {
    for (std::size_t i = 0, j = 0; j < length; ++i, j += 4) {
        out[j] = static_cast<unsigned char>(in[i] & 0xFF);
        out[j + 1] = static_cast<unsigned char>((in[i] >> 8) & 0xFF);
        out[j + 2] = static_cast<unsigned char>((in[i] >> 16) & 0xFF);
        out[j + 3] = static_cast<unsigned char>((in[i] >> 24) & 0xFF);
    }
}

// The reverse of encode(): every 4 input bytes, low byte first, make one word.
void MD5::decode(std::uint32_t* out, const unsigned char* in, std::size_t length) {
    for (std::size_t i = 0, j = 0; j < length; ++i, j += 4)
        out[i] = std::uint32_t{in[j]} | (std::uint32_t{in[j + 1]} << 8) | (std::uint32_t{in[j + 2]} << 16) |
                 (std::uint32_t{in[j + 3]} << 24);
}

// Four rounds of 16 steps, one for each of F, G, H and I. Each step updates one register and the
// roles rotate a, d, c, b, and every round visits all 16 words in its own order.
void MD5::transform(const unsigned char block[64]) {
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3], x[16];
    decode(x, block, 64);

    step<F>(a, b, c, d, x[0], 7, 0xd76aa478);
    step<F>(d, a, b, c, x[1], 12, 0xe8c7b756);
    step<F>(c, d, a, b, x[2], 17, 0x242070db);
    step<F>(b, c, d, a, x[3], 22, 0xc1bdceee);
    step<F>(a, b, c, d, x[4], 7, 0xf57c0faf);
    step<F>(d, a, b, c, x[5], 12, 0x4787c62a);
    step<F>(c, d, a, b, x[6], 17, 0xa8304613);
    step<F>(b, c, d, a, x[7], 22, 0xfd469501);
    step<F>(a, b, c, d, x[8], 7, 0x698098d8);
    step<F>(d, a, b, c, x[9], 12, 0x8b44f7af);
    step<F>(c, d, a, b, x[10], 17, 0xffff5bb1);
    step<F>(b, c, d, a, x[11], 22, 0x895cd7be);
    step<F>(a, b, c, d, x[12], 7, 0x6b901122);
    step<F>(d, a, b, c, x[13], 12, 0xfd987193);
    step<F>(c, d, a, b, x[14], 17, 0xa679438e);
    step<F>(b, c, d, a, x[15], 22, 0x49b40821);

    step<G>(a, b, c, d, x[1], 5, 0xf61e2562);
    step<G>(d, a, b, c, x[6], 9, 0xc040b340);
    step<G>(c, d, a, b, x[11], 14, 0x265e5a51);
    step<G>(b, c, d, a, x[0], 20, 0xe9b6c7aa);
    step<G>(a, b, c, d, x[5], 5, 0xd62f105d);
    step<G>(d, a, b, c, x[10], 9, 0x02441453);
    step<G>(c, d, a, b, x[15], 14, 0xd8a1e681);
    step<G>(b, c, d, a, x[4], 20, 0xe7d3fbc8);
    step<G>(a, b, c, d, x[9], 5, 0x21e1cde6);
    step<G>(d, a, b, c, x[14], 9, 0xc33707d6);
    step<G>(c, d, a, b, x[3], 14, 0xf4d50d87);
    step<G>(b, c, d, a, x[8], 20, 0x455a14ed);
    step<G>(a, b, c, d, x[13], 5, 0xa9e3e905);
    step<G>(d, a, b, c, x[2], 9, 0xfcefa3f8);
    step<G>(c, d, a, b, x[7], 14, 0x676f02d9);
    step<G>(b, c, d, a, x[12], 20, 0x8d2a4c8a);

    step<H>(a, b, c, d, x[5], 4, 0xfffa3942);
    step<H>(d, a, b, c, x[8], 11, 0x8771f681);
    step<H>(c, d, a, b, x[11], 16, 0x6d9d6122);
    step<H>(b, c, d, a, x[14], 23, 0xfde5380c);
    step<H>(a, b, c, d, x[1], 4, 0xa4beea44);
    step<H>(d, a, b, c, x[4], 11, 0x4bdecfa9);
    step<H>(c, d, a, b, x[7], 16, 0xf6bb4b60);
    step<H>(b, c, d, a, x[10], 23, 0xbebfbc70);
    step<H>(a, b, c, d, x[13], 4, 0x289b7ec6);
    step<H>(d, a, b, c, x[0], 11, 0xeaa127fa);
    step<H>(c, d, a, b, x[3], 16, 0xd4ef3085);
    step<H>(b, c, d, a, x[6], 23, 0x04881d05);
    step<H>(a, b, c, d, x[9], 4, 0xd9d4d039);
    step<H>(d, a, b, c, x[12], 11, 0xe6db99e5);
    step<H>(c, d, a, b, x[15], 16, 0x1fa27cf8);
    step<H>(b, c, d, a, x[2], 23, 0xc4ac5665);

    step<I>(a, b, c, d, x[0], 6, 0xf4292244);
    step<I>(d, a, b, c, x[7], 10, 0x432aff97);
    step<I>(c, d, a, b, x[14], 15, 0xab9423a7);
    step<I>(b, c, d, a, x[5], 21, 0xfc93a039);
    step<I>(a, b, c, d, x[12], 6, 0x655b59c3);
    step<I>(d, a, b, c, x[3], 10, 0x8f0ccc92);
    step<I>(c, d, a, b, x[10], 15, 0xffeff47d);
    step<I>(b, c, d, a, x[1], 21, 0x85845dd1);
    step<I>(a, b, c, d, x[8], 6, 0x6fa87e4f);
    step<I>(d, a, b, c, x[15], 10, 0xfe2ce6e0);
    step<I>(c, d, a, b, x[6], 15, 0xa3014314);
    step<I>(b, c, d, a, x[13], 21, 0x4e0811a1);
    step<I>(a, b, c, d, x[4], 6, 0xf7537e82);
    step<I>(d, a, b, c, x[11], 10, 0xbd3af235);
    step<I>(c, d, a, b, x[2], 15, 0x2ad7d2bb);
    step<I>(b, c, d, a, x[9], 21, 0xeb86d391);

    // The block's result is added to the chaining state, not stored in place of it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    std::memset(x, 0, sizeof x);
}

}  // namespace lar
