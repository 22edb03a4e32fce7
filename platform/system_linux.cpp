#include "platform/system.hpp"

#include <csignal>
#include <cstdlib>
#include <tuple>

#include <unistd.h>

namespace platform {
namespace {

// _Exit, because exit runs clean-up that is not safe in a signal handler.
void on_interrupt(int /*signal*/) {
    std::_Exit(2);
}

[[gnu::constructor]] void set_up_process() {
    std::signal(SIGINT, on_interrupt);
    std::signal(SIGQUIT, on_interrupt);

    // A pipe whose reader has gone, or a file at its size limit, must only fail the write.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

} // namespace

void write_line(std::string_view text) {
    const std::string line = std::string{text} + '\n';
    std::ignore = write(STDOUT_FILENO, line.data(), line.size());
}

void read_byte(char& byte) {
    std::ignore = read(STDIN_FILENO, &byte, 1);
}

void steady_wait_until(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                       std::chrono::steady_clock::time_point deadline) {
    condition.wait_until(lock, deadline);
}

} // namespace platform
