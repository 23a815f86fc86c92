#include "base/result.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

TEST(Result, CarriesValueOrErrorUnchanged)
{
    Result<std::string> ok{std::string("值")};
    ASSERT_TRUE(ok);
    EXPECT_EQ("值", *ok);

    Result<std::string> bad{make_error(ErrorKind::Invalid, "链接不能为空")};
    ASSERT_FALSE(bad);
    EXPECT_EQ(ErrorKind::Invalid, bad.error().kind);
    EXPECT_EQ("链接不能为空", bad.error().message);

    Result<std::unique_ptr<int>> moved{std::make_unique<int>(7)};
    auto p = std::move(moved).value();
    EXPECT_EQ(7, *p);

    Result<void> done;
    EXPECT_TRUE(done);
    Result<void> failed{make_error(ErrorKind::Io, "写入失败")};
    ASSERT_FALSE(failed);
    EXPECT_EQ("写入失败", failed.error().message);
}
