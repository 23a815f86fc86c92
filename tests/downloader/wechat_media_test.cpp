#include "downloader/wechat_media.hpp"

#include <gtest/gtest.h>

#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace
{

using namespace downloader;
using namespace downloader::wechat;
using test_support::HttpRoute;
using test_support::HttpServer;
using test_support::TempDir;
namespace fs = std::filesystem;

std::string pattern(std::size_t size)
{
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
    {
        out[i] = static_cast<char>((i * 31 + i / 997) & 0xFF);
    }
    return out;
}

std::vector<fs::path> media_files_in(fs::path const& folder)
{
    std::vector<fs::path> out;
    std::error_code error;
    for (auto const& entry : fs::directory_iterator(folder, error))
    {
        out.push_back(entry.path());
    }
    return out;
}

class WeChatMedia : public ::testing::Test
{
  protected:
    HttpServer server;
    TempDir dir;
    resolver_fetch::Context context;

    void SetUp() override
    {
        context.address_filter = [](std::string_view, std::string_view address) { return address == "127.0.0.1"; };
    }

    fs::path folder() const { return dir / "视频下载与文稿"; }

    WeChatSphResolvedVideo video(std::string const& path)
    {
        WeChatSphResolvedVideo v;
        v.video_url = server.url(path);
        return v;
    }
};

TEST_F(WeChatMedia, SendsTheHostsHeadersAndNoCookie)
{
    auto const body = pattern(4096);
    server.add("/v.mp4", HttpRoute{200, "video/mp4", body});
    auto v = video("/v.mp4");
    v.headers = {{"Cookie", "secret=1"}, {"referer", "https://channels.weixin.qq.com/web/"}};
    auto file = download_wechat_resolved_video(context, v, folder(), std::nullopt);
    ASSERT_TRUE(file) << file.error().message;
    EXPECT_EQ(body, test_support::read_file(*file));
    EXPECT_TRUE(file->filename().string().starts_with("wechat-sph-"));
    EXPECT_EQ(".mp4", file->extension());
    auto const got = server.received();
    ASSERT_EQ(1U, got.size());
    EXPECT_EQ("https://channels.weixin.qq.com/web/", got[0].header("Referer"));
    EXPECT_EQ("https://channels.weixin.qq.com", got[0].header("Origin"));
    EXPECT_EQ(std::string(DesktopMediaAgent), got[0].header("User-Agent"));
    EXPECT_EQ("", got[0].header("Cookie"));

    // A User-Agent of the answer goes with -A, never twice.
    v.headers = {{"User-Agent", "Custom/1.0"}};
    ASSERT_TRUE(download_wechat_resolved_video(context, v, folder(), std::nullopt));
    auto const again = server.received();
    ASSERT_EQ(2U, again.size());
    int agents = 0;
    for (auto const& [name, value] : again[1].headers)
    {
        agents += name == "User-Agent" ? 1 : 0;
    }
    EXPECT_EQ(1, agents);
    EXPECT_EQ("Custom/1.0", again[1].header("User-Agent"));
}

TEST_F(WeChatMedia, RefusedAnswersLeaveNoFile)
{
    server.add("/small.mp4", HttpRoute{200, "video/mp4", pattern(1024)});
    server.add("/enough.mp4", HttpRoute{200, "video/mp4", pattern(1025)});
    server.add("/picture.mp4", HttpRoute{200, "Image/JPEG", pattern(5000)});
    struct Row
    {
        std::string path;
        std::optional<std::string> error;
    };
    std::vector<Row> const rows{
        {"/small.mp4", "视频号直链下载失败：返回内容过小，可能是签名已失效，请重新复制分享链接"},
        {"/picture.mp4", "视频号直链返回的是图片（image/jpeg），该分享内容可能是图片动态而不是视频"},
        {"/enough.mp4", std::nullopt},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.path);
        fs::remove_all(folder());
        auto file = download_wechat_media_url(context, server.url(row.path), folder(), {}, std::nullopt, std::nullopt);
        if (row.error)
        {
            ASSERT_FALSE(file);
            EXPECT_EQ(*row.error, file.error().message);
            EXPECT_TRUE(media_files_in(folder()).empty());
        }
        else
        {
            ASSERT_TRUE(file) << file.error().message;
            EXPECT_EQ(1U, media_files_in(folder()).size());
        }
    }
    // An address that is not allowed is never fetched.
    auto refused = download_wechat_media_url({}, server.url("/enough.mp4"), folder(), {}, std::nullopt, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(resolver_fetch::NonPublicAddressText, refused.error().message);
}

TEST_F(WeChatMedia, ShortTransferIsResumedOnce)
{
    EXPECT_EQ(9'475'712, resume_threshold(10'000'000));
    EXPECT_EQ(850'000, resume_threshold(1'000'000));

    auto const whole = pattern(2'000'000);
    server.add("/cut.mp4", HttpRoute{200, "video/mp4", whole, 0, std::chrono::milliseconds(0), {}, 1'000'000});
    auto file = download_wechat_media_url(context, server.url("/cut.mp4"), folder(), {}, 2'000'000, std::nullopt);
    ASSERT_TRUE(file) << file.error().message;
    EXPECT_EQ(whole, test_support::read_file(*file));
    auto const got = server.received();
    ASSERT_EQ(2U, got.size());
    EXPECT_EQ("", got[0].header("Range"));
    EXPECT_EQ("bytes=1000000-", got[1].header("Range"));
    EXPECT_EQ(1U, media_files_in(folder()).size());

    // Still short after the one resume: deleted with both sizes.
    fs::remove_all(folder());
    server.add("/short.mp4",
               HttpRoute{200, "video/mp4", pattern(1'200'000), 0, std::chrono::milliseconds(0), {}, 1'000'000});
    auto short_file = download_wechat_media_url(context, server.url("/short.mp4"), folder(), {}, 2'000'000, std::nullopt);
    ASSERT_FALSE(short_file);
    EXPECT_EQ("视频号直链下载失败：文件体积明显偏小（1.2 MB / 2.0 MB），请重新复制分享链接后重试", short_file.error().message);
    EXPECT_TRUE(media_files_in(folder()).empty());

    // Without an expected size, or with 0, nothing is resumed.
    for (std::optional<std::int64_t> expected : {std::optional<std::int64_t>(), std::optional<std::int64_t>(0)})
    {
        auto taken = download_wechat_media_url(context, server.url("/short.mp4"), folder(), {}, expected, std::nullopt);
        ASSERT_TRUE(taken);
    }
}

// A resume that cannot even start keeps what the first transfer got.
TEST_F(WeChatMedia, AResumeThatCannotStartKeepsThePartialFile)
{
    // A curl that runs once: it removes itself before it hands over to the real one.
    fs::path const curl = dir / "curl-once";
    test_support::write_file(curl, "#!/bin/sh\nrm -f \"$0\"\nexec /usr/bin/curl \"$@\"\n");
    fs::permissions(curl, fs::perms::owner_all);
    context.curl = curl;
    auto const whole = pattern(2'000'000);
    server.add("/cut.mp4", HttpRoute{200, "video/mp4", whole, 0, std::chrono::milliseconds(0), {}, 1'000'000});
    auto file = download_wechat_media_url(context, server.url("/cut.mp4"), folder(), {}, 2'000'000, std::nullopt);
    ASSERT_FALSE(file);
    EXPECT_TRUE(file.error().message.starts_with("无法启动 curl 补全视频号直链：")) << file.error().message;
    auto const left = media_files_in(folder());
    ASSERT_EQ(1U, left.size());
    EXPECT_EQ(whole.substr(0, 1'000'000), test_support::read_file(left[0]));
}

TEST_F(WeChatMedia, BackupLink)
{
    server.add("/good.mp4", HttpRoute{200, "video/mp4", pattern(3000)});
    auto v = video("/gone.mp4");
    v.backup_url = server.url("/good.mp4");
    auto file = download_wechat_resolved_video(context, v, folder(), std::nullopt);
    ASSERT_TRUE(file) << file.error().message;

    v.backup_url = server.url("/also-gone.mp4");
    auto both = download_wechat_resolved_video(context, v, folder(), std::nullopt);
    ASSERT_FALSE(both);
    auto const& text = both.error().message;
    auto const joint = text.find("\n备用直链也失败：");
    ASSERT_NE(std::string::npos, joint) << text;
    EXPECT_NE(std::string::npos, text.substr(0, joint).find("404"));
    EXPECT_NE(std::string::npos, text.substr(joint).find("404"));

    // A backup equal to the primary is not tried again.
    auto const before = server.requests().size();
    v.backup_url = v.video_url;
    auto once = download_wechat_resolved_video(context, v, folder(), std::nullopt);
    ASSERT_FALSE(once);
    EXPECT_EQ(std::string::npos, once.error().message.find("备用直链"));
    EXPECT_EQ(before + 1, server.requests().size());
}

TEST_F(WeChatMedia, ManifestGoesThroughFfmpegWithTheHeaderBlock)
{
    auto const link = server.url("/live/index.m3u8");
    auto missing = download_wechat_media_url(context, link, folder(), {}, std::nullopt, std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_EQ("解析到视频号 m3u8，但当前未找到 ffmpeg", missing.error().message);
    EXPECT_TRUE(server.requests().empty());

    // A manifest that does not load fails and leaves no file behind.
    server.add("/live/index.m3u8", HttpRoute{200, "application/vnd.apple.mpegurl", "#EXTM3U\nnot a playlist\n"});
    auto failed = download_wechat_media_url(context, link, folder(), {}, std::nullopt, fs::path("/usr/bin/ffmpeg"));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(media_files_in(folder()).empty());
    auto const got = server.received();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ("https://channels.weixin.qq.com/", got[0].header("Referer"));
    EXPECT_EQ("https://channels.weixin.qq.com", got[0].header("Origin"));
    EXPECT_EQ(std::string(PhoneMediaAgent), got[0].header("User-Agent"));
}

} // namespace
