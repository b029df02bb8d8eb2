#include "editor/presets/unicode.h"

namespace solka::unicode {
namespace {

// Decodes one scalar value at text[i]; advances i. Returns U+FFFD and advances one byte on error.
char32_t next(std::string_view text, size_t& i, bool& ok) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char b0 = byte(i);
    ok = true;
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    size_t len = 0;
    char32_t c = 0, min = 0;
    if ((b0 & 0xe0) == 0xc0) len = 2, c = b0 & 0x1f, min = 0x80;
    else if ((b0 & 0xf0) == 0xe0) len = 3, c = b0 & 0x0f, min = 0x800;
    else if ((b0 & 0xf8) == 0xf0) len = 4, c = b0 & 0x07, min = 0x10000;
    if (len == 0 || i + len > text.size()) {
        ok = false;
        ++i;
        return 0xfffd;
    }
    for (size_t k = 1; k < len; ++k) {
        unsigned char b = byte(i + k);
        if ((b & 0xc0) != 0x80) {
            ok = false;
            ++i;
            return 0xfffd;
        }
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

char32_t lower_one(char32_t c) {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    if ((c >= 0xc0 && c <= 0xde && c != 0xd7)) return c + 32;
    if (c >= 0x100 && c <= 0x17f) {
        if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17f) return c;
        if (c == 0x178) return 0xff;
        if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17e)) return (c & 1) ? c + 1 : c;
        return (c & 1) ? c : c + 1;
    }
    if (c >= 0x391 && c <= 0x3ab && c != 0x3a2) return c + 32;  // Greek capitals
    if (c == 0x386) return 0x3ac;
    if (c >= 0x388 && c <= 0x38a) return c + 37;
    if (c == 0x38c) return 0x3cc;
    if (c == 0x38e || c == 0x38f) return c + 63;
    if (c >= 0x400 && c <= 0x40f) return c + 80;   // Cyrillic Ѐ..Џ
    if (c >= 0x410 && c <= 0x42f) return c + 32;   // Cyrillic А..Я
    if ((c >= 0x460 && c <= 0x481) || (c >= 0x48a && c <= 0x4bf) || (c >= 0x4d0 && c <= 0x52f))
        return (c & 1) ? c : c + 1;
    if (c == 0x4c0) return 0x4cf;
    if (c >= 0x4c1 && c <= 0x4ce) return (c & 1) ? c + 1 : c;
    if (c >= 0x531 && c <= 0x556) return c + 48;   // Armenian
    if (c >= 0x10a0 && c <= 0x10c5) return c + 7264;  // Georgian Asomtavruli -> Nuskhuri
    if (c >= 0x1e00 && c <= 0x1e95) return (c & 1) ? c : c + 1;  // Latin Extended Additional
    if (c == 0x1e9e) return 0xdf;
    if (c >= 0x1ea0 && c <= 0x1eff) return (c & 1) ? c : c + 1;
    if (c >= 0xff21 && c <= 0xff3a) return c + 32;  // full-width Latin
    return c;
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
        if (c == 0x130) {  // İ lower-cases to i + combining dot above
            out += U'i';
            out += char32_t(0x307);
        } else {
            out += lower_one(c);
        }
    }
    return encode(out);
}

}  // namespace solka::unicode
