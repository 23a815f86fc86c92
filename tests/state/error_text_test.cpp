/*
 * Pins how error values become one short text for display: blank text and web pages are replaced
 * by fixed sentences, whitespace is collapsed and long text is cut.
 */
#include "state/error_text.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace
{

TEST(ErrorText, ConciseSentence)
{
    struct Row
    {
        std::string text;
        std::string expected;
    };
    // Whitespace includes line breaks and the full-width space. Page markup is also found in upper
    // case and after other text, but a body tag counts only together with its closing tag, so the
    // last row passes unchanged.
    Row const rows[] = {
        {"", "操作失败，请稍后重试。"},
        {" \n\t　", "操作失败，请稍后重试。"},
        {"  下载   失败\n\n原因：超时  ", "下载 失败 原因：超时"},
        {"<HTML><head></head></html>", "操作失败：服务返回了网页错误，请稍后重试。"},
        {"error <!DOCTYPE html>", "操作失败：服务返回了网页错误，请稍后重试。"},
        {"<BODY>x</BODY>", "操作失败：服务返回了网页错误，请稍后重试。"},
        {"<body> only opening", "<body> only opening"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(row.expected, state::concise_runtime_error(row.text));
    }
}

TEST(ErrorText, ConciseSentenceKeeps320Characters)
{
    // The limit counts characters, ellipsis included: 319 letters plus the mark make 320, although
    // that is 322 bytes in UTF-8.
    std::string expected(319, 'x');
    expected += "…";
    EXPECT_EQ(expected, state::concise_runtime_error(std::string(400, 'x')));
}

TEST(ErrorText, DisplayErrorFormatsEachKindThenShortensIt)
{
    EXPECT_EQ("保存 状态 失败", state::display_error(std::string_view("保存  状态  失败")));
    EXPECT_EQ("No such file or directory (os error 2)",
              state::display_error(std::error_code(ENOENT, std::system_category())));
    EXPECT_EQ("状态锁已损坏", state::display_error(make_error(ErrorKind::BrokenLock, "状态锁已损坏")));
    EXPECT_EQ("second time provided was later than self", state::display_error(state::ClockWentBackwardsText));
}

} // namespace
