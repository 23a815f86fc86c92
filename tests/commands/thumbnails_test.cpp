#include "commands/thumbnails.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "image_codec.hpp"
#include "support/fixed_clock.hpp"
#include "support/media_fixture.hpp"
#include "support/temp_dir.hpp"

namespace
{
namespace fs = std::filesystem;
namespace ct = commands::thumbnails;

constexpr std::string_view Id = "0f8fad5b-d9cb-469f-a165-70867728950e";

class PrepareThumbnailTest : public ::testing::Test
{
  protected:
    PrepareThumbnailTest()
    {
        host.user_data_root = [data = dir / "data"]() -> Result<fs::path> { return data; };
        host.limiter = movuna_backend::ThumbnailGenerationLimiter::with_processors(4);
        host.clock = &clock;
    }

    ct::PrepareRequest request(fs::path const& image, std::uint32_t w, std::uint32_t h, bool cache_only = false) const
    {
        ct::PrepareRequest r;
        r.image_path = image.string();
        r.quality = 80;
        r.task_id = std::string(Id);
        r.image_kind = "postCover";
        r.pixel_width = w;
        r.pixel_height = h;
        r.cache_only = cache_only;
        return r;
    }

    fs::path cache() const { return dir / "data" / "cache" / "Thumbnails"; }

    test_support::TempDir dir;
    test_support::FixedClock clock{1'700'000'000};
    ct::Host host;
};

TEST_F(PrepareThumbnailTest, CacheMissThenGeneratedThenAnsweredFromTheCache)
{
    auto const cover = dir / "封面 1.jpg";
    ASSERT_TRUE(test_support::make_test_picture(cover, 1280, 720));
    auto const miss = ct::prepare_thumbnail(host, request(cover, 240, 240, true));
    ASSERT_FALSE(miss.has_value());
    EXPECT_EQ("thumbnail cache miss", miss.error().message);

    // As the interface sends it: a file URL with percent-encoded segments.
    auto file_url = request(cover, 240, 240);
    file_url.image_path = "  file://" + (dir / "%E5%B0%81%E9%9D%A2%201.jpg").string() + " ";
    auto const made = ct::prepare_thumbnail(host, file_url);
    ASSERT_TRUE(made.has_value()) << made.error().message;
    auto const target = cache() / (std::string(Id) + "_cover_v4_240x240.jpg");
    EXPECT_EQ(target.string(), *made);
    auto const header = image_codec::read_header(target);
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(240u, header->width);
    EXPECT_EQ(135u, header->height);
    auto const sidecar = test_support::read_file(cache() / (std::string(Id) + "_cover_v4_240x240.json"));
    EXPECT_NE(std::string::npos, sidecar.find("\"sourceValue\": \"" + cover.string() + "\"")) << sidecar;

    struct stat before{};
    ASSERT_EQ(0, ::stat(target.c_str(), &before));
    auto const hit = ct::prepare_thumbnail(host, request(cover, 240, 240, true));
    ASSERT_TRUE(hit.has_value());
    EXPECT_EQ(*made, *hit);
    auto const again = ct::prepare_thumbnail(host, request(cover, 240, 240));
    ASSERT_TRUE(again.has_value());
    struct stat after{};
    ASSERT_EQ(0, ::stat(target.c_str(), &after));
    EXPECT_EQ(before.st_ino, after.st_ino) << "a valid thumbnail is not written again";
    EXPECT_EQ(0u, host.limiter.active());
}

TEST_F(PrepareThumbnailTest, SizesAndQualityFollowTheRequest)
{
    EXPECT_EQ(82, ct::jpeg_quality_for(240, 320));
    EXPECT_EQ(86, ct::jpeg_quality_for(320, 240));
    EXPECT_EQ(86, ct::jpeg_quality_for(640, 640));
    auto const cover = dir / "c.png";
    ASSERT_TRUE(test_support::make_test_picture(cover, 400, 400));
    struct Row
    {
        std::optional<std::uint32_t> w;
        std::optional<std::uint32_t> h;
        std::string suffix;
    };
    for (auto const& row : {Row{0, 5000, "1x1024"}, Row{std::nullopt, std::nullopt, "640x640"}, Row{240, 320, "240x320"}})
    {
        SCOPED_TRACE(row.suffix);
        auto r = request(cover, 0, 0);
        r.pixel_width = row.w;
        r.pixel_height = row.h;
        auto const made = ct::prepare_thumbnail(host, r);
        ASSERT_TRUE(made.has_value()) << made.error().message;
        EXPECT_EQ((cache() / (std::string(Id) + "_cover_v4_" + row.suffix + ".jpg")).string(), *made);
    }
}

TEST_F(PrepareThumbnailTest, BadSourcesAreRefusedWithoutBlocking)
{
    ASSERT_EQ(0, ::mkfifo((dir / "cover.jpg").c_str(), 0600));
    fs::create_directory(dir / "folder.jpg");
    for (auto const& source : {(dir / "cover.jpg").string(), (dir / "folder.jpg").string(),
                               (dir / "absent.jpg").string(), std::string("https://example.com/a.jpg"),
                               std::string("   ")})
    {
        SCOPED_TRACE(source);
        auto r = request(dir.path(), 240, 240);
        r.image_path = source;
        auto const result = ct::prepare_thumbnail(host, r);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ("thumbnail source missing", result.error().message);
    }
    auto const cover = dir / "ok.jpg";
    ASSERT_TRUE(test_support::make_test_picture(cover, 64, 64));
    auto r = request(cover, 240, 240);
    r.task_id.reset();
    EXPECT_EQ("缩略图任务 ID 无效", ct::prepare_thumbnail(host, r).error().message);
    r = request(cover, 240, 240);
    r.image_kind.reset();
    EXPECT_EQ("缩略图类型无效", ct::prepare_thumbnail(host, r).error().message);
}

TEST_F(PrepareThumbnailTest, FailuresCoolDownUntilTheSourceChanges)
{
    auto const broken = dir / "broken.jpg";
    ASSERT_TRUE(test_support::make_test_picture(dir / "whole.jpg", 640, 480));
    auto const whole = test_support::read_file(dir / "whole.jpg");
    test_support::write_file(broken, whole.substr(0, whole.size() / 2));

    auto const first = ct::prepare_thumbnail(host, request(broken, 240, 240));
    ASSERT_FALSE(first.has_value());
    EXPECT_TRUE(first.error().message.starts_with("图片解码失败：")) << first.error().message;
    EXPECT_FALSE(fs::exists(cache() / (std::string(Id) + "_cover_v4_240x240.jpg")));
    EXPECT_FALSE(fs::exists(cache() / (std::string(Id) + "_cover_v4_240x240.json")));

    auto const second = ct::prepare_thumbnail(host, request(broken, 240, 240));
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ("缩略图生成刚刚失败，已暂停重复尝试", second.error().message);
    auto const cache_only = ct::prepare_thumbnail(host, request(broken, 240, 240, true));
    EXPECT_EQ("thumbnail cache miss", cache_only.error().message) << "cache-only never consults the failures";

    clock.advance(300);
    auto const after_cooldown = ct::prepare_thumbnail(host, request(broken, 240, 240));
    EXPECT_TRUE(after_cooldown.error().message.starts_with("图片解码失败：")) << after_cooldown.error().message;

    // The source repaired in place: another size, so another key, and it is decoded at once.
    test_support::write_file(broken, whole);
    auto const repaired = ct::prepare_thumbnail(host, request(broken, 240, 240));
    ASSERT_TRUE(repaired.has_value()) << repaired.error().message;
    EXPECT_EQ(0u, host.limiter.active());
}

TEST_F(PrepareThumbnailTest, OversizedSourcesAreRefusedBeforeDecodingAndRemembered)
{
    test_support::write_file(dir / "huge.png", test_support::png_header_only(30'000, 30'000));
    auto const first = ct::prepare_thumbnail(host, request(dir / "huge.png", 240, 240));
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ("缩略图源图片过大", first.error().message);
    EXPECT_EQ("缩略图生成刚刚失败，已暂停重复尝试",
              ct::prepare_thumbnail(host, request(dir / "huge.png", 240, 240)).error().message);

    test_support::write_file(dir / "large.jpg", std::string(65 * 1024 * 1024, 'x'));
    auto const large = ct::prepare_thumbnail(host, request(dir / "large.jpg", 240, 240));
    ASSERT_FALSE(large.has_value());
    EXPECT_EQ("缩略图源图片过大", large.error().message);
}

TEST_F(PrepareThumbnailTest, ConcurrentRequestsForOneThumbnailEndWithOneCompleteFile)
{
    auto const cover = dir / "c.jpg";
    ASSERT_TRUE(test_support::make_test_picture(cover, 1920, 1080));
    std::vector<std::future<Result<std::string>>> runs;
    for (int i = 0; i < 6; ++i)
    {
        runs.push_back(std::async(std::launch::async, [&] { return ct::prepare_thumbnail(host, request(cover, 320, 240)); }));
    }
    std::string path;
    for (auto& run : runs)
    {
        auto result = run.get();
        ASSERT_TRUE(result.has_value()) << result.error().message;
        path = *result;
    }
    EXPECT_EQ(0u, host.limiter.active());
    auto const header = image_codec::read_header(path);
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(320u, header->width);
    std::size_t files = 0;
    for (auto const& entry : fs::directory_iterator(cache()))
    {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(2u, files) << "no temporary file is left behind";
}

TEST_F(PrepareThumbnailTest, ClearingTheCacheKeepsItsSubfolders)
{
    auto const cover = dir / "c.jpg";
    ASSERT_TRUE(test_support::make_test_picture(cover, 64, 64));
    ASSERT_TRUE(ct::prepare_thumbnail(host, request(cover, 32, 32)).has_value());
    test_support::write_file(cache() / "timeline" / "timeline-a-1-2-0.jpg", "x");
    test_support::write_file(cache() / "attachment-previews" / "p" / "a.png", "x");
    ASSERT_TRUE(ct::clear_thumbnail_cache(host.user_data_root).has_value());
    std::vector<std::string> left;
    for (auto const& entry : fs::recursive_directory_iterator(cache()))
    {
        left.push_back(fs::relative(entry.path(), cache()).string());
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ((std::vector<std::string>{"attachment-previews", "attachment-previews/p", "attachment-previews/p/a.png",
                                        "timeline", "timeline/timeline-a-1-2-0.jpg"}),
              left);
}

} // namespace
