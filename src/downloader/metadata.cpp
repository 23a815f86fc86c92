/*
 * Turns the JSON that yt-dlp prints for a link into a cleaned DownloadEnrichment, with the text
 * and number helpers this needs, and matches stored videos to images in the cover folder. A read
 * takes the attempts in order: it builds arguments, runs yt-dlp as a child process, parses its
 * standard output, maps the JSON, and refuses a result whose platform contradicts the link. One
 * reader answers any failure with nothing, while the other belongs to a task and reports why it
 * failed. Blank text becomes an empty optional, and merging relies on that, since it fills the
 * fields left empty once both sides are normalized. No state is kept here between calls.
 */
#include "downloader/metadata.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

#include <sys/stat.h>

#include "base/ascii.hpp"
#include "base/url.hpp"
#include "downloader/links.hpp"
#include "downloader/platform.hpp"
#include "downloader/progress.hpp"
#include "downloader/wechat.hpp"
#include "json/reader.hpp"
#include "state/app_state.hpp"
#include "state/error_text.hpp"
#include "state/task_registries.hpp"
#include "state/text.hpp"

namespace downloader::metadata
{

namespace
{

[[nodiscard]] std::string one_decimal(double value, char const* unit)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.1f %s", value, unit);
    return buffer;
}

} // namespace

// Units are decimal, not binary: 1 KB is 1000 bytes. For example 1,234,567 is below the GB limit,
// is divided by 1,000,000 and reads "1.2 MB". Below 1000 the count stays a whole number, so 999
// reads "999 B".
std::string human_file_size_text(std::uint64_t bytes)
{
    if (bytes < 1000)
    {
        return std::to_string(bytes) + " B";
    }
    auto const value = static_cast<double>(bytes);
    if (bytes < 1000000)
    {
        return one_decimal(value / 1000.0, "KB");
    }
    if (bytes < 1000000000)
    {
        return one_decimal(value / 1000000.0, "MB");
    }
    return one_decimal(value / 1000000000.0, "GB");
}

std::optional<std::string> file_size_text(std::filesystem::path const& path)
{
    struct stat info
    {
    };
    // stat follows symbolic links, so the size is that of the target. A missing or unreachable
    // file gives nothing, which lets a caller tell it from an empty file, whose text is "0 B".
    if (::stat(path.c_str(), &info) != 0)
    {
        return std::nullopt;
    }
    return human_file_size_text(static_cast<std::uint64_t>(info.st_size));
}

// The largest non-zero unit comes first and the smaller ones are then kept even at zero: 3725
// gives "1时2分5秒", 3600 gives "1时0分0秒" and 59 gives "59秒". Zero and negative lengths give "-",
// which counts as real text, so normalizing does not turn it into an absent value.
std::string format_duration_text(std::int64_t seconds)
{
    if (seconds <= 0)
    {
        return "-";
    }
    auto const hours = seconds / 3600;
    auto const minutes = (seconds % 3600) / 60;
    auto const rest = seconds % 60;
    if (hours > 0)
    {
        return std::to_string(hours) + "时" + std::to_string(minutes) + "分" + std::to_string(rest) + "秒";
    }
    if (minutes > 0)
    {
        return std::to_string(minutes) + "分" + std::to_string(rest) + "秒";
    }
    return std::to_string(rest) + "秒";
}

std::string sanitize_name(std::string_view name, std::string_view fallback)
{
    std::string out(state::trim(name));
    for (auto& c : out)
    {
        switch (c)
        {
        case '\\':
        case '/':
        case ':':
        case '*':
        case '?':
        case '"':
        case '<':
        case '>':
        case '|':
        case '\0': // ends a name for the system: "a\0b" would name "a"
            c = '-';
            break;
        default:
            break;
        }
    }
    return out.empty() ? std::string(fallback) : out;
}

} // namespace downloader::metadata

namespace downloader::metadata
{

// Gives the one meaning of "absent" used for text here: no value, an empty string and pure white
// space all become an empty optional. The result is a trimmed copy, so it does not depend on the
// caller's buffer.
std::optional<std::string> non_empty_download_text(std::optional<std::string_view> text)
{
    if (!text)
    {
        return std::nullopt;
    }
    auto const trimmed = state::trim(*text);
    if (trimmed.empty())
    {
        return std::nullopt;
    }
    return std::string(trimmed);
}

// A blank first value counts as missing, so the second is used for it too; both may be blank, and
// then the result is nothing.
std::optional<std::string> prefer_non_empty_download_text(std::optional<std::string_view> first,
                                                          std::optional<std::string_view> second)
{
    if (auto cleaned = non_empty_download_text(first))
    {
        return cleaned;
    }
    return non_empty_download_text(second);
}

std::optional<std::string> normalized_author_nickname(std::string_view platform,
                                                      std::optional<std::string_view> nickname)
{
    auto cleaned = non_empty_download_text(nickname);
    // The digit test below applies to 抖音 alone. On another platform a numeric nickname such as
    // "123456" is kept, so the answer can change when the platform does.
    if (!cleaned || state::trim(platform) != "抖音")
    {
        return cleaned;
    }
    // Douyin pages show the account number where a user set no name; that is no nickname.
    std::string compact;
    std::string_view const text = *cleaned;
    for (std::size_t i = 0; i < text.size();)
    {
        if (auto const ws = state::white_space_length_at(text, i); ws > 0)
        {
            i += ws;
            continue;
        }
        // Separators are left out of the compact copy so that a grouped number is still
        // recognized: "1234-5678" is tested as "12345678". The copy serves this test alone, and a
        // nickname that passes is returned with its separators.
        if (text[i] == '-' || text[i] == '_')
        {
            ++i;
            continue;
        }
        // These two bytes are the UTF-8 form of U+00B7, the middle dot, so both must be skipped
        // together.
        if (text.compare(i, 2, "\xC2\xB7") == 0)
        {
            i += 2;
            continue;
        }
        compact.push_back(text[i]);
        ++i;
    }
    bool const all_digits =
        !compact.empty() &&
        std::all_of(compact.begin(), compact.end(), [](char c) { return c >= '0' && c <= '9'; });
    // Five digits is the shortest run treated as an account number: "1234" stays a nickname,
    // "12345" is dropped. One other character, as in "用户12345", is enough to keep the whole name.
    if (all_digits && compact.size() >= 5)
    {
        return std::nullopt;
    }
    return cleaned;
}

// Running this twice gives the same result as running it once, so callers may pass an enrichment
// that is already normalized. Numeric fields are left as they are.
DownloadEnrichment normalize_download_enrichment(DownloadEnrichment enrichment)
{
    enrichment.platform = std::string(state::trim(enrichment.platform));
    for (auto* field : {&enrichment.title,
                        &enrichment.original_title,
                        &enrichment.author_nickname,
                        &enrichment.author_id,
                        &enrichment.author_homepage,
                        &enrichment.source_link,
                        &enrichment.share_link,
                        &enrichment.publish_time,
                        &enrichment.publish_text,
                        &enrichment.duration_text,
                        &enrichment.resolution_text,
                        &enrichment.file_size_text,
                        &enrichment.video_first_frame_path,
                        &enrichment.post_cover_path,
                        &enrichment.post_cover_url})
    {
        *field = non_empty_download_text(*field);
    }
    // Done after the loop, on the cleaned platform and nickname, because the platform decides
    // whether a digits-only nickname is acceptable.
    enrichment.author_nickname = normalized_author_nickname(enrichment.platform, enrichment.author_nickname);
    // Blank tags are dropped and the rest trimmed. Their order is kept, and so are duplicates.
    std::vector<std::string> tags;
    tags.reserve(enrichment.tags.size());
    for (auto const& tag : enrichment.tags)
    {
        if (auto cleaned = non_empty_download_text(tag))
        {
            tags.push_back(std::move(*cleaned));
        }
    }
    enrichment.tags = std::move(tags);
    return enrichment;
}

} // namespace downloader::metadata

namespace downloader::metadata
{

namespace
{

constexpr std::int64_t I64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t I64Min = std::numeric_limits<std::int64_t>::min();
// The last resort of the task reader, for when no attempt left a message, as with an empty attempt
// list.
constexpr std::string_view NoMetadataText = "未获取到可用的网络元数据";

// Rounded half away from zero, clamped to the signed 64-bit range; NaN gives nothing.
std::optional<std::int64_t> rounded_i64(double value)
{
    if (std::isnan(value))
    {
        return std::nullopt;
    }
    auto const r = std::round(value);
    // 2^63 is exactly representable; anything at or above it does not fit.
    if (r >= 9223372036854775808.0)
    {
        return I64Max;
    }
    // The lower test is strict because -2^63 itself fits. Both limits must be checked before the
    // cast: converting a double outside the range of the integer type is undefined behaviour.
    if (r < -9223372036854775808.0)
    {
        return I64Min;
    }
    return static_cast<std::int64_t>(r);
}

std::optional<double> decimal_number(std::string_view text)
{
    if (text.empty())
    {
        return std::nullopt;
    }
    double value = 0.0;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must use up the whole text. "1.2.3" stops at the second dot and gives nothing,
    // not 1.2, and a value out of double's range is refused as well.
    if (error != std::errc() || end != text.data() + text.size())
    {
        return std::nullopt;
    }
    return value;
}

// A JSON integer within the signed 64-bit range; floats, strings and larger integers give nothing.
std::optional<std::int64_t> integer_count(json::Value const* value)
{
    if (value == nullptr)
    {
        return std::nullopt;
    }
    if (value->is_number_unsigned())
    {
        // Read as unsigned and compared before the cast, so a value above the signed maximum is
        // refused and cannot turn negative.
        auto const u = value->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(I64Max))
        {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(u);
    }
    if (value->is_number_integer())
    {
        return value->get<std::int64_t>();
    }
    return std::nullopt;
}

// The result points into the given object and is valid while that object lives unchanged. A null
// pointer means the key is absent or the value is no object; a key that holds JSON null still
// gives a pointer, so callers check the type as well.
json::Value const* member(json::Value const& object, std::string_view key)
{
    if (!object.is_object())
    {
        return nullptr;
    }
    auto const found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// Width or height: a JSON integer of at least 1.
std::optional<std::int64_t> positive_integer(json::Value const* value)
{
    auto n = integer_count(value);
    // An empty count has two causes: the value is no integer, or it is an unsigned one too large
    // for 64 signed bits. This second test picks out the latter and clamps it, so 2^63 is taken as
    // the largest signed value and not as missing.
    if (!n && value != nullptr && value->is_number_unsigned())
    {
        n = I64Max;
    }
    if (!n || *n < 1)
    {
        return std::nullopt;
    }
    return n;
}

// Looks for a known name anywhere in the lower-cased key, so variants of an extractor share one
// label: "BiliBiliBangumi" gives "B站". An unknown key is returned with its own spelling. The
// labels must agree with those inferred from links, because metadata_platform_matches_link
// compares the two as text.
std::string platform_of_extractor(std::string_view key)
{
    auto const lowered = ascii::to_lower(key);
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> rules{{
        {"douyin", "抖音"},
        {"bilibili", "B站"},
        {"xiaohongshu", "小红书"},
        {"rednote", "小红书"},
        {"youtube", "YouTube"},
        {"kuaishou", "快手"},
        {"weibo", "微博"},
    }};
    for (auto const& [needle, label] : rules)
    {
        if (lowered.find(needle) != std::string::npos)
        {
            return std::string(label);
        }
    }
    return std::string(key);
}

// Days since 1970-01-01 to the proleptic Gregorian civil date.
struct CivilDate
{
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// Works in 400-year eras of 146097 days and in years that begin on 1 March, so a leap day falls at
// the end of a year and does not shift the months before it. Day 0 traced: shifted 719468, era 4,
// day of era 135080, year of era 369, day of year 306, month index 10, which gives 1 January, and
// the year 1969 is raised to 1970.
CivilDate civil_from_days(std::int64_t days)
{
    // Moves the origin from 1970-01-01 to 0000-03-01, the start of an era.
    days += 719468;
    // Integer division truncates toward zero. Subtracting 146096 first makes it round down for
    // negative days, which keeps the day of the era within 0 to 146096.
    std::int64_t const era = (days >= 0 ? days : days - 146096) / 146097;
    auto const doe = static_cast<std::uint64_t>(days - era * 146097);
    // Removes the leap days so that a division by 365 gives the year: one per 1460 days, given
    // back per century of 36524 days. The last term handles the final day of an era, 146096, which
    // would otherwise come out as year 400 and not 399.
    auto const yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t const y = static_cast<std::int64_t>(yoe) + era * 400;
    auto const doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // From March on, the month lengths repeat in groups of five that total 153 days, so this
    // linear formula finds the month index, with 0 for March and 11 for February.
    auto const mp = (5 * doy + 2) / 153;
    auto const d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    auto const m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    // January and February close the March-based year, so their calendar year is one higher.
    return {m <= 2 ? y + 1 : y, m, d};
}

// Seconds at UTC+8 (saturating, negatives as 0) as "YYYY-MM-DD" or "YYYY-MM-DD HH:MM:SS".
std::string china_time_text(double timestamp, bool with_time)
{
    std::int64_t seconds = 0;
    if (!std::isnan(timestamp))
    {
        auto const whole = std::trunc(timestamp);
        seconds = whole >= 9223372036854775808.0   ? I64Max
                  : whole < -9223372036854775808.0 ? I64Min
                                                   : static_cast<std::int64_t>(whole);
    }
    // The limit is tested before the addition, since signed overflow would be undefined. Negatives
    // are set to 0 after the shift: -3600 still gives 07:00:00 on 1970-01-01, while anything
    // before local midnight of that day becomes that midnight. NaN stays at 0 and shows 08:00:00.
    // An ordinary value, 1700000000, reads "2023-11-15 06:13:20".
    seconds = seconds > I64Max - 28800 ? I64Max : seconds + 28800;
    if (seconds < 0)
    {
        seconds = 0;
    }
    auto const date = civil_from_days(seconds / 86400);
    auto const rest = seconds % 86400;
    char buffer[64];
    if (with_time)
    {
        std::snprintf(buffer,
                      sizeof buffer,
                      "%04lld-%02u-%02u %02lld:%02lld:%02lld",
                      static_cast<long long>(date.year),
                      date.month,
                      date.day,
                      static_cast<long long>(rest / 3600),
                      static_cast<long long>((rest % 3600) / 60),
                      static_cast<long long>(rest % 60));
    }
    else
    {
        std::snprintf(buffer,
                      sizeof buffer,
                      "%04lld-%02u-%02u",
                      static_cast<long long>(date.year),
                      date.month,
                      date.day);
    }
    return buffer;
}

// Goes through the keys in order until one yields a number. Unlike first_json_string, a string
// that does not parse does not end the search: "2023-11-14" is no integer, so the next key is
// tried. A millisecond value such as 1700000000000 comes back as 1700000000.
std::optional<double> publish_timestamp_of(json::Value const& object)
{
    for (std::string_view key : {"timestamp",
                                 "release_timestamp",
                                 "modified_timestamp",
                                 "publish_timestamp",
                                 "create_time",
                                 "created_at"})
    {
        auto const* value = member(object, key);
        if (value == nullptr)
        {
            continue;
        }
        std::optional<double> found;
        if (value->is_number())
        {
            found = value->get<double>();
        }
        else if (value->is_string())
        {
            if (auto parsed = parse_i64_text(value->get_ref<std::string const&>()))
            {
                found = static_cast<double>(*parsed);
            }
        }
        if (found)
        {
            // Millisecond stamps are three orders of magnitude beyond any plausible second count.
            return *found > 100000000000.0 ? *found / 1000.0 : *found;
        }
    }
    return std::nullopt;
}

std::optional<std::string> date_text_of(json::Value const& object)
{
    auto text = first_json_string(object, {"upload_date", "release_date", "modified_date"});
    // The text is cut by byte position, so all eight bytes must be ASCII; otherwise a cut could
    // split a character. "20231114" becomes "2023-11-14". The first key that holds a string
    // decides, so a text of another length gives nothing even when a later key would fit.
    if (!text || text->size() != 8 ||
        !std::all_of(text->begin(), text->end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    {
        return std::nullopt;
    }
    return text->substr(0, 4) + "-" + text->substr(4, 2) + "-" + text->substr(6, 2);
}

// Invalid UTF-8 replaced by U+FFFD.
std::string lossy(std::string_view bytes)
{
    return url::utf8_lossy(bytes);
}

bool is_http_link(std::string_view link)
{
    auto const lower = ascii::to_lower(state::trim(link));
    return lower.starts_with("http://") || lower.starts_with("https://");
}

} // namespace

// The first key that holds a string decides, even when that string is blank: with "title" set to
// spaces and "fulltitle" filled, the result is nothing. Missing keys and values of another type
// are passed over.
std::optional<std::string> first_json_string(json::Value const& object,
                                             std::initializer_list<std::string_view> keys)
{
    for (auto key : keys)
    {
        auto const* value = member(object, key);
        if (value == nullptr || !value->is_string())
        {
            continue;
        }
        return non_empty_download_text(value->get_ref<std::string const&>());
    }
    return std::nullopt;
}

// Reads counts as pages show them. Characters outside the kept set are dropped first, then a final
// unit scales the number: "1,234" gives 1234, "1.2万" becomes 1.2 × 10000 = 12000, and "3.5k" gives
// 3500. A fraction is accepted only with a unit, so "1.5" alone gives nothing.
std::optional<std::int64_t> parse_i64_text(std::string_view text)
{
    auto const trimmed = state::trim(text);
    std::string kept;
    for (std::size_t i = 0; i < trimmed.size();)
    {
        char const c = trimmed[i];
        if ((c >= '0' && c <= '9') || c == '-' || c == '.' || c == 'K' || c == 'k' || c == 'W' || c == 'w')
        {
            kept.push_back(c);
            ++i;
        }
        else if (trimmed.compare(i, 3, "万") == 0)
        {
            kept += "万";
            i += 3;
        }
        else
        {
            // Skips one byte, not one character. This works for UTF-8 because the remaining bytes
            // of a multi-byte character are never ASCII and cannot begin "万".
            ++i;
        }
    }
    if (kept.empty())
    {
        return std::nullopt;
    }
    auto scaled = [](std::string_view rest, double factor) -> std::optional<std::int64_t>
    {
        auto number = decimal_number(rest);
        if (!number)
        {
            return std::nullopt;
        }
        return rounded_i64(*number * factor);
    };
    std::string_view const view = kept;
    if (view.ends_with("万"))
    {
        // "万" takes three bytes in UTF-8, hence the 3; the Latin units below take one.
        return scaled(view.substr(0, view.size() - 3), 10000.0);
    }
    char const last = view.back();
    if (last == 'K' || last == 'k')
    {
        return scaled(view.substr(0, view.size() - 1), 1000.0);
    }
    if (last == 'W' || last == 'w')
    {
        return scaled(view.substr(0, view.size() - 1), 10000.0);
    }
    std::int64_t value = 0;
    auto const [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
    if (error != std::errc() || end != view.data() + view.size())
    {
        return std::nullopt;
    }
    return value;
}

// More lenient than integer_count: too large an integer is clamped instead of refused, a float is
// rounded (3.5 gives 4) and a string goes through parse_i64_text. Null, booleans, arrays and
// objects give nothing.
std::optional<std::int64_t> value_as_i64(json::Value const& value)
{
    if (value.is_number_unsigned())
    {
        auto const u = value.get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(I64Max) ? I64Max : static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer())
    {
        return value.get<std::int64_t>();
    }
    if (value.is_number_float())
    {
        return rounded_i64(value.get<double>());
    }
    if (value.is_string())
    {
        return parse_i64_text(value.get_ref<std::string const&>());
    }
    return std::nullopt;
}

DownloadEnrichment merge_download_enrichment(DownloadEnrichment preferred, DownloadEnrichment fallback)
{
    // Both sides are normalized before comparison, so a blank string on the preferred side counts
    // as missing and cannot block a real value from the fallback.
    auto a = normalize_download_enrichment(std::move(preferred));
    auto b = normalize_download_enrichment(std::move(fallback));
    if (a.platform.empty())
    {
        a.platform = std::move(b.platform);
    }
    // Tests presence, not content: a preferred count of 0 or a duration text of "-" stays. Fields
    // are filled one by one, so a result may mix both sources.
    auto fill = [](auto& mine, auto& theirs)
    {
        if (!mine)
        {
            mine = std::move(theirs);
        }
    };
    fill(a.title, b.title);
    fill(a.original_title, b.original_title);
    fill(a.author_nickname, b.author_nickname);
    fill(a.author_id, b.author_id);
    fill(a.author_homepage, b.author_homepage);
    fill(a.source_link, b.source_link);
    fill(a.share_link, b.share_link);
    fill(a.publish_time, b.publish_time);
    fill(a.publish_text, b.publish_text);
    fill(a.duration_text, b.duration_text);
    fill(a.resolution_text, b.resolution_text);
    fill(a.file_size_text, b.file_size_text);
    fill(a.video_first_frame_path, b.video_first_frame_path);
    fill(a.post_cover_path, b.post_cover_path);
    fill(a.post_cover_url, b.post_cover_url);
    fill(a.duration_seconds, b.duration_seconds);
    fill(a.publish_timestamp, b.publish_timestamp);
    fill(a.like_count, b.like_count);
    fill(a.comment_count, b.comment_count);
    fill(a.share_count, b.share_count);
    fill(a.favorite_count, b.favorite_count);
    fill(a.play_count, b.play_count);
    // Tags are taken as a whole list from one side; the two lists are never joined.
    if (a.tags.empty())
    {
        a.tags = std::move(b.tags);
    }
    // A nickname taken from the fallback is checked against the platform the merge settled on.
    a.author_nickname = normalized_author_nickname(a.platform, a.author_nickname);
    return a;
}

bool download_enrichment_has_social_metadata(DownloadEnrichment const& e)
{
    // The nickname is checked again because the argument need not be normalized. The other fields
    // count by mere presence, so zero likes are enough. A title, duration, resolution or link
    // alone does not count.
    return normalized_author_nickname(e.platform, e.author_nickname).has_value() || e.publish_time ||
           e.publish_text || !e.tags.empty() || e.post_cover_url || e.like_count || e.comment_count ||
           e.share_count || e.favorite_count || e.play_count;
}

bool metadata_platform_matches_link(DownloadEnrichment const& enrichment, std::string_view link)
{
    auto const expected = platform::infer_platform(link);
    auto const actual = state::trim(enrichment.platform);
    // A mismatch needs two known sides: a link of no known platform or an enrichment without a
    // platform passes. A link of "抖音" with metadata of "B站" fails.
    return expected == platform::LabelOther || actual.empty() || actual == expected;
}

// A value that is no JSON object does not fail: its lookups find nothing, and what remains is the
// platform inferred from the link and the link itself.
DownloadEnrichment download_enrichment_from_ytdlp_json(json::Value const& value, std::string_view task_link)
{
    DownloadEnrichment e;
    if (auto const* key = member(value, "extractor_key"); key != nullptr && key->is_string())
    {
        e.platform = platform_of_extractor(key->get_ref<std::string const&>());
    }
    else
    {
        e.platform = std::string(platform::infer_platform(task_link));
    }
    e.title = first_json_string(value, {"title", "fulltitle"});
    e.original_title = e.title;
    e.author_nickname = normalized_author_nickname(
        e.platform, first_json_string(value, {"channel", "creator", "artist", "uploader"}));
    e.author_id = first_json_string(value, {"uploader_id", "channel_id"});
    e.author_homepage = first_json_string(value, {"channel_url", "uploader_url"});
    e.source_link = first_json_string(value, {"original_url", "webpage_url"});
    if (!e.source_link)
    {
        e.source_link = std::string(task_link);
    }
    e.share_link = std::string(task_link);
    e.publish_text = first_json_string(value, {"description", "title", "fulltitle"});
    e.publish_time = date_text_of(value);
    e.post_cover_url = first_json_string(value, {"thumbnail", "display_id"});
    if (auto const* duration = member(value, "duration"); duration != nullptr && duration->is_number())
    {
        e.duration_seconds = rounded_i64(duration->get<double>());
        // Rounding comes before formatting, so the text and the stored seconds agree: 12.5 gives
        // 13 and "13秒", and 0.4 gives 0 and "-". NaN leaves both fields absent.
        if (e.duration_seconds)
        {
            e.duration_text = format_duration_text(*e.duration_seconds);
        }
    }
    auto const width = positive_integer(member(value, "width"));
    auto const height = positive_integer(member(value, "height"));
    // Both sides are needed for a size. With one missing, the text yt-dlp supplies is used instead
    // of half a resolution.
    if (width && height)
    {
        e.resolution_text = std::to_string(*width) + " × " + std::to_string(*height);
    }
    else
    {
        e.resolution_text = first_json_string(value, {"resolution", "format_note"});
    }
    e.like_count = integer_count(member(value, "like_count"));
    e.comment_count = integer_count(member(value, "comment_count"));
    e.share_count = integer_count(member(value, "repost_count"));
    // Presence of the key decides, not its value: a "favorite_count" of null gives no count, and
    // "save_count" is not consulted.
    if (auto const* favorite = member(value, "favorite_count"))
    {
        e.favorite_count = integer_count(favorite);
    }
    else
    {
        e.favorite_count = integer_count(member(value, "save_count"));
    }
    e.play_count = integer_count(member(value, "view_count"));
    e.publish_timestamp = publish_timestamp_of(value);
    if (auto const* tags = member(value, "tags"); tags != nullptr && tags->is_array())
    {
        for (auto const& tag : *tags)
        {
            if (tag.is_string())
            {
                if (auto cleaned = non_empty_download_text(tag.get_ref<std::string const&>()))
                {
                    e.tags.push_back(std::move(*cleaned));
                }
            }
        }
    }
    // A date field found above takes precedence; the timestamp is turned into text when there is
    // none. The timestamp itself stays in its own field either way.
    if (!e.publish_time && e.publish_timestamp)
    {
        // Xiaohongshu shows only the day of a post; the other platforms the moment.
        e.publish_time =
            china_time_text(*e.publish_timestamp, state::trim(e.platform) != platform::LabelXiaohongshu);
    }
    return normalize_download_enrichment(std::move(e));
}

Result<std::vector<std::string>> metadata_arguments(MetadataReadRequest const& request,
                                                    ytdlp::YtDlpAttempt const& attempt)
{
    // The settings pointer is checked here because it is dereferenced below. Neither the link nor
    // the settings change between attempts, so both readers give up on this error and do not try
    // the next attempt.
    if (!is_http_link(request.link) || request.settings == nullptr)
    {
        return make_error(ErrorKind::Invalid, std::string(links::InvalidLinkMessage));
    }
    // The callers parse standard output as one JSON document, which is what --dump-single-json
    // prints. --ignore-config keeps the user's own yt-dlp configuration from changing that output,
    // and --no-playlist keeps a link that names both a video and a playlist to the video.
    std::vector<std::string> args{"--ignore-config", "--dump-single-json", "--no-playlist", "--no-warnings"};
    platform::append_platform_specific_ytdlp_args(args,
                                                  *request.settings,
                                                  request.link,
                                                  std::nullopt,
                                                  attempt.format_fallback,
                                                  request.search_directories);
    attempt.append_args(args);
    // The link after "--": whatever it holds, yt-dlp never reads it as an option.
    args.emplace_back("--");
    args.push_back(std::string(state::trim(request.link)));
    return args;
}

std::optional<DownloadEnrichment> read_ytdlp_metadata(MetadataReadRequest const& request,
                                                      std::optional<child_process::TaskLink> task)
{
    // Used before each attempt and again by the wait, so a stop ends a running child as well as
    // the loop. The request is captured by reference, so it must outlive the wait.
    auto const stop_requested = [&request, task]
    {
        return (request.abandoned && request.abandoned()) ||
               (task && task->registries != nullptr &&
                state::download_stop_requested(*task->registries, task->task_id));
    };
    for (auto const& attempt : request.attempts)
    {
        if (stop_requested())
        {
            return std::nullopt;
        }
        auto args = metadata_arguments(request, attempt);
        if (!args)
        {
            return std::nullopt;
        }
        auto child = child_process::ChildProcess::start(
            child_process::Command{request.ytdlp, std::move(*args), std::nullopt}, task);
        if (!child)
        {
            return std::nullopt;
        }
        child_process::WaitOptions options;
        options.time_limit = request.time_limit;
        options.stop_requested = stop_requested;
        auto finished = child->wait(options);
        // A stop or a failed wait ends the whole read. A timeout or a non-zero exit, handled next,
        // costs just this attempt and the following one is tried.
        if (!finished || finished->ending == child_process::Ending::Stopped)
        {
            return std::nullopt;
        }
        if (finished->ending != child_process::Ending::Exited || finished->exit_code != 0)
        {
            continue;
        }
        auto parsed = json::parse(finished->standard_output);
        if (!parsed)
        {
            continue;
        }
        auto enrichment = download_enrichment_from_ytdlp_json(*parsed, request.link);
        // A wrong platform ends this reader at once, while the task reader goes on to its next
        // attempt.
        if (!metadata_platform_matches_link(enrichment, request.link))
        {
            return std::nullopt;
        }
        return enrichment;
    }
    return std::nullopt;
}

Result<DownloadEnrichment> read_ytdlp_metadata_for_task(MetadataReadRequest const& request,
                                                        state::TaskRegistries& registries,
                                                        uuid::Uuid const& task_id)
{
    // Holds the message of the latest failed attempt; an earlier one is overwritten. It is
    // reported if no attempt succeeds.
    std::string last_error;
    for (auto const& attempt : request.attempts)
    {
        if (state::download_stop_requested(registries, task_id))
        {
            return make_error(ErrorKind::Cancelled, std::string(progress::StopMarker));
        }
        auto args = metadata_arguments(request, attempt);
        if (!args)
        {
            return std::move(args).error();
        }
        // Registered with the task from its start, so pause, cancel and exit end the run.
        auto child = child_process::ChildProcess::start(
            child_process::Command{request.ytdlp, std::move(*args), std::nullopt},
            child_process::TaskLink{&registries, task_id});
        if (!child)
        {
            return make_error(ErrorKind::Tool, "无法启动 yt-dlp 元数据识别：" + child.error().message);
        }
        auto output = progress::wait_for_download_process(*child, registries, task_id, request.time_limit);
        if (!output)
        {
            // A stop must reach the caller as it is, so that it is not taken for a tool failure
            // and followed by another attempt. Other errors, such as a run past the time limit,
            // are remembered and the loop goes on.
            if (progress::is_stop_marker(output.error()))
            {
                return std::move(output).error();
            }
            last_error = wechat::sanitize_sensitive_text(output.error().message);
            continue;
        }
        if (output->exit_code != 0)
        {
            // The output of yt-dlp may hold bytes that are not UTF-8. They are replaced before the
            // text goes into an error message, and it passes through sanitize_sensitive_text too.
            // With empty output the attempt's label names what failed.
            auto const text = lossy(output->standard_error);
            auto const trimmed = state::trim(text);
            last_error = trimmed.empty() ? "yt-dlp 元数据识别失败（" + attempt.label + "）"
                                         : wechat::sanitize_sensitive_text(trimmed);
            continue;
        }
        json::Value parsed;
        json::ReadError read_error;
        // Unreadable JSON from a run that exited with 0 ends the read here with the parser's
        // position, whereas read_ytdlp_metadata tries its next attempt.
        if (!json::parse(output->standard_output, parsed, read_error))
        {
            return make_error(ErrorKind::Invalid,
                              "yt-dlp 元数据 JSON 无法解析：" + read_error.text_with_position());
        }
        auto enrichment = download_enrichment_from_ytdlp_json(parsed, request.link);
        if (metadata_platform_matches_link(enrichment, request.link))
        {
            return enrichment;
        }
        last_error = "yt-dlp 返回的平台与任务链接不一致（期望 " +
                     std::string(platform::infer_platform(request.link)) + "，实际 " + enrichment.platform +
                     "），已拒绝写入其他视频的元数据";
    }
    if (!state::trim(last_error).empty())
    {
        return make_error(ErrorKind::Tool, std::move(last_error));
    }
    return make_error(ErrorKind::Tool, std::string(NoMetadataText));
}

Result<void> attach_cover_paths(state::AppState& state, std::filesystem::path const& library_root)
{
    namespace fs = std::filesystem;
    auto const folder = library_root / fs::path(std::string(media_enrichment::CoverFolderName));
    std::error_code error;
    (void)fs::status(folder, error);
    // A cover folder that is absent or cannot be examined means there is nothing to attach, which
    // counts as success. An error while listing it is reported further down.
    if (error || !fs::exists(folder, error))
    {
        return {};
    }
    std::vector<std::pair<std::string, fs::path>> images;
    fs::directory_iterator it(folder, error);
    for (; !error && it != fs::directory_iterator(); it.increment(error))
    {
        // Kept apart from the loop's own error: an entry whose type cannot be read is skipped, and
        // the listing goes on.
        std::error_code type_error;
        auto const& path = it->path();
        if (it->is_regular_file(type_error) && is_image_path(path))
        {
            images.emplace_back(path.stem().string(), path);
        }
    }
    // Checked before any record is touched, so a listing that broke off midway changes nothing.
    if (error)
    {
        return make_error(ErrorKind::Io, state::display_error(error));
    }
    // Read first: only the records given a cover are reached for writing, the others stay shared with
    // the store's cache.
    for (std::size_t i = 0; i < state.videos.size(); ++i)
    {
        auto const& video = std::as_const(state.videos)[i];
        // A cover already recorded is never replaced, so running this again affects just the
        // records still without one.
        if (video.post_cover_path || video.file_name.empty())
        {
            continue;
        }
        auto const stem = fs::path(video.file_name).stem().string();
        // A stem that is not valid UTF-8 would be altered by the lossy conversion, so the
        // comparison detects it and the record is skipped. An empty stem must be skipped too,
        // since every image name contains it.
        if (stem.empty() || url::utf8_lossy(stem) != stem)
        {
            continue;
        }
        for (auto const& [image_stem, path] : images)
        {
            // Either stem may contain the other: for "trip.mp4" both "trip.jpg" and "trip-2.jpg"
            // match. The first match in listing order is taken, and the file system does not
            // promise any particular order.
            if (image_stem.find(stem) != std::string::npos || stem.find(image_stem) != std::string::npos)
            {
                state.videos[i].post_cover_path = path.string();
                break;
            }
        }
    }
    return {};
}

} // namespace downloader::metadata
