#pragma once
// Moving the state blob through the host's streams. Hosts may move fewer bytes
// than asked per call (a buffered project writer, a network drive): partial
// transfers are retried, and a call that makes no progress (zero or a negative
// count) or claims more than it was given is a failure.

#include <cstdint>
#include <span>
#include <vector>

#include "clap/stream.h"
#include "core/result.h"

namespace solka {

// The largest state accepted: far above any state SOLKA writes, so a damaged
// length word cannot make the plug-in allocate gigabytes.
inline constexpr uint64_t MAX_STATE_TEXT_BYTES = uint64_t{1} << 22;

// Writes all bytes; false when the stream stops making progress. Never allocates.
bool write_all(const clap_ostream_t& stream, std::span<const uint8_t> bytes);

// Reads exactly out.size() bytes; false on an early end or an error. Never allocates.
bool read_exact(const clap_istream_t& stream, std::span<uint8_t> out);

// Reads one whole blob (8-byte little-endian length, then that many bytes) and
// returns it with its length word. Allocates.
Result<std::vector<uint8_t>> read_state_blob(const clap_istream_t& stream);

}  // namespace solka
