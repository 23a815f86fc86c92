#include "downloader/wechat_answer.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

#include "base/ascii.hpp"
#include "downloader/douyin.hpp"
#include "downloader/links.hpp"
#include "downloader/metadata.hpp"
#include "downloader/platform.hpp"
#include "downloader/wechat.hpp"
#include "json/reader.hpp"
#include "state/text.hpp"

namespace downloader
{

void WeChatScanResult::add_video_candidate(WeChatVideoCandidate candidate)
{
    auto found = std::find_if(
        candidates.begin(), candidates.end(), [&](WeChatVideoCandidate const& c) { return c.url == candidate.url; });
    if (found == candidates.end())
    {
        candidates.push_back(std::move(candidate));
        return;
    }
    if (candidate.score > found->score)
    {
        *found = std::move(candidate);
        return;
    }
    if (!found->file_size)
    {
        found->file_size = candidate.file_size;
    }
    if (!found->width)
    {
        found->width = candidate.width;
    }
    if (!found->height)
    {
        found->height = candidate.height;
    }
    if (!found->decode_key)
    {
        found->decode_key = std::move(candidate.decode_key);
    }
    found->source_hint = found->source_hint || candidate.source_hint;
}

} // namespace downloader

namespace downloader::wechat
{

namespace
{

constexpr int MaxScanDepth = 8;

bool contains(std::string_view haystack, std::string_view needle)
{
    return haystack.find(needle) != std::string_view::npos;
}

bool contains_any(std::string_view haystack, std::initializer_list<std::string_view> needles)
{
    return std::any_of(needles.begin(), needles.end(), [&](std::string_view n) { return contains(haystack, n); });
}

bool is_one_of(std::string_view value, std::initializer_list<std::string_view> keys)
{
    return std::find(keys.begin(), keys.end(), value) != keys.end();
}

std::size_t char_count(std::string_view text)
{
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string_view trimmed(std::string_view text)
{
    return douyin::trim_unicode_space(text);
}

json::Value const* member(json::Value const& object, std::string_view key)
{
    if (!object.is_object())
    {
        return nullptr;
    }
    auto const& members = object.get_ref<json::Object const&>();
    auto found = members.find(key);
    return found == members.end() ? nullptr : &found->second;
}

// The first listed member that gives a number (a JSON number rounded, or a counter text).
std::optional<std::int64_t> first_number(json::Value const& object, std::initializer_list<std::string_view> keys)
{
    for (auto key : keys)
    {
        if (auto const* value = member(object, key))
        {
            if (auto number = metadata::value_as_i64(*value))
            {
                return number;
            }
        }
    }
    return std::nullopt;
}

double seconds_from(double value)
{
    return value > 100'000'000'000.0 ? value / 1000.0 : value;
}

std::int64_t saturating_area(std::int64_t width, std::int64_t height)
{
    if (width > 0 && height > 0 && width > std::numeric_limits<std::int64_t>::max() / height)
    {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (width < 0 && height < 0 && width < std::numeric_limits<std::int64_t>::max() / height)
    {
        return std::numeric_limits<std::int64_t>::max();
    }
    if ((width < 0) != (height < 0) && width != 0 && height != 0)
    {
        auto const a = width < 0 ? width : height;
        auto const b = width < 0 ? height : width;
        if (a < std::numeric_limits<std::int64_t>::min() / b)
        {
            return std::numeric_limits<std::int64_t>::min();
        }
    }
    return width * height;
}

int score_candidate(std::string_view link,
                    std::string const& key_path_text,
                    std::optional<std::int64_t> file_size,
                    std::optional<std::int64_t> width,
                    std::optional<std::int64_t> height)
{
    auto const host = url_host_lowercase(link);
    auto const rest = url_path_and_query_lowercase(link);
    auto const whole = ascii::to_lower(link);
    std::int64_t score = 0;
    if (contains(host, platform::WeChatChannelsCdnHost))
    {
        score += 1000;
    }
    if (contains(host, platform::WeChatChannelsCdnHost2))
    {
        score += 950;
    }
    bool const sto = contains(rest, "stodownload");
    if (sto)
    {
        score += 900;
    }
    if (contains(host, platform::WeChatVideoCdnDomain) && sto)
    {
        score += 850;
    }
    if (contains(rest, ".mp4"))
    {
        score += 600;
    }
    if (contains(rest, ".m3u8"))
    {
        score += 500;
    }
    for (auto [marker, points] : {std::pair<std::string_view, int>{"token=", 80},
                                  {"idx=", 50},
                                  {"bizid=", 50},
                                  {"dotrans=", 50},
                                  {"x-snsvideoflag=", 80}})
    {
        if (contains(rest, marker))
        {
            score += points;
        }
    }
    if (contains_any(whole, {"source", "original", "dotrans=0"}))
    {
        score += 100;
    }
    if (file_size)
    {
        score += std::min<std::int64_t>(*file_size / 5'000'000, 120);
    }
    if (width && height)
    {
        score += std::min<std::int64_t>(saturating_area(*width, *height) / 150'000, 120);
    }
    if (contains_any(key_path_text, {"cover", "poster", "thumb", "thumbnail", "avatar", "headimg", "qlogo"}))
    {
        score -= 3000;
    }
    if (contains_any(key_path_text, {"mediaurl", "videourl", "downloadurl"}))
    {
        score += 40;
    }
    return static_cast<int>(std::clamp<std::int64_t>(score, -100000, 100000));
}

std::string join_path(std::vector<std::string> const& key_path)
{
    std::string out;
    for (auto const& key : key_path)
    {
        if (!out.empty())
        {
            out += '.';
        }
        out += key;
    }
    return out;
}

void set_if_empty(std::optional<std::string>& field, std::string_view text)
{
    if (!field)
    {
        field = std::string(text);
    }
}

void set_if_empty(std::optional<std::int64_t>& field, std::optional<std::int64_t> value)
{
    if (!field && value)
    {
        field = value;
    }
}

bool is_size_key(std::string_view k)
{
    return is_one_of(k, {"size", "filesize", "bytesize", "file_size", "totalsize", "filesizebytes"});
}

bool is_publish_key(std::string_view k)
{
    return is_one_of(k, {"createtime", "create_time", "publishtime", "publish_time", "publish_timestamp"});
}

// The integer entries of the first table.
void apply_integer(WeChatScanResult& scan, std::string_view k, std::int64_t value)
{
    if (is_size_key(k))
    {
        set_if_empty(scan.file_size, value);
    }
    else if (is_one_of(k, {"favcount", "fav_count"}))
    {
        set_if_empty(scan.fav_count, value);
    }
    else if (is_one_of(k, {"commentcount", "comment_count"}))
    {
        set_if_empty(scan.comment_count, value);
    }
    else if (is_one_of(k, {"sharecount", "share_count", "forwardcount", "forward_count"}))
    {
        set_if_empty(scan.forward_count, value);
    }
    else if (is_one_of(k, {"likecount", "like_count", "favoritecount", "favorite_count"}))
    {
        set_if_empty(scan.like_count, value);
    }
    else if (is_one_of(k, {"playcount", "play_count", "readcount", "viewcount", "view_count"}))
    {
        set_if_empty(scan.play_count, value);
    }
    else if (is_publish_key(k) && !scan.publish_timestamp)
    {
        scan.publish_timestamp = seconds_from(static_cast<double>(value));
    }
}

// The text entries of the second table (t trimmed and not empty).
void apply_text(WeChatScanResult& scan, std::string_view k, std::string_view t)
{
    if (is_one_of(k, {"title", "desc", "content", "description"}))
    {
        set_if_empty(scan.title, t);
        set_if_empty(scan.description, t);
    }
    else if (is_one_of(k, {"publishtext", "publish_text"}))
    {
        set_if_empty(scan.description, t);
    }
    else if (is_one_of(k, {"author", "nickname", "username", "nickname_str", "authornickname"}))
    {
        set_if_empty(scan.author_nickname, t);
    }
    else if (is_one_of(k, {"cover", "thumb", "poster", "coverurl", "cover_url", "thumbnail"}))
    {
        if (!scan.cover_url)
        {
            scan.cover_url = normalize_wechat_url_candidate(t);
        }
    }
    else if (is_one_of(k, {"key", "decodekey", "decryptkey"}))
    {
        set_if_empty(scan.decode_key, t);
    }
    else if (is_size_key(k))
    {
        set_if_empty(scan.file_size, metadata::parse_i64_text(t));
    }
    else if (is_publish_key(k))
    {
        if (!scan.publish_timestamp)
        {
            if (auto value = metadata::parse_i64_text(t))
            {
                scan.publish_timestamp = seconds_from(static_cast<double>(*value));
            }
        }
    }
    else if (is_one_of(k, {"favcount", "fav_count", "favcountfmt", "fav_count_fmt"}))
    {
        set_if_empty(scan.fav_count, metadata::parse_i64_text(t));
    }
    else if (is_one_of(k, {"commentcount", "comment_count", "commentcountfmt", "comment_count_fmt"}))
    {
        set_if_empty(scan.comment_count, metadata::parse_i64_text(t));
    }
    else if (is_one_of(k,
                       {"sharecount",
                        "share_count",
                        "sharecountfmt",
                        "share_count_fmt",
                        "forwardcount",
                        "forward_count",
                        "forwardcountfmt",
                        "forward_count_fmt"}))
    {
        set_if_empty(scan.forward_count, metadata::parse_i64_text(t));
    }
    else if (is_one_of(k,
                       {"likecount",
                        "like_count",
                        "likecountfmt",
                        "like_count_fmt",
                        "favoritecount",
                        "favorite_count",
                        "favoritecountfmt",
                        "favorite_count_fmt"}))
    {
        set_if_empty(scan.like_count, metadata::parse_i64_text(t));
    }
    else if (is_one_of(k,
                       {"playcount",
                        "play_count",
                        "readcount",
                        "viewcount",
                        "view_count",
                        "playcountfmt",
                        "play_count_fmt",
                        "readcountfmt",
                        "viewcountfmt"}))
    {
        set_if_empty(scan.play_count, metadata::parse_i64_text(t));
    }
    else if (is_one_of(k, {"msg", "code", "error", "reason", "errmsg", "message"}))
    {
        if (char_count(t) <= 300)
        {
            scan.server_messages.emplace_back(t);
        }
    }
    else if (is_one_of(k, {"user-agent", "user_agent"}))
    {
        scan.headers["User-Agent"] = std::string(t);
    }
    else if (k == "referer")
    {
        scan.headers["Referer"] = std::string(t);
    }
    else if (k == "cookie")
    {
        scan.headers["Cookie"] = std::string(t);
    }
    else if (k == "origin")
    {
        scan.headers["Origin"] = std::string(t);
    }
}

std::optional<json::Value> parse_json(std::string_view text)
{
    auto parsed = json::parse(text);
    if (!parsed)
    {
        return std::nullopt;
    }
    return std::move(parsed).value();
}

std::optional<std::string> normalized(std::optional<std::string> const& text)
{
    return text ? normalize_wechat_url_candidate(*text) : std::nullopt;
}

std::optional<double> first_timestamp(json::Value const& object, std::initializer_list<std::string_view> keys)
{
    for (auto key : keys)
    {
        auto const* value = member(object, key);
        if (value == nullptr)
        {
            continue;
        }
        if (value->is_number())
        {
            return seconds_from(value->get<double>());
        }
        if (value->is_string())
        {
            if (auto number = metadata::parse_i64_text(value->get_ref<std::string const&>()))
            {
                return seconds_from(static_cast<double>(*number));
            }
        }
    }
    return std::nullopt;
}

std::optional<std::int64_t> counter(json::Value const& feed,
                                    std::initializer_list<std::string_view> number_keys,
                                    std::initializer_list<std::string_view> text_keys)
{
    if (auto number = first_number(feed, number_keys))
    {
        return number;
    }
    auto text = metadata::first_json_string(feed, text_keys);
    return text ? metadata::parse_i64_text(*text) : std::nullopt;
}

std::optional<WeChatSphResolvedVideo> from_feed(json::Value const& data, json::Value const& feed)
{
    static json::Value const empty = json::Value::object();
    auto pick = [](json::Value const& object, std::string_view a, std::string_view b) -> json::Value const&
    {
        if (auto const* found = member(object, a))
        {
            return *found;
        }
        if (auto const* found = member(object, b))
        {
            return *found;
        }
        return empty;
    };
    auto const& author = pick(data, "authorInfo", "author_info");
    auto const& h264 = pick(feed, "h264VideoInfo", "h264_video_info");
    auto const& h265 = pick(feed, "h265VideoInfo", "h265_video_info");

    std::vector<std::string> list;
    for (auto link : {metadata::first_json_string(h264, {"videoUrl", "video_url"}),
                      metadata::first_json_string(h265, {"videoUrl", "video_url"}),
                      metadata::first_json_string(feed, {"videoUrl", "video_url", "originVideoUrl", "origin_video_url"})})
    {
        if (auto clean = normalized(link))
        {
            list.push_back(std::move(*clean));
        }
    }
    if (list.empty())
    {
        return std::nullopt;
    }
    WeChatSphResolvedVideo video;
    auto const video_like = std::find_if(list.begin(), list.end(), [](auto const& l) { return is_wechat_video_like_url(l); });
    video.video_url = video_like != list.end() ? *video_like : list.front();
    for (auto const& link : list)
    {
        if (link != video.video_url)
        {
            video.backup_url = link;
            break;
        }
    }
    video.title = metadata::first_json_string(feed, {"description", "title", "desc", "content"});
    video.description = metadata::first_json_string(feed, {"description", "desc", "content", "title"});
    video.cover_url =
        normalized(metadata::first_json_string(feed, {"coverUrl", "coverURL", "cover", "thumb", "thumbnail", "poster"}));
    for (std::string_view key : {"cover", "thumb", "thumbnail"})
    {
        if (video.cover_url)
        {
            break;
        }
        if (auto const* list_value = member(feed, key))
        {
            video.cover_url = douyin::first_url_from_url_list(*list_value);
        }
    }
    video.author_nickname = metadata::first_json_string(author, {"nickname", "nickName", "username", "userName"});
    for (auto const* info : {&h264, &h265, &feed})
    {
        if (auto size = first_number(*info, {"size", "fileSize", "filesize", "totalSize", "byteSize"}))
        {
            video.file_size = size;
            break;
        }
    }
    video.decode_key = metadata::first_json_string(feed, {"decodeKey", "decryptKey", "key"});
    video.fav_count = counter(feed, {"favCount", "fav_count"}, {"favCountFmt", "fav_count_fmt"});
    video.comment_count = counter(feed, {"commentCount", "comment_count"}, {"commentCountFmt", "comment_count_fmt"});
    video.forward_count = counter(feed,
                                  {"forwardCount", "forward_count", "shareCount", "share_count"},
                                  {"forwardCountFmt", "forward_count_fmt", "shareCountFmt", "share_count_fmt"});
    video.like_count = counter(feed, {"likeCount", "like_count"}, {"likeCountFmt", "like_count_fmt"});
    video.play_count = counter(feed,
                               {"playCount", "readCount", "viewCount", "play_count", "read_count", "view_count"},
                               {"playCountFmt",
                                "readCountFmt",
                                "viewCountFmt",
                                "play_count_fmt",
                                "read_count_fmt",
                                "view_count_fmt"});
    video.publish_timestamp = first_timestamp(feed, {"createtime", "createTime", "publishTime", "publishTimestamp"});
    return video;
}

std::optional<WeChatSphResolvedVideo> from_scan(std::string_view text,
                                                std::optional<json::Value> const& parsed,
                                                std::optional<std::string_view> content_type)
{
    WeChatScanResult scan;
    if (parsed)
    {
        scan_wechat_value(scan, {}, *parsed, 0);
    }
    scan_wechat_text(scan, {"rawtext"}, text);
    if (content_type)
    {
        auto const type = ascii::to_lower(*content_type);
        if (contains(type, "text/html") || contains(type, "text/plain"))
        {
            if (auto object = douyin::extract_balanced_json_object(text))
            {
                if (auto embedded = parse_json(*object))
                {
                    scan_wechat_value(scan, {"embedded"}, *embedded, 0);
                }
            }
        }
    }
    if (scan.candidates.empty())
    {
        return std::nullopt;
    }
    auto ordered = scan.candidates;
    std::stable_sort(ordered.begin(),
                     ordered.end(),
                     [](WeChatVideoCandidate const& a, WeChatVideoCandidate const& b)
                     {
                         if (a.score != b.score)
                         {
                             return a.score > b.score;
                         }
                         return a.file_size.value_or(0) > b.file_size.value_or(0);
                     });
    auto const& best = ordered.front();
    WeChatSphResolvedVideo video;
    video.video_url = best.url;
    for (std::size_t i = 1; i < ordered.size(); ++i)
    {
        if (ordered[i].source_hint && ordered[i].url != video.video_url)
        {
            video.backup_url = ordered[i].url;
            break;
        }
    }
    video.file_size = best.file_size ? best.file_size : scan.file_size;
    video.decode_key = best.decode_key ? best.decode_key : scan.decode_key;
    video.title = scan.title;
    video.cover_url = scan.cover_url;
    video.author_nickname = scan.author_nickname;
    video.fav_count = scan.fav_count;
    video.comment_count = scan.comment_count;
    video.forward_count = scan.forward_count;
    video.like_count = scan.like_count;
    video.play_count = scan.play_count;
    video.publish_timestamp = scan.publish_timestamp;
    video.description = scan.description ? scan.description : scan.title;
    video.headers = sanitized_wechat_passthrough_headers(scan.headers);
    return video;
}

} // namespace

std::optional<std::string> normalize_wechat_url_candidate(std::string_view text)
{
    auto const unescaped = douyin::normalize_escaped_text(text);
    std::string_view view = trimmed(unescaped);
    constexpr std::string_view Edge = "\"'),;]}";
    while (!view.empty() && Edge.find(view.front()) != std::string_view::npos)
    {
        view.remove_prefix(1);
    }
    while (!view.empty() && Edge.find(view.back()) != std::string_view::npos)
    {
        view.remove_suffix(1);
    }
    std::string out(view);
    for (int round = 0; round < 2; ++round)
    {
        auto decoded = douyin::percent_decode_lossy(out);
        if (decoded == out)
        {
            break;
        }
        out = std::move(decoded);
    }
    if (!out.starts_with("http://") && !out.starts_with("https://"))
    {
        return std::nullopt;
    }
    return out;
}

bool is_wechat_non_video_url(std::string_view link)
{
    auto const rest = url_path_and_query_lowercase(link);
    if (contains_any(rest, {".mp4", ".m3u8", "stodownload"}))
    {
        return false;
    }
    if (contains_any(rest, {".jpg", ".jpeg", ".png", ".webp", ".gif", ".bmp"}))
    {
        return true;
    }
    return contains_any(ascii::to_lower(link), {"avatar", "headimg", "qlogo", "cover", "poster", "thumb"});
}

bool is_wechat_video_like_url(std::string_view link)
{
    if (is_wechat_non_video_url(link))
    {
        return false;
    }
    auto const host = url_host_lowercase(link);
    auto const rest = url_path_and_query_lowercase(link);
    return contains(host, platform::WeChatChannelsCdnHost) || contains(host, platform::WeChatChannelsCdnHost2) ||
           contains_any(rest, {"stodownload", ".mp4", ".m3u8"});
}

std::vector<WeChatVideoCandidate> collect_wechat_video_candidates(std::string_view text,
                                                                  std::vector<std::string> const& key_path,
                                                                  std::optional<std::int64_t> file_size,
                                                                  std::optional<std::int64_t> width,
                                                                  std::optional<std::int64_t> height,
                                                                  std::optional<std::string> const& decode_key)
{
    std::vector<WeChatVideoCandidate> out;
    auto const path_text = join_path(key_path);
    auto const unescaped = douyin::normalize_escaped_text(text);
    for (std::string_view source : {text, std::string_view(unescaped)})
    {
        for (auto const& found : links::extract_video_links(source))
        {
            auto link = normalize_wechat_url_candidate(found);
            if (!link || !is_wechat_video_like_url(*link) || is_wechat_non_video_url(*link))
            {
                continue;
            }
            int const score = score_candidate(*link, path_text, file_size, width, height);
            if (score < 1)
            {
                continue;
            }
            auto const lower = ascii::to_lower(*link);
            WeChatVideoCandidate candidate;
            candidate.source_hint = contains_any(lower, {"source", "original", "dotrans=0"});
            candidate.url = std::move(*link);
            candidate.score = score;
            candidate.file_size = file_size;
            candidate.width = width;
            candidate.height = height;
            candidate.decode_key = decode_key;
            out.push_back(std::move(candidate));
        }
    }
    return out;
}

void scan_wechat_text(WeChatScanResult& scan, std::vector<std::string> const& key_path, std::string_view text)
{
    for (auto& candidate : collect_wechat_video_candidates(text, key_path, {}, {}, {}, {}))
    {
        scan.add_video_candidate(std::move(candidate));
    }
    auto const trimmed_text = trimmed(text);
    if (trimmed_text.starts_with('{') || trimmed_text.starts_with('['))
    {
        if (auto parsed = parse_json(trimmed_text))
        {
            scan_wechat_value(scan, key_path, *parsed, 1);
        }
    }
}

void scan_wechat_value(WeChatScanResult& scan,
                       std::vector<std::string> const& key_path,
                       json::Value const& value,
                       int depth)
{
    if (depth > MaxScanDepth)
    {
        return;
    }
    if (value.is_string())
    {
        scan_wechat_text(scan, key_path, value.get_ref<std::string const&>());
        return;
    }
    if (value.is_array())
    {
        for (auto const& element : value)
        {
            scan_wechat_value(scan, key_path, element, depth + 1);
        }
        return;
    }
    if (!value.is_object())
    {
        return;
    }
    auto const width = first_number(value, {"width", "video_width"});
    auto const height = first_number(value, {"height", "video_height"});
    auto const size = first_number(value, {"size", "fileSize", "filesize", "totalSize", "byteSize", "file_size"});
    std::optional<std::string> decode_key;
    for (std::string_view key : {"decodeKey", "decryptKey", "key"})
    {
        if (auto const* found = member(value, key); found != nullptr && found->is_string())
        {
            decode_key = found->get_ref<std::string const&>();
            break;
        }
    }
    for (auto const& [key, child] : value.get_ref<json::Object const&>())
    {
        auto const k = ascii::to_lower(key);
        auto child_path = key_path;
        child_path.push_back(k);
        if (child.is_number_integer())
        {
            std::optional<std::int64_t> number;
            if (child.is_number_unsigned())
            {
                auto const u = child.get<std::uint64_t>();
                number = u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                             ? std::numeric_limits<std::int64_t>::max()
                             : static_cast<std::int64_t>(u);
            }
            else
            {
                number = child.get<std::int64_t>();
            }
            apply_integer(scan, k, *number);
        }
        else if (child.is_string())
        {
            auto const& text = child.get_ref<std::string const&>();
            if (auto const t = trimmed(text); !t.empty())
            {
                apply_text(scan, k, t);
            }
            for (auto& candidate : collect_wechat_video_candidates(text, child_path, size, width, height, decode_key))
            {
                scan.add_video_candidate(std::move(candidate));
            }
            scan_wechat_text(scan, child_path, text);
        }
        else if (child.is_object() || child.is_array())
        {
            if (child.is_object() && (k == "headers" || k == "requestheaders"))
            {
                for (auto const& [name, header] : child.get_ref<json::Object const&>())
                {
                    if (header.is_string())
                    {
                        scan.headers[std::string(trimmed(name))] =
                            std::string(trimmed(header.get_ref<std::string const&>()));
                    }
                }
            }
            scan_wechat_value(scan, child_path, child, depth + 1);
        }
    }
}

void extract_server_error_message_from_value(json::Value const& value, std::vector<std::string>& out, int depth)
{
    if (depth > MaxScanDepth || out.size() >= 6)
    {
        return;
    }
    if (value.is_array())
    {
        for (auto const& element : value)
        {
            extract_server_error_message_from_value(element, out, depth + 1);
        }
        return;
    }
    if (!value.is_object())
    {
        return;
    }
    for (auto const& [key, child] : value.get_ref<json::Object const&>())
    {
        if (child.is_string() && is_one_of(ascii::to_lower(key), {"msg", "error", "message", "errmsg", "reason", "detail"}))
        {
            auto const t = trimmed(child.get_ref<std::string const&>());
            if (!t.empty() && char_count(t) <= 240)
            {
                out.emplace_back(t);
            }
        }
        extract_server_error_message_from_value(child, out, depth + 1);
    }
}

HeaderMap sanitized_wechat_passthrough_headers(HeaderMap const& headers)
{
    HeaderMap out;
    for (auto const& [name, value] : headers)
    {
        auto const n = trimmed(name);
        auto const v = trimmed(value);
        if (n.empty() || v.empty())
        {
            continue;
        }
        auto const lower = ascii::to_lower(n);
        std::string_view written;
        if (lower == "origin")
        {
            written = "Origin";
        }
        else if (lower == "accept")
        {
            written = "Accept";
        }
        else if (lower == "referer")
        {
            written = "Referer";
        }
        else if (lower == "user-agent")
        {
            written = "User-Agent";
        }
        else if (lower == "accept-language")
        {
            written = "Accept-Language";
        }
        else
        {
            continue;
        }
        if (v.size() > 8192 || v.find_first_of("\r\n") != std::string_view::npos)
        {
            continue;
        }
        out[std::string(written)] = std::string(v);
    }
    return out;
}

std::optional<WeChatSphResolvedVideo> extract_wechat_resolved_video(std::string_view text,
                                                                    std::optional<std::string_view> content_type)
{
    auto const body = trimmed(text);
    if (body.empty())
    {
        return std::nullopt;
    }
    auto const parsed = parse_json(body);
    if (parsed)
    {
        if (auto const* data = member(*parsed, "data"))
        {
            auto const* feed = member(*data, "feedInfo");
            if (feed == nullptr)
            {
                feed = member(*data, "feed_info");
            }
            if (feed != nullptr)
            {
                return from_feed(*data, *feed);
            }
        }
    }
    return from_scan(body, parsed, content_type);
}

std::string wechat_publish_time_text(double timestamp)
{
    auto seconds = static_cast<std::int64_t>(std::trunc(std::clamp(timestamp, -1e15, 1e15))) + 28'800;
    seconds = std::max<std::int64_t>(seconds, 0);
    auto const day_count = seconds / 86'400;
    auto const in_day = seconds % 86'400;
    std::chrono::year_month_day const date{std::chrono::sys_days{std::chrono::days{day_count}}};
    char buffer[48];
    std::snprintf(buffer,
                  sizeof buffer,
                  "%04d-%02u-%02u %02lld:%02lld:%02lld",
                  static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()),
                  static_cast<long long>(in_day / 3600),
                  static_cast<long long>(in_day % 3600 / 60),
                  static_cast<long long>(in_day % 60));
    return buffer;
}

DownloadEnrichment wechat_resolved_to_download_enrichment(std::string_view share_link,
                                                          WeChatSphResolvedVideo const& video)
{
    DownloadEnrichment out;
    out.platform = std::string(platform::LabelWeChat);
    out.title = video.title ? video.title : state::first_non_empty_line(video.description.value_or(""));
    out.original_title = out.title;
    out.author_nickname = video.author_nickname;
    std::string const link =
        is_wechat_resolved_media_link(share_link) ? summarize_sensitive_url(share_link) : std::string(share_link);
    out.source_link = link;
    out.share_link = link;
    out.publish_timestamp = video.publish_timestamp;
    if (video.publish_timestamp)
    {
        out.publish_time = wechat_publish_time_text(*video.publish_timestamp);
    }
    out.publish_text = video.description;
    out.post_cover_url = video.cover_url;
    out.like_count = video.fav_count;
    out.comment_count = video.comment_count;
    out.share_count = video.forward_count;
    out.favorite_count = video.like_count;
    out.play_count = video.play_count;
    return out;
}

} // namespace downloader::wechat
