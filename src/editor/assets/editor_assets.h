#pragma once
// The editor's embedded artwork: the faceplate picture rendered from
// assets/faceplate.svg at build time, the display font and the painter's
// default font. The bytes live in the binary for its whole life.

#include <cstdint>
#include <span>

namespace solka::assets {

inline constexpr int FACEPLATE_PIXEL_WIDTH = 1304;
inline constexpr int FACEPLATE_PIXEL_HEIGHT = 368;

// 1304 x 368 opaque RGBA pixels, rows top to bottom. Never allocates.
std::span<const uint8_t> faceplate_rgba();
// Kalam Bold, TrueType (SIL Open Font License, assets/fonts/OFL.txt). Never allocates.
std::span<const uint8_t> kalam_bold_ttf();
// DejaVu Sans, TrueType: the preset bar's plain font. Never allocates.
std::span<const uint8_t> default_ui_ttf();

}  // namespace solka::assets
