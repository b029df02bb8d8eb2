#pragma once
// UTF-8 text as a one-line text field edits it: boundaries of code points, and
// cleaning of typed or pasted text. Positions are byte offsets that always sit
// on a code point boundary.

#include <cstddef>
#include <string>
#include <string_view>

namespace solka::ui {

// The boundary after / before pos (pos itself at the ends). Never allocate.
size_t next_boundary(std::string_view text, size_t pos);
size_t prev_boundary(std::string_view text, size_t pos);
// The nearest boundary at or before pos. Never allocates.
size_t floor_boundary(std::string_view text, size_t pos);
// Number of code points (each invalid byte counts as one). Never allocates.
size_t code_point_count(std::string_view text);

// Text fit for a one-line field: invalid UTF-8 bytes become U+FFFD, line
// breaks and tabs become spaces, other control characters are dropped, and at
// most max_code_points code points are kept. Allocates.
std::string clean_line_text(std::string_view text, size_t max_code_points);

}  // namespace solka::ui
