#include "runtime/control_center_routes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

TEST(ControlCenterRoutesTest, RouteTable)
{
    struct Row
    {
        std::string address;
        std::optional<std::string> expected;
    };
    std::vector<Row> const rows = {
        {"https://updates.example.com", "https://updates.example.com/"},
        {" HTTPS://Updates.Example.COM:443/ ", "https://updates.example.com/"},
        {"http://h.example:80/api/", "http://h.example/api"},
        {"http://h.example/admin", "http://h.example/"},
        {"http://h.example/admin/", "http://h.example/"},
        {"http://h.example/api/admin/", "http://h.example/api"},
        {"http://h.example/administrator", "http://h.example/istrator"},
        {"https://h.example/a/b?x=1#top", "https://h.example/a/b"},
        {"h.example", std::nullopt},
        {"https:///h.example", std::nullopt},
        {"https://", std::nullopt},
        {"ftp://h.example", std::nullopt},
        {"https://user@h.example", std::nullopt},
        {"https://:pw@h.example", std::nullopt},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.address);
        auto const route = control_center_routes::normalize_control_center_route(row.address);
        EXPECT_EQ(row.expected, route ? std::optional<std::string>(route->href()) : std::nullopt);
    }
}

TEST(ControlCenterRoutesTest, StoredForm)
{
    struct Row
    {
        std::string setting;
        std::string expected; // a failure is written as "!" and its text
    };
    std::vector<Row> const rows = {
        {"", "https://updates.movuna.app"},
        {" \u3000", "https://updates.movuna.app"},
        {"https://a.example\r\nhttp://b.example:39100;https://A.example:443/,ftp://c",
         "https://a.example/,http://b.example:39100/"},
        {"bare-host, ftp://x", "!控制中心地址必须包含有效的 http 或 https URL"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.setting);
        auto const stored = control_center_routes::normalize_control_center_configuration(row.setting);
        EXPECT_EQ(row.expected, stored ? *stored : "!" + stored.error().message);
    }
}

TEST(ControlCenterRoutesTest, CandidatesAppendTheBuiltInAddressesOnce)
{
    auto hrefs = [](std::string_view setting)
    {
        std::vector<std::string> out;
        for (auto const& route : control_center_routes::control_center_route_candidates(setting))
        {
            out.push_back(route.href());
        }
        return out;
    };
    std::vector<std::string> const builtin = {"https://updates.movuna.app/", "http://movuna-control.local:39100/",
                                              "http://192.168.1.10:39100/"};
    EXPECT_EQ(builtin, hrefs(""));
    EXPECT_EQ(builtin, hrefs("bare-host"));
    EXPECT_EQ((std::vector<std::string>{"https://a.example/api", "https://updates.movuna.app/",
                                        "http://movuna-control.local:39100/", "http://192.168.1.10:39100/"}),
              hrefs("https://a.example/api/; HTTPS://UPDATES.movuna.app:443"));
    EXPECT_EQ((std::vector<std::string>{"http://192.168.1.10:39100/", "https://updates.movuna.app/",
                                        "http://movuna-control.local:39100/"}),
              hrefs("http://192.168.1.10:39100/admin"));
}

} // namespace
