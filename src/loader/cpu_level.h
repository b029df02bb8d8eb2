#pragma once
// The x86-64 feature level (1 to 4) that the processor and the operating
// system can run, and the VOK_SIMD text that may hold it back.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace solka::loader {

struct CpuRegs {
    uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

// One question to the processor: CPUID of a leaf (sub-leaf 0), or XCR0 through
// XGETBV (answered in eax, low half, and edx, high half). Detection asks only
// what the earlier answers allow (XGETBV faults where OSXSAVE is clear).
struct CpuQuestion {
    enum Kind : uint8_t { cpuid, xcr0 } kind = cpuid;
    uint32_t leaf = 0;
};
using CpuAsk = std::function<CpuRegs(CpuQuestion)>;

// The level the answers allow. Never allocates beyond what ask does.
uint8_t detect_level(const CpuAsk& ask);
// The level of this processor and operating system.
uint8_t detect_level_here();

// A VOK_SIMD value as UTF-8 bytes: the level it names, or nothing when the
// text is not valid UTF-8 or names no level. Allocates.
std::optional<uint8_t> parse_level_cap(std::string_view text);
// The detected level held back by the cap, never raised by it.
uint8_t usable_level(uint8_t detected, std::optional<uint8_t> cap);

// "v1" ... "v4" for the log.
std::string_view level_name(uint8_t level);

}  // namespace solka::loader
