#include "douyin_browser/messages.hpp"

#include <string>

#include <gtest/gtest.h>

namespace
{

using douyin_browser::decode_bridge_message;
using douyin_browser::DouyinBrowserBridgeMessage;

TEST(BridgeMessageRecord, EmptyObjectHasDefaults)
{
    auto const message = decode_bridge_message(" {} ");
    ASSERT_TRUE(message) << message.error().message;
    EXPECT_EQ(DouyinBrowserBridgeMessage{}, *message);
}

TEST(BridgeMessageRecord, DecodesEveryField)
{
    auto const message = decode_bridge_message(R"({"bridge":"movuna-douyin-browser","token":"t","kind":"media",
        "currentUrl":"https://www.douyin.com/","nonce":"n","url":"https://cdn/x.mp4","source":"performance",
        "contentType":"video/mp4","publishDate":"2024","authorNickname":"a","publishText":"p",
        "headers":{"Referer":"r","Referer":"r2","User-Agent":"ua"},"action":"back","title":"T","itemId":"i",
        "visitedAtMs":1700000000000,"snapshot":{"currentUrl":"c","homepageUrl":"h","authorName":null,
        "items":[{"id":"1","link":"l","publishTimestamp":1.5e9},["2","l2"]]},"Future":{"nested":[1,2]}})");
    ASSERT_TRUE(message) << message.error().message;
    EXPECT_EQ("media", message->kind);
    EXPECT_EQ((douyin_browser::Headers{{"Referer", "r2"}, {"User-Agent", "ua"}}), message->headers);
    EXPECT_EQ(1'700'000'000'000U, message->visited_at_ms);
    ASSERT_TRUE(message->snapshot.has_value());
    EXPECT_EQ(std::nullopt, message->snapshot->author_name);
    ASSERT_EQ(2U, message->snapshot->items.size());
    EXPECT_EQ(std::optional<double>(1.5e9), message->snapshot->items[0].publish_timestamp);
    EXPECT_EQ("l2", message->snapshot->items[1].link);
}

TEST(BridgeMessageRecord, RefusesWhatTheReaderRefuses)
{
    std::string const rows[] = {
        R"({"visitedAtMs":1.5})",
        R"({"visitedAtMs":"1700000000000"})",
        R"({"visitedAtMs":-1})",
        R"({"visitedAtMs":1e3})",
        R"({"visitedAtMs":null})",
        R"({"title":null})",
        R"({"headers":null})",
        R"({"headers":{"Cookie":1}})",
        R"({"kind":"a","kind":"b"})",
        R"({} {})",
        R"([])",
        R"("text")",
        R"({"snapshot":{"items":[{"id":null}]}})",
        R"({"snapshot":{"items":null}})",
    };
    for (auto const& text : rows)
    {
        SCOPED_TRACE(text);
        EXPECT_FALSE(decode_bridge_message(text));
    }
}

TEST(BridgeMessageRecord, OtherCaseKeysAreSkippedAndSnapshotNullIsAbsent)
{
    auto const message = decode_bridge_message(R"({"Title":"x","snapshot":null,"title":"t"})");
    ASSERT_TRUE(message) << message.error().message;
    EXPECT_EQ("t", message->title);
    EXPECT_FALSE(message->snapshot.has_value());
}

TEST(BridgeMessageRecord, NestingLimitHolds)
{
    std::string deep = R"({"extra":)" + std::string(200, '[') + std::string(200, ']') + "}";
    EXPECT_FALSE(decode_bridge_message(deep));
}

} // namespace
