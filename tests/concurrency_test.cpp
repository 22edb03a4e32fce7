// The queue, the ticker and the wait on their own.

#include "platform/concurrency.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <future>
#include <latch>
#include <vector>

#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>

namespace {

using namespace std::chrono_literals;
using platform::clock;
using platform::event;
using platform::signal_queue;
using platform::ticker;
using std::this_thread::sleep_for;
using std::this_thread::sleep_until;

// Counts voluntary context switches, on Linux for the calling thread alone: each time it gives up
// the processor to block adds one.
long sleeps_of_this_thread() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

TEST(Ticker, KeepsToItsGridHoweverLateATickIsTaken) {
    struct step {
        clock::duration taken;
        clock::duration next_due;
    };
    // Not a whole second, so a ticker that rounded to the clock's own seconds would fail.
    const clock::time_point start{123456789ns};
    ticker ticks{1s, start};
    EXPECT_EQ(ticks.due(), start + 1s);
    // Each step begins with the due time that the last one left. Taking 1 ns before 4 s still
    // gives 4 s, but taking at exactly 5 s gives 6 s, as the next tick must come after the moment
    // of taking.
    for (const auto [taken, next_due] :
         {step{1s, 2s}, {2300ms, 3s}, {4s - 1ns, 4s}, {5s, 6s}, {9500ms, 10s}}) {
        ticks.take(start + taken);
        EXPECT_EQ(ticks.due(), start + next_due) << "taken at " << taken.count() << " ns";
    }
}

TEST(Wait, SleepsUntilEachTickWithoutPolling) {
    signal_queue signals;
    const auto start = clock::now();
    ticker ticks{100ms, start};
    const long sleeps_before = sleeps_of_this_thread();
    const std::clock_t processor_time_before = std::clock();

    for (int tick = 1; tick <= 3; ++tick) {
        EXPECT_EQ(wait_for_first(ticks, signals), event::tick);
        EXPECT_GE(clock::now(), start + tick * 100ms);
    }
    // Three ticks need three sleeps; the rest is room for spurious wake-ups. Polling with short
    // sleeps would break this limit, and spinning would break the next, 50 ms of processor time.
    EXPECT_LE(sleeps_of_this_thread() - sleeps_before, 9);
    EXPECT_LT(std::clock() - processor_time_before, CLOCKS_PER_SEC / 20);
}

TEST(Wait, WakesForASignalAndLeavesTheTickerAlone) {
    signal_queue signals;
    ticker ticks{10s};
    const auto due = ticks.due();
    // Declared after the queue, so that it is joined before the queue is destroyed.
    const std::jthread sender{[&] {
        sleep_for(50ms);
        signals.send();
    }};

    EXPECT_EQ(wait_for_first(ticks, signals), event::signal);
    EXPECT_LT(clock::now(), due);
    EXPECT_EQ(ticks.due(), due);
}

TEST(SignalQueue, SendBlocksUntilItsOneSignalIsTaken) {
    signal_queue signals;
    const auto sent = std::async(std::launch::async, [&] { signals.send(); });
    EXPECT_EQ(sent.wait_for(100ms), std::future_status::timeout);

    ticker slow{10s};
    EXPECT_EQ(wait_for_first(slow, signals), event::signal);
    EXPECT_EQ(sent.wait_for(10s), std::future_status::ready);

    ticker fast{10ms};
    // A signal left behind would win here, being ready before the tick.
    EXPECT_EQ(wait_for_first(fast, signals), event::tick);
}

TEST(Wait, DrawsEvenlyInATieAndLeavesTheLoserReady) {
    constexpr int ties = 400;
    // Made at full size at once, because a queue holds a mutex and cannot be moved.
    std::vector<signal_queue> queues(ties);
    std::latch started{ties};
    std::vector<std::jthread> senders;
    senders.reserve(ties);
    for (signal_queue& signals : queues) {
        senders.emplace_back([&] {
            started.count_down();
            signals.send();
        });
    }
    started.wait();
    sleep_for(200ms); // For the senders to block.

    int won_by_signal = 0;
    for (signal_queue& signals : queues) {
        // The first tick is due at creation and the next an hour later. With the offer already
        // made, the first wait begins as a tie, and the second finds only the loser ready.
        ticker ticks{1h, clock::now() - 1h};
        const event winner = wait_for_first(ticks, signals);
        EXPECT_NE(wait_for_first(ticks, signals), winner);
        won_by_signal += winner == event::signal ? 1 : 0;
    }
    // One is sqrt(400 * 0.5 * 0.5) = 10, so 145 to 255 pass.
    EXPECT_NEAR(won_by_signal, ties * 0.5, 55); // 5.5 standard deviations.
}

// The waiter falls asleep at 0 ms and is held in a signal handler from 300 ms to 1,500 ms. In
// between, the tick falls due at 900 ms and a signal is offered, before it or after it.
event first_after_oversleeping(clock::duration offered) {
    signal_queue signals;
    const auto start = clock::now();
    ticker ticks{1h, start - 1h + 900ms};
    // The capture is evaluated in the waiter's own thread, so pthread_self names the waiter and
    // not the sender.
    const std::jthread sender{[&, waiter = pthread_self()] {
        sleep_until(start + 300ms);
        // The signal arrives while the waiter sleeps with the mutex released, so the sender can
        // still make its offer while the handler runs.
        pthread_kill(waiter, SIGUSR1);
        sleep_until(start + offered);
        signals.send();
    }};

    const event first = wait_for_first(ticks, signals);
    EXPECT_GE(clock::now(), start + 1500ms) << "the waiter was not held";
    EXPECT_NE(wait_for_first(ticks, signals), first);
    return first;
}

TEST(Wait, TakesWhatWasReadyFirstWhenItWakesLate) {
    struct sigaction hold {};
    // With no descriptors, poll is a plain sleep, and one that a signal handler may call.
    hold.sa_handler = [](int) { poll(nullptr, 0, 1200); };
    sigaction(SIGUSR1, &hold, nullptr);

    // Many at once, so that a draw could not pass by luck.
    std::vector<std::jthread> waiters;
    for (int round = 0; round < 10; ++round) {
        // 400 ms is before the tick at 900 ms, and 1,000 ms is after it.
        waiters.emplace_back([] { EXPECT_EQ(first_after_oversleeping(400ms), event::signal); });
        waiters.emplace_back([] { EXPECT_EQ(first_after_oversleeping(1000ms), event::tick); });
    }
}

} // namespace
