#pragma once

// The small commands that connect records with the desktop: a record's cover or first frame onto the
// clipboard as a picture, a text file written where the user chose in a save dialog, web links opened
// in the browser, files and folders shown in the file manager, and a record's video path.
//
// Beyond the plain rules:
// - `write_text_file` writes only to a path that the platform's save dialog returned in this run
//   (`SaveTargets`), never through a symbolic link, and never over state.json, the open library's file
//   or their last-good copies: a page cannot pick the file it writes by itself;
// - pictures are decoded through image_codec's caps (64 MiB, 100 megapixels);
// - the clipboard copy downloads a missing cover without the state lock and puts the picture on the
//   clipboard without it (the clipboard waits for the main thread).
//
// Threading: command threads; the caller must not hold the state lock. `SaveTargets` is safe from any
// thread.
// Errors: complete sentences, listed with each command.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/uuid.hpp"
#include "downloader/media_enrichment.hpp"
#include "platform/platform.hpp"
#include "state/app_state.hpp"
#include "state/movuna_backend.hpp"
#include "state/state_store.hpp"

namespace commands::desktop
{

inline constexpr std::string_view InvalidTargetText = "目标文件路径无效，请通过保存对话框重新选择";

// The paths the save dialog handed to the pages in this run.
class SaveTargets
{
  public:
    void grant(std::filesystem::path const& path);
    // The folder that the granted path led to when the dialog gave it (links resolved); none for a path
    // the dialog never gave.
    [[nodiscard]] std::optional<std::filesystem::path> granted_folder(std::filesystem::path const& path) const;

  private:
    mutable std::mutex mutex_;
    std::map<std::filesystem::path, std::filesystem::path> paths_; // lexically normal -> folder; guarded by mutex_
};

struct Host
{
    state_store::StateStore* store = nullptr; // required
    movuna_backend::MovunaBackend backend;
    platform::Opener* opener = nullptr; // required by the open commands
    // Puts width x height RGBA pixels on the clipboard (the platform's); required by the copy.
    std::function<Result<void>(std::uint32_t, std::uint32_t, std::vector<std::uint8_t>)> put_clipboard_image;
    SaveTargets const* save_targets = nullptr; // required by write_text_file
    downloader::media_enrichment::AddressFilter cover_address_filter; // none: public addresses only
};

struct ClipboardImage
{
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
};

// The picture as RGBA, or the decoder's sentence.
[[nodiscard]] Result<ClipboardImage> decode_clipboard_image(std::filesystem::path const& path);
[[nodiscard]] Result<void> write_image_file_to_clipboard(Host const& host, std::filesystem::path const& path);

// "目标文件路径不能为空", InvalidTargetText, or the write's sentence.
[[nodiscard]] Result<void> write_text_file(Host const& host, std::string_view target_path, std::string_view content);

// "请先打开视频库", "未找到视频记录", "复制封面图失败：…"/"复制视频首帧失败：…", the save's; the
// state with "已复制封面图"/"已复制视频首帧".
[[nodiscard]] Result<state::AppState> copy_video_image_to_clipboard(Host const& host,
                                                                    uuid::Uuid const& id,
                                                                    std::string_view image_kind);

// "链接格式无效", "仅允许打开不含账号凭据的 HTTP/HTTPS 链接", "无法打开目标：{error}".
[[nodiscard]] Result<void> open_target_via_shell(platform::Opener& opener, std::string_view text);
// "链接为空", then open_target_via_shell.
[[nodiscard]] Result<void> open_external_link(Host const& host, std::string_view target);
// "路径为空", "无法打开所在文件夹：{}", "无法定位上级文件夹", "无法打开文件夹：{}".
[[nodiscard]] Result<void> open_path_in_explorer(Host const& host, std::string_view path, bool select_file);
// The record's video (relinked and saved in an editable library), revealed or its folder opened.
[[nodiscard]] Result<void> open_video_in_explorer(Host const& host, uuid::Uuid const& id, bool select_file);
[[nodiscard]] Result<std::string> resolve_video_path(Host const& host, uuid::Uuid const& id);

} // namespace commands::desktop

// These functions under the names the rest of the subsystem knows them by.
namespace commands::media
{
using commands::desktop::copy_video_image_to_clipboard;
using commands::desktop::open_external_link;
using commands::desktop::open_path_in_explorer;
using commands::desktop::open_video_in_explorer;
using commands::desktop::resolve_video_path;
using commands::desktop::open_target_via_shell;
} // namespace commands::media

// These functions under the names the rest of the subsystem knows them by.
namespace commands
{
using commands::desktop::write_text_file;
using commands::desktop::decode_clipboard_image;
using commands::desktop::write_image_file_to_clipboard;
} // namespace commands
