/*
 * Generates a shell script from a FakeTool and reads back the log such scripts append to, one line
 * per run.
 */
#include "support/fake_tool.hpp"

#include <sstream>

#include "support/temp_dir.hpp"

namespace test_support
{

namespace fs = std::filesystem;

namespace
{

// Between single quotes the shell takes everything literally except the quote itself, so that one
// is closed, escaped and reopened: it's becomes 'it'\''s'.
std::string single_quoted(std::string const& text)
{
    std::string out = "'";
    for (char const c : text)
    {
        if (c == '\'')
        {
            out += "'\\''";
        }
        else
        {
            out.push_back(c);
        }
    }
    return out + "'";
}

} // namespace

void write_fake_tool(fs::path const& path, FakeTool const& tool)
{
    std::string script = "#!/bin/sh\n";
    if (tool.log)
    {
        script += "echo \"$0\" >> " + single_quoted(tool.log->string()) + "\n";
    }
    // With '%s' the text is data, not a format, so percent signs and backslashes come out
    // unchanged and no newline is added.
    script += "printf '%s' " + single_quoted(tool.out) + "\n";
    script += "printf '%s' " + single_quoted(tool.err) + " >&2\n";
    script += "exit " + std::to_string(tool.status) + "\n";
    std::error_code ignored;
    fs::remove(path, ignored);
    write_file(path, script);
    fs::permissions(path,
                    tool.executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
}

std::vector<std::string> fake_tool_runs(fs::path const& log)
{
    std::vector<std::string> lines;
    std::istringstream in(read_file(log));
    for (std::string line; std::getline(in, line);)
    {
        lines.push_back(line);
    }
    return lines;
}

} // namespace test_support
