/*
 * Embeds three binary files in read-only data through the assembler and exposes each as a span
 * between its begin and end labels, so nothing is loaded or freed at run time.
 */
#include "editor/assets/editor_assets.h"

// The files are assembled into read-only data as they are: no generated
// source, no conversion to text. Paths come from the build.
#if defined(_WIN32)
#define SOLKA_RODATA ".section .rdata,\"dr\"\n"
// .hidden is an ELF directive, so here the macro adds nothing.
#define SOLKA_HIDE(name) ""
#else
#define SOLKA_RODATA ".section .rodata\n"
#define SOLKA_HIDE(name) ".hidden " name "\n"
#endif

// The end label comes before the extra zero byte, so end minus begin is exactly the file's length.
// The closing .text returns the assembler to the code section.
#define SOLKA_EMBED(name, path)                                                                  \
    __asm__(SOLKA_RODATA ".balign 16\n.globl " name "_begin\n" SOLKA_HIDE(name "_begin") name "_begin:\n" \
            ".incbin \"" path "\"\n.globl " name "_end\n" SOLKA_HIDE(name "_end") name "_end:\n" \
            ".byte 0\n.text\n")

SOLKA_EMBED("solka_faceplate_rgba", SOLKA_FACEPLATE_RGBA_PATH);
SOLKA_EMBED("solka_kalam_ttf", SOLKA_KALAM_TTF_PATH);
SOLKA_EMBED("solka_default_ttf", SOLKA_DEFAULT_TTF_PATH);

extern "C" {
// C linkage keeps these names equal to the assembler labels.
extern const uint8_t solka_faceplate_rgba_begin[], solka_faceplate_rgba_end[];
extern const uint8_t solka_kalam_ttf_begin[], solka_kalam_ttf_end[];
extern const uint8_t solka_default_ttf_begin[], solka_default_ttf_end[];
}

namespace solka::assets {

std::span<const uint8_t> faceplate_rgba() { return {solka_faceplate_rgba_begin, solka_faceplate_rgba_end}; }
std::span<const uint8_t> kalam_bold_ttf() { return {solka_kalam_ttf_begin, solka_kalam_ttf_end}; }
std::span<const uint8_t> default_ui_ttf() { return {solka_default_ttf_begin, solka_default_ttf_end}; }

}  // namespace solka::assets
