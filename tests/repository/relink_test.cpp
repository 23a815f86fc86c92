#include "repository/relink.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace
{

TEST(Relink, NormalisesLocalPathInput)
{
    struct Row
    {
        std::string input;
        std::string expected;
    };
    std::vector<Row> const rows = {
        {"  file:///home/user/a%20b.mp4  ", "/home/user/a b.mp4"},
        {"file://localhost/home/user/x.mp4", "/home/user/x.mp4"},
        {"file://server/share/x.mp4", "file://server/share/x.mp4"},
        {"FILE:///home/user/x.mp4", "FILE:///home/user/x.mp4"},
        {" /home/user/x.mp4 ", "/home/user/x.mp4"},
        {"视频下载与文稿/a.mp4", "视频下载与文稿/a.mp4"},
        {"file:///%E8%A7%86%E9%A2%91/%E6%96%87.mp4", "/视频/文.mp4"},
        {"file:///tmp/a%2Fb", "/tmp/a/b"},
        {"file:///tmp/%FF", "/tmp/\xff"},
        {"file:///", "/"},
        {"file://", "/"},
        {"file:///tmp/x/../y", "/tmp/y"},
        {"file://[::1]/x", "file://[::1]/x"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.input);
        EXPECT_EQ(row.expected, repository::relink::normalize_local_path_input(row.input).string());
    }
}

} // namespace
