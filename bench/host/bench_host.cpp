// The CPU a plug-in costs in a real-time host, measured as a host runs it: the
// built .clap is loaded with dlopen, activated, and called once per block
// period from an audio thread that sleeps between blocks, with parameter
// events now and then (and, on request, a capsule change every half second).
// Reported per configuration: the CPU time of the whole process (every thread:
// the audio thread, the plug-in's worker and background threads) over the
// wall time, as a share of one core, and the distribution of block times.
// A yardstick plug-in (a zam-plugins CLAP) runs the same configurations in the
// same run. With --unpaced the blocks run back to back and the real-time
// factor is reported from the CPU of all threads.
//
// --engine runs the engine library directly instead of a .clap, with the
// channel path forced (--path), to measure the table that chooses the path.
//
// Usage: see usage() below or the README's benchmark section.

#include <sys/prctl.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <xmmintrin.h>

#include "clap_host.h"
#include "engine/channel_worker.h"
#include "engine/engine.h"
#include "engine/params.h"

namespace {

using solka::test::ClapInstance;
using solka::test::ClapModule;
using solka::test::EventList;
using solka::test::EventSink;
using solka::test::PortBuffers;
using solka::test::TestHost;

// The defaults quoted here repeat the initial values in Options and in main, so a changed default
// has to be edited in both places. The text goes to stderr even for --help, which leaves stdout to
// the result table.
void usage() {
    std::fprintf(stderr,
                 "usage: solka_bench_host [options] PLUGIN.clap\n"
                 "  --yardstick PATH   a second .clap run in the same configurations\n"
                 "                     (default /usr/lib/clap/ZamTube.clap; 'none' for none)\n"
                 "  --rates LIST       host rates, comma separated (default 44100,48000,96000)\n"
                 "  --blocks LIST      block sizes (default 32,64,128,256,512,1024)\n"
                 "  --os N             SOLKA's \"Oversampling\": 0 OFF, 1 2x (default), 2 4x\n"
                 "  --changes          capsule change every half second (parameter \"Capsule\")\n"
                 "  --unpaced          blocks back to back; report the real-time factor\n"
                 "  --seconds S        audio seconds per configuration (default 4)\n"
                 "  --fifo             run the audio thread SCHED_FIFO (needs the right to)\n"
                 "  --repeat N         N rounds per configuration, the plug-ins taking turns;\n"
                 "                     report each one's median and the median of the\n"
                 "                     rounds' ratios of CPU per audio second to the\n"
                 "                     yardstick's\n"
                 "  --engine           drive the engine library instead of PLUGIN.clap (PLUGIN\n"
                 "                     is then omitted); --path auto|worker|one-thread\n");
}

// Seconds as a double, so that CPU clocks and the monotonic clock can be subtracted alike. Only
// differences between two readings of the same clock mean anything.
double now_s(clockid_t clock) {
    timespec t;
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Reads numbers with strtod, stepping over one comma after each: "44100,48000" gives two entries.
// A trailing comma adds nothing, because the loop then stands at the end of the string.
std::vector<double> parse_list(const char* text) {
    std::vector<double> out;
    for (const char* p = text; *p;) {
        char* end = nullptr;
        // strtod leaves `end` at the first character it did not use; when that is still `p`,
        // nothing was read and the loop must stop or it would never advance.
        out.push_back(std::strtod(p, &end));
        if (end == p) break;
        p = *end == ',' ? end + 1 : end;
    }
    return out;
}

// Nearest-rank percentile: the value returned is one that was measured, not an interpolation. The
// input must be sorted ascending. With 4 values and q 0.5, ceil(2) is rank 2, index 1. With 750
// block times (4 s of 256 frames at 48 kHz), q 0.999 gives ceil(749.25) = 750, so p999 is the
// maximum; below 1000 blocks the two columns always agree.
double percentile(const std::vector<double>& sorted, double q) {
    if (sorted.empty()) return 0.0;
    const auto i = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
    return sorted[std::min(i == 0 ? 0 : i - 1, sorted.size() - 1)];
}

// A tone with bursts: two detuned partials per channel, on for 0.35 s and at
// a tenth for 0.15 s, with a little noise; one second, looped.
struct Signal {
    std::vector<float> left, right;
    explicit Signal(double fs) {
        // One second of samples, so the length equals the rate. run_one reads whole blocks from
        // it, so a block may be no longer than this.
        const auto n = static_cast<std::size_t>(fs);
        left.resize(n);
        right.resize(n);
        // A fixed seed makes the noise the same for every run and every plug-in at a given rate.
        uint32_t seed = 1;
        for (std::size_t i = 0; i < n; ++i) {
            const double t = static_cast<double>(i) / fs;
            const double burst = std::fmod(t, 0.5) < 0.35 ? 1.0 : 0.1;
            // A linear congruential step that relies on uint32_t wrapping modulo 2^32. Read as a
            // signed value and divided by 2^31, it lies in [-1, 1).
            seed = seed * 1664525u + 1013904223u;
            const double noise = static_cast<double>(static_cast<int32_t>(seed)) / 2147483648.0;
            left[i] = static_cast<float>(burst * (0.4 * std::sin(2 * M_PI * 220 * t) + 0.1 * std::sin(2 * M_PI * 1330 * t)) +
                                         0.01 * noise);
            // The noise is subtracted here and added on the left, so the channels differ in their
            // noise as well as in their partials.
            right[i] = static_cast<float>(burst * (0.4 * std::sin(2 * M_PI * 331 * t) + 0.1 * std::sin(2 * M_PI * 1720 * t)) -
                                          0.01 * noise);
        }
    }
};

// One parameter a configuration moves: a steady automation parameter and the
// capsule selector.
struct Moves {
    // The ids and ranges are filled in by the target, and run_one sends events only for the
    // parameters whose `have_` flag is set. Values are in the parameter's own range, min to max,
    // not normalized.
    bool have_auto = false, have_caps = false;
    uint32_t auto_id = 0, caps_id = 0;
    double auto_min = 0, auto_max = 1, auto_def = 0, caps_max = 0, caps_def = 0;
};

// What a configuration drives: a loaded CLAP instance or the engine.
struct Target {
    // run_one keeps the order of calls: activate, then start_processing, the process calls and
    // stop_processing on the audio thread, then deactivate. A target goes through this cycle once
    // per round and configuration, so activate must leave it ready to start again at another rate
    // or block size.
    virtual ~Target() = default;
    virtual bool activate(double fs, uint32_t block, std::string& error) = 0;
    virtual void deactivate() = 0;
    // One block; events as (id, value) pairs at sample 0.
    virtual void process(const float* in_l, const float* in_r, uint32_t frames, const EventList& events) = 0;
    // Returning false ends the run before any block; run_one then still calls deactivate but
    // yields no result.
    virtual bool start_processing() { return true; }
    virtual void stop_processing() {}
    Moves moves;
    std::string name;
};

struct ClapTarget final : Target {
    // Members are destroyed in reverse order, so the instance goes before the module whose code it
    // runs and before the host it was created with. Keep this declaration order.
    TestHost host;
    std::unique_ptr<ClapModule> module;
    std::unique_ptr<ClapInstance> inst;
    PortBuffers buffers;
    EventSink sink;
    int os = -1;
    uint32_t os_id = 0;
    bool have_os = false;

    // Opens the first plug-in of the file and finds its parameters by name. On failure `error`
    // holds the reason and the target must not be run.
    bool load(const std::string& path, int os_value, std::string& error) {
        module = ClapModule::load(path, error);
        if (!module) return false;
        inst = ClapInstance::create(*module, host, 0, error);
        if (!inst) return false;
        const clap_plugin_descriptor_t* d = module->factory->get_plugin_descriptor(module->factory, 0);
        name = d && d->name ? d->name : path;
        for (const auto& info : inst->param_infos()) {
            const std::string n = info.name;
            // A plug-in without a parameter of this exact name, such as a yardstick, keeps have_os
            // false and is run with its own setting.
            if (n == "Oversampling") {
                have_os = true;
                os_id = info.id;
            } else if (n == "Capsule") {
                moves.have_caps = true;
                moves.caps_id = info.id;
                moves.caps_max = info.max_value;
                moves.caps_def = info.default_value;
            } else if (!moves.have_auto && !(info.flags & CLAP_PARAM_IS_STEPPED) &&
                       (info.flags & CLAP_PARAM_IS_AUTOMATABLE) && info.max_value > info.min_value) {
                // The first continuous, automatable parameter with a real range is taken and later
                // ones are passed over, so the choice depends on the order in which the plug-in
                // lists them.
                moves.have_auto = true;
                moves.auto_id = info.id;
                moves.auto_min = info.min_value;
                moves.auto_max = info.max_value;
                moves.auto_def = info.default_value;
            }
        }
        os = os_value;
        return true;
    }

    bool activate(double fs, uint32_t block, std::string& error) override {
        // Settings a host restores from the project come before activation.
        if (have_os && inst->params) {
            EventList ev;
            ev.add_param(0, os_id, os);
            // Puts the capsule back to its default, because a previous round with --changes left
            // it elsewhere and run_one counts on from the default.
            if (moves.have_caps) ev.add_param(0, moves.caps_id, moves.caps_def);
            inst->params->flush(inst->plugin, &ev.in, &sink.out);
        }
        if (!inst->activate(fs, 1, block)) {
            error = "activate failed";
            return false;
        }
        // The buffers are sized for this block length, which is why they are allocated anew at
        // each activation.
        buffers.allocate(*inst, block);
        return true;
    }
    void deactivate() override { inst->deactivate(); }
    bool start_processing() override { return inst->plugin->start_processing(inst->plugin); }
    void stop_processing() override { inst->plugin->stop_processing(inst->plugin); }

    void process(const float* in_l, const float* in_r, uint32_t frames, const EventList& events) override {
        // A plug-in without an audio input gets only the events. One with a mono main input gets
        // the left channel alone.
        if (!buffers.in_data.empty()) {
            auto& main = buffers.in_data[0];
            std::memcpy(main[0].data(), in_l, frames * sizeof(float));
            if (main.size() > 1) std::memcpy(main[1].data(), in_r, frames * sizeof(float));
        }
        clap_process_t proc = solka::test::process_record(buffers, events, sink);
        // Sets the length of the call to the frames just copied in.
        proc.frames_count = frames;
        inst->plugin->process(inst->plugin, &proc);
    }
};

struct EngineTarget final : Target {
    std::shared_ptr<solka::PluginParams> params = std::make_shared<solka::PluginParams>();
    std::unique_ptr<solka::Engine> engine;
    std::vector<float> l, r;

    EngineTarget(int os, solka::ChannelPath path) {
        // Set before the engine is built and activated, so that the first activation already sees
        // the wanted oversampling.
        params->set(solka::param::os, os);
        engine = std::make_unique<solka::Engine>(params, solka::EngineOptions{nullptr, true, true, path});
        name = path == solka::ChannelPath::worker       ? "engine, worker"
               : path == solka::ChannelPath::one_thread ? "engine, one thread"
                                                         : "engine, auto";
        // The parameter table is indexed by the same ids that params->set takes, so the ids in
        // `moves` can go straight into the events that process applies.
        const auto& infos = solka::param_infos();
        moves.have_auto = true;
        moves.auto_id = solka::param::thr;
        moves.auto_min = infos[solka::param::thr].min;
        moves.auto_max = infos[solka::param::thr].max;
        moves.auto_def = infos[solka::param::thr].def;
        moves.have_caps = true;
        moves.caps_id = solka::param::caps;
        moves.caps_max = infos[solka::param::caps].max;
        moves.caps_def = infos[solka::param::caps].def;
    }
    bool activate(double fs, uint32_t block, std::string&) override {
        // Starts each round from the default capsule, as ClapTarget does.
        params->set(solka::param::caps, moves.caps_def);
        engine->activate(fs, block, false);
        l.resize(block);
        r.resize(block);
        return true;
    }
    // Prints how the blocks were shared out since start_processing, settling blocks included. This
    // is read before the engine is deactivated, and only when the engine has a worker.
    void deactivate() override {
        if (const solka::ChannelWorker* w = engine->worker()) {
            std::printf("#   worker blocks %llu, one-thread blocks %llu; worker jobs %llu, wakes %llu, timed sleeps %llu, parks %llu\n",
                        (unsigned long long)(engine->worker_blocks() - blocks0[0]), (unsigned long long)(engine->one_thread_blocks() - blocks0[1]),
                        (unsigned long long)(w->jobs_run_on_worker() - stats0[0]), (unsigned long long)(w->wakes_sent() - stats0[1]),
                        (unsigned long long)(w->timed_sleeps() - stats0[2]), (unsigned long long)(w->parks() - stats0[3]));
        }
        engine->deactivate();
    }
    // Keeps the counters' values at the start, so that deactivate can print the difference for
    // this round alone.
    bool start_processing() override {
        if (const solka::ChannelWorker* w = engine->worker()) {
            stats0[0] = w->jobs_run_on_worker();
            stats0[1] = w->wakes_sent();
            stats0[2] = w->timed_sleeps();
            stats0[3] = w->parks();
        }
        blocks0[0] = engine->worker_blocks();
        blocks0[1] = engine->one_thread_blocks();
        return true;
    }
    // stats0 holds jobs, wakes, timed sleeps and parks; blocks0 holds worker blocks, then
    // one-thread blocks. start_processing and deactivate must use the same order.
    uint64_t stats0[4] = {}, blocks0[2] = {};
    void process(const float* in_l, const float* in_r, uint32_t frames, const EventList& events) override {
        // The engine gets its parameters through the shared PluginParams instead of an event list,
        // so all of a block's events are applied before the block starts.
        for (const auto& e : events.events) params->set(e.param_id, e.value);
        std::memcpy(l.data(), in_l, frames * sizeof(float));
        std::memcpy(r.data(), in_r, frames * sizeof(float));
        // The engine works in place on these copies; the Signal is shared by all targets and
        // rounds and must stay unchanged.
        float* main[2] = {l.data(), r.data()};
        engine->process(main, 2, nullptr, 0, frames);
    }
};

struct Options {
    std::vector<double> rates{44100, 48000, 96000};
    // Kept as doubles because parse_list serves both lists; main converts each one to uint32_t.
    std::vector<double> blocks{32, 64, 128, 256, 512, 1024};
    int os = 1;
    bool changes = false;
    bool paced = true;
    bool fifo = false;
    double seconds = 4.0;
    int repeat = 1;
};

struct Result {
    // cpu_share is a fraction of one core and can exceed 1 when several threads are busy; rtf is
    // audio seconds per CPU second; the rest are microseconds.
    double cpu_share = 0, rtf = 0, p50 = 0, p99 = 0, p999 = 0, max = 0, period_us = 0;
    bool ok = false;
};

// Runs one round: half a second of blocks to settle, then the measured blocks. At 48 kHz with 512
// frames and 4 s that is 46 settling blocks and 375 measured ones, with an automation event every
// 9 blocks. The result keeps ok false if activation or start_processing fails, or if no block was
// measured.
Result run_one(Target& target, const Signal& sig, double fs, uint32_t block, const Options& opt) {
    Result res;
    std::string error;
    if (!target.activate(fs, block, error)) {
        std::fprintf(stderr, "%s: %s\n", target.name.c_str(), error.c_str());
        return res;
    }
    const auto blocks = static_cast<std::size_t>(opt.seconds * fs / block);
    const auto settle = static_cast<std::size_t>(0.5 * fs / block);
    // At least 1, since both intervals are used as divisors: 0.1 s at 44.1 kHz is only 0.54 of an
    // 8192-frame block, which truncates to 0.
    const auto auto_every = std::max<std::size_t>(static_cast<std::size_t>(0.1 * fs / block), 1);
    const auto change_every = std::max<std::size_t>(static_cast<std::size_t>(0.5 * fs / block), 1);
    std::vector<double> times;
    // Reserved beforehand, so that push_back does not allocate inside the loop whose CPU time is
    // being counted.
    times.reserve(blocks);
    EventList events;
    double cpu = 0, wall = 0;

    // The thread settings below apply to the calling thread, so they have to be made in here. The
    // lambda writes `times`, `cpu` and `wall` by reference, and they are read once it has
    // finished.
    TestHost::run_on_audio_thread([&] {
        // An audio thread's timer wakes on time; a real-time policy if asked.
        prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        if (opt.fifo) {
            sched_param sp{};
            sp.sched_priority = 70;
            // A refusal is only reported; the round goes on under the policy the thread already
            // has.
            if (sched_setscheduler(0, SCHED_FIFO, &sp) != 0) std::fprintf(stderr, "SCHED_FIFO refused\n");
        }
        // Hosts run process with flush-to-zero; the plug-in sets it too.
        _mm_setcsr(_mm_getcsr() | 0x8040);
        if (!target.start_processing()) return;
        std::size_t pos = 0;
        int caps = static_cast<int>(target.moves.caps_def);
        // Truncated to whole nanoseconds: 512 frames at 48 kHz give 10666666, so the pace runs
        // ahead of the audio by less than 1 ns per block.
        const uint64_t period_ns = static_cast<uint64_t>(1e9 * block / fs);
        timespec deadline;
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        double cpu0 = 0, wall0 = 0;
        for (std::size_t b = 0; b < settle + blocks; ++b) {
            // Read before this block's sleep, so the wall time of a paced run holds one full
            // period for each measured block.
            if (b == settle) {
                cpu0 = now_s(CLOCK_PROCESS_CPUTIME_ID);
                wall0 = now_s(CLOCK_MONOTONIC);
            }
            if (opt.paced) {
                // Deadlines are absolute and advance by one period each time, so a late wake does
                // not push back the blocks after it. After an overrun the sleep returns at once
                // until the loop has caught up.
                deadline.tv_nsec += static_cast<long>(period_ns);
                // clock_nanosleep rejects a tv_nsec of a full second or more, so whole seconds are
                // carried into tv_sec.
                while (deadline.tv_nsec >= 1000000000L) {
                    deadline.tv_nsec -= 1000000000L;
                    ++deadline.tv_sec;
                }
                clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr);
            }
            events.clear();
            if (target.moves.have_auto && b % auto_every == 0) {
                // Moves between 0.1 and 0.9 of the range. It depends only on the block number, so
                // every target gets the same sequence in every round.
                const double x = 0.5 + 0.4 * std::sin(static_cast<double>(b / auto_every) * 0.7);
                events.add_param(0, target.moves.auto_id, target.moves.auto_min + x * (target.moves.auto_max - target.moves.auto_min));
            }
            // Half an interval off the multiples: with 46 blocks per interval the changes fall on
            // blocks 23, 69, 115 and so on.
            if (opt.changes && target.moves.have_caps && b % change_every == change_every / 2) {
                // Steps by 3 and wraps: with a maximum of 4 the values run 3, 1, 4, 2, 0 from a
                // default of 0. Every value is reached unless the number of values is a multiple
                // of 3.
                caps = (caps + 3) % (static_cast<int>(target.moves.caps_max) + 1);
                events.add_param(0, target.moves.caps_id, caps);
            }
            // Only whole blocks are read: at 48 kHz with 1024 frames, 46 blocks fit and the last
            // 896 samples are left out of the loop.
            if (pos + block > sig.left.size()) pos = 0;
            // Only the call itself is timed; building the events and waking late do not count
            // towards the block times.
            const double t0 = now_s(CLOCK_MONOTONIC);
            target.process(sig.left.data() + pos, sig.right.data() + pos, block, events);
            const double t1 = now_s(CLOCK_MONOTONIC);
            pos += block;
            if (b >= settle) times.push_back((t1 - t0) * 1e6);
        }
        // The process clock adds up all threads, so work handed to a worker is included. Both
        // readings come before stop_processing to keep its cost out.
        cpu = now_s(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
        wall = now_s(CLOCK_MONOTONIC) - wall0;
        target.stop_processing();
    });
    target.deactivate();
    if (times.empty()) return res;
    std::sort(times.begin(), times.end());
    // Counted from the blocks that were run, not from opt.seconds: 4 s at 44.1 kHz is 172 blocks
    // of 1024 frames, or 3.994 s.
    const double audio_s = static_cast<double>(blocks * block) / fs;
    res.cpu_share = cpu / wall;
    res.rtf = audio_s / cpu;
    res.p50 = percentile(times, 0.5);
    res.p99 = percentile(times, 0.99);
    res.p999 = percentile(times, 0.999);
    res.max = times.back();
    res.period_us = 1e6 * block / fs;
    res.ok = true;
    return res;
}

// Takes a copy because it sorts. An even count gives the mean of the middle two: 1, 2, 4, 9 gives
// 3. The vector must not be empty, which the callers check beforehand.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// Each figure's median over the rounds (the worst block: its median too, so
// that one disturbed round does not stand for the plug-in).
Result median_of(const std::vector<Result>& rs) {
    // Takes a pointer to member, so one lambda serves every figure. Each median is found on its
    // own, and the figures in one row can come from different rounds.
    auto field = [&](double Result::*f) {
        std::vector<double> v;
        for (const Result& r : rs) v.push_back(r.*f);
        return median(v);
    };
    // The copy supplies period_us and ok, which are the same in every round of a configuration.
    Result m = rs.front();
    m.cpu_share = field(&Result::cpu_share);
    m.rtf = field(&Result::rtf);
    m.p50 = field(&Result::p50);
    m.p99 = field(&Result::p99);
    m.p999 = field(&Result::p999);
    m.max = field(&Result::max);
    return m;
}

void print_load(const char* when) {
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        char line[128] = {};
        // fgets keeps the line's newline, so the format needs none. Without a readable
        // /proc/loadavg nothing is printed.
        if (std::fgets(line, sizeof line, f)) std::printf("# load average %s: %s", when, line);
        std::fclose(f);
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    std::string plugin, yardstick = "/usr/lib/clap/ZamTube.clap";
    bool engine = false;
    solka::ChannelPath path = solka::ChannelPath::automatic;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Steps `i` on through the reference capture, so the loop does not take an option's value
        // for the next option. A missing value ends the program with status 2.
        auto next = [&]() -> const char* {
            if (i + 1 >= argc) {
                usage();
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--yardstick") yardstick = next();
        else if (a == "--rates") opt.rates = parse_list(next());
        else if (a == "--blocks") opt.blocks = parse_list(next());
        else if (a == "--os") opt.os = std::atoi(next());
        else if (a == "--changes") opt.changes = true;
        else if (a == "--unpaced") opt.paced = false;
        else if (a == "--seconds") opt.seconds = std::atof(next());
        else if (a == "--fifo") opt.fifo = true;
        else if (a == "--repeat") opt.repeat = std::max(std::atoi(next()), 1);
        else if (a == "--engine") engine = true;
        else if (a == "--path") {
            const std::string p = next();
            // Any other word, "auto" included, selects the automatic path. The setting only
            // matters together with --engine.
            path = p == "worker" ? solka::ChannelPath::worker
                   : p == "one-thread" ? solka::ChannelPath::one_thread
                                       : solka::ChannelPath::automatic;
        } else if (a == "-h" || a == "--help") {
            usage();
            return 0;
        } else if (!a.empty() && a[0] != '-') plugin = a;
        else {
            usage();
            return 2;
        }
    }
    if (!engine && plugin.empty()) {
        usage();
        return 2;
    }

    // The order matters: index 0 is the plug-in or engine under test and index 1, if present, the
    // yardstick. The ratio below is built on that.
    std::vector<std::unique_ptr<Target>> targets;
    std::string error;
    if (engine) {
        targets.push_back(std::make_unique<EngineTarget>(opt.os, path));
    } else {
        auto t = std::make_unique<ClapTarget>();
        // A failure here ends the run, whereas a yardstick that cannot be loaded is only skipped.
        if (!t->load(plugin, opt.os, error)) {
            std::fprintf(stderr, "%s: %s\n", plugin.c_str(), error.c_str());
            return 1;
        }
        targets.push_back(std::move(t));
    }
    if (yardstick != "none") {
        auto t = std::make_unique<ClapTarget>();
        if (t->load(yardstick, opt.os, error)) targets.push_back(std::move(t));
        else std::fprintf(stderr, "yardstick %s: %s (skipped)\n", yardstick.c_str(), error.c_str());
    }

    print_load("before");
    std::printf("# %s, os %d%s, %.1f s per configuration; cpu = process CPU (all threads) / wall, %% of one core\n",
                opt.paced ? "paced (one block per period)" : "unpaced (back to back)", opt.os,
                opt.changes ? ", capsule change every 0.5 s" : "", opt.seconds);
    std::printf("%-22s %7s %6s %8s %8s %9s %9s %9s %9s %9s %8s\n", "plugin", "rate", "block", "cpu%", "rtf",
                "p50_us", "p99_us", "p999_us", "max_us", "period_us", "p999/per");
    for (double fs : opt.rates) {
        // One signal per rate, shared by all targets, so they process identical input.
        const Signal sig(fs);
        for (double blk : opt.blocks) {
            const auto block = static_cast<uint32_t>(blk);
            // Rounds in turn, so that a slower spell of a shared machine falls on
            // every plug-in alike; the medians and the per-round ratio read through it.
            std::vector<std::vector<Result>> rounds(targets.size());
            for (int round = 0; round < opt.repeat; ++round)
                for (std::size_t k = 0; k < targets.size(); ++k) {
                    const Result r = run_one(*targets[k], sig, fs, block, opt);
                    // Failed rounds are dropped, so a target's list can be shorter than opt.repeat
                    // or empty.
                    if (r.ok) rounds[k].push_back(r);
                }
            for (std::size_t k = 0; k < targets.size(); ++k) {
                if (rounds[k].empty()) continue;
                const Result r = median_of(rounds[k]);
                // A last column above 1 means that the p999 block took longer than its period,
                // which a host would hear as a dropout.
                std::printf("%-22.22s %7.0f %6u %8.2f %8.1f %9.1f %9.1f %9.1f %9.1f %9.1f %8.3f\n",
                            targets[k]->name.c_str(), fs, block, 100.0 * r.cpu_share, r.rtf, r.p50, r.p99, r.p999,
                            r.max, r.period_us, r.p999 / r.period_us);
            }
            // Rounds are paired by index, so both lists must have the same length. The size of
            // `targets` is tested first because rounds[1] does not exist without a yardstick.
            if (opt.repeat > 1 && targets.size() > 1 && rounds[0].size() == rounds[1].size() && !rounds[0].empty()) {
                // CPU per second of audio, the one cost of both modes (a paced
                // run's wall time is its audio time).
                std::vector<double> ratio;
                // Both ran the same amount of audio, so dividing the yardstick's rtf by the
                // plug-in's leaves the ratio of their CPU times: 100 over 20 gives 5, five times
                // the yardstick's CPU.
                for (std::size_t i = 0; i < rounds[0].size(); ++i) ratio.push_back(rounds[1][i].rtf / rounds[0][i].rtf);
                std::printf("# %s / %s cpu per audio second, %zu rounds: median %.2f (%s:", targets[0]->name.c_str(),
                            targets[1]->name.c_str(), ratio.size(), median(ratio),
                            opt.paced ? "% of a core" : "real-time factor");
                // Lists the single rounds of the first target, in the order they ran, to show the
                // spread behind the median.
                for (const Result& r : rounds[0]) std::printf(" %.2f", opt.paced ? 100.0 * r.cpu_share : r.rtf);
                std::printf(")\n");
            }
            // Shows each configuration as soon as it is done, even when stdout is a pipe or a file
            // and therefore fully buffered.
            std::fflush(stdout);
        }
    }
    print_load("after");
    return 0;
}
