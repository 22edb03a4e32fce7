// The real executables from outside: the Linux one as it is, the Windows one under Wine.

#include "process.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <iostream>
#include <optional>
#include <regex>
#include <thread>

#include <fcntl.h>

namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

const std::string start_line = "Начинаю отсчет.  Нажмите Enter для отмены.\n";
const std::string launch_line = "Пуск!\n";
const std::string cancel_line = "Отсчет отменен!\n";
const std::string cancelled_at_once = start_line + "5\n" + cancel_line;

// How late anything may be on a busy machine. Nothing may be early at all.
constexpr auto slack = 900ms;

const command linux_build{SOURCE_DIR "/build/linux/countdown"};
const command windows_build{SOURCE_DIR "/tests/wine", "run",
                            SOURCE_DIR "/build/windows/countdown.exe"};

command operator+(command words, const command& more) {
    words.insert(words.end(), more.begin(), more.end());
    return words;
}

descriptor open_path(const char* path, int flags) {
    return descriptor{open(path, flags | O_CLOEXEC)};
}

// A run on two pipes, followed write by write. Construction takes it as far as the line 5.
class piped_run {
public:
    explicit piped_run(const command& program, clock::duration start_line_held_for = 0s) {
        block_output();
        child_.emplace(program, input_.reader, output_.writer);
        std::this_thread::sleep_for(start_line_held_for);

        earliest_start_ = clock::now();
        unblock_output();
        EXPECT_EQ(output_.reader.read(), start_line);
        EXPECT_EQ(output_.reader.read(), "5\n");
        latest_start_ = clock::now();
    }

    // Times count from the ticker's creation.
    void sleep_until(clock::duration time) const {
        std::this_thread::sleep_until(latest_start_ + time);
    }

    void expect_line(const std::string& line, clock::duration time) const {
        EXPECT_EQ(output_.reader.read(), line);
        EXPECT_GE(clock::now(), earliest_start_ + time) << "too early: " << line;
        EXPECT_LE(clock::now(), latest_start_ + time + slack) << "too late: " << line;
    }

    void expect_count_down_to(int last) const {
        for (int number = 4; number >= last; --number) {
            expect_line(std::to_string(number) + '\n', (5 - number) * 1s);
        }
    }

    // The end comes at once, with nothing more written.
    void expect_end(int status) {
        const auto began = clock::now();
        EXPECT_EQ(child_->wait(), status);
        EXPECT_LE(clock::now(), began + slack) << "slow to end";
        output_.writer.close();
        EXPECT_EQ(output_.reader.read_to_end(), blocked_ ? filler : "");
    }

    void block_output() {
        output_.writer.write(filler);
        blocked_ = true;
    }

    void unblock_output() {
        EXPECT_EQ(output_.reader.read(), filler);
        blocked_ = false;
    }

    [[nodiscard]] std::string next_line() const { return output_.reader.read(); }
    void press_enter() const { input_.writer.write("\n"); }
    void send_signal(int signal) const { child_->send_signal(signal); }

private:
    static constexpr const char* filler = "filler";

    pipe_ends input_ = make_pipe();
    pipe_ends output_ = make_one_write_pipe();
    bool blocked_ = false;
    std::optional<process> child_;
    clock::time_point earliest_start_; // The ticker was created between these two.
    clock::time_point latest_start_;
};

// A run at a terminal. Construction takes it as far as the line 4: Wine takes the keyboard over
// only when the read begins, which may be just after the line 5.
class terminal_run {
public:
    explicit terminal_run(const command& program)
        : child_{program, terminal_.program, terminal_.program} {
        expect_screen(start_line + "5\n4\n");
    }

    void type(std::string_view keys) const { terminal_.user.write(keys); }

    // Expects `more` to follow what is on the screen already.
    void expect_screen(const std::string& more) {
        expected_ += more;
        while (screen().size() < expected_.size()) {
            sent_ += terminal_.user.read();
        }
        EXPECT_EQ(screen().substr(0, expected_.size()), expected_);
    }

    [[nodiscard]] int wait() { return child_.wait(); }

private:
    // The text without what the terminal adds: carriage returns, escape sequences (the last may
    // have arrived only in part), and the echo of the x and of the Enter that the tests type.
    [[nodiscard]] std::string screen() const {
        const std::regex added{"\r|x|\x1b(\\[[0-9;?]*[A-Za-z]?)?"};
        return std::regex_replace(std::regex_replace(sent_, added, ""), std::regex{"\n+"}, "\n");
    }

    terminal terminal_ = make_terminal();
    process child_;
    std::string sent_;
    std::string expected_;
};

// Each test of this suite runs on both builds.
class Countdown : public testing::TestWithParam<command> {
protected:
    static const command& program() { return GetParam(); }
    static bool under_wine() { return program() == windows_build; }

    // Starts a case beside the others of its test, which ends when all of them have.
    //
    // Wine ends a process by ending its other threads first. If one of them is just finishing, it
    // may die holding a lock of the Linux loader; Wine then hangs, and soon kills itself. That
    // happens about twice in 1,000 cancelled runs, so for that outcome alone a case is repeated.
    void start_case(const std::string& name, const std::function<void()>& body) {
        cases_.push_back(std::async(std::launch::async, [=] {
            SCOPED_TRACE(name);
            for (int attempt = 1;; ++attempt) {
                try {
                    return body();
                } catch (const killed&) {
                    if (!under_wine() || attempt == 3) {
                        FAIL() << "ended by SIGKILL";
                    }
                    std::cerr << "Wine killed itself; repeating: " + name + '\n';
                } catch (const std::exception& error) {
                    FAIL() << error.what();
                }
            }
        }));
    }

    void finish_cases() { cases_.clear(); }
    void TearDown() override { finish_cases(); }

private:
    std::vector<std::future<void>> cases_;
};

INSTANTIATE_TEST_SUITE_P(Linux, Countdown, testing::Values(linux_build));
INSTANTIATE_TEST_SUITE_P(Windows, Countdown, testing::Values(windows_build));

void expect_launch(piped_run run) {
    run.expect_count_down_to(0);
    run.expect_line(launch_line, 6s);
    run.expect_end(0);
}

TEST_P(Countdown, LaunchesAfterSixSecondsOfSilence) {
    start_case("plain", [] { expect_launch(piped_run{program()}); });
    start_case("with arguments", [] { expect_launch(piped_run{program() + command{"-h", "3"}}); });
    start_case("timed from the start line", [] { expect_launch(piped_run{program(), 1500ms}); });
}

TEST_P(Countdown, EnterCancelsAtOnce) {
    for (const int last : {5, 3, 0}) {
        start_case("after " + std::to_string(last), [last] {
            piped_run run{program()};
            run.expect_count_down_to(last);
            run.press_enter();
            run.expect_line(cancel_line, (5 - last) * 1s);
            run.expect_end(0);
        });
    }
}

struct stream_case {
    const char* name;
    descriptor (*open)();
};

TEST_P(Countdown, InputThatHasEndedOrFailsCancels) {
    for (const stream_case& input : {
             stream_case{"empty file", [] { return make_file(); }},
             {"null device", [] { return open_path("/dev/null", O_RDONLY); }},
             {"pipe with no writer", [] { return make_pipe().reader; }},
             {"open for writing only", [] { return open_path("/dev/null", O_WRONLY); }},
             {"closed", [] { return descriptor{}; }},
         }) {
        start_case(input.name, [input] {
            const descriptor output = make_file();
            EXPECT_EQ(process(program(), input.open(), output).wait(), 0);
            EXPECT_EQ(content_of(output), cancelled_at_once);
        });
    }
}

descriptor make_pipe_holding(std::string_view bytes) {
    pipe_ends ends = make_pipe();
    ends.writer.write(bytes);
    return std::move(ends.reader);
}

void expect_one_byte_taken(const command& program, const descriptor& input) {
    const descriptor output = make_file();
    EXPECT_EQ(process(program, input, output).wait(), 0);
    EXPECT_EQ(content_of(output), cancelled_at_once);
    EXPECT_EQ(input.read_to_end(), "bc\n");
}

TEST_P(Countdown, TakesExactlyOneByte) {
    start_case("file", [] { expect_one_byte_taken(program(), make_file("abc\n")); });
    start_case("pipe", [] { expect_one_byte_taken(program(), make_pipe_holding("abc\n")); });
}

TEST_P(Countdown, OutputThatFailsChangesNothing) {
    for (const stream_case& output : {
             stream_case{"closed", [] { return descriptor{}; }},
             {"full device", [] { return open_path("/dev/full", O_WRONLY); }},
             {"pipe with no reader", [] { return make_pipe().writer; }},
             {"file at its size limit", make_file_at_size_limit},
         }) {
        start_case(output.name, [output] {
            const pipe_ends silent = make_pipe();
            const auto began = clock::now();
            EXPECT_EQ(process(program(), silent.reader, output.open()).wait(), 0);
            EXPECT_GE(clock::now(), began + 6s);
            EXPECT_LE(clock::now(), began + 10s);
        });
    }
}

TEST_P(Countdown, StalledOutputLetsOnlyOneTickThrough) {
    start_case("the line 4 held up", [] {
        piped_run run{program()};
        run.block_output();
        run.sleep_until(3200ms);
        run.unblock_output();
        run.expect_line("4\n", 3s);
        run.expect_line("3\n", 3s);
        run.expect_line("2\n", 4s);
        run.expect_line("1\n", 5s);
        run.expect_line("0\n", 6s);
        run.expect_line(launch_line, 7s);
        run.expect_end(0);
    });
}

// Where the launch wins, the process has to end with the reader blocked in its send.
TEST_P(Countdown, ATieInTheLastWaitGoesEitherWay) {
    constexpr int runs = 24; // All alike by chance once in eight million.
    std::atomic<int> launches = 0;
    std::atomic<int> cancellations = 0;
    for (int number = 0; number < runs; ++number) {
        start_case("run " + std::to_string(number), [&] {
            piped_run run{program()};
            run.expect_count_down_to(1);
            run.block_output();
            run.sleep_until(5500ms);
            run.press_enter();
            run.sleep_until(6500ms);
            run.unblock_output();
            EXPECT_EQ(run.next_line(), "0\n");
            const std::string last = run.next_line();
            EXPECT_TRUE(last == launch_line || last == cancel_line) << last;
            run.expect_end(0);
            ++(last == launch_line ? launches : cancellations);
        });
        std::this_thread::sleep_for(100ms); // Spares the machine a crowd of starts and ends.
    }
    finish_cases();
    EXPECT_GT(launches, 0);
    EXPECT_GT(cancellations, 0);
}

TEST_P(Countdown, ASignalEndsItAtOnce) {
    // Wine turns SIGINT into Ctrl+C, and has nothing that it turns into Ctrl+Break.
    std::vector<std::pair<int, int>> statuses{{SIGINT, 2}};
    if (!under_wine()) {
        statuses.insert(statuses.end(), {{SIGQUIT, 2}, {SIGTERM, -SIGTERM}, {SIGHUP, -SIGHUP}});
    }
    for (const auto& row : statuses) {
        for (const bool blocked : {false, true}) {
            start_case(std::to_string(row.first) + (blocked ? " in a write" : " in a wait"), [=] {
                const auto [signal, status] = row;
                piped_run run{program()};
                if (blocked) {
                    run.block_output();
                    run.sleep_until(1500ms);
                }
                run.send_signal(signal);
                run.expect_end(status);
            });
        }
    }
}

TEST_P(Countdown, AtATerminal) {
    start_case("left alone", [] {
        terminal_run run{program()};
        run.expect_screen("3\n2\n1\n0\n" + launch_line);
        EXPECT_EQ(run.wait(), 0);
    });
    start_case("keys do nothing until Enter", [] {
        terminal_run run{program()};
        run.type("x");
        run.expect_screen("3\n");
        run.type("\r");
        run.expect_screen(cancel_line);
        EXPECT_EQ(run.wait(), 0);
    });
    start_case("end of input", [] {
        terminal_run run{program()};
        run.type(under_wine() ? "\x1a\r" : "\x04");
        run.expect_screen(cancel_line);
        EXPECT_EQ(run.wait(), 0);
    });
    start_case("Ctrl+C", [] {
        terminal_run run{program()};
        run.type("\x03");
        EXPECT_EQ(run.wait(), 2);
    });
}

TEST(WindowsBuild, IgnoresChangesOfTheDate) {
    const command receding_clock{"env", "LD_LIBRARY_PATH=" TESTS_BINARY_DIR,
                                 "LD_PRELOAD=libreceding_clock.so"};
    expect_launch(piped_run{receding_clock + windows_build});
}

TEST(RunScript, LeavesInputOutputAndStatusToTheProgram) {
    const command script{SOURCE_DIR "/scripts/run"};
    expect_one_byte_taken(script, make_pipe_holding("abc\n"));

    piped_run run{script};
    run.send_signal(SIGINT);
    run.expect_end(2);
}

} // namespace
