// Tasks, a queue of empty signals, a ticker, and the wait for the first of the two.

#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace platform {

// Measures all time here. A change of the date does not affect it.
using clock = std::chrono::steady_clock;

// Starts function(argument) as a task and returns at once. The task owns its copy of the argument.
// Nothing waits for the task: if it is still running when main returns, it ends with the process.
template <class Function, class Argument>
void start_task(Function function, Argument argument) {
    std::thread{std::move(function), std::move(argument)}.detach();
}

// A queue that receives a tick at start + k * period, for k = 1, 2, 3, ... It holds one tick at
// most; ticks that fall due while it holds one are lost. Belongs to one task, and never blocks.
class ticker {
public:
    // The period must be positive.
    explicit ticker(clock::duration period, clock::time_point start = clock::now())
        : period_{period}, due_{start + period} {}

    // From this moment on, a tick is waiting.
    [[nodiscard]] clock::time_point due() const { return due_; }

    // Takes the waiting tick; `now` must not be before due(). The next is the first after `now`.
    void take(clock::time_point now);

private:
    clock::duration period_;
    clock::time_point due_;
};

class signal_queue;

enum class event { tick, signal };

// Blocks until a tick or a signal is ready, takes it and says which it was; the other is left for
// a later wait. If both are ready as the wait begins, each has an even chance. If the wait has to
// sleep, it takes the one that became ready first. Only the ticker's task may call it.
[[nodiscard]] event wait_for_first(ticker& ticks, signal_queue& signals);

// An unbuffered queue of empty signals, from one sending task to one task that waits.
// It must outlive every send and every wait on it, including a send that never returns.
class signal_queue {
public:
    // Offers a signal, and blocks until wait_for_first has taken it.
    void send();

private:
    friend event wait_for_first(ticker& ticks, signal_queue& signals);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<clock::time_point> offered_at_; // Set while a signal is on offer.
};

} // namespace platform
