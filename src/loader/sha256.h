#pragma once
// SHA-256 (FIPS 180-4), fed in pieces. Windows computes it with CNG (bcrypt);
// elsewhere a small implementation of the standard does.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace solka::loader {

struct Sha256 {
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    // Never allocates (CNG's objects are made in the constructor).
    void update(const void* data, size_t size);
    // The digest; the object is spent afterwards.
    std::array<uint8_t, 32> finish();

#if defined(_WIN32)
    void* algorithm_ = nullptr;   // BCRYPT_ALG_HANDLE
    void* hash_ = nullptr;        // BCRYPT_HASH_HANDLE
    bool failed_ = false;
#else
    std::array<uint32_t, 8> state_{};
    std::array<uint8_t, 64> block_{};
    size_t used_ = 0;
    uint64_t total_bytes_ = 0;
#endif
};

// 64 lowercase hexadecimal characters. Allocates.
std::string hex_digest(const std::array<uint8_t, 32>& digest);
std::string sha256_hex(const void* data, size_t size);

}  // namespace solka::loader
