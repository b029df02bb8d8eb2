/*
 * Turns CPUID and XCR0 answers into a level from 1 to 4, and user text into an optional cap on
 * that level. detect_level makes the decision and reaches the processor only through the callback
 * it is given; detect_level_here passes one that runs the real instructions. parse_level_cap
 * decodes, trims and lowercases before it matches, and usable_level takes the lower of the two
 * results. No state is kept between calls.
 */
#include "loader/cpu_level.h"

#include <string>

#if defined(__x86_64__) || defined(_M_X64)
#include <cpuid.h>
#endif

namespace solka::loader {

namespace {

bool bit(uint32_t word, unsigned n) { return (word >> n) & 1u; }

}  // namespace

// The levels are nested: each group of features is tested only after the one below it has passed,
// so the first missing group fixes the result.
uint8_t detect_level(const CpuAsk& ask) {
    const uint32_t max_leaf = ask({CpuQuestion::cpuid, 0}).eax;
    if (max_leaf < 1) return 1;
    const CpuRegs l1 = ask({CpuQuestion::cpuid, 1});
    // A leaf past the reported maximum can return unrelated data, so it is not asked. The zeroed
    // registers then read as missing features, which holds the result at level 2 or lower.
    const CpuRegs l7 = max_leaf >= 7 ? ask({CpuQuestion::cpuid, 7}) : CpuRegs{};
    const uint32_t max_ext = ask({CpuQuestion::cpuid, 0x80000000u}).eax;
    const CpuRegs e1 = max_ext != 0 ? ask({CpuQuestion::cpuid, 0x80000001u}) : CpuRegs{};

    const bool v2 = bit(l1.ecx, 9) && bit(l1.ecx, 19) && bit(l1.ecx, 20) && bit(l1.ecx, 23);
    if (!v2) return 1;

    // The AVX register state must be enabled by the operating system, not
    // only present in the processor.
    uint64_t xcr0 = 0;
    // Bit 27 (OSXSAVE) says the system has enabled XGETBV; without it xcr0 stays 0 and the vector
    // levels are ruled out.
    const bool xsave = bit(l1.ecx, 26) && bit(l1.ecx, 27);
    if (xsave) {
        const CpuRegs x = ask({CpuQuestion::xcr0, 0});
        xcr0 = (uint64_t{x.edx} << 32) | x.eax;
    }
    // Bits 1 and 2 stand for the SSE and AVX state, and both must be set: an xcr0 of 0x3 gives 0x3
    // & 0x6 = 0x2 and fails.
    const bool avx_state = xsave && (xcr0 & 0x6) == 0x6;
    const bool avx = avx_state && bit(l1.ecx, 28);
    const bool avx2 = avx_state && bit(l7.ebx, 5);
    const bool fma = avx_state && bit(l1.ecx, 12);
    const bool f16c = bit(l1.ecx, 29);
    const bool v3 = avx && avx2 && fma && bit(l7.ebx, 3) && bit(l7.ebx, 8) && f16c && bit(e1.ecx, 5) &&
                    bit(l1.ecx, 22);
    if (!v3) return 2;

    // Bits 5 to 7 cover the opmask and the two parts of the wider ZMM state; one missing bit keeps
    // the result at 3.
    const bool avx512_state = avx_state && (xcr0 & 0xe0) == 0xe0;
    const bool v4 = avx512_state && fma && f16c && bit(l7.ebx, 16) && bit(l7.ebx, 28) && bit(l7.ebx, 30) &&
                    bit(l7.ebx, 17) && bit(l7.ebx, 31);
    return v4 ? 4 : 3;
}

uint8_t detect_level_here() {
#if defined(__x86_64__) || defined(_M_X64)
    return detect_level([](CpuQuestion q) {
        CpuRegs r;
        if (q.kind == CpuQuestion::xcr0) {
            uint32_t lo = 0, hi = 0;
            // XGETBV takes the register number in ecx, where 0 selects XCR0, and returns the
            // halves in edx and eax.
            __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
            r.eax = lo;
            r.edx = hi;
        } else {
            __cpuid_count(q.leaf, 0, r.eax, r.ebx, r.ecx, r.edx);
        }
        return r;
    });
#else
    return 1;
#endif
}

namespace {

// Decodes UTF-8 strictly (no overlong forms, no surrogates, nothing past
// U+10FFFF); false on any fault.
bool decode_utf8(std::string_view s, std::u32string& out) {
    for (size_t i = 0; i < s.size();) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        if (b0 < 0x80) {
            out.push_back(b0);
            ++i;
            continue;
        }
        int n = 0;
        // min is the smallest code point that needs this length. The bytes C0 80 decode to 0,
        // which is below 0x80, so they are refused as overlong.
        char32_t c = 0, min = 0;
        if ((b0 & 0xe0) == 0xc0) { n = 1; c = b0 & 0x1f; min = 0x80; }
        else if ((b0 & 0xf0) == 0xe0) { n = 2; c = b0 & 0x0f; min = 0x800; }
        else if ((b0 & 0xf8) == 0xf0) { n = 3; c = b0 & 0x07; min = 0x10000; }
        else return false;
        for (size_t k = 1; k <= static_cast<size_t>(n); ++k) {
            if (i + k >= s.size()) return false;
            const auto b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xc0) != 0x80) return false;
            c = (c << 6) | (b & 0x3f);
        }
        if (c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return false;
        out.push_back(c);
        i += static_cast<size_t>(n) + 1;
    }
    return true;
}

// Unicode's White_Space property.
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
           c == 0x3000;
}

}  // namespace

std::optional<uint8_t> parse_level_cap(std::string_view text) {
    std::u32string cs;
    if (!decode_utf8(text, cs)) return std::nullopt;
    size_t a = 0, b = cs.size();
    while (a < b && is_space(cs[a])) ++a;
    while (b > a && is_space(cs[b - 1])) --b;
    std::string word;
    for (size_t i = a; i < b; ++i) {
        const char32_t c = cs[i];
        if (c >= 0x80) return std::nullopt;   // no level name has other letters
        word.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    }
    if (word == "base" || word == "x86-64") return 1;
    std::string_view rest = word;
    // The prefix and the letter v are each optional, so "x86-64-v3" shrinks to "v3" and then to
    // "3", while "x86-64-" leaves nothing and is refused.
    if (rest.starts_with("x86-64-")) rest.remove_prefix(7);
    if (rest.size() == 2 && rest[0] == 'v') rest.remove_prefix(1);
    if (rest.size() == 1 && rest[0] >= '1' && rest[0] <= '4') return static_cast<uint8_t>(rest[0] - '0');
    return std::nullopt;
}

uint8_t usable_level(uint8_t detected, std::optional<uint8_t> cap) {
    return cap && *cap < detected ? *cap : detected;
}

std::string_view level_name(uint8_t level) {
    switch (level) {
        case 1: return "v1";
        case 2: return "v2";
        case 3: return "v3";
        case 4: return "v4";
        default: return "v?";
    }
}

}  // namespace solka::loader
