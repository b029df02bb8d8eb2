// Prints the ten capsules' frequency responses as a table: frequency (Hz),
// then the magnitude in dB of each capsule's CapsuleResponse at the rate.
// usage: solka-capsule-response [RATE_HZ]   (default 96000)

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "preamp/capsule.h"

int main(int argc, char** argv) {
    using namespace solka;
    const double fs = argc > 1 ? std::atof(argv[1]) : 96000.0;
    if (!(fs >= 8000.0 && fs <= 1e6)) {
        std::fprintf(stderr, "solka-capsule-response: rate must be 8000 to 1000000 Hz\n");
        return 2;
    }
    CapsuleResponse responses[CAPSULE_COUNT];
    for (uint8_t c = 0; c < CAPSULE_COUNT; ++c) responses[c] = CapsuleResponse::design(c, fs);
    std::printf("Hz");
    for (uint8_t c = 0; c < CAPSULE_COUNT; ++c) std::printf("\t\"%s\"", capsule_spec(c).name);
    std::printf("\n");
    const double top = std::min(20000.0, 0.49 * fs);
    const int points = 400;
    for (int i = 0; i <= points; ++i) {
        const double f = 20.0 * std::pow(top / 20.0, double(i) / points);
        std::printf("%.3f", f);
        for (uint8_t c = 0; c < CAPSULE_COUNT; ++c) std::printf("\t%.4f", 20.0 * std::log10(responses[c].magnitude(f, fs)));
        std::printf("\n");
    }
    return 0;
}
