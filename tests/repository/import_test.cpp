/*
 * Exercises the two ways records enter the library: rows of a table file and local video files.
 * The table half goes from raw text to parsed rows, then through a header mapping to a record, and
 * ends with the record's cover and transcript being copied into the library. The local half runs
 * both the one-call import and its split form, where prepare copies files to disk and a later
 * commit either records them or removes them. The tests build real files in temporary folders and
 * check the records as well as what is left on disk, since a refused import must leave neither.
 */
#include "repository/import.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "repository/relink.hpp"
#include "support/fixed_clock.hpp"
#include "support/library_store.hpp"
#include "support/media_fixture.hpp"
#include "support/temp_dir.hpp"

namespace
{

namespace fs = std::filesystem;
namespace imp = repository::import;
using test_support::read_file;
using test_support::write_file;

// Flattens one parsed row, a map from column name to cell, into header order so it can be compared
// with a plain list. Both at() calls throw on a missing row or column, so a row that was not
// padded to the header fails the test. Two equal header names would yield the same cell twice.
std::vector<std::string> row_values(imp::ParsedTable const& table, std::size_t row)
{
    std::vector<std::string> out;
    for (auto const& column : table.columns)
    {
        out.push_back(table.rows.at(row).at(column));
    }
    return out;
}

TEST(TableReader, EdgeCases)
{
    // One input with its expected outcome: either a delimiter, columns and rows, or an error
    // message, never both.
    struct Row
    {
        std::string name;
        std::string text;
        std::string extension;
        std::string delimiter;                     // empty: expect the error
        std::vector<std::string> columns;
        std::vector<std::vector<std::string>> rows; // values in column order
        std::string error;
    };
    // The delimiter comes from the extension or the first line: with "csv", two tabs against one
    // comma choose tab, while one of each chooses comma. In the html case "&amp;lt;" is decoded
    // twice, first to "&lt;" and then to "<". The lower-case "<br>" and "<br />" become line feeds
    // but "<BR>" vanishes, so "c<BR>d<br />e" reads "cd\ne". An html row of empty cells still
    // counts as the header when it comes first, but is skipped as data.
    std::vector<Row> const rows = {
        {"tsv extension wins over commas", "a,b,c\tx\n1,2,3\ty\n", "tsv", "tab", {"a,b,c", "x"}, {{"1,2,3", "y"}}, ""},
        {"first line decides tabs", "a\tb\tc,d\n1\t2\t3\n", "csv", "tab", {"a", "b", "c,d"}, {{"1", "2", "3"}}, ""},
        {"tie gives comma", "a\tb,c\n1\t2,3\n", "csv", "comma", {"a\tb", "c"}, {{"1\t2", "3"}}, ""},
        {"table tag in a cell makes it html", "a,b\n\"<TABLE>\",x\n", "csv", "", {}, {}, "表格为空或无法识别"},
        {"quoted comma, doubled quote, empty quotes",
         "a,b,c\n\"x,y\",\"say \"\"hi\"\"\",\"\"\n",
         "csv",
         "comma",
         {"a", "b", "c"},
         {{"x,y", "say \"hi\"", ""}},
         ""},
        {"quote toggles anywhere", "a,b\nab\"c,d\"e,f\n", "csv", "comma", {"a", "b"}, {{"abc,de", "f"}}, ""},
        {"quoted line feed kept, CRLF and lone CR end rows",
         "a,b\r\n\"one\ntwo\",x\r\n3,4\r5,6",
         "csv",
         "comma",
         {"a", "b"},
         {{"one\ntwo", "x"}, {"3", "4"}, {"5", "6"}},
         ""},
        {"byte-order marks dropped", "\xEF\xBB\xBF\xEF\xBB\xBF标题,链接\nt,u\n", "csv", "comma", {"标题", "链接"}, {{"t", "u"}}, ""},
        {"short rows padded, blank rows skipped, extra cells ignored",
         "a,b\n1\n , \n2,3,4\n",
         "csv",
         "comma",
         {"a", "b"},
         {{"1", ""}, {"2", "3"}},
         ""},
        {"html entities and br forms",
         "<table><tr><th>标题</th><th>x</th></tr><tr><td>&amp;lt;b&gt; a<br>b</td><td>c<BR>d<br />e</td></tr></table>",
         "html",
         "html",
         {"标题", "x"},
         {{"<b> a\nb", "cd\ne"}},
         ""},
        {"empty html row is a header of empty names",
         "<tr><td></td><td> </td></tr><tr><td>1</td><td>2</td></tr>",
         "xls",
         "html",
         {"", ""},
         {{"2", "2"}},
         ""},
        {"empty html data row skipped", "<tr><td>a</td></tr><tr><td> </td></tr><tr><td>v</td></tr>", "htm", "html", {"a"}, {{"v"}}, ""},
        {"no rows", "\n \n", "csv", "", {}, {}, "表格为空或无法识别"},
        {"html without cells", "<html><tr></tr></html>", "html", "", {}, {}, "表格为空或无法识别"},
    };
    for (auto const& row : rows)
    {
        // Names the failing row in the output, as the assertions below are shared by the whole
        // table.
        SCOPED_TRACE(row.name);
        auto parsed = imp::parse_table_text(row.text, row.extension);
        if (row.delimiter.empty())
        {
            // An ASSERT returns from the test body, so a failure here also skips the remaining
            // rows. It must come first, because the next line reads the error of a result that has
            // to be a failure.
            ASSERT_FALSE(parsed);
            EXPECT_EQ(row.error, parsed.error().message);
            continue;
        }
        ASSERT_TRUE(parsed) << parsed.error().message;
        EXPECT_EQ(row.delimiter, parsed.value().delimiter);
        EXPECT_EQ(row.columns, parsed.value().columns);
        // Sizes must agree before the loop indexes both lists by i.
        ASSERT_EQ(row.rows.size(), parsed.value().rows.size());
        for (std::size_t i = 0; i < row.rows.size(); ++i)
        {
            // A row is a map, so the header {"", ""} leaves one entry for two cells. For the cells
            // "1" and "2" that entry holds "2", which is why row_values cannot tell the columns
            // apart here.
            if (row.columns.size() == 2 && row.columns[0] == row.columns[1])
            {
                // Equal header names: the later column's cell wins for both.
                EXPECT_EQ(row.rows[i][1], parsed.value().rows[i].at(row.columns[0]));
                continue;
            }
            EXPECT_EQ(row.rows[i], row_values(parsed.value(), i));
        }
    }
}

TEST(TableReader, RefusesFilesAboveTheCapWithoutReadingThem)
{
    test_support::TempDir dir;
    fs::path const big = dir / "big.csv";
    {
        int const fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        // Extending the file with ftruncate gives it a size one byte above the cap without writing
        // any content, so the test needs no matching amount of data.
        ASSERT_EQ(0, ::ftruncate(fd, static_cast<off_t>(imp::MaxTableFileBytes + 1)));
        ::close(fd);
    }
    auto parsed = imp::parse_table_file_with_columns(big);
    ASSERT_FALSE(parsed);
    EXPECT_EQ("表格文件超过安全读取上限（512 MiB），源文件未修改", parsed.error().message);

    // In UTF-8 the byte E9 opens a three-byte sequence, but a comma follows it, so the text is
    // invalid. The whole file is refused rather than the one cell being repaired.
    write_file(dir / "latin.csv", "a,b\n\xE9,1\n");
    auto latin = imp::parse_table_file_with_columns(dir / "latin.csv");
    ASSERT_FALSE(latin);
    EXPECT_EQ("表格文件不是有效的 UTF-8 文本", latin.error().message);
}

TEST(TableMapping, HeadersRowsAndKeys)
{
    // Three headers could serve as the title: " 标题/ ", "Title" and "标题". The exact "标题" is
    // expected to win although it comes last, and "note" matches no field. The mapping goes from
    // field name to the header as it was written.
    auto const mapping = imp::detect_table_mapping({" 标题/ ", "Title", "url", "标题", "时长", "播放量", "note"});
    EXPECT_EQ((state::TextMap{{"duration", "时长"}, {"playCount", "播放量"}, {"sourceLink", "url"}, {"title", "标题"}}),
              mapping);

    test_support::FixedClock clock;
    imp::TableRow row{{" 标题/ ", "first"}, {"Title", "T"}, {"url", " https://v.example/1 "}, {"标题", "second"},
                      {"时长", "2:03"}, {"播放量", "1.5万"}, {"note", " kept "}};
    // Mapped cells fill typed fields, and columns without a mapping go to extra_fields under their
    // own header. The losing title column "Title" is therefore kept there instead of being
    // dropped.
    state::VideoItem const record = imp::video_from_table_row(row, mapping, clock);
    EXPECT_EQ(std::optional<std::string>("second"), record.title);
    // The link cell is trimmed, and the one value fills all three link fields.
    EXPECT_EQ(std::optional<std::string>("https://v.example/1"), record.source_link);
    EXPECT_EQ(record.source_link, record.share_link);
    EXPECT_EQ(record.source_link, record.link);
    EXPECT_EQ(std::optional<std::string>("2:03"), record.duration_text);
    // "2:03" is 2 * 60 + 3 = 123 seconds, while the text form is kept beside it.
    EXPECT_EQ(std::optional<std::int64_t>(123), record.duration_seconds);
    // "1.5万" is not turned into a count: the field stays unset rather than becoming 1 or 15000.
    EXPECT_EQ(std::nullopt, record.play_count);
    EXPECT_EQ(json::Value("kept"), record.extra_fields.at("note"));
    EXPECT_EQ(json::Value("T"), record.extra_fields.at("Title"));

    // A row whose only cell belongs to an unmapped column still yields a record, so the validity
    // check is what keeps it out of an import.
    state::VideoItem unmapped_only = imp::video_from_table_row({{"note", "x"}}, mapping, clock);
    EXPECT_FALSE(imp::is_valid_import_video(unmapped_only));

    state::VideoItem a;
    a.title = "标题";
    a.platform = "抖音";
    a.source_link = "https://a.example/1";
    // The copy differs from the first record only in its source link, so the title and platform
    // key is one that both must share.
    state::VideoItem b = a;
    b.source_link = "https://b.example/2";
    auto const keys_a = imp::video_dedupe_keys(a);
    auto const keys_b = imp::video_dedupe_keys(b);
    EXPECT_TRUE(std::find(keys_b.begin(), keys_b.end(), "title-platform:标题:抖音") != keys_b.end());
    EXPECT_TRUE(std::find(keys_a.begin(), keys_a.end(), "title-platform:标题:抖音") != keys_a.end());

    state::VideoItem named;
    named.file_name = "clip.mp4";
    named.link = "https://c.example/x";
    auto const named_keys = imp::video_dedupe_keys(named);
    // A file name alone gives no key: only the link counts until size and duration are known as
    // well. Once both are set, the same record yields four keys.
    ASSERT_EQ(1u, named_keys.size());
    EXPECT_TRUE(named_keys.front().starts_with("link:"));
    named.file_size_bytes = 1000;
    named.duration_seconds = 9;
    EXPECT_EQ(4u, imp::video_dedupe_keys(named).size());
}

// Gives each test a fresh temporary library, an application state that has it active, and a
// separate folder for source files. GoogleTest constructs a new fixture object for every test, so
// no records or files carry over between them.
class LocalImport : public ::testing::Test
{
  protected:
    LocalImport()
    {
        library = test_support::open_test_library(dir.path());
        root = library.root_path;
        state.active_library = library;
        fs::create_directories(outside);
    }

    test_support::TempDir dir;
    state::ActiveLibrary library;
    fs::path root;
    // Built from dir, so it must stay declared after it: members are initialised in declaration
    // order.
    fs::path outside = dir / "outside";
    state::AppState state;
    test_support::FixedClock clock;
};

TEST_F(LocalImport, TakesSidecarsIncludingMisdecodedNames)
{
    // The sidecars below share the stem "clip" with this video, and that is how the import pairs
    // them with it. The clip and pictures are made by the support helpers, while the texts are
    // plain writes.
    ASSERT_TRUE(test_support::make_test_clip(outside / "clip.mp4"));
    ASSERT_TRUE(test_support::make_test_picture(outside / "clip.jpg", 64, 48));
    ASSERT_TRUE(test_support::make_test_picture(outside / "clip-cover.png", 64, 48));
    // "-首帧" and "-转写" as they read after a GBK decoding of their UTF-8 bytes.
    ASSERT_TRUE(test_support::make_test_picture(outside / "clip-棣栧抚.jpg", 64, 48));
    write_file(outside / "clip-\xE6\x9D\x9E\xEE\x84\x80\xE5\x95\x93.txt", "  转写文字  ");
    write_file(outside / "clip.srt", "1\n00:00:00,000 --> 00:00:01,000\n字幕\n");
    write_file(outside / "clip.ocr.txt", "画面文字");

    // The true asks for a copy inside the library; other tests pass false to record the file where
    // it lies.
    auto imported = imp::import_video_to_repository(state, library, outside / "clip.mp4", true, {}, clock);
    ASSERT_TRUE(imported) << imported.error().message;
    // Two layers are checked: the outer result tells whether the import failed, and the inner
    // value whether a record was added.
    ASSERT_TRUE(imported.value());
    ASSERT_EQ(1u, state.videos.size());
    auto const& record = state.videos.front();
    fs::path const material = root / "视频下载与文稿";
    EXPECT_EQ(std::optional<std::string>((material / "clip.mp4").string()), record.downloaded_video_path);
    // Both clip.jpg and clip-cover.png could be the cover, and the .jpg is the one expected. The
    // first frame goes to its own folder under a new "-frame" name, whatever suffix the source
    // carried.
    EXPECT_EQ(std::optional<std::string>((root / "封面图" / "clip.jpg").string()), record.post_cover_path);
    EXPECT_EQ(std::optional<std::string>((root / "视频首帧" / "clip-frame.jpg").string()), record.video_first_frame_path);
    // The blanks around the text are kept, both in the record and in the copied file.
    EXPECT_EQ(std::optional<std::string>("  转写文字  "), record.transcript_text);
    EXPECT_EQ("  转写文字  ", read_file(material / "clip.txt"));
    EXPECT_EQ(std::optional<std::string>("画面文字"), record.ocr_text);
    EXPECT_EQ((material / "clip.srt").string(), record.custom_field_values.at("__sensevoiceSrtPath"));
    EXPECT_EQ("markdownTripleV2", record.custom_field_values.at("__transcriptStorageSchema"));
    ASSERT_EQ(1u, state.download_task_history.size());
    EXPECT_EQ(std::optional<std::string>("本地导入完成"), state.download_task_history.front().message);

    // The source is the record's link: a second import is skipped.
    auto again = imp::import_video_to_repository(state, library, outside / "clip.mp4", true, {}, clock);
    // A skipped duplicate is a success with the value false, not an error. No second copy may be
    // left under the next free name, "clip-2.mp4".
    ASSERT_TRUE(again);
    EXPECT_FALSE(again.value());
    EXPECT_FALSE(fs::exists(material / "clip-2.mp4"));
}

// A sibling text that is a FIFO (it would block the import and the state lock until someone wrote to
// it) or a link to /dev/zero (it never ends): the video comes in without those texts.
TEST_F(LocalImport, SiblingTextsThatAreNotRegularFilesAreSkipped)
{
    ASSERT_TRUE(test_support::make_test_clip(outside / "clip.mp4"));
    // mkfifo creates a pipe with no writer, so opening it for reading in the ordinary blocking way
    // would hang this test instead of failing it.
    ASSERT_EQ(0, ::mkfifo((outside / "clip.txt").c_str(), 0600));
    fs::create_symlink("/dev/zero", outside / "clip.ocr.txt");

    auto imported = imp::import_video_to_repository(state, library, outside / "clip.mp4", true, {}, clock);
    ASSERT_TRUE(imported) << imported.error().message;
    ASSERT_TRUE(imported.value());
    ASSERT_EQ(1u, state.videos.size());
    // The fields must be unset, which differs from holding an empty text.
    EXPECT_EQ(std::nullopt, state.videos.front().transcript_text);
    EXPECT_EQ(std::nullopt, state.videos.front().ocr_text);
    fs::path const material = root / "视频下载与文稿";
    EXPECT_FALSE(fs::exists(material / "clip.txt"));
    EXPECT_FALSE(fs::exists(material / "clip.ocr.txt"));
}

// Names are chosen so that nothing on disk is overwritten. The folder holds no clip.mp4, yet the
// video still becomes clip-2.mp4, because clip.txt is taken and a text must share its video's
// stem. Had the video kept the name "clip", it would have been paired with the other video's
// transcript.
TEST_F(LocalImport, ACopyNeverTakesAnotherVideosTextsAndCoversNeverReplace)
{
    fs::path const material = root / "视频下载与文稿";
    fs::create_directories(material);
    fs::create_directories(root / "封面图");
    // Texts of another video lie under the stem "clip" already; its cover too.
    write_file(material / "clip.txt", "别人的文稿");
    write_file(root / "封面图" / "clip.jpg", "someone else's cover");
    ASSERT_TRUE(test_support::make_test_clip(outside / "clip.mp4"));
    ASSERT_TRUE(test_support::make_test_picture(outside / "clip.jpg", 32, 32));
    write_file(outside / "clip.txt", "新的文稿");

    auto imported = imp::import_video_to_repository(state, library, outside / "clip.mp4", true, {}, clock);
    ASSERT_TRUE(imported && imported.value());
    auto const& record = state.videos.front();
    EXPECT_EQ(std::optional<std::string>((material / "clip-2.mp4").string()), record.downloaded_video_path);
    EXPECT_EQ("别人的文稿", read_file(material / "clip.txt"));
    EXPECT_EQ("新的文稿", read_file(material / "clip-2.txt"));
    EXPECT_EQ("someone else's cover", read_file(root / "封面图" / "clip.jpg"));
    // The cover lies in another folder and gets its "-2" because clip.jpg is already taken there.
    EXPECT_EQ(std::optional<std::string>((root / "封面图" / "clip-2.jpg").string()), record.post_cover_path);
}

TEST_F(LocalImport, EmptyAndGrowingFilesLeaveNoCopy)
{
    write_file(outside / "empty.mp4", "");
    auto empty = imp::import_video_to_repository(state, library, outside / "empty.mp4", true, {}, clock);
    ASSERT_FALSE(empty);
    EXPECT_EQ("视频文件仍为空或尚未写入完成：" + (outside / "empty.mp4").string(), empty.error().message);

    // A writer keeps appending while the copy runs; the copy must notice and leave nothing.
    fs::path const growing = outside / "growing.mp4";
    // 8 << 20 bytes is 8 MiB, which makes the copy long enough for the appends to overlap it.
    write_file(growing, std::string(8 << 20, 'v'));
    std::atomic<bool> stop{false};
    std::thread writer(
        [&]
        {
            // With O_APPEND each write lands at the current end, so the file keeps growing while
            // it is being read.
            int const fd = ::open(growing.c_str(), O_WRONLY | O_APPEND);
            while (!stop.load())
            {
                (void)!::write(fd, "grow", 4);
            }
            ::close(fd);
        });
    auto grown = imp::stable_atomic_copy_local_video(root, growing, root / "视频下载与文稿" / "growing.mp4");
    // The writer is stopped and joined before any assertion. A failed ASSERT would leave the
    // function with the thread still joinable, and its destructor would then end the whole test
    // program.
    stop = true;
    writer.join();
    ASSERT_FALSE(grown);
    // Which message appears depends on when the growth is noticed relative to the copy, so either
    // one is accepted.
    EXPECT_TRUE(grown.error().message.starts_with("视频文件在导入过程中仍在写入，请稍后重试：") ||
                grown.error().message.starts_with("文件复制不完整："))
        << grown.error().message;
    EXPECT_FALSE(fs::exists(root / "视频下载与文稿" / "growing.mp4"));
    // Listing the whole folder also catches a partial file under a temporary name, which the check
    // of the destination alone would miss.
    std::vector<fs::path> left;
    for (auto const& entry : fs::directory_iterator(root / "视频下载与文稿"))
    {
        left.push_back(entry.path());
    }
    EXPECT_EQ(std::vector<fs::path>{}, left);
}

// Covers the gap between preparing and committing. Preparing has already put the copies on disk,
// so a commit that finds the source recorded must return false and remove both the video and its
// transcript.
TEST_F(LocalImport, PreparedFilesGoWhenTheCommitFindsTheFileRecorded)
{
    ASSERT_TRUE(test_support::make_test_clip(outside / "a.mp4"));
    write_file(outside / "a.txt", "文");
    auto prepared = imp::prepare_local_import(state, root, outside / "a.mp4", true, {});
    // Both the result and the optional inside it are checked, since the next line dereferences
    // both.
    ASSERT_TRUE(prepared && prepared.value());
    // The path is kept here because the prepared import is moved into the commit below.
    fs::path const copy = prepared.value()->destination;
    EXPECT_TRUE(fs::exists(copy));
    // Meanwhile another import recorded the same source.
    state::AppState fresh = state;
    ASSERT_TRUE(imp::import_video_to_repository(fresh, library, outside / "a.mp4", false, {}, clock).value());
    EXPECT_FALSE(imp::commit_local_import(fresh, library, std::move(*prepared.value()), clock));
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_FALSE(fs::exists(fs::path(copy).replace_extension("txt")));
}

// Walks a batch through its whole life: files are prepared, records are built against one state,
// and the batch is then committed to a newer state that already knows one of the sources. Only
// b.mp4 may be added, and the copy made for a.mp4 has to disappear with the batch.
TEST_F(LocalImport, ABatchMadeBeforeTheLockAddsOnlyWhatIsStillNew)
{
    // One byte is enough: preparing refuses an empty file but does not need a playable video here.
    write_file(outside / "a.mp4", "a");
    write_file(outside / "b.mp4", "b");
    std::vector<imp::PreparedImport> prepared;
    for (auto const* name : {"a.mp4", "b.mp4"})
    {
        auto made = imp::prepare_local_import(state, root, outside / name, true, {});
        ASSERT_TRUE(made && made.value());
        prepared.push_back(std::move(*made.value()));
    }
    // Both paths are saved now, because the vector is moved into the batch below.
    fs::path const copy_a = prepared[0].destination;
    fs::path const copy_b = prepared[1].destination;
    // The optional lets the test end the batch's life at a chosen point, before it looks at the
    // disk.
    std::optional<imp::ImportBatch> batch;
    {
        auto made = imp::ImportBatch::make(state, library, std::move(prepared), clock);
        ASSERT_TRUE(made);
        batch.emplace(std::move(made).value());
    }
    // Meanwhile another import recorded a.mp4 where it lies.
    state::AppState fresh = state;
    ASSERT_TRUE(imp::import_video_to_repository(fresh, library, outside / "a.mp4", false, {}, clock).value());
    std::vector<std::string> added;
    // The return value counts the records added, and the callback runs for the added one only.
    EXPECT_EQ(1u,
              batch->commit(fresh,
                            [&](state::AppState& into, state::VideoItem const& video, imp::PreparedImport const& ready)
                            {
                                // The callback must receive the record in its final place at the
                                // front of the list. The addresses are compared, so a reference to
                                // a temporary copy would fail.
                                EXPECT_EQ(&into.videos.front(), &video);
                                added.push_back(ready.source.filename().string());
                            }));
    EXPECT_EQ(std::vector<std::string>{"b.mp4"}, added);
    ASSERT_EQ(2u, fresh.videos.size());
    state::VideoItem const& b = fresh.videos.front();
    EXPECT_EQ(copy_b.string(), b.downloaded_video_path.value_or(""));
    // The number comes from the state at commit time: a.mp4, recorded in the meantime, already
    // holds 1. A number fixed when the batch was made would clash with it.
    EXPECT_EQ(2u, b.sequence_number);
    // Made with its paths normalised against the library, as the save would leave it.
    EXPECT_EQ("视频下载与文稿/b.mp4",
              repository::relink::video_extra_field(b, "__repositoryRelativeVideoPath").value_or(""));
    ASSERT_FALSE(fresh.download_task_history.empty());
    EXPECT_EQ(uuid::to_string(b.id),
              fresh.download_task_history.front().custom_field_values[std::string(state::task_key::VideoId)]);
    batch.reset();
    EXPECT_FALSE(fs::exists(copy_a)); // skipped: its copy went with the batch
    EXPECT_TRUE(fs::exists(copy_b));
}

// The link sub/loop leads back to v, so a walk that followed it would find the same files again
// without end. The extension check ignores case, which lets c.MOV in, while d.webm is left out.
// The comparison depends on order, although directory iteration itself promises none.
TEST(LocalImportWalk, SkipsHiddenFoldersAndLoops)
{
    test_support::TempDir dir;
    write_file(dir / "v" / "a.mp4", "x");
    write_file(dir / "v" / ".hidden" / "b.mp4", "x");
    write_file(dir / "v" / "sub" / "c.MOV", "x");
    write_file(dir / "v" / "d.webm", "x");
    fs::create_directory_symlink(dir / "v", dir / "v" / "sub" / "loop");
    std::vector<fs::path> files;
    imp::collect_video_files(dir / "v", true, files);
    EXPECT_EQ((std::vector<fs::path>{dir / "v" / "a.mp4", dir / "v" / "sub" / "c.MOV"}), files);
}

TEST(TableAssets, CopiesOnlyRealImagesAndTextsAndNeverReplaces)
{
    test_support::TempDir dir;
    fs::path const root = dir / "lib";
    fs::create_directories(root / "封面图");
    ASSERT_TRUE(test_support::make_test_picture(dir / "cover.jpg", 16, 16));
    write_file(dir / "notes.txt", "secret");
    write_file(dir / "fake.png", "not a png");
    write_file(root / "封面图" / "v.jpg", "existing");

    // One cover cell, whether it should be copied, and the exact warning expected when it is not.
    struct Row
    {
        std::string cover;
        bool copied;
        std::string warning;
    };
    std::vector<Row> const rows = {
        {(dir / "cover.jpg").string(), true, ""},
        {(dir / "notes.txt").string(), false, "封面复制失败：" + (dir / "notes.txt").string()},
        {(dir / "fake.png").string(), false, "封面复制失败：" + (dir / "fake.png").string()},
        {(dir / "missing.jpg").string(), false, "封面不存在：" + (dir / "missing.jpg").string()},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.cover);
        state::VideoItem record;
        record.file_name = "v.mp4";
        record.post_cover_path = row.cover;
        imp::TableImportResult result;
        // The stem of file_name names the copy. Since v.jpg exists, the one accepted picture must
        // land at v-2.jpg.
        imp::migrate_cover_for_imported_video(record, root, root / "封面图", result);
        EXPECT_EQ(row.copied ? 1u : 0u, result.covers_copied);
        EXPECT_EQ(row.copied ? std::vector<std::string>{} : std::vector<std::string>{row.warning}, result.warnings);
        if (row.copied)
        {
            EXPECT_EQ(std::optional<std::string>((root / "封面图" / "v-2.jpg").string()), record.post_cover_path);
        }
        else if (row.warning.starts_with("封面不存在"))
        {
            // A missing file is treated differently from a refused one: the path from the cell
            // stays in the record.
            EXPECT_EQ(std::optional<std::string>(row.cover), record.post_cover_path);
        }
        else
        {
            // A file the cell named but that was refused leaves no path of it in the record.
            EXPECT_EQ(std::nullopt, record.post_cover_path);
            EXPECT_EQ(std::nullopt, record.post_cover_url);
        }
    }
    EXPECT_EQ("existing", read_file(root / "封面图" / "v.jpg"));

    // Neither FF nor FE can occur in UTF-8, so this .txt has an accepted extension but unusable
    // content.
    write_file(dir / "bin.txt", "\xFF\xFE");
    state::VideoItem record;
    record.transcript_path = (dir / "bin.txt").string();
    imp::TableImportResult result;
    imp::migrate_transcript_for_imported_video(record, root, root / "视频下载与文稿", result);
    EXPECT_EQ(std::vector<std::string>{"文稿复制失败：" + (dir / "bin.txt").string()}, result.warnings);
    // The same record and result are used again, so the count of 1 below also shows that the
    // failed attempt was not counted. The file refused as a cover above is accepted here, because
    // the checks depend on the kind of resource.
    record.transcript_path = (dir / "notes.txt").string();
    imp::migrate_transcript_for_imported_video(record, root, root / "视频下载与文稿", result);
    EXPECT_EQ(1u, result.transcripts_copied);
    EXPECT_EQ(std::optional<std::string>("secret"), record.transcript_text);
}

// A table's transcript column may name any file: only a regular text of a transcript kind outside the
// system's folders is copied; anything else leaves the field empty and counts as a failed resource.
TEST(TableAssets, TranscriptCellsTakeOnlyTranscriptFiles)
{
    test_support::TempDir dir;
    fs::path const root = dir / "lib";
    fs::create_directories(root / "视频下载与文稿");
    write_file(dir / "passwd", "root:x:0:0");
    write_file(dir / "state.json", "{}");
    write_file(dir / "note.md", "笔记文稿");
    write_file(dir / "clip.srt", "1\n00:00:00,000 --> 00:00:01,000\n字幕\n");
    fs::create_symlink("/etc/passwd", dir / "passwd-link.txt");
    fs::create_symlink("/etc/hostname", dir / "host.txt");
    fs::create_symlink(dir / "note.md", dir / "alias.txt"); // a text kind that leads to a text kind
    ASSERT_EQ(0, ::mkfifo((dir / "pipe.txt").c_str(), 0600));

    struct Row
    {
        std::string cell;
        bool copied;
    };
    // Each refusal has its own cause. The two links carry a .txt name but lead into /etc, "passwd"
    // has no extension, state.json has the wrong one, and the pipe is not a regular file.
    // Following alias.txt leads to note.md, so a link is judged by its target as well as by its
    // own name.
    std::vector<Row> const rows = {
        {"/etc/passwd", false},
        {(dir / "passwd-link.txt").string(), false},
        {(dir / "host.txt").string(), false},
        {(dir / "passwd").string(), false},
        {(dir / "state.json").string(), false},
        {(dir / "pipe.txt").string(), false},
        {(dir / "note.md").string(), true},
        {(dir / "clip.srt").string(), true},
        {(dir / "alias.txt").string(), true},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.cell);
        state::VideoItem record;
        record.file_name = "v.mp4";
        record.transcript_path = row.cell;
        imp::TableImportResult result;
        imp::migrate_transcript_for_imported_video(record, root, root / "视频下载与文稿", result);
        EXPECT_EQ(row.copied ? 1u : 0u, result.transcripts_copied);
        // Each cell must count exactly once, as copied or as failed. The first warning is printed
        // to explain an unexpected failure.
        EXPECT_EQ(row.copied ? 0u : 1u, result.asset_failures) << (result.warnings.empty() ? "" : result.warnings.front());
        if (row.copied)
        {
            ASSERT_TRUE(record.transcript_path);
            // The record must point at the copy in the library, no longer at the file the cell
            // named.
            EXPECT_TRUE(record.transcript_path->starts_with((root / "视频下载与文稿").string()));
            EXPECT_TRUE(record.transcript_text);
        }
        else
        {
            EXPECT_EQ(std::nullopt, record.transcript_path);
            EXPECT_EQ(std::nullopt, record.transcript_text);
        }
    }
    // Looks at the files themselves, because a record with empty fields would not reveal a copy
    // left behind. The sample passwd file was written with "root:" so that this search finds it
    // too.
    for (auto const& entry : fs::directory_iterator(root / "视频下载与文稿"))
    {
        EXPECT_EQ(std::string::npos, read_file(entry.path()).find("root:")) << entry.path();
    }
}

} // namespace
