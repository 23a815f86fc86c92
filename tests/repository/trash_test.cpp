/*
 * Checks the two conversions between a video record and its trash entry. deleted_task_from_video
 * fills the entry's own fields from the record and also stores the whole record as a JSON tree in
 * extra_fields under "__deletedVideoItem". video_from_deleted_task reads that tree back, lays the
 * entry's paths over it and clears the deletion marks, or returns nullopt when the tree can't be
 * read. The tests start from one sample record and change either the record before the first step
 * or the entry before the second.
 */
#include "repository/trash.hpp"

#include <gtest/gtest.h>

#include "state/video_normalize.hpp"
#include "support/fixed_clock.hpp"
#include "json/record.hpp"

namespace
{
namespace trash = repository::trash;

// Each call draws a new id, so a test that compares ids or whole records has to keep one copy and
// reuse it. The record is already marked as deleted, which lets the round trip show those marks
// being removed.
state::VideoItem sample_video()
{
    state::VideoItem v;
    v.id = uuid::new_v4();
    v.sequence_date = "20240305";
    v.sequence_number = 12;
    v.title = "标题";
    v.file_name = "a.mp4";
    v.platform = "抖音";
    v.source_link = "https://www.douyin.com/video/1";
    v.download_time = "1700000000";
    v.file_size_bytes = 1234;
    v.downloaded_video_path = "/lib/视频下载与文稿/a.mp4";
    v.post_cover_path = "/lib/封面图/a.jpg";
    v.post_cover_url = "https://p3.example.invalid/a.jpg";
    v.like_count = 8;
    v.duration_seconds = 61;
    v.custom_field_values = {{"__repositoryRelativeAttachmentPaths", "[\"附件/x.pdf\"]"}, {"custom1", "甲"}};
    v.extra_fields["awemeId"] = "7000";
    v.deleted = true;
    v.deleted_at = "1700000100";
    v.download_status = "deleted";
    return v;
}

TEST(Trash, EntryFieldsComeFromTheRecord)
{
    // Set later than both the download and the deletion time, so a value taken from the clock by
    // mistake would show up in the checks below.
    test_support::FixedClock clock{1'700'000'555};
    auto const v = sample_video();

    auto const entry = trash::deleted_task_from_video(v, "1700000100", clock);

    EXPECT_EQ(v.id, entry.id);
    EXPECT_NE(v.id, entry.folder_id);
    EXPECT_EQ("https://www.douyin.com/video/1", entry.link);
    EXPECT_EQ(std::optional<std::string>("抖音"), entry.source_platform);
    EXPECT_EQ("20240305", entry.sequence_date);
    EXPECT_EQ(12u, entry.sequence_number);
    EXPECT_EQ("1700000000", entry.created_at);
    EXPECT_EQ("deleted", entry.state_raw);
    // A trashed video counts as fully downloaded: progress is 1.0, and both byte counts come from
    // the single file_size_bytes, 1234.
    EXPECT_EQ(std::optional<double>(1.0), entry.progress);
    EXPECT_EQ(std::optional<std::int64_t>(1234), entry.downloaded_bytes);
    EXPECT_EQ(std::optional<std::int64_t>(1234), entry.total_bytes);
    EXPECT_EQ(std::optional<std::string>("已移入回收站"), entry.message);
    // The local cover path wins over the record's remote post_cover_url, which survives in the
    // stored tree.
    EXPECT_EQ(std::optional<std::string>("/lib/封面图/a.jpg"), entry.post_cover_url);
    EXPECT_EQ(v.custom_field_values, entry.custom_field_values);
    EXPECT_EQ(std::optional<std::int64_t>(61), entry.video_duration_seconds);
    EXPECT_EQ(std::optional<std::string>("1700000000"), entry.completed_at);
    EXPECT_EQ(std::optional<std::string>("1700000100"), entry.deleted_at);
    EXPECT_EQ(std::nullopt, entry.failed_at);
    // The record's own extra field, awemeId, is not copied up beside the tree; it travels inside
    // it.
    ASSERT_EQ(1u, entry.extra_fields.size());
    EXPECT_EQ(json::to_tree(v), entry.extra_fields.at("__deletedVideoItem"));
}

TEST(Trash, LinkFallsBackThroughLinkAndShareLinkToEmpty)
{
    struct Row
    {
        std::optional<std::string> source, link, share;
        std::string expected;
    };
    // The order is source_link, link, share_link. A source_link that is set ends the search
    // whatever it holds: in the third row neither "L" nor "S" is taken.
    for (auto const& row : {Row{std::nullopt, "L", "S", "L"},
                            Row{std::nullopt, std::nullopt, "S", "S"},
                            Row{"", "L", "S", ""},
                            Row{std::nullopt, std::nullopt, std::nullopt, ""}})
    {
        SCOPED_TRACE(row.expected);
        auto v = sample_video();
        v.source_link = row.source;
        v.link = row.link;
        v.share_link = row.share;
        EXPECT_EQ(row.expected, trash::deleted_task_from_video(v, "1").link);
    }
}

TEST(Trash, MissingDownloadTimeGivesNowAndNoCompletion)
{
    test_support::FixedClock clock{1'700'000'555};
    auto v = sample_video();
    v.download_time.reset();

    auto const entry = trash::deleted_task_from_video(v, "1", clock);

    // Without a download time, created_at is the clock's seconds as decimal text, while
    // completed_at stays unset instead of borrowing the same value.
    EXPECT_EQ("1700000555", entry.created_at);
    EXPECT_EQ(std::nullopt, entry.completed_at);
}

TEST(Trash, RoundTripRestoresTheRecordUndeleted)
{
    auto const v = sample_video();

    auto const restored = trash::video_from_deleted_task(trash::deleted_task_from_video(v, "1700000100"));

    auto expected = v;
    expected.deleted = false;
    expected.deleted_at.reset();
    expected.download_status = "completed";
    // The entry's cover URL holds the local cover, and it is laid back over the record.
    expected.post_cover_url = v.post_cover_path;
    // Has to follow the edits above, so that normalization works on the same field values the
    // restored record should have.
    state::normalize_video_item(expected);
    ASSERT_TRUE(restored.has_value());
    EXPECT_EQ(expected, *restored);
    // These literal checks don't depend on normalization, which could otherwise alter both sides
    // of the comparison alike.
    EXPECT_EQ(v.id, restored->id);
    EXPECT_EQ(std::optional<std::string>("/lib/封面图/a.jpg"), restored->post_cover_path);
    EXPECT_EQ(std::optional<std::string>("/lib/封面图/a.jpg"), restored->post_cover_url);
}

TEST(Trash, PathsChangedInTheTrashReachTheRestoredRecord)
{
    auto entry = trash::deleted_task_from_video(sample_video(), "1");
    // The edits touch the entry alone and leave the stored tree with the old values, so a match
    // below proves that the entry takes precedence.
    entry.downloaded_video_path = "/moved/a.mp4";
    // The transcript and OCR paths travel as custom fields and come back as transcript_path and
    // ocr_transcript_path.
    entry.custom_field_values["__transcriptTextPath"] = "";
    entry.custom_field_values["__ocrSubtitleTextPath"] = "/moved/a.ocr.txt";

    auto const restored = trash::video_from_deleted_task(entry);

    ASSERT_TRUE(restored.has_value());
    EXPECT_EQ(std::optional<std::string>("/moved/a.mp4"), restored->downloaded_video_path);
    EXPECT_EQ(std::optional<std::string>(""), restored->transcript_path);
    EXPECT_EQ(std::optional<std::string>("/moved/a.ocr.txt"), restored->ocr_transcript_path);
}

TEST(Trash, EntriesWithoutAReadableRecordRestoreNothing)
{
    auto missing = trash::deleted_task_from_video(sample_video(), "1");
    missing.extra_fields.clear();
    // A key of the same name among the custom fields does not stand in for the one in
    // extra_fields.
    missing.custom_field_values["__deletedVideoItem"] = "{}";
    EXPECT_EQ(std::nullopt, trash::video_from_deleted_task(missing));

    auto text = trash::deleted_task_from_video(sample_video(), "1");
    // The record must be stored as a tree; the same record serialized to a JSON string is refused.
    text.extra_fields["__deletedVideoItem"] = json::to_text(sample_video());
    EXPECT_EQ(std::nullopt, trash::video_from_deleted_task(text));

    auto wrong_type = trash::deleted_task_from_video(sample_video(), "1");
    // One field of the wrong type rejects the whole record; it is not restored with that field
    // left out.
    wrong_type.extra_fields["__deletedVideoItem"]["sequenceNumber"] = "twelve";
    EXPECT_EQ(std::nullopt, trash::video_from_deleted_task(wrong_type));
}

} // namespace
