#pragma once

// The complete library package: a new, self-contained library folder made from chosen records of the
// open library (videos, covers, first frames, transcript, subtitle and attachment files, a library file
// whose paths point into the folder, and the report "打包报告.json"). It is assembled in a hidden
// staging folder and moved into place by one rename; any failure removes the staging folder.
//
// Stored paths come from the library file, so they are outside input: a missing video's packaged name
// is only the last component of its `fileName` made safe, and every write is checked to stay inside
// the staging folder.
//
// Threading: both commands hold the state lock from load to the end of their writes.
// Errors: the sentences named below; after the staging folder exists, the first failing step's text.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/uuid.hpp"
#include "commands/library.hpp"
#include "state/app_state.hpp"

namespace commands::complete_package
{

inline constexpr std::string_view ReportFileName = "打包报告.json";

struct CompletePackagePreflight
{
    std::uint64_t total_record_count = 0;
    std::uint64_t available_video_count = 0;
    std::uint64_t missing_video_count = 0;
    std::uint64_t missing_transcript_asset_count = 0;
    std::uint64_t missing_cover_asset_count = 0;
    std::uint64_t missing_srt_asset_count = 0;
    std::uint64_t missing_attachment_asset_count = 0;
    std::vector<std::string> missing_video_names;

    [[nodiscard]] bool complete() const noexcept;
    // Declaration order, compact (the IPC answer).
    [[nodiscard]] std::string to_json_text() const;
};

[[nodiscard]] CompletePackagePreflight complete_package_preflight(state::AppState const& state,
                                                                  state::VideoList const& records,
                                                                  std::filesystem::path const& root);

enum class TranscriptKind : std::uint8_t
{
    Speech,
    Ocr,
};

// Copies `source` (when a regular file) or writes the trimmed inline text beside the packaged video.
[[nodiscard]] Result<std::optional<std::filesystem::path>>
package_transcript_sidecar(std::filesystem::path const& packaged_video,
                           std::optional<std::filesystem::path> const& source,
                           std::optional<std::string> const& inline_text,
                           TranscriptKind kind);

// Every occurrence of the staging root's JSON-escaped text replaced by the final root's.
[[nodiscard]] std::string rebase_serialized_package_paths(std::string_view text,
                                                          std::filesystem::path const& staging_root,
                                                          std::filesystem::path const& final_root);

[[nodiscard]] std::string complete_package_status_text(CompletePackagePreflight const& preflight,
                                                       std::uint64_t copied_videos,
                                                       std::uint64_t copied_assets,
                                                       std::filesystem::path const& report);

// Refusals: "请先创建或打开一个视频库", "当前没有可打包的视频记录。".
[[nodiscard]] Result<CompletePackagePreflight> inspect_complete_video_library_package(library::Context& context,
                                                                                     std::vector<uuid::Uuid> const& ids);

// Refusals: as above, the library save's, "完整打包已停止：缺失或不安全的 SRT {} 个、附件 {} 个。…",
// "请选择完整视频库打包目录。", the folder and staging errors, then the first failing step's text.
[[nodiscard]] Result<state::AppState> package_complete_video_library(library::Context& context,
                                                                     std::string_view target_dir,
                                                                     std::vector<uuid::Uuid> const& ids);

} // namespace commands::complete_package

// These functions under the names the rest of the subsystem knows them by.
namespace commands
{
using commands::complete_package::inspect_complete_video_library_package;
using commands::complete_package::package_complete_video_library;
using commands::complete_package::complete_package_preflight;
using commands::complete_package::package_transcript_sidecar;
using commands::complete_package::rebase_serialized_package_paths;
using commands::complete_package::complete_package_status_text;
} // namespace commands
