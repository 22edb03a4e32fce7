// For LD_PRELOAD: the process finds the date set back by another hour each time it looks.

#include <atomic>
#include <ctime>

#include <sys/syscall.h>
#include <unistd.h>

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): libc's are reserved names.
extern "C" int clock_gettime(clockid_t clock, timespec* time) noexcept {
    static std::atomic<std::time_t> hours{0};
    const long result = syscall(SYS_clock_gettime, clock, time);
    if (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE) {
        time->tv_sec -= 3600 * ++hours;
    }
    return static_cast<int>(result);
}
