// solka-editor-shot: a picture of the editor as a PNG file, drawn in a real
// window through OpenGL (run it under Xvfb where there is no screen):
//   xvfb-run -a solka-editor-shot -o editor.png [--scale 100|80] [--meter DB]
//       [--set id=value]... [--open menu|about|opto|capsule|supply]
// Values are plain parameter values, or a variant id for the three model selectors.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "editor/window/tools/editor_shot.h"

namespace {

using namespace solka;

int usage() {
    std::fprintf(stderr,
                 "usage: solka-editor-shot -o out.png [--scale 100|80] [--meter DB] [--set id=value]...\n"
                 "                         [--open menu|about|opto|capsule|supply]\n");
    return 2;
}

bool parse_set(std::string_view arg, window::ShotRequest& request) {
    const size_t eq = arg.find('=');
    if (eq == std::string_view::npos) return false;
    const auto index = param_index_from_id(arg.substr(0, eq));
    if (!index) return false;
    const std::string value(arg.substr(eq + 1));
    for (size_t v = 0; v < param_infos()[*index].variants.size(); ++v)
        if (value == param_infos()[*index].variants[v].id) {
            request.params.emplace_back(*index, static_cast<double>(v));
            return true;
        }
    char* end = nullptr;
    const double plain = std::strtod(value.c_str(), &end);
    if (end == value.c_str() || *end) return false;
    request.params.emplace_back(*index, plain);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    window::ShotRequest request;
    std::string out;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "-o" && next) out = argv[++i];
        else if (a == "--scale" && next) {
            const std::string_view v = argv[++i];
            if (v != "80" && v != "100") return usage();
            request.small = v == "80";
        } else if (a == "--meter" && next) request.meter_db = std::strtof(argv[++i], nullptr);
        else if (a == "--set" && next) {
            if (!parse_set(argv[++i], request)) {
                std::fprintf(stderr, "solka-editor-shot: bad --set %s\n", argv[i]);
                return 2;
            }
        } else if (a == "--open" && next) {
            const std::string_view v = argv[++i];
            if (v == "menu") request.open = window::OpenPanel::menu;
            else if (v == "about") request.open = window::OpenPanel::about;
            else if (v == "opto") request.open = window::OpenPanel::opto_list;
            else if (v == "capsule") request.open = window::OpenPanel::capsule_list;
            else if (v == "supply") request.open = window::OpenPanel::supply_list;
            else return usage();
        } else return usage();
    }
    if (out.empty()) return usage();
    // A preset folder of its own, empty: the picture shows the factory preset.
    const auto presets = std::filesystem::temp_directory_path() / "solka-editor-shot-presets";
    auto pixels = window::render_shot(request, presets);
    if (!pixels) {
        std::fprintf(stderr, "solka-editor-shot: %s\n", pixels.error().c_str());
        return 1;
    }
    if (auto st = window::write_png(out, *pixels); !st) {
        std::fprintf(stderr, "solka-editor-shot: %s\n", st.error().c_str());
        return 1;
    }
    std::printf("%s: %d x %d\n", out.c_str(), pixels->width, pixels->height);
    return 0;
}
