#pragma once
// A painter that records what a frame draws, for tests and the benchmark. It
// measures text with a simple fixed metric: every code point is half the font
// size wide, a line is the font size high, and paragraphs wrap at spaces.

#include <string>
#include <vector>

#include "editor/ui/draw_list.h"

namespace solka::ui {

class RecordingPainter final : public CommandList {
public:
    static constexpr float ADVANCE = 0.5f;  // of the font size, per code point

    int create_image_rgba(int width, int height, const uint8_t* rgba) override;
    void delete_image(int id) override;
    bool add_font(const char* name, const uint8_t* ttf, size_t size) override;
    // Starts a new recording: the previous frame's commands go.
    void begin_frame(float width, float height, float pixel_ratio) override;
    void end_frame() override { ++frames_ended; }
    Rect text_bounds(const char* font, float size, Point top_left, std::string_view utf8) override;
    Rect text_box_bounds(const char* font, float size, Point top_left, float wrap_width,
                         std::string_view utf8) override;

    int images_created = 0;
    int images_deleted = 0;
    std::vector<std::string> fonts;  // names registered, in order
    int frames_begun = 0;
    int frames_ended = 0;
    float frame_width = 0.0f;
    float frame_height = 0.0f;
};

}  // namespace solka::ui
