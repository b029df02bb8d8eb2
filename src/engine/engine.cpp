#include "engine/engine.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "engine/channel_chain.h"
#include "engine/channel_worker.h"
#include "engine/latency.h"
#include "engine/rebuild_executor.h"
#include "engine/stage_settings.h"

namespace solka {

namespace {

constexpr uint32_t DEFAULT_MAX_BLOCK = ChannelChain::INITIAL_BUFFER;  // a host that announces 0
constexpr float TRIM_UNITS_PER_SECOND = 4.0f;
// The dry delay M + ceil(fs / 9600) must stay inside the 512-sample rings.
constexpr double MIN_RATE = 1000.0;
constexpr double MAX_RATE = 3000000.0;
constexpr double DBU_REFERENCE_VOLTS = 0.7746;  // rms volts of 0 dBu

double full_scale_volts(double ref_dbu) {
    return std::pow(10.0, ref_dbu / 20.0) * DBU_REFERENCE_VOLTS * std::numbers::sqrt2;
}

}  // namespace

Engine::Engine(std::shared_ptr<PluginParams> params, EngineOptions options)
    : params_(params ? std::move(params) : std::make_shared<PluginParams>()),
      options_(options),
      slots_(std::make_shared<ModelSlots>()) {
    poster_ = options_.poster;
    if (poster_ == nullptr) {
        own_poster_ = std::make_unique<RebuildExecutor>(slots_);
        poster_ = own_poster_.get();
    }
}

Engine::~Engine() {
    // The executor may still be building: stop it before the channels go.
    own_poster_.reset();
    worker_.reset();
    channels_.clear();
}

int Engine::requested_os() const {
    int os = params_->get_int(param::os);
    return os <= 0 ? 0 : (os == 1 ? 1 : 2);
}

uint32_t Engine::activate(double fs, uint32_t max_block, bool offline) {
    // A rate the delay rings cannot serve leaves the engine inactive: blocks pass unchanged.
    if (!(fs >= MIN_RATE && fs <= MAX_RATE)) {
        channels_.clear();
        latency_ = 0;
        return 0;
    }
    fs_ = fs;
    offline_ = offline;
    max_block_ = max_block > 0 ? max_block : DEFAULT_MAX_BLOCK;
    const float rate = static_cast<float>(fs);
    StageSettings s = stage_settings_from_params(*params_);

    channels_.clear();
    std::vector<std::unique_ptr<ChannelChain>> built;
    built.reserve(2);
    built.push_back(std::make_unique<ChannelChain>(rate, s));
    built.push_back(std::make_unique<ChannelChain>(rate, s));
    channels_ = std::move(built);

    const int os = requested_os();
    for (auto& ch : channels_) {
        ch->grow_buffers(max_block_);
        ch->set_requested_os(os);
        ch->reset();
    }
    if (!offline) {
        channels_[0]->attach_slot(&(*slots_)[0]);
        channels_[1]->attach_slot(&(*slots_)[1]);
    }

    take_engine_levels(s);
    meter_.store(0.0f, std::memory_order_relaxed);
    reset_requested_.store(false, std::memory_order_relaxed);

    if (!worker_ && options_.use_worker) worker_ = ChannelWorker::start();
    if (worker_) worker_->calibrate();

    latency_ = reported_latency(rate);
    return latency_;
}

void Engine::deactivate() { channels_.clear(); }

void Engine::reset() {
    for (auto& ch : channels_) ch->reset();
}

void Engine::request_reset() { reset_requested_.store(true, std::memory_order_release); }

// The engine-level ramps start from the present parameter values.
void Engine::take_engine_levels(const StageSettings& s) {
    trim_position_ = params_->get_float(param::trim);
    TrimGains g = trim_gains(trim_position_, s.capsule, params_->get_float(param::input));
    trim_gain_ = g.trim_gain;
    comp_gain_ = g.comp_gain;
    power_level_ = params_->get_bool(param::power) ? 1.0f : 0.0f;
    mix_level_ = params_->get_float(param::mix);
}

void Engine::take_parameters_as_at_activation() {
    StageSettings s = stage_settings_from_params(*params_);
    const int os = requested_os();
    for (auto& ch : channels_) {
        ch->apply(s);
        ch->set_requested_os(os);
        ch->reset();
    }
    take_engine_levels(s);
}

void Engine::process(float* const* main, uint32_t main_channels, const float* const* sidechain,
                     uint32_t sidechain_channels, uint32_t frames) {
    if (!is_active()) return;  // before activation the block passes unchanged
    if (reset_requested_.exchange(false, std::memory_order_acq_rel)) take_parameters_as_at_activation();
    if (frames == 0) {
        process_piece(main, main_channels, sidechain, sidechain_channels, 0, 0);
        return;
    }
    // A host that exceeds its announced maximum gets the block in pieces the
    // buffers were sized for.
    for (uint32_t offset = 0; offset < frames;) {
        uint32_t n = std::min(frames - offset, max_block_);
        process_piece(main, main_channels, sidechain, sidechain_channels, offset, n);
        offset += n;
    }
}

bool Engine::worker_pays(double fs, int os, uint32_t frames) {
    // Measured with the paced host benchmark (README, "Which way the channels
    // run"): at 44.1 to 384 kHz, every `os` and blocks of 32 to 4096, the
    // paired block on one thread costs 0.6 times the CPU of the worker's way
    // or less (the worker's way runs each channel alone, 1.3 times the work,
    // and adds its spin and wakes), and its 99.9th-percentile block time is
    // no longer: the worker's hand-over jitters by as much as it saves. So
    // the worker stays parked; a rule found to pay goes here.
    (void)fs;
    (void)os;
    (void)frames;
    return false;
}

void Engine::process_piece(float* const* main, uint32_t main_channels, const float* const* sidechain,
                           uint32_t sidechain_channels, uint32_t offset, uint32_t n) {
    const PluginParams& p = *params_;
    const StageSettings s = stage_settings_from_params(p);
    const int os = requested_os();
    ChannelChain& left = *channels_[0];
    ChannelChain& right = *channels_[1];
    for (auto& ch : channels_) {
        ch->apply(s);
        ch->set_requested_os(os);
    }

    const float rate = static_cast<float>(fs_);
    const uint32_t n1 = std::max(n, 1u);

    // Trim follows its parameter at most 4 units per second.
    const float max_trim_move = TRIM_UNITS_PER_SECOND * static_cast<float>(n) / rate;
    trim_position_ += std::clamp(p.get_float(param::trim) - trim_position_, -max_trim_move, max_trim_move);
    const float input_db = p.get_float(param::input);
    const TrimGains g = trim_gains(trim_position_, s.capsule, input_db);

    // Power swings fully in 10 ms.
    const float power_target = p.get_bool(param::power) ? 1.0f : 0.0f;
    const float max_power_move = static_cast<float>(n1) / (0.01f * rate);
    const float power_new = power_level_ + std::clamp(power_target - power_level_, -max_power_move, max_power_move);

    const float micgain_db = p.get_float(param::micgain);
    const float mix_new = p.get_float(param::mix);

    BlockFrame frame;
    frame.full_scale_volts = full_scale_volts(p.get(param::ref));
    frame.comp_gain_from = comp_gain_;
    frame.comp_gain_to = g.comp_gain;
    frame.mic_gain = db_to_gain_or_zero(micgain_db);
    frame.power_from = power_level_;
    frame.power_to = power_new;
    frame.mix_from = mix_level_;
    frame.mix_to = mix_new;
    frame.trim_gain_from = trim_gain_;
    frame.trim_gain_to = g.trim_gain;
    comp_gain_ = g.comp_gain;
    power_level_ = power_new;
    mix_level_ = mix_new;
    trim_gain_ = g.trim_gain;

    const float input_gain = db_to_gain_or_zero(input_db);
    const float blend_target = input_gain * db_to_gain_or_zero(micgain_db - 15.0f);
    for (auto& ch : channels_) ch->set_input_gains(input_gain, blend_target);

    SideInput side[2];
    if (p.get_bool(param::ext)) {
        uint32_t count = sidechain != nullptr ? sidechain_channels : 0;
        for (int i = 0; i < 2; ++i) {
            side[i].present = true;
            const float* src = count >= 2 ? sidechain[i] : (count == 1 ? sidechain[0] : nullptr);
            if (src != nullptr) {
                side[i].samples = src + offset;
                side[i].length = n;
            }
        }
    }

    double r0 = 1.0, r1 = 1.0;
    const bool stereo = main != nullptr && main_channels >= 2 && main[0] != nullptr && main[1] != nullptr;
    if (stereo) {
        float* io0 = main[0] + offset;
        float* io1 = main[1] + offset;
        auto run_left = [&] { r0 = left.process_block(io0, n, side[0], frame); };
        auto run_right = [&] { r1 = right.process_block(io1, n, side[1], frame); };
        // Which way the channels run is fixed by the activation's rate and
        // block size and the oversampling setting, never by the length of
        // this block: the paired compressor step may round differently from
        // two single ones, and the output must not depend on how a host cuts
        // its blocks. Within the worker's way, a block too short to pay for
        // the hand-over runs its two channels in turn, with the same numbers.
        const bool worker_way =
            worker_ && (options_.path == ChannelPath::worker ||
                        (options_.path == ChannelPath::automatic && worker_pays(fs_, os, max_block_)));
        const bool on_worker = worker_way && (options_.path == ChannelPath::worker || worker_pays(fs_, os, n));
        ++(on_worker ? worker_blocks_ : one_thread_blocks_);
        if (on_worker) {
            const auto period_ns = static_cast<uint64_t>(static_cast<double>(n) / fs_ * 1e9);
            worker_->run_pair(run_left, run_right, period_ns);
        } else if (!worker_way && options_.pair_compressors) {
            // One thread: both compressors step together, two channels a step.
            double r[2];
            ChannelChain::process_block_pair(left, right, io0, io1, n, side, frame, r);
            r0 = r[0];
            r1 = r[1];
        } else {
            run_left();
            run_right();
        }
        const bool link = p.get_bool(param::link);
        left.finish(io0, n, link ? right.gain_buffer() : nullptr, frame);
        right.finish(io1, n, link ? left.gain_buffer() : nullptr, frame);
    }

    // At most one build request a block: both channels ask for the same key.
    std::optional<RebuildRequest> r_left = left.take_request();
    std::optional<RebuildRequest> r_right = right.take_request();
    const std::optional<RebuildRequest>& request = r_left ? r_left : r_right;
    if (request && poster_ != nullptr) poster_->post(*request);

    double gmin = std::isnan(r1) ? r0 : std::min(r0, r1);
    double db = -20.0 * std::log10(std::max(gmin, 1e-6));
    meter_.store(static_cast<float>(std::max(0.0, db)), std::memory_order_relaxed);
}

}  // namespace solka
