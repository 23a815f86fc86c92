#pragma once

// The records that cross between the in-app browser's page script and the back end: the bridge message
// every report of the page is sent as, and the creator-homepage snapshot a "snapshot" report carries.
//
// Decoding: one JSON object (the snapshot records also accept the positional array form); a listed key
// with the wrong type, JSON null for a plain text, a repeated key or text after the value fails the
// whole message; unknown keys (any case) are skipped; the JSON nesting limit applies.
//
// Threading: plain values; any thread. Errors: the JSON reader's message.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "douyin_browser/capture.hpp"
#include "json/record.hpp"

namespace douyin_browser
{

struct DouyinBrowserCreatorVideo
{
    std::string id;
    std::string link;
    std::optional<std::string> title;
    std::optional<std::string> author_nickname;
    std::optional<std::string> cover_url;
    std::optional<double> publish_timestamp;

    friend bool operator==(DouyinBrowserCreatorVideo const&, DouyinBrowserCreatorVideo const&) = default;
};

struct DouyinBrowserCreatorSnapshot
{
    std::string current_url;
    std::string homepage_url;
    std::optional<std::string> author_name;
    std::vector<DouyinBrowserCreatorVideo> items;

    friend bool operator==(DouyinBrowserCreatorSnapshot const&, DouyinBrowserCreatorSnapshot const&) = default;
};

struct DouyinBrowserBridgeMessage
{
    std::string bridge;
    std::string token;
    std::string kind;
    std::string current_url;
    std::string nonce;
    std::string url;
    std::string source;
    std::string content_type;
    std::string publish_date;
    std::string author_nickname;
    std::string publish_text;
    Headers headers;
    std::string action;
    std::string title;
    std::string item_id;
    std::uint64_t visited_at_ms = 0;
    std::optional<DouyinBrowserCreatorSnapshot> snapshot;

    friend bool operator==(DouyinBrowserBridgeMessage const&, DouyinBrowserBridgeMessage const&) = default;
};

[[nodiscard]] Result<DouyinBrowserBridgeMessage> decode_bridge_message(std::string_view text);

} // namespace douyin_browser

template <>
struct json::RecordTraits<douyin_browser::DouyinBrowserCreatorVideo>
{
    using T = douyin_browser::DouyinBrowserCreatorVideo;
    static constexpr std::string_view name = "DouyinBrowserCreatorVideo";
    static constexpr bool sequence_form = true;
    static constexpr auto fields = std::make_tuple(json::field("id", &T::id),
                                                   json::field("link", &T::link),
                                                   json::field("title", &T::title),
                                                   json::field("authorNickname", &T::author_nickname),
                                                   json::field("coverUrl", &T::cover_url),
                                                   json::field("publishTimestamp", &T::publish_timestamp));
};

template <>
struct json::RecordTraits<douyin_browser::DouyinBrowserCreatorSnapshot>
{
    using T = douyin_browser::DouyinBrowserCreatorSnapshot;
    static constexpr std::string_view name = "DouyinBrowserCreatorSnapshot";
    static constexpr bool sequence_form = true;
    static constexpr auto fields = std::make_tuple(json::field("currentUrl", &T::current_url),
                                                   json::field("homepageUrl", &T::homepage_url),
                                                   json::field("authorName", &T::author_name),
                                                   json::field("items", &T::items));
};

template <>
struct json::RecordTraits<douyin_browser::DouyinBrowserBridgeMessage>
{
    using T = douyin_browser::DouyinBrowserBridgeMessage;
    static constexpr std::string_view name = "DouyinBrowserBridgeMessage";
    static constexpr auto fields = std::make_tuple(json::field("bridge", &T::bridge),
                                                   json::field("token", &T::token),
                                                   json::field("kind", &T::kind),
                                                   json::field("currentUrl", &T::current_url),
                                                   json::field("nonce", &T::nonce),
                                                   json::field("url", &T::url),
                                                   json::field("source", &T::source),
                                                   json::field("contentType", &T::content_type),
                                                   json::field("publishDate", &T::publish_date),
                                                   json::field("authorNickname", &T::author_nickname),
                                                   json::field("publishText", &T::publish_text),
                                                   json::field("headers", &T::headers),
                                                   json::field("action", &T::action),
                                                   json::field("title", &T::title),
                                                   json::field("itemId", &T::item_id),
                                                   json::field("visitedAtMs", &T::visited_at_ms),
                                                   json::field("snapshot", &T::snapshot));
};
