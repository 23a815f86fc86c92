#pragma once

// The table report: chosen records as one HTML table that spreadsheet programs open as a worksheet
// (saved as .xls): up to 31 fixed columns, cover and first-frame pictures embedded as data URLs, a link
// that plays the local video through the local open service, sensitive query values of links replaced
// by "[REDACTED]".
//
// Threading: runs on the calling command's thread. The state lock is held only while the records,
// tasks and the library file's task projections are taken; pictures are decoded and ffmpeg runs after
// it is released, each ffmpeg run registered with the task registries and time-limited.
// Errors: complete sentences; nothing is written until the whole document is built, and the write is
// atomic. Missing pictures, videos, ffmpeg or an unreadable library file never fail the report.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/uuid.hpp"
#include "commands/library.hpp"
#include "state/app_state.hpp"

namespace table_export
{

struct Column
{
    std::string_view key;
    std::string_view title;
};

// The 31 columns in their fixed order.
[[nodiscard]] std::vector<Column> const& columns();

[[nodiscard]] std::string escape_html(std::string_view text);
[[nodiscard]] std::string single_line_text(std::string_view text);
[[nodiscard]] std::string number_text(std::optional<std::int64_t> value);
[[nodiscard]] std::string image_markup(std::string_view source);
[[nodiscard]] bool is_sensitive_parameter(std::string_view key);

// An http(s) link whose query holds a sensitive key, rewritten with "[REDACTED]" values; any other
// text unchanged.
[[nodiscard]] std::string redact_link(std::string_view text);

// RFC 3339 and Unix-second texts as local "%Y-%m-%d %H:%M:%S"; other texts trimmed and unchanged.
[[nodiscard]] std::string format_download_time(std::string_view text);

// Characters of the text that are not Unicode white space.
[[nodiscard]] std::uint64_t non_white_space_count(std::string_view text);

struct ReportTools
{
    // The runnable ffmpeg for the library's settings; none: the first-frame column stays empty.
    std::function<std::optional<std::filesystem::path>(state::AppSettings const&)> find_ffmpeg;
    state::TaskRegistries* registries = nullptr;        // where each ffmpeg run is registered
    std::chrono::milliseconds frame_time_limit{30'000}; // a run over it gives an empty cell
};

inline constexpr std::string_view OpenServiceUrl = "http://127.0.0.1:39091/open";

// Refusals: "目标文件路径不能为空", "请先创建或打开一个视频库", "当前筛选结果没有可导出的记录", a record's
// transcript error, the display text of a failed folder creation or write.
[[nodiscard]] Result<void> export_completed_table_report(commands::library::Context& context,
                                                         ReportTools const& tools,
                                                         std::string_view target_path,
                                                         std::vector<uuid::Uuid> const& ids,
                                                         std::vector<std::string> const& column_keys);

} // namespace table_export
