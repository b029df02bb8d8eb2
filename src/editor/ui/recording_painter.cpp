/*
 * Drawing calls are recorded by the CommandList base, while this part supplies image ids, counters
 * and text measurements. The measurements depend on nothing but font size, code points and spaces,
 * so they come out the same whatever fonts are registered.
 */
#include "editor/ui/recording_painter.h"

#include <algorithm>

#include "editor/ui/text.h"

namespace solka::ui {

int RecordingPainter::create_image_rgba(int width, int height, const uint8_t* rgba) {
    if (width <= 0 || height <= 0 || rgba == nullptr) return 0;
    // Incrementing first makes the ids start at 1 and leaves 0 for failure; deleting an image does
    // not free its id for reuse.
    return ++images_created;
}

void RecordingPainter::delete_image(int) { ++images_deleted; }

bool RecordingPainter::add_font(const char* name, const uint8_t* ttf, size_t size) {
    if (ttf == nullptr || size == 0) return false;
    fonts.emplace_back(name);
    return true;
}

void RecordingPainter::begin_frame(float width, float height, float) {
    // Commands are dropped per frame, but the image, font and frame counters keep adding up.
    clear();
    ++frames_begun;
    frame_width = width;
    frame_height = height;
}

Rect RecordingPainter::text_bounds(const char*, float size, Point top_left, std::string_view utf8) {
    // Four code points at size 14 measure 0.5 * 14 * 4 = 28 wide and 14 high.
    return {top_left.x, top_left.y, ADVANCE * size * static_cast<float>(code_point_count(utf8)), size};
}

Rect RecordingPainter::text_box_bounds(const char*, float size, Point top_left, float wrap_width,
                                       std::string_view utf8) {
    // Greedy word wrap with the fixed advance.
    const float space = ADVANCE * size;
    float line = 0.0f, widest = 0.0f;
    int lines = 1;
    size_t pos = 0;
    // The comparison includes the end so that empty text still runs once; after the last word pos
    // becomes size + 1 and the loop stops.
    while (pos <= utf8.size()) {
        size_t end = utf8.find(' ', pos);
        if (end == std::string_view::npos) end = utf8.size();
        const float word = space * static_cast<float>(code_point_count(utf8.substr(pos, end - pos)));
        const float with_word = line == 0.0f ? word : line + space + word;
        // A break needs something already on the line, so an overlong word stays whole. At size 10
        // and wrap width 20, "aa bb" would need 10 + 5 + 10 = 25, so it takes two lines and
        // measures 10 by 20.
        if (line > 0.0f && with_word > wrap_width) {
            ++lines;
            line = word;
        } else {
            line = with_word;
        }
        widest = std::max(widest, line);
        pos = end + 1;
    }
    return {top_left.x, top_left.y, std::min(widest, wrap_width), size * static_cast<float>(lines)};
}

}  // namespace solka::ui
