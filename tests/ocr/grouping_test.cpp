#include "ocr/grouping.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

using Frames = std::vector<std::vector<std::string>>;

TEST(OcrGrouping, Similarity)
{
    struct Row
    {
        char const* a;
        char const* b;
        double expected;
    } const rows[] = {
        {"Hello, World", "hello world", 1.0},
        {"abc", "abd", 2.0 / 3.0},
        {"，。", "，。", 0.0},
        {"", "abc", 0.0},
        {"今天天气很好", "今天天气", 4.0 / 6.0},
        {"kitten", "sitting", 1.0 - 3.0 / 7.0},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(std::string(row.a) + " | " + row.b);
        EXPECT_DOUBLE_EQ(row.expected, ocr::levenshtein_similarity(row.a, row.b));
        EXPECT_DOUBLE_EQ(row.expected, ocr::levenshtein_similarity(row.b, row.a));
    }
}

TEST(OcrGrouping, Plausibility)
{
    struct Row
    {
        char const* text;
        bool expected;
    } const rows[] = {
        {"好", false},
        {"中abc", false},
        {"Hello", true},
        {"Abcd12", true},
        {"Ab123", false},
        {"六个汉字测试123", false},
        {"六个汉字测试12", true},
        {"九个汉字一行字幕亻", true},
        {"八个汉字一行字亻", false},
        {"很多汉字的一行字幕亻亻", false},
        {"こんにちは今日", false},
        {"你好世界ひ", false},
        {"Tom & Jerry's", true},
        {"汉字@#$%", false},
        {"汉字@#", true},
        {"这是 Lightroom 的教程", true},
        {"ab中文字", true},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(row.expected, ocr::is_plausible_ocr_line(row.text));
    }
}

TEST(OcrGrouping, BestReading)
{
    EXPECT_EQ("只有一个", ocr::best_ocr_cluster_text({"只有一个"}));
    // Agreement first: the reading seen twice wins over a better-looking single one.
    EXPECT_EQ("今天天气很好", ocr::best_ocr_cluster_text({"今天天气很好", "今天天气很好吗", "今天天气很好"}));
    // Equal agreement and quality: the later member.
    EXPECT_EQ("abcd", ocr::best_ocr_cluster_text({"abce", "abcd"}));
    // The ampersand is noise here: 1.5 less quality.
    EXPECT_EQ("Tom and Jerry", ocr::best_ocr_cluster_text({"Tom and Jerry", "Tom &and Jerry"}));
}

TEST(OcrGrouping, StaticTextIsRemoved)
{
    Frames three{{"频道名称", "第一句字幕"}, {"频道名称", "第二句话来了"}, {"频道名称", "第三句不一样"}};
    EXPECT_EQ((std::vector<std::string>{"第一句字幕", "第二句话来了", "第三句不一样"}), ocr::stabilize_ocr_frames(three));

    Frames two_of_three{{"频道名称", "春眠不觉晓处处"}, {"频道名称", "闻啼鸟夜来风雨"}, {"花落知多少了吗"}};
    EXPECT_EQ((std::vector<std::string>{"频道名称\n春眠不觉晓处处", "频道名称\n闻啼鸟夜来风雨", "花落知多少了吗"}),
              ocr::stabilize_ocr_frames(two_of_three));

    std::vector<std::string> const distinct{"一二三四", "五六七八", "九十百千", "春夏秋冬", "东南西北",
                                            "甲乙丙丁", "赤橙黄绿", "青蓝紫白", "金木水火", "日月星辰"};
    for (std::size_t present : {7u, 6u})
    {
        SCOPED_TRACE(present);
        Frames frames;
        for (std::size_t i = 0; i < 10; ++i)
        {
            frames.push_back({distinct[i]});
            if (i < present)
            {
                frames.back().push_back("角标水印");
            }
        }
        auto const out = ocr::stabilize_ocr_frames(frames);
        bool const kept = std::any_of(out.begin(), out.end(), [](auto const& t) { return t.find("角标水印") != std::string::npos; });
        EXPECT_EQ(present == 6, kept);
    }
}

TEST(OcrGrouping, MergesRepeatsAndDropsNoise)
{
    // Consecutive readings of one subtitle merge; a one-frame reading is noise from 20 frames on.
    for (std::size_t frames_total : {19u, 20u})
    {
        SCOPED_TRACE(frames_total);
        Frames frames(frames_total);
        for (std::size_t i = 0; i < 6; ++i)
        {
            frames[i] = {i == 2 ? "今天天气真不错呀" : "今天天气真不错啊"};
        }
        frames[8] = {"突然出现一次"};
        for (std::size_t i = 12; i < 18; ++i)
        {
            frames[i] = {"我们出去走走吧"};
        }
        auto const out = ocr::stabilize_ocr_frames(frames);
        std::vector<std::string> expected{"今天天气真不错啊"};
        if (frames_total == 19)
        {
            expected.push_back("突然出现一次");
        }
        expected.push_back("我们出去走走吧");
        EXPECT_EQ(expected, out);
    }
    // A subtitle that comes back after others is dropped as a repeat.
    EXPECT_EQ((std::vector<std::string>{"第一句字幕内容", "第二句完全不同"}),
              ocr::stabilize_ocr_frames({{"第一句字幕内容"}, {"第二句完全不同"}, {"第一句字幕内容"}}));
}

TEST(OcrGrouping, PartialReadingsAreDropped)
{
    EXPECT_EQ((std::vector<std::string>{"你好世界朋友"}),
              ocr::stabilize_ocr_frames({{"你好"}, {"你好世界朋友"}}));
    // Seven meaningful characters are never a fragment.
    EXPECT_EQ((std::vector<std::string>{"一二三四五六七", "一二三四五六七八九十百千万亿"}),
              ocr::stabilize_ocr_frames({{"一二三四五六七"}, {"一二三四五六七八九十百千万亿"}}));
    // Judged against the list before removals: only the next two texts count.
    EXPECT_EQ((std::vector<std::string>{"你好", "春夏秋冬", "东南西北", "你好世界朋友"}),
              ocr::stabilize_ocr_frames({{"你好"}, {"春夏秋冬"}, {"东南西北"}, {"你好世界朋友"}}));
}

// Read from a three-line subtitle over a moving fractal: its last frames kept only the third line.
TEST(OcrGrouping, TheLastLinesOfASubtitleAloneAreNotANewSubtitle)
{
    Frames frames;
    for (int i = 0; i < 5; ++i)
    {
        frames.push_back({"三个小技巧分享", "天气越来越冷了", "我们下期再见"});
    }
    for (int i = 0; i < 4; ++i)
    {
        frames.push_back({"我们下期再见"});
    }
    for (int i = 0; i < 5; ++i)
    {
        frames.push_back({"跟着我做第1步"});
    }
    EXPECT_EQ((std::vector<std::string>{"三个小技巧分享\n天气越来越冷了\n我们下期再见", "跟着我做第1步"}),
              ocr::stabilize_ocr_frames(frames));
    // Only the two newest kept texts count: part of an older one is a subtitle of its own.
    EXPECT_EQ((std::vector<std::string>{"第一句字幕内容很长", "第二句完全不同", "第三句又不一样", "字幕内容很长"}),
              ocr::stabilize_ocr_frames({{"第一句字幕内容很长"}, {"第二句完全不同"}, {"第三句又不一样"}, {"字幕内容很长"}}));
}

// Entries of a two-line subtitle over a moving fractal, as the frames of one clip accepted them: in its
// first frames the second line was read as noise, so those frames hold the first line alone; in its last
// ones the first line is gone or misread. A subtitle's lines lost in some frames are never a subtitle of
// their own, before or after the whole one; a subtitle whose line only resembles one of the next stays.
TEST(OcrGrouping, LinesOfASubtitleReadWithoutTheOthersAreNotASubtitleOfTheirOwn)
{
    Frames const clip{{},
                      {"关注我看更多PP", "周五晚上"},
                      {"关注我看更多", "周五晚上见面"},
                      {"周五晚上见面"},
                      {"关注我看更多"},
                      {"关注我看更芝oe", "周五晚上见面AOE"},
                      {"关注我看更多", "周五晚上见面"},
                      {"关注我看更多", "周五晚上见面"},
                      {"关注我看更区"},
                      {"关注我看更多", "周五晚上见面d"},
                      {"关注我看更多"},
                      {},
                      {},
                      {"给大家推荐5术书"},
                      {"给大家推荐5本"},
                      {"给大家推荐5本"},
                      {"给大家推荐5本", "记得点赞关注收藏"},
                      {"给大家推荐5本", "记得点赞关注收茂"},
                      {"给大家推荐5本", "记得点赞关注收藏"},
                      {"给大家推荐5本", "记得点赞关注收藏"},
                      {"记得点赞关注收藏"},
                      {"记得点赞关注收茂"},
                      {}};
    EXPECT_EQ((std::vector<std::string>{"关注我看更多\n周五晚上见面", "给大家推荐5本\n记得点赞关注收藏"}), ocr::stabilize_ocr_frames(clip));

    struct Row
    {
        char const* name;
        Frames frames;
        std::vector<std::string> expected;
    } const rows[] = {
        {"the first line before the whole",
         {{"给大家推荐5本"}, {"给大家推荐5本", "记得点赞关注收藏"}},
         {"给大家推荐5本\n记得点赞关注收藏"}},
        {"the last line, misread, after the whole",
         {{"给大家推荐5本", "记得点赞关注收藏"}, {"记得点赞关注收茂"}},
         {"给大家推荐5本\n记得点赞关注收藏"}},
        {"the middle one of three lines before the whole",
         {{"天气越来越冷了"}, {"三个小技巧分享", "天气越来越冷了", "我们下期再见"}},
         {"三个小技巧分享\n天气越来越冷了\n我们下期再见"}},
        {"a subtitle whose line is only like a line of the next",
         {{"今天天气真好"}, {"今天天气很热啊", "我们出去走走吧"}},
         {"今天天气真好", "今天天气很热啊\n我们出去走走吧"}},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.expected, ocr::stabilize_ocr_frames(row.frames));
    }
}

} // namespace
