#include "ocr/engine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include <sys/resource.h>

#include "ocr/grouping.hpp"
#include "ocr/lookahead.hpp"
#include "ocr_fixture.hpp"
#include "support/fake_tool.hpp"

namespace
{

namespace fs = std::filesystem;
using ocr_test::OcrFixture;

std::string const Header = "level\tpage_num\tblock_num\tpar_num\tline_num\tword_num\tleft\ttop\twidth\theight\tconf\ttext\n";

TEST(OcrEngine, ParsesTsvRows)
{
    std::string const tsv = Header +
                            "4\t1\t1\t1\t1\t0\t10\t10\t200\t40\t-1\t\n"          // line row: ignored
                            "5\t1\t1\t1\t1\t2\t120\t12\t60\t38\t90\t世界\n"      // second word first
                            "5\t1\t1\t1\t1\t1\t50\t10\t60\t40\t80\t你好\r\n"
                            "5\t1\t1\t1\t1\t3\t190\t10\t1\t40\t99\t一\n"         // 1 px wide: ignored
                            "5\t1\t1\t1\t1\t4\t200\t10\t30\t40\t-1\t了\n"        // confidence -1
                            "5\t1\t1\t1\t1\t5\t240\t10\t30\t40\tabc\t吗\n"       // unreadable confidence
                            "5\t1\t1\t1\t1\t6\t240\t10\t30\t40\t95\n"            // 11 fields
                            "5\t1\t1\t1\t1\t7\t240\t10\t30\t40\t95\t，\n"        // cleans to nothing
                            "5\t1\t2\t1\t1\t1\t300\t60\t80\t30\t70\tHello\n"
                            "5\t1\t3\t1\t1\t1\t5\t62\t80\t30\t20\tlow\n"         // below the minimum
                            "5\t1\t4\t1\t1\t1\t5\t58\t40\t30\t60\tLeft\n";       // 2 px above "Hello": same row
    auto const lines = ocr::parse_tesseract_tsv(tsv, 0.25);
    ASSERT_EQ(3u, lines.size());
    EXPECT_EQ("你好世界", lines[0].text);
    EXPECT_DOUBLE_EQ(0.85, lines[0].confidence);
    EXPECT_DOUBLE_EQ(50, lines[0].x);
    EXPECT_DOUBLE_EQ(10, lines[0].y);
    EXPECT_DOUBLE_EQ(130, lines[0].width);
    EXPECT_DOUBLE_EQ(40, lines[0].height);
    EXPECT_EQ("Left", lines[1].text);
    EXPECT_EQ("Hello", lines[2].text);
    // With a negative minimum the -1 rows come back (confidence -0.01).
    EXPECT_EQ("你好世界了吗", ocr::parse_tesseract_tsv(tsv, -0.5).front().text);
    EXPECT_TRUE(ocr::parse_tesseract_tsv("", 0).empty());
    EXPECT_TRUE(ocr::parse_tesseract_tsv("5\t1\t1\t1\t1\t1\t0\t0\t9\t9\t99\tx\n", 0).empty()); // header only
}

// Real tesseract output for an isolated, plainly drawn subtitle: it scored "赞" 0 between confident
// words. Dropping it read "记得点关注收藏"; an uncertain word at the line's end, or one that is not an
// ideograph, still goes.
TEST(OcrEngine, AnUncertainIdeographInsideAConfidentLineStays)
{
    struct Row
    {
        char const* name;
        char const* third;
        char const* third_confidence;
        char const* last_confidence;
        char const* text;
    } const rows[] = {
        {"ideograph inside", "赞", "0.000000", "92.798149", "记得点赞关注收藏"},
        {"ideograph at the end", "赞", "0.000000", "3.5", "记得点赞关注"},
        {"Latin inside", "Az", "0.000000", "92.798149", "记得点关注收藏"},
        {"confidence -1 inside", "赞", "-1", "92.798149", "记得点关注收藏"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        std::string const tsv = Header + "4\t1\t1\t1\t1\t0\t229\t30\t214\t31\t-1\t\n" +
                                "5\t1\t1\t1\t1\t1\t229\t30\t60\t31\t96.444435\t记得\n" +
                                "5\t1\t1\t1\t1\t2\t292\t30\t30\t31\t93.195671\t点\n" + "5\t1\t1\t1\t1\t3\t325\t30\t30\t31\t" +
                                row.third_confidence + "\t" + row.third + "\n" + "5\t1\t1\t1\t1\t4\t358\t30\t60\t31\t96.719116\t关注\n" +
                                "5\t1\t1\t1\t1\t5\t421\t30\t60\t31\t" + row.last_confidence + "\t收藏\n";
        auto const lines = ocr::parse_tesseract_tsv(tsv, 0.25);
        ASSERT_EQ(1u, lines.size());
        EXPECT_EQ(row.text, lines.front().text);
    }
}

TEST(OcrEngine, AcceptsLinesBySizePositionAndPlausibility)
{
    using L = ocr::RecognizedLine;
    // 350 px high: minimum height 31.5; 351: 15.795.
    std::vector<L> const lines{{"今天天气很好", 0.9, 100, 10, 400, 32}, {"很小的一行字", 0.9, 100, 60, 400, 20}};
    EXPECT_EQ((std::vector<std::string>{"今天天气很好"}), ocr::accepted_frame_texts(lines, 600, 350));
    EXPECT_EQ((std::vector<std::string>{"今天天气很好"}), ocr::accepted_frame_texts(lines, 600, 351)); // 20 < 0.68 × 32
    // Off-centre lines are used when no line is centred.
    std::vector<L> const off{{"左边的一行字幕", 0.9, 0, 10, 100, 40}};
    EXPECT_EQ((std::vector<std::string>{"左边的一行字幕"}), ocr::accepted_frame_texts(off, 1000, 400));
    std::vector<L> const mixed{{"左边的一行字幕", 0.9, 0, 10, 100, 40}, {"中间的字幕", 0.9, 400, 60, 200, 40}};
    EXPECT_EQ((std::vector<std::string>{"中间的字幕"}), ocr::accepted_frame_texts(mixed, 1000, 400));
    // Implausible text is dropped.
    std::vector<L> const noise{{"ひらがなと中文", 0.9, 400, 10, 200, 40}};
    EXPECT_TRUE(ocr::accepted_frame_texts(noise, 1000, 400).empty());
}

// Lines tesseract read from isolated subtitles: Latin noise it made of ideographs it could not read
// (seen on outlined text over a test pattern and on boxed text over a gradient), a real Latin line, and
// a weakly read Chinese line.
TEST(OcrEngine, LatinLinesOfIsolatedTextNeedTheirReadersConfidence)
{
    struct Row
    {
        char const* text;
        double confidence;
        bool kept_isolated;
    } const rows[] = {
        {"FEC MUA IC", 0.47, false},  {"NAHE Ly", 0.34, false},       {"RABE T", 0.54, false},
        {"See you next week", 0.96, true}, {"Hello everyone", 0.6, true}, {"这作衣服只要99", 0.30, true},
        {"用手机拍的Viog", 0.41, true},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.text);
        std::vector<ocr::RecognizedLine> const lines{{row.text, row.confidence, 300, 10, 400, 40}};
        EXPECT_EQ(row.kept_isolated ? 1u : 0u,
                  ocr::accepted_frame_texts(lines, 1000, 400, ocr::IsolatedLatinLineConfidence).size());
        // The plain picture's pass reads real Latin weakly too, so it keeps every plausible line.
        EXPECT_EQ(1u, ocr::accepted_frame_texts(lines, 1000, 400).size());
    }
}

// Readings of isolated text over a fractal, without and with tesseract's heavy noise removal: the
// second opinion is taken only where it keeps more of the text sure, never for the noise it removed
// (read as Latin, which does not count) nor where it lost a word's lower-case letters to a surer first
// reading; a sure reading is not read again, so the removal cannot take the strokes of its 三.
TEST(OcrEngine, ADoubtfulReadingTakesTheSurerOfTwo)
{
    using Lines = std::vector<ocr::RecognizedLine>;
    auto const line = [](char const* text, double confidence, double y) { return ocr::RecognizedLine{text, confidence, 300, y, 400, 40}; };
    struct Row
    {
        char const* name;
        Lines first;
        Lines second;
        bool doubtful;
        bool second_taken;
    } const rows[] = {
        {"specks read as Latin", {line("mene", 0.35, 10)}, {line("跟着我做第1步", 0.90, 10)}, true, true},
        {"noise stuck to a line", {line("第2集马上更新Bneh", 0.70, 10)}, {line("第2集马上更新", 0.92, 10)}, true, true},
        {"a lost line found",
         {line("第2集马上更新", 0.87, 10), line("BeLBSUABUEca", 0.37, 70)},
         {line("第2集马上更新", 0.87, 10), line("周末带你逛商场", 0.85, 70)},
         true,
         true},
        {"lower-case letters dropped", {line("用手机拍的Vlog", 0.78, 10)}, {line("用手机担的1", 0.60, 10)}, true, false},
        {"the same reading", {line("我们一起去吃火锅", 0.74, 10)}, {line("我们一起去吃火锅", 0.74, 10)}, true, false},
        {"a sure reading", {line("三个小技巧分享", 0.93, 10)}, {line("个小技巧分享", 0.95, 10)}, false, false},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.doubtful, ocr::reading_in_doubt(row.first));
        auto const& taken = ocr::surer_reading(row.first, row.second, 1000, 400, ocr::IsolatedLatinLineConfidence);
        EXPECT_EQ(row.second_taken ? &row.second : &row.first, &taken);
    }
}

// A line without an ideograph read below the Latin line confidence is one accepted_frame_texts would drop:
// such a reading is read again without the Latin model. Lines of ideographs, sure Latin and single
// characters are not reasons; nor is anything when the pass asks no confidence of Latin lines.
TEST(OcrEngine, ALineReadAsWeakLatinPutsTheReadingInDoubtOfTheLatinModel)
{
    struct Row
    {
        char const* text;
        double confidence;
        double latin_line_confidence;
        bool doubtful;
    } const rows[] = {
        {"FAREECAR", 0.02, ocr::IsolatedLatinLineConfidence, true},
        {"FeliAZ", 0.37, ocr::IsolatedLatinLineConfidence, true},
        {"2AET", 0.59, ocr::IsolatedLatinLineConfidence, true},
        {"See you next week", 0.96, ocr::IsolatedLatinLineConfidence, false},
        {"Hello everyone", 0.6, ocr::IsolatedLatinLineConfidence, false},
        {"用手机拍的Vlog", 0.41, ocr::IsolatedLatinLineConfidence, false},
        {"这件衣服只要99元", 0.10, ocr::IsolatedLatinLineConfidence, false},
        {"a", 0.05, ocr::IsolatedLatinLineConfidence, false},
        {"FAREECAR", 0.02, 0, false},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.text);
        std::vector<ocr::RecognizedLine> const lines{{"先把视频看完", 0.93, 300, 10, 400, 40}, {row.text, row.confidence, 300, 70, 400, 40}};
        EXPECT_EQ(row.doubtful, ocr::latin_in_doubt(lines, row.latin_line_confidence));
    }

    struct Languages
    {
        char const* list;
        char const* without_latin;
    } const lists[] = {
        {"chi_sim+eng", "chi_sim"}, {"eng+chi_sim", "chi_sim"},         {" chi_sim + eng + chi_tra ", "chi_sim+chi_tra"},
        {"chi_sim++eng", "chi_sim"}, {"chi_sim", ""},                   {"eng", ""},
        {"chi_tra+jpn", ""},
    };
    for (auto const& languages : lists)
    {
        EXPECT_EQ(languages.without_latin, ocr::latin_free_languages(languages.list)) << languages.list;
    }
}

// Real tesseract output for an isolated three-line subtitle (white on a box, 798×240): tesseract boxed
// four ideographs of the first line 58 px high although its own box of that line, like the other two,
// is 37 px. The first line must not count as taller than the others, which would drop them.
TEST(OcrEngine, TallWordBoxesInOneLineDoNotHideTheOtherLines)
{
    std::string const tsv = Header +
                            "4\t1\t1\t1\t1\t0\t271\t35\t254\t37\t-1\t\n"
                            "5\t1\t1\t1\t1\t1\t271\t35\t196\t37\t95.959930\t跟着\n"
                            "5\t1\t1\t1\t1\t2\t368\t31\t41\t58\t96.825974\t我\n"
                            "5\t1\t1\t1\t1\t3\t408\t31\t41\t58\t96.884293\t做\n"
                            "5\t1\t1\t1\t1\t4\t448\t31\t26\t58\t93.267189\t第\n"
                            "5\t1\t1\t1\t1\t5\t472\t35\t53\t37\t78.571251\t1\n"
                            "5\t1\t1\t1\t1\t6\t502\t31\t26\t58\t90.823387\t步\n"
                            "4\t1\t1\t1\t2\t0\t281\t93\t236\t37\t-1\t\n"
                            "5\t1\t1\t1\t2\t1\t281\t95\t36\t35\t96.814323\t最\n"
                            "5\t1\t1\t1\t2\t2\t337\t93\t20\t37\t96.769928\t后\n"
                            "5\t1\t1\t1\t2\t3\t376\t107\t21\t4\t96.887970\t一\n"
                            "5\t1\t1\t1\t2\t4\t415\t95\t22\t35\t96.804634\t天\n"
                            "5\t1\t1\t1\t2\t5\t440\t93\t77\t37\t93.034508\t打卡\n"
                            "4\t1\t1\t1\t3\t0\t261\t151\t273\t36\t-1\t\n"
                            "5\t1\t1\t1\t3\t1\t261\t151\t36\t35\t94.277306\t这\n"
                            "5\t1\t1\t1\t3\t2\t313\t152\t24\t34\t96.675415\t里\n"
                            "5\t1\t1\t1\t3\t3\t355\t147\t84\t56\t96.590195\t风景\n"
                            "5\t1\t1\t1\t3\t4\t439\t151\t81\t36\t95.751144\t太美\n"
                            "5\t1\t1\t1\t3\t5\t519\t147\t18\t56\t96.914757\t了\n";
    auto const lines = ocr::parse_tesseract_tsv(tsv, 0.25);
    ASSERT_EQ(3u, lines.size());
    EXPECT_DOUBLE_EQ(58, lines[0].height); // the box keeps every word
    EXPECT_DOUBLE_EQ(37, lines[0].word_height);
    EXPECT_DOUBLE_EQ(35, lines[1].word_height);
    EXPECT_EQ((std::vector<std::string>{"跟着我做第1步", "最后一天打卡", "这里风景太美了"}), ocr::accepted_frame_texts(lines, 798, 240));
}

// Real tesseract output for a frame with a caption above the subtitle: tesseract boxed two of the
// caption's ideographs 64 px high beside 42 px neighbours. Both lines stand 42 px high, so the subtitle
// is as tall as the caption and must stay.
TEST(OcrEngine, OneTallGlyphBoxDoesNotHideTheLineBelow)
{
    std::string const tsv = Header +
                            "5\t1\t1\t1\t1\t1\t510\t33\t259\t42\t96.562042\t频道\n"
                            "5\t1\t1\t1\t1\t2\t618\t29\t40\t64\t92.425537\t名\n"
                            "5\t1\t1\t1\t1\t3\t658\t29\t40\t64\t92.354446\t称\n"
                            "5\t1\t1\t1\t1\t4\t698\t33\t71\t42\t96.711189\t示例\n"
                            "5\t1\t1\t1\t2\t1\t378\t130\t84\t42\t96.597618\t今天\n"
                            "5\t1\t1\t1\t2\t2\t478\t134\t28\t38\t93.165749\t天\n"
                            "5\t1\t1\t1\t2\t3\t522\t130\t46\t42\t81.097137\t气\n"
                            "5\t1\t1\t1\t2\t4\t578\t131\t36\t41\t96.390053\t很\n"
                            "5\t1\t1\t1\t2\t5\t614\t133\t24\t38\t96.614418\t好\n";
    auto const lines = ocr::parse_tesseract_tsv(tsv, 0.25);
    ASSERT_EQ(2u, lines.size());
    EXPECT_DOUBLE_EQ(64, lines[0].height); // the box keeps every word
    EXPECT_DOUBLE_EQ(53, lines[0].word_height);
    EXPECT_DOUBLE_EQ(41, lines[1].word_height);
    EXPECT_EQ((std::vector<std::string>{"频道名称示例", "今天天气很好"}), ocr::accepted_frame_texts(lines, 1280, 252));

    struct Row
    {
        char const* name;
        double small_words; // word height of the second line
        std::size_t kept;
    } const rows[] = {{"equal text height", 40, 2}, {"just above 0.68", 27.3, 2}, {"just below 0.68", 27.1, 1}};
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        std::vector<ocr::RecognizedLine> const pair{{"频道名称示例", 0.9, 400, 10, 300, 64, 40},
                                                    {"今天天气很好", 0.9, 400, 80, 300, 42, row.small_words}};
        EXPECT_EQ(row.kept, ocr::accepted_frame_texts(pair, 1280, 400).size());
    }
}

// Real tesseract output for a frame of isolated yellow text over a fractal (786×206): light specks of
// the fractal stuck to the first line's last glyphs made tesseract box them, and its row, 58–69 px high
// beside glyphs of 29 px, so the first line looked twice as tall as the two below it. Its width over
// its six ideographs (32 px) says how tall its text really is, and the lines below stay.
TEST(OcrEngine, SpecksStuckToALineDoNotMakeItHideTheLinesBelow)
{
    std::string const tsv = Header +
                            "4\t1\t1\t1\t1\t0\t304\t26\t202\t58\t-1\t\n"
                            "5\t1\t1\t1\t1\t1\t304\t40\t37\t29\t92.421349\t先\n"
                            "5\t1\t1\t1\t1\t2\t347\t40\t27\t29\t96.656509\t把\n"
                            "5\t1\t1\t1\t1\t3\t372\t26\t112\t58\t96.096512\t视频\n"
                            "5\t1\t1\t1\t1\t4\t438\t19\t31\t69\t93.051712\t看\n"
                            "5\t1\t1\t1\t1\t5\t468\t19\t27\t69\t89.819344\t完\n"
                            "5\t1\t1\t1\t1\t6\t499\t67\t7\t17\t17.573364\t。\n"
                            "4\t1\t1\t1\t2\t0\t302\t85\t247\t32\t-1\t\n"
                            "5\t1\t1\t1\t2\t1\t302\t85\t183\t29\t91.974709\t新\n"
                            "5\t1\t1\t1\t2\t2\t347\t70\t28\t61\t93.229286\t手\n"
                            "5\t1\t1\t1\t2\t3\t374\t70\t31\t61\t96.991051\t也\n"
                            "5\t1\t1\t1\t2\t4\t404\t70\t36\t61\t96.826843\t能\n"
                            "5\t1\t1\t1\t2\t5\t439\t70\t35\t61\t96.890411\t学\n"
                            "5\t1\t1\t1\t2\t6\t473\t70\t24\t61\t93.254631\t会\n"
                            "5\t1\t1\t1\t2\t7\t497\t87\t52\t30\t38.722198\tOs.\n"
                            "4\t1\t1\t1\t3\t0\t302\t128\t181\t30\t-1\t\n"
                            "5\t1\t1\t1\t3\t1\t302\t128\t181\t30\t96.485092\t评论\n"
                            "5\t1\t1\t1\t3\t2\t372\t120\t33\t57\t95.807755\t区\n"
                            "5\t1\t1\t1\t3\t3\t404\t128\t69\t30\t96.675392\t告诉\n"
                            "5\t1\t1\t1\t3\t4\t472\t120\t30\t57\t94.600365\t我\n"
                            "5\t1\t1\t1\t3\t5\t514\t125\t38\t43\t12.475243\t过\n"
                            "5\t1\t1\t1\t3\t6\t554\t120\t15\t57\t12.475243\t”\n";
    auto const lines = ocr::parse_tesseract_tsv(tsv, 0.25);
    ASSERT_EQ(3u, lines.size());
    EXPECT_DOUBLE_EQ(58, lines[0].word_height);
    EXPECT_EQ((std::vector<std::string>{"先把视频看完", "新手也能学会Os", "评论区告诉我"}), ocr::accepted_frame_texts(lines, 786, 206));

    // A line that is really taller, as wide as its glyphs are tall, still hides smaller text; so does a
    // tall line of Latin letters (each about half as wide as it is tall).
    struct Row
    {
        char const* name;
        ocr::RecognizedLine tall;
        std::size_t kept;
    } const rows[] = {
        {"specks above and below", {"先把视频看完", 0.9, 300, 10, 191, 69, 58}, 2},
        {"taller glyphs", {"先把视频看完", 0.9, 300, 10, 348, 69, 58}, 1},
        {"taller Latin letters", {"See you next week", 0.9, 300, 10, 420, 69, 58}, 1},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        std::vector<ocr::RecognizedLine> const pair{row.tall, {"评论区告诉我", 0.9, 300, 120, 181, 30, 30}};
        EXPECT_EQ(row.kept, ocr::accepted_frame_texts(pair, 786, 206).size());
    }
}

TEST(OcrEngine, LanguageCheck)
{
    test_support::TempDir dir;
    EXPECT_EQ("未找到可用的 Tesseract OCR 引擎", ocr::WindowsOcrPipeline::create("", std::nullopt).error().message);
    test_support::write_fake_tool(dir / "only-eng", {.out = "List of available languages (2):\r\neng\r\nosd\r\n"});
    auto missing = ocr::WindowsOcrPipeline::create(" chi_sim+ eng ", dir / "only-eng");
    ASSERT_FALSE(missing);
    EXPECT_EQ("tesseract 缺少语言包 chi_sim。请安装对应 traineddata，或把设置中的 OCR 语言改成已安装语言（例如 chi_sim+eng）",
              missing.error().message);
    test_support::write_fake_tool(dir / "broken", {.status = 1});
    auto accepted = ocr::WindowsOcrPipeline::create("  ", dir / "broken");
    ASSERT_TRUE(accepted);
    EXPECT_EQ("chi_sim+eng", accepted->languages);
    EXPECT_EQ(std::optional<std::string>("Windows 原生 OCR 仅能在 Windows 上使用"), accepted->native_engine_note);
    EXPECT_EQ((std::vector<std::string>{"chi_sim", "eng"}), ocr::language_pieces("chi_sim++ eng+"));
    auto real = ocr::WindowsOcrPipeline::create("chi_sim+eng", fs::path("/usr/bin/tesseract"));
    EXPECT_TRUE(real) << (real ? "" : real.error().message);
}

TEST(OcrEngine, TrackedRuns)
{
    state::TaskRegistries registries;
    uuid::Uuid const task = uuid::new_v4();
    auto missing = ocr::run_tracked_ocr_command(registries, task, {"/nonexistent/tesseract", {}, std::nullopt, {}},
                                                "无法启动 tesseract", std::chrono::seconds(5), "tesseract 识别超时");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message.starts_with("无法启动 tesseract："));
    EXPECT_TRUE(registries.task_processes().empty());

    auto timed_out = ocr::run_tracked_ocr_command(registries, task, {"/bin/sleep", {"30"}, std::nullopt, {}}, "无法启动 tesseract",
                                                  std::chrono::milliseconds(200), "tesseract 识别超时");
    ASSERT_FALSE(timed_out);
    EXPECT_EQ("tesseract 识别超时", timed_out.error().message);

    auto env = ocr::run_tracked_ocr_command(registries, task, {"/usr/bin/env", {}, std::nullopt, {{"OMP_THREAD_LIMIT", "1"}}},
                                            "无法启动 tesseract", std::chrono::seconds(5), "tesseract 识别超时");
    ASSERT_TRUE(env);
    EXPECT_NE(std::string::npos, env->standard_output.find("OMP_THREAD_LIMIT=1\n"));

    // A child that ends normally after its task was asked to stop still counts as stopped.
    state::request_download_stop(registries, task);
    auto stopped = ocr::run_tracked_ocr_command(registries, task, {"/bin/true", {}, std::nullopt, {}}, "无法启动 tesseract",
                                                std::chrono::seconds(5), "tesseract 识别超时");
    ASSERT_FALSE(stopped);
    EXPECT_EQ("OCR 已取消", stopped.error().message);
    EXPECT_TRUE(registries.task_processes().empty());
}

TEST(OcrEngine, ReadsRealFramesOfADrawnClip)
{
    test_support::TempDir dir;
    test_support::SubtitleClip clip;
    clip.seconds = 2;
    clip.subtitles = {{"今天天气很好我们出去走走", 0, 2}};
    ASSERT_TRUE(test_support::make_subtitle_clip(dir / "clip.mp4", dir.path(), clip));
    state::TaskRegistries registries;
    uuid::Uuid const task = uuid::new_v4();
    auto frames = ocr::extract_formal_frames(registries, task, "/usr/bin/ffmpeg", dir / "clip.mp4", dir / "primary", 0.5,
                                             {0, 0.65, 1, 0.35}, ocr::extraction_time_limit(2.0));
    ASSERT_TRUE(frames) << frames.error().message;
    ASSERT_EQ(4u, frames->size());
    EXPECT_EQ("frame-000001.jpg", frames->front().filename().string());
    auto pipeline = ocr::WindowsOcrPipeline::create("chi_sim+eng", fs::path("/usr/bin/tesseract"));
    ASSERT_TRUE(pipeline);
    auto lines = pipeline->recognize_lines(registries, task, frames->front(), "6", 0.25);
    ASSERT_TRUE(lines) << lines.error().message;
    ASSERT_EQ(1u, lines->size());
    EXPECT_GE(ocr::levenshtein_similarity("今天天气很好我们出去走走", lines->front().text), 0.75) << lines->front().text;
    EXPECT_TRUE(registries.task_processes().empty());

    auto broken = ocr::extract_formal_frames(registries, task, "/usr/bin/ffmpeg", dir / "drawtext-0.txt", dir / "bad", 0.5,
                                             {0, 0.65, 1, 0.35}, ocr::extraction_time_limit(std::nullopt));
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().message.starts_with("ffmpeg 抽帧失败：")) << broken.error().message;
}

// One tesseract run's TSV over three pages, cut into the pages' own TSV.
TEST(OcrEngine, SplitsATesseractRunIntoItsPages)
{
    std::string const tsv = Header +
                            "1\t1\t0\t0\t0\t0\t0\t0\t640\t200\t-1\t\n"
                            "5\t1\t1\t1\t1\t1\t50\t10\t60\t40\t90\t你好\n"
                            "1\t2\t0\t0\t0\t0\t0\t0\t640\t200\t-1\t\n" // a page without text
                            "1\t3\t0\t0\t0\t0\t0\t0\t640\t200\t-1\t\n"
                            "5\t3\t1\t1\t1\t1\t70\t12\t60\t38\t80\t世界\r\n"
                            "5\t4\t1\t1\t1\t1\t70\t12\t60\t38\t80\t多余\n" // beyond the pages asked for
                            "5\tx\t1\t1\t1\t1\t70\t12\t60\t38\t80\t坏行\n";
    auto const pages = ocr::split_tesseract_pages(tsv, 3);
    ASSERT_EQ(3u, pages.size());
    std::vector<std::string> texts;
    for (auto const& page : pages)
    {
        EXPECT_TRUE(page.starts_with(Header)) << page;
        auto const lines = ocr::parse_tesseract_tsv(page, 0.25);
        texts.push_back(lines.empty() ? "" : lines.front().text);
        EXPECT_LE(lines.size(), 1u);
    }
    EXPECT_EQ((std::vector<std::string>{"你好", "", "世界"}), texts);
    EXPECT_EQ(std::vector<std::string>(2, ""), ocr::split_tesseract_pages("", 2));
}

// Frames read as the pages of one tesseract run give what they give read one by one; a frame tesseract
// cannot read makes the answer that frame's own error, and no page list is left behind.
TEST(OcrEngine, PagesOfOneRunReadAsTheirFramesOneByOne)
{
    test_support::TempDir dir;
    test_support::SubtitleClip clip;
    clip.seconds = 3;
    clip.subtitles = {{"今天天气很好我们出去走走", 0, 1.4}, {"记得点赞关注收藏", 1.6, 3}};
    ASSERT_TRUE(test_support::make_subtitle_clip(dir / "clip.mp4", dir.path(), clip));
    state::TaskRegistries registries;
    uuid::Uuid const task = uuid::new_v4();
    auto frames = ocr::extract_formal_frames(registries, task, "/usr/bin/ffmpeg", dir / "clip.mp4", dir / "frames", 1.0,
                                             {0, 0.65, 1, 0.35}, ocr::extraction_time_limit(3.0));
    ASSERT_TRUE(frames) << frames.error().message;
    ASSERT_GE(frames->size(), 3u);
    frames->resize(3);
    auto pipeline = ocr::WindowsOcrPipeline::create("chi_sim+eng", fs::path("/usr/bin/tesseract"));
    ASSERT_TRUE(pipeline);
    auto pages = pipeline->recognize_pages(registries, task, *frames, "11", 0.2);
    ASSERT_TRUE(pages) << pages.error().message;
    ASSERT_EQ(3u, pages->size());
    std::size_t read = 0;
    for (std::size_t i = 0; i < frames->size(); ++i)
    {
        auto alone = pipeline->recognize_lines(registries, task, (*frames)[i], "11", 0.2);
        ASSERT_TRUE(alone) << alone.error().message;
        ASSERT_EQ(alone->size(), (*pages)[i].size()) << "frame " << i;
        for (std::size_t l = 0; l < alone->size(); ++l)
        {
            auto const& a = (*alone)[l];
            auto const& b = (*pages)[i][l];
            EXPECT_EQ(a.text, b.text);
            EXPECT_DOUBLE_EQ(a.confidence, b.confidence);
            EXPECT_EQ(std::make_tuple(a.x, a.y, a.width, a.height), std::make_tuple(b.x, b.y, b.width, b.height));
        }
        read += alone->size();
    }
    EXPECT_GE(read, 2u); // the frames hold text, so the comparison compares something

    auto const broken = dir / "frames" / "frame-broken.jpg";
    test_support::write_file(broken, "not a picture");
    auto const alone = pipeline->recognize_lines(registries, task, broken, "11", 0.2);
    ASSERT_FALSE(alone);
    auto const mixed = pipeline->recognize_pages(registries, task, {(*frames)[0], broken, (*frames)[1]}, "11", 0.2);
    ASSERT_FALSE(mixed);
    EXPECT_EQ(alone.error().message, mixed.error().message);
    for (auto const& entry : fs::directory_iterator(dir / "frames"))
    {
        EXPECT_FALSE(entry.path().filename().string().ends_with("-pages.txt")) << entry.path();
    }
    EXPECT_TRUE(registries.task_processes().empty());
    auto const elsewhere = pipeline->recognize_pages(registries, task, {(*frames)[0], dir / "clip.mp4"}, "11", 0.2);
    ASSERT_FALSE(elsewhere);
    EXPECT_EQ("OCR 临时帧不在同一目录", elsewhere.error().message);
}

// Pages told while they are made are read then, before the next is made; the answer is always that of
// the pages returned. The run here stands in for tesseract's page list from standard input: it logs
// each name as it reads it and gives the page's bytes as its one word. A page made again after it was
// told (told twice) starts a new run, which reads the pages as they are at the end.
TEST(OcrEngine, PagesToldAsTheyAreMadeAreReadThenAndTheAnswerIsTheReturnedPages)
{
    test_support::TempDir dir;
    fs::path const log = dir / "read.log";
    fs::path const fake = dir / "tesseract";
    test_support::write_file(fake,
                             "#!/bin/sh\necho run >> '" + log.string() + "'\n"
                             "printf 'level\\tpage_num\\tblock_num\\tpar_num\\tline_num\\tword_num\\tleft\\ttop\\twidth\\theight\\tconf\\ttext\\n'\n"
                             "n=0\nwhile read -r name; do n=$((n+1)); echo \"$name\" >> '" + log.string() + "'\n"
                             "printf '5\\t%d\\t1\\t1\\t1\\t1\\t10\\t10\\t200\\t40\\t95\\t%s\\n' \"$n\" \"$(cat \"$name\")\"; done\n");
    fs::permissions(fake, fs::perms::owner_all);
    auto pipeline = ocr::WindowsOcrPipeline::create("chi_sim+eng", fs::path("/usr/bin/tesseract"));
    ASSERT_TRUE(pipeline);
    pipeline->tesseract_path = fake;
    auto const read_so_far = [&] { return test_support::fake_tool_runs(log); };
    // Waits (up to 20 s) until the run has read `count` names in all.
    auto const until_read = [&](std::size_t count)
    {
        for (int i = 0; i < 2000 && read_so_far().size() < count; ++i)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return read_so_far().size() >= count;
    };
    fs::path const folder = dir / "pages";
    fs::create_directories(folder);
    fs::path const a = folder / "a.png";
    fs::path const b = folder / "b.png";
    fs::path const c = folder / "c.png";
    struct Row
    {
        char const* name;
        bool make_a_again;
        std::vector<std::string> texts;
        std::vector<std::string> log;
    } const rows[] = {
        // a and b are read as told; c, told never, once `make` has returned.
        {"told in order", false, {"甲乙", "丙丁", "庚辛"}, {"run", "a.png", "b.png", "c.png"}},
        // a is read as 甲乙, then made again as 戊己: the first run's pages are not the answer's.
        {"made again", true, {"戊己", "丙丁", "庚辛"}, {"run", "a.png", "b.png", "a.png", "run", "a.png", "b.png", "c.png"}},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        fs::remove(log);
        state::TaskRegistries registries;
        uuid::Uuid const task = uuid::new_v4();
        bool streamed = true;
        auto const pages = pipeline->recognize_pages_made(
            registries,
            task,
            folder,
            [&](ocr::WindowsOcrPipeline::PageReady const& ready)
            {
                test_support::write_file(a, "甲乙");
                ready(a);
                streamed = until_read(2) && streamed;
                test_support::write_file(b, "丙丁");
                ready(b);
                streamed = until_read(3) && streamed;
                if (row.make_a_again)
                {
                    test_support::write_file(a, "戊己");
                    ready(a);
                    // The first run is ended at the return, whether or not it read the name again.
                    streamed = until_read(4) && streamed;
                }
                test_support::write_file(c, "庚辛");
                return std::vector<fs::path>{a, b, c};
            },
            "11",
            0.2);
        ASSERT_TRUE(pages) << pages.error().message;
        EXPECT_TRUE(streamed) << "a page told was not read before the next was made";
        std::vector<std::string> texts;
        for (auto const& page : *pages)
        {
            ASSERT_EQ(1u, page.size());
            texts.push_back(page.front().text);
        }
        EXPECT_EQ(row.texts, texts);
        EXPECT_EQ(row.log, read_so_far());
        EXPECT_TRUE(registries.task_processes().empty());
    }
}

// ffmpeg ended well, but its frame folder cannot be listed (here it is a file by then): an error, not an
// empty list of frames that the worker would take for a video without subtitles.
TEST(OcrEngine, AFrameFolderThatCannotBeListedIsAnError)
{
    test_support::TempDir dir;
    auto const ffmpeg = dir / "ffmpeg";
    test_support::write_file(ffmpeg,
                             "#!/bin/sh\nfor a; do last=\"$a\"; done\nfolder=$(dirname \"$last\")\n"
                             "rm -rf \"$folder\"\necho gone > \"$folder\"\n");
    fs::permissions(ffmpeg, fs::perms::owner_all);
    test_support::write_file(dir / "clip.mp4", "video");
    state::TaskRegistries registries;
    auto const frames = ocr::extract_formal_frames(registries, uuid::new_v4(), ffmpeg, dir / "clip.mp4", dir / "frames",
                                                   0.5, {0, 0.65, 1, 0.35}, std::chrono::seconds(30));
    ASSERT_FALSE(frames) << frames->size() << " frames";
    EXPECT_EQ("Not a directory (os error 20)", frames.error().message);
}

TEST(OcrEngine, Filters)
{
    EXPECT_EQ("fps=1/0.250,scale='trunc(iw*min(2,720/min(iw,ih))/2)*2':'trunc(ih*min(2,720/min(iw,ih))/2)*2':flags=lanczos,"
              "crop=iw*1.000000:ih*0.350000:iw*0.000000:ih*0.650000,unsharp=5:5:0.8:5:5:0.0",
              ocr::frame_filter(0.25, {0, 0.65, 1, 0.35}));
    std::string const crop = "fps=1/0.500,scale='trunc(iw*min(2,720/min(iw,ih))/2)*2':'trunc(ih*min(2,720/min(iw,ih))/2)*2':"
                             "flags=lanczos,crop=iw*1.000000:ih*0.200000:iw*0.000000:ih*0.700000,";
    EXPECT_EQ(crop + std::string(ocr::TextIsolationFilter), ocr::frame_filter(0.5, {0, 0.7, 1, 0.2}, {true, 0}));
    // A line of 0.05 of the frame in a band of 0.2: a quarter of the crop's height brought to the reading height.
    EXPECT_EQ(crop + std::string(ocr::TextIsolationFilter) +
                  ",scale='trunc(iw*min(2,max(0.5,36.0*4.000000/ih))/2)*2':'trunc(ih*min(2,max(0.5,36.0*4.000000/ih))/2)*2':"
                  "flags=bicubic",
              ocr::frame_filter(0.5, {0, 0.7, 1, 0.2}, {true, 0.05}));
    // A known text colour picks the isolation that keeps only that colour.
    // White text is told from the picture at the video's own size (a smaller picture enlarged to the
    // reading scale first), its opening taken at the reading scale (the whole picture's, from the crop's
    // size and fractions) and brought back, its lightness line and reading line height higher when the
    // picture is larger than the reading scale; then the line height's scale, or the reading scale when
    // no line height is known.
    std::string const whole = "min(2,720/min(iw/1.000000,ih/0.200000))";
    std::string const white =
        "fps=1/0.500,scale='trunc(iw*max(1,min(2,720/min(iw,ih)))/2)*2':'trunc(ih*max(1,min(2,720/min(iw,ih)))/2)*2':flags=lanczos,"
        "crop=iw*1.000000:ih*0.200000:iw*0.000000:ih*0.700000,format=gbrp,extractplanes=g+r+b[green][red][blue];"
        "[green][red]lut2=c0='min(x,y)'[lighter];[lighter][blue]lut2=c0='min(x,y)',split[light][around];"
        "[around]scale='trunc(iw*" + whole + "/2)*2':'trunc(ih*" + whole + "/2)*2':"
        "flags=lanczos,erosion,erosion,erosion,erosion,erosion,dilation,dilation,dilation,dilation,dilation[small];"
        "[small][light]scale2ref=w=iw:h=ih:flags=bicubic[opened][fine];"
        "[fine][opened]lut2=c0='if(gt(x,if(lt(min(2,720/min(w/1.000000,h/0.200000)),1),178,170))*gt(x-y,90),0,255)',";
    EXPECT_EQ(white + "scale='trunc(iw*" + whole + "/2)*2':'trunc(ih*" + whole + "/2)*2':flags=bicubic",
              ocr::frame_filter(0.5, {0, 0.7, 1, 0.2}, {true, 0, ocr::TextColour::White}));
    std::string const line = "min(2,max(0.5,if(lt(" + whole + ",1),40.0,36.0)*4.000000/ih))";
    EXPECT_EQ(white + "scale='trunc(iw*" + line + "/2)*2':'trunc(ih*" + line + "/2)*2':flags=bicubic",
              ocr::frame_filter(0.5, {0, 0.7, 1, 0.2}, {true, 0.05, ocr::TextColour::White}));
    EXPECT_EQ(crop + std::string(ocr::YellowTextIsolationFilter),
              ocr::frame_filter(0.5, {0, 0.7, 1, 0.2}, {true, 0, ocr::TextColour::Yellow}));
    EXPECT_EQ(crop + "unsharp=5:5:0.8:5:5:0.0", ocr::frame_filter(0.5, {0, 0.7, 1, 0.2}, {false, 0, ocr::TextColour::Yellow}));
    EXPECT_EQ(std::chrono::milliseconds(90'000), ocr::extraction_time_limit(10.0));
    EXPECT_EQ(std::chrono::milliseconds(6 * 3600 * 1000), ocr::extraction_time_limit(std::nullopt));
}

TEST(OcrLookahead, ASlowJobDoesNotLeaveTheOtherSlotsIdle)
{
    ocr::RunSlots slots(2);
    std::mutex mutex;
    std::condition_variable changed;
    std::set<std::size_t> finished;
    ocr::Lookahead<int> ahead(slots,
                              6,
                              [&](std::size_t i, std::atomic<bool> const&) -> int
                              {
                                  std::unique_lock lock(mutex);
                                  if (i == 0)
                                  {
                                      // Job 2 can only start while job 0 still runs if jobs start further
                                      // ahead than the pool is wide; -1 when it never did.
                                      return changed.wait_for(lock, std::chrono::seconds(20), [&] { return finished.contains(2); })
                                                 ? 0
                                                 : -1;
                                  }
                                  finished.insert(i);
                                  changed.notify_all();
                                  return static_cast<int>(i);
                              });
    for (int i = 0; i < 6; ++i)
    {
        EXPECT_EQ(i, ahead.take(static_cast<std::size_t>(i)));
    }
}

class OcrSequence : public OcrFixture
{
  protected:
    // The frames every `interval` seconds of a seeded 2 s clip showing `texts[0]`, then `texts[1]`.
    std::vector<fs::path> two_subtitle_frames(double interval)
    {
        test_support::SubtitleClip clip;
        clip.seconds = 2;
        clip.subtitles = {{texts[0], 0, 1}, {texts[1], 1, 2}};
        EXPECT_TRUE(test_support::make_subtitle_clip(root() / "clip.mp4", dir.path(), clip));
        seed(root() / "clip.mp4", 2);
        auto frames = ocr::extract_formal_frames(*holder.registries, task_id, "/usr/bin/ffmpeg", root() / "clip.mp4", dir / "f",
                                                 interval, {0, 0.65, 1, 0.35}, ocr::extraction_time_limit(2.0));
        EXPECT_TRUE(frames) << (frames ? "" : frames.error().message);
        return frames ? *frames : std::vector<fs::path>{};
    }

    // The pipeline with tesseract behind a wrapper that writes each run's image to `log`.
    Result<ocr::WindowsOcrPipeline> logging_pipeline(fs::path const& log)
    {
        fs::path const wrapper = dir / "tesseract";
        test_support::write_file(wrapper, "#!/bin/sh\necho \"$1\" >> '" + log.string() + "'\nexec /usr/bin/tesseract \"$@\"\n");
        fs::permissions(wrapper, fs::perms::owner_all);
        auto pipeline = ocr::WindowsOcrPipeline::create("chi_sim+eng", fs::path("/usr/bin/tesseract"));
        if (pipeline)
        {
            pipeline->tesseract_path = wrapper;
        }
        return pipeline;
    }

    std::vector<std::string> const texts = test_support::sample_subtitle_lines();
};

// The same frames with one run at a time and with eight ahead: the same texts and the same writes.
TEST_F(OcrSequence, ParallelRunsGiveTheSameTextsAndWrites)
{
    auto const frames = two_subtitle_frames(0.25);
    ASSERT_EQ(8u, frames.size());
    auto pipeline = ocr::WindowsOcrPipeline::create("chi_sim+eng", fs::path("/usr/bin/tesseract"));
    ASSERT_TRUE(pipeline);
    std::vector<std::vector<std::pair<double, std::string>>> all_writes;
    std::vector<std::vector<std::string>> all_texts;
    for (std::size_t p : {1u, 8u})
    {
        SCOPED_TRACE(p);
        host.slots = std::make_shared<ocr::RunSlots>(p);
        writes.clear();
        auto outcome = ocr::recognize_frame_sequence(host, task_id, *pipeline, frames, {"OCR 识别中", 0.25, 0.12, 0.70});
        ASSERT_TRUE(outcome) << outcome.error().message;
        ASSERT_TRUE(std::holds_alternative<ocr::Lines>(*outcome));
        all_texts.push_back(std::get<ocr::Lines>(*outcome).texts);
        all_writes.push_back(writes);
    }
    EXPECT_EQ(all_texts[0], all_texts[1]);
    EXPECT_EQ(all_writes[0], all_writes[1]);
    // 8 frames: step 1, a write before every frame.
    ASSERT_EQ(8u, all_writes[0].size());
    EXPECT_EQ(std::make_pair(0.12, std::string("OCR 识别中 1/8")), all_writes[0].front());
    EXPECT_EQ("OCR 识别中 8/8", all_writes[0].back().second);
    ASSERT_EQ(2u, all_texts[0].size());
    EXPECT_GE(ocr::levenshtein_similarity(texts[0], all_texts[0][0]), 0.75) << all_texts[0][0];
    EXPECT_GE(ocr::levenshtein_similarity(texts[1], all_texts[0][1]), 0.75) << all_texts[0][1];
    EXPECT_TRUE(holder.registries->task_processes().empty());
}

// Frames with the same bytes as an earlier one take its lines without a run of their own; a frame that
// decodes to the same picture but differs in a byte (a trailing byte after the image) still runs. The
// texts and writes equal those of the same list with every frame made distinct.
TEST_F(OcrSequence, EqualFramesAreRecognisedOnce)
{
    auto const extracted = two_subtitle_frames(0.5);
    ASSERT_EQ(4u, extracted.size());
    std::string const a = test_support::read_file(extracted[1]);
    std::string const b = test_support::read_file(extracted[3]);
    fs::path const log = dir / "runs.log";
    auto pipeline = logging_pipeline(log);
    ASSERT_TRUE(pipeline);

    struct Row
    {
        char const* name;
        // Per frame: which picture, and how many bytes to append after it.
        std::vector<std::pair<char, std::size_t>> frames;
        std::vector<std::string> runs;
    } const rows[] = {
        {"equal frames", {{'a', 0}, {'a', 0}, {'b', 0}, {'a', 0}, {'b', 1}, {'b', 0}}, {"0.jpg", "2.jpg", "4.jpg"}},
        {"all distinct", {{'a', 0}, {'a', 1}, {'b', 0}, {'a', 2}, {'b', 1}, {'b', 2}}, {"0.jpg", "1.jpg", "2.jpg", "3.jpg", "4.jpg", "5.jpg"}},
    };
    std::vector<std::vector<std::pair<double, std::string>>> all_writes;
    std::vector<std::vector<std::string>> all_texts;
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        fs::path const folder = dir / row.name;
        std::vector<fs::path> frames;
        for (auto const& [picture, extra] : row.frames)
        {
            frames.push_back(folder / (std::to_string(frames.size()) + ".jpg"));
            test_support::write_file(frames.back(), (picture == 'a' ? a : b) + std::string(extra, '\0'));
        }
        fs::remove(log);
        writes.clear();
        auto outcome = ocr::recognize_frame_sequence(host, task_id, *pipeline, frames, {"OCR 识别中", 0.25, 0.12, 0.70});
        ASSERT_TRUE(outcome) << outcome.error().message;
        ASSERT_TRUE(std::holds_alternative<ocr::Lines>(*outcome));
        auto runs = test_support::fake_tool_runs(log);
        std::sort(runs.begin(), runs.end());
        EXPECT_EQ(row.runs, runs);
        all_texts.push_back(std::get<ocr::Lines>(*outcome).texts);
        all_writes.push_back(writes);
    }
    EXPECT_EQ(all_texts[0], all_texts[1]);
    EXPECT_EQ(all_writes[0], all_writes[1]);
    EXPECT_EQ(6u, all_writes[0].size());
    ASSERT_FALSE(all_texts[0].empty());
    EXPECT_GE(ocr::levenshtein_similarity(texts[0], all_texts[0].front()), 0.75) << all_texts[0].front();
    EXPECT_TRUE(holder.registries->task_processes().empty());
}

// The extraction tells of every frame it returns, in order, each already whole when told (its bytes
// then are its bytes at the end), while ffmpeg still runs: the first is told before the last is written.
TEST_F(OcrSequence, EachFrameIsToldWholeAndInOrderWhileTheExtractionRuns)
{
    test_support::SubtitleClip clip;
    clip.seconds = 4;
    clip.subtitles = {{texts[0], 0, 2}, {texts[1], 2, 4}};
    ASSERT_TRUE(test_support::make_subtitle_clip(root() / "clip.mp4", dir.path(), clip));
    std::mutex told_mutex;
    std::vector<std::pair<fs::path, std::string>> told;
    std::vector<bool> last_there_when_told;
    auto frames = ocr::extract_formal_frames(*holder.registries,
                                             task_id,
                                             "/usr/bin/ffmpeg",
                                             root() / "clip.mp4",
                                             dir / "told",
                                             0.2,
                                             {0, 0.65, 1, 0.35},
                                             ocr::extraction_time_limit(4.0),
                                             ocr::FrameReading{true, 0.05, ocr::TextColour::White},
                                             [&](fs::path const& frame)
                                             {
                                                 std::scoped_lock lock(told_mutex);
                                                 told.emplace_back(frame, test_support::read_file(frame));
                                                 last_there_when_told.push_back(fs::exists(dir / "told" / "frame-000020.jpg"));
                                                 // Slow enough that ffmpeg is still writing when the first frames are told.
                                                 std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                             });
    ASSERT_TRUE(frames) << frames.error().message;
    ASSERT_EQ(20u, frames->size());
    ASSERT_EQ(frames->size(), told.size());
    for (std::size_t i = 0; i < told.size(); ++i)
    {
        EXPECT_EQ((*frames)[i], told[i].first);
        EXPECT_EQ(test_support::read_file((*frames)[i]), told[i].second) << told[i].first;
    }
    EXPECT_FALSE(last_there_when_told.front());
    // Told or not (the extraction is then run differently), the frames are the same bytes.
    auto plain = ocr::extract_formal_frames(*holder.registries,
                                            task_id,
                                            "/usr/bin/ffmpeg",
                                            root() / "clip.mp4",
                                            dir / "plain",
                                            0.2,
                                            {0, 0.65, 1, 0.35},
                                            ocr::extraction_time_limit(4.0),
                                            ocr::FrameReading{true, 0.05, ocr::TextColour::White});
    ASSERT_TRUE(plain) << plain.error().message;
    ASSERT_EQ(frames->size(), plain->size());
    for (std::size_t i = 0; i < plain->size(); ++i)
    {
        EXPECT_TRUE(test_support::read_file((*frames)[i]) == test_support::read_file((*plain)[i])) << (*plain)[i];
    }
}

// Early readings read each distinct offered frame once (a frame with an earlier one's bytes not at all)
// and give what the frame series reads itself; a frame not yet started when it is taken is handed back
// to the taker, who may hold the only slot (waiting for it would never end).
TEST_F(OcrSequence, EarlyReadingsReadDistinctFramesOnceAndGiveTheSeriesItsOwnTexts)
{
    auto const extracted = two_subtitle_frames(0.5);
    ASSERT_EQ(4u, extracted.size());
    fs::path const log = dir / "runs.log";
    auto pipeline = logging_pipeline(log);
    ASSERT_TRUE(pipeline);
    fs::path const folder = dir / "early";
    std::vector<fs::path> frames;
    for (std::size_t source : {1u, 1u, 3u, 1u})
    {
        frames.push_back(folder / (std::to_string(frames.size()) + ".jpg"));
        test_support::write_file(frames.back(), test_support::read_file(extracted[source]));
    }
    ocr::SequenceRun const run{"OCR 识别中", 0.25, 0.12, 0.70};
    host.slots = std::make_shared<ocr::RunSlots>(1);

    {
        host.slots->acquire(); // the taker's slot: nothing can start
        ocr::EarlyReadings early(host, task_id, *pipeline, run);
        for (auto const& frame : frames)
        {
            early.offer(frame);
        }
        EXPECT_FALSE(early.take(frames[0]));
        EXPECT_FALSE(early.take(frames[2]));
        host.slots->release();
    }
    EXPECT_FALSE(fs::exists(log));

    writes.clear();
    auto alone = ocr::recognize_frame_sequence(host, task_id, *pipeline, frames, run);
    ASSERT_TRUE(alone) << alone.error().message;
    auto const alone_writes = writes;
    fs::remove(log);
    for (std::size_t slots : {1u, 4u})
    {
        SCOPED_TRACE(slots);
        host.slots = std::make_shared<ocr::RunSlots>(slots);
        ocr::EarlyReadings early(host, task_id, *pipeline, run);
        for (auto const& frame : frames)
        {
            early.offer(frame);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300)); // let readings start before the series
        writes.clear();
        auto outcome = ocr::recognize_frame_sequence(host, task_id, *pipeline, frames, run, &early);
        ASSERT_TRUE(outcome) << outcome.error().message;
        EXPECT_EQ(std::get<ocr::Lines>(*alone).texts, std::get<ocr::Lines>(*outcome).texts);
        EXPECT_EQ(alone_writes, writes);
        auto runs = test_support::fake_tool_runs(log);
        std::sort(runs.begin(), runs.end());
        EXPECT_EQ((std::vector<std::string>{"0.jpg", "2.jpg"}), runs);
        fs::remove(log);
    }
    ASSERT_FALSE(std::get<ocr::Lines>(*alone).texts.empty());
    EXPECT_TRUE(holder.registries->task_processes().empty());
}

// A frame whose reading drops a line as weak Latin (read below the minimum confidence, so not even among
// its lines) is read once more without the Latin model, and that reading, which has the line, is taken; a
// frame read surely is read once, and a pass without a Latin-free list never reads twice this way.
TEST_F(OcrSequence, ALineLostAsLatinIsReadAgainWithoutTheLatinModel)
{
    auto const extracted = two_subtitle_frames(0.5);
    ASSERT_FALSE(extracted.empty());
    std::string const picture = test_support::read_file(extracted.front());
    fs::path const log = dir / "runs.log";
    // Tesseract as it reads such a frame: with English beside Chinese the second line comes back as
    // "FAREECAR" at 2 %; with Chinese alone it is read.
    fs::path const wrapper = dir / "tesseract";
    test_support::write_file(wrapper,
                             "#!/bin/sh\n"
                             "echo \"$1 $4\" >> '" + log.string() + "'\n"
                             "printf 'level\\tpage_num\\tblock_num\\tpar_num\\tline_num\\tword_num\\tleft\\ttop\\twidth\\theight\\tconf\\ttext\\n'\n"
                             "printf '5\\t1\\t1\\t1\\t1\\t1\\t400\\t20\\t480\\t40\\t93\\t先把视频看完\\n'\n"
                             "case \"$1:$4\" in\n"
                             "  sure*) ;;\n"
                             "  *:chi_sim+eng) printf '5\\t1\\t1\\t1\\t2\\t1\\t400\\t120\\t480\\t40\\t2\\tFAREECAR\\n' ;;\n"
                             "  *) printf '5\\t1\\t1\\t1\\t2\\t1\\t400\\t120\\t480\\t40\\t81\\t明天早上七点出发\\n' ;;\n"
                             "esac\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    auto pipeline = ocr::WindowsOcrPipeline::create("chi_sim+eng", fs::path("/usr/bin/tesseract"));
    ASSERT_TRUE(pipeline);
    pipeline->tesseract_path = wrapper;

    struct Row
    {
        char const* name;
        char const* frames; // the frames' names start with it
        char const* latin_free;
        std::string text;
        std::vector<std::string> runs;
    } const rows[] = {
        {"a line lost as Latin", "latin", "chi_sim", "先把视频看完\n明天早上七点出发",
         {"latin-0.jpg chi_sim", "latin-0.jpg chi_sim+eng", "latin-1.jpg chi_sim", "latin-1.jpg chi_sim+eng"}},
        {"no Latin-free list", "latin", "", "先把视频看完", {"latin-0.jpg chi_sim+eng", "latin-1.jpg chi_sim+eng"}},
        {"a sure reading", "sure", "chi_sim", "先把视频看完", {"sure-0.jpg chi_sim+eng", "sure-1.jpg chi_sim+eng"}},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        fs::path const folder = dir / row.name;
        std::vector<fs::path> frames;
        for (std::size_t i = 0; i < 2; ++i)
        {
            frames.push_back(folder / (std::string(row.frames) + "-" + std::to_string(i) + ".jpg"));
            test_support::write_file(frames.back(), picture + std::string(i, '\0'));
        }
        fs::remove(log);
        ocr::SequenceRun const run{"OCR 识别中", 0.25, 0.12, 0.70, ocr::IsolatedLatinLineConfidence, {}, row.latin_free};
        auto outcome = ocr::recognize_frame_sequence(host, task_id, *pipeline, frames, run);
        ASSERT_TRUE(outcome) << outcome.error().message;
        ASSERT_TRUE(std::holds_alternative<ocr::Lines>(*outcome));
        EXPECT_EQ(std::vector<std::string>{row.text}, std::get<ocr::Lines>(*outcome).texts);
        auto runs = test_support::fake_tool_runs(log);
        std::sort(runs.begin(), runs.end());
        EXPECT_EQ(row.runs, runs);
    }
}

// A reading started while the extraction runs yields the processors to it (a lower priority); once the
// extraction has ended, a frame not yet started is left to the series, which reads it at the program's
// own priority, and the texts are the same as without early readings.
TEST_F(OcrSequence, EarlyReadingsYieldToTheExtractionAndEndWithIt)
{
    auto const extracted = two_subtitle_frames(0.5);
    ASSERT_EQ(4u, extracted.size());
    fs::path const log = dir / "runs.log";
    fs::path const wrapper = dir / "tesseract";
    test_support::write_file(wrapper, "#!/bin/sh\necho \"$1 $(cut -d ' ' -f 19 /proc/self/stat)\" >> '" + log.string() +
                                          "'\nexec /usr/bin/tesseract \"$@\"\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    auto pipeline = ocr::WindowsOcrPipeline::create("chi_sim+eng", fs::path("/usr/bin/tesseract"));
    ASSERT_TRUE(pipeline);
    pipeline->tesseract_path = wrapper;
    errno = 0;
    int const own = ::getpriority(PRIO_PROCESS, 0);
    ASSERT_EQ(0, errno);
    ASSERT_LE(own + ocr::EarlyReadingNiceness, 19);
    std::vector<fs::path> const frames{extracted[1], extracted[3]};
    ocr::SequenceRun const run{"OCR 识别中", 0.25, 0.12, 0.70};
    auto const alone = ocr::recognize_frame_sequence(host, task_id, *pipeline, frames, run);
    ASSERT_TRUE(alone) << alone.error().message;
    fs::remove(log);

    host.slots = std::make_shared<ocr::RunSlots>(2);
    ocr::EarlyReadings early(host, task_id, *pipeline, run);
    early.offer(frames[0]);
    for (int i = 0; i < 2000 && test_support::fake_tool_runs(log).empty(); ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The second frame arrives while no reading can start (the slots are had once the first reading has
    // ended), and the extraction then ends.
    host.slots->acquire();
    host.slots->acquire();
    early.offer(frames[1]);
    early.extraction_ended();
    host.slots->release();
    host.slots->release();
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // time enough for a reading to start
    auto outcome = ocr::recognize_frame_sequence(host, task_id, *pipeline, frames, run, &early);
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(std::get<ocr::Lines>(*alone).texts, std::get<ocr::Lines>(*outcome).texts);
    EXPECT_EQ((std::vector<std::string>{frames[0].filename().string() + " " + std::to_string(own + ocr::EarlyReadingNiceness),
                                        frames[1].filename().string() + " " + std::to_string(own)}),
              test_support::fake_tool_runs(log));
}

TEST_F(OcrSequence, EmptyListAndPausedTask)
{
    test_support::write_file(root() / "none.mp4", "x");
    seed(root() / "none.mp4");
    auto pipeline = ocr::WindowsOcrPipeline::create("chi_sim+eng", fs::path("/usr/bin/tesseract"));
    ASSERT_TRUE(pipeline);
    auto empty = ocr::recognize_frame_sequence(host, task_id, *pipeline, {}, {"OCR 识别中", 0.25, 0.12, 0.70});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(std::get<ocr::Lines>(*empty).texts.empty());
    EXPECT_TRUE(writes.empty());

    auto state = saved();
    state.download_task_history.front().state_raw = "paused";
    save(state);
    state::request_download_stop(*holder.registries, task_id);
    auto paused = ocr::recognize_frame_sequence(host, task_id, *pipeline, {dir / "x.jpg"}, {"OCR 识别中", 0.25, 0.12, 0.70});
    ASSERT_TRUE(paused);
    EXPECT_TRUE(std::holds_alternative<ocr::Paused>(*paused));
    EXPECT_TRUE(writes.empty());
}

} // namespace
