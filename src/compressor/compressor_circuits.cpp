/*
 * Copies the two constexpr component lists into fresh vectors that the caller owns.
 */
#include "compressor/compressor_circuits.h"

namespace solka {

std::vector<TubeComponent> audio_components() { return {AUDIO_COMPONENTS.begin(), AUDIO_COMPONENTS.end()}; }

std::vector<TubeComponent> side_components() { return {SIDE_COMPONENTS.begin(), SIDE_COMPONENTS.end()}; }

}  // namespace solka
