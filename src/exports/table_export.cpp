/*
 * Builds an HTML table report of chosen library records and writes it to a target file. Under the
 * state lock the export copies records, tasks, settings and the library file's own task history
 * into a snapshot, then releases the lock and works from that copy. For each record it finds the
 * matching task and history entry, settles on a video path and transcript, and renders one table
 * row through cell(), which returns finished, already escaped markup. Pictures and first frames
 * are embedded as base64 data, and a failure there only changes or empties that cell. A transcript
 * failure ends the export, and the target is not touched until the whole document has been built.
 */
#include "exports/table_export.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <system_error>

#include "base/ascii.hpp"
#include "base/base64.hpp"
#include "base/url.hpp"
#include "commands/library.hpp"
#include "json/value.hpp"
#include "media/image_codec.hpp"
#include "repository/export_portable.hpp"
#include "repository/fs_utils.hpp"
#include "repository/paths.hpp"
#include "repository/relink.hpp"
#include "repository/task_match.hpp"
#include "state/child_process.hpp"
#include "state/error_text.hpp"
#include "state/text.hpp"
#include "state/video_normalize.hpp"

namespace table_export
{

namespace
{

namespace fs = std::filesystem;

// 536,870,912 bytes. The size is checked before the library file is read, because the reader takes
// the whole file into memory.
constexpr std::uint64_t MaxLibraryFileBytes = 512ULL * 1024 * 1024;
constexpr int ReportJpegQuality = 90;
constexpr std::uint32_t ReportPictureBox = 4096;

// One entry of the library file's task history, reduced to what matching and the cover cell need.
// It is read straight from the JSON, separately from the task list held in the state.
struct Projection
{
    // Empty when the entry has no text link. The set of record links never holds an empty form, so
    // such an entry cannot be matched through it.
    std::string link;
    std::optional<std::string> downloaded_video_path;
    std::optional<std::string> post_cover_url;
    // Unset when the id is missing or does not parse. The entry is still kept and can match by
    // path, link or file name.
    std::optional<uuid::Uuid> id;
};

// `from` must not be empty, or the search would keep finding a match and never end. The position
// moves past the inserted text, so a replacement that contains `from` is not replaced again.
void replace_all(std::string& text, std::string_view from, std::string_view to)
{
    std::size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos)
    {
        text.replace(at, from.size(), to);
        at += to.size();
    }
}

// Gives the form used for equality tests. An unset value becomes empty text, so callers test for
// empty before comparing; otherwise two missing paths would count as the same path.
[[nodiscard]] std::string compared(std::optional<std::string> const& text)
{
    return text ? repository::paths::normalize_compare_text(std::string_view(*text)) : std::string();
}

// The library file's own task history, as far as it spells covers "postCoverURL"; empty on any problem.
[[nodiscard]] std::vector<Projection> read_projections(fs::path const& database)
{
    std::error_code error;
    // The error code is tested last because both calls set it. A failed file_size also returns the
    // largest possible value, which is over the cap by itself.
    if (!fs::is_regular_file(database, error) || fs::file_size(database, error) > MaxLibraryFileBytes || error)
    {
        return {};
    }
    auto text = repository::fs_utils::read_whole_file(database);
    if (!text)
    {
        return {};
    }
    // Parsing runs with exceptions off, so broken text comes back as a discarded value and is
    // handled by the next test.
    json::Value const root = json::Value::parse(text.value(), nullptr, false);
    if (root.is_discarded() || !root.is_object())
    {
        return {};
    }
    auto const state = root.find("state");
    if (state == root.end() || !state->is_object())
    {
        return {};
    }
    auto const history = state->find("downloadTaskHistory");
    if (history == state->end() || !history->is_array())
    {
        return {};
    }
    // One entry with the key is enough to keep the list. If no entry has it, the result must be
    // empty: a matched projection takes precedence for the cover cell even when it has no cover,
    // so such a list would blank covers that the task or the record could supply.
    bool any = false;
    for (auto const& element : *history)
    {
        any = any || (element.is_object() && element.contains("postCoverURL"));
    }
    if (!any)
    {
        return {};
    }
    // A key that is missing or holds something other than a string counts as unset, so a wrongly
    // typed value does not fail the read.
    auto const text_of = [](json::Value const& object, char const* key) -> std::optional<std::string>
    {
        auto const found = object.find(key);
        return found != object.end() && found->is_string() ? std::optional(found->get<std::string>()) : std::nullopt;
    };
    std::vector<Projection> out;
    for (auto const& element : *history)
    {
        // Entries that are not objects are dropped. The rest stay in file order, which
        // matched_projection relies on when it searches from the end.
        if (!element.is_object())
        {
            continue;
        }
        Projection projection;
        projection.link = text_of(element, "link").value_or("");
        projection.downloaded_video_path = text_of(element, "downloadedVideoPath");
        projection.post_cover_url = text_of(element, "postCoverURL");
        if (auto id = text_of(element, "id"))
        {
            if (auto parsed = uuid::parse(*id))
            {
                projection.id = parsed.value();
            }
        }
        out.push_back(std::move(projection));
    }
    return out;
}

// Copies of what the report needs from the locked state. Tasks, projections and records are held
// by value because rows point into them long after the lock is gone.
struct Snapshot
{
    state::VideoList records;
    state::TaskList tasks;
    std::vector<Projection> projections;
    fs::path root;
    state::AppSettings settings;
};

// Finds the task that belongs to a record, trying rules from strongest to weakest: id, video path,
// link, file name, then the looser cover match. Each rule runs over the whole list before the next
// one starts, so a task with the same id wins over an earlier task that only shares the file name.
// Returns null when nothing fits; otherwise the pointer is into `tasks`, which must outlive it.
[[nodiscard]] state::DownloadTaskSnapshot const* matched_task(state::TaskList const& tasks,
                                                              state::VideoItem const& record,
                                                              std::set<std::string> const& links)
{
    std::string const record_path = compared(record.downloaded_video_path);
    std::string const record_name = repository::paths::normalize_compare_text(std::string_view(record.file_name));
    // Within one rule the earliest task in the list wins.
    auto const first = [&](auto&& rule) -> state::DownloadTaskSnapshot const*
    {
        for (auto const& task : tasks)
        {
            if (rule(task))
            {
                return &task;
            }
        }
        return nullptr;
    };
    if (auto const* t = first([&](auto const& task) { return task.id == record.id; }))
    {
        return t;
    }
    if (!record_path.empty())
    {
        if (auto const* t = first([&](auto const& task)
                                  { return task.downloaded_video_path && compared(task.downloaded_video_path) == record_path; }))
        {
            return t;
        }
    }
    if (!links.empty())
    {
        if (auto const* t = first([&](auto const& task)
                                  { return links.contains(repository::paths::normalize_compare_text(std::string_view(task.link))); }))
        {
            return t;
        }
    }
    if (auto const* t = first(
            [&](auto const& task)
            {
                if (!task.downloaded_video_path)
                {
                    return false;
                }
                // Only the last path component is compared, so a file that moved to another folder
                // can still match. Names that are not valid UTF-8 are left out before normalising.
                std::string const name = fs::path(*task.downloaded_video_path).filename().string();
                return state::is_valid_utf8(name) && repository::paths::normalize_compare_text(std::string_view(name)) == record_name;
            }))
    {
        return t;
    }
    // The facts of the video are worked out once, and only when the four cheaper rules have
    // failed.
    auto const video = repository::task_match::video_facts(record);
    return first([&](auto const& task)
                 { return repository::task_match::task_matches_video_for_cover(repository::task_match::task_facts(task), video); });
}

// Same idea as matched_task for the library file's history, with two differences: the last
// matching entry wins instead of the first, and there is no final loose cover match. The pointer
// is into `projections`.
[[nodiscard]] Projection const* matched_projection(std::vector<Projection> const& projections,
                                                   state::VideoItem const& record,
                                                   std::set<std::string> const& links)
{
    std::string const record_path = compared(record.downloaded_video_path);
    std::string const record_name = repository::paths::normalize_compare_text(std::string_view(record.file_name));
    auto const last = [&](auto&& rule) -> Projection const*
    {
        for (auto it = projections.rbegin(); it != projections.rend(); ++it)
        {
            if (rule(*it))
            {
                return &*it;
            }
        }
        return nullptr;
    };
    if (auto const* p = last([&](Projection const& item) { return item.id && *item.id == record.id; }))
    {
        return p;
    }
    if (!record_path.empty())
    {
        if (auto const* p = last([&](Projection const& item)
                                 { return item.downloaded_video_path && compared(item.downloaded_video_path) == record_path; }))
        {
            return p;
        }
    }
    if (auto const* p = last([&](Projection const& item)
                             { return links.contains(repository::paths::normalize_compare_text(std::string_view(item.link))); }))
    {
        return p;
    }
    return last(
        [&](Projection const& item)
        {
            // The stored path is reduced to its file name by the relink helper rather than by the
            // filesystem library, as it comes from the library file and not from this machine's
            // own state.
            std::string const name = repository::relink::portable_file_name(item.downloaded_video_path.value_or(""));
            return repository::paths::normalize_compare_text(std::string_view(name)) == record_name;
        });
}

// Turns a cover text into an image tag. Web addresses are kept as the image source, while local
// files are decoded and embedded as JPEG data so that the report does not depend on the file
// staying where it is. Blank text gives an empty cell.
[[nodiscard]] std::string picture_cell(std::string const& cover_text)
{
    std::string_view const trimmed = state::trim(cover_text);
    if (trimmed.empty())
    {
        return "";
    }
    fs::path file;
    if (auto parsed = url::parse(trimmed))
    {
        // A file URL counts as local only with no host, an empty host or "localhost". Other
        // schemes and hosts go into the tag unchanged and nothing is fetched here.
        if (parsed->scheme != "file" || (parsed->host && !parsed->host->empty() && *parsed->host != "localhost"))
        {
            return image_markup(trimmed);
        }
        // The path is percent-decoded to raw bytes, so "%20" in the URL becomes a space in the
        // file name.
        file = fs::path(url::percent_decode_bytes(parsed->pathname()));
    }
    else
    {
        file = repository::relink::normalize_local_path_input(trimmed);
    }
    // A picture over the byte or pixel cap, or one that does not decode, falls back to its text.
    image_codec::EncodeOptions options;
    options.box_width = ReportPictureBox;
    options.box_height = ReportPictureBox;
    options.jpeg_quality = ReportJpegQuality;
    std::error_code error;
    if (!file.empty() && fs::is_regular_file(file, error))
    {
        // The header is read first because the encoder needs a box, and the box depends on the
        // picture's size. A 1080 by 1920 picture gets a box of 1920 by 1920, so neither side has
        // to shrink.
        auto header = image_codec::read_header(file);
        if (header)
        {
            // Keep the picture's own size: the box is its own longer side.
            std::uint32_t const side = std::max(header.value().width, header.value().height);
            // The lower bound of 1 keeps the box from being zero when the header reports no size.
            options.box_width = std::max<std::uint32_t>(1, side);
            options.box_height = options.box_width;
            if (auto encoded = image_codec::thumbnail(file, options); encoded && !encoded.value().bytes.empty())
            {
                return image_markup("data:image/jpeg;base64," + base64::encode(encoded.value().bytes));
            }
        }
    }
    return image_markup(trimmed);
}

// Runs ffmpeg once for one video and embeds the frame it prints. Without ffmpeg, without a video
// file, or after a failed or timed-out run the cell is simply empty, so one bad video does not
// stop the report.
[[nodiscard]] std::string first_frame_cell(ReportTools const& tools,
                                           std::optional<fs::path> const& ffmpeg,
                                           std::optional<fs::path> const& video)
{
    std::error_code error;
    if (!ffmpeg || !video || !fs::is_regular_file(*video, error))
    {
        return "";
    }
    child_process::Command command;
    command.program = *ffmpeg;
    // The frame goes to standard output as PNG, so there is no temporary file to clean up.
    // "-nostdin" keeps ffmpeg from reading the caller's input. The scale filter fits the frame
    // inside 640 by 360 and keeps its shape: 1440 by 1080 becomes 480 by 360.
    command.arguments = {"-nostdin", "-hide_banner", "-loglevel", "error", "-ss", "0", "-i", video->string(),
                         "-frames:v", "1", "-vf", "scale=640:360:force_original_aspect_ratio=decrease",
                         "-f", "image2pipe", "-vcodec", "png", "pipe:1"};
    // With registries present the process is linked under a fresh id of its own; without them it
    // runs unlinked.
    std::optional<child_process::TaskLink> link;
    if (tools.registries)
    {
        link = child_process::TaskLink{tools.registries, uuid::new_v4()};
    }
    auto finished = child_process::run(command, tools.frame_time_limit, link);
    // A zero exit code is not enough: ffmpeg can succeed without producing a frame, and empty
    // output would become a broken image.
    if (!finished || finished.value().ending != child_process::Ending::Exited || finished.value().exit_code != 0 ||
        finished.value().standard_output.empty())
    {
        return "";
    }
    return image_markup("data:image/png;base64," + base64::encode(finished.value().standard_output));
}

// The cell links to the open service with the path as a form-encoded parameter, rather than to the
// file itself. Encoding for the query comes first and HTML escaping second, because the result
// sits inside an attribute.
[[nodiscard]] std::string video_link_cell(fs::path const& path)
{
    std::string const href =
        std::string(OpenServiceUrl) + "?" + url::serialize_form({{"path", url::utf8_lossy(path.native())}});
    return "<a class=\"hyperlink\" href=\"" + escape_html(href) + "\">播放视频</a>";
}

[[nodiscard]] std::string custom_value(state::VideoItem const& record, std::string_view key)
{
    auto const found = record.custom_field_values.find(key);
    return found == record.custom_field_values.end() ? std::string() : found->second;
}

// Everything cell() needs for one record. The pointers refer to the snapshot, so a row must not
// outlive it; `task` and `projection` are null when nothing matched.
struct Row
{
    state::VideoItem const* record = nullptr;
    state::DownloadTaskSnapshot const* task = nullptr;
    Projection const* projection = nullptr;
    // The path chosen for the video. It may name a file that does not exist, so cells that open
    // the file must handle failure.
    std::optional<fs::path> video;
    std::string transcript;
    std::optional<fs::path> ffmpeg;
};

// Renders one cell. The caller inserts the result into the document as it is, so each branch has
// to return escaped text, markup or plain digits. A key without a branch of its own is looked up
// among the custom fields at the end.
[[nodiscard]] std::string cell(std::string_view key, Row const& row, ReportTools const& tools)
{
    auto const& r = *row.record;
    auto const text = [](std::optional<std::string> const& value) { return escape_html(value.value_or("")); };
    if (key == "sequence")
    {
        return std::to_string(r.sequence_number);
    }
    if (key == "downloadTime")
    {
        // With a matched task, its completion time is used, or its creation time if it has not
        // completed. The record's own download time counts only when there is no task.
        std::string raw = row.task ? row.task->completed_at.value_or(row.task->created_at) : r.download_time.value_or("");
        return escape_html(format_download_time(raw));
    }
    if (key == "duration")
    {
        return text(r.duration_text);
    }
    if (key == "link")
    {
        // The first link that is set wins, even if its text is blank. Redaction comes before
        // escaping because the query must be split at raw "&" characters, not at "&amp;".
        auto const& chosen = r.link ? r.link : r.share_link ? r.share_link : r.source_link;
        return chosen ? escape_html(redact_link(*chosen)) : "";
    }
    if (key == "videoPath")
    {
        return row.video ? video_link_cell(*row.video) : "";
    }
    if (key == "contentType")
    {
        return text(r.content_type);
    }
    if (key == "platform")
    {
        return escape_html(state::is_blank(r.platform) ? std::string("未知") : r.platform);
    }
    if (key == "author")
    {
        return text(r.author_nickname);
    }
    if (key == "publishTime")
    {
        return escape_html(r.publish_time && !state::is_blank(*r.publish_time) ? *r.publish_time : "-");
    }
    if (key == "publishText")
    {
        return escape_html(single_line_text(r.publish_text.value_or("")));
    }
    if (key == "coverPath")
    {
        std::string cover;
        // A matched projection decides alone: if it has no cover the cell stays empty, and the
        // task and the record are not consulted.
        if (row.projection)
        {
            cover = row.projection->post_cover_url.value_or("");
        }
        else if (row.task && row.task->post_cover_url)
        {
            cover = *row.task->post_cover_url;
        }
        else
        {
            cover = r.post_cover_url.value_or("");
        }
        return picture_cell(cover);
    }
    if (key == "resolution")
    {
        return text(r.resolution_text);
    }
    if (key == "fileSize")
    {
        std::error_code error;
        if (row.video)
        {
            auto const size = fs::file_size(*row.video, error);
            if (!error)
            {
                char megabytes[32];
                // Megabytes are decimal here: 15,340,000 bytes gives "15.3M".
                std::snprintf(megabytes, sizeof megabytes, "%.1fM", static_cast<double>(size) / 1'000'000.0);
                return megabytes;
            }
        }
        return "";
    }
    if (key == "fileName")
    {
        if (row.video)
        {
            // The name on disk is preferred to the stored one, but only if it is valid UTF-8,
            // since the document is declared as UTF-8.
            std::string const name = row.video->filename().string();
            if (state::is_valid_utf8(name))
            {
                return escape_html(name);
            }
        }
        return escape_html(r.file_name);
    }
    if (key == "transcriptText")
    {
        return escape_html(single_line_text(row.transcript));
    }
    if (key == "transcriptCharCount")
    {
        return std::to_string(non_white_space_count(row.transcript));
    }
    if (key == "firstFramePath")
    {
        return first_frame_cell(tools, row.ffmpeg, row.video);
    }
    if (key == "likeCount")
    {
        return number_text(r.like_count);
    }
    if (key == "commentCount")
    {
        return number_text(r.comment_count);
    }
    if (key == "shareCount")
    {
        return number_text(r.share_count);
    }
    if (key == "favoriteCount")
    {
        return number_text(r.favorite_count);
    }
    if (key == "playCount")
    {
        return number_text(r.play_count);
    }
    if (key == "remark")
    {
        return text(r.remark);
    }
    // custom1 .. custom8
    return escape_html(custom_value(r, key));
}

// Returns Unix seconds in UTC, or nothing if the text does not fit the pattern exactly. For
// example "2024-01-02T03:04:05+08:00" is day 19724, which gives 1704164645, minus an offset of
// 28800, so 1704135845. A fraction is checked for digits and then dropped.
[[nodiscard]] std::optional<std::int64_t> parse_rfc3339(std::string_view text)
{
    // YYYY-MM-DD[T ]HH:MM:SS[.fraction](Z|±HH:MM)
    if (text.size() < 20)
    {
        return std::nullopt;
    }
    auto number = [&](std::size_t at, std::size_t length, int& out)
    {
        auto const* begin = text.data() + at;
        auto const result = std::from_chars(begin, begin + length, out);
        // The parse must use up the whole field, so "1x" is rejected rather than read as 1.
        return result.ec == std::errc() && result.ptr == begin + length;
    };
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!number(0, 4, year) || text[4] != '-' || !number(5, 2, month) || text[7] != '-' || !number(8, 2, day) ||
        (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || !number(11, 2, hour) || text[13] != ':' ||
        !number(14, 2, minute) || text[16] != ':' || !number(17, 2, second))
    {
        return std::nullopt;
    }
    std::size_t at = 19;
    if (at < text.size() && text[at] == '.')
    {
        ++at;
        std::size_t const digits = at;
        while (at < text.size() && ascii::is_digit(text[at]))
        {
            ++at;
        }
        // A dot must be followed by at least one digit.
        if (at == digits)
        {
            return std::nullopt;
        }
    }
    int offset = 0;
    if (at < text.size() && (text[at] == 'Z' || text[at] == 'z') && at + 1 == text.size())
    {
        offset = 0;
    }
    else if (at + 6 == text.size() && (text[at] == '+' || text[at] == '-') && text[at + 3] == ':')
    {
        int oh = 0, om = 0;
        if (!number(at + 1, 2, oh) || !number(at + 4, 2, om) || oh > 23 || om > 59)
        {
            return std::nullopt;
        }
        offset = (oh * 60 + om) * 60 * (text[at] == '-' ? -1 : 1);
    }
    else
    {
        return std::nullopt;
    }
    // Second 60 is let through for leap seconds; in the sum below it becomes second 0 of the next
    // minute.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
    {
        return std::nullopt;
    }
    std::chrono::year_month_day const date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                           std::chrono::day(static_cast<unsigned>(day))};
    // Catches days that pass the range test but are not in that month, such as 30 February.
    if (!date.ok())
    {
        return std::nullopt;
    }
    std::int64_t const days = std::chrono::sys_days(date).time_since_epoch().count();
    // The offset is subtracted because local time east of UTC is ahead of it.
    return days * 86400 + hour * 3600 + minute * 60 + second - offset;
}

// Formats in the time zone of the machine running the export, so the same record can show
// different times on different machines. Returns nothing when the seconds cannot be turned into a
// calendar date.
[[nodiscard]] std::optional<std::string> local_time_text(std::int64_t seconds)
{
    std::time_t const at = static_cast<std::time_t>(seconds);
    std::tm local{};
    if (localtime_r(&at, &local) == nullptr)
    {
        return std::nullopt;
    }
    char buffer[64];
    std::size_t const length = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
    if (length == 0)
    {
        return std::nullopt;
    }
    return std::string(buffer, length);
}

} // namespace

// Sets the order of the report's columns and ties each key to its heading. The keys must match the
// strings tested in cell(); a key with no branch there is treated as a custom field. Heading
// numbers run one ahead of the custom keys because `remark` takes the unnumbered heading. The list
// is built on first use and the reference stays valid afterwards.
std::vector<Column> const& columns()
{
    static std::vector<Column> const list = {
        {"sequence", "文件序号"},      {"downloadTime", "下载时间"},   {"duration", "视频时长"},
        {"link", "下载链接"},          {"videoPath", "本地视频超链接"}, {"contentType", "类型"},
        {"platform", "平台名称"},      {"author", "作者昵称"},         {"publishTime", "发布时间"},
        {"publishText", "发布文案"},   {"coverPath", "封面图"},        {"resolution", "视频分辨率"},
        {"fileSize", "文件大小"},      {"fileName", "文件名称"},       {"transcriptText", "视频语音识别文稿内容"},
        {"transcriptCharCount", "字数"}, {"firstFramePath", "视频首帧"}, {"likeCount", "点赞数"},
        {"commentCount", "评论数"},    {"shareCount", "分享数"},       {"favoriteCount", "收藏数"},
        {"playCount", "播放量"},       {"remark", "备注"},             {"custom1", "备注2"},
        {"custom2", "备注3"},          {"custom3", "备注4"},           {"custom4", "备注5"},
        {"custom5", "备注6"},          {"custom6", "备注7"},           {"custom7", "备注8"},
        {"custom8", "备注9"},
    };
    return list;
}

// Escapes text for both element content and quoted attributes, and turns line breaks into tags.
// "a<b" followed by a line break and "c" becomes "a&lt;b<br/>c".
std::string escape_html(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char const c : text)
    {
        switch (c)
        {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    // This must follow the escaping loop, or the inserted tags would be escaped themselves. The
    // two-character break goes first; otherwise one such line end would give two breaks.
    replace_all(out, "\r\n", "<br/>");
    replace_all(out, "\r", "<br/>");
    replace_all(out, "\n", "<br/>");
    return out;
}

// Collapses each run of white space, line breaks included, to one space and drops it at both ends.
// A space is written only in front of a word that follows another, so "  a", a line break and " b
// " give "a b".
std::string single_line_text(std::string_view text)
{
    std::string out;
    std::string word;
    for (std::size_t i = 0; i < text.size();)
    {
        if (std::size_t const space = state::white_space_length_at(text, i); space > 0)
        {
            if (!word.empty())
            {
                out += (out.empty() ? "" : " ") + word;
                word.clear();
            }
            i += space;
            continue;
        }
        word += text[i++];
    }
    // The last word has no white space after it to trigger the append in the loop.
    if (!word.empty())
    {
        out += (out.empty() ? "" : " ") + word;
    }
    return out;
}

std::string number_text(std::optional<std::int64_t> value)
{
    return value ? std::to_string(*value) : std::string();
}

// The size is given both as attributes and as inline style, so it holds where a reader of the file
// honours only one of them. `source` is raw text and is escaped here; callers must not escape it
// first.
std::string image_markup(std::string_view source)
{
    return "<img src=\"" + escape_html(source) +
           "\" width=\"128\" height=\"72\" "
           "style=\"width:128px;height:72px;max-width:128px;max-height:72px;object-fit:cover;display:block;\"/>";
}

// Compares whole names after lowering case and turning hyphens into underscores, so "Access-Token"
// matches "access_token" while "token_count" does not match "token".
bool is_sensitive_parameter(std::string_view key)
{
    std::string form = ascii::to_lower(key);
    std::replace(form.begin(), form.end(), '-', '_');
    static constexpr std::string_view Keys[] = {"sign",       "token",      "cookie",       "api_key",      "password",
                                                "signature",  "api_secret", "secret_key",   "access_token", "authorization"};
    return std::find(std::begin(Keys), std::end(Keys), form) != std::end(Keys);
}

// Masks the values of sensitive query parameters in web links and keeps their names. In a query of
// "id=7&token=abc" only the second value is replaced. Text that is not a web address, or has no
// query, is returned unchanged.
std::string redact_link(std::string_view text)
{
    auto parsed = url::parse(text);
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || !parsed->query)
    {
        return std::string(text);
    }
    url::FormPairs pairs = url::parse_form(*parsed->query);
    bool any = false;
    for (auto& [key, value] : pairs)
    {
        if (is_sensitive_parameter(key))
        {
            value = "[REDACTED]";
            any = true;
        }
    }
    // With nothing masked the original text is returned, because rebuilding the query could change
    // its encoding.
    if (!any)
    {
        return std::string(text);
    }
    parsed->query = url::serialize_form(pairs);
    return parsed->href();
}

// Accepts an RFC 3339 time or a whole number of Unix seconds and shows it as local time. Other
// text is returned trimmed, so an unknown format stays readable instead of vanishing.
std::string format_download_time(std::string_view text)
{
    std::string_view const trimmed = state::trim(text);
    if (trimmed.empty())
    {
        return "";
    }
    if (auto seconds = parse_rfc3339(trimmed))
    {
        if (auto local = local_time_text(*seconds))
        {
            return *local;
        }
    }
    // Checks that only digits follow an optional sign. A lone sign leaves nothing to check and
    // falls through to the plain text.
    std::string_view digits = trimmed;
    if (digits.front() == '+' || digits.front() == '-')
    {
        digits.remove_prefix(1);
    }
    if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return ascii::is_digit(c); }))
    {
        std::int64_t seconds = 0;
        // from_chars accepts a minus sign but not a plus, so only the plus is skipped. A number
        // too large for 64 bits gives an error and the text is shown as it is.
        auto const* begin = trimmed.data() + (trimmed.front() == '+' ? 1 : 0);
        auto const result = std::from_chars(begin, trimmed.data() + trimmed.size(), seconds);
        if (result.ec == std::errc())
        {
            if (auto local = local_time_text(seconds))
            {
                return *local;
            }
        }
    }
    return std::string(trimmed);
}

// Counts characters, not bytes, and leaves out white space: "你好 ab" is 8 bytes plus a space and
// counts as 4.
std::uint64_t non_white_space_count(std::string_view text)
{
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < text.size();)
    {
        if (std::size_t const space = state::white_space_length_at(text, i); space > 0)
        {
            i += space;
            continue;
        }
        auto const c = static_cast<unsigned char>(text[i]);
        // The lead byte tells how many bytes the character takes. A byte that cannot start a
        // character counts as one by itself, so the loop always moves on.
        std::size_t const n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        // A sequence cut off at the end of the text would otherwise step past it.
        i += std::min(n, text.size() - i);
        ++count;
    }
    return count;
}

// Rows follow the order of `ids`, and an id given twice gives two rows. Ids not in the library are
// skipped; it is an error only if none is left. An empty `column_keys` means the full set of
// columns.
Result<void> export_completed_table_report(commands::library::Context& context,
                                           ReportTools const& tools,
                                           std::string_view target_path,
                                           std::vector<uuid::Uuid> const& ids,
                                           std::vector<std::string> const& column_keys)
{
    std::string_view const trimmed = state::trim(target_path);
    if (trimmed.empty())
    {
        return make_error(ErrorKind::Invalid, "目标文件路径不能为空");
    }
    fs::path const target{std::string(trimmed)};

    // Under the state lock only what the report reads from the library; pictures and ffmpeg come after.
    Snapshot snapshot;
    {
        auto locked = state_store::lock_and_load(context.backend, context.store);
        if (!locked)
        {
            return std::move(locked).error();
        }
        auto const& state = locked->state;
        if (!state.active_library)
        {
            return make_error(ErrorKind::Invalid, "请先创建或打开一个视频库");
        }
        // The target is checked while the state is still locked, before any record is copied, and
        // the folder is created only much later.
        if (auto allowed =
                commands::library::check_write_target(context, target, repository::paths::WriteTargetKind::File, &state);
            !allowed)
        {
            return allowed.error();
        }
        // The map points into the locked state and must stay inside this block. The records
        // themselves are copied into the snapshot.
        std::map<uuid::Uuid, state::VideoItem const*> by_id;
        for (auto const& video : std::as_const(state.videos))
        {
            by_id[video.id] = &video;
        }
        for (auto const& id : ids)
        {
            if (auto found = by_id.find(id); found != by_id.end())
            {
                snapshot.records.push_back(*found->second);
            }
        }
        if (snapshot.records.empty())
        {
            return make_error(ErrorKind::Invalid, "当前筛选结果没有可导出的记录");
        }
        snapshot.tasks = state.download_task_history;
        snapshot.root = state.active_library->root_path;
        snapshot.settings = state.settings;
        snapshot.projections = read_projections(state.active_library->database_path);
    }

    // Walking columns() instead of `column_keys` keeps the fixed column order whatever order was
    // asked for, and ignores repeated or unknown keys.
    std::vector<Column> chosen;
    for (auto const& column : columns())
    {
        if (column_keys.empty() ||
            std::find(column_keys.begin(), column_keys.end(), column.key) != column_keys.end())
        {
            chosen.push_back(column);
        }
    }

    std::optional<fs::path> ffmpeg;
    // The search for ffmpeg runs once for the whole report, and only if the first-frame column was
    // chosen.
    if (tools.find_ffmpeg && std::any_of(chosen.begin(), chosen.end(), [](Column const& c) { return c.key == "firstFramePath"; }))
    {
        ffmpeg = tools.find_ffmpeg(snapshot.settings);
    }
    std::string rows;
    for (auto const& record : snapshot.records)
    {
        // The record's links in comparable form. Empty ones are left out so that a record without
        // links does not match tasks without links.
        std::set<std::string> links;
        for (auto const* value : {&record.source_link, &record.share_link, &record.link})
        {
            if (std::string form = compared(*value); !form.empty())
            {
                links.insert(std::move(form));
            }
        }
        Row row;
        row.record = &record;
        row.ffmpeg = ffmpeg;
        row.task = matched_task(snapshot.tasks, record, links);
        row.projection = matched_projection(snapshot.projections, record, links);
        // The path comes from the first source that has one: library history, then task, then
        // record. This is a choice of text only; whether the file exists is not tested here.
        std::optional<std::string> candidate =
            row.projection && row.projection->downloaded_video_path ? row.projection->downloaded_video_path
            : row.task && row.task->downloaded_video_path          ? row.task->downloaded_video_path
                                                                   : record.downloaded_video_path;
        if (candidate)
        {
            if (fs::path const path = repository::relink::normalize_local_path_input(*candidate); !path.empty())
            {
                row.video = path;
            }
        }
        // Reached when no source gave a usable path. The record is then resolved against the
        // library's root folder.
        if (!row.video)
        {
            row.video = repository::relink::resolve_video_item_path(record, snapshot.root);
        }
        // Runs after the video path is settled, because the lookup takes that path as well as the
        // record.
        auto transcript = state::resolved_transcript_content(record, row.video);
        if (!transcript)
        {
            return transcript.error();
        }
        row.transcript = std::move(transcript.value().text);
        rows += "<tr style=\"height:60pt;mso-height-source:userset;\">";
        for (auto const& column : chosen)
        {
            bool const picture = column.key == "coverPath" || column.key == "firstFramePath";
            rows += std::string(picture ? "<td class=\"img-cell\">" : "<td>") + cell(column.key, row, tools) + "</td>";
        }
        rows += "</tr>\n";
    }
    std::string header;
    for (auto const& column : chosen)
    {
        header += "<th>" + std::string(column.title) + "</th>";
    }
    // The "mso-" properties are for spreadsheet programs that open the HTML as a sheet; browsers
    // ignore them. Picture cells are 136 pixels wide, which leaves room around the 128-pixel
    // images.
    std::string const document =
        "<html>\n<head>\n<meta charset=\"utf-8\" />\n<style>\n"
        "table { border-collapse: collapse; width: 100%; table-layout: fixed; font-family: -apple-system, "
        "BlinkMacSystemFont, 'PingFang SC', sans-serif; font-size: 12px; }\n"
        "th, td { border: 1px solid #d0d0d0; padding: 6px; vertical-align: middle; white-space: nowrap; overflow: "
        "hidden; text-overflow: ellipsis; line-height: 1.2; }\n"
        "tr { height: 60pt; mso-height-source: userset; }\n"
        "th { background: #f2f6ff; font-weight: 600; }\n"
        "a.hyperlink, a.hyperlink:visited { color: #0563C1; text-decoration: underline; }\n"
        "td.img-cell { width: 136px; min-width: 136px; max-width: 136px; }\n"
        "td.img-cell img { width: 128px !important; height: 72px !important; max-width: 128px; max-height: 72px; "
        "object-fit: cover; display: block; }\n"
        "</style>\n</head>\n<body>\n<table>\n  <thead>\n    <tr>\n      " +
        header + "\n    </tr>\n  </thead>\n  <tbody>\n    " + rows + "  </tbody>\n</table>\n</body>\n</html>";

    std::error_code error;
    if (target.has_parent_path())
    {
        fs::create_directories(target.parent_path(), error);
        if (error)
        {
            return make_error(ErrorKind::Io, state::display_error(error));
        }
    }
    // symlink_status looks at the link itself, so a link whose target is gone still counts as
    // existing. The answer is handed to the atomic write.
    bool const existed = fs::exists(fs::symlink_status(target, error));
    if (auto written = repository::fs_utils::atomic_write_text(target, document, existed); !written)
    {
        return make_error(written.error().kind, state::display_error(written.error()));
    }
    return {};
}

} // namespace table_export
