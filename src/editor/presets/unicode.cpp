/*
 * Converts between UTF-8 and code points, and lower-cases text. Decoding goes through next, which
 * reads one character at a moving index: is_valid_utf8 stops at its first error, while decode
 * ignores the error flag and keeps the U+FFFD. to_lower decodes, looks in the special table and
 * then in the simple one, and encodes the result. Both tables come from the included .inc file,
 * and nothing is remembered between calls.
 */
#include "editor/presets/unicode.h"

#include <algorithm>
#include <iterator>

namespace solka::unicode {
namespace {

// Decodes one scalar value at text[i]; advances i. Returns U+FFFD and advances one byte on error.
char32_t next(std::string_view text, size_t& i, bool& ok) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    // The caller keeps i below text.size(); byte itself checks nothing.
    unsigned char b0 = byte(i);
    ok = true;
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    size_t len = 0;
    // min is the smallest value that needs len bytes. It exposes overlong forms: C0 80 decodes to
    // 0, which is below 0x80, and is rejected.
    char32_t c = 0, min = 0;
    if ((b0 & 0xe0) == 0xc0) len = 2, c = b0 & 0x1f, min = 0x80;
    else if ((b0 & 0xf0) == 0xe0) len = 3, c = b0 & 0x0f, min = 0x800;
    else if ((b0 & 0xf8) == 0xf0) len = 4, c = b0 & 0x07, min = 0x10000;
    // len stays 0 for a lone continuation byte (0x80 to 0xbf) and for 0xf8 and up. The length test
    // must come before the loop, which reads up to text[i + len - 1].
    if (len == 0 || i + len > text.size()) {
        ok = false;
        ++i;
        return 0xfffd;
    }
    for (size_t k = 1; k < len; ++k) {
        unsigned char b = byte(i + k);
        if ((b & 0xc0) != 0x80) {
            ok = false;
            // One byte, not len, so the byte that broke the sequence is read afresh: E2 41 gives
            // U+FFFD and then 'A'.
            ++i;
            return 0xfffd;
        }
        // C3 A9 gives (0x03 << 6) | 0x29 = 0xe9.
        c = (c << 6) | (b & 0x3f);
    }
    if (c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) {
        ok = false;
        ++i;
        return 0xfffd;
    }
    i += len;
    return c;
}

struct LowerPair {
    char32_t code, lower;
};
struct LowerSpecial {
    char32_t code;
    char32_t lower[3];  // unused places are 0
};
#include "lower_case_table.inc"

// The simple mapping of the character database; a character without one is kept.
char32_t lower_one(char32_t c) {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    const auto* end = std::end(LOWER_SIMPLE);
    // The search needs LOWER_SIMPLE sorted by code. It may stop at a larger code or at the end,
    // hence both tests below.
    const auto* it = std::lower_bound(std::begin(LOWER_SIMPLE), end, c,
                                      [](const LowerPair& p, char32_t v) { return p.code < v; });
    return it != end && it->code == c ? it->lower : c;
}

const LowerSpecial* special_lower(char32_t c) {
    for (const LowerSpecial& s : LOWER_SPECIAL)
        if (s.code == c) return &s;
    return nullptr;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        bool ok = true;
        next(text, i, ok);
        if (!ok) return false;
    }
    return true;
}

std::u32string decode(std::string_view text) {
    std::u32string out;
    for (size_t i = 0; i < text.size();) {
        bool ok = true;
        out.push_back(next(text, i, ok));
    }
    return out;
}

std::string encode(std::u32string_view text) {
    std::string out;
    for (char32_t c : text) {
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xc0 | (c >> 6));
            out += char(0x80 | (c & 0x3f));
        } else if (c < 0x10000) {
            out += char(0xe0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3f));
            out += char(0x80 | (c & 0x3f));
        } else {
            out += char(0xf0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3f));
            out += char(0x80 | ((c >> 6) & 0x3f));
            out += char(0x80 | (c & 0x3f));
        }
    }
    return out;
}

bool is_white_space(char32_t c) {
    return (c >= 0x9 && c <= 0xd) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

std::string to_lower(std::string_view text) {
    std::u32string out;
    for (char32_t c : decode(text)) {
        // The special table goes first, so a character with several lower-case code points is not
        // cut down to a simple mapping. ASCII skips the linear scan.
        if (const LowerSpecial* s = c >= 0x80 ? special_lower(c) : nullptr) {
            for (char32_t l : s->lower)
                if (l) out += l;  // İ becomes i and a combining dot above
        } else {
            out += lower_one(c);
        }
    }
    return encode(out);
}

}  // namespace solka::unicode
