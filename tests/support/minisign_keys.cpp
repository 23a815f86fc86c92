/*
 * Drives the minisign program over files in one folder: the constructor makes the key pair and
 * keeps the public text, and sign() writes the data out, signs that file and reads the signature
 * back. Either throws when minisign fails.
 */
#include "support/minisign_keys.hpp"

#include <atomic>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/run_program.hpp"

namespace test_support
{

namespace
{

std::string read_all(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

} // namespace

MinisignKeys::MinisignKeys(std::filesystem::path folder, std::string const& name)
    : folder_(std::move(folder)), secret_(folder_ / (name + ".key"))
{
    auto const pub = folder_ / (name + ".pub");
    auto const made = run_program({"minisign", "-G", "-f", "-W", "-p", pub.string(), "-s", secret_.string()});
    if (made.exit_code != 0)
    {
        throw std::runtime_error("minisign could not make a key pair");
    }
    public_key_ = read_all(pub);
}

std::string MinisignKeys::sign(std::string const& data, bool legacy, std::string const& trusted_comment) const
{
    // Shared by all objects in the process and atomic, so no two calls in it use the same signed-N
    // name, even from several threads.
    static std::atomic<int> counter{0};
    auto const file = folder_ / ("signed-" + std::to_string(counter++));
    {
        // The block closes the stream, so the data has left its buffer before minisign reads the
        // file.
        std::ofstream out(file, std::ios::binary);
        out << data;
    }
    auto const sig = std::filesystem::path(file.string() + ".minisig");
    std::vector<std::string> argv = {"minisign", "-S", "-s", secret_.string(), "-m", file.string(), "-x", sig.string(),
                                     "-t", trusted_comment};
    if (legacy)
    {
        argv.emplace_back("-l");
    }
    if (run_program(argv).exit_code != 0)
    {
        throw std::runtime_error("minisign could not sign");
    }
    return read_all(sig);
}

} // namespace test_support
