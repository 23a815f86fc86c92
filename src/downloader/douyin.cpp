#include "downloader/douyin.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cmath>
#include <limits>

#include "base/ascii.hpp"
#include "base/url.hpp"
#include "downloader/metadata.hpp"
#include "downloader/platform.hpp"
#include "json/reader.hpp"

namespace downloader::douyin
{

namespace
{

[[nodiscard]] std::string replace_all(std::string_view text, std::string_view from, std::string_view to)
{
    std::string out;
    out.reserve(text.size());
    std::size_t position = 0;
    for (;;)
    {
        auto const found = text.find(from, position);
        if (found == std::string_view::npos)
        {
            out.append(text.substr(position));
            return out;
        }
        out.append(text.substr(position, found - position));
        out.append(to);
        position = found + from.size();
    }
}

} // namespace

std::string html_unescape_basic(std::string_view text)
{
    auto out = replace_all(text, "&quot;", "\"");
    out = replace_all(out, "&#x2F;", "/");
    out = replace_all(out, "&amp;", "&");
    out = replace_all(out, "&lt;", "<");
    return replace_all(out, "&gt;", ">");
}

std::string percent_decode_lossy(std::string_view text)
{
    return url::percent_decode_lossy(text);
}

std::string normalize_escaped_text(std::string_view text)
{
    auto out = html_unescape_basic(percent_decode_lossy(text));
    out = replace_all(out, "\\u0026", "&");
    out = replace_all(out, "\\u002F", "/");
    return replace_all(out, "\\/", "/");
}

namespace
{

bool contains_any(std::string_view text, auto const& tokens)
{
    for (std::string_view token : tokens)
    {
        if (text.find(token) != std::string_view::npos)
        {
            return true;
        }
    }
    return false;
}

std::optional<json::Value> parse_one(std::string_view text)
{
    json::Value value;
    json::ReadError error;
    if (!json::parse(text, value, error))
    {
        return std::nullopt;
    }
    return value;
}

json::Value const* member(json::Value const& object, std::string_view key)
{
    if (!object.is_object())
    {
        return nullptr;
    }
    auto const& map = object.get_ref<json::Object const&>();
    auto const found = map.find(key);
    return found == map.end() ? nullptr : &found->second;
}

std::optional<std::string> trimmed_text(json::Value const* value)
{
    if (value == nullptr || !value->is_string())
    {
        return std::nullopt;
    }
    auto const text = trim_unicode_space(value->get_ref<std::string const&>());
    return text.empty() ? std::nullopt : std::optional<std::string>(text);
}

std::optional<std::int64_t> integer_count(json::Value const* value)
{
    if (value == nullptr)
    {
        return std::nullopt;
    }
    if (value->is_number_integer() && !value->is_number_unsigned())
    {
        return value->get<std::int64_t>();
    }
    if (value->is_number_unsigned())
    {
        auto const raw = value->get<std::uint64_t>();
        if (raw <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        {
            return static_cast<std::int64_t>(raw);
        }
    }
    return std::nullopt;
}

bool ends_candidate(std::string_view text, std::size_t position)
{
    static constexpr std::string_view Stops = "\"')<>\\]";
    return Stops.find(text[position]) != std::string_view::npos || unicode_space_length(text, position) > 0;
}

} // namespace

std::size_t unicode_space_length(std::string_view text, std::size_t position)
{
    if (position >= text.size())
    {
        return 0;
    }
    auto const c = static_cast<unsigned char>(text[position]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d))
    {
        return 1;
    }
    auto const rest = text.substr(position);
    // U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
    static constexpr std::array<std::string_view, 19> Spaces = {
        "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81",
        "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86",
        "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8",
        "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
    for (auto space : Spaces)
    {
        if (rest.starts_with(space))
        {
            return space.size();
        }
    }
    return 0;
}

std::string_view trim_unicode_space(std::string_view text)
{
    std::size_t start = 0;
    while (auto const n = unicode_space_length(text, start))
    {
        start += n;
    }
    text.remove_prefix(start);
    // From the back: step over whole characters by finding the start of the last one.
    for (;;)
    {
        if (text.empty())
        {
            return text;
        }
        std::size_t last = text.size() - 1;
        while (last > 0 && (static_cast<unsigned char>(text[last]) & 0xc0) == 0x80)
        {
            --last;
        }
        auto const n = unicode_space_length(text, last);
        if (n == 0 || last + n != text.size())
        {
            return text;
        }
        text.remove_suffix(n);
    }
}

std::optional<std::string_view> extract_balanced_json_object(std::string_view text)
{
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        char const c = text[i];
        if (in_string)
        {
            if (escaped)
            {
                escaped = false;
            }
            else if (c == '\\')
            {
                escaped = true;
            }
            else if (c == '"')
            {
                in_string = false;
            }
            continue;
        }
        if (c == '"')
        {
            in_string = true;
        }
        else if (c == '{')
        {
            ++depth;
        }
        else if (c == '}')
        {
            if (depth == 1)
            {
                return text.substr(0, i + 1);
            }
            --depth;
        }
    }
    return std::nullopt;
}

std::optional<std::string_view> extract_json_after_assignment(std::string_view page, std::string_view marker)
{
    auto const at = page.find(marker);
    if (at == std::string_view::npos)
    {
        return std::nullopt;
    }
    auto const equals = page.find('=', at + marker.size());
    if (equals == std::string_view::npos)
    {
        return std::nullopt;
    }
    auto const brace = page.find('{', equals + 1);
    if (brace == std::string_view::npos)
    {
        return std::nullopt;
    }
    return extract_balanced_json_object(page.substr(brace));
}

std::optional<std::string_view> extract_script_text_by_id(std::string_view page, std::string_view id)
{
    for (auto const quote : {'"', '\''})
    {
        std::string const pattern = "id=" + std::string(1, quote) + std::string(id) + std::string(1, quote);
        auto const at = page.find(pattern);
        if (at == std::string_view::npos)
        {
            continue;
        }
        auto const close = page.find('>', at + pattern.size());
        if (close == std::string_view::npos)
        {
            continue;
        }
        auto const end = page.find("</script>", close + 1);
        if (end == std::string_view::npos)
        {
            continue;
        }
        return trim_unicode_space(page.substr(close + 1, end - close - 1));
    }
    return std::nullopt;
}

std::optional<json::Value> parse_embedded_json(std::string_view text)
{
    auto attempt = [](std::string_view candidate)
    {
        candidate = trim_unicode_space(candidate);
        while (candidate.ends_with(';'))
        {
            candidate.remove_suffix(1);
        }
        return parse_one(candidate);
    };
    // The escaped forms are made only when the plain text does not parse: pages are large.
    if (auto value = attempt(text))
    {
        return value;
    }
    auto const unescaped = html_unescape_basic(text);
    if (auto value = attempt(unescaped))
    {
        return value;
    }
    return attempt(percent_decode_lossy(unescaped));
}

namespace
{

// Counts a value and asks the stop check; false ends the walk.
bool enter(JsonWalk* walk)
{
    if (walk == nullptr)
    {
        return true;
    }
    if (walk->stop_now())
    {
        return false;
    }
    ++walk->visited;
    return true;
}

bool halted(JsonWalk const* walk)
{
    return walk != nullptr && walk->stopped;
}

bool is_one_of(std::string_view key, auto const& keys)
{
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

struct ObjectSearch
{
    bool (*matches)(json::Value const&);
    std::initializer_list<std::string_view> priority;
    std::string_view list;
    JsonWalk* walk;
};

json::Value const* search_object(json::Value const& value, ObjectSearch const& search)
{
    if (!enter(search.walk))
    {
        return nullptr;
    }
    auto search_each = [&](json::Value const& elements) -> json::Value const*
    {
        for (auto const& element : elements)
        {
            if (auto const* found = search_object(element, search); found != nullptr || halted(search.walk))
            {
                return found;
            }
        }
        return nullptr;
    };
    if (value.is_array())
    {
        return search_each(value);
    }
    if (!value.is_object())
    {
        return nullptr;
    }
    if (search.matches(value))
    {
        return &value;
    }
    for (auto key : search.priority)
    {
        if (auto const* child = member(value, key))
        {
            if (auto const* found = search_object(*child, search); found != nullptr || halted(search.walk))
            {
                return found;
            }
        }
    }
    // A priority member that is the list was searched whole already.
    json::Value const* listed = nullptr;
    if (!search.list.empty() && !is_one_of(search.list, search.priority))
    {
        if (auto const* elements = member(value, search.list); elements != nullptr && elements->is_array())
        {
            listed = elements;
            if (auto const* found = search_each(*elements); found != nullptr || halted(search.walk))
            {
                return found;
            }
        }
    }
    // The rules search every member again, those above included; a search depends on the value alone, so
    // they would find nothing the second time, and searching them again made each level cost twice its
    // child (a chain of 40 levels took days).
    for (auto const& [key, child] : value.get_ref<json::Object const&>())
    {
        if (&child == listed || is_one_of(key, search.priority))
        {
            continue;
        }
        if (auto const* found = search_object(child, search); found != nullptr || halted(search.walk))
        {
            return found;
        }
    }
    return nullptr;
}

} // namespace

json::Value const* find_first_object(json::Value const& value,
                                     bool (*matches)(json::Value const&),
                                     std::initializer_list<std::string_view> priority,
                                     std::string_view list,
                                     JsonWalk* walk)
{
    return search_object(value, ObjectSearch{matches, priority, list, walk});
}

json::Value const* find_douyin_aweme_item(json::Value const& value, JsonWalk* walk)
{
    return find_first_object(
        value,
        [](json::Value const& object)
        { return member(object, "aweme_id") != nullptr && member(object, "video") != nullptr; },
        {"aweme_detail", "item", "aweme"},
        "item_list",
        walk);
}

std::optional<std::string> extract_douyin_aweme_id(std::string_view text)
{
    for (std::string_view marker : {"/video/", "modal_id="})
    {
        auto const at = text.find(marker);
        if (at == std::string_view::npos)
        {
            continue;
        }
        auto const start = at + marker.size();
        auto end = start;
        while (end < text.size() && ascii::is_digit(text[end]))
        {
            ++end;
        }
        if (end - start >= 10)
        {
            return std::string(text.substr(start, end - start));
        }
    }
    return std::nullopt;
}

bool is_likely_douyin_media_url(std::string_view link)
{
    auto const lowered = ascii::to_lower(link);
    if (!lowered.starts_with("http://") && !lowered.starts_with("https://"))
    {
        return false;
    }
    static constexpr std::array<std::string_view, 4> MediaMarkers = {"/aweme/v1/play", "/video/tos/", "playwm", ".mp4"};
    return contains_any(lowered, platform::DouyinVideoCdnTokens) ||
           (contains_any(lowered, platform::DouyinStaticCdnTokens) &&
            (contains_any(lowered, MediaMarkers) || lowered.find(".m3u8") != std::string::npos)) ||
           lowered.find("/aweme/v1/play") != std::string::npos;
}

std::string normalize_douyin_media_url(std::string_view link)
{
    auto const escaped = normalize_escaped_text(link);
    std::string_view view = escaped;
    static constexpr std::string_view Trim = "\"'),;]}";
    auto const first = view.find_first_not_of(Trim);
    if (first == std::string_view::npos)
    {
        return {};
    }
    view = view.substr(first, view.find_last_not_of(Trim) - first + 1);
    return replace_all(replace_all(view, "playwm", "play"), "http://v", "https://v");
}

std::optional<std::string> first_url_from_url_list(json::Value const& value)
{
    auto const* list = member(value, "url_list");
    if (list == nullptr || !list->is_array())
    {
        return std::nullopt;
    }
    for (auto const& element : *list)
    {
        if (element.is_string())
        {
            auto link = normalize_escaped_text(element.get_ref<std::string const&>());
            if (link.starts_with("http://") || link.starts_with("https://"))
            {
                return link;
            }
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::optional<std::string> recursive_find_douyin_media_url(json::Value const& value, JsonWalk* walk)
{
    if (!enter(walk))
    {
        return std::nullopt;
    }
    if (value.is_string())
    {
        auto const& text = value.get_ref<std::string const&>();
        if (is_likely_douyin_media_url(text))
        {
            return normalize_douyin_media_url(text);
        }
        return std::nullopt;
    }
    if (value.is_array())
    {
        for (auto const& element : value)
        {
            if (auto found = recursive_find_douyin_media_url(element, walk); found || halted(walk))
            {
                return found;
            }
        }
        return std::nullopt;
    }
    if (value.is_object())
    {
        static constexpr std::array<std::string_view, 4> Priority = {
            "url_list", "play_addr", "download_addr", "bit_rate"};
        for (auto key : Priority)
        {
            if (auto const* child = member(value, key))
            {
                if (auto found = recursive_find_douyin_media_url(*child, walk); found || halted(walk))
                {
                    return found;
                }
            }
        }
        // The members above found nothing and would find nothing again (see search_object).
        for (auto const& [key, child] : value.get_ref<json::Object const&>())
        {
            if (is_one_of(key, Priority))
            {
                continue;
            }
            if (auto found = recursive_find_douyin_media_url(child, walk); found || halted(walk))
            {
                return found;
            }
        }
    }
    return std::nullopt;
}

std::optional<std::string> extract_first_media_url(std::string_view text)
{
    for (std::string_view prefix : {"https://", "http://"})
    {
        std::size_t from = 0;
        while (from < text.size())
        {
            auto const start = text.find(prefix, from);
            if (start == std::string_view::npos)
            {
                break;
            }
            auto end = start;
            while (end < text.size() && !ends_candidate(text, end))
            {
                ++end;
            }
            auto link = normalize_douyin_media_url(text.substr(start, end - start));
            if (is_likely_douyin_media_url(link))
            {
                return link;
            }
            if (end >= text.size())
            {
                break;
            }
            auto const stop = unicode_space_length(text, end);
            from = end + (stop > 0 ? stop : 1);
        }
    }
    return std::nullopt;
}

std::optional<std::string> canonical_douyin_video_link_from_resolved(std::string_view link,
                                                                     std::string_view resolved,
                                                                     std::string_view web_origin)
{
    auto id = extract_douyin_aweme_id(resolved);
    if (!id)
    {
        id = extract_douyin_aweme_id(link);
    }
    if (!id)
    {
        return std::nullopt;
    }
    return std::string(web_origin) + "/video/" + *id;
}

std::string utc8_date_time_text(double seconds)
{
    std::int64_t whole = 0;
    if (std::isnan(seconds))
    {
        whole = 0;
    }
    else if (seconds >= 9.2e18)
    {
        whole = std::numeric_limits<std::int64_t>::max();
    }
    else if (seconds <= -9.2e18)
    {
        whole = std::numeric_limits<std::int64_t>::min();
    }
    else
    {
        whole = static_cast<std::int64_t>(std::trunc(seconds));
    }
    std::int64_t shifted = 0;
    if (__builtin_add_overflow(whole, std::int64_t{28800}, &shifted))
    {
        shifted = whole > 0 ? std::numeric_limits<std::int64_t>::max() : 0;
    }
    shifted = std::max<std::int64_t>(shifted, 0);
    std::int64_t days = shifted / 86400;
    std::int64_t const rest = shifted % 86400;
    // Civil date from days since 1970-01-01 (proleptic Gregorian).
    days += 719468;
    std::int64_t const era = days / 146097;
    std::int64_t const doe = days - era * 146097;
    std::int64_t const yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t year = yoe + era * 400;
    std::int64_t const doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    std::int64_t const mp = (5 * doy + 2) / 153;
    std::int64_t const day = doy - (153 * mp + 2) / 5 + 1;
    std::int64_t const month = mp < 10 ? mp + 3 : mp - 9;
    if (month <= 2)
    {
        ++year;
    }
    char buffer[64];
    std::snprintf(buffer,
                  sizeof buffer,
                  "%04lld-%02lld-%02lld %02lld:%02lld:%02lld",
                  static_cast<long long>(year),
                  static_cast<long long>(month),
                  static_cast<long long>(day),
                  static_cast<long long>(rest / 3600),
                  static_cast<long long>(rest % 3600 / 60),
                  static_cast<long long>(rest % 60));
    return buffer;
}

std::optional<DownloadEnrichment> extract_douyin_enrichment_from_value(json::Value const& value,
                                                                       std::string_view web_origin,
                                                                       JsonWalk* walk)
{
    auto const* item_pointer = find_douyin_aweme_item(value, walk);
    if (item_pointer == nullptr)
    {
        return std::nullopt;
    }
    auto const& item = *item_pointer;
    DownloadEnrichment out;
    out.platform = std::string(platform::LabelDouyin);
    if (auto caption = trimmed_text(member(item, "desc")))
    {
        out.title = caption;
        out.original_title = caption;
        out.publish_text = caption;
    }
    if (auto const* created = member(item, "create_time"); created != nullptr && created->is_number())
    {
        auto const seconds = created->get<double>();
        out.publish_timestamp = seconds;
        out.publish_time = utc8_date_time_text(seconds);
    }
    if (auto const* author = member(item, "author"))
    {
        out.author_nickname = trimmed_text(member(*author, "nickname"));
        for (std::string_view key : {"unique_id", "sec_uid", "uid"})
        {
            if (auto const* id = member(*author, key))
            {
                out.author_id = trimmed_text(id);
                break;
            }
        }
        if (out.author_id)
        {
            out.author_homepage = std::string(web_origin) + "/user/" + *out.author_id;
        }
    }
    if (auto const* stats = member(item, "statistics"))
    {
        out.like_count = integer_count(member(*stats, "digg_count"));
        out.comment_count = integer_count(member(*stats, "comment_count"));
        out.share_count = integer_count(member(*stats, "share_count"));
        auto const* collect = member(*stats, "collect_count");
        out.favorite_count = integer_count(collect != nullptr ? collect : member(*stats, "favorite_count"));
        out.play_count = integer_count(member(*stats, "play_count"));
    }
    if (auto const* video = member(item, "video"))
    {
        if (auto duration = integer_count(member(*video, "duration")))
        {
            auto const seconds = *duration > 10000 ? *duration / 1000 : *duration;
            out.duration_seconds = seconds;
            out.duration_text = metadata::format_duration_text(seconds);
        }
        auto const width = integer_count(member(*video, "width"));
        auto const height = integer_count(member(*video, "height"));
        if (width && height && *width >= 1 && *height >= 1)
        {
            out.resolution_text = std::to_string(*width) + " × " + std::to_string(*height);
        }
        for (std::string_view key : {"cover", "origin_cover", "dynamic_cover"})
        {
            if (auto const* cover = member(*video, key))
            {
                if (auto link = first_url_from_url_list(*cover))
                {
                    out.post_cover_url = std::move(link);
                    break;
                }
            }
        }
    }
    if (auto const* extra = member(item, "text_extra"); extra != nullptr && extra->is_array())
    {
        for (auto const& element : *extra)
        {
            auto const* name = member(element, "hashtag_name");
            if (name == nullptr)
            {
                name = member(element, "tag_name");
            }
            if (auto tag = trimmed_text(name))
            {
                out.tags.push_back(std::move(*tag));
            }
        }
    }
    return out;
}

std::optional<DownloadEnrichment> extract_douyin_enrichment_from_json_text(std::string_view text,
                                                                           std::string_view web_origin,
                                                                           JsonWalk* walk)
{
    auto value = parse_one(text);
    if (!value)
    {
        return std::nullopt;
    }
    return extract_douyin_enrichment_from_value(*value, web_origin, walk);
}

std::optional<DownloadEnrichment> extract_douyin_enrichment_from_html(std::string_view page,
                                                                      std::string_view web_origin,
                                                                      JsonWalk* walk)
{
    auto try_text = [&](std::optional<std::string_view> text) -> std::optional<DownloadEnrichment>
    {
        if (!text)
        {
            return std::nullopt;
        }
        auto value = parse_embedded_json(*text);
        return value ? extract_douyin_enrichment_from_value(*value, web_origin, walk) : std::nullopt;
    };
    for (auto marker : AssignmentMarkers)
    {
        if (auto found = try_text(extract_json_after_assignment(page, marker)); found || halted(walk))
        {
            return found;
        }
    }
    for (auto id : ScriptIds)
    {
        if (auto found = try_text(extract_script_text_by_id(page, id)); found || halted(walk))
        {
            return found;
        }
    }
    return std::nullopt;
}

} // namespace downloader::douyin
