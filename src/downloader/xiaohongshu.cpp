/*
 * Reads a note's title, author, cover, counts, tags and publish time from its page. One route
 * parses the embedded state object and follows its structure; the other scans the unescaped page
 * text for quoted keys, so it can still answer when the object is absent or unreadable. Where both
 * succeed their results are merged, and a stopped walk gives no result at all. Separate helpers
 * normalise links, recognise media links and rank them.
 */
#include "downloader/xiaohongshu.hpp"

#include <cmath>

#include "base/ascii.hpp"
#include "downloader/douyin.hpp"
#include "downloader/metadata.hpp"
#include "downloader/platform.hpp"
#include "json/reader.hpp"

namespace downloader::xiaohongshu
{

namespace
{

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty: it would match at every position and
// the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to)
{
    std::size_t position = 0;
    while ((position = text.find(from, position)) != std::string::npos)
    {
        text.replace(position, from.size(), to);
        position += to.size();
    }
    return text;
}

// A length of 0 means no blank starts at the position and ends the loop.
std::size_t skip_space(std::string_view text, std::size_t position)
{
    while (auto const n = douyin::unicode_space_length(text, position))
    {
        position += n;
    }
    return position;
}

// Null means not an object or no such key. A key whose value is JSON null still gives a pointer.
// The pointer refers into the object and lives no longer than it.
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

// The order of the keys is their priority. A key that is present wins even if its value is null or
// of an unexpected type.
json::Value const* first_member(json::Value const& object, std::initializer_list<std::string_view> keys)
{
    for (auto key : keys)
    {
        if (auto const* found = member(object, key))
        {
            return found;
        }
    }
    return nullptr;
}

// Expects text that is already lower case, and looks for the domains anywhere in it.
bool on_xiaohongshu_host(std::string_view lowered)
{
    return lowered.find(platform::XiaohongshuMainDomain) != std::string_view::npos ||
           lowered.find(platform::XiaohongshuCdnDomain) != std::string_view::npos ||
           lowered.find(platform::XiaohongshuCdnDomain2) != std::string_view::npos;
}

bool is_http(std::string_view text)
{
    return text.starts_with("http://") || text.starts_with("https://");
}

// Unlike first_member, this passes over a key whose value cannot be read: with likedCount null and
// likeCount "12", the search goes on to likeCount.
std::optional<std::int64_t> note_count(json::Value const& counts, std::initializer_list<std::string_view> keys)
{
    for (auto key : keys)
    {
        auto const* value = member(counts, key);
        if (value == nullptr || !(value->is_number() || value->is_string()))
        {
            continue;
        }
        if (auto count = metadata::value_as_i64(*value))
        {
            return count;
        }
    }
    return std::nullopt;
}

// Strings go through the integer parser, so a date written in words gives nothing and the caller
// moves on to its next key.
std::optional<double> time_value(json::Value const* value)
{
    if (value == nullptr)
    {
        return std::nullopt;
    }
    if (value->is_number())
    {
        return value->get<double>();
    }
    if (value->is_string())
    {
        if (auto parsed = metadata::parse_i64_text(value->get_ref<std::string const&>()))
        {
            return static_cast<double>(*parsed);
        }
    }
    return std::nullopt;
}

// Values above 1e11 are taken as milliseconds: 1,700,000,000,000 becomes 1,700,000,000, while
// 1,700,000,000 stays. As seconds, 1e11 would lie thousands of years ahead.
double to_seconds(double value)
{
    return value > 1e11 ? value / 1000 : value;
}

bool identifier_character(char c)
{
    return ascii::is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
}

// Bare `undefined` outside string literals becomes null.
std::string repair_undefined(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    bool in_string = false;
    bool escaped = false;
    constexpr std::string_view Word = "undefined";
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        char const c = text[i];
        // The escaped flag lasts for one character. In a string ending in two backslashes the
        // second one clears it, so the quote that follows really closes the string.
        if (in_string)
        {
            out.push_back(c);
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
            out.push_back(c);
            continue;
        }
        // Both neighbours are checked so that only the whole word changes: {"a":undefined} becomes
        // {"a":null}, while undefinedValue and my_undefined stay as they are.
        if (text.substr(i).starts_with(Word) && (i == 0 || !identifier_character(text[i - 1])) &&
            (i + Word.size() == text.size() || !identifier_character(text[i + Word.size()])))
        {
            out += "null";
            // The loop adds one more step, which lands right behind the word.
            i += Word.size() - 1;
            continue;
        }
        out.push_back(c);
    }
    return out;
}

// The repair is tried only after the shared parser has failed, and it works on the original text.
// Empty means that neither form could be parsed.
std::optional<json::Value> parse_state(std::string_view text)
{
    if (auto value = douyin::parse_embedded_json(text))
    {
        return value;
    }
    json::Value value;
    json::ReadError error;
    if (json::parse(repair_undefined(text), value, error))
    {
        return value;
    }
    return std::nullopt;
}

std::optional<DownloadEnrichment> read_note_object(std::string_view page, douyin::JsonWalk* walk)
{
    // The form with the window prefix is tried first; the bare name covers pages that make the
    // assignment in another way.
    auto state = douyin::extract_json_after_assignment(page, "window.__INITIAL_STATE__");
    if (!state)
    {
        state = douyin::extract_json_after_assignment(page, "__INITIAL_STATE__");
    }
    if (!state)
    {
        return std::nullopt;
    }
    auto value = parse_state(*state);
    if (!value)
    {
        return std::nullopt;
    }
    // The note is a pointer into value, so value must stay alive and unchanged until the fields
    // below are copied out.
    auto const* note_pointer = find_xiaohongshu_note(*value, walk);
    if (note_pointer == nullptr)
    {
        return std::nullopt;
    }
    auto const& note = *note_pointer;
    DownloadEnrichment out;
    out.platform = std::string(platform::LabelXiaohongshu);
    // A note without a title takes its description as title. The publish text prefers the reverse
    // order, so a note with just one of them fills both fields.
    out.title = metadata::first_json_string(note, {"title", "displayTitle"});
    if (!out.title)
    {
        out.title = metadata::first_json_string(note, {"desc", "description"});
    }
    out.original_title = out.title;
    out.publish_text = metadata::first_json_string(note, {"desc", "description", "title"});
    if (auto const* author = first_member(note, {"user", "author", "userInfo"}))
    {
        out.author_nickname = metadata::first_json_string(*author, {"nickname", "nickName", "name", "userName"});
        out.author_id = metadata::first_json_string(*author, {"userId", "user_id", "id"});
        // The homepage is built from the id, so an author known only by nickname gets none.
        if (out.author_id)
        {
            out.author_homepage = std::string(platform::XiaohongshuWebRoot) + "user/profile/" + *out.author_id;
        }
    }
    // The first image takes precedence, and the note's own "cover" is read only if that image gave
    // no text.
    std::optional<std::string> cover;
    if (auto const* images = first_member(note, {"imageList", "images"});
        images != nullptr && images->is_array() && !images->empty())
    {
        cover = metadata::first_json_string(images->front(), {"urlDefault", "urlPre", "url", "original", "traceId"});
    }
    if (!cover)
    {
        if (auto const* member_cover = member(note, "cover"))
        {
            // "cover" may be a plain link or an object holding one, and both shapes are accepted.
            cover = member_cover->is_string() ? std::optional<std::string>(member_cover->get<std::string>())
                                              : metadata::first_json_string(*member_cover, {"urlDefault", "url", "src"});
        }
    }
    if (cover)
    {
        auto cleaned = normalize_xiaohongshu_url(*cover);
        // A traceId can stand in for the link above, so text that is not http(s) after normalising
        // is dropped and the cover stays unset.
        if (is_http(cleaned))
        {
            out.post_cover_url = std::move(cleaned);
        }
    }
    // The counts may sit in their own object or directly on the note. If the object exists, the
    // note itself is no longer consulted, even for a count the object lacks.
    auto const* counts = first_member(note, {"interactInfo", "interact_info"});
    if (counts == nullptr)
    {
        counts = &note;
    }
    out.like_count = note_count(*counts, {"likedCount", "likeCount", "likes"});
    out.comment_count = note_count(*counts, {"commentCount", "commentsCount", "comments"});
    out.share_count = note_count(*counts, {"shareCount", "sharedCount", "shares"});
    out.favorite_count = note_count(*counts, {"collectedCount", "collectCount", "favoriteCount"});
    if (auto const* tags = first_member(note, {"tagList", "tags"}); tags != nullptr && tags->is_array())
    {
        for (auto const& element : *tags)
        {
            auto tag = element.is_string()
                           ? std::optional<std::string>(std::string(douyin::trim_unicode_space(element.get<std::string>())))
                           : metadata::first_json_string(element, {"name", "title", "tagName"});
            // Elements without a usable name, and names that are blank after trimming, leave no
            // empty tags behind.
            if (tag && !tag->empty())
            {
                out.tags.push_back(std::move(*tag));
            }
        }
    }
    // The first key with a readable time ends the search. The last update stands at the end, so it
    // serves only when no publish or creation time is found.
    for (std::string_view key : {"time",
                                 "publishTime",
                                 "publishTimestamp",
                                 "createTime",
                                 "create_time",
                                 "createTimestamp",
                                 "noteCreateTime",
                                 "lastUpdateTime"})
    {
        if (auto time = time_value(member(note, key)))
        {
            out.publish_timestamp = to_seconds(*time);
            out.publish_time = xiaohongshu_date_from_timestamp(*out.publish_timestamp);
            break;
        }
    }
    return out;
}

// Expects text that is already unescaped. It first tries keys that hold the link directly, and if
// these give no http(s) link it looks inside the objects that follow a "cover" key. Only the
// second stage demands a known host, since "cover" is a common word.
std::optional<std::string> cover_from_text(std::string_view text)
{
    if (auto first = first_json_text_value(text, {"urlDefault", "urlPre", "coverUrl", "cover_url", "thumbnail", "og:image"}))
    {
        auto cleaned = normalize_xiaohongshu_url(*first);
        if (is_http(cleaned))
        {
            return cleaned;
        }
    }
    constexpr std::string_view Needle = "\"cover\"";
    std::size_t from = 0;
    // Occurrences before one colon share it, and colons before one brace share the brace: the answer
    // at a brace that gave nothing is not worked out again (each try scans on to the end of an unclosed
    // object, which made a page of repeated keys cost its length per occurrence).
    std::size_t colon = std::string_view::npos;
    std::size_t brace = std::string_view::npos;
    while (true)
    {
        auto const at = text.find(Needle, from);
        if (at == std::string_view::npos)
        {
            return std::nullopt;
        }
        from = at + Needle.size();
        // In the text "cover","cover":{ the first key ends at 7 and finds the colon at 15 and the
        // brace at 16. If that object fails, the second key ends at 15, the colon is not before
        // it, and the same object is not tried again.
        if (colon != std::string_view::npos && colon >= from)
        {
            continue;
        }
        colon = text.find(':', from);
        if (colon == std::string_view::npos)
        {
            return std::nullopt;
        }
        // A new colon that still lies before the known brace leads to an object that has already
        // failed.
        if (brace != std::string_view::npos && brace > colon)
        {
            continue;
        }
        brace = text.find('{', colon + 1);
        if (brace == std::string_view::npos)
        {
            // No later occurrence has a brace after its colon either.
            return std::nullopt;
        }
        // Nothing is returned for a brace that is never closed; the scan then goes on with the
        // next key.
        auto object = douyin::extract_balanced_json_object(text.substr(brace));
        if (!object)
        {
            continue;
        }
        json::Value value;
        json::ReadError error;
        if (!json::parse(*object, value, error))
        {
            continue;
        }
        auto link = metadata::first_json_string(value, {"urlDefault", "urlPre", "url", "src", "original"});
        if (!link)
        {
            continue;
        }
        auto cleaned = normalize_xiaohongshu_url(*link);
        auto const lowered = ascii::to_lower(cleaned);
        // The lower-cased copy serves only the two tests, and the returned link keeps its case.
        if (is_http(lowered) && on_xiaohongshu_host(lowered))
        {
            return cleaned;
        }
    }
}

std::optional<DownloadEnrichment> read_page_text(std::string_view page)
{
    // The scans below look for plain quoted keys, so escaped text has to be decoded first.
    auto const text = douyin::normalize_escaped_text(page);
    DownloadEnrichment out;
    out.platform = std::string(platform::LabelXiaohongshu);
    out.title = first_json_text_value(text, {"title", "note_title", "displayTitle", "display_title"});
    out.original_title = out.title;
    out.publish_text = first_json_text_value(text, {"desc", "description", "content", "note_desc", "title"});
    out.post_cover_url = cover_from_text(text);
    out.like_count = first_json_count_value(text, {"likedCount", "liked_count", "likeCount", "like_count"});
    out.comment_count = first_json_count_value(text, {"commentCount", "comment_count", "comments_count"});
    out.share_count = first_json_count_value(text, {"shareCount", "share_count"});
    out.favorite_count = first_json_count_value(
        text, {"collectedCount", "collected_count", "collectCount", "collect_count", "favorite_count"});
    // first_json_text_value reads quoted strings, so only timestamps in quotes are found here;
    // bare numbers are left to the state object route.
    if (auto time = first_json_text_value(text,
                                          {"publishTime",
                                           "publish_time",
                                           "publishTimestamp",
                                           "createTime",
                                           "create_time",
                                           "createTimestamp",
                                           "noteCreateTime"}))
    {
        if (auto parsed = metadata::parse_i64_text(*time))
        {
            out.publish_timestamp = to_seconds(static_cast<double>(*parsed));
            out.publish_time = xiaohongshu_date_from_timestamp(*out.publish_timestamp);
        }
    }
    // A title or description alone is not accepted, since those keys can belong to something other
    // than a note. At least one count or a cover is needed.
    if (!out.like_count && !out.comment_count && !out.share_count && !out.favorite_count && !out.post_cover_url)
    {
        return std::nullopt;
    }
    return out;
}

} // namespace

// Returns the raw content and the position behind the closing quote. For "a\"b", read from
// position 0, the content is a\"b with its backslash and the position is 6. Empty if no quote
// stands at the position or the string is never closed.
std::optional<std::pair<std::string, std::size_t>> read_json_quoted_string(std::string_view text,
                                                                         std::size_t position)
{
    if (position >= text.size() || text[position] != '"')
    {
        return std::nullopt;
    }
    std::string content;
    for (std::size_t i = position + 1; i < text.size(); ++i)
    {
        char const c = text[i];
        if (c == '\\')
        {
            if (i + 1 >= text.size())
            {
                return std::nullopt;
            }
            // The backslash and the character after it are taken together, so an escaped quote
            // does not end the string. Decoding is left to the caller.
            content.push_back('\\');
            content.push_back(text[i + 1]);
            ++i;
            continue;
        }
        if (c == '"')
        {
            return std::pair{std::move(content), i + 1};
        }
        content.push_back(c);
    }
    return std::nullopt;
}

// Gives the string values in text order, blank ones included and still escaped. The value is
// whatever follows the next colon, which need not touch the key.
std::vector<std::string> find_json_string_values_for_key(std::string_view text, std::string_view key)
{
    std::vector<std::string> out;
    std::string const needle = "\"" + std::string(key) + "\"";
    std::size_t from = 0;
    // Occurrences of the key before one colon share its answer: looking for the colon, past its blanks
    // and through an unclosed string again from each of them cost the text's length per occurrence.
    std::size_t colon = std::string_view::npos;
    bool no_string_after_colon = false;
    while (true)
    {
        auto const at = text.find(needle, from);
        if (at == std::string_view::npos)
        {
            return out;
        }
        auto const after = at + needle.size();
        // A colon before the end of this key belongs to an earlier one, so a new one is needed.
        // Without a colon ahead, no later key can have a value either.
        if (colon == std::string_view::npos || colon < after)
        {
            colon = text.find(':', after);
            if (colon == std::string_view::npos)
            {
                return out;
            }
            no_string_after_colon = false;
        }
        else if (no_string_after_colon)
        {
            from = after;
            continue;
        }
        auto const value_at = skip_space(text, colon + 1);
        auto value = read_json_quoted_string(text, value_at);
        if (!value)
        {
            no_string_after_colon = true;
            // The search resumes right behind the key, because no string was read that could be
            // skipped. For "likes":12 this moves on to the next "likes".
            from = after;
            continue;
        }
        out.push_back(std::move(value->first));
        // Skipping the whole value keeps a key quoted inside it from being counted as a key.
        from = value->second;
    }
}

// Key order outranks text order: a later key is tried only when no occurrence of the earlier ones
// has a value that is more than blanks after decoding.
std::optional<std::string> first_json_text_value(std::string_view text, std::initializer_list<std::string_view> keys)
{
    for (auto key : keys)
    {
        for (auto const& value : find_json_string_values_for_key(text, key))
        {
            auto const cleaned = douyin::normalize_escaped_text(value);
            auto const trimmed = douyin::trim_unicode_space(cleaned);
            if (!trimmed.empty())
            {
                return std::string(trimmed);
            }
        }
    }
    return std::nullopt;
}

// Looks for a quoted count first, and only the first non-blank text is tried. If that is no
// number, the second pass reads unquoted values, at the first occurrence of each key.
std::optional<std::int64_t> first_json_count_value(std::string_view text, std::initializer_list<std::string_view> keys)
{
    if (auto first = first_json_text_value(text, keys))
    {
        if (auto count = metadata::parse_i64_text(*first))
        {
            return count;
        }
    }
    for (auto key : keys)
    {
        std::string const needle = "\"" + std::string(key) + "\"";
        auto const at = text.find(needle);
        if (at == std::string_view::npos)
        {
            continue;
        }
        auto const colon = text.find(':', at + needle.size());
        if (colon == std::string_view::npos)
        {
            continue;
        }
        auto const start = skip_space(text, colon + 1);
        auto end = start;
        // Collects the run of characters a count can consist of: for "likeCount": 1.2万, the token
        // is 1.2万. parse_i64_text decides whether it is a number; an unreadable token sends the
        // loop to the next key.
        while (end < text.size())
        {
            char const c = text[end];
            if (ascii::is_digit(c) || c == '-' || c == '.' || c == 'K' || c == 'k' || c == 'W' || c == 'w')
            {
                ++end;
            }
            else if (text.substr(end).starts_with("万"))
            {
                // The sign takes several bytes in UTF-8, so the step is its full length; a step of
                // one would stop inside the character.
                end += std::string_view("万").size();
            }
            else
            {
                break;
            }
        }
        if (auto count = metadata::parse_i64_text(text.substr(start, end - start)))
        {
            return count;
        }
    }
    return std::nullopt;
}

// An object counts as a note if it has an id and at least one part of a note's content; an id
// alone may be just a reference. Presence is enough, even with a null value. The result points
// into value, or is null if nothing fits.
json::Value const* find_xiaohongshu_note(json::Value const& value, douyin::JsonWalk* walk)
{
    return douyin::find_first_object(
        value,
        [](json::Value const& object)
        {
            return (member(object, "noteId") != nullptr || member(object, "note_id") != nullptr) &&
                   first_member(object, {"user", "interactInfo", "imageList", "video"}) != nullptr;
        },
        {"note", "noteCard", "noteDetail", "item"},
        {},
        walk);
}

std::string normalize_xiaohongshu_url(std::string_view text)
{
    auto out = douyin::html_unescape_basic(text);
    out = replace_all(std::move(out), "\\\\u002F", "/");
    out = replace_all(std::move(out), "\\u002F", "/");
    out = replace_all(std::move(out), "\\\\u0026", "&");
    out = replace_all(std::move(out), "\\u0026", "&");
    out = replace_all(std::move(out), "\\/", "/");
    static constexpr std::string_view Trim = "\t\n\r \"'),;}]";
    auto const first = out.find_first_not_of(Trim);
    // Text made up only of blanks, quotes and closing marks gives an empty string, which the
    // callers' http test then rejects.
    if (first == std::string::npos)
    {
        return {};
    }
    out = out.substr(first, out.find_last_not_of(Trim) - first + 1);
    if (out.starts_with("//"))
    {
        // A link without a scheme would fail the http test, so https is added.
        out = "https:" + out;
    }
    if (out.starts_with("http://") && on_xiaohongshu_host(ascii::to_lower(out)))
    {
        out.replace(0, 7, "https://");
    }
    return out;
}

// A link with .mp4 or .m3u8 passes on any host, while "sns-video" or "/stream/" counts only
// together with one of the platform's domains.
bool is_likely_xiaohongshu_media_url(std::string_view text)
{
    auto const lowered = ascii::to_lower(text);
    auto const has = [&](std::string_view token) { return lowered.find(token) != std::string::npos; };
    return is_http(lowered) && (on_xiaohongshu_host(lowered) || has(".mp4") || has(".m3u8")) &&
           (has(".mp4") || has(".m3u8") || has("sns-video") || has("/stream/"));
}

// The marks add up, so the score only ranks links against each other. An .mp4 with sns-video and
// sign= gets 300 + 80 + 40 = 420; an .m3u8 marked _258 gets 458 and beats a plain .mp4 with 300.
std::int32_t xiaohongshu_media_score(std::string_view text)
{
    auto const lowered = ascii::to_lower(text);
    auto const has = [&](std::string_view token) { return lowered.find(token) != std::string::npos; };
    std::int32_t score = 0;
    score += has(".mp4") ? 300 : 0;
    score += has(".m3u8") ? 200 : 0;
    score += has("sns-video") ? 80 : 0;
    score += has("sign=") ? 40 : 0;
    score += (has("_258") || has("/258/")) ? 258 : 0;
    return score;
}

std::string xiaohongshu_date_from_timestamp(double seconds)
{
    // Keeps the first ten characters, the length of a YYYY-MM-DD date; a shorter text is returned
    // whole.
    return douyin::utc8_date_time_text(seconds).substr(0, 10);
}

std::optional<DownloadEnrichment> extract_xiaohongshu_enrichment_from_html(std::string_view page, douyin::JsonWalk* walk)
{
    auto first = read_note_object(page, walk);
    // A stopped walk ends the whole extraction: even a note already found is discarded, and the
    // text scan is not started.
    if (walk != nullptr && walk->stopped)
    {
        return std::nullopt;
    }
    auto second = read_page_text(page);
    // The structured result goes in as the first argument and the scanned one as the second. With
    // only one of them that one is returned as it is, and with neither the result is empty.
    if (first && second)
    {
        return metadata::merge_download_enrichment(std::move(*first), std::move(*second));
    }
    return first ? first : second;
}

} // namespace downloader::xiaohongshu
