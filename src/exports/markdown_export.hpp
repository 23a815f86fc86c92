#pragma once

// Markdown notes for a notes vault: one note per record (front matter, a table of facts, six sections),
// each record's cover copied into "assets" beside its note. All or nothing: every file and folder an
// export creates is recorded, and a failure removes them again, newest first.
//
// Records are outside input (a library file may come from elsewhere): a cover is copied only when it is
// a picture file by extension and content, at most 64 MiB; folder names from the rule and note names
// from the template pass the name sanitiser, so nothing is written outside the export folder.
//
// Threading: runs on the caller's thread; the caller holds the state lock. No lock of its own.
// Errors: complete sentences; the failing step's text is returned unchanged after the rollback.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "state/settings.hpp"
#include "state/video_record.hpp"

namespace markdown
{

inline constexpr std::string_view DefaultFileNameTemplate = "{{序号}}-{{平台}}-{{作者昵称}}-{{标题}}.md";

struct MarkdownExportBatch
{
    std::vector<std::filesystem::path> created_files; // notes and cover copies, in creation order
    std::vector<std::filesystem::path> created_dirs;  // outermost first within each creation
    std::uint64_t exported_count = 0;
};

// Makes sure `folder` exists; appends each folder it had to create, outermost first.
// Errors: "导出目录路径无效", or the creation error's display text.
[[nodiscard]] Result<void> create_dir_tracked(std::filesystem::path const& folder,
                                              std::vector<std::filesystem::path>& created);

[[nodiscard]] std::string markdown_export_title(state::VideoItem const& record);
[[nodiscard]] std::string yaml_escape(std::string_view text);
[[nodiscard]] std::string markdown_table_value(std::string_view text);
[[nodiscard]] std::string safe_block(std::string_view text);

// The note's file name from the template (cleaned, ".md" appended when missing).
[[nodiscard]] std::string markdown_file_name(std::string_view file_name_template, state::VideoItem const& record);

// "file://" and the absolute path, each segment percent-encoded (upper-case hex).
[[nodiscard]] std::string file_url(std::filesystem::path const& absolute);

[[nodiscard]] Result<MarkdownExportBatch> export_markdown_batch(state::AppSettings const& settings,
                                                                state::VideoList const& records,
                                                                std::filesystem::path const& export_folder,
                                                                std::filesystem::path const& library_root);

// Removes what a successful batch created: files last to first, then empty folders last to first.
void rollback_markdown_export(MarkdownExportBatch const& batch) noexcept;

} // namespace markdown
