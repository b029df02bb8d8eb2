// NanoVG's GL2 back end, compiled once into the window library. GL2 draws on
// the compatibility contexts pugl gives on both platforms (WGL ignores
// version hints) and on Mesa's software renderer.
#include "editor/window/gl_api.h"

#define NANOVG_GL2_IMPLEMENTATION 1
#include "nanovg.h"
#include "nanovg_gl.h"

#if defined(_WIN32)
#define SOLKA_GL_DEFINE(type, name) type solka_##name = nullptr;
SOLKA_GL_FUNCTIONS(SOLKA_GL_DEFINE)
#undef SOLKA_GL_DEFINE
#endif

namespace solka::window {

bool load_gl_functions() {
#if defined(_WIN32)
    bool all = true;
#define SOLKA_GL_LOAD(type, name)                                                        \
    if (!solka_##name) solka_##name = reinterpret_cast<type>(                            \
        reinterpret_cast<void*>(wglGetProcAddress(#name)));                              \
    all = all && solka_##name != nullptr;
    SOLKA_GL_FUNCTIONS(SOLKA_GL_LOAD)
#undef SOLKA_GL_LOAD
    return all;
#else
    return true;
#endif
}

}  // namespace solka::window
