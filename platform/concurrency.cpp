/*
 * A sender and a waiter meet over one mutex and one condition variable. send stores the time of
 * its offer; wait_for_first sleeps until there is an offer or the tick is due, and clears the
 * offer it takes, which releases the sender. The ticker has no thread and is only arithmetic on
 * the clock.
 */
#include "platform/concurrency.hpp"

#include "platform/system.hpp"

#include <random>

namespace platform {
namespace {

bool toss_coin() {
    std::random_device source;
    return std::bernoulli_distribution{0.5}(source);
}

} // namespace

void ticker::take(clock::time_point now) {
    // Whole periods missed since due_: with a period of 1 s and due_ at 3 s, taking at 5.5 s gives
    // 2 and moves due_ to 6 s.
    const auto lost = (now - due_) / period_;
    due_ += (lost + 1) * period_;
}

void signal_queue::send() {
    std::unique_lock lock{mutex_};
    offered_at_ = clock::now();
    changed_.notify_one();
    changed_.wait(lock, [this] { return !offered_at_; });
}

event wait_for_first(ticker& ticks, signal_queue& signals) {
    std::unique_lock lock{signals.mutex_};
    const auto tick_ready = [&] { return clock::now() >= ticks.due(); };
    const auto signal_ready = [&] { return signals.offered_at_.has_value(); };

    const bool tie = tick_ready() && signal_ready();
    while (!tick_ready() && !signal_ready()) {
        steady_wait_until(signals.changed_, lock, ticks.due());
    }

    // A sleeper that wakes late may find both ready. That is no tie: their times tell the order.
    const bool signal_first = signal_ready() && *signals.offered_at_ < ticks.due();
    if (tie ? toss_coin() : signal_first) {
        signals.offered_at_.reset();
        signals.changed_.notify_one();
        return event::signal;
    }
    ticks.take(clock::now());
    return event::tick;
}

} // namespace platform
