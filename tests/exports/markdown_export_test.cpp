/*
 * Exports sample records as Markdown notes into temporary folders and checks the resulting names,
 * text and files on disk. The naming and escaping rules are tested directly on strings. The batch
 * tests then run whole exports: one succeeds and is undone by handing its result to the rollback,
 * the other fails midway and has to clean up after itself. Both batch tests build their records
 * with one helper and override the fields that matter to the case.
 */
#include "exports/markdown_export.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

#include "support/media_fixture.hpp"
#include "support/temp_dir.hpp"

namespace
{

namespace fs = std::filesystem;

state::VideoItem record(std::uint32_t number, std::string platform, std::string title)
{
    // Fields not set here, such as duration and resolution, reach the note as placeholders, which
    // the front matter check relies on.
    state::VideoItem item;
    item.id = uuid::new_v4();
    item.sequence_number = number;
    item.sequence_date = "2026-01-02";
    item.file_name = "clip" + std::to_string(number) + ".mp4";
    item.platform = std::move(platform);
    item.title = std::move(title);
    item.author_nickname = "作者";
    return item;
}

TEST(MarkdownExportTest, FileNamesFromTemplates)
{
    struct Row
    {
        std::string template_text;
        std::string title;
        std::string expected;
    };
    // Number 7 is padded to 007 by {{序号}} but stays 7 with {index}. The unknown placeholder
    // becomes empty, hence the double dash. An existing .MD ending is kept instead of gaining a
    // second one, and a title with nothing usable left falls back to a fixed name.
    std::vector<Row> const rows = {
        {"{{序号}}-{{未知}}-{{标题}}", "测试", "007--测试.md"},
        {"{{标题}}.MD", "测试", "测试.MD"},
        {"{{标题}}", "a/b:c", "a-b-c.md"},
        {"{{标题}}", "  多个   空格  词 ", "多个 空格 词.md"},
        {"{{标题}}", " . . ", "Movuna素材.md"},
        {"{index}-{title}", "x\"y", "7-x-y.md"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.template_text + " / " + row.title);
        EXPECT_EQ(row.expected, markdown::markdown_file_name(row.template_text, record(7, "抖音", row.title)));
    }
}

TEST(MarkdownExportTest, EscapingRules)
{
    // The CR LF pair gives one escaped line break, not two.
    EXPECT_EQ("a\\\"b\\nc\\\\", markdown::yaml_escape("a\"b\r\nc\\"));
    // In a table cell a lone CR counts as a line break just like LF.
    EXPECT_EQ("a\\|b<br>c<br>d", markdown::markdown_table_value("a|b\nc\rd"));
    EXPECT_EQ("未填写", markdown::safe_block("  \n"));
    EXPECT_EQ("file:///v/%E4%B8%AD%20a.mp4", markdown::file_url("/v/中 a.mp4"));
}

TEST(MarkdownExportTest, NotesFoldersCoversAndUniqueNames)
{
    test_support::TempDir temp;
    fs::path const library = temp / "lib";
    fs::path const out = temp / "out";
    ASSERT_TRUE(test_support::make_test_picture(temp / "frame.png", 32, 18));
    test_support::write_file(temp / "secret.png", "not a picture at all");

    state::AppSettings settings;
    auto first = record(7, "抖音", "同名");
    first.video_first_frame_path = (temp / "frame.png").string();
    first.publish_time = "-";
    first.remark = "备注 \"引号\"\n第二行";
    auto second = record(8, "抖音", "同名");
    // The number builds the file name, so equal numbers, platforms, authors and titles collide and
    // the second note gets the suffix -2.
    second.sequence_number = 7; // same name as the first
    second.post_cover_path = (temp / "secret.png").string();
    // A platform of blanks only is filed under 未分类.
    auto third = record(9, "  ", "无平台");

    auto batch = markdown::export_markdown_batch(settings, {first, second, third}, out, library);
    ASSERT_TRUE(batch) << batch.error().message;
    EXPECT_EQ(3u, batch.value().exported_count);
    fs::path const folder = out / "Movuna素材" / "抖音";
    ASSERT_TRUE(fs::is_regular_file(folder / "007-抖音-作者-同名.md"));
    ASSERT_TRUE(fs::is_regular_file(folder / "007-抖音-作者-同名-2.md"));
    EXPECT_TRUE(fs::is_regular_file(out / "Movuna素材" / "未分类" / "009-  -作者-无平台.md") ||
                fs::is_regular_file(out / "Movuna素材" / "未分类" / "009- -作者-无平台.md"));
    // The cover is copied byte for byte; the second record's file has a .png name but no picture
    // content, so no asset appears for it.
    EXPECT_EQ(test_support::read_file(temp / "frame.png"), test_support::read_file(folder / "assets" / "007-cover.png"));
    EXPECT_FALSE(fs::exists(folder / "assets" / "007-cover-2.png"));

    std::string const note = test_support::read_file(folder / "007-抖音-作者-同名.md");
    // Position 0 means the front matter opens the note, with nothing before it. The publish time
    // "-" is written as 未填写, while the unset duration stays "-".
    EXPECT_EQ(0u, note.find("---\ntitle: \"同名\"\nplatform: \"抖音\"\nauthor: \"作者\"\npublish_time: \"未填写\"\n"
                            "download_time: \"2026-01-02\"\nduration: \"-\"\nfile_no: \"007\"\nfile_name: \"clip7.mp4\"\n"
                            "file_size: \"-\"\nresolution: \"未填写\"\ntype: \"未填写\"\ntags:\n  - \"Movuna\"\n  - \"抖音\"\n---\n\n# 同名\n"))
        << note;
    // The library folder is never created, so clip7.mp4 cannot be found.
    EXPECT_NE(std::string::npos, note.find("## 封面图\n\n![[assets/007-cover.png]]\n\n## 本地视频\n\n本地视频文件未找到"));
    EXPECT_NE(std::string::npos, note.find("## 我的备注\n\n备注 \"引号\"\n第二行\n\n## 原始链接\n\n未填写"));
    EXPECT_EQ(std::string::npos, note.find("\n", note.size() - 1)) << "no line break after the last line";
    std::string const refused = test_support::read_file(folder / "007-抖音-作者-同名-2.md");
    EXPECT_NE(std::string::npos, refused.find("## 封面图\n\n未找到可导出的封面图"));

    // The output folder did not exist before the export, so undoing it removes that folder too.
    markdown::rollback_markdown_export(batch.value());
    EXPECT_FALSE(fs::exists(out));
}

TEST(MarkdownExportTest, AFailureOnTheThirdNoteRemovesEverythingItCreated)
{
    test_support::TempDir temp;
    fs::path const out = temp / "out";
    ASSERT_TRUE(test_support::make_test_picture(temp / "c.jpg", 32, 18));
    state::AppSettings settings;
    state::VideoList records;
    // Records 1 and 2 go to a usable folder ahead of the failing third, so there is finished work
    // to undo.
    for (std::uint32_t n = 1; n <= 5; ++n)
    {
        records.push_back(record(n, n == 3 ? "坏" : "抖音", "t" + std::to_string(n)));
        records.back().post_cover_path = (temp / "c.jpg").string();
    }
    // The third record's folder is a file: its note cannot be written.
    fs::create_directories(out / "Movuna素材");
    test_support::write_file(out / "Movuna素材" / "坏", "blocking");
    auto batch = markdown::export_markdown_batch(settings, records, out, temp / "lib");
    ASSERT_FALSE(batch);
    EXPECT_FALSE(batch.error().message.empty());
    EXPECT_FALSE(fs::exists(out / "Movuna素材" / "抖音"));
    // Cleanup is limited to what the batch created: the file that was there beforehand keeps its
    // content.
    EXPECT_EQ("blocking", test_support::read_file(out / "Movuna素材" / "坏"));
}

} // namespace
