#pragma once

// Where temporary work goes (audio extracted for recognition, OCR frames, cloud-call files, header
// files of captures): one folder of the application's own under the system's temporary folder,
// "movuna-<uid>" with mode 0700, and in it one folder per run, "run-<random>", that the run holds a
// lock on for its whole life. A hard kill ends the lock with the process, so the next start can tell
// the folders of runs that are gone from those of a run that still works (a second window's process)
// and removes only the former, with everything in them.
//
// A run folder is made as "pending-<random>" and renamed once its lock is held: a start that sweeps
// meanwhile never takes a run that is still being made.
//
// Threading: any thread; the process's own run folder is made once, on first use. Errors: a folder that
// cannot be made, or an application folder that is not a private folder of this user (a link, another
// owner), gives the error; temp_folder() then falls back to the system's temporary folder.

#include <filesystem>
#include <string_view>

#include "base/result.hpp"

namespace work_folder
{

inline constexpr std::string_view RunPrefix = "run-";
inline constexpr std::string_view PendingPrefix = "pending-";

// One run's folder under `<system_temp>/movuna-<uid>`, held while the object lives; the destructor
// removes it with what it holds.
class RunFolder
{
  public:
    [[nodiscard]] static Result<RunFolder> create(std::filesystem::path const& system_temp);
    RunFolder(RunFolder&& other) noexcept;
    RunFolder& operator=(RunFolder&&) = delete;
    RunFolder(RunFolder const&) = delete;
    ~RunFolder();

    [[nodiscard]] std::filesystem::path const& path() const noexcept { return path_; }

  private:
    RunFolder(std::filesystem::path path, int lock) : path_(std::move(path)), lock_(lock) {}

    std::filesystem::path path_;
    int lock_ = -1;
};

// `<system_temp>/movuna-<uid>`, made private (0700) when missing; an error when the entry there is not a
// folder of this user (it is then left as it is).
[[nodiscard]] Result<std::filesystem::path> application_folder(std::filesystem::path const& system_temp);

// Removes, under the application folder of `system_temp`, the run folders whose run is gone, and
// pending folders older than an hour; returns how many it removed. Nothing else there is touched.
std::size_t remove_leftover_runs(std::filesystem::path const& system_temp);

// This process's run folder under the system's temporary folder (made on first use); the system's
// temporary folder itself when it cannot be made.
[[nodiscard]] std::filesystem::path temp_folder();

} // namespace work_folder
