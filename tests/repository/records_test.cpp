/*
 * Pins down when two video records count as the same video, when a file on disk counts as already
 * recorded, and what a record holds when it is built from a download task or a file. The duplicate
 * checks run over tables: a row gives two otherwise blank records a few fields, and the link rows
 * also compare the normalized keys behind a match. The later tests use an in-memory application
 * state and temporary folders, with a fixed clock where the current time ends up in the record.
 * The last test covers choosing a free file name.
 */
#include "repository/records.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fixed_clock.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using repository::records::normalized_dedupe_text;
using repository::records::normalized_link_for_dedupe;
using repository::records::video_is_duplicate;
using repository::records::video_is_duplicate_from_elsewhere;

namespace
{

// The fresh id keeps two blank records from matching by id, so a match in a table row has to come
// from the fields that row sets.
state::VideoItem blank_record()
{
    state::VideoItem record;
    record.id = uuid::new_v4();
    return record;
}

// Checks the keys first and then whole records, so a failure shows whether the normalizing or the
// duplicate rule broke.
TEST(RecordsDedupe, LinksThatDifferOnlyInFormHaveOneKey)
{
    struct Row
    {
        char const* name;
        char const* a;
        char const* b;
    };
    std::vector<Row> const rows = {
        {"letter case of the path", "https://www.douyin.com/Video/123", "https://www.douyin.com/video/123"},
        {"trailing slash", "https://www.douyin.com/video/123/", "https://www.douyin.com/video/123"},
        {"web host prefix", "https://www.douyin.com/video/123", "https://douyin.com/video/123"},
        {"scheme", "http://douyin.com/video/123", "https://douyin.com/video/123"},
        {"fragment", "https://douyin.com/video/123#top", "https://douyin.com/video/123"},
        {"query order", "https://b.com/v?b=2&a=1", "https://b.com/v?a=1&b=2"},
        {"bare host and path", "douyin.com/video/123", "https://douyin.com/video/123"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(normalized_link_for_dedupe(row.b), normalized_link_for_dedupe(row.a));
        auto a = blank_record();
        auto b = blank_record();
        // The two links sit in different fields on purpose: a source link in one record has to
        // match a share link in the other.
        a.source_link = row.a;
        b.share_link = row.b;
        EXPECT_TRUE(video_is_duplicate(a, b));
    }
    EXPECT_EQ("douyin.com/video/123", normalized_link_for_dedupe("  https://WWW.Douyin.com/video/123/#x "));
    // A link without a scheme still gets its query parameters sorted, so b=2&a=1 becomes a=1&b=2.
    EXPECT_EQ("b.com/v?a=1&b=2", normalized_link_for_dedupe("b.com/v?b=2&a=1"));
    EXPECT_EQ("", normalized_link_for_dedupe("   "));
}

TEST(RecordsDedupe, DedupeTextRemovesWebPrefixesEverywhereWithoutFoldingCase)
{
    EXPECT_EQ("Ab/x", normalized_dedupe_text(" https://Ab/x/ "));
    // Both prefixes go, not just the leading one, and both closing slashes go too, which leaves "a
    // b".
    EXPECT_EQ("a b", normalized_dedupe_text("http://a https://b//"));
    EXPECT_EQ("", normalized_dedupe_text("/"));
}

// Each row sets just enough fields to trigger one rule or to miss it narrowly. A new rule needs a
// matching row and a near miss, since the false rows are what keep the rules from growing too
// wide.
TEST(RecordsDedupe, RulesTable)
{
    struct Row
    {
        char const* name;
        // A plain function pointer is enough because the row lambdas capture nothing; they change
        // both records in place.
        void (*shape)(state::VideoItem& a, state::VideoItem& b);
        bool duplicate;
    };
    std::vector<Row> const rows = {
        {"same platform id under awemeId",
         [](state::VideoItem& a, state::VideoItem& b)
         {
             // The shared id alone decides: title and platform differ and the pair is still a
             // duplicate.
             a.extra_fields["awemeId"] = "7300";
             b.extra_fields["awemeId"] = "7300";
             a.title = "一";
             b.title = "二";
             a.platform = "抖音";
             b.platform = "快手";
         },
         true},
        {"platform id that is not a string counts as empty",
         [](state::VideoItem& a, state::VideoItem& b)
         {
             // Both records hold the same number, yet a number is read as an empty id, and two
             // empty ids must not match.
             a.extra_fields["awemeId"] = 7300;
             b.extra_fields["awemeId"] = 7300;
         },
         false},
        {"same author and platform without publish times",
         [](state::VideoItem& a, state::VideoItem& b)
         {
             // Without a publish time this is not enough, otherwise all videos of one author on a
             // platform would collapse into one.
             a.author_nickname = "作者";
             b.author_nickname = "作者";
             a.platform = "抖音";
             b.platform = "抖音";
         },
         false},
        {"same author, platform and publish time",
         [](state::VideoItem& a, state::VideoItem& b)
         {
             // The nickname of one record is compared with the author id of the other, so the
             // author matches across the two fields.
             a.author_nickname = "作者";
             b.author_id = "作者";
             a.platform = b.platform = "抖音";
             a.publish_time = b.publish_time = "2024-01-02 03:04:05";
         },
         true},
        {"same stem, mp4 and mov, equal sizes",
         [](state::VideoItem& a, state::VideoItem& b)
         {
             // The extension is left out of the comparison; the stem "clip" and the equal size of
             // 1234 bytes make the match.
             a.file_name = "clip.mp4";
             b.file_name = "clip.mov";
             a.file_size_bytes = b.file_size_bytes = 1234;
         },
         true},
        {"same stem, different sizes and no equal duration",
         [](state::VideoItem& a, state::VideoItem& b)
         {
             // Neither confirming value agrees, 1 against 2 bytes and 10 against 11 seconds, so
             // the shared stem does not count.
             a.file_name = "clip.mp4";
             b.file_name = "clip.mov";
             a.file_size_bytes = 1;
             b.file_size_bytes = 2;
             a.duration_seconds = 10;
             b.duration_seconds = 11;
         },
         false},
        {"same file name and equal duration",
         [](state::VideoItem& a, state::VideoItem& b)
         {
             // No sizes are set here, so the equal duration has to confirm the name by itself.
             a.file_name = b.file_name = "clip.mp4";
             a.duration_seconds = b.duration_seconds = 10;
         },
         true},
        {"same title and platform",
         [](state::VideoItem& a, state::VideoItem& b)
         {
             a.title = b.title = "标题";
             a.platform = b.platform = "B站";
         },
         true},
        {"same sequence number on different days",
         [](state::VideoItem& a, state::VideoItem& b)
         {
             // Number 4 is given out again on another day, so the number means something only
             // together with its date.
             a.sequence_number = b.sequence_number = 4;
             a.sequence_date = "20240101";
             b.sequence_date = "20240102";
         },
         false},
        {"same sequence number and day",
         [](state::VideoItem& a, state::VideoItem& b)
         {
             a.sequence_number = b.sequence_number = 4;
             a.sequence_date = b.sequence_date = "20240101";
         },
         true},
        {"sequence number 0 never matches",
         [](state::VideoItem& a, state::VideoItem& b)
         {
             // Zero stands for no number, so equal zeros on the same day say nothing.
             a.sequence_number = b.sequence_number = 0;
             a.sequence_date = b.sequence_date = "20240101";
         },
         false},
        {"same downloaded file",
         [](state::VideoItem& a, state::VideoItem& b)
         {
             // A plain path and a file URL are brought to one form before comparing, and the file
             // need not exist for that.
             a.downloaded_video_path = "/no/such/x.mp4";
             b.downloaded_video_path = "file:///no/such/x.mp4";
         },
         true},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        auto a = blank_record();
        auto b = blank_record();
        row.shape(a, b);
        EXPECT_EQ(row.duplicate, video_is_duplicate(a, b));
        // The rule has to give the same answer in both orders, or the result would depend on which
        // record came first in a list.
        EXPECT_EQ(row.duplicate, video_is_duplicate(b, a));
        // Another library's day numbers say nothing; every other rule holds the same.
        bool const by_sequence = std::string_view(row.name) == "same sequence number and day";
        EXPECT_EQ(row.duplicate && !by_sequence, video_is_duplicate_from_elsewhere(a, b));
    }
    // The record has no fields set that could match, so this rests on the equal id.
    auto const same = blank_record();
    EXPECT_TRUE(video_is_duplicate(same, same));
}

TEST(RecordsExist, WebLinksAreSkippedAndLocalPathsMatchAlsoAsFileUrls)
{
    test_support::TempDir temp;
    auto const file = temp / "v" / "a.mp4";
    test_support::write_file(file, "v");
    auto state = state::AppState::reading_defaults();
    auto record = blank_record();
    // The web link ends in the full local path, so a check that only looked at the end of the link
    // would wrongly report the file as recorded.
    record.source_link = "https://example.com" + file.string();
    state.videos.push_back(record);
    EXPECT_FALSE(repository::records::video_exists(state, file));

    // The "/./" in the URL has to be normalized away before the paths are equal. The edit goes
    // through the state because the list holds its own copy of the record.
    state.videos[0].source_link = "file://" + (temp / "v" / "." / "a.mp4").string();
    EXPECT_TRUE(repository::records::video_exists(state, file));

    // With the link cleared, the match can come only from the original path in the custom fields,
    // whose surrounding spaces are trimmed.
    state.videos[0].source_link.reset();
    state.videos[0].custom_field_values["__repositoryOriginalVideoPath"] = " " + file.string() + " ";
    EXPECT_TRUE(repository::records::video_exists(state, file));
    EXPECT_FALSE(repository::records::video_exists(state, temp / "v" / "b.mp4"));
}

TEST(RecordsFromTask, NoPathNoRecordAndTimesBeforeTheEpochClamp)
{
    auto task = state::new_download_task();
    task.state_raw = "completed";
    // A completed state is not enough: without a path to a video there is nothing to record.
    EXPECT_EQ(std::nullopt, repository::records::video_from_download_task(task));

    task.downloaded_video_path = "/no/such/clip.mp4";
    // Publish times are written in UTC+8. Here -100000 + 28800 is still below zero, so the text
    // stops at the epoch instead of showing a date in 1969.
    task.publish_timestamp = -100000.0;
    task.link = "https://www.bilibili.com/video/BV1";
    // The title is the first line with text in it, trimmed, so the empty line in front is skipped.
    task.publish_text = "\n  第一行 \n第二行";
    task.transcript_text = " 文稿 ";
    task.custom_field_values["__transcriptTextPath"] = "/no/such/clip.txt";
    task.completed_at = "1700000001";
    task.video_duration_seconds = 75;
    task.deleted_at = "1700000002";
    auto const record = repository::records::video_from_download_task(task);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ("1970-01-01 00:00:00", record->publish_time);
    EXPECT_EQ("clip.mp4", record->file_name);
    EXPECT_EQ("B站", record->platform);
    EXPECT_EQ("第一行", record->title);
    EXPECT_EQ("第一行", record->original_title);
    EXPECT_EQ("1700000001", record->download_time);
    // 75 seconds are one full minute and 15 seconds left over.
    EXPECT_EQ("1分15秒", record->duration_text);
    EXPECT_EQ("completed", record->transcription_status);
    EXPECT_EQ("pending", record->ocr_status);
    EXPECT_EQ("/no/such/clip.txt", record->transcript_path);
    EXPECT_EQ(std::nullopt, record->ocr_transcript_path);
    // The file does not exist, so its size stays empty and the record is built all the same.
    EXPECT_EQ(std::nullopt, record->file_size_bytes);
    EXPECT_TRUE(record->deleted);
    EXPECT_EQ(task.custom_field_values, record->custom_field_values);

    // The fraction is dropped, and 1700000000, which is 22:13:20 on the 14th in UTC, falls on the
    // next day in UTC+8.
    EXPECT_EQ("2023-11-15 06:13:20", repository::records::publish_time_text(1700000000.9));
    // -28800 is exactly midnight at the start of 1970 in UTC+8, so one second later already shows
    // 00:00:01: the clamp works on the shifted time, not on the raw timestamp.
    EXPECT_EQ("1970-01-01 00:00:00", repository::records::publish_time_text(-28800.0));
    EXPECT_EQ("1970-01-01 00:00:01", repository::records::publish_time_text(-28799.0));
}

TEST(RecordsAdd, BuildsACompletedRecordFirstInTheList)
{
    test_support::TempDir temp;
    auto const file = temp / "我的 视频.mp4";
    test_support::write_file(file, std::string(1500, 'x'));
    test_support::FixedClock const clock(1'700'000'000);
    auto state = state::AppState::reading_defaults();
    // A record already in the list shows that the new one goes in front and gets sequence number
    // 2.
    state.videos.push_back(blank_record());

    repository::records::add_video_item_record(
        state, file, "抖音", "作者", "https://v.douyin.com/x", std::nullopt, clock);
    ASSERT_EQ(2U, state.videos.size());
    // This reference is good only until the next record is put in front, so its checks have to
    // come before the second add.
    auto const& added = state.videos.front();
    EXPECT_EQ("我的 视频.mp4", added.file_name);
    EXPECT_EQ("我的 视频", added.title);
    EXPECT_EQ("我的 视频", added.original_title);
    EXPECT_EQ("抖音", added.platform);
    EXPECT_EQ("作者", added.author_nickname);
    EXPECT_EQ("https://v.douyin.com/x", added.source_link);
    EXPECT_EQ("https://v.douyin.com/x", added.share_link);
    EXPECT_EQ("https://v.douyin.com/x", added.link);
    EXPECT_EQ(1500, added.file_size_bytes);
    EXPECT_EQ("1.5 KB", added.file_size_text);
    EXPECT_EQ("20231115", added.sequence_date);
    EXPECT_EQ("1700000000", added.download_time);
    EXPECT_EQ(2U, added.sequence_number);
    EXPECT_EQ("completed", added.download_status);
    EXPECT_EQ("pending", added.transcription_status);
    EXPECT_EQ(file.string(), added.downloaded_video_path);

    // Values from the enrichment win over the arguments and over the file itself: the size text
    // stays "9 B" although the file has 1500 bytes.
    downloader::DownloadEnrichment enrichment;
    enrichment.platform = "B站";
    enrichment.publish_text = "\n 发布文案第一行\n下一行";
    enrichment.author_nickname = "UP主";
    enrichment.file_size_text = "9 B";
    enrichment.tags = {"标签"};
    repository::records::add_video_item_record(state, file, "抖音", "作者", std::nullopt, enrichment, clock);
    auto const& enriched = state.videos.front();
    EXPECT_EQ("B站", enriched.platform);
    EXPECT_EQ("发布文案第一行", enriched.title);
    EXPECT_EQ("UP主", enriched.author_nickname);
    EXPECT_EQ("9 B", enriched.file_size_text);
    EXPECT_EQ(std::vector<std::string>{"标签"}, enriched.tags);
    EXPECT_EQ(std::nullopt, enriched.link);
    EXPECT_EQ(3U, enriched.sequence_number);
}

TEST(RecordsUniqueName, ANameHeldByALinkIsTakenEvenWhenTheLinkLeadsNowhere)
{
    // A tool writing to the chosen name would follow the link and create its target, wherever it is.
    test_support::TempDir dir;
    auto const folder = dir.path() / "视频首帧";
    fs::create_directories(folder);
    // The folder "outside" is never created, so the link dangles. A check that follows links would
    // call the name free; the link itself has to be looked at.
    fs::create_symlink(dir.path() / "outside" / "made.jpg", folder / "clip-首帧.jpg");

    auto const chosen = repository::records::unique_file_path(folder, "clip-首帧.jpg");

    ASSERT_TRUE(chosen.has_value());
    // The counter starts at 2 and goes before the extension, so the file keeps its type.
    EXPECT_EQ(folder / "clip-首帧-2.jpg", *chosen);
}

} // namespace
