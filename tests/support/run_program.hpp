#pragma once

// Runs a program for a test: argv only (never a shell), stdin from /dev/null, stdout into a file,
// stderr inherited so that a failing tool explains itself in the test log.
//
// Threading: blocks the calling thread until the child ends.
// Errors: a program that cannot be started gives no value; otherwise its exit status (128 + signal
// number when a signal ended it).

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace test_support
{

[[nodiscard]] std::optional<int> run_program(std::vector<std::string> const& argv,
                                             std::filesystem::path const& stdout_file);

} // namespace test_support
