/*
 * Tests how a record whose video is gone gets pointed at a file found elsewhere. The fixture tests
 * relink one record by copying, moving or linking in place, and check the files on disk together
 * with the record. The index tests check lookup by exact and by loosened name against path order.
 * The last two tests join both sides: they choose among several candidates by size, then resolve a
 * batch of records through one shared index.
 */
#include "repository/relink.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "repository/import.hpp"
#include "support/fixed_clock.hpp"
#include "support/library_store.hpp"
#include "support/temp_dir.hpp"

namespace
{

namespace fs = std::filesystem;
namespace rl = repository::relink;
using test_support::read_file;
using test_support::write_file;

// Opens a test library holding one record whose video path leads into a folder that is never
// created, so each test starts with a missing video and puts its own replacement files under
// "found".
class RelinkRecord : public ::testing::Test
{
  protected:
    RelinkRecord()
    {
        state.active_library = test_support::open_test_library(dir.path());
        root = state.active_library->root_path;
        record.id = uuid::new_v4();
        record.file_name = "clip.mp4";
        record.downloaded_video_path = (dir / "gone" / "clip.mp4").string();
        // An old transcript shows afterwards whether a relink replaced the text or left it alone.
        record.transcript_text = "旧文稿";
        state.videos.push_back(record);
    }

    // Lists regular files at any depth, sorted because a directory walk has no fixed order. A
    // folder that cannot be opened gives an empty list through the error code, so a missing folder
    // and one without files look the same to the caller.
    std::vector<fs::path> files_under(fs::path const& folder) const
    {
        std::vector<fs::path> out;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator(); ++it)
        {
            if (it->is_regular_file())
            {
                out.push_back(it->path());
            }
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    // Declared first because "found" is built from it, and so that it is destroyed last, after the
    // library state that uses the folder.
    test_support::TempDir dir;
    state::AppState state;
    // Keeps the values from before the relink; the state holds its own copy, which is the one the
    // calls change.
    state::VideoItem record;
    fs::path root;
    fs::path found = dir / "found";
    test_support::FixedClock clock;
};

// The video and its companion files have to share one stem, so a stem is free only if none of
// their target names is taken. "clip" falls to the video already there, "clip-2" to a lone
// subtitle, and all files land on "clip-3".
TEST_F(RelinkRecord, CopyTakesFreeNamesAndNeverOverwrites)
{
    fs::path const material = root / "视频下载与文稿";
    write_file(material / "clip.mp4", "other video");
    write_file(material / "clip-2.srt", "other subtitle"); // makes clip-2 unusable as a stem
    write_file(found / "clip.mp4", "video bytes");
    write_file(found / "clip.txt", "新文稿");
    write_file(found / "clip.ocr.txt", "画面");
    write_file(found / "clip.srt", "1\n");

    auto outcome = rl::relink_video_record(state, record.id, found / "clip.mp4",
                                           rl::RepositoryMaterialRelinkMode::CopyIntoRepository, clock);
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(material / "clip-3.mp4", outcome.value().video);
    EXPECT_EQ("other video", read_file(material / "clip.mp4"));
    EXPECT_EQ("other subtitle", read_file(material / "clip-2.srt"));
    EXPECT_EQ("新文稿", read_file(material / "clip-3.txt"));
    EXPECT_EQ("画面", read_file(material / "clip-3.ocr.txt"));
    auto const& changed = state.videos.front();
    EXPECT_EQ(std::optional<std::string>((material / "clip-3.mp4").string()), changed.downloaded_video_path);
    // The text in the record is replaced by the content of the transcript found beside the new
    // video.
    EXPECT_EQ(std::optional<std::string>("新文稿"), changed.transcript_text);
    EXPECT_EQ("repositoryAsset", changed.custom_field_values.at("__repositoryMaterialMode"));
    // The path from before the relink is kept in a custom field, so where the video used to be is
    // not lost.
    EXPECT_EQ(record.downloaded_video_path, rl::video_extra_field(changed, "__repositoryOriginalVideoPath"));
    // A copy names no sources to move away, and the found video stays where it was.
    EXPECT_TRUE(outcome.value().move_sources.empty());
    EXPECT_TRUE(fs::exists(found / "clip.mp4"));
}

// Uses the move mode because it has the most to lose: a failure halfway must neither leave copies
// in the library nor take anything from the source folder.
TEST_F(RelinkRecord, AFailedCompanionCopyLeavesNoFileAndTheRecordUnchanged)
{
    write_file(found / "clip.mp4", "video bytes");
    write_file(found / "clip.txt", "新文稿");
    write_file(found / "clip.ocr.txt", "画面");
    write_file(found / "clip.srt", ""); // an empty subtitle cannot be copied: the relink fails at it
    // A full copy of the state, so the comparison below catches a change in any compared field,
    // not just in the path.
    auto const before = state;
    auto outcome = rl::relink_video_record(state, record.id, found / "clip.mp4",
                                           rl::RepositoryMaterialRelinkMode::MoveIntoRepository, clock);
    ASSERT_FALSE(outcome);
    EXPECT_EQ("源文件不是有效的非空普通文件：" + (found / "clip.srt").string(), outcome.error().message);
    EXPECT_EQ(before, state);
    // The video and the text files that could be copied must be gone again, not just the subtitle
    // that failed.
    EXPECT_EQ(std::vector<fs::path>{}, files_under(root / "视频下载与文稿"));
    // Sources have to stay until all copies have succeeded. The list is in sorted order to match
    // files_under, and the extra parentheses keep the macro from splitting at the commas.
    EXPECT_EQ((std::vector<fs::path>{found / "clip.mp4", found / "clip.ocr.txt", found / "clip.srt", found / "clip.txt"}),
              files_under(found));
}

TEST_F(RelinkRecord, RefusalsAndInPlace)
{
    write_file(found / "clip.webm", "x");
    // The file exists and is not empty, so the refusal rests on its type, and it applies even
    // though nothing would be copied.
    auto refused = rl::relink_video_record(state, record.id, found / "clip.webm",
                                           rl::RepositoryMaterialRelinkMode::LinkInPlace, clock);
    ASSERT_FALSE(refused);
    EXPECT_EQ("重新链接失败：不是可用的视频文件：" + (found / "clip.webm").string(), refused.error().message);

    write_file(found / "clip.mp4", "x");
    auto linked = rl::relink_video_record(state, record.id, found / "clip.mp4",
                                          rl::RepositoryMaterialRelinkMode::LinkInPlace, clock);
    ASSERT_TRUE(linked);
    // The record points straight at the found file. No transcript lies beside it, so the old text
    // is kept.
    EXPECT_EQ(found / "clip.mp4", linked.value().video);
    EXPECT_EQ("externalLink", state.videos.front().custom_field_values.at("__repositoryMaterialMode"));
    EXPECT_EQ(std::optional<std::string>("旧文稿"), state.videos.front().transcript_text);
    EXPECT_EQ(std::vector<fs::path>{}, files_under(root / "视频下载与文稿"));

    // Mode names are trimmed, ignore letter case and have short forms, so " COPY " and
    // "moveIntoRepository" are both understood.
    EXPECT_EQ(rl::RepositoryMaterialRelinkMode::CopyIntoRepository, rl::parse_relink_mode(" COPY "));
    EXPECT_EQ(rl::RepositoryMaterialRelinkMode::MoveIntoRepository, rl::parse_relink_mode("moveIntoRepository"));
    EXPECT_EQ(rl::RepositoryMaterialRelinkMode::LinkInPlace, rl::parse_relink_mode("inplace"));
}

// Path order compares folder by folder: "a/b/c/clip.mp4" comes before "a/b/clip.mp4" because "c"
// sorts before "clip.mp4". Callers that take the first match depend on this order being stable.
TEST(RelinkIndex, EachNameListsItsFilesInPathOrderFolderByFolder)
{
    test_support::TempDir dir;
    // "a-b" sorts after "a/..." as paths (component by component) though "-" is below "/" as a byte.
    for (auto const* folder : {"a-b", "a/z", "a/b", "a/b/c"})
    {
        write_file(dir / "one" / folder / "clip.mp4", "x");
    }
    write_file(dir / "one" / "a" / "Clip.MP4", "x");
    write_file(dir / "two" / "0" / "clip.mp4", "x");
    fs::create_directories(dir / "one" / "a" / "y");
    // The round without a link has to run first, since the link made in the second round stays in
    // the folder.
    for (bool with_link : {false, true})
    {
        SCOPED_TRACE(with_link ? "with a link" : "without links");
        std::vector<fs::path> expected{dir / "one" / "a" / "b" / "c" / "clip.mp4",
                                       dir / "one" / "a" / "b" / "clip.mp4",
                                       dir / "one" / "a" / "z" / "clip.mp4",
                                       dir / "one" / "a-b" / "clip.mp4",
                                       dir / "two" / "0" / "clip.mp4"};
        if (with_link)
        {
            // Next to the file it names in path order: the later of the two is dropped as a repeat.
            fs::create_symlink(dir / "one" / "a" / "z" / "clip.mp4", dir / "one" / "a" / "y" / "clip.mp4");
            // The link in "y" sorts before the real file in "z", so the link is kept and the real
            // file becomes the repeat. The list keeps its length and the count stays at 6.
            expected[2] = dir / "one" / "a" / "y" / "clip.mp4";
        }
        auto const index = rl::VideoPathIndex::build({dir / "one", dir / "two"});
        EXPECT_EQ(expected, index.files_named("clip.mp4"));
        // "Clip.MP4" differs in case, so only the loose lookup finds it. It comes first because an
        // uppercase "C" sorts before the "b" of the folder beside it.
        expected.insert(expected.begin(), dir / "one" / "a" / "Clip.MP4");
        EXPECT_EQ(expected, index.files_loosely_named("clipmp4"));
        EXPECT_EQ(6u, index.indexed_file_count());
    }
}

// Takes the standard path comparison as the model instead of fixed answers, so platform rules,
// such as those for a leading "//", are followed too. Each text also meets itself, which must
// never be less.
TEST(RelinkIndex, PathOrderMatchesThePathLibrary)
{
    // Covers doubled and trailing slashes, a "." part, the empty path and relative ones. The bytes
    // above 127 would sort before the ASCII letters if they were compared as signed characters.
    std::vector<std::string> const texts = {"/a/b", "/a-b", "/a/b/", "/a//b", "/a//c", "//a/b", "a/b", "a",
                                            "/a", "/", "", "/a/./b", "/a/b c", "/a/b/c", "/\xE4\xB8\xAD/x"};
    for (auto const& left : texts)
    {
        for (auto const& right : texts)
        {
            SCOPED_TRACE("[" + left + "] [" + right + "]");
            EXPECT_EQ(fs::path(left) < fs::path(right), repository::import::path_less(left, right));
        }
    }
}

TEST(RelinkIndex, ManyNamesEachFindExactlyTheirFiles)
{
    // Names repeat across folders in different case and spacing, so exact and loose groups differ in
    // size; given out of path order. A plain map of sorted lists is the model.
    std::vector<fs::path> files;
    for (int i = 2999; i >= 0; --i)
    {
        std::string const folder = "/v/" + std::to_string(i % 7) + "/" + std::to_string(i % 3);
        std::string const stem = "片段 " + std::to_string(i % 1000);
        // Number 1 comes from i = 1, 1001 and 2001. The first two give "pian 1" and the last
        // "Pian-1", so the exact groups have two and one files while the loose group has all
        // three.
        std::string const other = (i % 3 == 0 ? "Pian-" : "pian ") + std::to_string(i % 1000);
        files.emplace_back(folder + "/" + (i % 2 == 0 ? stem : other) + ".mp4");
    }
    files.emplace_back("/v/\xE4\xB8/bad\xFF.mp4"); // a name that is not UTF-8 is left out
    files.emplace_back("/v/u/\u0130 X.mp4");      // lower-cased by the full Unicode mapping
    std::map<std::string, std::vector<fs::path>> exact;
    std::map<std::string, std::vector<fs::path>> loose;
    for (auto const& file : files)
    {
        std::string const name = file.filename().string();
        // The index leaves this name out, so the model has to as well; the file count below is one
        // less than the list for the same reason.
        if (name.find('\xFF') != std::string::npos)
        {
            continue;
        }
        exact[name].push_back(file);
        // The key comes from the tested library's own function, so this loop checks grouping and
        // order. The fixed keys further down check the loosened form itself.
        loose[rl::loose_name(name)].push_back(file);
    }
    auto const index = rl::VideoPathIndex::of_files(files);
    EXPECT_EQ(files.size() - 1, index.indexed_file_count());
    for (auto* model : {&exact, &loose})
    {
        for (auto& [name, paths] : *model)
        {
            SCOPED_TRACE(name);
            std::sort(paths.begin(), paths.end());
            bool const is_exact = model == &exact;
            EXPECT_EQ(paths, is_exact ? index.files_named(name) : index.files_loosely_named(name));
            // The single-result lookup must agree with the head of the sorted list, even though
            // the files were given out of order.
            EXPECT_EQ(std::optional<fs::path>(paths.front()),
                      is_exact ? index.first_named(name) : index.first_loosely_named(name));
        }
    }
    // The full mapping turns U+0130 into an "i" followed by a combining dot. A one-to-one mapping
    // would give a bare "i", and this key would find nothing.
    EXPECT_EQ(1u, index.files_loosely_named("i\u0307xmp4").size());
    // Numbers stop at 999, so 1000 is a near miss. An unknown name gives an empty list or no
    // value, not a failure, and so does an index built from no folders.
    EXPECT_EQ(std::vector<fs::path>{}, index.files_named("片段 1000.mp4"));
    EXPECT_EQ(std::nullopt, index.first_loosely_named("片段1000mp4"));
    EXPECT_EQ(std::vector<fs::path>{}, rl::VideoPathIndex::build({}).files_named("片段 1.mp4"));
}

// With a recorded size of 1150, files of 1000 and 1200 bytes are 150 and 50 away, so the second
// wins. With 1000 and 1300 both are 150 away, and a tie is refused, as is a record without a size.
TEST(RelinkChoice, NearestSizeOrRefusal)
{
    struct Row
    {
        std::uint64_t first;
        std::uint64_t second;
        std::optional<std::int64_t> recorded;
        int chosen; // 1, 2, or 0 for the refusal
    };
    std::vector<Row> const rows = {
        {1000, 1200, 1150, 2},
        {1000, 1300, 1150, 0},
        {1000, 1200, std::nullopt, 0},
        {1000, 1200, 900, 1},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(std::to_string(row.first) + "/" + std::to_string(row.second));
        test_support::TempDir dir;
        write_file(dir / "a" / "Clip-01.mp4", std::string(row.first, 'a'));
        write_file(dir / "b" / "clip 01.MP4", std::string(row.second, 'b'));
        // The first folder is passed again with a trailing slash, and its file must not be counted
        // twice.
        auto const index = rl::VideoPathIndex::build({dir / "a", dir / "b", dir / "a" / ""});
        EXPECT_EQ(2u, index.indexed_file_count());
        state::VideoItem record;
        record.file_name = "clip_01.mp4";
        record.file_size_bytes = row.recorded;
        // The plain lookup ignores sizes and takes the first file in path order, even in the row
        // where the second is nearer.
        auto const first = rl::resolve_video_item_path(record, dir / "lib", &index);
        EXPECT_EQ(std::optional<fs::path>(dir / "a" / "Clip-01.mp4"), first);
        auto chosen = rl::resolve_video_item_path_unambiguous(record, dir / "lib", index);
        if (row.chosen == 0)
        {
            // Ambiguity is reported as an error and not as an empty result, so the caller can tell
            // it from a video that was not found.
            ASSERT_FALSE(chosen);
            EXPECT_EQ("找到 2 个同名候选，无法安全自动重链：clip_01.mp4", chosen.error().message);
            continue;
        }
        ASSERT_TRUE(chosen);
        EXPECT_EQ(std::optional<fs::path>(row.chosen == 1 ? dir / "a" / "Clip-01.mp4" : dir / "b" / "clip 01.MP4"),
                  chosen.value());
    }
}

TEST(RelinkForActions, OneIndexForThreeMissingRecordsAndNoGuess)
{
    test_support::TempDir dir;
    state::AppState state;
    state.active_library = test_support::open_test_library(dir.path());
    write_file(dir / "scan" / "one.mp4", "1");
    write_file(dir / "scan" / "two.mp4", "2");
    write_file(dir / "scan" / "x" / "same.mp4", "3");
    // Same name, same size and no recorded size leave nothing to choose by, so this record has to
    // stay unresolved.
    write_file(dir / "scan" / "y" / "same.mp4", "4");
    state.settings.library_scan_directories = {(dir / "scan").string()};
    std::vector<uuid::Uuid> ids;
    for (std::string name : {"one.mp4", "two.mp4", "same.mp4"})
    {
        state::VideoItem record;
        record.id = uuid::new_v4();
        record.file_name = name;
        record.downloaded_video_path = "/nowhere/" + name;
        ids.push_back(record.id);
        state.videos.push_back(record);
    }
    int builds = 0;
    // Stands in for the index builder to count its calls. Scanning folders is the costly part, so
    // three missing records must share one build.
    auto counted = [&](std::vector<fs::path> const& folders)
    {
        ++builds;
        return rl::VideoPathIndex::build(folders);
    };
    test_support::FixedClock clock;
    auto const resolved = rl::resolve_videos_for_action(state, ids, clock, counted);
    EXPECT_EQ(1, builds);
    ASSERT_EQ(3u, resolved.size());
    EXPECT_EQ(dir / "scan" / "one.mp4", resolved.at(ids[0]).value());
    EXPECT_EQ(dir / "scan" / "two.mp4", resolved.at(ids[1]).value());
    ASSERT_FALSE(resolved.at(ids[2]));
    EXPECT_EQ("找到 2 个同名候选，无法安全自动重链：same.mp4", resolved.at(ids[2]).error().message);
    // The refused record keeps its old path, while the resolved one has the found path written
    // back into the state. One failure does not stop the others.
    EXPECT_EQ(std::optional<std::string>("/nowhere/same.mp4"), state.videos[2].downloaded_video_path);
    EXPECT_EQ(std::optional<std::string>((dir / "scan" / "one.mp4").string()), state.videos[0].downloaded_video_path);

    // The read-only view keeps the first match and changes nothing.
    auto const view = rl::resolve_video_for_read_only_view(state, ids[2]);
    ASSERT_TRUE(view);
    // "x" comes before "y" in path order, so a view may show this file although an action on the
    // same record was refused.
    EXPECT_EQ(dir / "scan" / "x" / "same.mp4", view.value());
    EXPECT_EQ(std::optional<std::string>("/nowhere/same.mp4"), state.videos[2].downloaded_video_path);
}

} // namespace
