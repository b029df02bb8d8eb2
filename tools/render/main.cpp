// solka-render command line: parses the options and dispatches to a mode.

#include <cstdio>

#include "render.h"

#if defined(__x86_64__) || defined(_M_X64)
#include <xmmintrin.h>
#endif

int main(int argc, char** argv) {
    using namespace solka::render;
    auto args = parse_args(argc, argv);
    if (!args) {
        std::fprintf(stderr, "solka-render: %s\n", args.error().c_str());
        return 2;
    }
    if (args->help) {
        std::fputs(help_text().c_str(), stdout);
        return 0;
    }
    if (auto outputs = check_outputs(*args); !outputs) {
        std::fprintf(stderr, "solka-render: %s\n", outputs.error().c_str());
        return 2;
    }
#if defined(__x86_64__) || defined(_M_X64)
    // Flush-to-zero and denormals-are-zero, as the plug-in runs its process
    // calls: the same numbers at the same speed.
    _mm_setcsr(_mm_getcsr() | 0x8040u);
#endif
    solka::Status status = args->stage == "preamp"       ? run_preamp_mode(*args)
                           : args->stage == "compressor" ? run_compressor_mode(*args)
                                                         : run_chain_mode(*args);
    if (!status) {
        std::fprintf(stderr, "solka-render: %s\n", status.error().c_str());
        return 1;
    }
    return 0;
}
