#pragma once
// A file as this process wrote it, held open for reading back what it wrote: our own inode, which a
// file renamed over its name leaves as it was (a text written into it in place is for the caller's
// hashes to catch).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

class HeldFile
{
  public:
    // The device and inode a file must still be.
    struct Inode
    {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
    };

    explicit HeldFile(int fd) noexcept : fd_(fd) {}
    ~HeldFile();
    HeldFile(HeldFile const&) = delete;
    HeldFile& operator=(HeldFile const&) = delete;

    // The regular file at `file` when it is `size` bytes long (and, when given, that very inode), else
    // none. Never blocks on a pipe or follows a final link put in its place.
    [[nodiscard]] static std::shared_ptr<HeldFile const> open(std::filesystem::path const& file,
                                                              std::size_t size,
                                                              std::optional<Inode> inode = std::nullopt);

    // Up to `size` bytes from `at` into `out`; how many were read (fewer when the file ends first or
    // cannot be read).
    std::size_t read_into(char* out, std::size_t at, std::size_t size) const;
    // `size` bytes from `at`, fewer when the file ends first (or cannot be read).
    [[nodiscard]] std::shared_ptr<std::string const> read(std::size_t at, std::size_t size) const;

  private:
    int fd_;
};
