#pragma once
// A small CLAP plug-in in the test process, to watch the layer from the
// plug-in's side: what it was asked, which events arrived at which sample,
// and gestures it sends out on request.

#include <string>
#include <utility>
#include <vector>

#include "clap/entry.h"

namespace solka::vst3::test {

struct FakeLog {
    bool init_result = true;
    int init_calls = 0;
    int deinit_calls = 0;
    std::string init_path;
    std::vector<std::string> factory_ids;  // every id asked for, in order
    // Parameter values seen, as (absolute sample, id, plain value).
    struct Seen {
        int64_t sample;
        uint32_t id;
        double value;
    };
    std::vector<Seen> seen;
    std::vector<uint32_t> block_sizes;
    int send_gesture = 0;  // > 0: the next process or flush sends begin, value, end for parameter 10
    double gesture_value = 2.5;
    bool offline = false;
    int resets = 0;
};

// The log every fake instance writes to; cleared by reset_fake().
FakeLog& fake_log();
void reset_fake();
const clap_plugin_entry_t& fake_entry();

// The fake's parameters: 10 is continuous on [-10, 10], 20 has four steps 0 … 3.
inline constexpr uint32_t FAKE_GAIN = 10;
inline constexpr uint32_t FAKE_MODE = 20;
// Latency below 50 kHz; above, twice as much (announced at activation).
inline constexpr uint32_t FAKE_LATENCY = 7;

}  // namespace solka::vst3::test
