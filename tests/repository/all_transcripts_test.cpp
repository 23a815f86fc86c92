/*
 * Checks the text that gathers the transcripts of a library's records and the refresh that writes
 * this text into the library folder. The tests build a state in memory from bare records, use a
 * temporary folder as the library and compare exact text or the files left on disk. One test fixes
 * the layout of the entries, another the setting and file names the refresh obeys. The last
 * carries one state and one memo through a chain of changes, so the order of its cases matters.
 */
#include "repository/all_transcripts.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "repository/fs_utils.hpp"
#include "repository/state_library.hpp"
#include "support/temp_dir.hpp"

namespace
{

namespace fs = std::filesystem;
using repository::all_transcripts::all_transcripts_text;
using repository::all_transcripts::refresh_all_transcripts_summary;

// Platform, author and transcript stay unset, so that a test can see the fallback wording for
// them.
state::VideoItem record(std::uint32_t number, std::string title)
{
    state::VideoItem item;
    item.id = uuid::new_v4();
    item.sequence_number = number;
    item.sequence_date = "2026-01-01";
    item.file_name = "f.mp4";
    item.title = std::move(title);
    return item;
}

TEST(AllTranscriptsTest, EntriesInListOrder)
{
    test_support::TempDir temp;
    state::AppState state;
    auto seven = record(7, "T");
    seven.platform = "抖音";
    seven.author_nickname = "A";
    // The blank lines and spaces around the transcript must vanish, leaving T2 alone as the body.
    seven.transcript_text = "\n\n  T2  \n\n";
    auto one = record(1, "U");
    auto blank_publish = record(1000, "P");
    // A publish text that is present but blank gives an empty body instead of 暂无文稿, and an author
    // set to the empty string stays empty instead of becoming 未知作者.
    blank_publish.publish_text = "  ";
    blank_publish.author_nickname = "";
    state.videos = {seven, one, blank_publish};
    auto text = all_transcripts_text(state, temp.path());
    ASSERT_TRUE(text) << text.error().message;
    // An entry is heading, newline, body, newline, with one more newline between entries. Numbers
    // are padded to three digits, so 7 becomes 007 while 1000 keeps its four.
    EXPECT_EQ("## #007 T | 抖音 | A\nT2\n\n## #001 U | 未知平台 | 未知作者\n暂无文稿\n\n## #1000 P | 未知平台 | \n\n",
              text.value());
    state.videos.clear();
    EXPECT_EQ("暂无文稿", all_transcripts_text(state, temp.path()).value());
}

TEST(AllTranscriptsTest, SwitchNamesAndRefusedNames)
{
    test_support::TempDir temp;
    // The library sits one level below the temporary folder, so a file written through
    // "../out.txt" would land where the test can see it.
    fs::path const root = temp / "lib";
    fs::create_directories(root);
    state::AppState state;
    state.videos = {record(1, "T")};
    state.settings.all_transcripts_filename = "x.txt";
    // With the automatic update left at its default the call succeeds and writes nothing.
    ASSERT_TRUE(refresh_all_transcripts_summary(state, root));
    EXPECT_FALSE(fs::exists(root / "x.txt"));

    state.settings.auto_update_all_transcripts = true;
    // A name of spaces only is no error: the default file name takes its place.
    state.settings.all_transcripts_filename = "   ";
    ASSERT_TRUE(refresh_all_transcripts_summary(state, root));
    EXPECT_EQ("## #001 T | 未知平台 | 未知作者\n暂无文稿\n", test_support::read_file(root / "AllTranscripts.txt"));

    for (std::string const name : {"../out.txt", "a/b.txt", "..", "/tmp/abs.txt", "a\\b.txt"})
    {
        SCOPED_TRACE(name);
        state.settings.all_transcripts_filename = name;
        auto refused = refresh_all_transcripts_summary(state, root);
        ASSERT_FALSE(refused);
        EXPECT_EQ("全量文稿汇总文件名无效：" + name, refused.error().message);
    }
    EXPECT_FALSE(fs::exists(temp / "out.txt"));
    // Nothing beside the library folder was written.
    std::vector<std::string> entries;
    for (auto const& entry : fs::directory_iterator(temp.path()))
    {
        entries.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(std::vector<std::string>{"lib"}, entries);
}

// With a memo, a refresh whose text would be the file's own writes nothing; every change an entry reads
// (a record's texts, the subtitle file beside its video, the list) and every change to the file itself
// writes it again, always the full text.
TEST(AllTranscriptsTest, AMemoWritesOnlyWhatWouldChangeTheFile)
{
    test_support::TempDir temp;
    fs::path const root = temp / "lib";
    fs::path const material = root / "视频下载与文稿";
    fs::create_directories(material);
    fs::path const file = root / "AllTranscripts.txt";
    state::AppState state;
    state.settings.auto_update_all_transcripts = true;
    auto speech = record(1, "A");
    speech.transcript_text = "甲";
    speech.downloaded_video_path = (material / "a.mp4").string();
    // This entry follows the subtitle file beside the recorded path. The cases create b.srt but
    // not b.mp4, so the text must not depend on the video being there.
    auto subtitled = record(2, "B");
    subtitled.transcript_source = "srtSubtitle";
    subtitled.downloaded_video_path = (material / "b.mp4").string();
    state.videos = {speech, subtitled};
    repository::all_transcripts::SummaryMemo memo;
    ASSERT_TRUE(refresh_all_transcripts_summary(state, root, &memo));

    struct Case
    {
        char const* what;
        std::function<void()> change;
        bool written;
    };
    std::vector<Case> const cases{
        {"nothing changed", [] {}, false},
        {"a remark and a type", [&] { state.videos[0].remark = "备注"; state.videos[1].content_type = "类型"; }, false},
        {"a transcript", [&] { state.videos[0].transcript_text = "乙"; }, true},
        {"a title", [&] { state.videos[1].title = "C"; }, true},
        {"a subtitle file appears",
         [&] { test_support::write_file(material / "b.srt", "1\n00:00:00,000 --> 00:00:01,000\n字幕一\n"); },
         true},
        {"the subtitle file changes",
         [&] { test_support::write_file(material / "b.srt", "1\n00:00:00,000 --> 00:00:01,000\n字幕第二版\n"); },
         true},
        {"the video file appears", [&] { test_support::write_file(material / "a.mp4", "video"); }, true},
        {"the file is removed", [&] { fs::remove(file); }, true},
        {"the file is written by someone else", [&] { test_support::write_file(file, "别人写的"); }, true},
        {"a record is removed", [&] { state.videos.pop_back(); }, true},
        {"nothing changed again", [] {}, false},
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Three snapshots separate what the case did to the file from what the refresh did. A case
        // that removes or overwrites the file already makes the second differ from the first.
        auto const before = repository::fs_utils::file_identity(file);
        c.change();
        auto const changed = repository::fs_utils::file_identity(file);
        ASSERT_TRUE(refresh_all_transcripts_summary(state, root, &memo));
        auto const after = repository::fs_utils::file_identity(file);
        EXPECT_EQ(c.written, after != changed || after != before);
        // Checked for skipped writes too: a refresh may leave the file alone only if its content
        // is already right.
        EXPECT_EQ(all_transcripts_text(state, root).value(), test_support::read_file(file));
    }
}

} // namespace
