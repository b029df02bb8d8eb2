#pragma once
// Instruction and cycle counts for benchmarks, beside their times.

#include <cstdint>

#if defined(__linux__)
#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace solka::bench {

// Instructions this thread retires in user space while it lives (or, with
// `cycles`, the core cycles it runs there), where the kernel lets a process
// count them (Linux, perf_event_paranoid <= 2); `read` gives -1 otherwise.
// Neither count depends on the machine's load as the time does: another
// program taking the core stops the count, and cycles do not change with the
// clock's frequency.
struct InstructionCounter {
    int fd = -1;
    explicit InstructionCounter(bool cycles = false) {
#if defined(__linux__)
        perf_event_attr a{};
        a.size = sizeof a;
        a.type = PERF_TYPE_HARDWARE;
        a.config = cycles ? PERF_COUNT_HW_CPU_CYCLES : PERF_COUNT_HW_INSTRUCTIONS;
        a.exclude_kernel = 1;
        a.exclude_hv = 1;
        fd = static_cast<int>(syscall(SYS_perf_event_open, &a, 0, -1, -1, 0));
#else
        (void)cycles;
#endif
    }
    ~InstructionCounter() {
#if defined(__linux__)
        if (fd >= 0) close(fd);
#endif
    }
    InstructionCounter(const InstructionCounter&) = delete;
    InstructionCounter& operator=(const InstructionCounter&) = delete;
    int64_t read() const {
#if defined(__linux__)
        uint64_t v = 0;
        if (fd >= 0 && ::read(fd, &v, sizeof v) == static_cast<ssize_t>(sizeof v)) return static_cast<int64_t>(v);
#endif
        return -1;
    }
};

}  // namespace solka::bench
