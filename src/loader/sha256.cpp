/*
 * Computes SHA-256 over data given in pieces, with one of two bodies chosen at compile time: CNG
 * calls on Windows, portable code elsewhere. An object is constructed, fed by any number of update
 * calls and closed by a single finish. Between calls the portable body holds at most 63 bytes that
 * do not yet fill a block, and a running byte count that finish needs for the padding. sha256_hex
 * runs the whole sequence over one buffer.
 */
#include "loader/sha256.h"

#include <algorithm>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#include <bcrypt.h>
#endif

namespace solka::loader {

#if defined(_WIN32)

// A failure of CNG (it has none in practice) yields a digest of zeros, which
// matches no row: the file is then treated as not proven.
Sha256::Sha256() {
    BCRYPT_ALG_HANDLE alg = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0) {
        failed_ = true;
        return;
    }
    // Stored before the hash is created, so the destructor still closes the provider when the next
    // call fails.
    algorithm_ = alg;
    if (BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0) != 0) {
        failed_ = true;
        return;
    }
    hash_ = hash;
}

Sha256::~Sha256() {
    // Handles are released in the reverse order of their creation, and only those that were
    // obtained.
    if (hash_) BCryptDestroyHash(static_cast<BCRYPT_HASH_HANDLE>(hash_));
    if (algorithm_) BCryptCloseAlgorithmProvider(static_cast<BCRYPT_ALG_HANDLE>(algorithm_), 0);
}

void Sha256::update(const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (!failed_ && size > 0) {
        // CNG takes a 32-bit length, so larger input goes in pieces of at most 1 GiB: 2.5 GiB
        // becomes two full pieces and one half piece.
        const ULONG n = size > 0x40000000u ? 0x40000000u : static_cast<ULONG>(size);
        if (BCryptHashData(static_cast<BCRYPT_HASH_HANDLE>(hash_), const_cast<PUCHAR>(p), n, 0) != 0) failed_ = true;
        p += n;
        size -= n;
    }
}

std::array<uint8_t, 32> Sha256::finish() {
    std::array<uint8_t, 32> out{};
    // failed_ is tested first, so a null hash handle never reaches CNG.
    if (failed_ || BCryptFinishHash(static_cast<BCRYPT_HASH_HANDLE>(hash_), out.data(), 32, 0) != 0) out.fill(0);
    return out;
}

#else

namespace {

constexpr std::array<uint32_t, 64> K = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// n must lie between 1 and 31, because a shift by 32 is undefined for a 32-bit value.
constexpr uint32_t rotr(uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }

// One 512-bit block (FIPS 180-4, 6.2.2).
void compress(std::array<uint32_t, 8>& h, const uint8_t* block) {
    uint32_t w[64];
    // Words are read big-endian whatever the machine's byte order: bytes 01 02 03 04 become
    // 0x01020304.
    for (int t = 0; t < 16; ++t)
        w[t] = (uint32_t{block[4 * t]} << 24) | (uint32_t{block[4 * t + 1]} << 16) |
               (uint32_t{block[4 * t + 2]} << 8) | uint32_t{block[4 * t + 3]};
    // The 16 message words are stretched to 64, one for each round. Unsigned arithmetic wraps
    // modulo 2^32, as the algorithm requires here and in the rounds.
    for (int t = 16; t < 64; ++t) {
        const uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
        const uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
        w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int t = 0; t < 64; ++t) {
        const uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[t] + w[t];
        const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        hh = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // The rounds' result is added to the old state, not stored over it, which chains each block to
    // those before it.
    h[0] += a; h[1] += b; h[2] += c; h[3] += d; h[4] += e; h[5] += f; h[6] += g; h[7] += hh;
}

}  // namespace

Sha256::Sha256()
    : state_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19} {}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    total_bytes_ += size;
    if (used_ > 0) {
        // Tops up the waiting block first. With 40 bytes waiting and 100 arriving, 24 complete the
        // block, 64 are compressed directly and 12 are kept.
        const size_t n = std::min(size, block_.size() - used_);
        std::memcpy(block_.data() + used_, p, n);
        used_ += n;
        p += n;
        size -= n;
        // Without this return, the code below would set used_ to the remaining size, 0, and lose
        // the bytes just stored.
        if (used_ < block_.size()) return;
        compress(state_, block_.data());
        used_ = 0;
    }
    for (; size >= 64; p += 64, size -= 64) compress(state_, p);
    std::memcpy(block_.data(), p, size);
    used_ = size;
}

std::array<uint8_t, 32> Sha256::finish() {
    // Taken from the message length alone; the padding is written straight into block_ and is not
    // counted.
    const uint64_t bits = total_bytes_ * 8;
    block_[used_++] = 0x80;
    // The length field occupies bytes 56 to 63. With 55 bytes waiting the marker still fits before
    // it; with 56, used_ becomes 57 and an extra block is needed.
    if (used_ > 56) {
        std::memset(block_.data() + used_, 0, 64 - used_);
        compress(state_, block_.data());
        used_ = 0;
    }
    std::memset(block_.data() + used_, 0, 56 - used_);
    // The bit count is stored big-endian: a message of 3 bytes has 24 bits, so block_[63] becomes
    // 24 and the other seven bytes 0.
    for (int i = 0; i < 8; ++i) block_[56 + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    compress(state_, block_.data());
    std::array<uint8_t, 32> out{};
    for (int i = 0; i < 8; ++i)
        for (int k = 0; k < 4; ++k) out[4 * i + k] = static_cast<uint8_t>(state_[i] >> (24 - 8 * k));
    return out;
}

#endif

std::string hex_digest(const std::array<uint8_t, 32>& digest) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out(64, '0');
    for (size_t i = 0; i < 32; ++i) {
        // The high half comes first, so the byte 0xa5 is written as "a5".
        out[2 * i] = hex[digest[i] >> 4];
        out[2 * i + 1] = hex[digest[i] & 15];
    }
    return out;
}

std::string sha256_hex(const void* data, size_t size) {
    Sha256 h;
    h.update(data, size);
    return hex_digest(h.finish());
}

}  // namespace solka::loader
