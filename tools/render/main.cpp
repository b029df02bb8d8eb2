// solka-render command line: parses the options and dispatches to a mode.

#include <cstdio>

#include "render.h"

int main(int argc, char** argv) {
    using namespace solka::render;
    auto args = parse_args(argc, argv);
    if (!args) {
        std::fprintf(stderr, "solka-render: %s\n", args.error().c_str());
        return 2;
    }
    solka::Status status = args->stage == "preamp"       ? run_preamp_mode(*args)
                           : args->stage == "compressor" ? run_compressor_mode(*args)
                                                         : run_chain_mode(*args);
    if (!status) {
        std::fprintf(stderr, "solka-render: %s\n", status.error().c_str());
        return 1;
    }
    return 0;
}
