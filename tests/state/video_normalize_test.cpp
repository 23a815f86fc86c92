/*
 * Checks how a video record is completed and tidied, and how the transcript to show is chosen from
 * the texts and files it has. Most tests fill in a few fields of an empty record, normalise it
 * once and compare the derived fields. File sizes and subtitle files are looked up in temporary
 * folders, so those tests write real files first. Two tests run the normalisation twice, because a
 * record that has been through it must come out of a second run the same.
 */
#include "state/video_normalize.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "support/fixed_clock.hpp"
#include "support/rich_records.hpp"
#include "support/temp_dir.hpp"

namespace
{

namespace fs = std::filesystem;
using state::VideoItem;

using test_support::TempDir;

// Binary mode keeps the size on disk equal to the length of the content, which the size checks
// rely on. The stream closes on return, so the file is complete for the caller.
void put_file(fs::path const& path, std::string const& content)
{
    std::ofstream out(path, std::ios::binary);
    out << content;
}

// Applies the setup to an empty record and normalises it once. The setup runs before this returns,
// so callers may capture locals by reference.
VideoItem normalized(std::function<void(VideoItem&)> const& setup, state::VideoNormalizeOptions options = {})
{
    VideoItem video;
    setup(video);
    state::normalize_video_item(video, options);
    return video;
}

TEST(VideoNormalize, TitleAndLinkFill)
{
    struct Row
    {
        std::string name;
        std::function<void(VideoItem&)> setup;
        std::optional<std::string> title, original_title, source_link, share_link;
    };
    // The expected values follow the order title, original title, source link, share link. An
    // empty title counts as present and stops the search, so "clip" is not used, whereas a blank
    // original title is filled from the title. The path stem is preferred to the file name. The
    // links fill from one another: link gives both, and a source link gives the share link.
    Row const rows[] = {
        {"first line of the post text",
         [](VideoItem& v) { v.publish_text = "  \n  First line  \nsecond"; },
         "First line",
         "First line",
         std::nullopt,
         std::nullopt},
        {"empty title stays and ends the search",
         [](VideoItem& v)
         {
             v.title = "";
             v.file_name = "clip.mp4";
         },
         "",
         "",
         std::nullopt,
         std::nullopt},
        {"stem of the file name",
         [](VideoItem& v) { v.file_name = "clip.mp4"; },
         "clip",
         "clip",
         std::nullopt,
         std::nullopt},
        {"stem of the video path before the file name",
         [](VideoItem& v)
         {
             v.downloaded_video_path = "/v/ 视频 .mp4";
             v.file_name = "clip.mp4";
         },
         "视频",
         "视频",
         std::nullopt,
         std::nullopt},
        {"blank original title takes the title",
         [](VideoItem& v)
         {
             v.title = "T";
             v.original_title = "  ";
         },
         "T",
         "T",
         std::nullopt,
         std::nullopt},
        {"original title fills the title",
         [](VideoItem& v) { v.original_title = "O"; },
         "O",
         "O",
         std::nullopt,
         std::nullopt},
        {"nothing gives a title", [](VideoItem&) {}, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"links copied from link",
         [](VideoItem& v) { v.link = "https://a"; },
         std::nullopt,
         std::nullopt,
         "https://a",
         "https://a"},
        {"share link from source link",
         [](VideoItem& v) { v.source_link = "https://s"; },
         std::nullopt,
         std::nullopt,
         "https://s",
         "https://s"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        auto const video = normalized(row.setup);
        EXPECT_EQ(row.title, video.title);
        EXPECT_EQ(row.original_title, video.original_title);
        EXPECT_EQ(row.source_link, video.source_link);
        EXPECT_EQ(row.share_link, video.share_link);
    }
}

TEST(VideoNormalize, HiddenKeysPathsTimesAndStatuses)
{
    // Values under the hidden keys move into the record's own fields, and a hidden source that is
    // not blank replaces the one already set: "ocr" wins over "speech".
    auto video = normalized(
        [](VideoItem& v)
        {
            v.custom_field_values["__ocrSubtitleSRTPath"] = "/v/a.srt";
            v.custom_field_values["__transcriptSource"] = "ocr";
            v.custom_field_values["__ocrSubtitleText"] = "字幕";
            v.transcript_source = "speech";
            // Fills the download time, because the one set below is only a space.
            v.sequence_date = "20250101";
            v.download_time = " ";
            // Read as minutes and seconds: 3 * 60 + 25 = 205.
            v.duration_text = "03:25";
            // Blank text does not count as a transcript, so that status becomes pending, while the
            // OCR text taken from the hidden key makes its status completed.
            v.transcript_text = "   ";
            v.post_cover_path = "/v/c.jpg";
            // Hidden keys are picked up from the extra fields as well as from the custom ones.
            v.extra_fields["__transcriptTextPath"] = "/v/a.txt";
        });
    EXPECT_EQ("/v/a.srt", video.ocr_transcript_path);
    EXPECT_EQ("ocr", video.transcript_source);
    EXPECT_EQ("字幕", video.ocr_text);
    EXPECT_EQ("20250101", video.download_time);
    EXPECT_EQ(205, video.duration_seconds);
    EXPECT_EQ("completed", video.download_status);
    EXPECT_EQ("pending", video.transcription_status);
    EXPECT_EQ("completed", video.ocr_status);
    EXPECT_EQ("/v/c.jpg", video.post_cover_url);
    EXPECT_EQ("/v/a.txt", video.transcript_path);
    EXPECT_EQ(std::nullopt, video.deleted_at);

    // The current key wins even when blank; a blank hidden source changes nothing.
    video = normalized(
        [](VideoItem& v)
        {
            v.custom_field_values["__ocrSubtitleSRTPath"] = "/v/a.srt";
            v.custom_field_values["__ocrSubtitleTextPath"] = " ";
            v.custom_field_values["__transcriptSource"] = " ";
            v.transcript_source = "speech";
            // A status already set is kept: it stays "failed" although there is transcript text.
            v.transcription_status = "failed";
            v.transcript_text = "有文字";
        });
    EXPECT_EQ(" ", video.ocr_transcript_path);
    EXPECT_EQ("speech", video.transcript_source);
    EXPECT_EQ("failed", video.transcription_status);
    // With no download time and no sequence date the field stays absent; the current time is not
    // put in its place.
    EXPECT_EQ(std::nullopt, video.download_time);
}

TEST(VideoNormalize, DeletedRecords)
{
    test_support::FixedClock clock(1'700'000'555);
    state::VideoNormalizeOptions options;
    // The options hold only a pointer, so the clock must live as long as they are used.
    options.clock = &clock;
    auto video = normalized([](VideoItem& v) { v.deleted = true; }, options);
    EXPECT_EQ("deleted", video.download_status);
    // The deletion time is the clock's reading as text, and the deleted flag alone is enough to
    // set both it and the status.
    EXPECT_EQ("1700000555", video.deleted_at);
    video = normalized([](VideoItem&) {}, options);
    EXPECT_EQ("completed", video.download_status);
    EXPECT_EQ(std::nullopt, video.deleted_at);
}

TEST(VideoNormalize, SecondRunChangesNothing)
{
    // Each value set here triggers a fill: title, links, duration, deletion status and transcript
    // source. A second run that filled or overwrote any of them differently would break the
    // comparison.
    auto const once = normalized(
        [](VideoItem& v)
        {
            v.publish_text = "标题";
            v.link = "https://a";
            v.duration_text = "1分";
            v.deleted = true;
            v.custom_field_values["__transcriptSource"] = "ocrSubtitle";
        });
    auto twice = once;
    state::normalize_video_item(twice);
    EXPECT_EQ(once, twice);
}

// A relative video path says nothing about where the file is: it is looked up under the library root
// when one is given, never under the working folder.
TEST(VideoNormalize, FileSizeOfAbsoluteAndRelativePaths)
{
    TempDir root;
    // Both folders hold the same relative path with different sizes, 5 bytes here and 7 below. A
    // result of 7 would mean the lookup had used the working folder.
    fs::create_directories(root.path() / "视频下载与文稿");
    put_file(root.path() / "视频下载与文稿" / "a.mp4", "12345");
    TempDir elsewhere;
    fs::create_directories(elsewhere.path() / "视频下载与文稿");
    put_file(elsewhere.path() / "视频下载与文稿" / "a.mp4", "1234567");
    // The working folder belongs to the whole process, so the old one is kept and put back for the
    // tests that run later.
    fs::path const previous = fs::current_path();
    fs::current_path(elsewhere.path());

    struct Row
    {
        std::string name;
        std::optional<std::string> path;
        std::optional<fs::path> root;
        std::optional<std::int64_t> expected;
    };
    // A file that cannot be found gives no size, not 0. An empty path gives none either, even
    // though the root it could be joined to exists.
    Row const rows[] = {
        {"absolute", (root.path() / "视频下载与文稿" / "a.mp4").string(), std::nullopt, 5},
        {"relative without a root", "视频下载与文稿/a.mp4", std::nullopt, std::nullopt},
        {"relative under the root", "视频下载与文稿/a.mp4", root.path(), 5},
        {"missing file", (root.path() / "missing.mp4").string(), std::nullopt, std::nullopt},
        {"empty path", "", root.path(), std::nullopt},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        state::VideoNormalizeOptions options;
        options.library_root = row.root;
        auto const video = normalized([&](VideoItem& v) { v.downloaded_video_path = row.path; }, options);
        EXPECT_EQ(row.expected, video.file_size_bytes);
    }
    // The loop uses EXPECT checks, which do not leave the function on a mismatch, so this line is
    // still reached.
    fs::current_path(previous);
}

TEST(VideoNormalize, ResolvedTranscript)
{
    TempDir folder;
    fs::path const video_path = folder.path() / "clip.mp4";
    put_file(video_path, "video");
    // Found by sharing the stem and folder of the video: clip.mp4 leads to clip.srt.
    put_file(folder.path() / "clip.srt", "1\n00:00:00,000 --> 00:00:01,000\n字幕\n\n");
    fs::path const linked_video = folder.path() / "linked.mp4";
    put_file(linked_video, "video");
    // The link points to a readable subtitle file, so the refusal tested below is about the link
    // itself and not about its content.
    fs::create_symlink(folder.path() / "clip.srt", folder.path() / "linked.srt");
    // The same subtitle without the blank lines at its end, since file text is trimmed like the
    // other texts.
    std::string const srt_text = "1\n00:00:00,000 --> 00:00:01,000\n字幕";

    struct Row
    {
        std::string name;
        std::function<void(VideoItem&)> setup;
        std::string text, source;
    };
    // Without a hint the order is speech, then the subtitle file, then OCR, skipping blank ones;
    // OCR and subtitle hints fall back in the same way when they find nothing. The creative hint
    // does not: with no document it gives empty text and stays "creative", even beside speech.
    // Document 1 has a key without a suffix. Index 3 reads the ".3" key and "+2" the ".2" key,
    // while 7 and " 3" both select document 1. With nothing anywhere the source is "speech".
    Row const rows[] = {
        {"manual hint with speech",
         [](VideoItem& v)
         {
             v.transcript_source = "manual";
             v.transcript_text = " 说话 ";
         },
         "说话",
         "speech"},
        {"ocr hint with nothing anywhere",
         [](VideoItem& v)
         {
             v.transcript_source = "ocrSubtitle";
             v.ocr_text = " ";
             v.transcript_text = " ";
         },
         "",
         "speech"},
        {"creative document 3",
         [](VideoItem& v)
         {
             v.transcript_source = "creative";
             v.custom_field_values["__selectedCreativeTranscriptIndex"] = "3";
             v.custom_field_values["__creativeTranscriptMarkdown"] = "一";
             v.custom_field_values["__creativeTranscriptMarkdown.3"] = " 三 ";
         },
         "三",
         "creative"},
        {"creative index 7 selects document 1",
         [](VideoItem& v)
         {
             v.transcript_source = "creative";
             v.custom_field_values["__selectedCreativeTranscriptIndex"] = "7";
             v.custom_field_values["__creativeTranscriptMarkdown"] = "一";
         },
         "一",
         "creative"},
        {"creative index with a space selects document 1",
         [](VideoItem& v)
         {
             v.transcript_source = "creative";
             v.custom_field_values["__selectedCreativeTranscriptIndex"] = " 3";
             v.custom_field_values["__creativeTranscriptMarkdown"] = "一";
             v.custom_field_values["__creativeTranscriptMarkdown.3"] = "三";
         },
         "一",
         "creative"},
        {"creative index +2",
         [](VideoItem& v)
         {
             v.transcript_source = "creative";
             v.custom_field_values["__selectedCreativeTranscriptIndex"] = "+2";
             v.custom_field_values["__creativeTranscriptMarkdown.2"] = "二";
         },
         "二",
         "creative"},
        {"creative without documents",
         [](VideoItem& v)
         {
             v.transcript_source = "creative";
             v.transcript_text = "说话";
         },
         "",
         "creative"},
        {"hidden hint when the field is absent",
         [](VideoItem& v)
         {
             v.custom_field_values["__transcriptSource"] = "ocrSubtitle";
             v.ocr_text = "字";
             v.transcript_text = "说话";
         },
         "字",
         "ocrSubtitle"},
        {"no hint: subtitle file before OCR",
         [&](VideoItem& v)
         {
             v.downloaded_video_path = video_path.string();
             v.transcript_text = " ";
             v.ocr_text = "字";
         },
         srt_text,
         "srtSubtitle"},
        {"no hint: speech before subtitle file",
         [&](VideoItem& v)
         {
             v.downloaded_video_path = video_path.string();
             v.transcript_text = "说话";
         },
         "说话",
         "speech"},
        {"srt hint without a file falls back",
         [&](VideoItem& v)
         {
             v.transcript_source = "srtSubtitle";
             v.downloaded_video_path = (folder.path() / "none.mp4").string();
             v.ocr_text = "字";
         },
         "字",
         "ocrSubtitle"},
        {"relative video path is not looked up",
         [](VideoItem& v)
         {
             v.downloaded_video_path = "clip.mp4";
             v.ocr_text = "字";
         },
         "字",
         "ocrSubtitle"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        VideoItem video;
        row.setup(video);
        // The record is passed without being normalised, so the resolver has to read the hidden
        // source key by itself.
        auto const resolved = state::resolved_transcript_content(video);
        // Stops the test on an error, because the result is dereferenced next.
        ASSERT_TRUE(resolved) << resolved.error().message;
        EXPECT_EQ((state::ResolvedTranscript{row.text, row.source}), *resolved);
        // The source can also be asked for alone, and both answers must agree whenever the content
        // resolves.
        EXPECT_EQ(row.source, state::resolved_transcript_source(video));
    }

    // The given path wins over the stored one.
    VideoItem video;
    // No subtitle lies beside this stored path, so a "srtSubtitle" answer can only come from the
    // path passed in.
    video.downloaded_video_path = (folder.path() / "none.mp4").string();
    auto const given = state::resolved_transcript_content(video, video_path);
    ASSERT_TRUE(given);
    EXPECT_EQ("srtSubtitle", given->source);

    // A subtitle file that is a symbolic link fails only under the "srtSubtitle" hint.
    video = VideoItem{};
    video.downloaded_video_path = linked_video.string();
    video.transcript_source = "srtSubtitle";
    auto const refused = state::resolved_transcript_content(video);
    ASSERT_FALSE(refused);
    EXPECT_EQ("同名 SRT 字幕必须是普通文件，不能是符号链接", refused.error().message);
    // Asking only for the source reports no error for the same record and answers "speech".
    // Callers that need to know about the refused file must ask for the content.
    EXPECT_EQ("speech", state::resolved_transcript_source(video));
    // With the hint gone the linked file is passed over without an error, and the OCR text is
    // used.
    video.transcript_source.reset();
    video.ocr_text = "字";
    auto const general = state::resolved_transcript_content(video);
    ASSERT_TRUE(general);
    EXPECT_EQ((state::ResolvedTranscript{"字", "ocrSubtitle"}), *general);
}

} // namespace

// The state store skips records it has seen come out of this normalisation unchanged; that is sound
// only while a second run changes nothing (the file-size lookup aside, which the store always redoes).
TEST(VideoNormalize, SecondRunChangesNothingForRichRecords)
{
    test_support::FixedClock const clock;
    auto s = test_support::rich_app_state(clock);
    // A nearly empty record whose few values all call for derived ones, added so that the fills
    // run beside the already full sample records.
    state::VideoItem bare;
    bare.deleted = true;
    bare.duration_text = "01:03";
    bare.publish_text = "\n第一行\n第二行";
    bare.custom_field_values["__transcriptSource"] = "speech";
    bare.custom_field_values["__ocrSubtitleText"] = "字幕";
    bare.custom_field_values["__ocrTranscriptSrtPath"] = "/x.srt";
    s.videos.push_back(bare);
    state::VideoNormalizeOptions options;
    options.clock = &clock;
    for (auto& video : s.videos)
    {
        SCOPED_TRACE(uuid::to_string(video.id));
        state::normalize_video_item(video, options);
        // Copied after the first run, which may change the record freely; only the second run has
        // to leave it alone.
        auto const once = video;
        state::normalize_video_item(video, options);
        EXPECT_EQ(once, video);
    }
}

// A library file or table can carry any markup in the stored rich transcripts: normalising a record
// cleans it, and an unknown storage layout keeps what it holds.
TEST(VideoNormalize, StoredRichTranscriptsAreCleaned)
{
    auto const cleaned = normalized(
        [](VideoItem& v)
        {
            // Both kinds of active content must go: the click handler is removed from a tag that
            // stays, and the script element disappears together with its text.
            v.custom_field_values["__transcriptRichHTML"] = R"h(<p onclick="alert(1)">Hi<script>alert(2)</script></p>)h";
            // Placed among the extra fields on purpose: normalising must move it to the custom
            // values, clean it there and leave no copy behind.
            v.extra_fields.emplace("__ocrTranscriptRichHTML", "<p>字幕<img src=x onerror=alert(3)></p>");
        });
    EXPECT_EQ("<p>Hi</p>", cleaned.custom_field_values.at("__transcriptRichHTML"));
    // Ends the test if the key was not moved, since at() below would throw.
    ASSERT_TRUE(cleaned.custom_field_values.contains("__ocrTranscriptRichHTML"));
    EXPECT_EQ(std::string::npos, cleaned.custom_field_values.at("__ocrTranscriptRichHTML").find("onerror"));
    EXPECT_FALSE(cleaned.extra_fields.contains("__ocrTranscriptRichHTML"));

    auto const foreign = normalized(
        [](VideoItem& v)
        {
            // An unrecognised layout name switches the cleaning off, so the click handler is still
            // there afterwards and the text is kept exactly as stored.
            v.custom_field_values["__transcriptStorageSchema"] = "someFutureLayout";
            v.custom_field_values["__transcriptRichHTML"] = "<p onclick=x>Hi</p>";
        });
    EXPECT_EQ("<p onclick=x>Hi</p>", foreign.custom_field_values.at("__transcriptRichHTML"));
}
