// A child process and the pipes, files and terminals to run it on. Whatever fails throws, and so
// does whatever would have to wait for longer than any run lasts.

#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

// Owns a file descriptor. The default one is closed.
class descriptor {
public:
    descriptor() = default;
    explicit descriptor(int number); // Takes the result of a system call.
    descriptor(descriptor&& other) noexcept : number_{std::exchange(other.number_, -1)} {}
    ~descriptor() { close(); }

    [[nodiscard]] int number() const { return number_; }
    void close();
    void write(std::string_view bytes) const;
    [[nodiscard]] std::string read() const; // One read; empty at the end.
    [[nodiscard]] std::string read_to_end() const;

private:
    int number_ = -1;
};

struct pipe_ends {
    descriptor reader;
    descriptor writer;
};

// An ordinary pipe.
pipe_ends make_pipe();

// A pipe that holds exactly one write: a read returns that write, and until then the next blocks.
pipe_ends make_one_write_pipe();

// A file, open for reading and writing at its start.
descriptor make_file(std::string_view content = "");

// A file, open at the size limit that every child is given.
descriptor make_file_at_size_limit();

// All that a file holds.
std::string content_of(const descriptor& file);

struct terminal {
    descriptor user;    // Takes key presses and gives what the screen is sent.
    descriptor program; // Becomes the controlling terminal of a child that has it as its input.
};

terminal make_terminal();

using command = std::vector<std::string>;

// Thrown for a child that something else ended with SIGKILL.
class killed : public std::runtime_error {
public:
    killed() : std::runtime_error{"ended by SIGKILL"} {}
};

// A child with default signal handling. One that is still running at destruction is killed.
class process {
public:
    process(command words, const descriptor& input, const descriptor& output);
    process(const process&) = delete;
    ~process();

    void send_signal(int signal) const;

    // Returns the exit status, or minus the signal that ended the child. Throws if the child wrote
    // anything to standard error.
    [[nodiscard]] int wait();

private:
    descriptor errors_ = make_file();
    pid_t pid_ = 0;
};
