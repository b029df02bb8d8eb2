/*
 * Moves state blobs through the host's streams, which may take or give fewer bytes than asked, so
 * both helpers loop until done. Zero, a negative count or more than was requested ends the
 * transfer as a failure. A blob is an 8-byte length followed by that many bytes, and the length is
 * checked against a limit before memory is allocated for it.
 */
#include "plugin/state_io.h"

#include <algorithm>

namespace solka {

bool write_all(const clap_ostream_t& stream, std::span<const uint8_t> bytes) {
    if (!stream.write) return false;
    uint64_t done = 0;
    while (done < bytes.size()) {
        const uint64_t left = bytes.size() - done;
        const int64_t n = stream.write(&stream, bytes.data() + done, left);
        if (n <= 0 || static_cast<uint64_t>(n) > left) return false;
        done += static_cast<uint64_t>(n);
    }
    return true;
}

bool read_exact(const clap_istream_t& stream, std::span<uint8_t> out) {
    if (!stream.read) return false;
    uint64_t done = 0;
    while (done < out.size()) {
        const uint64_t left = out.size() - done;
        const int64_t n = stream.read(&stream, out.data() + done, left);
        if (n <= 0 || static_cast<uint64_t>(n) > left) return false;
        done += static_cast<uint64_t>(n);
    }
    return true;
}

Result<std::vector<uint8_t>> read_state_blob(const clap_istream_t& stream) {
    uint8_t head[8];
    if (!read_exact(stream, head)) return fail("state too short");
    uint64_t length = 0;
    // Little-endian, read from the last byte down: 2C 01 and six zero bytes give 0x012C, or 300.
    for (int i = 7; i >= 0; --i) length = (length << 8) | head[i];
    if (length > MAX_STATE_TEXT_BYTES) return fail("state length out of range");
    std::vector<uint8_t> blob(8 + length);
    std::copy(head, head + 8, blob.begin());
    if (!read_exact(stream, std::span<uint8_t>(blob).subspan(8))) return fail("state truncated");
    return blob;
}

}  // namespace solka
