#pragma once

// What writes killed with their process leave: the temporary files of the atomic write (see
// fs_utils.hpp) stay beside their target when the process dies between the create and the rename. A
// write keeps its temporary file locked from the create until the rename or the removal, and the
// system drops the lock of a killed writer, so a file of ours that nobody holds is abandoned.
//
// Threading: any thread. Errors: none; what cannot be removed stays for a later sweep.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace repository::temporary_sweep
{

// Removes from `folder` the temporary files that writes of the files named `target_names` (plain names
// in that folder) left behind: only names of the exact forms those writes use (the write's own
// "{stem}.{extension or tmp}.{seconds}.{uuid}.tmp", the state store's ".{name}.{uuid}.tmp" link and a
// copy's ".movuna-copy-{uuid}.tmp"), only regular files, and only those no live write holds. Anything
// else, a file another program made included, stays. Returns how many were removed.
std::size_t remove_abandoned_temporaries(std::filesystem::path const& folder,
                                         std::vector<std::string> const& target_names) noexcept;
// The same, once per folder and process: for the start and the first save into a folder.
void remove_abandoned_temporaries_once(std::filesystem::path const& folder,
                                       std::vector<std::string> const& target_names) noexcept;

} // namespace repository::temporary_sweep
