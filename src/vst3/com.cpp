// UTF-8 and UTF-16 text for VST3 strings.
#include "vst3/com.h"

namespace solka::vst3 {
namespace {

// Decodes one character at in[i]; advances i. Invalid sequences give U+FFFD.
char32_t next_code_point(std::string_view in, size_t& i) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
    const unsigned char c = b(i);
    // The lead byte's top bits give the sequence length. A stray continuation byte (0x80 to 0xBF)
    // or a byte from 0xF8 up gives 0 and is rejected below.
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > in.size()) {
        ++i;
        return 0xFFFD;
    }
    // Keeps the payload bits of the lead byte: the mask is 0x1F for two bytes, 0x0F for three and
    // 0x07 for four.
    char32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (int k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) {
            // Only the lead byte is consumed, so the byte that broke the sequence is decoded again
            // as a possible start.
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    i += len;
    static constexpr char32_t min_of_len[5] = {0, 0, 0x80, 0x800, 0x10000};
    // Overlong forms, surrogates and values past U+10FFFF are refused after the whole sequence is
    // consumed. C0 80 decodes to 0, below the two-byte minimum 0x80, so it cannot put a terminator
    // inside the text.
    if (cp < min_of_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) return 0xFFFD;
    return cp;
}

}  // namespace

void utf8_to_utf16(std::string_view in, int16_t* out, size_t size) {
    if (!out || size == 0) return;
    size_t n = 0;
    for (size_t i = 0; i < in.size();) {
        const char32_t cp = next_code_point(in, i);
        if (cp >= 0x10000) {
            // A pair needs two units plus room for the terminator, and is never split. U+1F600
            // leaves 0xF600 after the subtraction, giving 0xD83D and 0xDE00.
            if (n + 2 >= size) break;
            out[n++] = static_cast<int16_t>(0xD800 + ((cp - 0x10000) >> 10));
            out[n++] = static_cast<int16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            if (n + 1 >= size) break;
            out[n++] = static_cast<int16_t>(cp);
        }
    }
    out[n] = 0;
}

std::string utf16_to_utf8(const int16_t* in, size_t max) {
    std::string out;
    if (!in) return out;
    for (size_t i = 0; i < max && in[i]; ++i) {
        char32_t cp = static_cast<uint16_t>(in[i]);
        // A high surrogate in the last permitted unit fails this test and becomes U+FFFD in the
        // branch below, so in[max] is never read.
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < max) {
            const char32_t lo = static_cast<uint16_t>(in[i + 1]);
            if (lo >= 0xDC00 && lo < 0xE000) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                ++i;
            } else {
                // The unit after the lone surrogate is not skipped; the next pass decodes it by
                // itself.
                cp = 0xFFFD;
            }
        } else if (cp >= 0xD800 && cp < 0xE000) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

void copy_utf8(std::string_view in, char* out, size_t size) {
    if (!out || size == 0) return;
    // in[n] is the first byte left out; if it is a continuation byte, the cut falls inside a
    // character. With "é" (C3 A9) and size 2, n goes from 1 to 0 and the result is empty.
    size_t n = in.size() < size - 1 ? in.size() : size - 1;
    // Never end inside a character: back up over continuation bytes.
    if (n < in.size())
        while (n > 0 && (static_cast<unsigned char>(in[n]) & 0xC0) == 0x80) --n;
    std::memcpy(out, in.data(), n);
    out[n] = '\0';
}

}  // namespace solka::vst3
