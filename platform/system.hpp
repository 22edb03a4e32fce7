// What the operating system must provide. system_linux.cpp and system_windows.cpp each do.
//
// Each also sets the process up before main runs, with no visible effect, so that:
//  - Ctrl+C and Ctrl+Break end the process at once with status 2, whatever it is doing;
//  - no state of standard input or output ends the process.

#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

namespace platform {

// Hands UTF-8 text and a line feed to standard output in one write, and blocks while that does.
// Nothing is buffered; a write that fails or is cut short goes unnoticed.
void write_line(std::string_view text);

// The same for a number, in decimal.
inline void write_line(int number) {
    write_line(std::to_string(number));
}

// Blocks the calling task until standard input yields a byte, ends or fails. Takes at most that
// one byte from the system; where there is none, `byte` keeps its value.
void read_byte(char& byte);

// As condition.wait_until(lock, deadline), spurious wake-ups included, except that on no system
// can a change of the date move the deadline.
void steady_wait_until(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                       std::chrono::steady_clock::time_point deadline);

} // namespace platform
