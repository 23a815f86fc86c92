/*
 * Turns settings and file events into import ticks on one thread. Each pass first compares the
 * state file's stamp when the interval has elapsed, rebuilding the folder watcher if the wanted
 * configuration changed, and then handles at most one queued notification. The folder watcher's
 * callback only pushes into the queue, so ticks and rebuilds run on the thread that calls `pass`.
 */
#include "shell/folder_watcher.hpp"

#include <algorithm>

#include "state/text.hpp"

namespace folder_watcher
{
namespace
{

constexpr std::chrono::milliseconds CheckInterval{250};

std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
    {
        if (c >= 'A' && c <= 'Z')
        {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

} // namespace

// Without an open, writable library or with the setting off, the result is empty, which makes
// check_state_file drop the watcher.
FolderWatchConfiguration wanted_configuration(WatchInputs const& inputs)
{
    FolderWatchConfiguration wanted;
    if (!inputs.active_library || !inputs.auto_transcribe_watched_folder_videos ||
        inputs.active_library->read_only)
    {
        return wanted;
    }
    for (auto const& entry : inputs.watched_folder_paths)
    {
        std::string_view const trimmed = state::trim(entry);
        if (trimmed.empty())
        {
            continue;
        }
        std::filesystem::path const folder{std::string(trimmed)};
        std::error_code ec;
        if (!std::filesystem::is_directory(folder, ec))
        {
            continue;
        }
        // Resolving links and relative parts lets two spellings of one folder become equal, so the
        // duplicate is removed below. If resolving fails, the path is used as written.
        auto canonical = std::filesystem::canonical(folder, ec);
        wanted.folders.push_back(ec ? folder : canonical);
    }
    // Sorting is needed for `unique`, and it also keeps a mere reordering in the settings from
    // counting as a change.
    std::sort(wanted.folders.begin(), wanted.folders.end());
    wanted.folders.erase(std::unique(wanted.folders.begin(), wanted.folders.end()), wanted.folders.end());
    wanted.library_key = inputs.active_library->root_path + "|" + inputs.active_library->database_path;
    return wanted;
}

bool is_library_own_file(std::filesystem::path const& path)
{
    for (auto const& part : path)
    {
        if (part == ".movuna-documents")
        {
            return true;
        }
    }
    std::string const name = ascii_lower(path.filename().string());
    for (std::string_view extension : {".mvlb", ".movunadb"})
    {
        // lib.mvlb, .lib.mvlb.last-good, lib.mvlb.last-good, lib.mvlb.<seconds>.<uuid>.tmp
        if (name.ends_with(extension))
        {
            return true;
        }
        std::string const inner = std::string(extension) + ".";
        // Matches "lib.mvlb.last-good" but not "clip.tmp", which lacks the library extension
        // inside its name.
        if (name.find(inner) != std::string::npos && (name.ends_with(".last-good") || name.ends_with(".tmp")))
        {
            return true;
        }
    }
    return false;
}

// Starting one interval in the past makes the first pass check the state file at once.
Watcher::Watcher(Mediator& mediator)
    : mediator_(mediator), last_check_(std::chrono::steady_clock::now() - CheckInterval)
{
}

void Watcher::run()
{
    while (!mediator_.exit_requested())
    {
        if (!pass())
        {
            break;
        }
    }
    watcher_.reset();
}

bool Watcher::pass(std::chrono::milliseconds wait)
{
    if (std::chrono::steady_clock::now() - last_check_ >= CheckInterval)
    {
        check_state_file();
    }
    std::optional<platform::FolderNotification> notification;
    {
        std::unique_lock lock(mutex_);
        if (arrived_.wait_for(lock, wait, [this] { return !queue_.empty(); }))
        {
            notification = std::move(queue_.front());
            queue_.pop_front();
        }
    }
    if (!notification)
    {
        return true;
    }
    if (!notification->kind)
    {
        mediator_.log_warning("文件夹事件监听异常，轮询兜底仍会继续：" + notification->error);
        return true;
    }
    auto const kind = *notification->kind;
    bool const triggers = kind == platform::FolderEventKind::Any ||
                          kind == platform::FolderEventKind::Create ||
                          kind == platform::FolderEventKind::Modify;
    if (triggers && !is_library_own_file(notification->path))
    {
        mediator_.run_tick();
    }
    return true;
}

void Watcher::check_state_file()
{
    last_check_ = std::chrono::steady_clock::now();
    // Taken before the load, so a write in between gives a different stamp at the next check and
    // is picked up then.
    StateStamp const stamp = mediator_.state_file_stamp();
    if (last_stamp_ && *last_stamp_ == stamp)
    {
        return;
    }
    auto inputs = mediator_.load_watch_inputs();
    if (!inputs && inputs.error().kind == ErrorKind::BrokenLock)
    {
        return; // not remembered: the next check tries again
    }
    // Remembered even when the load failed, so an unreadable state warns once per change of the
    // file and not every 250 ms.
    last_stamp_ = stamp;
    if (!inputs)
    {
        mediator_.log_warning("无法刷新文件夹监听设置：" + inputs.error().message);
        return;
    }
    FolderWatchConfiguration wanted = wanted_configuration(inputs.value());
    mediator_.set_watched_folders_active(!wanted.folders.empty());
    if (current_ && *current_ == wanted)
    {
        return;
    }
    // The old watcher goes before the queue is emptied; otherwise it could still push events for
    // folders no longer watched.
    watcher_.reset();
    {
        std::scoped_lock lock(mutex_);
        queue_.clear();
    }
    mediator_.clear_watched_folder_state();
    if (!wanted.folders.empty())
    {
        auto created =
            mediator_.create_folder_watcher([this](platform::FolderNotification n) { push(std::move(n)); });
        if (!created)
        {
            mediator_.log_warning("文件夹事件监听启动失败，轮询兜底仍会继续：" + created.error().message);
        }
        else
        {
            watcher_ = std::move(created).value();
            for (auto const& folder : wanted.folders)
            {
                if (auto added = watcher_->add_recursive(folder); !added)
                {
                    mediator_.log_warning("监听目录失败，轮询兜底仍会继续：" + folder.string() + "：" +
                                          added.error().message);
                }
            }
        }
    }
    // Stored even if the watcher could not be created, so creation is not tried again until the
    // configuration changes.
    current_ = std::move(wanted);
}

Watcher::~Watcher()
{
    // Members are destroyed in reverse order of declaration, which would remove the queue and
    // mutex before the watcher that pushes into them.
    watcher_.reset();
}

std::size_t Watcher::queued()
{
    std::scoped_lock lock(mutex_);
    return queue_.size();
}

void Watcher::push(platform::FolderNotification notification)
{
    {
        std::scoped_lock lock(mutex_);
        queue_.push_back(std::move(notification));
    }
    arrived_.notify_one();
}

} // namespace folder_watcher
