#include "exports/markdown_export.hpp"

#include <cstdio>
#include <system_error>

#include "base/ascii.hpp"
#include "base/url.hpp"
#include "downloader/metadata.hpp"
#include "repository/export.hpp"
#include "repository/export_portable.hpp"
#include "repository/fs_utils.hpp"
#include "repository/records.hpp"
#include "repository/relink.hpp"
#include "state/error_text.hpp"
#include "state/text.hpp"
#include "state/video_normalize.hpp"

namespace markdown
{

namespace
{

namespace fs = std::filesystem;

constexpr std::string_view FallbackName = "Movuna素材";

void replace_all(std::string& text, std::string_view from, std::string_view to)
{
    if (from.empty())
    {
        return;
    }
    std::size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos)
    {
        text.replace(at, from.size(), to);
        at += to.size();
    }
}

[[nodiscard]] std::string padded(std::uint32_t number)
{
    char text[16];
    std::snprintf(text, sizeof text, "%03u", static_cast<unsigned>(number));
    return text;
}

[[nodiscard]] std::string value_or_empty(std::optional<std::string> const& value)
{
    return value ? *value : std::string();
}

// The short rule: trimmed; absent, blank or exactly "-" gives the placeholder.
[[nodiscard]] std::string short_value(std::optional<std::string> const& value, std::string_view placeholder)
{
    if (!value)
    {
        return std::string(placeholder);
    }
    std::string_view const trimmed = state::trim(*value);
    if (trimmed.empty() || trimmed == "-")
    {
        return std::string(placeholder);
    }
    return std::string(trimmed);
}

// Number of UTF-8 bytes of the character starting at `text[i]` (1 for a stray byte).
[[nodiscard]] std::size_t char_length(std::string_view text, std::size_t i)
{
    auto const c = static_cast<unsigned char>(text[i]);
    std::size_t const n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    return std::min(n, text.size() - i);
}

[[nodiscard]] bool is_control_character(std::string_view ch)
{
    if (ch.size() == 1)
    {
        auto const c = static_cast<unsigned char>(ch[0]);
        return c < 0x20 || c == 0x7F;
    }
    // U+0080..U+009F are C2 80..C2 9F.
    return ch.size() == 2 && static_cast<unsigned char>(ch[0]) == 0xC2 && static_cast<unsigned char>(ch[1]) <= 0x9F;
}

[[nodiscard]] std::string clean_file_name(std::string name)
{
    // 1. Double-brace groups that no token replaced vanish.
    for (;;)
    {
        std::size_t const open = name.find("{{");
        if (open == std::string::npos)
        {
            break;
        }
        std::size_t const close = name.find("}}", open + 2);
        if (close == std::string::npos)
        {
            break;
        }
        name.erase(open, close + 2 - open);
    }
    // 2. Trimmed; runs of white space become one blank. 3. Controls and reserved characters become "-".
    std::string_view const trimmed = state::trim(name);
    std::string out;
    bool in_space = false;
    for (std::size_t i = 0; i < trimmed.size();)
    {
        if (std::size_t const space = state::white_space_length_at(trimmed, i); space > 0)
        {
            if (!in_space)
            {
                out += ' ';
            }
            in_space = true;
            i += space;
            continue;
        }
        in_space = false;
        std::size_t const length = char_length(trimmed, i);
        std::string_view const ch = trimmed.substr(i, length);
        if (is_control_character(ch) || (length == 1 && std::string_view("\"*/:<>?\\|").find(ch[0]) != std::string_view::npos))
        {
            out += '-';
        }
        else
        {
            out += ch;
        }
        i += length;
    }
    // 4. Dots and blanks off both ends.
    std::size_t const first = out.find_first_not_of(". ");
    out = first == std::string::npos ? std::string() : out.substr(first, out.find_last_not_of(". ") - first + 1);
    // 5. At most 180 characters.
    std::size_t count = 0;
    for (std::size_t i = 0; i < out.size(); i += char_length(out, i))
    {
        if (++count > 180)
        {
            out.resize(i);
            break;
        }
    }
    if (out.empty())
    {
        out = std::string(FallbackName);
    }
    if (out.size() < 3 || ascii::to_lower(std::string_view(out).substr(out.size() - 3)) != ".md")
    {
        out += ".md";
    }
    return out;
}

[[nodiscard]] Result<fs::path> note_folder(state::AppSettings const& settings,
                                           state::VideoItem const& record,
                                           fs::path const& export_folder)
{
    std::string_view const rule = state::trim(settings.markdown_export_subdir_rule);
    fs::path folder = export_folder;
    if (rule.empty())
    {
        return folder;
    }
    std::string const platform = state::normalize_non_empty_text(record.platform, "未分类");
    std::size_t start = 0;
    while (start <= rule.size())
    {
        std::size_t const end = rule.find_first_of("/\\", start);
        std::string piece(rule.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        start = end == std::string_view::npos ? rule.size() + 1 : end + 1;
        if (state::is_blank(piece))
        {
            continue;
        }
        replace_all(piece, "平台名称", platform);
        replace_all(piece, "{{平台}}", platform);
        folder /= downloader::metadata::sanitize_name(piece, FallbackName);
    }
    return folder;
}

void remove_recorded(std::vector<fs::path> const& files, std::vector<fs::path> const& dirs) noexcept
{
    std::error_code ignored;
    for (auto it = files.rbegin(); it != files.rend(); ++it)
    {
        fs::remove(*it, ignored);
    }
    for (auto it = dirs.rbegin(); it != dirs.rend(); ++it)
    {
        // fs::remove removes only an empty folder; one that holds other files stays.
        fs::remove(*it, ignored);
    }
}

struct CoverCopy
{
    std::optional<std::string> reference; // "assets/{name}" when a cover was copied
};

[[nodiscard]] Result<CoverCopy> copy_cover(state::VideoItem const& record, fs::path const& folder, MarkdownExportBatch& batch)
{
    std::optional<std::string> const& chosen = record.post_cover_path ? record.post_cover_path : record.video_first_frame_path;
    if (!chosen)
    {
        return CoverCopy{};
    }
    fs::path const source = repository::relink::normalize_local_path_input(*chosen);
    // Only a picture goes into the user's notes: a record can name any file of this machine.
    if (source.empty() || !repository::export_::is_embeddable_image_file(source))
    {
        return CoverCopy{};
    }
    fs::path const assets = folder / "assets";
    if (auto made = create_dir_tracked(assets, batch.created_dirs); !made)
    {
        return made.error();
    }
    std::string extension = source.extension().string();
    if (!extension.empty())
    {
        extension.erase(0, 1);
    }
    if (extension.empty() || !state::is_valid_utf8(extension))
    {
        extension = "jpg";
    }
    auto target = repository::records::unique_file_path(assets, padded(record.sequence_number) + "-cover." + extension);
    if (!target)
    {
        return target.error();
    }
    batch.created_files.push_back(target.value());
    if (auto copied = repository::fs_utils::atomic_copy_file(source, target.value()); !copied)
    {
        return copied.error();
    }
    std::string name = target.value().filename().string();
    if (!state::is_valid_utf8(name))
    {
        name = "cover.jpg";
    }
    return CoverCopy{"assets/" + name};
}

[[nodiscard]] Result<std::string> note_text(state::AppSettings const& settings,
                                            state::VideoItem const& record,
                                            std::optional<fs::path> const& local_video,
                                            std::optional<std::string> const& cover_reference)
{
    std::string const title = repository::export_::sanitize_export_text(markdown_export_title(record));
    std::string const platform = safe_block(record.platform);
    std::string const author = safe_block(value_or_empty(record.author_nickname));
    std::string const publish_time = short_value(record.publish_time, "未填写");
    std::string const download_time =
        short_value(record.download_time ? record.download_time : std::optional<std::string>(record.sequence_date), "未填写");
    std::string const duration = short_value(record.duration_text, "-");
    std::string const file_no = padded(record.sequence_number);
    std::string file_name;
    if (local_video)
    {
        std::string const name = local_video->filename().string();
        if (state::is_valid_utf8(name) && !state::is_blank(name))
        {
            file_name = name;
        }
    }
    if (file_name.empty())
    {
        file_name = short_value(record.file_name, "未找到本地视频");
    }
    std::string const file_size = short_value(record.file_size_text, "-");
    std::string const resolution = short_value(record.resolution_text, "未填写");
    std::string const type = short_value(record.content_type, "未填写");

    std::vector<std::string> tags = {"Movuna", platform};
    if (type != "未填写")
    {
        tags.push_back(type);
    }
    std::string tag_lines;
    for (auto const& tag : tags)
    {
        if (!tag_lines.empty())
        {
            tag_lines += '\n';
        }
        tag_lines += "  - \"" + yaml_escape(tag) + "\"";
    }

    std::string cover_section = "未找到可导出的封面图";
    if (settings.markdown_export_include_cover_image && cover_reference)
    {
        std::string reference = *cover_reference;
        replace_all(reference, "\\", "/");
        cover_section = "![[" + reference + "]]";
    }
    std::string video_section = "未导出本地视频链接";
    if (settings.markdown_export_include_local_video_link)
    {
        std::error_code error;
        video_section = local_video && fs::is_regular_file(*local_video, error)
                            ? "[打开本地视频](" + file_url(fs::absolute(*local_video, error)) + ")"
                            : "本地视频文件未找到";
    }
    std::string const publish_section = settings.markdown_export_include_publish_text
                                            ? safe_block(value_or_empty(record.publish_text))
                                            : "未导出发布文案";
    std::string transcript_section = "未导出识别文稿";
    if (settings.markdown_export_include_transcript_text)
    {
        auto transcript = state::resolved_transcript_content(record, local_video);
        if (!transcript)
        {
            return transcript.error();
        }
        transcript_section = safe_block(transcript.value().text);
    }
    std::optional<std::string> const& link = record.source_link ? record.source_link
                                              : record.link    ? record.link
                                                               : record.share_link;

    std::string text = "---\n";
    std::pair<std::string_view, std::string const*> const front[] = {
        {"title", &title},
        {"platform", &platform},
        {"author", &author},
        {"publish_time", &publish_time},
        {"download_time", &download_time},
        {"duration", &duration},
        {"file_no", &file_no},
        {"file_name", &file_name},
        {"file_size", &file_size},
        {"resolution", &resolution},
        {"type", &type},
    };
    for (auto const& [key, value] : front)
    {
        text += std::string(key) + ": \"" + yaml_escape(*value) + "\"\n";
    }
    text += "tags:\n" + tag_lines + "\n---\n\n# " + title + "\n\n## 基本信息\n\n| 字段 | 内容 |\n|---|---|\n";
    std::pair<std::string_view, std::string const*> const rows[] = {
        {"平台", &platform},
        {"作者", &author},
        {"发布时间", &publish_time},
        {"下载时间", &download_time},
        {"视频时长", &duration},
        {"文件序号", &file_no},
        {"文件名称", &file_name},
        {"文件大小", &file_size},
        {"分辨率", &resolution},
        {"类型", &type},
    };
    for (auto const& [label, value] : rows)
    {
        text += "| " + std::string(label) + " | " + markdown_table_value(*value) + " |\n";
    }
    std::pair<std::string_view, std::string> const sections[] = {
        {"## 封面图", cover_section},
        {"## 本地视频", video_section},
        {"## 发布文案", publish_section},
        {"## 识别文稿", transcript_section},
        {"## 我的备注", safe_block(value_or_empty(record.remark))},
        {"## 原始链接", safe_block(value_or_empty(link))},
    };
    bool first = true;
    for (auto const& [heading, body] : sections)
    {
        text += (first ? "\n" : "\n\n") + std::string(heading) + "\n\n" + body;
        first = false;
    }
    return text;
}

[[nodiscard]] Result<void> export_one(state::AppSettings const& settings,
                                      state::VideoItem const& record,
                                      fs::path const& export_folder,
                                      fs::path const& library_root,
                                      MarkdownExportBatch& batch)
{
    auto folder = note_folder(settings, record, export_folder);
    if (!folder)
    {
        return folder.error();
    }
    if (auto made = create_dir_tracked(folder.value(), batch.created_dirs); !made)
    {
        return made;
    }
    std::string const note_template = state::normalize_non_empty_text(settings.markdown_export_file_name_template,
                                                                      DefaultFileNameTemplate);
    auto note = repository::records::unique_file_path(folder.value(), markdown_file_name(note_template, record));
    if (!note)
    {
        return note.error();
    }
    auto const local_video = repository::relink::resolve_video_item_path(record, library_root);
    std::optional<std::string> cover_reference;
    if (settings.markdown_export_include_cover_image)
    {
        auto cover = copy_cover(record, folder.value(), batch);
        if (!cover)
        {
            return cover.error();
        }
        cover_reference = cover.value().reference;
    }
    auto text = note_text(settings, record, local_video, cover_reference);
    if (!text)
    {
        return text.error();
    }
    batch.created_files.push_back(note.value());
    if (auto written = repository::fs_utils::atomic_write_text(note.value(), text.value(), false); !written)
    {
        return written;
    }
    ++batch.exported_count;
    return {};
}

} // namespace

Result<void> create_dir_tracked(fs::path const& folder, std::vector<fs::path>& created)
{
    std::error_code error;
    if (fs::is_directory(folder, error))
    {
        return {};
    }
    std::vector<fs::path> missing;
    fs::path at = folder;
    while (!fs::exists(fs::symlink_status(at, error)))
    {
        missing.push_back(at);
        if (!at.has_parent_path() || at.parent_path() == at)
        {
            return make_error(ErrorKind::Invalid, "导出目录路径无效");
        }
        at = at.parent_path();
    }
    fs::create_directories(folder, error);
    if (error)
    {
        return make_error(ErrorKind::Io, state::display_error(error));
    }
    created.insert(created.end(), missing.rbegin(), missing.rend());
    return {};
}

std::string markdown_export_title(state::VideoItem const& record)
{
    if (record.publish_text)
    {
        if (auto line = state::first_non_empty_line(*record.publish_text))
        {
            return *line;
        }
    }
    for (auto const* value : {&record.title, &record.original_title})
    {
        if (*value && !state::is_blank(**value))
        {
            return **value;
        }
    }
    std::string const stem = fs::path(record.file_name).stem().string();
    if (state::is_valid_utf8(stem) && !state::is_blank(stem))
    {
        return stem;
    }
    return "未命名视频";
}

std::string yaml_escape(std::string_view text)
{
    std::string out(text);
    replace_all(out, "\\", "\\\\");
    replace_all(out, "\"", "\\\"");
    replace_all(out, "\r\n", "\\n");
    replace_all(out, "\r", "\\n");
    replace_all(out, "\n", "\\n");
    return out;
}

std::string markdown_table_value(std::string_view text)
{
    std::string out(text);
    replace_all(out, "|", "\\|");
    replace_all(out, "\r\n", "<br>");
    replace_all(out, "\r", "<br>");
    replace_all(out, "\n", "<br>");
    return out;
}

std::string safe_block(std::string_view text)
{
    std::string out = repository::export_::sanitize_export_text(text);
    return state::is_blank(out) ? std::string("未填写") : out;
}

std::string markdown_file_name(std::string_view file_name_template, state::VideoItem const& record)
{
    std::string name(file_name_template);
    std::string const number = std::to_string(record.sequence_number);
    std::string const title = markdown_export_title(record);
    std::pair<std::string_view, std::string> const tokens[] = {
        {"{index}", number},
        {"{sequence}", number},
        {"{title}", title},
        {"{fileName}", record.file_name},
        {"{author}", value_or_empty(record.author_nickname)},
        {"{platform}", record.platform},
        {"{publishDate}", value_or_empty(record.publish_time)},
        {"{downloadDate}", value_or_empty(record.download_time)},
        {"{{序号}}", padded(record.sequence_number)},
        {"{{平台}}", record.platform},
        {"{{作者昵称}}", value_or_empty(record.author_nickname)},
        {"{{标题}}", title},
        {"{{类型}}", value_or_empty(record.content_type)},
        {"{{文件名}}", record.file_name},
        {"{{发布时间}}", value_or_empty(record.publish_time)},
        {"{{下载时间}}", value_or_empty(record.download_time)},
        {"{{文件大小}}", value_or_empty(record.file_size_text)},
        {"{{视频时长}}", value_or_empty(record.duration_text)},
        {"{{分辨率}}", value_or_empty(record.resolution_text)},
    };
    for (auto const& [token, value] : tokens)
    {
        replace_all(name, token, value);
    }
    return clean_file_name(std::move(name));
}

std::string file_url(fs::path const& absolute)
{
    static constexpr char Hex[] = "0123456789ABCDEF";
    std::string out = "file://";
    for (unsigned char const c : absolute.native())
    {
        bool const encode = c < 0x20 || c >= 0x7F || std::string_view(" \"`#%<>?\\{}").find(static_cast<char>(c)) !=
                                                          std::string_view::npos;
        if (encode)
        {
            out += '%';
            out += Hex[c >> 4];
            out += Hex[c & 0xF];
        }
        else
        {
            out += static_cast<char>(c);
        }
    }
    return out;
}

Result<MarkdownExportBatch> export_markdown_batch(state::AppSettings const& settings,
                                                  state::VideoList const& records,
                                                  fs::path const& export_folder,
                                                  fs::path const& library_root)
{
    MarkdownExportBatch batch;
    auto run = [&]() -> Result<void>
    {
        if (auto made = create_dir_tracked(export_folder, batch.created_dirs); !made)
        {
            return made;
        }
        for (auto const& record : records)
        {
            if (auto done = export_one(settings, record, export_folder, library_root, batch); !done)
            {
                return done;
            }
        }
        return {};
    };
    if (auto done = run(); !done)
    {
        remove_recorded(batch.created_files, batch.created_dirs);
        return done.error();
    }
    return batch;
}

void rollback_markdown_export(MarkdownExportBatch const& batch) noexcept
{
    remove_recorded(batch.created_files, batch.created_dirs);
}

} // namespace markdown
