#include "editor/editor.h"

#include <utility>

namespace solka {

Editor::Editor(std::filesystem::path root, std::span<const uint8_t> image, std::span<const uint8_t> font)
    : preset_root(std::move(root)), faceplate_rgba(image), font_ttf(font) {
    bar.list = list_presets(preset_root);
    if (!bar.list.empty()) bar.current_category = bar.list.front().category;
}

void Editor::window_opened() {
    // The old image belonged to the closed window's GL context: forget its id.
    faceplate_image = 0;
    assets_ready = false;
}

void Editor::frame(ui::Context& ctx, const ui::Input& input, ui::Painter& painter, EditorHost& host) {
    (void)host;
    painter.begin_frame(input.width, input.height, input.pixel_ratio);
    ctx.begin_frame(input, painter);
    if (!assets_ready) {
        if (faceplate_rgba.size() == size_t(FACEPLATE_WIDTH) * FACEPLATE_HEIGHT * 4)
            faceplate_image = painter.create_image_rgba(FACEPLATE_WIDTH, FACEPLATE_HEIGHT, faceplate_rgba.data());
        if (!font_ttf.empty()) painter.add_font(ui::FONT_KALAM, font_ttf.data(), font_ttf.size());
        assets_ready = true;
    }
    ctx.repaint = true;
    ctx.end_frame();
    painter.end_frame();
}

}  // namespace solka
