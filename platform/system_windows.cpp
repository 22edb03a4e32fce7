#include "platform/system.hpp"

#include <algorithm>
#include <ctime>

#include <pthread.h>
#include <windows.h>

namespace platform {
namespace {

// TerminateProcess, because ExitProcess first runs the clean-up of every DLL, which may block.
BOOL WINAPI on_console_event(DWORD event) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
        TerminateProcess(GetCurrentProcess(), 2);
    }
    return FALSE; // Closing the window, logging off and shutting down are the system's to handle.
}

[[gnu::constructor]] void set_up_process() {
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

std::wstring to_utf16(std::string_view utf8) {
    std::wstring utf16(utf8.size(), L'\0'); // UTF-16 never takes more code units than UTF-8.
    const int size = static_cast<int>(utf8.size());
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, utf16.data(), size);
    utf16.resize(static_cast<std::size_t>(length));
    return utf16;
}

} // namespace

void write_line(std::string_view text) {
    const std::string line = std::string{text} + '\n';
    const std::wstring wide = to_utf16(line);
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD written = 0;

    // A console gets wide characters, which show correctly in any code page; a pipe or a file
    // refuses them and gets the bytes. Asking GetConsoleMode first would miss a console that is
    // open for writing only, as after "> CON".
    const BOOL shown =
        WriteConsoleW(output, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    if (shown == FALSE) {
        WriteFile(output, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    }
}

void read_byte(char& byte) {
    DWORD count = 0;
    ReadFile(GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &count, nullptr);
}

// MinGW's wait_until and wait_for turn the deadline into a date, and later the date into a
// time-out: a clock set back in between lengthens the sleep. This call takes the time-out itself.
void steady_wait_until(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                       std::chrono::steady_clock::time_point deadline) {
    using namespace std::chrono;
    const nanoseconds left = std::max(deadline - steady_clock::now(), 0ns);
    const timespec timeout{.tv_sec = left / 1s, .tv_nsec = static_cast<long>((left % 1s).count())};
    pthread_cond_timedwait_relative_np(condition.native_handle(), lock.mutex()->native_handle(),
                                       &timeout);
}

} // namespace platform
