/*
 * Prepares thumbnails from image files in a temporary folder and checks the returned path, the
 * error text and what is left on disk. A successful answer is the path of a JPEG in the cache
 * folder, and a JSON sidecar beside it records the source it was made from. Cache-only requests
 * report whether that pair is still valid without generating, so tests use them as a probe around
 * a change. Generation shares one limiter, whose active count must return to zero, and a recent
 * failure blocks new attempts until the clock moves on or the source changes.
 */
#include "commands/thumbnails.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "media/image_codec.hpp"
#include "state/error_text.hpp"
#include "support/fixed_clock.hpp"
#include "support/media_fixture.hpp"
#include "support/temp_dir.hpp"

namespace
{
namespace fs = std::filesystem;
namespace ct = commands::thumbnails;

// The id becomes the start of both file names in the cache, so tests build the expected paths from
// it.
constexpr std::string_view ThumbnailRecordId = "0f8fad5b-d9cb-469f-a165-70867728950e";

class PrepareThumbnailTest : public ::testing::Test
{
  protected:
    // Gives the host a root that does not exist yet, so the first request has to create the
    // folders. The fixed processor count keeps the limiter the same on every machine.
    PrepareThumbnailTest()
    {
        host.user_data_root = [data = dir / "data"]() -> Result<fs::path> { return data; };
        host.limiter = movuna_backend::ThumbnailGenerationLimiter::with_processors(4);
        host.clock = &clock;
    }

    // Builds a complete, valid request; tests then overwrite or reset single fields to reach one
    // refusal at a time. The kind postCover shows up as "cover" in the cached file names.
    ct::PrepareRequest request(fs::path const& image, std::uint32_t w, std::uint32_t h, bool cache_only = false) const
    {
        ct::PrepareRequest r;
        r.image_path = image.string();
        r.quality = 80;
        r.task_id = std::string(ThumbnailRecordId);
        r.image_kind = "postCover";
        r.pixel_width = w;
        r.pixel_height = h;
        r.cache_only = cache_only;
        return r;
    }

    // Derived from the temporary folder and not from the host, so it keeps its value when a test
    // replaces the host's root.
    fs::path cache() const { return dir / "data" / "cache" / "Thumbnails"; }

    test_support::TempDir dir;
    test_support::FixedClock clock{1'700'000'000};
    ct::Host host;
};

TEST_F(PrepareThumbnailTest, CacheMissThenGeneratedThenAnsweredFromTheCache)
{
    auto const cover = dir / "封面 1.jpg";
    ASSERT_TRUE(test_support::make_test_picture(cover, 1280, 720));
    // The picture is fine here; the miss arises only because cache-only requests do not generate.
    auto const miss = ct::prepare_thumbnail(host, request(cover, 240, 240, true));
    ASSERT_FALSE(miss.has_value());
    EXPECT_EQ("thumbnail cache miss", miss.error().message);

    // As the interface sends it: a file URL with percent-encoded segments.
    auto file_url = request(cover, 240, 240);
    file_url.image_path = "  file://" + (dir / "%E5%B0%81%E9%9D%A2%201.jpg").string() + " ";
    auto const made = ct::prepare_thumbnail(host, file_url);
    ASSERT_TRUE(made.has_value()) << made.error().message;
    auto const target = cache() / (std::string(ThumbnailRecordId) + "_cover_v4_240x240.jpg");
    EXPECT_EQ(target.string(), *made);
    auto const header = image_codec::read_header(target);
    ASSERT_TRUE(header.has_value());
    // The picture is fitted into the box with its shape kept: 240 / 1280 = 0.1875, and 720 *
    // 0.1875 = 135. The file name carries the requested 240x240, not the resulting size.
    EXPECT_EQ(240u, header->width);
    EXPECT_EQ(135u, header->height);
    auto const sidecar = test_support::read_file(cache() / (std::string(ThumbnailRecordId) + "_cover_v4_240x240.json"));
    // The sidecar holds the decoded plain path, so the plain-path requests below find the entry
    // that the URL request made.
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
    // A replacement written as a new file and moved into place would normally show another inode,
    // even with equal content.
    EXPECT_EQ(before.st_ino, after.st_ino) << "a valid thumbnail is not written again";
    EXPECT_EQ(0u, host.limiter.active());
}

// Nothing about a cache hit is remembered between requests: each change on disk shows in the very next
// cache-only answer.
TEST_F(PrepareThumbnailTest, CacheHitsNoticeEveryChangeOnDisk)
{
    auto const cover = dir / "c.jpg";
    ASSERT_TRUE(test_support::make_test_picture(cover, 64, 64));
    auto const target = cache() / (std::string(ThumbnailRecordId) + "_cover_v4_240x240.jpg");
    auto const sidecar = cache() / (std::string(ThumbnailRecordId) + "_cover_v4_240x240.json");
    // Moves the source's modification time by `nanoseconds` from what it is now.
    auto const shift_source_time = [&](long long nanoseconds) {
        struct stat info{};
        ASSERT_EQ(0, ::stat(cover.c_str(), &info));
        long long const at = info.st_mtim.tv_sec * 1'000'000'000LL + info.st_mtim.tv_nsec + nanoseconds;
        struct timespec const times[2] = {{0, UTIME_OMIT}, {at / 1'000'000'000LL, at % 1'000'000'000LL}};
        ASSERT_EQ(0, ::utimensat(AT_FDCWD, cover.c_str(), times, 0));
    };
    struct Row
    {
        std::string what;
        std::function<void()> change;
        bool hit;
    };
    std::vector<Row> const rows = {
        {"nothing changed", [] {}, true},
        {"source touched 0.5 s later", [&] { shift_source_time(500'000'000); }, true},
        {"source touched 1.5 s later", [&] { shift_source_time(1'500'000'000); }, false},
        {"source one byte longer",
         [&] {
             // The extra byte stays in the file for the later rows, which still have to decode the
             // picture with it.
             std::ofstream(cover, std::ios::binary | std::ios::app) << 'x';
             shift_source_time(0);
         },
         false},
        {"thumbnail deleted", [&] { fs::remove(target); }, false},
        {"thumbnail replaced by a folder",
         [&] {
             fs::remove(target);
             fs::create_directory(target);
         },
         false},
        {"sidecar deleted", [&] { fs::remove(sidecar); }, false},
        {"sidecar of the previous version",
         [&] {
             auto text = test_support::read_file(sidecar);
             // The searched text is 17 characters long and so is its replacement. If the sidecar
             // stops containing it, find returns npos and replace throws, so a change of format
             // cannot pass unnoticed.
             text.replace(text.find("\"cacheVersion\": 4"), 17, "\"cacheVersion\": 3");
             test_support::write_file(sidecar, text);
         },
         false},
        {"sidecar rewritten with the same text",
         [&] { test_support::write_file(sidecar, test_support::read_file(sidecar)); },
         true},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.what);
        std::error_code ignored;
        // Clears the empty folder left by an earlier row, which would stand where the new
        // thumbnail has to go. The error code keeps a missing target from throwing.
        if (fs::is_directory(target, ignored))
        {
            fs::remove(target);
        }
        // Each row starts from a valid entry, confirmed by the cache-only request that follows. A
        // miss after the change can then only come from that change.
        auto const made = ct::prepare_thumbnail(host, request(cover, 240, 240));
        ASSERT_TRUE(made.has_value()) << made.error().message;
        ASSERT_TRUE(ct::prepare_thumbnail(host, request(cover, 240, 240, true)).has_value());
        row.change();
        auto const answer = ct::prepare_thumbnail(host, request(cover, 240, 240, true));
        if (row.hit)
        {
            ASSERT_TRUE(answer.has_value()) << answer.error().message;
            EXPECT_EQ(target.string(), *answer);
        }
        else
        {
            ASSERT_FALSE(answer.has_value());
            EXPECT_EQ("thumbnail cache miss", answer.error().message);
        }
    }
}

// The cache folder is made only when the cache misses; its failure is still the answer whenever no
// thumbnail can be there.
TEST_F(PrepareThumbnailTest, TheCacheFolderIsMadeOnAMissAndItsFailureAnswers)
{
    auto const cover = dir / "c.jpg";
    ASSERT_TRUE(test_support::make_test_picture(cover, 64, 64));
    auto const miss = ct::prepare_thumbnail(host, request(cover, 240, 240, true));
    ASSERT_FALSE(miss.has_value());
    EXPECT_EQ("thumbnail cache miss", miss.error().message);
    EXPECT_TRUE(fs::is_directory(cache())) << "a cache-only miss still leaves the folder made";

    // A plain file in place of the root makes it impossible to create folders below it.
    test_support::write_file(dir / "root-file", "x");
    host.user_data_root = [file = dir / "root-file"]() -> Result<fs::path> { return file; };
    std::error_code expected;
    // The same call is made here to obtain the platform's own error, so the expected text need not
    // be written out.
    fs::create_directories(dir / "root-file" / "cache" / "Thumbnails", expected);
    ASSERT_TRUE(expected);
    // The folder error also has to replace the usual cache miss for cache-only requests.
    for (bool const cache_only : {true, false})
    {
        SCOPED_TRACE(cache_only);
        auto const refused = ct::prepare_thumbnail(host, request(cover, 240, 240, cache_only));
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(state::display_error(expected), refused.error().message);
    }
    // An error from the root lookup must come back unchanged, before any folder is touched.
    host.user_data_root = []() -> Result<fs::path> { return make_error(ErrorKind::Io, "根目录不可用"); };
    EXPECT_EQ("根目录不可用", ct::prepare_thumbnail(host, request(cover, 240, 240, true)).error().message);
}

TEST_F(PrepareThumbnailTest, SizesAndQualityFollowTheRequest)
{
    // Swapping the same two edges changes the quality, so the longer edge cannot be what decides
    // it.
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
    // Sizes are clamped from 1 to 1024, so 0x5000 becomes 1x1024, while missing sizes become 640.
    // The name uses the clamped values.
    for (auto const& row : {Row{0, 5000, "1x1024"}, Row{std::nullopt, std::nullopt, "640x640"}, Row{240, 320, "240x320"}})
    {
        SCOPED_TRACE(row.suffix);
        auto r = request(cover, 0, 0);
        r.pixel_width = row.w;
        r.pixel_height = row.h;
        auto const made = ct::prepare_thumbnail(host, r);
        ASSERT_TRUE(made.has_value()) << made.error().message;
        EXPECT_EQ((cache() / (std::string(ThumbnailRecordId) + "_cover_v4_" + row.suffix + ".jpg")).string(), *made);
    }
}

TEST_F(PrepareThumbnailTest, BadSourcesAreRefusedWithoutBlocking)
{
    // Opening a named pipe for reading normally waits for a writer, and none comes here. A plain
    // open of the source would hang this test instead of failing it.
    ASSERT_EQ(0, ::mkfifo((dir / "cover.jpg").c_str(), 0600));
    fs::create_directory(dir / "folder.jpg");
    // A pipe, a folder, an absent file, a web address and a blank path all give the same answer,
    // so callers need not tell them apart.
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
    // The source is valid from here on, so only the missing id or kind can cause the refusal.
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
    // Cutting the file in half keeps its start, so it is accepted as a source and fails only when
    // decoded.
    test_support::write_file(broken, whole.substr(0, whole.size() / 2));

    auto const first = ct::prepare_thumbnail(host, request(broken, 240, 240));
    ASSERT_FALSE(first.has_value());
    EXPECT_TRUE(first.error().message.starts_with("图片解码失败：")) << first.error().message;
    // A failed attempt must leave neither file, or a later cache-only request could take the
    // remains for a thumbnail.
    EXPECT_FALSE(fs::exists(cache() / (std::string(ThumbnailRecordId) + "_cover_v4_240x240.jpg")));
    EXPECT_FALSE(fs::exists(cache() / (std::string(ThumbnailRecordId) + "_cover_v4_240x240.json")));

    // The clock has not moved, so this answer comes from the remembered failure and not from
    // another decode.
    auto const second = ct::prepare_thumbnail(host, request(broken, 240, 240));
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ("缩略图生成刚刚失败，已暂停重复尝试", second.error().message);
    auto const cache_only = ct::prepare_thumbnail(host, request(broken, 240, 240, true));
    EXPECT_EQ("thumbnail cache miss", cache_only.error().message) << "cache-only never consults the failures";

    // The decode error returns after exactly 300 seconds, so the pause is already over at that
    // point.
    clock.advance(300);
    auto const after_cooldown = ct::prepare_thumbnail(host, request(broken, 240, 240));
    EXPECT_TRUE(after_cooldown.error().message.starts_with("图片解码失败：")) << after_cooldown.error().message;

    // The source repaired in place: another size, so another key, and it is decoded at once.
    test_support::write_file(broken, whole);
    // The clock stands still after the latest decode failure, so success here cannot be due to an
    // expired pause.
    auto const repaired = ct::prepare_thumbnail(host, request(broken, 240, 240));
    ASSERT_TRUE(repaired.has_value()) << repaired.error().message;
    EXPECT_EQ(0u, host.limiter.active());
}

TEST_F(PrepareThumbnailTest, OversizedSourcesAreRefusedBeforeDecodingAndRemembered)
{
    // The header alone claims 30,000 * 30,000 = 900 million pixels. The file itself is tiny, so
    // the refusal must come from the dimensions.
    test_support::write_file(dir / "huge.png", test_support::png_header_only(30'000, 30'000));
    auto const first = ct::prepare_thumbnail(host, request(dir / "huge.png", 240, 240));
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ("缩略图源图片过大", first.error().message);
    EXPECT_EQ("缩略图生成刚刚失败，已暂停重复尝试",
              ct::prepare_thumbnail(host, request(dir / "huge.png", 240, 240)).error().message);

    // 65 MiB of plain text is no image at all. Getting the size message instead of a decode error
    // shows that the byte length is checked first.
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
        // The async policy gives each request its own thread; a deferred one would run them in
        // turn at get(). The lambdas borrow the cover path and the fixture, and the futures are
        // destroyed before both, waiting for their threads.
        runs.push_back(std::async(std::launch::async, [&] { return ct::prepare_thumbnail(host, request(cover, 320, 240)); }));
    }
    std::string path;
    for (auto& run : runs)
    {
        auto result = run.get();
        // Each of the six callers must get a usable path, whichever of them did the work.
        ASSERT_TRUE(result.has_value()) << result.error().message;
        path = *result;
    }
    EXPECT_EQ(0u, host.limiter.active());
    auto const header = image_codec::read_header(path);
    ASSERT_TRUE(header.has_value());
    // 1920x1080 in a 320x240 box is limited by its width, at a scale of one sixth.
    EXPECT_EQ(320u, header->width);
    std::size_t files = 0;
    for (auto const& entry : fs::directory_iterator(cache()))
    {
        (void)entry;
        ++files;
    }
    // The two files are the thumbnail and its sidecar.
    EXPECT_EQ(2u, files) << "no temporary file is left behind";
}

// Clearing removes the files directly in the cache folder, here one thumbnail and its sidecar, and
// must not descend into subfolders that hold other previews.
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
    // Directory iteration has no fixed order, so the paths are sorted before they are compared.
    std::sort(left.begin(), left.end());
    EXPECT_EQ((std::vector<std::string>{"attachment-previews", "attachment-previews/p", "attachment-previews/p/a.png",
                                        "timeline", "timeline/timeline-a-1-2-0.jpg"}),
              left);
}

} // namespace
