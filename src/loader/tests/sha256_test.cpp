/*
 * Checks sha256_hex against known digests, then the incremental Sha256 against sha256_hex, so the
 * second test relies on the first for correct values.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "loader/sha256.h"

namespace solka::loader {
namespace {

// FIPS 180-4's examples and the usual long message.
TEST(Sha256, MatchesTheStandardsTestVectors) {
    struct Vector {
        std::string message;
        const char* digest;
    };
    // The 56-byte message needs 65 bytes with its end mark and 8-byte length, so its padding
    // spills into a second block.
    const Vector vectors[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstn"
         "opqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Vector& v : vectors) EXPECT_EQ(sha256_hex(v.message.data(), v.message.size()), v.digest);
}

TEST(Sha256, PiecesOfAnySizeGiveTheDigestOfTheWhole) {
    std::vector<uint8_t> data(4099);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
    const std::string whole = sha256_hex(data.data(), data.size());
    // 4099 bytes end 3 bytes into a 64-byte block whatever the piece, so these sizes vary only how
    // update() carries a partly filled block: just under, at and just over 64, and many blocks at
    // once.
    for (size_t piece : {1u, 3u, 55u, 56u, 63u, 64u, 65u, 1000u}) {
        Sha256 h;
        for (size_t at = 0; at < data.size(); at += piece) h.update(data.data() + at, std::min(piece, data.size() - at));
        EXPECT_EQ(hex_digest(h.finish()), whole) << piece;
    }
}

}  // namespace
}  // namespace solka::loader
