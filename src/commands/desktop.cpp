/*
 * Serves the desktop side of the library: putting images on the clipboard, writing text files the
 * user has picked a place for, opening links and folders, and finding the video file of a record.
 * The functions reach the state store, the opener, the clipboard and the table of granted save
 * paths through `Host`. A path must pass through `SaveTargets::grant` before `write_text_file`
 * accepts it. Commands that need a record load the state under its lock, and those that change it
 * save before they answer. Failures come back as `Result` errors carrying the sentence shown to
 * the user.
 */
#include "commands/desktop.hpp"

#include <algorithm>

#include "base/url.hpp"
#include "commands/media.hpp"
#include "commands/record_edit.hpp"
#include "commands/transcript.hpp"
#include "media/image_codec.hpp"
#include "repository/fs_utils.hpp"
#include "repository/relink.hpp"
#include "state/error_text.hpp"
#include "state/text.hpp"

namespace commands::desktop
{

namespace
{

namespace fs = std::filesystem;
namespace relink = repository::relink;

constexpr std::string_view NoLibraryText = "请先打开视频库";
constexpr std::string_view NoRecordText = "未找到视频记录";

std::string path_text(fs::path const& path)
{
    return url::utf8_lossy(path.string());
}

// Drops the error because callers are already returning a failure of their own, which is the one
// worth reporting.
void remove_quietly(fs::path const& path)
{
    std::error_code error;
    fs::remove(path, error);
}

// Either source is enough: the mode the app was opened in, or the mark on the active library. With
// no active library only the mode counts.
bool read_only_library(state::AppState const& state)
{
    return state.open_mode == state::OpenModeStandaloneReadOnly ||
           (state.active_library && state.active_library->read_only);
}

using state::find_video;

// The files a text write must never replace: state.json, the library file and their last-good copies.
std::vector<fs::path> protected_files(Host const& host)
{
    // Each source is optional, so with no library open the list holds just the state file paths.
    // The sidecar is derived from the database path, so the two are protected together.
    std::vector<fs::path> out;
    if (auto path = host.store->app_state_path())
    {
        out.push_back(*path);
    }
    if (auto path = host.store->app_state_last_good_path())
    {
        out.push_back(*path);
    }
    if (auto state = host.store->read_state_unlocked(); state && state->active_library)
    {
        fs::path const database(state->active_library->database_path);
        out.push_back(database);
        out.push_back(repository::fs_utils::last_good_sidecar_path(database));
    }
    return out;
}

// Compares resolved paths first, which also works for a file that does not exist yet, since
// weakly_canonical resolves the part that exists and normalizes the rest. The final test catches
// two different names for one file, such as hard links; it asks for existence first because
// equivalent reports an error for a missing file.
bool same_file(fs::path const& a, fs::path const& b)
{
    std::error_code error;
    auto const left = fs::weakly_canonical(a, error);
    if (error)
    {
        return false;
    }
    auto const right = fs::weakly_canonical(b, error);
    if (error)
    {
        return false;
    }
    if (left == right)
    {
        return true;
    }
    return fs::exists(a, error) && fs::exists(b, error) && fs::equivalent(a, b, error) && !error;
}

// With `select_file` the path itself is shown in its folder. Otherwise a directory is opened as it
// is, and anything else, a missing path included, opens its parent. A bare name such as "clip.mp4"
// that is no directory has an empty parent and gives the `no_parent` sentence.
Result<void> open_folder_of(Host const& host, fs::path const& path, bool select_file, std::string_view no_parent)
{
    if (select_file)
    {
        if (auto revealed = host.opener->reveal_path(path); !revealed)
        {
            return make_error(revealed.error().kind, "无法打开所在文件夹：" + revealed.error().message);
        }
        return {};
    }
    std::error_code error;
    fs::path folder = path;
    if (!fs::is_directory(path, error))
    {
        folder = path.parent_path();
        if (folder.empty())
        {
            return make_error(ErrorKind::NotFound, std::string(no_parent));
        }
    }
    if (auto opened = host.opener->open_path(folder); !opened)
    {
        return make_error(opened.error().kind, "无法打开文件夹：" + opened.error().message);
    }
    return {};
}

// The record's video as the two video commands find it: read-only libraries without change, others
// through the relinking resolution, whose repair is saved.
Result<std::string> locate_video(Host const& host, uuid::Uuid const& id, bool prefer_stored)
{
    // `locked` lives until the function returns, so the load, the lookup and the save below see
    // one consistent state.
    auto locked = state_store::lock_and_load(host.backend, *host.store);
    if (!locked)
    {
        return std::move(locked).error();
    }
    auto& state = locked->state;
    if (read_only_library(state))
    {
        // Found as the library's own lookup finds it (the other folders the user keeps videos in
        // included), and never relinked.
        auto path = relink::resolve_video_for_read_only_view(state, id);
        if (!path)
        {
            return std::move(path).error();
        }
        return path_text(*path);
    }
    // A shortcut for callers that just need a path: when the record's own path resolves, it is
    // returned with nothing changed or saved. A record that is missing or does not resolve falls
    // through to the relinking resolution, which also supplies the error.
    if (prefer_stored && state.active_library)
    {
        if (auto const* record = find_video(state, id))
        {
            if (auto found = relink::resolve_video_item_path(*record, fs::path(state.active_library->root_path)))
            {
                return path_text(*found);
            }
        }
    }
    auto path = transcript::resolve_video_for_action(state, uuid::to_string(id));
    if (!path)
    {
        return std::move(path).error();
    }
    // Saved before the path is handed out, so a failed save fails the whole call instead of
    // returning a path that the stored library does not know about.
    if (auto saved = host.store->save_library_and_state(state); !saved)
    {
        return std::move(saved).error();
    }
    return path;
}

} // namespace

// Records both the path and where its folder really leads at this moment. The key is the lexical
// normal form, so "/docs/a/../x.txt" and "/docs/x.txt" share one entry, and granting again
// replaces the remembered folder. The disk is consulted before the mutex is taken, which keeps
// slow file access out of the lock.
void SaveTargets::grant(fs::path const& path)
{
    auto const normal = path.lexically_normal();
    std::error_code error;
    auto folder = fs::weakly_canonical(normal.parent_path(), error);
    std::scoped_lock lock(mutex_);
    paths_.insert_or_assign(normal, error ? normal.parent_path() : std::move(folder));
}

// Returns a copy, since a reference into the map would outlive the lock. The entry is not used up:
// the same path can be written again after one grant.
std::optional<fs::path> SaveTargets::granted_folder(fs::path const& path) const
{
    std::scoped_lock lock(mutex_);
    auto const found = paths_.find(path.lexically_normal());
    return found == paths_.end() ? std::nullopt : std::optional<fs::path>(found->second);
}

Result<ClipboardImage> decode_clipboard_image(fs::path const& path)
{
    auto decoded = image_codec::decode_rgba(path);
    if (!decoded)
    {
        return std::move(decoded).error();
    }
    return ClipboardImage{decoded->width, decoded->height, std::move(decoded->pixels)};
}

Result<void> write_image_file_to_clipboard(Host const& host, fs::path const& path)
{
    auto image = decode_clipboard_image(path);
    if (!image)
    {
        return std::move(image).error();
    }
    return host.put_clipboard_image(image->width, image->height, std::move(image->rgba));
}

// The checks run from cheap to costly and all of them come before the write: non-empty, granted, a
// plain file or nothing, not one of the program's own files, and a folder that still resolves as
// it did at the grant.
Result<void> write_text_file(Host const& host, std::string_view target_path, std::string_view content)
{
    auto const trimmed = state::trim(target_path);
    if (trimmed.empty())
    {
        return make_error(ErrorKind::Invalid, "目标文件路径不能为空");
    }
    fs::path const target(trimmed);
    auto const refuse = [] { return make_error(ErrorKind::Invalid, std::string(InvalidTargetText)); };
    // A relative path is refused even if it was granted, because its meaning depends on the
    // working directory.
    auto const granted_folder =
        host.save_targets != nullptr && target.is_absolute() ? host.save_targets->granted_folder(target) : std::nullopt;
    if (!granted_folder)
    {
        return refuse();
    }
    std::error_code error;
    // symlink_status looks at the link itself; plain status would follow it and report the file
    // behind it as regular.
    auto const status = fs::symlink_status(target, error);
    bool const exists = !error && fs::exists(status);
    if (exists && !fs::is_regular_file(status))
    {
        return refuse(); // a symbolic link or a folder: the dialog's answer no longer names a plain file
    }
    for (auto const& kept : protected_files(host))
    {
        if (same_file(target, kept))
        {
            return refuse();
        }
    }
    if (auto const parent = target.parent_path(); !parent.empty())
    {
        // The folders on the way may be links (a documents folder kept on another disk), but they must
        // still lead where they led when the dialog gave the path: before any folder is made, and after.
        if (fs::weakly_canonical(parent, error) != *granted_folder || error)
        {
            return refuse();
        }
        fs::create_directories(parent, error);
        if (error)
        {
            return make_error(ErrorKind::Io, state::display_error(error));
        }
        // Unlike weakly_canonical, canonical needs the folder to exist, so this compares the real
        // location after creation, with the newly made components included.
        if (fs::canonical(parent, error) != *granted_folder || error)
        {
            return refuse();
        }
    }
    return repository::fs_utils::atomic_write_text(target, content, exists);
}

// Works in two locked halves with the slow steps between them: the first picks the image or the
// cover address, then download, decoding and clipboard run unlocked, and the second loads the
// state afresh, applies the cover and saves. Any `image_kind` other than "postCover" means the
// first frame.
Result<state::AppState> copy_video_image_to_clipboard(Host const& host, uuid::Uuid const& id, std::string_view image_kind)
{
    bool const cover = image_kind == "postCover";
    std::string const prefix = cover ? "复制封面图失败：" : "复制视频首帧失败：";
    std::string const missing = prefix + (cover ? "暂无可用封面图" : "暂无可用视频首帧");
    std::optional<fs::path> image;
    std::optional<fs::path> downloaded;
    std::optional<std::string> address;
    fs::path root;
    fs::path video;
    std::optional<state::ActiveLibrary> library;
    {
        auto locked = state_store::lock_and_load(host.backend, *host.store);
        if (!locked)
        {
            return std::move(locked).error();
        }
        auto const& state = locked->state;
        if (!state.active_library)
        {
            return make_error(ErrorKind::NotFound, std::string(NoLibraryText));
        }
        auto const* record = find_video(state, id);
        if (record == nullptr)
        {
            return make_error(ErrorKind::NotFound, std::string(NoRecordText));
        }
        root = fs::path(state.active_library->root_path);
        // Kept as a copy so that the second half can tell whether the same library is still open.
        library = state.active_library;
        if (cover)
        {
            image = media::existing_post_cover_path(*record, root);
            if (!image && !read_only_library(state) && record->post_cover_url &&
                (record->post_cover_url->starts_with("http://") || record->post_cover_url->starts_with("https://")))
            {
                address = record->post_cover_url;
                video = record->downloaded_video_path ? relink::normalize_local_path_input(*record->downloaded_video_path)
                                                      : root / "视频下载与文稿" / fs::path(record->file_name);
            }
        }
        else
        {
            image = media::existing_first_frame_path(*record, root);
        }
    }
    // A failed download is not reported by itself; `image` stays empty and the missing-cover
    // sentence is returned.
    if (address)
    {
        // The download runs without the state lock; the cover is applied after the copy.
        if (auto file = downloader::media_enrichment::download_cover_url(
                root, video, *address, std::nullopt, host.cover_address_filter))
        {
            image = fs::path(*file);
            downloaded = image;
        }
    }
    if (!image)
    {
        return make_error(ErrorKind::NotFound, missing);
    }
    auto decoded = decode_clipboard_image(*image);
    if (!decoded)
    {
        return make_error(ErrorKind::Invalid, prefix + "图片数据无效");
    }
    if (auto put = host.put_clipboard_image(decoded->width, decoded->height, std::move(decoded->rgba)); !put)
    {
        return make_error(put.error().kind, prefix + put.error().message);
    }
    auto locked = state_store::lock_and_load(host.backend, *host.store);
    if (!locked)
    {
        if (downloaded)
        {
            remove_quietly(*downloaded); // a new file under a free name: nobody else's
        }
        return std::move(locked).error();
    }
    // The freshly loaded state is changed, not the earlier one, so edits saved during the download
    // are kept.
    auto state = std::move(locked->state);
    if (downloaded)
    {
        // The download lies in the folder of the library the first half read: it is applied only there,
        // and removed when it would stay nobody's cover.
        if (auto same = media::guard_same_library(state, *library, cover ? "复制封面图" : "复制视频首帧"); !same)
        {
            remove_quietly(*downloaded);
            return std::move(same).error();
        }
        // The record may have been deleted while the lock was released.
        if (find_video(state, id) == nullptr)
        {
            remove_quietly(*downloaded);
            return make_error(ErrorKind::NotFound, std::string(NoRecordText));
        }
        if (auto applied = media::apply_post_cover_path_to_state(state, id, fs::path(state.active_library->root_path), *downloaded);
            !applied)
        {
            return std::move(applied).error();
        }
    }
    state.status_text = cover ? "已复制封面图" : "已复制视频首帧";
    if (auto saved = host.store->save_library_and_state(state); !saved)
    {
        return std::move(saved).error();
    }
    return state;
}

Result<void> open_target_via_shell(platform::Opener& opener, std::string_view text)
{
    auto const parsed = url::parse(state::trim(text));
    if (!parsed)
    {
        return make_error(ErrorKind::Invalid, "链接格式无效");
    }
    // A "file:" target fails on the scheme, and an address with a user name before the "@" fails
    // on the credentials.
    if ((parsed->scheme != "https" && parsed->scheme != "http") || !parsed->host || parsed->host->empty() ||
        !parsed->username.empty() || !parsed->password.empty())
    {
        return make_error(ErrorKind::Invalid, "仅允许打开不含账号凭据的 HTTP/HTTPS 链接");
    }
    // Opens the parsed form instead of the raw text, so what reaches the shell is exactly what was
    // checked.
    if (auto opened = opener.open_url(parsed->href()); !opened)
    {
        return make_error(opened.error().kind, "无法打开目标：" + opened.error().message);
    }
    return {};
}

Result<void> open_external_link(Host const& host, std::string_view target)
{
    if (state::trim(target).empty())
    {
        return make_error(ErrorKind::Invalid, "链接为空");
    }
    return open_target_via_shell(*host.opener, target);
}

Result<void> open_path_in_explorer(Host const& host, std::string_view path, bool select_file)
{
    auto const trimmed = state::trim(path);
    if (trimmed.empty())
    {
        return make_error(ErrorKind::Invalid, "路径为空");
    }
    return open_folder_of(host, fs::path(trimmed), select_file, "无法定位上级文件夹");
}

Result<void> open_video_in_explorer(Host const& host, uuid::Uuid const& id, bool select_file)
{
    auto path = locate_video(host, id, false);
    if (!path)
    {
        return std::move(path).error();
    }
    fs::path const video(*path);
    if (!select_file && video.parent_path().empty())
    {
        return make_error(ErrorKind::NotFound, "无法定位视频所在文件夹");
    }
    // Passing the parent opens the folder itself. If that folder is gone, `open_folder_of` goes up
    // one level: for "/a/b/c.mp4" without "b" it opens "/a".
    return open_folder_of(host, select_file ? video : video.parent_path(), select_file, "无法定位视频所在文件夹");
}

Result<std::string> resolve_video_path(Host const& host, uuid::Uuid const& id)
{
    return locate_video(host, id, true);
}

} // namespace commands::desktop
