/*
 * Exercises the subtitle code in namespace srt from single timestamps up to pairs of files on
 * disk. The early tests feed tables of inputs to the timestamp, document and segment functions and
 * compare cues, text and exact error messages. The later ones work in a temporary folder and
 * follow file transactions through begin, then commit, rollback or plain destruction. After these
 * steps they check both the file contents and the dot-named siblings a transaction may leave. Two
 * helpers are shared: expect_cues compares cues within half a millisecond, and hidden_leftovers
 * lists those siblings.
 */
#include "transcription/srt.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace
{

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// Expected side of a cue comparison. Times are in seconds and may be written rounded to three
// decimals, because expect_cues allows for the rounding.
struct CueRow
{
    std::string text;
    double start;
    double end;
};

void expect_cues(std::vector<CueRow> const& expected, std::vector<srt::SubtitleCue> const& actual)
{
    // The sizes must match before the loop, which indexes both vectors by the same i. A failed
    // ASSERT leaves this helper only, so the calling test carries on with its next statement.
    ASSERT_EQ(expected.size(), actual.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(expected[i].text, actual[i].text);
        // Half a millisecond of tolerance accepts an expected time rounded to the nearest
        // millisecond, but not one that is a whole millisecond off.
        EXPECT_NEAR(expected[i].start, actual[i].start_time, 0.0005);
        EXPECT_NEAR(expected[i].end, actual[i].end_time, 0.0005);
    }
}

// Names in `folder` other than the ones given: staged or backup siblings left behind.
std::vector<std::string> hidden_leftovers(fs::path const& folder)
{
    std::vector<std::string> names;
    for (auto const& entry : fs::directory_iterator(folder))
    {
        std::string const name = entry.path().filename().string();
        // The leading dot is the sole criterion, so the target itself and other ordinary files are
        // never listed. Backups do match, since they are named like .clip.txt.<something>.bak.
        if (!name.empty() && name.front() == '.')
        {
            names.push_back(name);
        }
    }
    return names;
}

TEST(SrtTimestamp, FormatsRoundedMilliseconds)
{
    struct Row
    {
        double seconds;
        char const* expected;
    };
    // 3661.5 is 1 h, 1 min and 1.5 s. The 0.0005 and 1.0005 rows must round up to the next
    // millisecond while 1.0004 rounds down. 360000 s is 100 hours, so the hour field has to grow
    // past two digits rather than wrap or be cut.
    for (auto const& row : std::vector<Row>{{3661.5, "01:01:01,500"},
                                            {0.0005, "00:00:00,001"},
                                            {1.0005, "00:00:01,001"},
                                            {1.0004, "00:00:01,000"},
                                            {360000.0, "100:00:00,000"}})
    {
        SCOPED_TRACE(row.seconds);
        EXPECT_EQ(row.expected, srt::format_timestamp(row.seconds));
    }
}

TEST(SrtTimestamp, ParsesLooseForms)
{
    struct Row
    {
        char const* text;
        std::optional<double> expected;
    };
    // Fields need no padding and minutes may exceed 59: 1:2:3 is 3600 + 120 + 3 = 3723, and 75
    // minutes is 4500. A negative value is still a successful parse here; SrtDocument::parse is
    // what clamps it to zero. Two fields, trailing text or letters give nullopt.
    for (auto const& row : std::vector<Row>{{"00:00:01.000", 1.0},
                                            {"00:00:01,000", 1.0},
                                            {"1:2:3", 3723.0},
                                            {"0:0:1", 1.0},
                                            {"00:00:01,5", 1.5},
                                            {" 00:75:00,000 ", 4500.0},
                                            {"00:00:-01,000", -1.0},
                                            {"00:01", std::nullopt},
                                            {"00:00:02,000 X1:40", std::nullopt},
                                            {"aa:00:01", std::nullopt}})
    {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(row.expected, srt::parse_timestamp(row.text));
    }
}

// Ordinary stamps take a quicker reader; it must give the very double the decimal reading gives.
TEST(SrtTimestamp, OrdinaryStampsReadExactlyAsTheirDecimalValue)
{
    // The reference value. Hours and minutes contribute whole numbers that a double holds exactly,
    // so rounding can come only from strtod and the last addition. The comparisons below use
    // EXPECT_EQ, so a reader that differs in the last bit fails.
    auto decimal = [](long hours, long minutes, std::string const& seconds)
    { return static_cast<double>(hours) * 3600.0 + static_cast<double>(minutes) * 60.0 + std::strtod(seconds.c_str(), nullptr); };
    std::vector<std::string> fractions = {"0", "5", "05", "999", "001", "123456789", "000000001", "1234567890123"};
    // The step walks through about 2 h 46 min and keeps changing the millisecond digits. For
    // example, ms = 3600253 gives hours 1, minutes 0, seconds 0 and the stamp 01:00:00,253.
    for (long ms = 0; ms < 10'000'000; ms += 9'973)
    {
        long const hours = ms / 3'600'000;
        long const minutes = ms / 60'000 % 60;
        long const seconds = ms / 1000 % 60;
        char stamp[48];
        std::snprintf(stamp, sizeof stamp, "%02ld:%02ld:%02ld,%03ld", hours, minutes, seconds, ms % 1000);
        char decimal_seconds[24];
        // Same digits as the stamp but with a point, because strtod would stop at the comma in the
        // default C locale.
        std::snprintf(decimal_seconds, sizeof decimal_seconds, "%02ld.%03ld", seconds, ms % 1000);
        SCOPED_TRACE(stamp);
        EXPECT_EQ(std::optional<double>(decimal(hours, minutes, decimal_seconds)), srt::parse_timestamp(stamp));
        // The step 9973 is odd and there are eight fractions, so the index runs 0, 5, 2, 7, 4, 1,
        // 6, 3 and reaches every entry. Adding a fraction changes that cycle.
        auto const& fraction = fractions[static_cast<std::size_t>(ms) % fractions.size()];
        // Covers what the first stamp does not: blanks around the text, unpadded seconds, a point
        // as separator and fractions shorter or longer than three digits.
        std::string const long_stamp = "  12:34:" + std::to_string(seconds) + "." + fraction + "\t";
        SCOPED_TRACE(long_stamp);
        EXPECT_EQ(std::optional<double>(decimal(12, 34, std::to_string(seconds) + "." + fraction)),
                  srt::parse_timestamp(long_stamp));
    }
}

TEST(SrtDocument, ParsesAnyLineEndsAndLooseBlocks)
{
    // Both an input and the canonical output: numbers counted from 1, LF line ends, comma
    // separators, one empty line between cues and one newline at the end.
    std::string const plain = "1\n00:00:01,000 --> 00:00:02,500\n第一句\n\n2\n00:00:03,000 --> 00:00:04,000\n第二句\n";
    // These vary the line ends (CRLF, lone CR, mixed), drop the number lines, separate blocks with
    // lines of blanks, and put the cues in reverse order under labels that are not numbers. Cue
    // numbers are therefore not relied on, and order comes from the start times.
    std::vector<std::string> variants = {
        plain,
        "1\r\n00:00:01,000 --> 00:00:02,500\r\n第一句\r\n\r\n2\r\n00:00:03,000 --> 00:00:04,000\r\n第二句",
        "1\r00:00:01,000 --> 00:00:02,500\r第一句\r\r2\n00:00:03,000 --> 00:00:04,000\r\n第二句\n",
        "00:00:01,000 --> 00:00:02,500\n第一句\n \n\t\n\n00:00:03.000 --> 00:00:04.000\n第二句",
        "abc\n00:00:03,000 --> 00:00:04,000\n第二句\n\nx\n00:00:01,000 --> 00:00:02,500\n  第一句  \n",
    };
    for (auto const& text : variants)
    {
        SCOPED_TRACE(text);
        auto parsed = srt::SrtDocument::parse(text);
        ASSERT_TRUE(parsed) << parsed.error().message;
        expect_cues({{"第一句", 1.0, 2.5}, {"第二句", 3.0, 4.0}}, parsed->cues);
        // Writing back must give the canonical form whichever variant was read, so renumbering,
        // sorting and trimming are checked here as well.
        EXPECT_EQ(plain, parsed->to_srt_text());
    }
}

TEST(SrtDocument, ClampsSkipsAndRefuses)
{
    struct Row
    {
        std::string text;
        std::vector<CueRow> cues;
        std::string error;
    };
    // An end at or before the start becomes start + 0.2, so 5.0 to 4.0 turns into 5.0 to 5.2. Cues
    // with blank text are dropped and not counted: the bad block labelled 3 is reported as number
    // 2. Sorting goes by start, then end, then file order, giving C, D, A, B. The byte order mark
    // literals are split in two because a hex escape would otherwise swallow the digit that
    // follows.
    std::vector<Row> const rows = {
        {"1\n00:00:05,000 --> 00:00:05,000\nA", {{"A", 5.0, 5.2}}, ""},
        {"1\n00:00:05,000 --> 00:00:04,000\nA", {{"A", 5.0, 5.2}}, ""},
        {"1\n00:00:-01,000 --> 00:00:01,000\nA", {{"A", 0.0, 1.0}}, ""},
        {"1\n00:00:01,000 --> 00:00:02,000 X1:40 X2:600\nA", {}, "第 1 条 SRT 时间格式无效"},
        {"1\n00:00:01,000 --> 00:00:02,000\n   \n\n2\n00:00:03,000 --> 00:00:04,000\nB\n\n3\nbad\nC",
         {},
         "第 2 条 SRT 时间格式无效"},
        {"\xEF\xBB\xBF" "1\n00:00:01,000 --> 00:00:02,000\nA", {{"A", 1.0, 2.0}}, ""},
        {"\xEF\xBB\xBF" "00:00:01,000 --> 00:00:02,000\nA", {}, "第 1 条 SRT 时间格式无效"},
        {"1\n00:00:02,000 --> 00:00:03,000\nB\n\n2\n00:00:01,000 --> 00:00:04,000\nA\n\n3\n00:00:01,000 --> "
         "00:00:02,000\nC\n\n4\n00:00:01,000 --> 00:00:02,000\nD",
         {{"C", 1.0, 2.0}, {"D", 1.0, 2.0}, {"A", 1.0, 4.0}, {"B", 2.0, 3.0}},
         ""},
        {"1\n00:00:01,000 --> 00:00:02,000\n  line one\n   line two  ", {{"line one\n   line two", 1.0, 2.0}}, ""},
        {"", {}, ""},
        {"只有一行", {}, "第 1 条 SRT 时间格式无效"},
        {"1\n00:00:01,000 --> 00:00:02,000 --> 00:00:03,000\nA", {}, "第 1 条 SRT 时间格式无效"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.text);
        auto parsed = srt::SrtDocument::parse(row.text);
        // An empty error string marks a row that must parse. This is how empty input differs from
        // a refused one: it succeeds with no cues.
        if (!row.error.empty())
        {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(row.error, parsed.error().message);
            continue;
        }
        ASSERT_TRUE(parsed) << parsed.error().message;
        expect_cues(row.cues, parsed->cues);
        // Whatever parse accepts must also pass the check made before writing, so the clamping
        // above has to satisfy the 0.2 second minimum.
        EXPECT_TRUE(parsed->validate_for_write());
    }
    EXPECT_EQ("", srt::SrtDocument{}.to_srt_text());
}

TEST(SrtDocument, ValidationReportsTheFirstFailingCue)
{
    double const nan = std::nan("");
    struct Row
    {
        std::vector<srt::SubtitleCue> cues;
        std::string error;
    };
    // The first row has two faulty cues, and the message must name the second cue, not the empty
    // third. In the 0.1 to 0.3 row the subtraction in doubles gives slightly less than 0.2, so the
    // minimum needs a small tolerance. A document without cues is valid.
    std::vector<Row> const rows = {
        {{{"a", 0, 1}, {"b", 1, 1.1}, {"", 2, 3}}, "第 2 条字幕时长不能少于 0.2 秒"},
        {{{"a", nan, 1}}, "第 1 条字幕时间不是有效数字"},
        {{{"a", 0, INFINITY}}, "第 1 条字幕时间不是有效数字"},
        {{{"a", -0.1, 1}}, "第 1 条字幕开始时间不能小于 0"},
        {{{"a", 0, 1}, {" \n", 1, 2}}, "第 2 条字幕内容不能为空"},
        {{{"a", 0.1, 0.3}}, ""},
        {{}, ""},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.error);
        auto checked = srt::SrtDocument{row.cues}.validate_for_write();
        if (row.error.empty())
        {
            EXPECT_TRUE(checked);
        }
        else
        {
            ASSERT_FALSE(checked);
            EXPECT_EQ(row.error, checked.error().message);
        }
    }
}

TEST(SrtSegments, SplitsAtSentenceMarksWithReadableWeights)
{
    // Cues join without gaps and fill the segment exactly. The nine-character sentence gets 1.922
    // s and the seven-character ones 1.539 s apiece, so time grows with length but not strictly in
    // the ratio 9 to 7.
    expect_cues({{"今天天气很好。", 0.0, 1.539}, {"我们去公园散步吧！", 1.539, 3.461}, {"然后回家吃饭。", 3.461, 5.0}},
                srt::segment_to_cues({0.0, 5.0, "今天天气很好。我们去公园散步吧！然后回家吃饭。"}));

    // 38 characters without any sentence mark, so the split has to come from length alone.
    std::string const plain = "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八";
    auto const even = srt::segment_to_cues({1.0, 9.0, plain});
    ASSERT_EQ(3U, even.size());
    // Each of these characters takes three bytes in UTF-8, so 13 * 3 bytes is the first 13
    // characters. A cut inside a character would show up here.
    EXPECT_EQ(std::string(plain, 0, 13 * 3), even[0].text);
    // The texts are taken from the result itself, so this call checks the times alone.
    expect_cues({{even[0].text, 1.0, 3.732}, {even[1].text, 3.732, 6.463}, {even[2].text, 6.463, 9.0}}, even);
}

TEST(SrtSegments, EdgeCases)
{
    // A segment of 0.1 s is stretched to the 0.2 s minimum, past its own end.
    expect_cues({{"好", 2.0, 2.2}}, srt::segment_to_cues({2.0, 2.1, "好"}));
    EXPECT_TRUE(srt::segment_to_cues({0.0, 3.0, " \t\n "}).empty());
    // Two characters over ten seconds are split although no mark separates them, so a long
    // duration can also force a split.
    expect_cues({{"嗯", 0.0, 5.0}, {"嗯", 5.0, 10.0}}, srt::segment_to_cues({0.0, 10.0, "嗯嗯"}));
    EXPECT_EQ(4U, srt::segment_to_cues({0.0, 1.0, "好。对！是？行；"}).size());
    // Four cues of at least 0.2 s need 0.8 s. They fit into 1.0 s, but 0.7 s has room for three,
    // so sentences are merged.
    EXPECT_EQ(3U, srt::segment_to_cues({0.0, 0.7, "好。对！是？行；"}).size());
    // Segments arrive out of order, with a negative start and stray blanks. The result is sorted,
    // clamped to zero and trimmed, with the inner run of blanks reduced to one.
    auto const doc = srt::SrtDocument::from_sensevoice_segments({{3.0, 4.0, "后"}, {-1.0, 1.0, "  前  面 "}});
    expect_cues({{"前 面", 0.0, 1.0}, {"后", 3.0, 4.0}}, doc.cues);
    // Blanks do not count, yet the result is 1 rather than 0 when nothing else is present.
    EXPECT_EQ(1U, srt::readable_grapheme_count({" ", "\n"}));
    EXPECT_EQ(2U, srt::readable_grapheme_count({"a", " ", "b"}));
}

TEST(SrtFiles, BoundedReadAndSameStemRule)
{
    TempDir dir;
    write_file(dir / "limit.srt", "");
    // Resizing fills the file with zero bytes, which are valid UTF-8, so size is the one thing
    // under test. The limit itself is accepted and one byte more is refused.
    fs::resize_file(dir / "limit.srt", srt::ReadLimitBytes);
    write_file(dir / "big.srt", "");
    fs::resize_file(dir / "big.srt", srt::ReadLimitBytes + 1);
    write_file(dir / "bad.srt", std::string("\xff\xfe", 2));
    write_file(dir / "good.srt", "1\n00:00:01,000 --> 00:00:02,000\nA\n");
    // The link points to a readable, valid subtitle, so a refusal can only be due to the link
    // itself.
    fs::create_symlink(dir / "good.srt", dir / "link.srt");

    EXPECT_EQ(srt::ReadLimitBytes, srt::read_srt_text_bounded(dir / "limit.srt")->size());
    struct Row
    {
        char const* name;
        char const* error;
    };
    for (auto const& row : std::vector<Row>{{"big.srt", "SRT 字幕超过安全读取上限（16 MiB）"},
                                            {"bad.srt", "SRT 字幕不是有效的 UTF-8 文本"},
                                            {"link.srt", "SRT 字幕必须是普通文件，不能是符号链接"}})
    {
        SCOPED_TRACE(row.name);
        auto read = srt::read_srt_text_bounded(dir / row.name);
        ASSERT_FALSE(read);
        EXPECT_EQ(row.error, read.error().message);
    }

    // Neither clip.mp4 nor clip.srt exists: the path is derived from the name, and a missing
    // subtitle is no error. A name without an extension gets .srt appended.
    EXPECT_EQ(dir / "clip.srt", srt::secure_same_stem_srt_path(dir / "clip.mp4").value());
    EXPECT_EQ(dir / "good.srt", srt::secure_same_stem_srt_path(dir / "good.mp4").value());
    EXPECT_EQ(dir / "noext.srt", srt::secure_same_stem_srt_path(dir / "noext").value());
    auto link = srt::secure_same_stem_srt_path(dir / "link.mp4");
    ASSERT_FALSE(link);
    EXPECT_EQ("同名 SRT 字幕必须是普通文件，不能是符号链接", link.error().message);
    // A bare file name has no parent folder, and this is refused rather than taken as the current
    // directory.
    auto no_folder = srt::secure_same_stem_srt_path("clip.mp4");
    ASSERT_FALSE(no_folder);
    EXPECT_EQ("无法确定视频所在目录", no_folder.error().message);
}

TEST(SrtTransaction, CommitRollbackAndDrop)
{
    TempDir dir;
    fs::path const target = dir / "视频下载与文稿" / "clip.txt";
    {
        // Nothing has created the parent folder yet, so beginning the transaction has to make it.
        // The new text is in place at once, before any commit.
        auto created = srt::begin_text_file_transaction(target, "新");
        ASSERT_TRUE(created) << created.error().message;
        EXPECT_EQ("新", read_file(target));
        // There was no earlier file, so undoing means removing the new one.
        ASSERT_TRUE(created->rollback());
        EXPECT_FALSE(fs::exists(target));
        created->commit(); // after rollback: nothing
        EXPECT_FALSE(fs::exists(target));
    }
    write_file(target, "旧");
    {
        auto replaced = srt::begin_text_file_transaction(target, "新");
        ASSERT_TRUE(replaced);
        EXPECT_EQ("新", read_file(target));
        // While a replacement is open the old content lives in one hidden backup beside the
        // target. Rollback depends on it.
        auto const hidden = hidden_leftovers(target.parent_path());
        ASSERT_EQ(1U, hidden.size());
        EXPECT_TRUE(hidden[0].starts_with(".clip.txt.") && hidden[0].ends_with(".bak")) << hidden[0];
        EXPECT_EQ("旧", read_file(target.parent_path() / hidden[0]));
        // Dropped without commit: rolls back by itself.
    }
    EXPECT_EQ("旧", read_file(target));
    EXPECT_TRUE(hidden_leftovers(target.parent_path()).empty());
    {
        auto replaced = srt::begin_text_file_transaction(target, "新");
        ASSERT_TRUE(replaced);
        replaced->commit();
        // Rollback after commit reports success and changes nothing; the checks after this block
        // confirm that the new text stays.
        EXPECT_TRUE(replaced->rollback());
    }
    EXPECT_EQ("新", read_file(target));
    EXPECT_TRUE(hidden_leftovers(target.parent_path()).empty());
    {
        // Someone removed the backup: the new file goes, nothing comes back, no error.
        auto replaced = srt::begin_text_file_transaction(target, "更新");
        ASSERT_TRUE(replaced);
        fs::remove(target.parent_path() / hidden_leftovers(target.parent_path()).at(0));
        EXPECT_TRUE(replaced->rollback());
        EXPECT_FALSE(fs::exists(target));
    }
}

TEST(SrtTransaction, RefusesNonRegularTargetsAndFailedWrites)
{
    TempDir dir;
    write_file(dir / "real.txt", "内容");
    fs::create_symlink(dir / "real.txt", dir / "link.txt");
    fs::create_directories(dir / "folder.txt");
    for (char const* name : {"link.txt", "folder.txt"})
    {
        SCOPED_TRACE(name);
        auto refused = srt::begin_text_file_transaction(dir / name, "x");
        ASSERT_FALSE(refused);
        EXPECT_EQ("文本输出目标必须是普通文件，不能是符号链接", refused.error().message);
    }
    // Writing through the link would have changed this file.
    EXPECT_EQ("内容", read_file(dir / "real.txt"));
    EXPECT_TRUE(fs::is_directory(dir / "folder.txt"));
    EXPECT_TRUE(hidden_leftovers(dir.path()).empty());

    // A folder that cannot take new entries: the temporary file cannot be made; the old file stays.
    if (::geteuid() != 0)
    {
        fs::create_directories(dir / "locked");
        write_file(dir / "locked" / "a.txt", "旧");
        // Without write permission the folder can still be listed and its files read, but no entry
        // can be added.
        fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);
        auto failed = srt::begin_text_file_transaction(dir / "locked" / "a.txt", "新");
        // Permissions come back before the assertions, since a failing ASSERT returns at once and
        // would leave the folder locked.
        fs::permissions(dir / "locked", fs::perms::owner_all);
        ASSERT_FALSE(failed);
        EXPECT_TRUE(failed.error().message.starts_with("无法创建临时文稿 ")) << failed.error().message;
        EXPECT_EQ("旧", read_file(dir / "locked" / "a.txt"));
        EXPECT_TRUE(hidden_leftovers(dir / "locked").empty());
    }
}

TEST(SrtBundle, ReplacesBothOrNeither)
{
    TempDir dir;
    fs::path const txt = dir / "out" / "clip.txt";
    fs::path const srt_path = dir / "out" / "clip.srt";
    srt::SrtDocument const document{{{"好", 0.0, 1.0}}};
    struct Refusal
    {
        std::string text;
        srt::SrtDocument doc;
        fs::path srt_target;
        std::string error;
    };
    // All three are refused before either file is written: blank text, a cue of 0.1 s, and one
    // path given for both outputs. The loop checks each time that the TXT does not exist.
    std::vector<Refusal> const refusals = {
        {" \n\t", document, srt_path, "SenseVoice 没有返回可写入的文稿"},
        {"好", srt::SrtDocument{{{"好", 0.0, 0.1}}}, srt_path, "第 1 条字幕时长不能少于 0.2 秒"},
        {"好", document, txt, "TXT 与 SRT 输出路径不能相同"},
    };
    for (auto const& row : refusals)
    {
        SCOPED_TRACE(row.error);
        auto refused = srt::begin_transcript_bundle_transaction(txt, row.srt_target, row.text, row.doc);
        ASSERT_FALSE(refused);
        EXPECT_EQ(row.error, refused.error().message);
        EXPECT_FALSE(fs::exists(txt));
    }

    write_file(txt, "旧文稿");
    write_file(srt_path, "旧字幕");
    {
        auto bundle = srt::begin_transcript_bundle_transaction(txt, srt_path, "好\n", document);
        ASSERT_TRUE(bundle) << bundle.error().message;
        EXPECT_EQ("好\n", read_file(txt));
        EXPECT_EQ("1\n00:00:00,000 --> 00:00:01,000\n好\n", read_file(srt_path));
        // One backup for each target; both must be gone after rollback or commit.
        EXPECT_EQ(2U, hidden_leftovers(dir / "out").size());
        ASSERT_TRUE(bundle->rollback());
    }
    EXPECT_EQ("旧文稿", read_file(txt));
    EXPECT_EQ("旧字幕", read_file(srt_path));
    EXPECT_TRUE(hidden_leftovers(dir / "out").empty());
    {
        auto bundle = srt::begin_transcript_bundle_transaction(txt, srt_path, "好", document);
        ASSERT_TRUE(bundle);
        bundle->commit();
    }
    EXPECT_EQ("好", read_file(txt));
    EXPECT_TRUE(hidden_leftovers(dir / "out").empty());

    // A folder under the subtitle's name is refused before anything moves.
    fs::remove(srt_path);
    fs::create_directories(srt_path);
    // Content inside the folder lets the test see that it was neither replaced nor moved.
    write_file(srt_path / "keep", "k");
    auto refused = srt::begin_transcript_bundle_transaction(txt, srt_path, "新", document);
    ASSERT_FALSE(refused);
    EXPECT_EQ("文本输出目标必须是普通文件，不能是符号链接", refused.error().message);
    EXPECT_EQ("好", read_file(txt));
    EXPECT_EQ("k", read_file(srt_path / "keep"));
    EXPECT_TRUE(hidden_leftovers(dir / "out").empty());
}

TEST(SrtBundle, FailedInstallRestoresAndFailedRestoresAreJoined)
{
    if (::geteuid() == 0)
    {
        GTEST_SKIP() << "permission bits do not bind root";
    }
    TempDir dir;
    // Separate folders allow the TXT side to be locked while the SRT side stays writable.
    fs::create_directories(dir / "t");
    fs::create_directories(dir / "s");
    fs::path const txt = dir / "t" / "clip.txt";
    fs::path const srt_path = dir / "s" / "clip.srt";
    write_file(txt, "旧文稿");
    srt::SrtDocument const document{{{"好", 0.0, 1.0}}};
    {
        auto bundle = srt::begin_transcript_bundle_transaction(txt, srt_path, "新", document);
        ASSERT_TRUE(bundle);
        // Neither folder takes changes now: the TXT cannot come back.
        fs::permissions(dir / "t", fs::perms::owner_read | fs::perms::owner_exec);
        // Only the TXT folder is locked at this point, so the SRT half can still be undone and the
        // error must not mention it.
        auto rolled = bundle->rollback();
        fs::permissions(dir / "t", fs::perms::owner_all);
        ASSERT_FALSE(rolled);
        EXPECT_TRUE(rolled.error().message.starts_with("恢复原 TXT 失败：")) << rolled.error().message;
        EXPECT_EQ(std::string::npos, rolled.error().message.find("SRT"));
    }
    // The backup stays under its hidden name; nothing deleted it.
    auto const kept = hidden_leftovers(dir / "t");
    // The bundle has been destroyed by now, with the folder writable again, and the backup is
    // still there. Destruction therefore neither retries a failed rollback nor cleans up the old
    // text.
    ASSERT_EQ(1U, kept.size());
    EXPECT_EQ("旧文稿", read_file(dir / "t" / kept[0]));
}

} // namespace
