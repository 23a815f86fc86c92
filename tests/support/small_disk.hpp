#pragma once

// A real file system that runs out of space: a small tmpfs mounted over a fresh folder, so that writes
// fail with the system's own "no space left" instead of a faked error. Mounting needs the right to
// mount (root in the test containers); without it `mounted()` is false and the test skips itself.

#include <cstddef>
#include <filesystem>

#include "support/temp_dir.hpp"

namespace test_support
{

class SmallDisk
{
  public:
    explicit SmallDisk(std::size_t bytes);
    SmallDisk(SmallDisk const&) = delete;
    SmallDisk& operator=(SmallDisk const&) = delete;
    ~SmallDisk();

    [[nodiscard]] bool mounted() const noexcept { return mounted_; }
    [[nodiscard]] std::filesystem::path const& path() const noexcept { return mount_point_; }
    [[nodiscard]] std::filesystem::path operator/(std::filesystem::path const& name) const
    {
        return mount_point_ / name;
    }

    // Takes every byte still free with a filler file; release() removes it again.
    void fill();
    void release();

  private:
    TempDir dir_;
    std::filesystem::path mount_point_;
    bool mounted_ = false;
};

} // namespace test_support
