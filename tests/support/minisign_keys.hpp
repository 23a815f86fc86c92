#pragma once

// A minisign key pair made by the real minisign program for one test, and signatures it makes, so the
// in-process check is tried against signatures nobody here wrote.

#include <filesystem>
#include <string>

namespace test_support
{

class MinisignKeys
{
  public:
    // Makes a key pair (no password) in `folder`, named after `name`.
    MinisignKeys(std::filesystem::path folder, std::string const& name);

    // The public key file's text (comment line and key line).
    [[nodiscard]] std::string public_key_file() const { return public_key_; }
    // The signature file minisign writes for `data`: pre-hashed by default, the legacy form when asked.
    [[nodiscard]] std::string sign(std::string const& data, bool legacy = false,
                                   std::string const& trusted_comment = "timestamp:1 file:movuna") const;

  private:
    std::filesystem::path folder_;
    std::filesystem::path secret_;
    std::string public_key_;
};

} // namespace test_support
