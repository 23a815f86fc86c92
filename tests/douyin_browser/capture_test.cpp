#include "douyin_browser/capture.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace
{

using namespace douyin_browser;
using namespace douyin_browser::capture;

TEST(BrowserPageRules, AllowedPages)
{
    struct Row
    {
        std::string url;
        bool allowed;
        bool douyin;
        bool creator;
    };
    Row const rows[] = {
        {"https://www.douyin.com/user/MS4w", true, true, true},
        {"http://www.douyin.com/user/MS4w", false, false, false},
        {"https://WWW.DOUYIN.COM/USER/abc", true, true, true},
        {"https://a.b.c.douyin.com/share/user/1", true, true, true},
        {"https://www.iesdouyin.com/share/user/1", true, true, true},
        {"https://www.douyin.com/user/abc?modal_id=1", true, true, true},
        {"https://www.douyin.com/user/abc/video/123", true, true, false},
        {"https://www.douyin.com/search/user/x", true, true, false},
        {"https://www.douyin.com/", true, true, false},
        {"https://evildouyin.com/user/1", false, false, false},
        {"https://www.bilibili.com/video/BV1", true, false, false},
        {"https://channels.weixin.qq.com/web", true, false, false},
        {"https://mp.weixin.qq.com/s/x", true, false, false},
        {"https://m.youtube.com/watch", true, false, false},
        {"https://xhslink.cn/a", true, false, false},
        {"https://b23.tv/abc", true, false, false},
        {"https://www.kuaishou.com/", true, false, false},
        {"https://study.xiaoe-tech.com/", true, false, false},
        {"https://127.0.0.1/", false, false, false},
        {"https://[::1]/", false, false, false},
        {"https://example.com/?u=douyin.com", false, false, false},
        {"not a url", false, false, false},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.url);
        EXPECT_EQ(row.allowed, is_allowed_browser_page_url(row.url));
        EXPECT_EQ(row.douyin, is_douyin_page_url(row.url));
        EXPECT_EQ(row.creator, is_douyin_creator_homepage_url(row.url));
    }
}

TEST(BrowserPageRules, OriginsAndStorageOrigins)
{
    EXPECT_TRUE(same_origin("https://www.douyin.com:443/a", "https://www.douyin.com/b?c#d"));
    EXPECT_FALSE(same_origin("https://www.douyin.com:8443/", "https://www.douyin.com:9443/"));
    EXPECT_FALSE(same_origin("http://www.douyin.com/", "https://www.douyin.com/"));
    EXPECT_FALSE(same_origin("https://a.douyin.com/", "https://b.douyin.com/"));
    EXPECT_FALSE(same_origin("nope", "https://b.douyin.com/"));
    EXPECT_EQ("https://www.douyin.com:8443", safe_origin_for_storage("https://u:p@www.douyin.com:8443/p?q#f"));
    EXPECT_EQ("https://www.douyin.com", safe_origin_for_storage("https://www.douyin.com:443/p"));
    EXPECT_EQ("", safe_origin_for_storage("not a url"));
}

TEST(BrowserPageRules, CaptureTexts)
{
    struct Row
    {
        std::string text;
        std::string as_text;  // limit 10
        std::string as_title;
        std::string as_date;
    };
    Row const rows[] = {
        {"  Hello \n  World ", "Hello Worl", "Hello World", ""},
        {"x", "x", "", ""},
        {"set COOKIE now", "", "", ""},
        {"page sign=1", "page sign=", "", "page sign=1"},
        {"https://www.douyin.com/", "https://ww", "", ""},
        {"昨天", "昨天", "昨天", ""},
        {"2024-05-01 12:00", "2024-05-01", "2024-05-01 12:00", "2024-05-01 12:00"},
        {"token 2024", "token 2024", "token 2024", ""},
        {"the bearer", "the bearer", "the bearer", ""},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(row.as_text, normalized_browser_capture_text(row.text, 10));
        EXPECT_EQ(row.as_title, normalized_browser_capture_title(row.text));
        EXPECT_EQ(row.as_date, normalized_browser_publish_date(row.text));
    }
    std::string const long_title(200, 'T');
    EXPECT_EQ(std::string(120, 'T'), normalized_browser_capture_title(long_title));
    EXPECT_EQ("", normalized_browser_publish_date("1" + std::string(64, 'x')));
    EXPECT_EQ("1" + std::string(63, 'x'), normalized_browser_publish_date("1" + std::string(63, 'x')));
    EXPECT_EQ("三月一日2", normalized_browser_capture_text("三月一日2号", 5));
}

TEST(BrowserPageRules, DouyinVideoIds)
{
    struct Row
    {
        std::string link;
        std::string item_id;
        std::optional<std::string> id;
        std::optional<std::string> link_out;
    };
    std::string const id19 = "7301234567890123456";
    Row const rows[] = {
        {"https:\\/\\/www.douyin.com\\/video\\/" + id19 + "?a=1", "", id19, "https://www.douyin.com/video/" + id19},
        {"https:\\u002F\\u002Fwww.douyin.com\\u002Fnote\\u002F" + id19, "", id19, "https://www.douyin.com/video/" + id19},
        {"/video/123456789/note/1234567890", "", "1234567890", "https://www.douyin.com/video/1234567890"},
        {"/video/" + std::string(25, '1'), "", std::nullopt, std::nullopt},
        {"/video/abc", "  " + id19 + " ", std::nullopt, "https://www.douyin.com/video/" + id19},
        {"", "12345678901a", std::nullopt, std::nullopt},
        {"/note/x/video/1234567890", "", "1234567890", "https://www.douyin.com/video/1234567890"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.link);
        EXPECT_EQ(row.id, douyin_video_id(row.link));
        EXPECT_EQ(row.link_out, normalized_douyin_video_link(row.link, row.item_id));
    }
}

TEST(BrowserMediaRules, MediaTestAndType)
{
    struct Row
    {
        std::string url;
        std::string content_type;
        bool media;
        std::string type;
    };
    Row const rows[] = {
        {"https://cdn.example/x", "video/mp4", true, "MP4"},
        {"https://cdn.example/x.mp4", "text/plain", false, "MP4"},
        {"https://cdn.example/x.mp4", "application/json; charset=utf-8", false, "MP4"},
        {"https://cdn.example/seg.m4s", "", true, "视频资源"},
        {"https://cdn.example/a.m3u8", "application/dash+xml", true, "HLS"},
        {"https://cdn.example/a.ts", "", true, "TS"},
        {"https://cdn.example/play?mime_type=video_mp4", "", true, "视频资源"},
        {"https://cdn.example/list", "application/vnd.apple.mpegURL", true, "HLS"},
        {"https://cdn.example/app.js", "application/javascript", false, "视频资源"},
        {"https://cdn.example/page", "", false, "视频资源"},
        {"https://cdn.example/v.webm", "", true, "WEBM"},
        {"https://cdn.example/m.mpd", "", true, "DASH"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.url + " | " + row.content_type);
        EXPECT_EQ(row.media, looks_like_media_url(row.url, row.content_type));
        EXPECT_EQ(row.type, media_type_for(row.url, row.content_type));
    }
}

TEST(BrowserMediaRules, UrlForms)
{
    EXPECT_EQ(std::optional<std::string>("https://cdn.example/a.mp4?x=1&y=2"),
              normalized_http_url("  https://cdn.example/a.mp4?x=1\\u0026y=2 "));
    EXPECT_EQ(std::nullopt, normalized_http_url("blob:https://www.douyin.com/abc"));
    EXPECT_EQ(std::nullopt, normalized_http_url("data:video/mp4;base64,AAAA"));
    EXPECT_EQ("https://cdn.example:8443/a.mp4", safe_url_for_storage("https://u:p@cdn.example:8443/a.mp4?sig=1#t"));
    std::string const junk(300, '%');
    EXPECT_EQ(std::string(240, '%'), safe_url_for_storage(junk));
}

TEST(BrowserMediaRules, AddressNormalisation)
{
    struct Row
    {
        std::string input;
        std::string expected; // address or refusal
    };
    Row const rows[] = {
        {"", "https://www.douyin.com/"},
        {"   ", "https://www.douyin.com/"},
        {"www.bilibili.com/video/BV1?p=1#t", "https://www.bilibili.com/video/BV1?p=1"},
        {"http://www.douyin.com/user/x", "https://www.douyin.com/user/x"},
        {"https://user:pw@www.douyin.com/", std::string(CredentialsText)},
        {"https://example.com/", std::string(ForeignSiteText)},
        {"https://exa mple.com/", std::string(InvalidAddressText)},
        {"ftp://www.douyin.com/", std::string(ForeignSiteText)}, // read as host "ftp" with an empty port
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.input);
        auto const out = normalized_browser_url(row.input);
        EXPECT_EQ(row.expected, out ? *out : out.error().message);
    }
}

TEST(BrowserMediaRules, SizeTexts)
{
    struct Row
    {
        std::int64_t size;
        std::string text;
    };
    Row const rows[] = {
        {0, "约 0 B"},
        {-5, "约 0 B"},
        {999, "约 999 B"},
        {1000, "约 1.0 KB"},
        {999'999, "约 1000.0 KB"},
        {1'000'000, "约 1.0 MB"},
        {2'345'678, "约 2.3 MB"},
        {1'500'000'000, "约 1.50 GB"},
        {2'500'000'000, "约 2.50 GB"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.size);
        EXPECT_EQ(row.text, browser_file_size_text(row.size));
    }
}

TEST(BrowserMediaRules, CaptureHeaders)
{
    std::string const max_value(MaxHeaderValueBytes, 'c');
    Headers const given{{"cookie", "  a=1  "},
                        {"USER-AGENT", "UA"},
                        {"Accept", "*/*"},
                        {"Referer", "   "},
                        {"Origin", "https://www.douyin.com\nX: y"}};
    EXPECT_EQ((Headers{{"Cookie", "a=1"}, {"User-Agent", "UA"}}), sanitized_capture_headers(given));
    EXPECT_EQ((Headers{{"Cookie", max_value}}), sanitized_capture_headers(Headers{{"Cookie", max_value}}));
    EXPECT_EQ(Headers{}, sanitized_capture_headers(Headers{{"Cookie", max_value + "c"}}));

    Headers const page_headers{{"Referer", "https://www.douyin.com/video/1"},
                               {"Origin", "https://www.douyin.com"},
                               {"Cookie", "s=1"}};
    EXPECT_EQ(page_headers, scoped_capture_headers("https://www.douyin.com/", page_headers));
    EXPECT_EQ((Headers{{"Cookie", "s=1"}}), scoped_capture_headers("https://www.bilibili.com/", page_headers));
}

TEST(BrowserMediaRules, ContentLength)
{
    struct Row
    {
        std::string value;
        std::optional<std::int64_t> size;
    };
    Row const rows[] = {{"123", 123},
                        {"+123", 123},
                        {"0", std::nullopt},
                        {"-1", std::nullopt},
                        {"1 2", std::nullopt},
                        {"abc", std::nullopt},
                        {"", std::nullopt},
                        {"99999999999999999999", std::nullopt},
                        {"9223372036854775807", 9223372036854775807LL}};
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.value);
        EXPECT_EQ(row.size, positive_content_length(row.value));
    }
}

} // namespace
