#pragma once

// The check the first save after a start makes of the open library file (it must still read as JSON,
// library_save.hpp), made ahead of it off the state lock: while the file keeps the identity it had when
// checked, that save need not read and parse it again under the lock.
//
// Threading: any thread, without the state lock. Errors: none; a file that fails the check is left for
// the save to refuse.

#include <filesystem>

#include "repository/fs_utils.hpp"

namespace repository::library_save
{

void check_library_file_ahead(std::filesystem::path const& file);

// `file` was read whole at `identity` and reads as JSON (a load that went through its text): the same
// trust as a check, without reading it again.
void note_library_file_checked(std::filesystem::path const& file, fs_utils::FileIdentity const& identity);

// Forgets every file this process wrote or checked, as after a restart (benchmarks and tests).
void forget_library_files();

} // namespace repository::library_save
