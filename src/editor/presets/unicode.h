#pragma once
// The little Unicode the preset list needs: UTF-8 decoding, white space and
// lower-casing for sorting. Allocates where it returns text.

#include <string>
#include <string_view>
#include <vector>

namespace solka::unicode {

bool is_valid_utf8(std::string_view text);
// Scalar values of a UTF-8 text; an invalid byte becomes U+FFFD.
std::u32string decode(std::string_view text);
std::string encode(std::u32string_view text);
bool is_white_space(char32_t c);
// The full lower-case mapping of the Unicode character database (the simple
// mappings, and the unconditional ones to several characters such as U+0130);
// the table is generated from Debian's copy of the database at build time.
std::string to_lower(std::string_view text);

}  // namespace solka::unicode
