// The table half of repository::import: the self-contained reader of CSV, TSV and HTML tables, the
// header mapping, the records built from rows, their duplicate keys and the copies of the covers and
// transcripts that rows name.

#include <algorithm>
#include <array>
#include <charconv>
#include <set>
#include <system_error>

#include <sys/stat.h>

#include "base/ascii.hpp"
#include "base/url.hpp"
#include "downloader/douyin.hpp"
#include "repository/fs_utils.hpp"
#include "repository/import.hpp"
#include "repository/paths.hpp"
#include "repository/records.hpp"
#include "repository/relink.hpp"
#include "repository/relink_keys.hpp"
#include "runtime/control_center.hpp"
#include "state/error_text.hpp"
#include "state/text.hpp"
#include "state/time_text.hpp"

namespace repository::import
{

namespace fs = std::filesystem;

namespace
{

// Gives the extension in lower case without its dot, so "a.PNG" yields "png". File names are raw
// bytes, and an extension that is not UTF-8 comes back empty, as if the file had none.
std::string extension_lower(fs::path const& path)
{
    std::string ext = path.extension().native();
    if (!ext.empty() && ext.front() == '.')
    {
        ext.erase(0, 1);
    }
    if (!state::is_valid_utf8(ext))
    {
        return {};
    }
    return ascii::to_lower(ext);
}

// Replaces in place, from left to right. The search resumes after the inserted text, so a
// replacement that contains `from` is not replaced again. `from` must not be empty, because an
// empty pattern is found at each position and the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to)
{
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    {
        text.replace(at, from.size(), to);
    }
}

// Turns the inside of a cell into plain text in a fixed order. The three br spellings become line
// breaks first, since the tag loop would drop them. Entities are decoded last, so that a "<"
// written as an entity is not taken for the start of a tag.
std::string html_cell_text(std::string_view raw)
{
    std::string text(raw);
    replace_all(text, "<br>", "\n");
    replace_all(text, "<br/>", "\n");
    replace_all(text, "<br />", "\n");
    std::string stripped;
    bool in_tag = false;
    for (char const c : text)
    {
        if (in_tag)
        {
            in_tag = c != '>';
            continue;
        }
        if (c == '<')
        {
            in_tag = true;
            continue;
        }
        if (c != '>')
        {
            stripped += c;
        }
    }
    return std::string(state::trim(downloader::douyin::html_unescape_basic(stripped)));
}

using Rows = std::vector<std::vector<std::string>>;

// Finds tags in a lower-cased copy but cuts cells from the original text, so cells keep their
// case. This works because ASCII lower-casing changes no length and an offset in one string fits
// the other. Markup that breaks off in the middle of a row ends the scan, and the rows gathered
// until then are returned.
Rows html_rows(std::string_view text)
{
    std::string const lower = ascii::to_lower(text);
    Rows rows;
    std::size_t at = 0;
    for (;;)
    {
        std::size_t const open = lower.find("<tr", at);
        if (open == std::string::npos)
        {
            break;
        }
        auto const [found, inner_start] = html_tag_end(lower, open);
        if (!found)
        {
            break;
        }
        std::size_t const close = lower.find("</tr>", inner_start);
        if (close == std::string::npos)
        {
            break;
        }
        std::vector<std::string> cells;
        std::size_t cell_at = inner_start;
        while (cell_at < close)
        {
            std::size_t const td = lower.find("<td", cell_at);
            std::size_t const th = lower.find("<th", cell_at);
            // npos is the largest size_t, so the minimum picks whichever tag exists: with no td
            // and a th at 40 the result is 40. It is npos only when neither is left.
            std::size_t const start = std::min(td, th);
            // A cell that opens at or after the row's end belongs to a later row.
            if (start == std::string::npos || start >= close)
            {
                break;
            }
            bool const is_td = start == td;
            auto const [tag_found, content_start] = html_tag_end(lower, start);
            if (!tag_found)
            {
                break;
            }
            // The closing tag must match the kind that opened the cell, because a row may mix th
            // and td.
            std::size_t const end = lower.find(is_td ? "</td>" : "</th>", content_start);
            if (end == std::string::npos)
            {
                break;
            }
            cells.push_back(html_cell_text(text.substr(content_start, end - content_start)));
            // Both closing tags are five characters long, so one step fits either kind.
            cell_at = end + 5;
        }
        // A row without cells adds nothing, so the header row, which the caller takes from the
        // front, is the first row that has a cell.
        if (!cells.empty())
        {
            rows.push_back(std::move(cells));
        }
        at = close + 5;
    }
    return rows;
}

// Reads delimited text in one pass. `quoted` says whether delimiters and line ends are plain text
// at this point, and `pending` whether anything was seen since the last row ended. Quotes may open
// and close anywhere in a field and are not kept themselves.
Rows text_rows(std::string_view text, char delimiter)
{
    std::size_t at = 0;
    // A byte order mark left in place would become part of the first header, which would then
    // match no known name. The loop also takes repeated marks.
    while (text.substr(at).starts_with("\xEF\xBB\xBF"))
    {
        at += 3;
    }
    Rows rows;
    std::vector<std::string> row;
    std::string field;
    bool quoted = false;
    bool pending = false;
    auto end_field = [&]
    {
        // Trimming happens after the quotes are gone, so outer blanks are lost even when they were
        // quoted.
        row.emplace_back(state::trim(field));
        field.clear();
    };
    auto end_row = [&]
    {
        end_field();
        // Rows whose cells are empty are dropped here, which covers blank lines and lines such as
        // ",,".
        if (std::any_of(row.begin(), row.end(), [](std::string const& cell) { return !cell.empty(); }))
        {
            rows.push_back(std::move(row));
        }
        // The row may just have been moved from. Clearing it puts it back into a known state
        // before it is filled again.
        row.clear();
        pending = false;
    };
    for (; at < text.size(); ++at)
    {
        char const c = text[at];
        if (c == '"')
        {
            pending = true;
            // Inside quotes a doubled quote stands for one: `"a""b"` gives a"b. An empty field
            // `""` does not come this way, because its first quote only opens the field and its
            // second closes it.
            if (quoted && at + 1 < text.size() && text[at + 1] == '"')
            {
                field += '"';
                ++at;
            }
            else
            {
                quoted = !quoted;
            }
            continue;
        }
        if (!quoted && c == delimiter)
        {
            end_field();
            pending = true;
            continue;
        }
        if (!quoted && (c == '\n' || c == '\r'))
        {
            // CR LF counts as one line end, and a lone CR or a lone LF ends a row too.
            if (c == '\r' && at + 1 < text.size() && text[at + 1] == '\n')
            {
                ++at;
            }
            end_row();
            continue;
        }
        field += c;
        pending = true;
    }
    // The last line may lack a line end. After "a," at the end of the text the field is empty, yet
    // the row already holds "a" and must still be written.
    if (pending || !field.empty() || !row.empty())
    {
        end_row();
    }
    return rows;
}

// Accepts an optional sign followed by ASCII digits and nothing else, so "+12" gives 12, while
// "1,234", "3.5" and "+-5" give nothing rather than a partial number.
std::optional<std::int64_t> whole_number(std::string_view text)
{
    if (text.empty())
    {
        return std::nullopt;
    }
    std::string_view digits = text;
    bool negative = false;
    if (digits.front() == '+' || digits.front() == '-')
    {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    {
        return std::nullopt;
    }
    // from_chars does not accept a leading "+", so the sign is taken off and only a minus is put
    // back. Parsing with the minus attached lets the smallest 64-bit value through, whose digits
    // alone would overflow.
    std::string const signed_text = (negative ? "-" : "") + std::string(digits);
    std::int64_t value = 0;
    auto const [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
    // A value outside the 64-bit range is reported through `ec` and yields nothing.
    if (ec != std::errc() || end != signed_text.data() + signed_text.size())
    {
        return std::nullopt;
    }
    return value;
}

// One record field and the header spellings that lead to it.
struct FieldNames
{
    std::string_view field;
    // Compared for equality with a header already passed through normalize_compare_text, so a new
    // spelling must be entered in that normalised form or it will not match.
    std::vector<std::string_view> names;
};

// The field strings are the keys that video_from_table_row looks up through the mapping. Renaming
// one here without the matching cell() call leaves that field empty. The table is built once, at
// the first call.
std::vector<FieldNames> const& field_names()
{
    static std::vector<FieldNames> const table{
        {"fileName", {"文件名", "文件名称", "file", "filename", "file_name"}},
        {"title", {"标题", "title", "originaltitle", "original_title"}},
        {"platform", {"平台", "平台名称", "platform"}},
        {"authorNickname", {"作者", "作者昵称", "author", "nickname", "authornickname"}},
        {"sourceLink", {"链接", "原链接", "下载链接", "url", "source", "sourcelink", "sharelink"}},
        {"publishTime", {"发布时间", "publishtime", "publish_time"}},
        {"publishText", {"文案", "发布文案", "publishtext", "publish_text"}},
        {"downloadTime", {"下载时间", "downloadtime", "download_time"}},
        {"duration", {"时长", "视频时长", "duration", "durationtext", "durationseconds"}},
        {"fileSize", {"文件大小", "filesize", "filesizebytes"}},
        {"resolution", {"分辨率", "视频分辨率", "resolution", "resolutiontext"}},
        {"transcriptText", {"文稿", "转写文稿", "视频语音识别文稿内容", "transcript", "transcripttext"}},
        {"downloadedVideoPath", {"本地视频", "视频路径", "本地视频超链接", "videopath", "downloadedvideopath"}},
        {"coverPath", {"封面图", "封面路径", "cover", "coverpath", "coverimagepath"}},
        {"firstFramePath", {"视频首帧", "首帧路径", "firstframe", "firstframepath"}},
        {"remark", {"备注", "remark"}},
        {"contentType", {"类型", "type", "contenttype"}},
        {"playCount", {"播放量", "playcount"}},
        {"likeCount", {"点赞", "点赞数", "likecount"}},
        {"commentCount", {"评论", "评论数", "commentcount"}},
        {"shareCount", {"分享", "分享数", "sharecount"}},
        {"favoriteCount", {"收藏", "收藏数", "favoritecount"}},
    };
    return table;
}

// An empty cell becomes an absent field, so that later code need not tell "empty" from "not
// given".
std::optional<std::string> non_empty(std::string text)
{
    if (text.empty())
    {
        return std::nullopt;
    }
    return text;
}

// Checks the first bytes against the format the extension claims. An extension not handled here is
// refused, however good the content is.
bool has_image_signature(std::string_view ext, std::string_view head)
{
    if (ext == "jpg" || ext == "jpeg")
    {
        return head.starts_with("\xFF\xD8\xFF");
    }
    if (ext == "png")
    {
        return head.starts_with("\x89PNG\r\n\x1A\n");
    }
    if (ext == "webp")
    {
        // The length is tested first because substr throws when its start lies past the end. The
        // four bytes after "RIFF" are the container's size and vary from file to file.
        return head.size() >= 12 && head.starts_with("RIFF") && head.substr(8, 4) == "WEBP";
    }
    return false;
}

// A regular file of at most `cap` bytes; its content, or nothing.
// A table cell may name any file, through any link: only a regular file of bounded size outside the
// system's folders is read, and the checks are made on what the name leads to.
std::optional<std::string> bounded_regular_content(fs::path const& path, std::uint64_t cap)
{
    std::error_code error;
    // Canonicalising needs an existing path, so a missing file ends here as well. The resolved
    // path is both the one checked and the one read, so a link cannot present one place to the
    // check and another to the read.
    fs::path const resolved = fs::canonical(path, error);
    if (error || paths::names_system_place(resolved))
    {
        return std::nullopt;
    }
    int failed = 0;
    return fs_utils::read_whole_file(resolved, failed, cap);
}

// What a table may name as a record's text: the kinds the library keeps transcripts in.
bool is_transcript_kind(fs::path const& path)
{
    std::string const ext = extension_lower(path);
    return ext == "txt" || ext == "md" || ext == "srt";
}

// Text for records and warnings; a path as raw bytes need not be UTF-8.
std::string lossy(fs::path const& path)
{
    return url::utf8_lossy(path.native());
}

} // namespace

std::pair<bool, std::size_t> html_tag_end(std::string_view text, std::size_t position)
{
    std::size_t const at = text.find('>', position);
    if (at == std::string_view::npos)
    {
        return {false, position};
    }
    return {true, at + 1};
}

// Chooses a reader by extension or content, takes the first row as the header and keys the other
// rows by header text. Two columns with the same header share one key, and the right one's cell
// stays.
Result<ParsedTable> parse_table_text(std::string_view text, std::string_view extension)
{
    ParsedTable table;
    Rows rows;
    // Any text containing "<table" is read as HTML whatever its extension. The extension tests
    // come first and spare lower-casing the whole text when they already decide.
    if (extension == "html" || extension == "htm" || extension == "xls" ||
        ascii::to_lower(text).find("<table") != std::string::npos)
    {
        table.delimiter = "html";
        rows = html_rows(text);
    }
    else
    {
        char delimiter = ',';
        if (extension == "tsv")
        {
            delimiter = '\t';
        }
        else
        {
            std::string_view line = text.substr(0, text.find('\n'));
            if (line.ends_with('\r'))
            {
                line.remove_suffix(1);
            }
            // Only the first line is counted, and tabs must outnumber commas. Two tabs and one
            // comma give tab; a tie, including a single column with neither, gives comma.
            auto const commas = std::count(line.begin(), line.end(), ',');
            auto const tabs = std::count(line.begin(), line.end(), '\t');
            delimiter = tabs > commas ? '\t' : ',';
        }
        table.delimiter = delimiter == '\t' ? "tab" : "comma";
        rows = text_rows(text, delimiter);
    }
    if (rows.empty())
    {
        return make_error(ErrorKind::Invalid, std::string(TableEmptyText));
    }
    table.columns = rows.front();
    if (table.columns.empty())
    {
        return make_error(ErrorKind::Invalid, std::string(TableHeaderMissingText));
    }
    for (std::size_t r = 1; r < rows.size(); ++r)
    {
        auto const& cells = rows[r];
        // text_rows has already dropped rows of empty cells, but html_rows keeps a row made of
        // empty td elements, so the test is needed for HTML.
        if (std::all_of(cells.begin(), cells.end(), [](std::string const& cell) { return state::is_blank(cell); }))
        {
            continue;
        }
        TableRow row;
        for (std::size_t c = 0; c < table.columns.size(); ++c)
        {
            // Each row gets a key for each column. With three columns, a row of two cells gets an
            // empty third, and the fourth cell of a longer row is left out.
            row[table.columns[c]] = c < cells.size() ? cells[c] : std::string();
        }
        table.rows.push_back(std::move(row));
    }
    return table;
}

Result<ParsedTable> parse_table_file_with_columns(fs::path const& path)
{
    // A failing stat is not reported here: the read that follows fails in its own way and supplies
    // the error text. A file of exactly the cap is still accepted.
    struct stat info
    {
    };
    // The same cap as the library reader: a table is read whole, so its size bounds the memory used.
    if (::stat(path.c_str(), &info) == 0 && static_cast<std::uint64_t>(info.st_size) > MaxTableFileBytes)
    {
        return make_error(ErrorKind::Invalid, std::string(TableTooLargeText));
    }
    auto content = fs_utils::read_whole_file(path);
    if (!content)
    {
        return content.error();
    }
    // Checked once for the whole file, before the text is cut into the headers and cells that end
    // up in records.
    if (!state::is_valid_utf8(content.value()))
    {
        return make_error(ErrorKind::Invalid, "表格文件不是有效的 UTF-8 文本");
    }
    return parse_table_text(content.value(), extension_lower(path));
}

// Maps each known field to the header as the file spells it, since the rows are keyed by that
// spelling. Headers that match no name are left out, and video_from_table_row keeps their cells as
// extra fields.
TableMapping detect_table_mapping(std::vector<std::string> const& columns)
{
    TableMapping mapping;
    for (auto const& column : columns)
    {
        std::string const compare = paths::normalize_compare_text(std::string_view(column));
        for (auto const& entry : field_names())
        {
            if (std::find(entry.names.begin(), entry.names.end(), compare) != entry.names.end())
            {
                // When two columns match one field the later one wins: with "标题" followed by
                // "title", the title is read from "title", and the cells of "标题" go to the extra
                // fields.
                mapping[std::string(entry.field)] = column;
                break;
            }
        }
    }
    return mapping;
}

// Builds a fresh record with a new id from one row. A field without a mapping, or whose header is
// not in the row, reads as empty. Nothing is rejected here: is_valid_import_video judges the
// result.
state::VideoItem video_from_table_row(TableRow const& row, TableMapping const& mapping, state::Clock const& clock)
{
    auto cell = [&](std::string_view field) -> std::string
    {
        auto const mapped = mapping.find(field);
        if (mapped == mapping.end())
        {
            return {};
        }
        auto const value = row.find(mapped->second);
        return value == row.end() ? std::string() : std::string(state::trim(value->second));
    };
    state::VideoItem record;
    record.id = uuid::new_v4();
    record.sequence_date = state::current_date_text(clock);
    record.sequence_number = 0;
    record.deleted = false;
    record.file_name = cell("fileName");
    record.platform = cell("platform");
    record.title = non_empty(cell("title"));
    record.original_title = record.title;
    record.source_link = non_empty(cell("sourceLink"));
    // One link cell fills the three link fields; video_dedupe_keys folds equal ones into a single
    // key.
    record.share_link = record.source_link;
    record.link = record.source_link;
    record.post_cover_path = non_empty(cell("coverPath"));
    // Path and address start out equal, and migrate_cover_for_imported_video relies on such a
    // match to clear both when it refuses the file.
    record.post_cover_url = record.post_cover_path;
    std::string const duration = cell("duration");
    record.duration_text = non_empty(duration);
    record.duration_seconds = control_center::duration_text_to_seconds(duration);
    record.author_nickname = non_empty(cell("authorNickname"));
    record.publish_time = non_empty(cell("publishTime"));
    record.download_time = non_empty(cell("downloadTime"));
    record.publish_text = non_empty(cell("publishText"));
    record.transcript_text = non_empty(cell("transcriptText"));
    record.resolution_text = non_empty(cell("resolution"));
    // Only the text is taken over. file_size_bytes is not set here, so the size-based keys of
    // video_dedupe_keys need a size from elsewhere.
    record.file_size_text = non_empty(cell("fileSize"));
    record.video_first_frame_path = non_empty(cell("firstFramePath"));
    record.downloaded_video_path = non_empty(cell("downloadedVideoPath"));
    record.content_type = non_empty(cell("contentType"));
    record.remark = non_empty(cell("remark"));
    record.play_count = whole_number(cell("playCount"));
    record.like_count = whole_number(cell("likeCount"));
    record.comment_count = whole_number(cell("commentCount"));
    record.share_count = whole_number(cell("shareCount"));
    record.favorite_count = whole_number(cell("favoriteCount"));
    record.download_status = "completed";
    record.transcription_status = "pending";
    record.ocr_status = "pending";
    std::set<std::string, std::less<>> mapped_headers;
    for (auto const& [field, header] : mapping)
    {
        mapped_headers.insert(header);
    }
    // Non-blank cells of unmapped columns are kept under their header. Other code here depends on
    // it: a column headed "bvid" or "awemeId" feeds the duplicate keys, and "transcriptPath" names
    // the transcript to copy.
    for (auto const& [header, value] : row)
    {
        std::string_view const trimmed = state::trim(value);
        if (!mapped_headers.contains(header) && !trimmed.empty())
        {
            record.extra_fields[header] = std::string(trimmed);
        }
    }
    return record;
}

// One non-blank value among file name, title, video path and links is enough. A row with only an
// author or counters has nothing to identify a video by.
bool is_valid_import_video(state::VideoItem const& record)
{
    auto present = [](std::optional<std::string> const& text) { return text && !state::is_blank(*text); };
    return !state::is_blank(record.file_name) || present(record.title) || present(record.downloaded_video_path) ||
           present(record.source_link) || present(record.share_link) || present(record.link);
}

// Builds keys of several strengths; records that share a key agree in that key's parts. Each key
// has a prefix naming its kind, so a title cannot collide with a link. The set removes repeats and
// returns the keys sorted.
std::vector<std::string> video_dedupe_keys(state::VideoItem const& record)
{
    std::set<std::string> keys;
    auto link_key = [&](std::string_view text)
    {
        std::string normalized = records::normalized_link_for_dedupe(text);
        // Without this test, records lacking a link would share the bare key "link:" and look like
        // duplicates of each other.
        if (!normalized.empty())
        {
            keys.insert("link:" + normalized);
        }
    };
    for (auto const* text : {&record.source_link, &record.share_link, &record.link})
    {
        if (*text)
        {
            link_key(**text);
        }
    }
    // Platform ids kept as extra fields go through the same normaliser and share the "link:"
    // prefix with real links.
    for (std::string_view key : {"originalLink", "original_link", "awemeId", "bvid", "noteId", "objectId"})
    {
        link_key(records::extra_field_text(record, key));
    }
    auto norm = [](std::optional<std::string> const& text)
    { return records::normalized_dedupe_text(text.value_or(std::string())); };
    std::string const name = records::normalized_dedupe_text(record.file_name);
    std::string stem = fs::path(record.file_name).stem().native();
    // The stem of a UTF-8 name is checked again before normalising; an invalid one is emptied,
    // which switches off the stem key below.
    if (!state::is_valid_utf8(stem))
    {
        stem.clear();
    }
    stem = records::normalized_dedupe_text(stem);
    // A name alone makes no key, because unrelated videos often share one; it counts only together
    // with a size or a duration.
    if (!name.empty() && record.file_size_bytes)
    {
        keys.insert("file-size:" + name + ":" + std::to_string(*record.file_size_bytes));
    }
    if (!name.empty() && record.duration_seconds)
    {
        keys.insert("file-duration:" + name + ":" + std::to_string(*record.duration_seconds));
    }
    // Leaving out the extension lets "clip.mp4" and "clip.mov" of equal size share a key.
    if (!stem.empty() && record.file_size_bytes)
    {
        keys.insert("stem-size:" + stem + ":" + std::to_string(*record.file_size_bytes));
    }
    std::string const title = norm(record.title);
    std::string const platform = records::normalized_dedupe_text(record.platform);
    std::string const author = norm(record.author_nickname);
    std::string const publish = norm(record.publish_time);
    // Title "a", platform "b" and author "c" give "title-platform:a:b" and
    // "author-title-platform:c:a:b". Without a platform neither is made.
    if (!title.empty() && !platform.empty())
    {
        keys.insert("title-platform:" + title + ":" + platform);
        if (!author.empty())
        {
            keys.insert("author-title-platform:" + author + ":" + title + ":" + platform);
        }
    }
    if (!author.empty() && !publish.empty() && !platform.empty())
    {
        keys.insert("author-publish-platform:" + author + ":" + publish + ":" + platform);
    }
    return {keys.begin(), keys.end()};
}

std::optional<std::string> checked_cover_content(fs::path const& path)
{
    if (!relink::is_image_path(path))
    {
        return std::nullopt;
    }
    auto content = bounded_regular_content(path, MaxTableCoverBytes);
    // The bytes are held against the extension of the given name, so a PNG file named ".jpg" is
    // refused. Sixteen bytes cover the longest signature tested, the twelve of WebP.
    if (!content || !has_image_signature(extension_lower(path), std::string_view(*content).substr(0, 16)))
    {
        return std::nullopt;
    }
    return content;
}

std::optional<std::string> checked_transcript_content(fs::path const& path)
{
    std::error_code error;
    // Both the given name and the file it resolves to must be of a transcript kind, so a
    // "notes.txt" that links to another kind is refused. `error` is read last because the
    // canonical call before it sets it.
    if (!is_transcript_kind(path) || !is_transcript_kind(fs::canonical(path, error)) || error)
    {
        return std::nullopt;
    }
    auto content = bounded_regular_content(path, MaxTableTranscriptBytes);
    if (!content || !state::is_valid_utf8(*content))
    {
        return std::nullopt;
    }
    return content;
}

void migrate_cover_for_imported_video(state::VideoItem& record,
                                      fs::path const& root,
                                      fs::path const& covers_folder,
                                      TableImportResult& result)
{
    // A copy, not a reference: the warnings and the comparison in `refuse` still need the original
    // text while the record's fields are being reset.
    std::optional<std::string> const text = record.post_cover_path ? record.post_cover_path : record.post_cover_url;
    if (!text)
    {
        return;
    }
    fs::path const cover = relink::normalize_local_path_input(*text);
    std::error_code ec;
    // A missing file is counted and warned about, but the record keeps the cell's text; only a
    // refused or uncopied file clears it.
    if (!fs::is_regular_file(cover, ec))
    {
        ++result.asset_failures;
        result.warnings.push_back("封面不存在：" + *text);
        return;
    }
    auto refuse = [&]
    {
        ++result.asset_failures;
        result.warnings.push_back("封面复制失败：" + lossy(cover));
        // The cell named a file that was not taken: nothing of it stays in the record.
        if (record.post_cover_url == record.post_cover_path || record.post_cover_url == text)
        {
            record.post_cover_url.reset();
        }
        // Reset after the address, because the comparison above still reads this field.
        record.post_cover_path.reset();
    };
    // A table cell may name any file: only a real image of bounded size is taken into the library.
    std::string const ext = extension_lower(cover);
    if (!checked_cover_content(cover))
    {
        return refuse();
    }
    // The cover is named after the video where possible: video "/v/abc.mp4" and cover "x.PNG" give
    // "abc.PNG". The record's file name comes next, then the fixed word "cover".
    std::string stem;
    if (record.downloaded_video_path)
    {
        stem = fs::path(*record.downloaded_video_path).stem().native();
    }
    if (stem.empty() || !state::is_valid_utf8(stem))
    {
        stem = fs::path(record.file_name).stem().native();
    }
    if (stem.empty() || !state::is_valid_utf8(stem))
    {
        stem = "cover";
    }
    bool created = false;
    auto copied = copy_asset_file(root, covers_folder, stem + "." + (ext.empty() ? std::string("jpg") : cover.extension().native().substr(1)), cover, &created);
    if (!copied)
    {
        return refuse();
    }
    // A reused file may already serve another record. Listing it would let a caller that drops
    // this record delete it.
    if (created)
    {
        result.created.push_back(*copied);
    }
    record.post_cover_path = lossy(*copied);
    record.post_cover_url = record.post_cover_path;
    ++result.covers_copied;
}

void migrate_transcript_for_imported_video(state::VideoItem& record,
                                           fs::path const& root,
                                           fs::path const& video_folder,
                                           TableImportResult& result)
{
    // The record's own path comes first. The extra field is the way in for a table column, as the
    // header names include no transcript path.
    std::string text = record.transcript_path.value_or(std::string());
    if (text.empty())
    {
        text = records::extra_field_text(record, "transcriptPath");
    }
    if (text.empty())
    {
        return;
    }
    fs::path const source = relink::normalize_local_path_input(text);
    std::error_code ec;
    if (!fs::exists(source, ec))
    {
        ++result.asset_failures;
        result.warnings.push_back("文稿不存在：" + text);
        return;
    }
    auto const content = checked_transcript_content(source);
    if (!content)
    {
        // Refused (not a transcript kind, a system file, too large, not UTF-8): the field stays empty.
        ++result.asset_failures;
        result.warnings.push_back("文稿复制失败：" + lossy(source));
        record.transcript_path.reset();
        // The path may have come from either place, so both are emptied; otherwise the refused
        // name would live on in the extra fields.
        if (auto const named = record.extra_fields.find("transcriptPath"); named != record.extra_fields.end())
        {
            record.extra_fields.erase(named);
        }
        return;
    }
    std::string name = source.filename().native();
    if (!state::is_valid_utf8(name))
    {
        name = "transcript.txt";
    }
    // Takes a free name in the video's folder, so an existing text there is not overwritten.
    auto target = records::unique_file_path(video_folder, name);
    if (!target)
    {
        ++result.asset_failures;
        result.warnings.push_back("文稿迁移失败：" + target.error().message);
        return;
    }
    // The checked content is what is written, so a file swapped after the check is never copied.
    if (auto written = fs_utils::library_write_text(root, target.value(), *content); !written)
    {
        ++result.asset_failures;
        result.warnings.push_back("文稿复制失败：" + lossy(source));
        return;
    }
    // Unlike a cover, a transcript is written to a new file each time, so it is listed without a
    // condition, and only once the write has succeeded.
    result.created.push_back(target.value());
    std::string const target_text = lossy(target.value());
    record.transcript_path = target_text;
    relink::set_video_extra_field(record, hidden_keys::TranscriptTextPath, target_text);
    // The file's text replaces what the table's transcript cell held, but a blank file leaves that
    // cell's text in place.
    if (!state::is_blank(*content))
    {
        record.transcript_text = *content;
    }
    ++result.transcripts_copied;
}

} // namespace repository::import
