#pragma once

// SipHash-2-4: a keyed hash of a byte string to 64 bits. Without the key, nobody can choose
// inputs that share a hash, which a hash table needs when its keys come from outside.

#include <cstddef>
#include <cstdint>

namespace cgp {

struct siphash_key {
    std::uint64_t k0;
    std::uint64_t k1;
};

std::uint64_t siphash24(const siphash_key& key, const void* data, std::size_t size) noexcept;

}  // namespace cgp
