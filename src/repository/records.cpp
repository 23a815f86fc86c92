/*
 * Makes video records from finished downloads and tells whether two records, or a file and a
 * record, stand for the same video. Records come from a file with optional enrichment or from a
 * download task, with blank values replaced by the next best source. Comparison works on
 * normalised texts: links go through normalized_link_for_dedupe, local paths through path_key, and
 * names, titles and authors through normalized_dedupe_text. The duplicate tests run from the
 * strongest evidence to the weakest and accept the first match. VideoKeys keeps path keys by their
 * source text, because making one asks the file system.
 */
#include "repository/records.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <system_error>

#include "base/ascii.hpp"
#include "base/url.hpp"
#include "downloader/metadata.hpp"
#include "downloader/platform.hpp"
#include "repository/paths.hpp"
#include "repository/relink.hpp"
#include "repository/relink_keys.hpp"
#include "state/error_text.hpp"
#include "state/text.hpp"

namespace fs = std::filesystem;

namespace repository::records
{

namespace
{

// Any difference after the lossy conversion means the bytes were not valid UTF-8. Callers then
// take their fallback instead of storing a name with replacement characters in it.
[[nodiscard]] std::optional<std::string> utf8_text(std::string const& bytes)
{
    auto const lossy = url::utf8_lossy(bytes);
    if (lossy != bytes)
    {
        return std::nullopt;
    }
    return lossy;
}

constexpr std::string_view SecurePrefix = "https://";
constexpr std::string_view PlainPrefix = "http://";
constexpr std::string_view WebHostPrefix = "www.";

// The value when present and not blank.
[[nodiscard]] std::optional<std::string> non_blank(std::optional<std::string> const& value)
{
    if (value && !state::is_blank(*value))
    {
        return value;
    }
    return std::nullopt;
}

// Blank counts as missing on both sides, so the result is either a text with content or absent,
// never an empty string. The chosen text is returned untrimmed.
[[nodiscard]] std::optional<std::string> first_of(std::optional<std::string> const& first,
                                                  std::optional<std::string> const& second)
{
    if (auto chosen = non_blank(first))
    {
        return chosen;
    }
    return non_blank(second);
}

// An unreadable or missing file gives no size rather than 0, so the size comparison between
// records skips it.
[[nodiscard]] std::optional<std::int64_t> file_length(fs::path const& path)
{
    std::error_code error;
    auto const size = fs::file_size(path, error);
    if (error)
    {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(size);
}

// The fallback serves a path without a last component, such as "clips/", and a name that is not
// valid UTF-8.
[[nodiscard]] std::string file_name_or(fs::path const& path, std::string_view fallback)
{
    auto const name = path.filename().string();
    if (!name.empty())
    {
        if (auto text = utf8_text(name))
        {
            return *text;
        }
    }
    return std::string(fallback);
}

// The search goes on from the place of the cut, so repeats standing directly behind one another
// are all removed.
void erase_all(std::string& text, std::string_view needle)
{
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at))
    {
        text.erase(at, needle.size());
    }
}

// Unlike the compare text of paths, this turns a lone "/" into an empty text, which same_non_empty
// then refuses to match.
void drop_trailing_slashes(std::string& text)
{
    while (!text.empty() && text.back() == '/')
    {
        text.pop_back();
    }
}

// A stem that is not valid UTF-8 comes back empty, so it can't make two records look alike.
[[nodiscard]] std::string stem_text(std::string const& file_name)
{
    fs::path const name(file_name);
    if (!name.has_stem())
    {
        return {};
    }
    return utf8_text(name.stem().string()).value_or(std::string());
}

// Days since 1970-01-01 to the proleptic Gregorian date.
void civil_from_days(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day)
{
    // Moves day 0 to 0000-03-01. With years starting in March the leap day is the last day of a
    // year, so it shifts no month start.
    days += 719468;
    // An era is 400 years, or 146097 days. The subtraction makes the division round down for
    // negative days; the caller here passes none.
    std::int64_t const era = (days >= 0 ? days : days - 146096) / 146097;
    auto const doe = static_cast<unsigned>(days - era * 146097);
    // The year within the era, from 0 to 399, corrected for leap days. For 1970-01-01, days is
    // 719468, era 4, doe 135080 and yoe 369, which gives the March-based year 1969.
    unsigned const yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t const y = static_cast<std::int64_t>(yoe) + era * 400;
    unsigned const doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0. In the example doy is 306 and mp is 10, which is January;
    // January and February belong to the next calendar year, so 1969 becomes 1970.
    unsigned const mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    year = y + (month <= 2 ? 1 : 0);
}

// All keys of a record share one set, so the share link of one record can match the source link of
// another. Texts that normalise to nothing are left out, or two records without links would match.
[[nodiscard]] std::set<std::string> link_keys(state::VideoItem const& record)
{
    std::set<std::string> keys;
    auto const add = [&](std::string_view text)
    {
        if (auto key = normalized_link_for_dedupe(text); !key.empty())
        {
            keys.insert(std::move(key));
        }
    };
    for (auto const* field : {&record.source_link, &record.share_link, &record.link})
    {
        if (*field)
        {
            add(**field);
        }
    }
    // Platform ids take the same route as links. Both records are treated alike, so equal ids give
    // equal keys.
    for (auto const key : {"originalLink", "original_link", "awemeId", "bvid", "noteId", "objectId"})
    {
        add(extra_field_text(record, key));
    }
    return keys;
}

// Two missing values say nothing about a shared origin, so empty texts never count as equal.
[[nodiscard]] bool same_non_empty(std::string const& a, std::string const& b)
{
    return !a.empty() && a == b;
}

[[nodiscard]] std::string dedupe_of(std::optional<std::string> const& text)
{
    return normalized_dedupe_text(text.value_or(std::string()));
}

// The id is used only when the nickname is absent. With neither, the empty text matches nothing.
[[nodiscard]] std::string author_of(state::VideoItem const& record)
{
    if (record.author_nickname)
    {
        return *record.author_nickname;
    }
    return record.author_id.value_or(std::string());
}

// Each text of the record that video_exists compares, web addresses and blank texts left out.
template <typename Visit>
bool any_video_text(state::VideoItem const& record, Visit const& visit)
{
    auto const local = [&](std::optional<std::string> const& text)
    {
        return text && !state::is_blank(*text) && !text->starts_with(PlainPrefix) &&
               !text->starts_with(SecurePrefix) && visit(*text);
    };
    // The first visit that returns true ends the walk; a visitor that must see every text has to
    // return false each time.
    return local(record.downloaded_video_path) || local(record.source_link) || local(record.link) ||
           local(record.share_link) || local(relink::video_extra_field(record, hidden_keys::RepositoryOriginalVideoPath));
}

} // namespace

bool is_video_path(fs::path const& path)
{
    return is_video_file_name(path.filename().native());
}

bool is_video_file_name(std::string_view name)
{
    // The extension as the path library splits it: after the last dot, none for a leading dot only.
    auto const dot = name.rfind('.');
    // "clip" has no extension and ".mp4" is a hidden file without one, so neither counts as a
    // video.
    if (dot == std::string_view::npos || dot == 0 || name == "..")
    {
        return false;
    }
    std::string_view const ext = name.substr(dot + 1);
    // Every accepted extension has three letters. Adding one of another length to the list below
    // needs a change here too.
    if (ext.size() != 3)
    {
        return false;
    }
    std::string const lower = ascii::to_lower(ext);
    return lower == "mp4" || lower == "mov" || lower == "m4v" || lower == "mkv" || lower == "avi";
}

// The key under which two spellings of one local path meet. It asks the file system on each call,
// so the key of the same text can change when files or links do.
std::string path_key(std::string_view path_text)
{
    auto const normalized = relink::normalize_local_path_input(path_text);
    std::error_code error;
    // Resolving links and dots works only for an existing path. A missing file keeps its
    // normalised text as the key, so records of deleted files can still be compared.
    auto const canonical = fs::canonical(normalized, error);
    auto const& chosen = error ? normalized : canonical;
    // The explicit view picks the text overload; a string would convert to a path just as well.
    return paths::normalize_compare_text(std::string_view(url::utf8_lossy(chosen.string())));
}

// Finds a free name but creates only the folder, not the file. If "clip.mp4" is taken,
// "clip-2.mp4" is tried, then "clip-3.mp4" and so on.
Result<fs::path> unique_file_path(fs::path const& folder, std::string_view file_name)
{
    std::error_code error;
    fs::create_directories(folder, error);
    if (error)
    {
        return make_error(ErrorKind::Io, state::display_error(error));
    }
    fs::path const name(file_name);
    auto stem = name.has_stem() ? utf8_text(name.stem().string()) : std::nullopt;
    auto const base = downloader::metadata::sanitize_name(stem.value_or("video"), "video");
    auto const raw_extension = name.extension().string();
    // The path library keeps the dot in the extension, so "clip." yields just "." and falls to
    // "mp4", as does an extension that is not valid UTF-8.
    auto extension = raw_extension.size() > 1 ? utf8_text(raw_extension.substr(1)) : std::nullopt;
    std::string const ext = extension.value_or("mp4");
    auto candidate = folder / (base + "." + ext);
    // A link holds its name even when it leads nowhere: whoever writes the chosen name would follow it.
    for (std::uint64_t n = 2; fs::exists(fs::symlink_status(candidate, error)); ++n)
    {
        candidate = folder / (base + "-" + std::to_string(n) + "." + ext);
    }
    return candidate;
}

// An absent key and a value that is not a string both give an empty text, so callers need no type
// check.
std::string extra_field_text(state::VideoItem const& record, std::string_view key)
{
    if (auto const it = record.extra_fields.find(key);
        it != record.extra_fields.end() && it->second.is_string())
    {
        return it->second.get<std::string>();
    }
    return {};
}

// Values of the enrichment win over the caller's author, link and platform, which fill the gaps.
// The file should already be in place, as its size is read here.
void add_video_item_record(state::AppState& state,
                           fs::path const& file,
                           std::string_view platform,
                           std::optional<std::string> const& author,
                           std::optional<std::string> const& link,
                           std::optional<downloader::DownloadEnrichment> const& enrichment,
                           state::Clock const& clock)
{
    // Without enrichment an empty one is used, so the fallbacks below apply without a separate
    // branch.
    downloader::DownloadEnrichment const e = enrichment.value_or(downloader::DownloadEnrichment{});
    state::VideoItem record;
    record.duration_seconds = e.duration_seconds;
    record.file_size_bytes = file_length(file);
    record.play_count = e.play_count;
    record.like_count = e.like_count;
    record.comment_count = e.comment_count;
    record.share_count = e.share_count;
    record.favorite_count = e.favorite_count;
    record.sequence_date = state::current_date_text(clock);
    record.file_name = file_name_or(file, "video.mp4");
    record.platform = e.platform.empty() ? std::string(platform) : e.platform;
    record.tags = e.tags;
    auto const first_line =
        e.publish_text ? state::first_non_empty_line(*e.publish_text) : std::optional<std::string>();
    // A title is looked for in the enrichment, then in the first non-empty line of the publish
    // text, then in the file name's stem.
    auto const fallback_title = first_of(first_line, state::file_stem_text(record.file_name));
    record.title = first_of(e.title, fallback_title);
    record.original_title = first_of(e.original_title, fallback_title);
    record.author_nickname = first_of(e.author_nickname, author);
    record.author_id = e.author_id;
    record.author_homepage = e.author_homepage;
    record.source_link = first_of(e.source_link, link);
    record.share_link = first_of(e.share_link, link);
    record.publish_time = e.publish_time;
    record.publish_text = e.publish_text;
    record.download_time = state::now_text(clock);
    record.duration_text = e.duration_text;
    record.resolution_text = e.resolution_text;
    record.file_size_text = first_of(e.file_size_text, downloader::metadata::file_size_text(file));
    record.video_first_frame_path = e.video_first_frame_path;
    record.post_cover_path = e.post_cover_path;
    record.post_cover_url = e.post_cover_url;
    record.downloaded_video_path = url::utf8_lossy(file.string());
    record.link = link;
    record.download_status = "completed";
    record.transcription_status = "pending";
    record.ocr_status = "pending";
    record.id = uuid::new_v4();
    // Taken before the insertion: with three records in the list the new one gets number 4.
    record.sequence_number = static_cast<std::uint32_t>(state.videos.size() + 1);
    // New records go to the front, which moves the place of every existing record by one.
    state.videos.insert(state.videos.begin(), std::move(record));
}

// The file's key is made once, but each local text of each record is resolved on disk until one
// matches. VideoKeys gathers the same texts for repeated lookups.
bool video_exists(state::AppState const& state, fs::path const& file)
{
    auto const key = path_key(url::utf8_lossy(file.string()));
    return std::any_of(state.videos.cbegin(),
                       state.videos.cend(),
                       [&](state::VideoItem const& record)
                       { return any_video_text(record, [&](std::string const& text) { return path_key(text) == key; }); });
}

// With `earlier` given, only texts it doesn't know are resolved on disk.
VideoKeys::VideoKeys(state::AppState const& state, VideoKeys const* earlier)
{
    for (auto const& record : std::as_const(state.videos))
    {
        add(record, earlier);
    }
}

void VideoKeys::add(state::VideoItem const& record, VideoKeys const* earlier)
{
    (void)any_video_text(record,
                         [&](std::string const& text)
                         {
                             // The same text often stands in several fields or records; the map
                             // resolves it once.
                             auto it = text_keys_.find(text);
                             if (it == text_keys_.end())
                             {
                                 std::optional<std::string> key;
                                 if (earlier != nullptr)
                                 {
                                     if (auto const known = earlier->text_keys_.find(text);
                                         known != earlier->text_keys_.end())
                                     {
                                         // The key is taken as it was found then, without looking
                                         // at the disk again.
                                         key = known->second;
                                     }
                                 }
                                 it = text_keys_.emplace(text, key ? std::move(*key) : path_key(text)).first;
                             }
                             keys_.insert(it->second);
                             return false; // every text counts
                         });
}

// Gives the time at UTC+8 whatever the local time zone. 1700000000 becomes "2023-11-15 06:13:20".
std::string publish_time_text(double unix_seconds)
{
    double const whole = std::trunc(unix_seconds);
    constexpr double Limit = 9.0e15; // far beyond any date; keeps the conversion defined
    // NaN and infinities count as 0, since converting them to an integer is undefined; they print
    // as "1970-01-01 08:00:00".
    std::int64_t seconds =
        std::isfinite(whole) ? static_cast<std::int64_t>(std::clamp(whole, -Limit, Limit)) : 0;
    seconds += 8 * 3600;
    // The floor is applied after the shift: -3600 still gives 07:00:00 on 1970-01-01, while
    // anything before that day's start becomes 00:00:00. It also keeps the remainders below from
    // going negative.
    seconds = std::max<std::int64_t>(seconds, 0);
    std::int64_t year = 0;
    unsigned month = 0;
    unsigned day = 0;
    civil_from_days(seconds / 86400, year, month, day);
    auto const in_day = seconds % 86400;
    // At the upper limit the year has nine digits, so the text stays well within the buffer.
    char buffer[64];
    std::snprintf(buffer,
                  sizeof buffer,
                  "%04lld-%02u-%02u %02lld:%02lld:%02lld",
                  static_cast<long long>(year),
                  month,
                  day,
                  static_cast<long long>(in_day / 3600),
                  static_cast<long long>(in_day / 60 % 60),
                  static_cast<long long>(in_day % 60));
    return buffer;
}

// Only a task without a downloaded path gives no record. The file itself may be gone; its size in
// bytes is then absent. The record gets a new id on each call, but keeps the task's sequence date
// and number.
std::optional<state::VideoItem> video_from_download_task(state::DownloadTaskSnapshot const& task)
{
    if (!task.downloaded_video_path)
    {
        return std::nullopt;
    }
    auto const& path_string = *task.downloaded_video_path;
    fs::path const path(path_string);
    // The transcript paths and source travel among the task's custom values under hidden keys. An
    // absent key leaves the record's field unset.
    auto const field = [&](std::string_view key) -> std::optional<std::string>
    {
        if (auto const it = task.custom_field_values.find(key); it != task.custom_field_values.end())
        {
            return it->second;
        }
        return std::nullopt;
    };
    state::VideoItem record;
    record.id = uuid::new_v4();
    record.sequence_date = task.sequence_date;
    record.sequence_number = task.sequence_number;
    // When no usable name can be taken from the path, the whole path text serves as the name.
    record.file_name = file_name_or(path, path_string);
    record.platform = task.source_platform ? *task.source_platform
                                           : std::string(downloader::platform::infer_platform(task.link));
    auto const line = task.publish_text ? state::first_non_empty_line(*task.publish_text) : std::nullopt;
    record.title = line;
    record.original_title = line;
    record.author_nickname = task.author_nickname;
    record.source_link = task.link;
    record.share_link = task.link;
    record.link = task.link;
    if (task.publish_timestamp)
    {
        record.publish_time = publish_time_text(*task.publish_timestamp);
    }
    // A task with no completion time is dated by its creation.
    record.download_time = task.completed_at ? *task.completed_at : task.created_at;
    record.duration_seconds = task.video_duration_seconds;
    if (task.video_duration_seconds)
    {
        record.duration_text = downloader::metadata::format_duration_text(*task.video_duration_seconds);
    }
    record.resolution_text = task.resolution_text;
    record.file_size_text = downloader::metadata::file_size_text(path);
    record.file_size_bytes = file_length(path);
    record.post_cover_path = task.post_cover_url;
    record.post_cover_url = task.post_cover_url;
    record.downloaded_video_path = task.downloaded_video_path;
    record.transcript_path = field(hidden_keys::TranscriptTextPath);
    record.ocr_transcript_path = field(hidden_keys::OcrSubtitleTextPath);
    record.transcript_source = field(hidden_keys::TranscriptSource);
    record.publish_text = task.publish_text;
    record.transcript_text = task.transcript_text;
    record.download_status = task.state_raw;
    // A transcript of nothing but white space counts as not yet transcribed.
    record.transcription_status =
        task.transcript_text && !state::is_blank(*task.transcript_text) ? "completed" : "pending";
    record.ocr_status = "pending";
    record.deleted_at = task.deleted_at;
    // The flag is derived from the time, so the two can't disagree in a new record.
    record.deleted = task.deleted_at.has_value();
    record.content_type = task.content_type;
    record.remark = task.remark;
    record.play_count = task.play_count;
    record.like_count = task.like_count;
    record.comment_count = task.comment_count;
    record.share_count = task.share_count;
    record.favorite_count = task.favorite_count;
    record.custom_field_values = task.custom_field_values;
    return record;
}

// Removes the web prefixes wherever they stand, not only in front, and keeps upper and lower case
// apart. Used for names, titles and authors, and for links that don't parse.
std::string normalized_dedupe_text(std::string_view text)
{
    auto out = paths::normalize_compare_text(text);
    erase_all(out, SecurePrefix);
    erase_all(out, PlainPrefix);
    // Needed again because the compare text keeps a lone "/" and cutting a prefix can leave a
    // slash at the end.
    drop_trailing_slashes(out);
    return out;
}

std::string normalized_link_for_dedupe(std::string_view text)
{
    auto const trimmed = std::string(state::trim(text));
    if (trimmed.empty())
    {
        return {};
    }
    // A link typed without a scheme gets one so that it can be parsed; it is cut off again below.
    auto parsed =
        url::parse(trimmed.find("://") != std::string::npos ? trimmed : std::string(SecurePrefix) + trimmed);
    if (!parsed)
    {
        return normalized_dedupe_text(trimmed);
    }
    parsed->fragment.reset();
    auto pairs = url::parse_form(parsed->query.value_or(std::string()));
    // Sorting by name and then value makes "b=2&a=1" and "a=1&b=2" the same query.
    std::stable_sort(pairs.begin(), pairs.end());
    // Clearing first makes a bare "?" vanish, as the query is only put back when it holds
    // parameters.
    parsed->query.reset();
    if (!pairs.empty())
    {
        parsed->query = url::serialize_form(pairs);
    }
    // The whole address is lowered, path and query included, so the prefix tests below need only
    // one spelling.
    auto out = ascii::to_lower(parsed->href());
    if (out.starts_with(SecurePrefix))
    {
        out.erase(0, SecurePrefix.size());
    }
    else if (out.starts_with(PlainPrefix))
    {
        out.erase(0, PlainPrefix.size());
    }
    // Has to come after the scheme is cut, as only then does the host stand at the front.
    if (out.starts_with(WebHostPrefix))
    {
        out.erase(0, WebHostPrefix.size());
    }
    drop_trailing_slashes(out);
    return out;
}

// Adds one test to the general ones: the same sequence number on the same date. The number 0 means
// none was given and matches nothing.
bool video_is_duplicate(state::VideoItem const& a, state::VideoItem const& b)
{
    return video_is_duplicate_from_elsewhere(a, b) ||
           (a.sequence_number != 0 && a.sequence_number == b.sequence_number && a.sequence_date == b.sequence_date);
}

// Leaves sequence numbers out, so it suits records whose numbers were not given by the same list.
// One satisfied rule is enough.
bool video_is_duplicate_from_elsewhere(state::VideoItem const& a, state::VideoItem const& b)
{
    if (a.id == b.id)
    {
        return true;
    }
    auto const keys_a = link_keys(a);
    // The second record's links are normalised only when the first has something to match them
    // with.
    if (!keys_a.empty())
    {
        auto const keys_b = link_keys(b);
        for (auto const& key : keys_b)
        {
            if (keys_a.contains(key))
            {
                return true;
            }
        }
    }
    // Comes after the id and link tests, as each key may need the file system.
    if (a.downloaded_video_path && b.downloaded_video_path &&
        path_key(*a.downloaded_video_path) == path_key(*b.downloaded_video_path))
    {
        return true;
    }
    // Both values must be known: comparing the optionals directly would call two missing sizes
    // equal.
    bool const same_size = a.file_size_bytes && b.file_size_bytes && *a.file_size_bytes == *b.file_size_bytes;
    bool const same_duration =
        a.duration_seconds && b.duration_seconds && *a.duration_seconds == *b.duration_seconds;
    if (same_non_empty(normalized_dedupe_text(a.file_name), normalized_dedupe_text(b.file_name)) &&
        (same_size || same_duration))
    {
        return true;
    }
    // The same name with another extension, such as "clip.mp4" and "clip.mov", is weaker evidence,
    // so only an equal size confirms it and an equal duration doesn't.
    if (same_non_empty(normalized_dedupe_text(stem_text(a.file_name)),
                       normalized_dedupe_text(stem_text(b.file_name))) &&
        same_size)
    {
        return true;
    }
    auto const platform_a = normalized_dedupe_text(a.platform);
    // Title, author and time repeat across platforms, so the remaining rules need a known, equal
    // platform.
    bool const same_platform = same_non_empty(platform_a, normalized_dedupe_text(b.platform));
    if (same_platform && same_non_empty(dedupe_of(a.title), dedupe_of(b.title)))
    {
        return true;
    }
    // The last resort: author and publish time must both be present and equal, since either alone
    // is shared by many videos.
    return same_platform &&
           same_non_empty(normalized_dedupe_text(author_of(a)), normalized_dedupe_text(author_of(b))) &&
           same_non_empty(dedupe_of(a.publish_time), dedupe_of(b.publish_time));
}

} // namespace repository::records
