/*
 * Helpers for moving through UTF-8 by byte offset and for cleaning text before it enters a
 * one-line field. The boundary functions look just at continuation bytes and do not validate,
 * which keeps them cheap and lets them work on any bytes. Cleaning checks each sequence in full
 * through sequence_length, so its result is valid UTF-8.
 */
#include "editor/ui/text.h"

namespace solka::ui {

namespace {

bool is_continuation(unsigned char c) { return (c & 0xc0) == 0x80; }

// Length of the valid UTF-8 sequence at text[pos], or 0 when it is not one.
size_t sequence_length(std::string_view text, size_t pos) {
    const auto c = static_cast<unsigned char>(text[pos]);
    size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80) return 1;
    // Lead bytes 0xc0 and 0xc1 could start nothing but overlong forms, and those above 0xf4 would
    // pass U+10FFFF, so the ranges leave them out.
    if (c >= 0xc2 && c <= 0xdf) { n = 2; cp = c & 0x1f; }
    else if (c >= 0xe0 && c <= 0xef) { n = 3; cp = c & 0x0f; }
    else if (c >= 0xf0 && c <= 0xf4) { n = 4; cp = c & 0x07; }
    else return 0;
    // A sequence cut off by the end of the text is rejected before its missing bytes are read.
    if (pos + n > text.size()) return 0;
    for (size_t i = 1; i < n; ++i) {
        const auto d = static_cast<unsigned char>(text[pos + i]);
        if (!is_continuation(d)) return 0;
        // Each continuation byte adds six bits: C3 A9 gives 0x03 shifted by six, plus 0x29, which
        // is U+00E9.
        cp = (cp << 6) | (d & 0x3f);
    }
    // Two-byte overlongs are already excluded by the lead byte range. E0 80 80 decodes to 0, below
    // 0x800, and is refused here.
    const bool overlong = (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
    const bool surrogate = cp >= 0xd800 && cp <= 0xdfff;
    if (overlong || surrogate || cp > 0x10ffff) return 0;
    return n;
}

}  // namespace

size_t next_boundary(std::string_view text, size_t pos) {
    if (pos >= text.size()) return text.size();
    // One byte is stepped over whatever it is, so loops built on this function advance even
    // through malformed text.
    ++pos;
    while (pos < text.size() && is_continuation(static_cast<unsigned char>(text[pos]))) ++pos;
    return pos;
}

size_t prev_boundary(std::string_view text, size_t pos) {
    if (pos == 0) return 0;
    // An offset past the end is treated as the end, so the step back starts from the last byte.
    pos = pos > text.size() ? text.size() : pos;
    --pos;
    while (pos > 0 && is_continuation(static_cast<unsigned char>(text[pos]))) --pos;
    return pos;
}

size_t floor_boundary(std::string_view text, size_t pos) {
    if (pos >= text.size()) return text.size();
    while (pos > 0 && is_continuation(static_cast<unsigned char>(text[pos]))) --pos;
    return pos;
}

size_t code_point_count(std::string_view text) {
    size_t n = 0;
    for (size_t pos = 0; pos < text.size(); pos = next_boundary(text, pos)) ++n;
    return n;
}

std::string clean_line_text(std::string_view text, size_t max_code_points) {
    std::string out;
    // A code point takes at most four bytes, so a huge paste into a short field reserves room for
    // the limit and not for the whole paste.
    out.reserve(text.size() < 4 * max_code_points ? text.size() : 4 * max_code_points);
    size_t kept = 0;
    for (size_t pos = 0; pos < text.size() && kept < max_code_points;) {
        const auto c = static_cast<unsigned char>(text[pos]);
        const size_t n = sequence_length(text, pos);
        if (n == 0) {
            out += "\xef\xbf\xbd";  // U+FFFD for one invalid byte
            ++pos;
            ++kept;
            continue;
        }
        if (n == 1 && (c < 0x20 || c == 0x7f)) {
            // Controls that are dropped do not count towards the limit. "a\r\nb" becomes "a b",
            // since the space comes from the "\n" alone.
            if (c == '\n' || c == '\r' || c == '\t') {
                // "\r\n" is one line break.
                if (!(c == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n')) {
                    out += ' ';
                    ++kept;
                }
            }
            ++pos;
            continue;
        }
        // C1 controls (U+0080..U+009F) are dropped as the C0 ones are.
        if (n == 2 && c == 0xc2 && static_cast<unsigned char>(text[pos + 1]) < 0xa0) {
            pos += n;
            continue;
        }
        out.append(text.substr(pos, n));
        pos += n;
        ++kept;
    }
    return out;
}

}  // namespace solka::ui
