/*
 * Wraps Linux system calls in owning descriptors and runs a child process on them. Reads, and the
 * wait for the child's end, first poll with a time limit, so a stuck child fails its test instead
 * of hanging it. The child's standard error goes to a memory file that the process object keeps.
 * wait reaps the child, then reads that file, and only then judges the status.
 */
#include "process.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int patience_ms = 20'000;
constexpr off_t file_size_limit = 1 << 30;

// Reads errno, so the call itself belongs in the argument, with no other call in between.
template <class Result>
Result checked(Result result) {
    if (result < 0) {
        throw std::system_error{errno, std::generic_category()};
    }
    return result;
}

void await(const descriptor& source, const std::string& what) {
    pollfd request{.fd = source.number(), .events = POLLIN, .revents = 0};
    // Zero means that the time ran out. A hang-up also ends the poll, and the read that follows
    // then sees the end.
    if (checked(poll(&request, 1, patience_ms)) == 0) {
        throw std::runtime_error{"gave up waiting for " + what};
    }
}

pipe_ends open_pipe(int flags) {
    std::array<int, 2> ends{};
    // Close-on-exec keeps these ends out of children started meanwhile; a stray copy of the writer
    // would keep the reader from ever seeing the end.
    checked(pipe2(ends.data(), O_CLOEXEC | flags));
    return {descriptor{ends[0]}, descriptor{ends[1]}};
}

// This and the next run between fork and exec, where only system calls are safe.
void redirect(int standard, const descriptor& target) {
    if (target.number() < 0) {
        close(standard);
    } else {
        // The copy does not inherit close-on-exec, so it survives exec while the original closes.
        dup2(target.number(), standard);
    }
}

void set_up_child() {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Only a session leader can take a controlling terminal, so this precedes the ioctl, which
    // merely fails if standard input is no terminal.
    setsid();
    ioctl(STDIN_FILENO, TIOCSCTTY, 0);
    // An ignored signal would stay ignored across exec. SIGKILL and SIGSTOP refuse the change,
    // which does no harm.
    for (int signal = 1; signal < NSIG; ++signal) {
        std::signal(signal, SIG_DFL);
    }
    const rlimit limit{file_size_limit, file_size_limit};
    setrlimit(RLIMIT_FSIZE, &limit);
    personality(ADDR_NO_RANDOMIZE); // Or Wine now and then finds an address that it needs taken.
}

} // namespace

descriptor::descriptor(int number) : number_{checked(number)} {}

void descriptor::close() {
    // The exchange makes a second close, or the destructor after one, do nothing.
    if (number_ >= 0) {
        ::close(std::exchange(number_, -1));
    }
}

void descriptor::write(std::string_view bytes) const {
    checked(::write(number_, bytes.data(), bytes.size()));
}

std::string descriptor::read() const {
    await(*this, "something to read");
    std::array<char, 4096> buffer{};
    const ssize_t count = checked(::read(number_, buffer.data(), buffer.size()));
    return {buffer.data(), static_cast<std::size_t>(count)};
}

std::string descriptor::read_to_end() const {
    std::string all;
    for (std::string piece = read(); !piece.empty(); piece = read()) {
        all += piece;
    }
    return all;
}

pipe_ends make_pipe() {
    return open_pipe(0);
}

pipe_ends make_one_write_pipe() {
    pipe_ends ends = open_pipe(O_DIRECT); // Gives each write a page of its own.
    // With room for one page, a second write blocks until the first has been read.
    checked(fcntl(ends.writer.number(), F_SETPIPE_SZ, getpagesize()));
    return ends;
}

descriptor make_file(std::string_view content) {
    descriptor file{memfd_create("file", MFD_CLOEXEC)};
    // pwrite leaves the offset at 0, where the child begins to read.
    checked(pwrite(file.number(), content.data(), content.size(), 0));
    return file;
}

descriptor make_file_at_size_limit() {
    descriptor file = make_file();
    checked(lseek(file.number(), file_size_limit, SEEK_SET));
    return file;
}

std::string content_of(const descriptor& file) {
    // The child shares this offset, and its writes have moved it.
    checked(lseek(file.number(), 0, SEEK_SET));
    return file.read_to_end();
}

terminal make_terminal() {
    constexpr int flags = O_RDWR | O_NOCTTY | O_CLOEXEC;
    descriptor user{posix_openpt(flags)};
    checked(unlockpt(user.number()));
    const winsize size{.ws_row = 24, .ws_col = 80, .ws_xpixel = 0, .ws_ypixel = 0};
    checked(ioctl(user.number(), TIOCSWINSZ, &size));
    descriptor program{ioctl(user.number(), TIOCGPTPEER, flags)};
    return {std::move(user), std::move(program)};
}

process::process(command words, const descriptor& input, const descriptor& output) {
    // Built before the fork, because allocating memory is not safe after it. The pointers lead
    // into words, which outlives the exec.
    std::vector<char*> arguments;
    for (std::string& word : words) {
        arguments.push_back(word.data());
    }
    arguments.push_back(nullptr);

    pid_ = checked(fork());
    if (pid_ == 0) {
        redirect(STDIN_FILENO, input);
        redirect(STDOUT_FILENO, output);
        redirect(STDERR_FILENO, errors_);
        set_up_child();
        execvp(arguments[0], arguments.data());
        // Reached only if exec fails.
        std::_Exit(127);
    }
}

process::~process() {
    if (pid_ != 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

void process::send_signal(int signal) const {
    checked(kill(pid_, signal));
}

int process::wait() {
    // A pidfd becomes readable when the child ends, which gives the wait a time limit that waitpid
    // lacks.
    await(descriptor{static_cast<int>(syscall(SYS_pidfd_open, pid_, 0))}, "the process to end");
    int status = 0;
    // Clears pid_ before anything below can throw, so the destructor cannot kill a process that
    // has since been given the same number.
    checked(waitpid(std::exchange(pid_, 0), &status, 0));

    if (const std::string errors = content_of(errors_); !errors.empty()) {
        throw std::runtime_error{"on standard error: " + errors};
    }
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
        throw killed{};
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}
