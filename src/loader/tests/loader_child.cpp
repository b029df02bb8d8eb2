// A second process for the loader's tests: loads through a loader over the
// stand-in builds with the environment it was given.
// Usage: solka_loader_child DETECTED_LEVEL EXPECTED_LEVEL
// Exit: 0 when the expected build is loaded, 1 when init fails, 2 otherwise.
#include <cstdlib>

#include "loader_fixture.h"

int main(int argc, char** argv) {
    using namespace solka::loader;
    if (argc < 3) return 3;
    test::fake_level = static_cast<uint8_t>(std::atoi(argv[1]));
    test::ProbeTable table;
    Loader loader;
    loader.table = table.rows;
    loader.detect = test::detect_fake;
    if (!loader.init("child")) return 1;
    const test::ProbeInfo* probe = test::loaded_probe(loader);
    return probe && probe->level == std::atoi(argv[2]) ? 0 : 2;
}
