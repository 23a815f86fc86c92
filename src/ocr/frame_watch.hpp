#pragma once

// Tells of each file of one kind that a writer closes in a folder, as soon as it is closed, so the
// files of a running ffmpeg (frames, probe images) can be read before it ends. ffmpeg writes one image
// file after another, each whole before the next is opened, so the files are told in the order written.
//
// Threading: the callback runs on the watch's own thread, one file at a time, until the watch is
// dropped; the events still queued then are told first, so every file closed before the drop is told.
// Without inotify or a thread nothing is told (callers treat the telling as a head start, never as the
// answer). Member invariants: `fd_` is the inotify descriptor or -1; `stopping_` ends the thread's loop.

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace ocr
{

class FrameWatch
{
  public:
    // `extension` with its dot (".jpg"), compared exactly.
    FrameWatch(std::filesystem::path const& folder,
               std::string extension,
               std::function<void(std::filesystem::path const&)> const& on_file);
    FrameWatch(FrameWatch const&) = delete;
    FrameWatch& operator=(FrameWatch const&) = delete;
    ~FrameWatch();

  private:
    void watch();

    std::filesystem::path const folder_;
    std::string const extension_;
    std::function<void(std::filesystem::path const&)> const on_file_;
    int fd_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

} // namespace ocr
