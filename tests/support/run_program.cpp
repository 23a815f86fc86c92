/*
 * Starts the child with its standard input on a file and its output on a pipe, reads until the
 * pipe ends, then collects the exit status. Each early return hands back the result as first made,
 * with exit code -1 and no output. Standard error is not redirected.
 */
#include "support/run_program.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace test_support
{

ProgramOutput run_program(std::vector<std::string> const& argv, std::string const& input)
{
    ProgramOutput result;
    // Standard input comes from a temporary file, so that writing it cannot block on a full pipe while
    // the child waits for us to read its output.
    char input_path[] = "/tmp/movuna-test-input-XXXXXX";
    int const input_fd = mkstemp(input_path);
    if (input_fd < 0)
    {
        return result;
    }
    // The open descriptor keeps the file alive without a name, so no return path has to delete it.
    unlink(input_path);
    if (!input.empty() && write(input_fd, input.data(), input.size()) != static_cast<ssize_t>(input.size()))
    {
        close(input_fd);
        return result;
    }
    // The child shares this file offset; left at the end of what was written, it would read
    // nothing.
    lseek(input_fd, 0, SEEK_SET);

    int out_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0)
    {
        close(input_fd);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input_fd, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (auto const& arg : argv)
    {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);

    pid_t pid = 0;
    int const spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // While the parent holds a write end too, read() never reports end of file and the loop below
    // would not finish.
    close(out_pipe[1]);
    close(input_fd);
    if (spawned != 0)
    {
        close(out_pipe[0]);
        return result;
    }
    char buffer[65536];
    while (true)
    {
        ssize_t const n = read(out_pipe[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n <= 0)
        {
            break;
        }
        result.out.append(buffer, static_cast<std::size_t>(n));
    }
    close(out_pipe[0]);
    int status = 0;
    // Waiting comes after the pipe is drained: a child blocked on a full pipe would not exit.
    waitpid(pid, &status, 0);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

} // namespace test_support
