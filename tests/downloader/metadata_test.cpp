#include "downloader/metadata.hpp"

#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace
{

TEST(Metadata, WritesFileSizes)
{
    struct Row
    {
        std::uint64_t bytes;
        std::string expected;
    };
    std::vector<Row> const rows = {
        {0, "0 B"},
        {999, "999 B"},
        {1000, "1.0 KB"},
        {999999, "1000.0 KB"},
        {1536000, "1.5 MB"},
        {2500000000ULL, "2.5 GB"},
        {1000000000ULL, "1.0 GB"},
        {18446744073709551615ULL, "18446744073.7 GB"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.bytes);
        EXPECT_EQ(row.expected, downloader::metadata::human_file_size_text(row.bytes));
    }
}

TEST(Metadata, ReadsTheSizeOfAFileOnDisk)
{
    auto const dir = std::filesystem::temp_directory_path() / ("movuna-size-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto const empty = dir / "empty.mp4";
    auto const full = dir / "full.mp4";
    auto const link = dir / "link.mp4";
    std::ofstream(empty).close();
    std::ofstream(full) << std::string(1536, 'x');
    std::filesystem::create_symlink(full, link);

    EXPECT_EQ(std::optional<std::string>("0 B"), downloader::metadata::file_size_text(empty));
    EXPECT_EQ(std::optional<std::string>("1.5 KB"), downloader::metadata::file_size_text(full));
    EXPECT_EQ(std::optional<std::string>("1.5 KB"), downloader::metadata::file_size_text(link));
    EXPECT_EQ(std::nullopt, downloader::metadata::file_size_text(dir / "missing.mp4"));
    std::filesystem::remove_all(dir);
}

TEST(Metadata, WritesDurations)
{
    struct Row
    {
        std::int64_t seconds;
        std::string expected;
    };
    std::vector<Row> const rows = {
        {0, "-"},
        {-5, "-"},
        {1, "1秒"},
        {59, "59秒"},
        {60, "1分0秒"},
        {125, "2分5秒"},
        {3599, "59分59秒"},
        {3600, "1时0分0秒"},
        {3725, "1时2分5秒"},
        {90061, "25时1分1秒"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.seconds);
        EXPECT_EQ(row.expected, downloader::metadata::format_duration_text(row.seconds));
    }
}

TEST(Metadata, CleansNames)
{
    struct Row
    {
        std::string name;
        std::string fallback;
        std::string expected;
    };
    std::vector<Row> const rows = {
        {"  a/b  ", "video", "a-b"},
        {"///", "video", "---"},
        {"   ", "video", "video"},
        {"", "内置浏览器视频.mp4", "内置浏览器视频.mp4"},
        {"\u3000标题\u3000", "video", "标题"},
        {"a\\b:c*d?e\"f<g>h|i", "video", "a-b-c-d-e-f-g-h-i"},
        {"..隐藏 名字  中间", "video", "..隐藏 名字  中间"},
        {"x", " fallback kept as given ", "x"},
        {" ", " fallback kept as given ", " fallback kept as given "},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.expected, downloader::metadata::sanitize_name(row.name, row.fallback));
    }
}

TEST(DownloadEnrichment, NonBlankWinsAndDouyinAccountNumbersAreNoNames)
{
    namespace m = downloader::metadata;
    EXPECT_EQ(std::optional<std::string>("a"), m::prefer_non_empty_download_text(" a ", "b"));
    EXPECT_EQ(std::optional<std::string>("b"), m::prefer_non_empty_download_text("\u3000", " b"));
    EXPECT_EQ(std::nullopt, m::prefer_non_empty_download_text(" ", std::nullopt));

    struct Row
    {
        std::string_view platform;
        std::string_view nickname;
        std::optional<std::string> expected;
    };
    for (auto const& row : {Row{"抖音", "12345", std::nullopt},
                            Row{" 抖音 ", "12-34_5·6 7", std::nullopt},
                            Row{"抖音", "1234", "1234"},
                            Row{"抖音", "12345a", "12345a"},
                            Row{"B站", "12345", "12345"},
                            Row{"抖音", "  小明 ", "小明"}})
    {
        SCOPED_TRACE(std::string(row.platform) + "/" + std::string(row.nickname));
        EXPECT_EQ(row.expected, m::normalized_author_nickname(row.platform, row.nickname));
    }
}

TEST(DownloadEnrichment, NormalisationCleansTextsAndTags)
{
    downloader::DownloadEnrichment e;
    e.platform = " 抖音 ";
    e.title = "  标题 ";
    e.publish_text = " ";
    e.author_nickname = "123456";
    e.tags = {" a ", "", " ", "a"};
    e.like_count = 3;

    auto const n = downloader::metadata::normalize_download_enrichment(e);

    downloader::DownloadEnrichment expected;
    expected.platform = "抖音";
    expected.title = "标题";
    expected.tags = {"a", "a"};
    expected.like_count = 3;
    EXPECT_EQ(expected, n);
}

} // namespace
