#pragma once

// The folder watcher on Linux, over inotify: every folder below a watched one gets its own watch; a
// folder created (or moved in) later is watched at once and what it already holds is reported as
// created, so files that arrive in a new nested folder before its watch exists are not missed.
//
// Kinds: IN_CREATE and IN_MOVED_TO are Create; IN_MODIFY and IN_ATTRIB are Modify; IN_CLOSE_WRITE is
// Access; IN_DELETE and IN_MOVED_FROM are Remove; a queue overflow is a watcher error.
//
// Threading contract: one reader thread per watcher delivers to the sink; `add_recursive` may be called
// from any thread. The destructor stops the thread and waits for it.
// Errors: "无法创建文件夹监听：<reason>" and "无法监听文件夹：<reason>".

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/platform.hpp"

namespace platform::inotify_watcher
{

class InotifyWatcher final : public FolderWatcher
{
  public:
    [[nodiscard]] static Result<std::unique_ptr<FolderWatcher>> create(FolderSink sink);

    InotifyWatcher(InotifyWatcher const&) = delete;
    InotifyWatcher& operator=(InotifyWatcher const&) = delete;
    ~InotifyWatcher() override;

    [[nodiscard]] Result<void> add_recursive(std::filesystem::path const& folder) override;

  private:
    InotifyWatcher(int inotify_fd, int wake_fd, FolderSink sink);
    void loop();
    // Watches `folder` and its subfolders; with `report`, the folder and what it holds are delivered as
    // created, each folder after its own watch exists.
    Result<void> add_tree(std::filesystem::path const& folder, bool report);

    int inotify_fd_;
    int wake_fd_; // eventfd that ends the reader
    FolderSink sink_;
    std::mutex mutex_;
    std::map<int, std::filesystem::path> folders_; // watch descriptor -> folder; guarded by mutex_
    std::thread reader_;
};

} // namespace platform::inotify_watcher
