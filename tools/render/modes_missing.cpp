// Modes whose libraries are left out of this build (SOLKA_MODULES) answer with an error.
#include "render.h"

namespace solka::render {

#ifndef SOLKA_HAVE_PREAMP_MODE
Status run_preamp_mode(const RenderArgs&) { return fail("this build has no preamp stage"); }
#endif
#ifndef SOLKA_HAVE_COMPRESSOR_MODE
Status run_compressor_mode(const RenderArgs&) { return fail("this build has no compressor stage"); }
#endif
#ifndef SOLKA_HAVE_CHAIN_MODE
Status run_chain_mode(const RenderArgs&) { return fail("this build has no engine"); }
std::string parameter_help() { return {}; }
#endif

}  // namespace solka::render
