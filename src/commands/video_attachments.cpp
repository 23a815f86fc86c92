/*
 * Lists, imports, unlinks, opens and previews the files attached to a video. The commands start by
 * taking the state lock and loading the state, and pass a failure there straight on. Import and
 * removal also keep a copy of the state as loaded, since the save takes both the new and the old
 * one. The preview holds the lock just long enough to resolve the path, then works on disk: it
 * looks in a cache folder named after the file's path, size and time, and runs the renderer when
 * no picture is there.
 */
#include "commands/video_attachments.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/ascii.hpp"
#include "base/url.hpp"
#include "shell/local_open_server.hpp"
#include "state/error_text.hpp"
#include "state/text.hpp"

namespace fs = std::filesystem;

namespace commands::video_attachments
{

namespace
{

namespace store = ::attachments;

// Whole nanoseconds since the epoch as decimal text, without the 64-bit limit of a nanosecond count.
[[nodiscard]] std::string nanoseconds_text(std::int64_t seconds, std::int64_t nanoseconds)
{
    // The epoch itself and times before it become "0".
    if (seconds < 0 || (seconds == 0 && nanoseconds <= 0))
    {
        return "0";
    }
    // Without whole seconds there is no padding: 42 nanoseconds give "42".
    if (seconds == 0)
    {
        return std::to_string(nanoseconds);
    }
    // The fraction is padded to nine digits so that it lines up behind the seconds: 5 s and 42 ns
    // need seven zeros and give "5000000042". The min keeps the unsigned subtraction from wrapping
    // if the fraction had more than nine digits.
    auto fraction = std::to_string(nanoseconds);
    return std::to_string(seconds) + std::string(9 - std::min<std::size_t>(fraction.size(), 9), '0') + fraction;
}

[[nodiscard]] bool is_png(fs::path const& path)
{
    // Lower-cased first, so "A.PNG" counts as well.
    return ascii::to_lower(path.extension().string()) == ".png";
}

// The first regular PNG the listing yields; a folder that cannot be listed holds none.
[[nodiscard]] std::optional<fs::path> preview_picture(fs::path const& folder)
{
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error)
    {
        return std::nullopt;
    }
    for (; it != fs::directory_iterator(); it.increment(error))
    {
        if (error)
        {
            return std::nullopt;
        }
        std::error_code kind_error;
        // A folder named like a picture, or an entry whose type cannot be read, is passed over and
        // the search goes on.
        if (is_png(it->path()) && fs::is_regular_file(it->path(), kind_error))
        {
            return it->path();
        }
    }
    return std::nullopt;
}

// Resolves the attachment under the state lock; the lock is released on return.
[[nodiscard]] Result<fs::path> resolve_locked(Host const& host, uuid::Uuid const& video_id, std::string_view relative_path)
{
    // Just the path or an error leaves this function, so a slow render in the caller does not hold
    // the lock.
    auto locked = state_store::lock_and_load(host.backend, *host.store);
    if (!locked)
    {
        return std::move(locked).error();
    }
    return store::resolve_repository_video_attachment_path(locked->state, video_id, state::trim(relative_path));
}

} // namespace

Result<std::vector<store::RepositoryAttachment>> list_video_attachments(Host const& host, uuid::Uuid const& video_id)
{
    auto locked = state_store::lock_and_load(host.backend, *host.store);
    if (!locked)
    {
        return std::move(locked).error();
    }
    return store::list_repository_video_attachments(locked->state, video_id);
}

Result<store::AttachmentImportResult>
import_video_attachments(Host const& host, uuid::Uuid const& video_id, std::vector<std::string> const& paths)
{
    auto locked = state_store::lock_and_load(host.backend, *host.store);
    if (!locked)
    {
        return std::move(locked).error();
    }
    auto& state = locked->state;
    // Copied before the import changes the state, because the save needs the old version beside
    // the new one.
    auto const before = state;
    std::vector<fs::path> sources;
    for (auto const& path : paths)
    {
        // Blank paths are dropped. If that leaves no source, the importer still gets the empty
        // list and its answer decides.
        if (auto const trimmed = state::trim(path); !trimmed.empty())
        {
            sources.emplace_back(std::string(trimmed));
        }
    }
    auto imported = store::import_repository_video_attachments(state, video_id, sources);
    if (!imported)
    {
        return std::move(imported).error();
    }
    // The import may have copied files by now. They are rolled back when the save fails; otherwise
    // files would lie on disk that no saved record names.
    if (auto saved = host.store->save_library_and_state_transaction(state, before); !saved)
    {
        imported->rollback_copied_files();
        return std::move(saved).error();
    }
    return imported;
}

Result<std::vector<store::RepositoryAttachment>>
remove_video_attachment(Host const& host, uuid::Uuid const& video_id, std::string_view relative_path)
{
    auto locked = state_store::lock_and_load(host.backend, *host.store);
    if (!locked)
    {
        return std::move(locked).error();
    }
    auto& state = locked->state;
    auto const before = state;
    // The remaining attachments are handed back only after the save below succeeds.
    auto remaining = store::remove_repository_video_attachment_association(state, video_id, state::trim(relative_path));
    if (!remaining)
    {
        return std::move(remaining).error();
    }
    if (auto saved = host.store->save_library_and_state_transaction(state, before); !saved)
    {
        return std::move(saved).error();
    }
    return remaining;
}

Result<void>
open_video_attachment(Host const& host, uuid::Uuid const& video_id, std::string_view relative_path, bool reveal)
{
    auto locked = state_store::lock_and_load(host.backend, *host.store);
    if (!locked)
    {
        return std::move(locked).error();
    }
    auto path = store::resolve_repository_video_attachment_path(locked->state, video_id, state::trim(relative_path));
    if (!path)
    {
        return std::move(path).error();
    }
    // Revealing returns before the open check below, which applies to opening alone.
    if (reveal)
    {
        if (auto shown = host.opener->reveal_path(*path); !shown)
        {
            return make_error(ErrorKind::Tool, "无法定位附件：" + shown.error().message);
        }
        return {};
    }
    // An attachment may be any file: the desktop would run a program, script or desktop entry.
    auto checked = local_open_server::check_open_target(*path, false, local_open_server::Channel::Service);
    // The check's own error text is replaced by one fixed sentence.
    if (!checked)
    {
        return make_error(ErrorKind::Invalid, std::string(OpenRefusedText));
    }
    // Opens the path the check returned, not the one it was given.
    if (auto opened = host.opener->open_path(*checked); !opened)
    {
        return make_error(ErrorKind::Tool, "无法打开附件：" + opened.error().message);
    }
    return {};
}

std::string
preview_id(fs::path const& path, std::uint64_t size, std::int64_t mtime_seconds, std::int64_t mtime_nanoseconds)
{
    // For "/a/b.pdf" with 10 bytes, changed at 5 s and 42 ns, the name is
    // "/a/b.pdf:10:5000000042". A version 5 UUID is a hash of its name, so an unchanged file gets
    // the same id again, while a new size or time leads to another.
    auto const name = url::utf8_lossy(path.string()) + ":" + std::to_string(size) + ":" +
                      nanoseconds_text(mtime_seconds, mtime_nanoseconds);
    return uuid::to_string(uuid::v5_url(name));
}

Result<AttachmentPreviewSnapshot>
prepare_video_attachment_preview(Host const& host, uuid::Uuid const& video_id, std::string_view relative_path)
{
    auto resolved = resolve_locked(host, video_id, relative_path);
    if (!resolved)
    {
        return std::move(resolved).error();
    }
    auto const& file = *resolved;
    struct stat info{};
    // stat follows links, so size and time are those of the target.
    if (::stat(file.c_str(), &info) != 0)
    {
        return make_error(ErrorKind::Io, state::display_error(std::error_code(errno, std::generic_category())));
    }
    auto cache = ::thumbnail::thumbnail_cache_dir(host.user_data_root);
    if (!cache)
    {
        return std::move(cache).error();
    }
    auto const folder = *cache / std::string(::thumbnail::AttachmentPreviewFolderName) /
                        preview_id(file, static_cast<std::uint64_t>(info.st_size), info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
    std::error_code error;
    // Also succeeds when the folder is there from an earlier call.
    fs::create_directories(folder, error);
    if (error)
    {
        return make_error(ErrorKind::Io, state::display_error(error));
    }
    // A picture from an earlier run saves the render. An empty folder is no hit, so a render that
    // left no picture is tried again next time.
    if (auto found = preview_picture(folder))
    {
        return AttachmentPreviewSnapshot{url::utf8_lossy(found->string()), std::string(QuickLookRenderer)};
    }
    auto run = host.renderer->render(file, folder, PreviewSize, host.preview_time_limit);
    if (!run)
    {
        return make_error(ErrorKind::Tool, "无法启动 macOS Quick Look：" + run.error().message);
    }
    // Tested ahead of the success flag, so a timeout gets its own text whatever that flag says.
    if (run->timed_out)
    {
        return make_error(ErrorKind::Tool, std::string(PreviewTimedOutText));
    }
    if (!run->succeeded)
    {
        auto const text = url::utf8_lossy(run->standard_error);
        auto const trimmed = state::trim(text);
        // A failed run that printed nothing is reported as a format without a preview; otherwise
        // its own words are shown.
        if (trimmed.empty())
        {
            return make_error(ErrorKind::Tool, std::string(NoPreviewFormatText));
        }
        return make_error(ErrorKind::Tool, "macOS Quick Look 预览失败：" + std::string(trimmed));
    }
    // A run can succeed without writing a picture, so the folder is searched again.
    if (auto found = preview_picture(folder))
    {
        return AttachmentPreviewSnapshot{url::utf8_lossy(found->string()), std::string(QuickLookRenderer)};
    }
    return make_error(ErrorKind::Tool, std::string(NoPreviewPictureText));
}

} // namespace commands::video_attachments
