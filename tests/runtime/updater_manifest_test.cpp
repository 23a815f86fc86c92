// The update endpoint, the manifest's number rule, the nine validation checks and the server's answer.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/updater.hpp"

namespace
{

std::string outcome(Result<std::string> const& result)
{
    return result ? *result : "!" + result.error().message;
}

TEST(UpdaterEndpoint, FirstCandidateDecides)
{
    std::string const path = "/updates/movuna/stable/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D";
    struct Row
    {
        std::string setting;
        std::string architecture;
        std::string expected; // "!" and the failure text
    };
    std::vector<Row> const rows = {
        {"", "x86_64", "https://updates.movuna.app" + path},
        {"  ", "amd64", "https://updates.movuna.app" + path},
        {"https://u.example/api/", " X64 ", "https://u.example/api" + path},
        {"https://u.example:8443/admin", "arm64", "https://u.example:8443" + path},
        {"bare-host\nhttps://u.example", "AArch64", "https://u.example" + path},
        {"http://u.example, https://updates.movuna.app", "x86_64", "!在线更新只允许 HTTPS 控制中心地址"},
        {"http://192.168.1.10:39100", "x86_64", "!在线更新只允许 HTTPS 控制中心地址"},
        {"https://u.example", "riscv64", "!当前架构 riscv64 无法对应到更新器的架构名称"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.setting + " / " + row.architecture);
        EXPECT_EQ(row.expected, outcome(updater::update_endpoint(row.setting, row.architecture)));
    }
}

TEST(UpdaterEndpoint, FillsRawAndEncodedPlaceholders)
{
    EXPECT_EQ("https://u.example/updates/movuna/stable/linux/x86_64/1.2.3",
              updater::fill_endpoint("https://u.example/updates/movuna/stable/%7B%7Btarget%7D%7D/{{arch}}/"
                                     "%7B%7Bcurrent_version%7D%7D",
                                     "linux", "x86_64", "1.2.3"));
}

TEST(UpdaterManifest, NumberRule)
{
    struct Row
    {
        std::string json;
        std::optional<std::uint64_t> expected;
    };
    std::vector<Row> const rows = {
        {"7", 7},
        {"0", 0},
        {"18446744073709551615", UINT64_MAX},
        {R"(" +42 ")", 42},
        {R"("0042")", 42},
        {R"("18446744073709551615")", UINT64_MAX},
        {R"("18446744073709551616")", std::nullopt},
        {"-1", std::nullopt},
        {"5.0", std::nullopt},
        {"5e2", std::nullopt},
        {R"("5.0")", std::nullopt},
        {R"("-5")", std::nullopt},
        {R"("+")", std::nullopt},
        {R"("++5")", std::nullopt},
        {R"("5 6")", std::nullopt},
        {R"("")", std::nullopt},
        {"true", std::nullopt},
        {"null", std::nullopt},
        {"[5]", std::nullopt},
        {R"({"n":5})", std::nullopt},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.json);
        json::Value const manifest = json::Value::parse(R"({"k":)" + row.json + "}");
        EXPECT_EQ(row.expected, updater::manifest_u64(manifest, "k"));
    }
    EXPECT_EQ(std::nullopt, updater::manifest_u64(json::Value::parse("{}"), "k"));
}

updater::UpdateOffer good_offer()
{
    updater::UpdateOffer offer;
    offer.version = "1.1.0";
    offer.url = "https://u.example/movuna";
    offer.signature = "c2lnbmF0dXJl";
    offer.manifest = json::Value::parse(
        R"({"buildNumber":6,"sha256":" ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789 ","size":"+1024","displayVersion":" 1.1 "})");
    return offer;
}

TEST(UpdaterManifest, ChecksInOrderWithTheirTexts)
{
    using Change = std::function<void(updater::UpdateOffer&)>;
    auto key = [](std::string name, std::string value_json) -> Change
    { return [=](updater::UpdateOffer& o) { o.manifest[name] = json::Value::parse(value_json); }; };
    auto drop = [](std::string name) -> Change { return [=](updater::UpdateOffer& o) { o.manifest.erase(name); }; };
    struct Row
    {
        std::string name;
        std::vector<Change> changes;
        std::string expected;
        std::string program = "1.0.0";
    };
    std::string const sha_text = "控制中心 manifest 缺少有效 SHA-256，已拒绝下载";
    std::string const size_text = "控制中心 manifest 缺少有效安装包大小，已拒绝下载";
    std::string const build_text = "控制中心 manifest 缺少有效 buildNumber，已拒绝更新";
    std::string const display_text = "控制中心 manifest 缺少有效 displayVersion，已拒绝更新";
    std::vector<Row> const rows = {
        {"plain http before a missing signature",
         {[](auto& o) { o.url = "http://u.example/p"; }, [](auto& o) { o.signature = " "; }},
         "更新安装包地址不是 HTTPS，已拒绝下载"},
        {"no signature", {[](auto& o) { o.signature = " \n"; }}, "控制中心 manifest 缺少更新包签名，已拒绝下载"},
        {"program version", {}, "当前软件版本号不是有效 SemVer，已停止更新", "dev"},
        {"offer version", {[](auto& o) { o.version = "v1.1"; }}, "控制中心 manifest 版本号不是有效 SemVer，已拒绝更新"},
        {"same version", {[](auto& o) { o.version = "1.0.0"; }}, "更新版本 1.0.0 不高于当前版本 1.0.0，已拒绝降级或重复安装"},
        {"older version", {[](auto& o) { o.version = "0.9.9"; }}, "更新版本 0.9.9 不高于当前版本 1.0.0，已拒绝降级或重复安装"},
        {"build metadata passes check 5, build number decides",
         {[](auto& o) { o.version = "1.0.0+7"; }, key("buildNumber", "5")},
         "更新构建号 5 不高于当前构建号 5，已拒绝安装"},
        {"build number absent", {drop("buildNumber")}, build_text},
        {"build number 0", {key("buildNumber", "0")}, build_text},
        {"build number negative", {key("buildNumber", "-6")}, build_text},
        {"build number fraction", {key("buildNumber", "6.5")}, build_text},
        {"build number decimal text", {key("buildNumber", R"("6.0")")}, build_text},
        {"build number lower", {key("buildNumber", "4")}, "更新构建号 4 不高于当前构建号 5，已拒绝安装"},
        {"sha256 63 digits", {key("sha256", R"(")" + std::string(63, 'a') + R"(")")}, sha_text},
        {"sha256 65 digits", {key("sha256", R"(")" + std::string(65, 'a') + R"(")")}, sha_text},
        {"sha256 non-hex", {key("sha256", R"(")" + std::string(63, 'a') + R"(g")")}, sha_text},
        {"sha256 a number", {key("sha256", "1")}, sha_text},
        {"size absent", {drop("size")}, size_text},
        {"size 0", {key("size", "0")}, size_text},
        {"size fraction", {key("size", "10.5")}, size_text},
        {"display version empty", {key("displayVersion", R"("")")}, display_text},
        {"display version leading dot", {key("displayVersion", R"(".1")")}, display_text},
        {"display version trailing dot", {key("displayVersion", R"("1.")")}, display_text},
        {"display version double dot", {key("displayVersion", R"("1..2")")}, display_text},
        {"display version letter prefix", {key("displayVersion", R"("v1.2")")}, display_text},
        {"display version pre-release", {key("displayVersion", R"("1.2.0-beta")")}, display_text},
        {"display version a number", {key("displayVersion", "1")}, display_text},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        updater::UpdateOffer offer = good_offer();
        for (auto const& change : row.changes)
        {
            change(offer);
        }
        auto const result = updater::validate_update_manifest(offer, row.program, 5);
        ASSERT_FALSE(result);
        EXPECT_EQ(row.expected, result.error().message);
    }
}

TEST(UpdaterManifest, AcceptedValuesAreNormalised)
{
    for (std::string const display : {"7", "1.2", "10.20.30"})
    {
        SCOPED_TRACE(display);
        updater::UpdateOffer offer = good_offer();
        offer.manifest["displayVersion"] = display;
        offer.manifest["buildNumber"] = " +6 ";
        auto const result = updater::validate_update_manifest(offer, "1.0.0", 5);
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(display, result->display_version);
        EXPECT_EQ("abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789", result->sha256);
        EXPECT_EQ(1024u, result->size);
        EXPECT_EQ(6u, result->build_number);
    }
    updater::UpdateOffer metadata = good_offer();
    metadata.version = "1.0.0+7";
    EXPECT_TRUE(updater::validate_update_manifest(metadata, "1.0.0", 5));
}

TEST(UpdaterManifest, ServerAnswers)
{
    std::string const manifest =
        R"({"version":"1.1.0","notes":"修复","platforms":{"linux-x86_64":{"url":"https://u.example/p","signature":"sig"},)"
        R"("darwin-aarch64":{"url":"https://u.example/m","signature":"other"}},"buildNumber":6})";
    auto const offer = updater::read_update_answer(200, manifest, "linux-x86_64");
    ASSERT_TRUE(offer) << offer.error().message;
    ASSERT_TRUE(offer->has_value());
    EXPECT_EQ("1.1.0", (*offer)->version);
    EXPECT_EQ(std::optional<std::string>("修复"), (*offer)->notes);
    EXPECT_EQ("https://u.example/p", (*offer)->url);
    EXPECT_EQ("sig", (*offer)->signature);
    EXPECT_EQ(6, (*offer)->manifest.at("buildNumber").get<int>());

    auto const none = updater::read_update_answer(204, "", "linux-x86_64");
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());

    std::string const deep = std::string(200, '[') + std::string(200, ']');
    struct Row
    {
        long status;
        std::string body;
        std::string expected;
    };
    std::vector<Row> const rows = {
        {500, manifest, "更新服务返回 HTTP 500"},
        {404, "", "更新服务返回 HTTP 404"},
        {200, "not json", "更新服务返回的 manifest 不是有效的 JSON 对象"},
        {200, deep, "更新服务返回的 manifest 不是有效的 JSON 对象"},
        {200, R"({"platforms":{}})", "更新服务返回的 manifest 缺少 version"},
        {200, R"({"version":"1.1.0","platforms":{"windows-x86_64":{}}})",
         "更新服务返回的 manifest 没有本机平台 linux-x86_64 的安装包"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.body);
        auto const refused = updater::read_update_answer(row.status, row.body, "linux-x86_64");
        ASSERT_FALSE(refused);
        EXPECT_EQ(row.expected, refused.error().message);
    }
}

} // namespace
