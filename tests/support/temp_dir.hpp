#pragma once

// A fresh folder under /tmp for one test, removed with everything in it when the test ends.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace test_support
{

class TempDir
{
  public:
    TempDir();
    TempDir(TempDir const&) = delete;
    TempDir& operator=(TempDir const&) = delete;
    ~TempDir();

    [[nodiscard]] std::filesystem::path const& path() const noexcept { return path_; }
    [[nodiscard]] std::filesystem::path operator/(std::filesystem::path const& name) const
    {
        return path_ / name;
    }

  private:
    std::filesystem::path path_;
};

// The whole file as bytes; empty when it cannot be read.
[[nodiscard]] std::string read_file(std::filesystem::path const& path);

// Writes `content` plainly (test fixtures only); creates missing folders.
void write_file(std::filesystem::path const& path, std::string_view content);

// The names of the entries directly inside a folder, sorted.
[[nodiscard]] std::vector<std::string> entry_names(std::filesystem::path const& folder);

} // namespace test_support
