#include "repository/all_transcripts.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "repository/state_library.hpp"
#include "support/temp_dir.hpp"

namespace
{

namespace fs = std::filesystem;
using repository::all_transcripts::all_transcripts_text;
using repository::all_transcripts::refresh_all_transcripts_summary;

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
    seven.transcript_text = "\n\n  T2  \n\n";
    auto one = record(1, "U");
    auto blank_publish = record(1000, "P");
    blank_publish.publish_text = "  ";
    blank_publish.author_nickname = "";
    state.videos = {seven, one, blank_publish};
    auto text = all_transcripts_text(state, temp.path());
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ("## #007 T | 抖音 | A\nT2\n\n## #001 U | 未知平台 | 未知作者\n暂无文稿\n\n## #1000 P | 未知平台 | \n\n",
              text.value());
    state.videos.clear();
    EXPECT_EQ("暂无文稿", all_transcripts_text(state, temp.path()).value());
}

TEST(AllTranscriptsTest, SwitchNamesAndRefusedNames)
{
    test_support::TempDir temp;
    fs::path const root = temp / "lib";
    fs::create_directories(root);
    state::AppState state;
    state.videos = {record(1, "T")};
    state.settings.all_transcripts_filename = "x.txt";
    ASSERT_TRUE(refresh_all_transcripts_summary(state, root));
    EXPECT_FALSE(fs::exists(root / "x.txt"));

    state.settings.auto_update_all_transcripts = true;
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

} // namespace
