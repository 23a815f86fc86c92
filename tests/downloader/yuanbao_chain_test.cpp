#include "downloader/yuanbao_chain.hpp"

#include <gtest/gtest.h>

#include "json/reader.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace
{

using namespace yuanbao;
using test_support::HttpRoute;
using test_support::HttpServer;
using test_support::TempDir;

constexpr char const* ShareLink = "https://weixin.qq.com/sph/AbC_12-x";
constexpr char const* ParsePath = "/api/weixin/get_parse_result";
constexpr char const* FeedPath = "/finder-preview/api/feed/get_feed_info";
constexpr char const* Feed =
    R"({"data":{"authorInfo":{"nickname":"作者甲"},"feedInfo":{"description":"标题甲","favCount":7,
        "videoUrl":"https://finder.video.qq.com/251/stodownload?token=v"}}})";
constexpr char const* GoodParse =
    R"({"code":0,"data":{"playable_url":"https://x.example/p?token=tk%2B1&eid=E1","wx_export_id":"W"}})";

TEST(YuanbaoChainRules, ShortLinkNumbers)
{
    struct Row
    {
        std::string link;
        std::optional<std::string> number;
    };
    std::vector<Row> const rows{
        {"https://weixin.qq.com/sph/AbC_12-x", "AbC_12-x"},
        {" https://WEIXIN.qq.com/sph/AbC_12-x/ ", "AbC_12-x"},
        {"https://weixin.qq.com/sph/AbC_12-x/more", std::nullopt},
        {"https://weixin.qq.com/SPH/AbC_12-x", std::nullopt},
        {"https://channels.weixin.qq.com/finder-preview/pages/sph?id=abcd", "abcd"},
        {"https://channels.weixin.qq.com/finder-preview/pages/sph?id=abc", std::nullopt},
        {"https://channels.weixin.qq.com/finder-preview/pages/sph?id=ab%21cd", std::nullopt},
        {"https://channels.weixin.qq.com/finder-preview/pages/SPH?id=abcd", std::nullopt},
        {"https://example.com/sph/abcd", std::nullopt},
        {"not a link", std::nullopt},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.link);
        EXPECT_EQ(row.number, wechat_sph_short_uri(row.link));
    }
}

TEST(YuanbaoChainRules, PlaybackCredentials)
{
    struct Row
    {
        std::string answer;
        std::string expected; // "token|eid" or the failure text
    };
    std::vector<Row> const rows{
        {GoodParse, "tk+1|E1"},
        {R"({"code":0,"data":{"playable_url":"https://x.example/p?token=tk&eid=","wx_export_id":"W"}})", "tk|W"},
        {R"({"data":{"playable_url":"https://x.example/p?eid=E","wx_export_id":"W"}})",
         "本机腾讯元宝解析缺少视频凭证，请重新登录后重试"},
        {R"({"data":{"playable_url":5,"wx_export_id":"W"}})", "本机腾讯元宝解析缺少视频凭证，请重新登录后重试"},
        {R"({"code":3,"msg":"登录\n已过期","message":"x"})", "登录 已过期"},
        {R"({"code":3,"msg":7,"message":"x"})", "本机腾讯元宝登录可能已失效"},
        {R"({"code":-2,"message":"请重新登录"})", "请重新登录"},
        {R"({"code":"1","data":[]})", "本机腾讯元宝解析没有返回视频数据"},
        {R"({"code":1.5,"data":{"playable_url":"https://x.example/p?token=a&eid=b"}})", "a|b"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.answer);
        auto const value = json::parse(row.answer);
        ASSERT_TRUE(value);
        auto got = extract_playable_credentials(*value);
        EXPECT_EQ(row.expected, got ? got->first + "|" + got->second : got.error().message);
    }
}

class YuanbaoChain : public ::testing::Test
{
  protected:
    HttpServer server;
    TempDir dir;
    YuanbaoRuntime runtime;
    state::AppSettings settings;

    void SetUp() override
    {
        test_support::write_file(dir / "cookies.txt", ".yuanbao.tencent.com\tTRUE\t/\tTRUE\t0\tsid\ts1\n");
        settings.download_cookies_file = (dir / "cookies.txt").string();
        settings.wechat_sph_parser_endpoint = "";
    }

    ChainEnvironment environment()
    {
        ChainEnvironment env;
        env.origins = {server.url(""), server.url("")};
        env.session.find_ytdlp = [] { return std::optional<std::filesystem::path>(); };
        env.session.temporary_root = dir / "tmp";
        return env;
    }

    std::variant<YuanbaoResolutionOutcome, downloader::WeChatSphResolverError> resolve(std::string const& link = ShareLink)
    {
        return resolve_wechat_sph_with_fallbacks(environment(), runtime, settings, link);
    }
};

TEST_F(YuanbaoChain, LocalSessionResolves)
{
    server.add(ParsePath, HttpRoute{200, "application/json", GoodParse});
    server.add(FeedPath, HttpRoute{200, "application/json", Feed});
    auto result = resolve();
    auto const* outcome = std::get_if<YuanbaoResolutionOutcome>(&result);
    ASSERT_NE(nullptr, outcome);
    EXPECT_EQ("Movuna 本机解析（cookies.txt腾讯元宝 Cookie）", outcome->resolver_label);
    EXPECT_EQ(std::nullopt, outcome->fallback_note);
    EXPECT_EQ("标题甲", outcome->video.title);
    EXPECT_EQ(7, outcome->video.fav_count);

    auto const status = runtime.status();
    EXPECT_EQ("cookies.txt元宝登录已通过真实视频号链接验证", status.status_text);
    EXPECT_TRUE(status.verified_by_real_link);
    EXPECT_TRUE(status.has_website_session);
    EXPECT_TRUE(status.read_duration_seconds.has_value());

    auto const got = server.received();
    ASSERT_EQ(2U, got.size());
    EXPECT_EQ(ParsePath, got[0].target);
    EXPECT_EQ(R"({"scene":1,"type":"video_channel_url","url":"https://weixin.qq.com/sph/AbC_12-x"})", got[0].body);
    EXPECT_EQ("sid=s1", got[0].header("Cookie"));
    EXPECT_EQ("https://yuanbao.tencent.com", got[0].header("Origin"));
    EXPECT_EQ("2.69.0", got[0].header("X-Webversion"));
    EXPECT_EQ(R"({"baseReq":{"generalToken":"tk+1"},"exportId":"E1"})", got[1].body);
    EXPECT_TRUE(got[1].target.starts_with(std::string(FeedPath) + "?_rid="));
    EXPECT_NE(std::string::npos,
              got[1].target.find("&_pageUrl=https%3A%2F%2Fchannels.weixin.qq.com%2Ffinder-preview%2Fpages%2Ffeed"));
    EXPECT_EQ("https://channels.weixin.qq.com/finder-preview/pages/feed?entry_card_type=48&comment_scene=39&appid=0&"
              "token=tk%2B1&entry_scene=0&eid=E1",
              got[1].header("Referer"));
    EXPECT_EQ("", got[1].header("Cookie"));
}

TEST_F(YuanbaoChain, PublicPageAfterALocalRefusal)
{
    server.add(ParsePath, HttpRoute{200, "application/json", R"({"code":1,"msg":"元宝登录已失效"})"});
    server.add(FeedPath, HttpRoute{200, "application/json", Feed});
    auto result = resolve();
    auto const* outcome = std::get_if<YuanbaoResolutionOutcome>(&result);
    ASSERT_NE(nullptr, outcome);
    EXPECT_EQ("微信视频号官方公开页面", outcome->resolver_label);
    EXPECT_EQ("元宝登录已失效", outcome->fallback_note);
    auto const status = runtime.status();
    EXPECT_EQ("微信视频号官方公开页面已通过真实链接验证", status.status_text);
    EXPECT_FALSE(status.has_website_session);
    EXPECT_TRUE(status.verified_by_real_link);
    // The held session stays held.
    EXPECT_TRUE(runtime.live_session(std::chrono::steady_clock::now()));
    auto const got = server.received();
    ASSERT_EQ(2U, got.size());
    EXPECT_EQ(R"({"baseReq":{"generalToken":""},"shortUri":"AbC_12-x"})", got[1].body);
    EXPECT_EQ("https://channels.weixin.qq.com/finder-preview/pages/sph?id=AbC_12-x", got[1].header("Referer"));
}

TEST_F(YuanbaoChain, FeedErrorCodes)
{
    struct Row
    {
        std::string feed;
        std::string note;
    };
    std::vector<Row> const rows{
        {R"({"errCode":0,"errcode":1,"data":{"feedInfo":{"videoUrl":"https://finder.video.qq.com/a/stodownload"}}})", ""},
        {R"({"errcode":-1,"errmsg":"作品已删除"})", "本机视频号解析失败：作品已删除"},
        {R"({"errcode":-1})", "本机视频号解析失败"},
        {R"({"errCode":0})", "本机视频号解析未获取到视频直链"},
        {"<html>busy</html>", "本机视频号详情返回格式无效"},
        // A JSON document whose text is not UTF-8 is refused for its encoding.
        {"{\"errCode\":0,\"title\":\"\xff\xfe\"}", "本机视频号详情返回编码无效"},
    };
    server.add(ParsePath, HttpRoute{200, "application/json", GoodParse});
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.feed);
        server.add(FeedPath, HttpRoute{200, "application/json", row.feed});
        auto local = resolve_wechat_sph_locally(environment(), runtime, settings, ShareLink);
        EXPECT_EQ(row.note, local ? std::string() : local.error().message);
    }
}

TEST_F(YuanbaoChain, ServiceAfterTwoFailures)
{
    server.add(ParsePath, HttpRoute{500, "text/html", "oops"});
    server.add(FeedPath, HttpRoute{403, "application/json", R"({"errmsg":"forbidden"})"});
    server.add("/api/fetch_video_profile", HttpRoute{200, "application/json", Feed});
    settings.wechat_sph_parser_endpoint = server.url("/");
    // A live session: the chain reads no cookie, so only its own writes could change the status.
    runtime.store_session({"sid=s1", "cookies.txt", std::chrono::steady_clock::now() + std::chrono::seconds(600), 1.0});
    runtime.set_status({"之前的状态", true, false, "x", 1.0, true});
    auto result = resolve();
    auto const* outcome = std::get_if<YuanbaoResolutionOutcome>(&result);
    ASSERT_NE(nullptr, outcome);
    EXPECT_EQ("备用视频号解析服务", outcome->resolver_label);
    EXPECT_EQ("本机元宝：本机腾讯元宝解析请求失败；官方公开页面：微信视频号官方公开页面请求失败（HTTP 403）",
              outcome->fallback_note);
    EXPECT_EQ("之前的状态", runtime.status().status_text);
}

// A body cut off after its head is a read failure of the source, not a connection failure; the parts of
// an answer that could not be read say so with the transfer's own sentence.
TEST_F(YuanbaoChain, ABodyCutOffIsAReadFailure)
{
    server.add(ParsePath, HttpRoute{500, "text/html", "oops"});
    HttpRoute cut{200, "application/json", Feed};
    cut.bytes_without_range = 10;
    cut.content_length = std::to_string(std::string_view(Feed).size()); // announced whole, sent cut
    server.add(FeedPath, cut);
    auto page = resolve_wechat_sph_from_official_page(environment(), ShareLink);
    ASSERT_FALSE(page);
    EXPECT_EQ("微信视频号官方公开页面响应读取失败", page.error().message);

    http_client::TransferError broken{http_client::Failure::Transport, "下载中断，请重试"};
    broken.after_head = true;
    auto const unread = response_parts(broken);
    ASSERT_FALSE(unread);
    EXPECT_EQ("读取响应失败：下载中断，请重试", unread.error().message);
    auto const read = response_parts(http_client::TextResponse{201, "{}", std::string("application/json"), {}});
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(201, read->status);
    EXPECT_EQ("{}", read->body);
    EXPECT_EQ(std::optional<std::string>("application/json"), read->content_type);
}

TEST_F(YuanbaoChain, EverySourceRefusing)
{
    settings.download_cookies_file.clear();
    auto result = resolve("https://channels.weixin.qq.com/finder-preview/pages/sph");
    auto const* error = std::get_if<downloader::WeChatSphResolverError>(&result);
    ASSERT_NE(nullptr, error);
    EXPECT_EQ(AllFailedText, error->message);
    EXPECT_EQ("本机元宝：下载器不可用，暂时无法读取浏览器 Cookie；官方公开页面：不是有效的微信视频号公开分享链接；"
              "备用解析服务：视频号解析服务地址为空，请先在偏好设置里填写可用地址",
              error->diagnostics.server_hint);
    EXPECT_EQ("视频号解析未通过：本机元宝：下载器不可用，暂时无法读取浏览器 Cookie；官方公开页面：不是有效的微信视频号公开分享链接",
              runtime.status().status_text);
    EXPECT_FALSE(runtime.status().has_website_session);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(YuanbaoChain, ControlBytesInTheCookieAreRefused)
{
    test_support::write_file(dir / "cookies.txt", ".yuanbao.tencent.com\tTRUE\t/\tTRUE\t0\tsid\ts\x01x\n");
    auto local = resolve_wechat_sph_locally(environment(), runtime, settings, ShareLink);
    ASSERT_FALSE(local);
    EXPECT_EQ("浏览器 Cookie 格式无效", local.error().message);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(YuanbaoChain, StopEndsTheRequest)
{
    // An answer that trickles for a minute; the stop check ends it at once.
    server.add(ParsePath, HttpRoute{200, "application/json", std::string(600, ' '), 1, std::chrono::milliseconds(100)});
    auto env = environment();
    env.stop_requested = [] { return true; };
    auto local = resolve_wechat_sph_locally(env, runtime, settings, ShareLink);
    ASSERT_FALSE(local);
    EXPECT_EQ("本机腾讯元宝解析连接失败", local.error().message);
}

} // namespace
