#include "editor/editor.h"

#include <utility>

#include "editor/frame_parts.h"

namespace solka {

Editor::Editor(std::filesystem::path root, std::span<const uint8_t> image, std::span<const uint8_t> font)
    : preset_root(std::move(root)), faceplate_rgba(image), font_ttf(font) {
    bar.list = list_presets(preset_root);
    if (!bar.list.empty()) bar.current_category = bar.list.front().category;
    list_changed();
}

void Editor::list_changed() {
    scratch.categories = preset_categories(bar.list);
    if (bar.selected && *bar.selected >= bar.list.size()) bar.selected.reset();
}

void Editor::window_opened() {
    // The old image belonged to the closed window's GL context: forget its id.
    faceplate_image = 0;
    assets_ready = false;
}

void Editor::window_closing(EditorHost& host) {
    if (dragged_param) host.end_set(*dragged_param);
    dragged_param.reset();
}

void Editor::frame(ui::Context& ctx, const ui::Input& input, ui::Painter& painter, EditorHost& host) {
    painter.begin_frame(input.width, input.height, input.pixel_ratio);
    ctx.begin_frame(input, painter);
    ctx.repaint = true;

    // First frame of a window: upload the image, register the font, draw nothing else.
    if (!assets_ready) {
        if (faceplate_rgba.size() == size_t(FACEPLATE_WIDTH) * FACEPLATE_HEIGHT * 4)
            faceplate_image = painter.create_image_rgba(FACEPLATE_WIDTH, FACEPLATE_HEIGHT, faceplate_rgba.data());
        if (!font_ttf.empty()) painter.add_font(ui::FONT_KALAM, font_ttf.data(), font_ttf.size());
        assets_ready = true;
        ctx.end_frame();
        painter.end_frame();
        return;
    }

    // The default dark style with pop-ups and windows in the faceplate's colours.
    ctx.style = ui::Style{};
    ctx.style.window_fill = palette::popup_fill;
    ctx.style.window_stroke = palette::cream;
    ctx.style.window_stroke_width = 1.0f;

    draw_preset_bar(*this, ctx, host);
    draw_faceplate(*this, ctx, host, Canvas::of_window(input.width, input.height, PRESET_BAR_HEIGHT));

    // A drag whose knob lost the pointer without a release still ends its gesture.
    if (dragged_param && ctx.active == ui::NO_WIDGET) {
        host.end_set(*dragged_param);
        dragged_param.reset();
    }
    ctx.end_frame();
    painter.end_frame();
}

}  // namespace solka
