#pragma once

// Runs a program found on PATH with an argv array (never a shell), feeds it `input` on standard input
// and captures its standard output, so tests can ask tools nobody here wrote (jq, python3, uuidgen,
// date) for the expected answer.

#include <string>
#include <vector>

namespace test_support
{

struct ProgramOutput
{
    int exit_code = -1; // -1 when the program could not be started or was killed by a signal
    std::string out;
};

[[nodiscard]] ProgramOutput run_program(std::vector<std::string> const& argv, std::string const& input = {});

} // namespace test_support
