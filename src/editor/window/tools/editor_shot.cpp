/*
 * Opens an editor window on a host with a preset state, plays the clicks that open a requested
 * panel, and reads the last frame back as pixels that can go to a PNG file. A session owns the
 * host, the editor and the window, and everything after opening happens by drawing frames one at a
 * time. Clicks are given in canvas units and mapped to window pixels, so the same positions work
 * at both window sizes.
 */
#include "editor/window/tools/editor_shot.h"

#include <algorithm>

#include "editor/assets/editor_assets.h"

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#include <stb/stb_image_write.h>

namespace solka::window {
namespace {

constexpr float CANVAS_W = 229.9229f;
constexpr float CANVAS_H = 64.8862f;

// Where a click opens what the request asks for, in canvas units.
struct Opener {
    OpenPanel panel;
    float x, y;
    ui::MouseButton button;
};
constexpr Opener OPENERS[] = {
    {OpenPanel::menu, 150.0f, 24.0f, ui::MouseButton::secondary},
    {OpenPanel::opto_list, 62.0f, 18.3f, ui::MouseButton::primary},
    {OpenPanel::capsule_list, 58.0f, 39.1f, ui::MouseButton::primary},
    {OpenPanel::supply_list, 58.0f, 50.1f, ui::MouseButton::primary},
};

}  // namespace

// The smaller ratio wins, so the whole canvas fits below the preset bar. A width of 1000 with 300
// pixels left under the bar gives min(4.349, 4.624) = 4.349, and canvas point (150, 24) lands at x
// 652, 104 pixels below the bar.
CanvasMap::CanvasMap(uint32_t width, uint32_t height)
    : scale(std::min(width / CANVAS_W, (height - PRESET_BAR_HEIGHT) / CANVAS_H)) {}

Result<std::unique_ptr<ShotSession>> ShotSession::open(const ShotRequest& request, const std::filesystem::path& preset_root) {
    auto s = std::make_unique<ShotSession>();
    s->host.size = request.small ? EditorState{EDITOR_SMALL_WIDTH, EDITOR_SMALL_HEIGHT} : EditorState{};
    s->host.meter = request.meter_db;
    for (const auto& [index, plain] : request.params) s->host.params.set(index, plain);
    s->editor = std::make_unique<Editor>(preset_root, assets::faceplate_rgba(), assets::kalam_bold_ttf());
    WindowSetup setup;
    setup.width = s->host.size.width;
    setup.height = s->host.size.height;
    setup.title = "SOLKA editor picture";
    std::string error;
    // The window is opened on the editor and host inside the heap session, whose addresses stay
    // put when the pointer is returned.
    s->window = EditorWindow::open(*s->editor, s->host, setup, error);
    if (!s->window) return fail(error);
    if (!s->window->show()) return fail("the window could not be shown");
    return s;
}

ui::Input ShotSession::idle_input() const {
    ui::Input in;
    in.pointer = {-100.0f, -100.0f};
    in.pointer_inside = false;
    return in;
}

bool ShotSession::frame(const ui::Input* input, Pixels* pixels) {
    const ui::Input idle = idle_input();
    return window->draw_frame(input ? input : &idle, pixels);
}

// Three frames: the pointer arrives, the button goes down, the button comes up. The first frame
// that fails ends the sequence.
bool ShotSession::click(float x, float y, ui::MouseButton button) {
    const CanvasMap map(host.size.width, host.size.height);
    ui::Input in;
    in.pointer = map.to_window(x, y);
    in.pointer_inside = true;
    ui::Input press = in;
    press.button(button) = {true, true, false};
    ui::Input release = in;
    release.button(button) = {false, false, true};
    return frame(&in, nullptr) && frame(&press, nullptr) && frame(&release, nullptr);
}

Result<Pixels> render_shot(const ShotRequest& request, const std::filesystem::path& preset_root) {
    auto session = ShotSession::open(request, preset_root);
    if (!session) return fail(session.error());
    ShotSession& s = **session;
    // The first frame after opening uploads the faceplate and registers the font.
    if (!s.frame(nullptr, nullptr)) return fail("the window system never let the window draw");
    // The about panel has no entry in OPENERS, so it is opened by its flag.
    if (request.open == OpenPanel::about) s.editor->about_open = true;
    for (const Opener& o : OPENERS)
        if (o.panel == request.open && !s.click(o.x, o.y, o.button)) return fail("the click frames were not drawn");
    for (int i = 0; i < request.settle_frames; ++i)
        if (!s.frame(nullptr, nullptr)) return fail("a frame was not drawn");
    // The picture is one more frame after the settling ones: with settle_frames at 2, the third is
    // read back.
    Pixels pixels;
    if (!s.frame(nullptr, &pixels) || pixels.empty()) return fail("the picture could not be read back");
    return pixels;
}

Status write_png(const std::filesystem::path& path, const Pixels& pixels) {
    if (pixels.empty()) return fail("no pixels to write");
    const std::string p = path.string();
    if (!stbi_write_png(p.c_str(), pixels.width, pixels.height, 4, pixels.rgba.data(), pixels.width * 4))
        return fail("cannot write " + p);
    return {};
}

}  // namespace solka::window
