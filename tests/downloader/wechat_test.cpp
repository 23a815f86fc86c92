#include "downloader/wechat.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace
{

struct WeChatRow
{
    std::string name;
    std::string input;
    std::string expected;
};

TEST(Wechat, TakesHostAndPathOfALink)
{
    using downloader::wechat::url_host_lowercase;
    using downloader::wechat::url_path_and_query_lowercase;
    EXPECT_EQ("example.com", url_host_lowercase("  https://User:Pw@Example.COM:8080/X?Y#Z "));
    EXPECT_EQ("", url_host_lowercase("example.com/x"));
    EXPECT_EQ("a.com", url_host_lowercase("https://a.com"));
    EXPECT_EQ("?x=1", url_path_and_query_lowercase("https://a.com?X=1"));
    EXPECT_EQ("", url_path_and_query_lowercase("https://A.com"));
    EXPECT_EQ("/p/q?r#s", url_path_and_query_lowercase("https://a.com/P/Q?R#S"));
    EXPECT_EQ("#f/x", url_path_and_query_lowercase("https://a.com#F/x"));
    EXPECT_EQ("share code", url_path_and_query_lowercase(" SHARE code "));
}

TEST(Wechat, SummarisesOneLink)
{
    std::vector<WeChatRow> const rows = {
        {"third segment and query hidden",
         "https://Example.COM/video/123/abc?token=xyz",
         "https://example.com/video/123/[已隐藏]"},
        {"no path", "https://a.com", "https://a.com/[已隐藏]"},
        {"only a slash", "http://a.com/", "http://a.com/[已隐藏]"},
        {"bare prefix gives an empty host", "http://", "http:///[已隐藏]"},
        {"upper case comes out lower", "https://A.COM/Video/X1/Y", "https://a.com/video/x1/[已隐藏]"},
        {"percent escapes decoded", "https://a.com/%E8%A7%86%E9%A2%91/b/c", "https://a.com/视频/b/[已隐藏]"},
        {"escaped slashes decoded", "https:\\/\\/a.com\\/X\\/Y\\/z", "https://a.com/x/y/[已隐藏]"},
        {"empty segments skipped", "https://a.com//x///y/z", "https://a.com/x/y/[已隐藏]"},
        {"fragment cut like the query", "https://a.com/x#f/y", "https://a.com/x/[已隐藏]"},
        {"token in the fragment hidden",
         "https://a.com/cb#access_token=AbC&state=1",
         "https://a.com/cb/[已隐藏]"},
        {"fragment right after the host", "https://a.com#code=Q1", "https://a.com/[已隐藏]"},
        {"query cuts the path", "https://a.com/x?y/z", "https://a.com/x/[已隐藏]"},
        {"user information and port dropped", "https://u:p@a.com:8080/x", "https://a.com/x/[已隐藏]"},
        {"share code comes back trimmed", "  ABC123  ", "ABC123"},
        {"upper-case scheme is not a link", "HTTPS://A.COM/x?token=1", "HTTPS://A.COM/x?token=1"},
        {"other scheme", "ftp://a.com/x", "ftp://a.com/x"},
        {"long text cut to 120 characters", std::string(130, 'x'), std::string(120, 'x')},
        {"long Chinese text cut to 120 characters",
         []
         {
             std::string s;
             for (int i = 0; i < 130; ++i)
             {
                 s += "视";
             }
             return s;
         }(),
         []
         {
             std::string s;
             for (int i = 0; i < 120; ++i)
             {
                 s += "视";
             }
             return s;
         }()},
        {"empty", "", ""},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.expected, downloader::wechat::summarize_sensitive_url(row.input));
    }
}

TEST(Wechat, SanitisesText)
{
    std::vector<WeChatRow> const rows = {
        {"empty", "", ""},
        {"only line ends change", "第一行\r\n第二行\n", "第一行\n第二行"},
        {"lone carriage return stays", "a\rb\r", "a\rb\r"},
        {"empty lines kept", "a\n\n\nb", "a\n\n\nb"},
        {"link summarised in place",
         "下载失败：https://Example.COM/video/123/abc?token=xyz 已重试",
         "下载失败：https://example.com/video/123/[已隐藏] 已重试"},
        {"link without path", "打开 https://a.com 失败", "打开 https://a.com/[已隐藏] 失败"},
        {"bare prefix", "http://", "http:///[已隐藏]"},
        {"percent-encoded path decoded",
         "https://a.com/%E8%A7%86%E9%A2%91/b/c?sign=1",
         "https://a.com/视频/b/[已隐藏]"},
        {"set-cookie line blanked whole",
         "响应头 Set-Cookie: sid=abc; Path=/\n下一行",
         "Cookie: [REDACTED]\n下一行"},
        {"cookie wins over authorization", "AUTHORIZATION: x COOKIE: y", "Cookie: [REDACTED]"},
        {"authorization line blanked", "  authorization: Bearer abc", "Authorization: [REDACTED]"},
        {"prefix link keeps no secret of the longer one",
         "https://example.com and https://example.com?sign=abc",
         "https://example.com/[已隐藏] and https://example.com/[已隐藏]"},
        {"prefix link with a path",
         "https://a.com/v/1 https://a.com/v/1/secret?token=t",
         "https://a.com/v/1/[已隐藏] https://a.com/v/1/[已隐藏]"},
        {"not idempotent: a summary gains one more marker",
         "https://a.com/x/y/[已隐藏]",
         "https://a.com/x/y/[已隐藏][已隐藏]"},
        {"http link before an https link is summarised too",
         "http://cdn.a.com/v/1/2?sign=S1&l=9 https://b.com/x",
         "http://cdn.a.com/v/1/[已隐藏] https://b.com/x/[已隐藏]"},
        {"link with a signed fragment",
         "回调 https://a.com/cb#code=Q1w2&sig=Z9 失败",
         "回调 https://a.com/cb/[已隐藏] 失败"},
        {"yt-dlp error: media query with no credential word hidden before the tracker link",
         "ERROR: unable to download http://v.cdn.example/v/1/clip.mp4?auth_key=K9&x-expires=1 "
         "(caused by 403); please report this issue on https://github.com/yt-dlp/yt-dlp/issues?q=",
         "ERROR: unable to download http://v.cdn.example/v/1/[已隐藏] "
         "(caused by 403); please report this issue on https://github.com/yt-dlp/yt-dlp/[已隐藏]"},
        {"several http links between https links",
         "https://a.com/1 http://b.com/p?sid=1 http://c.com/q?sid=2 https://d.com/2",
         "https://a.com/1/[已隐藏] http://b.com/p/[已隐藏] http://c.com/q/[已隐藏] https://d.com/2/[已隐藏]"},
        {"link escaped with backslash slashes",
         "url=https:\\/\\/a.com\\/x?token=abc&id=1",
         "url=https://a.com/x/[已隐藏]"},
        {"link escaped as in page JSON",
         "{\"play\":\"https:\\u002F\\u002Fv.a.com\\u002Fv\\u002F1\\u002F2?sign=S1\\u0026l=2\"}",
         "{\"play\":\"https://v.a.com/v/1/[已隐藏]\"}"},
        {"link percent-encoded as a query value",
         "next=https%3A%2F%2Fb.com%2Fp%2Fq%2Fr%3Fsign%3DS1 end",
         "next=https://b.com/p/q/[已隐藏] end"},
        {"cookie member of a JSON header dump",
         "headers: {\"Cookie\": \"sid=S1; uid=U2\", \"Accept\": \"*/*\"}",
         "headers: {\"Cookie\": \"[REDACTED]\", \"Accept\": \"*/*\"}"},
        {"credential without link", "api_key=sk-123 ok", "api_key=[REDACTED] ok"},
        {"invalid UTF-8 around a link stays as it was",
         "\xff https://a.com/x/y/z?token=1 \xfe\xe4\xb8",
         "\xff https://a.com/x/y/[已隐藏] \xfe\xe4\xb8"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.expected, downloader::wechat::sanitize_sensitive_text(row.input));
    }
}

TEST(Wechat, SanitisingTwiceAppendsOneMoreMarker)
{
    auto const once = downloader::wechat::sanitize_sensitive_text("见 https://a.com/x/y/z?token=1");
    EXPECT_EQ("见 https://a.com/x/y/[已隐藏]", once);
    EXPECT_EQ("见 https://a.com/x/y/[已隐藏][已隐藏]", downloader::wechat::sanitize_sensitive_text(once));
}

} // namespace
