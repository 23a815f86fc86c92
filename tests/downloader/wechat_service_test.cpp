#include "downloader/wechat_service.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/http_server.hpp"

namespace
{

using namespace downloader::wechat;
using downloader::WeChatSphRequestCandidate;
using downloader::WeChatSphResolverAttempt;
using downloader::WeChatSphResolverDiagnostics;
using downloader::WeChatSphResolverError;
using downloader::WeChatSphResolvedVideo;
using test_support::HttpRoute;
using test_support::HttpServer;

constexpr char const* ShareLink = "https://weixin.qq.com/sph/AbC?x=1&y=#frag";
constexpr char const* FeedAnswer =
    R"({"data":{"feedInfo":{"videoUrl":"https://finder.video.qq.com/251/stodownload?token=t","description":"标题"}}})";

std::vector<std::string> shapes(std::vector<WeChatSphRequestCandidate> const& list, std::string const& origin)
{
    std::vector<std::string> out;
    for (auto const& c : list)
    {
        auto url = c.url;
        url.replace(0, origin.size(), "");
        out.push_back(std::to_string(c.index) + " " + c.method + " " + url + " " + c.field.value_or("-"));
    }
    return out;
}

TEST(WeChatService, RequestLists)
{
    std::string const o = "https://svc.example";
    std::vector<std::string> const seven{"1 POST /api/fetch_video_profile url",
                                         "2 POST /api/fetch_video_profile share_url",
                                         "3 POST /api/fetch_video_profile sph",
                                         "4 POST /api/channels/parse_sph url",
                                         "5 GET /api/channels/parse_sph url",
                                         "6 POST /api/channels/feed/profile url",
                                         "7 GET /api/channels/feed/profile url"};
    EXPECT_EQ(seven, shapes(build_wechat_request_candidates(o, o + "/"), o));
    EXPECT_EQ(seven, shapes(build_wechat_request_candidates(o, o + "/api/channels/parse_sph/"), o));
    auto nine = seven;
    nine.push_back("8 POST /custom/parse url");
    nine.push_back("9 GET /custom/parse url");
    EXPECT_EQ(nine, shapes(build_wechat_request_candidates(o, o + "/custom/parse"), o));
}

TEST(WeChatService, RefusedAddressesMakeNoRequest)
{
    HttpServer server;
    struct Row
    {
        std::string address;
        std::string message;
    };
    auto const port = std::to_string(server.port());
    std::vector<Row> const rows{
        {"  ", "视频号解析服务地址为空，请先在偏好设置里填写可用地址"},
        {"///", "视频号解析服务地址为空，请先在偏好设置里填写可用地址"},
        {"ftp://127.0.0.1:" + port, "视频号解析服务地址无效，请填写完整的 http/https 地址"},
        {"HTTP://127.0.0.1:" + port, "视频号解析服务地址无效，请填写完整的 http/https 地址"},
        {"https://", "视频号解析服务地址无效，请填写完整的 http/https 地址"},
        {"http:///api", "视频号解析服务地址无效，请检查域名部分"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.address);
        auto result = resolve_wechat_sph_video({}, ShareLink, row.address);
        auto const* error = std::get_if<WeChatSphResolverError>(&result);
        ASSERT_NE(nullptr, error);
        EXPECT_EQ(row.message, error->message);
        EXPECT_TRUE(error->diagnostics.attempts.empty());
        auto const detail = error->diagnostics.detail_message("头");
        EXPECT_EQ(std::string::npos, detail.find("已尝试接口"));
    }
    EXPECT_TRUE(server.requests().empty());
    auto refused = resolve_wechat_sph_video({}, ShareLink, " ftp://svc.example ");
    auto const detail = std::get<WeChatSphResolverError>(refused).diagnostics.detail_message("头");
    // The headline, the share link (its query hidden) and the address as typed; nothing else.
    EXPECT_TRUE(detail.starts_with("头\n分享链接：https://weixin.qq.com/sph/abc/[已隐藏]")) << detail;
    EXPECT_TRUE(detail.ends_with("\n解析服务：ftp://svc.example")) << detail;
    EXPECT_EQ(2, std::count(detail.begin(), detail.end(), '\n'));
    EXPECT_EQ(std::string::npos, detail.find("x=1"));
}

TEST(WeChatService, EveryShapeIsTriedAndRecorded)
{
    HttpServer server;
    server.add("/api/fetch_video_profile", HttpRoute{200, "application/json", R"({"code":1,"msg":"链接已失效"})"});
    server.add("/api/channels/parse_sph", HttpRoute{502, "application/json", R"({"message":"后来的提示"})"});
    auto result = resolve_wechat_sph_video({}, ShareLink, server.url("/"));
    auto const* error = std::get_if<WeChatSphResolverError>(&result);
    ASSERT_NE(nullptr, error);
    // The first hint stays.
    EXPECT_EQ("链接已失效", error->message);
    EXPECT_EQ("链接已失效", error->diagnostics.server_hint);
    ASSERT_EQ(7U, error->diagnostics.attempts.size());
    EXPECT_EQ(404, error->diagnostics.last_status);
    EXPECT_EQ(502, error->diagnostics.attempts[3].status);

    auto const got = server.received();
    ASSERT_EQ(7U, got.size());
    EXPECT_EQ(R"({"url":"https://weixin.qq.com/sph/AbC?x=1&y=#frag"})", got[0].body);
    EXPECT_EQ(R"({"share_url":"https://weixin.qq.com/sph/AbC?x=1&y=#frag"})", got[1].body);
    EXPECT_EQ(R"({"sph":"https://weixin.qq.com/sph/AbC?x=1&y=#frag"})", got[2].body);
    EXPECT_EQ("/api/channels/parse_sph?url=https%3A%2F%2Fweixin.qq.com%2Fsph%2FAbC%3Fx%3D1%26y%3D%23frag", got[4].target);
    EXPECT_EQ("GET", got[4].method);
    EXPECT_EQ(server.url(""), got[0].header("Origin"));
    EXPECT_EQ(server.url("/"), got[0].header("Referer"));
    EXPECT_EQ(std::string(ServiceUserAgent), got[0].header("User-Agent"));

    auto const detail = error->diagnostics.detail_message("视频号解析失败");
    EXPECT_NE(std::string::npos, detail.find("\n已尝试接口：#1 POST "));
    EXPECT_NE(std::string::npos,
              detail.find("已尝试接口：#1 POST http://127.0.0.1/api/fetch_video_profile/[已隐藏] | 200 | application/json | "))
        << detail;
    // The GET endpoint shown never carries the share link.
    EXPECT_EQ(std::string::npos, detail.find("AbC"));
    EXPECT_NE(std::string::npos, detail.find("最后一次 HTTP 状态：404"));
}

TEST(WeChatService, AnyStatusIsExamined)
{
    HttpServer server;
    server.add("/api/channels/parse_sph", HttpRoute{500, "application/json", FeedAnswer});
    auto result = resolve_wechat_sph_video({}, ShareLink, server.url("/base/"));
    auto const* video = std::get_if<WeChatSphResolvedVideo>(&result);
    ASSERT_NE(nullptr, video);
    EXPECT_EQ("https://finder.video.qq.com/251/stodownload?token=t", video->video_url);
    EXPECT_EQ("标题", video->title);
    EXPECT_EQ(4U, server.requests().size());
}

TEST(WeChatService, NoAnswerIsAFailedAttempt)
{
    // A closed port: curl exits with an error each time.
    auto result = resolve_wechat_sph_video({}, ShareLink, "http://127.0.0.1:9");
    auto const& error = std::get<WeChatSphResolverError>(result);
    EXPECT_EQ("视频号分享链接解析失败：没有拿到可下载的视频直链", error.message);
    ASSERT_EQ(7U, error.diagnostics.attempts.size());
    EXPECT_EQ(std::nullopt, error.diagnostics.attempts[0].status);
    EXPECT_NE(std::string::npos, error.diagnostics.attempts[0].summary.find("curl: (7)"));
    EXPECT_EQ(std::nullopt, error.diagnostics.last_status);
}

} // namespace
