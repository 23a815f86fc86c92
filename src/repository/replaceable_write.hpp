#pragma once

// Atomic byte writes that flush less, for files that can be remade when they are lost (caches). Like
// every write of fs_utils.hpp they go through a temporary file beside the target and one rename, so a
// reader sees the old or the new content, never a mix; they only drop flushes.

#include <filesystem>
#include <string_view>

#include "repository/fs_utils.hpp"

namespace repository::fs_utils
{

// How much of a write has to survive a power cut.
enum class Durability : unsigned char
{
    Full,    // the content and the rename: the file is flushed before the rename, the folder after it
    Content, // the content only: flushed before the rename; a power cut may undo the rename
    None,    // nothing: after a power cut the target may be empty (for files that vouch for nothing and
             // are remade when unreadable)
};

// atomic_write_bytes with only the flushes `durability` asks for.
[[nodiscard]] Result<void> atomic_write_bytes(std::filesystem::path const& target,
                                              std::string_view content,
                                              FileAccess access,
                                              Durability durability);

} // namespace repository::fs_utils
