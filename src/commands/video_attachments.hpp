#pragma once

// The attachment commands of the record view: list, import, unlink, open or reveal, and preview a
// record's attachments. They take the state lock, reload the state, call the attachment store
// (attachments.hpp) and save library file and state.json together where something changed.
//
// Opening hands the file to the desktop only after the open service's target check (a regular file
// that is no program, script or desktop entry); revealing it in the file manager is always allowed.
// The preview renders a PNG through the platform's preview renderer into the thumbnail cache's
// "attachment-previews" folder, one folder per attachment version (path, size, modification time), and
// answers a PNG found there without rendering again.
//
// Threading: command threads; the caller must not hold the state lock. The preview holds it only while
// it resolves the path; the rendering runs without it, within its time limit.
// Errors: the attachment store's sentences, the lock's, the load's and the save's, and the sentences
// below. A failed import or removal leaves library file and state.json as they were and removes the
// files the import copied.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/uuid.hpp"
#include "json/record.hpp"
#include "media/thumbnail.hpp"
#include "platform/platform.hpp"
#include "platform/preview_renderer.hpp"
#include "repository/attachments.hpp"
#include "state/movuna_backend.hpp"
#include "state/state_store.hpp"

namespace commands::video_attachments
{

inline constexpr std::string_view OpenRefusedText = "无法打开附件：该文件类型不能直接打开，请使用“定位”";
inline constexpr std::string_view NoPreviewFormatText = "macOS Quick Look 无法预览该附件格式";
inline constexpr std::string_view NoPreviewPictureText = "macOS Quick Look 未生成可显示的预览图，请使用“打开”按钮";
inline constexpr std::string_view PreviewTimedOutText = "macOS Quick Look 预览失败：预览超时（60 秒）";
inline constexpr std::string_view QuickLookRenderer = "quickLook";
inline constexpr unsigned PreviewSize = 1800;
inline constexpr std::chrono::seconds PreviewTimeLimit{60};

struct AttachmentPreviewSnapshot
{
    std::string preview_path;
    std::string renderer{QuickLookRenderer};
};

struct Host
{
    state_store::StateStore* store = nullptr;
    movuna_backend::MovunaBackend backend;
    ::thumbnail::UserDataRoot user_data_root;
    platform::Opener* opener = nullptr;            // outlives the host
    platform::PreviewRenderer* renderer = nullptr; // outlives the host
    std::chrono::milliseconds preview_time_limit = PreviewTimeLimit;
};

[[nodiscard]] Result<std::vector<::attachments::RepositoryAttachment>>
list_video_attachments(Host const& host, uuid::Uuid const& video_id);

// Each path trimmed; blank ones dropped; no other conversion.
[[nodiscard]] Result<::attachments::AttachmentImportResult>
import_video_attachments(Host const& host, uuid::Uuid const& video_id, std::vector<std::string> const& paths);

[[nodiscard]] Result<std::vector<::attachments::RepositoryAttachment>>
remove_video_attachment(Host const& host, uuid::Uuid const& video_id, std::string_view relative_path);

// Failures beyond the store's: OpenRefusedText, "无法打开附件：{error}", "无法定位附件：{error}".
[[nodiscard]] Result<void>
open_video_attachment(Host const& host, uuid::Uuid const& video_id, std::string_view relative_path, bool reveal);

// The preview folder's name for one attachment version: UUID v5 (URL namespace) of
// "{path}:{size}:{mtime in whole nanoseconds}" (0 for a time before the epoch).
[[nodiscard]] std::string
preview_id(std::filesystem::path const& path, std::uint64_t size, std::int64_t mtime_seconds, std::int64_t mtime_nanoseconds);

// Failures beyond the store's: file-system texts, "无法启动 macOS Quick Look：{error}",
// PreviewTimedOutText, "macOS Quick Look 预览失败：{standard error}", NoPreviewFormatText,
// NoPreviewPictureText.
[[nodiscard]] Result<AttachmentPreviewSnapshot>
prepare_video_attachment_preview(Host const& host, uuid::Uuid const& video_id, std::string_view relative_path);

} // namespace commands::video_attachments

template <>
struct json::RecordTraits<commands::video_attachments::AttachmentPreviewSnapshot>
{
    using T = commands::video_attachments::AttachmentPreviewSnapshot;
    static constexpr std::string_view name = "AttachmentPreviewSnapshot";
    static constexpr auto fields =
        std::make_tuple(json::field("previewPath", &T::preview_path), json::field("renderer", &T::renderer));
    static T make_default() { return T{}; }
};

// These functions under the names the rest of the subsystem knows them by.
namespace commands::transcript
{
using commands::video_attachments::import_video_attachments;
using commands::video_attachments::list_video_attachments;
using commands::video_attachments::open_video_attachment;
using commands::video_attachments::prepare_video_attachment_preview;
using commands::video_attachments::remove_video_attachment;
} // namespace commands::transcript
