/*
 * Drives the ffmpeg and yt-dlp installers against a local HTTPS server and a temporary data
 * folder, then checks three things: the returned path or error text, the files in the bin folder,
 * and the requests the server recorded. A shared fixture fills one sources object, which the
 * installers read on each call, so a test sets up routes, manifest and folders first and calls the
 * installer last. Refusals are driven by tables whose rows alter one good setup and name the exact
 * message expected. A server's request log keeps growing between calls, so its counts are
 * cumulative within a test unless a row starts a server of its own.
 */
#include "runtime/toolchain.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_tool.hpp"
#include "support/https_server.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_downloads.hpp"

namespace
{
namespace fs = std::filesystem;
using test_support::HttpRoute;

// Passes on a reference, not a copy. Several tests keep the result as `auto const&`, so the string
// behind it has to outlive the call.
std::string const& debian_bytes(std::string const& name)
{
    return test_support::debian_program(name);
}

std::string sha256(std::string const& bytes)
{
    return test_support::sha256_hex(bytes);
}

// Debian's yt-dlp script padded with a comment to exactly `size` bytes; it still answers "--version".
std::string ytdlp_of_size(std::size_t size)
{
    std::string script = debian_bytes("yt-dlp");
    // The padding comment must start on a line of its own, or it would be glued to the script's
    // last statement.
    if (!script.ends_with('\n'))
    {
        script.push_back('\n');
    }
    script += "#";
    // The final newline takes the last byte, hence the minus one: a script of 100 bytes including
    // the "#" padded to 1,000 gets 899 fillers and the newline. `size` must exceed the script's
    // length here, since the unsigned subtraction would otherwise wrap to a huge count.
    script.append(size - script.size() - 1, 'x');
    script += "\n";
    return script;
}

// The names in a folder (files and folders), sorted.
std::set<std::string> names_in(fs::path const& folder)
{
    std::set<std::string> names;
    std::error_code error;
    // With the error code a folder that does not exist yields no entries instead of an exception,
    // so a missing folder and an empty one both give an empty set. The refusal tests rely on that
    // after removing the bin folder.
    for (auto const& entry : fs::directory_iterator(folder, error))
    {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// Holds one test's whole world. Member order matters: the certificate is written below `dir`, the
// server needs the certificate, and the sources point at the lock and call back into the fixture,
// so each is declared after what it uses and destroyed before it.
class ToolInstallTest : public ::testing::Test
{
  protected:
    ToolInstallTest()
    {
        // Cleared so that a packaged tool is found only where a test names its folder; otherwise
        // one could turn an expected refusal into a success.
        sources.packaged_folders = {};
        // The path is worked out at each call from `dir`, through the captured fixture pointer, so
        // the sources must not be used after the fixture is gone.
        sources.user_data_root = [this]() -> Result<fs::path> { return dir.path() / "data"; };
        // The servers here present this same certificate, which lets the installer's HTTPS checks
        // pass without any change to the system's certificates.
        sources.ca_file = certificate.certificate.string();
        sources.lock = &lock;
    }

    [[nodiscard]] fs::path bin() const { return dir.path() / "data" / "bin"; }

    // The addresses are those of the fixture's own server; a test that starts another one has to
    // rewrite each "url".
    [[nodiscard]] nlohmann::json manifest(std::string const& ffmpeg, std::string const& ffprobe) const
    {
        return test_support::ffmpeg_pair_manifest(server.url("/ffmpeg"), ffmpeg, server.url("/ffprobe"), ffprobe);
    }

    // Routes and manifest are built from the same bytes, so an unaltered setup passes both the
    // size and the digest check. A test that alters one side gets a mismatch.
    void serve_debian_pair()
    {
        server.routes().add("/ffmpeg", HttpRoute{200, "application/octet-stream", debian_bytes("ffmpeg")});
        server.routes().add("/ffprobe", HttpRoute{200, "application/octet-stream", debian_bytes("ffprobe")});
        sources.ffmpeg_manifest = manifest(debian_bytes("ffmpeg"), debian_bytes("ffprobe")).dump();
    }

    // An installed pair of stand-ins the download must replace or leave alone.
    void install_old_pair()
    {
        // These bytes differ from what the manifest describes, so the pair never counts as already
        // installed and each call goes on to the download.
        test_support::write_fake_tool(bin() / "ffmpeg", {"ffmpeg version old\n", "", 0});
        test_support::write_fake_tool(bin() / "ffprobe", {"ffprobe version old\n", "", 0});
    }

    test_support::TempDir dir;
    test_support::TestCertificate certificate = test_support::make_test_certificate(dir.path() / "tls");
    test_support::HttpsServer server{certificate};
    toolchain::InstallLock lock;
    toolchain::InstallSources sources;
};

// Three installs in a row on one server: the first replaces a pair that does not match, the second
// finds a match and fetches nothing, the third meets a symbolic link and fetches again. The
// request count therefore goes 2, 2, 4.
TEST_F(ToolInstallTest, TheVerifiedPairLandsInTheDataBinFolderAndAMatchingPairIsKept)
{
    serve_debian_pair();
    install_old_pair();
    auto installed = toolchain::install_ffmpeg(sources);
    ASSERT_TRUE(installed.has_value()) << installed.error().message;
    EXPECT_EQ(bin() / "ffmpeg", *installed);
    for (auto const* name : {"ffmpeg", "ffprobe"})
    {
        SCOPED_TRACE(name);
        EXPECT_EQ(debian_bytes(name), test_support::read_file(bin() / name));
        // The mask covers the set-user-ID, set-group-ID and sticky bits as well, so any of them
        // would fail the comparison along with a wrong read, write or run bit.
        EXPECT_EQ(fs::perms(0755), fs::status(bin() / name).permissions() & fs::perms::mask);
    }
    // Neither the staging nor the backup folder outlives the installation.
    EXPECT_EQ((std::set<std::string>{"ffmpeg", "ffprobe"}), names_in(bin()));
    // Order counts too: ffmpeg is requested before ffprobe, which is why a refusal of ffmpeg's
    // bytes can spare the second request.
    auto const received = server.routes().received();
    ASSERT_EQ(2u, received.size());
    EXPECT_EQ("/ffmpeg", received[0].target);
    EXPECT_EQ("/ffprobe", received[1].target);
    EXPECT_EQ("Movuna verified FFmpeg installer", received[0].header("User-Agent"));

    // The installed pair matches: nothing is fetched.
    auto again = toolchain::install_ffmpeg(sources);
    ASSERT_TRUE(again.has_value()) << again.error().message;
    EXPECT_EQ(2u, server.routes().requests().size());

    // A link to a file that would match is not an installed file: the pair is fetched anew.
    fs::rename(bin() / "ffmpeg", dir.path() / "ffmpeg-elsewhere");
    fs::create_symlink(dir.path() / "ffmpeg-elsewhere", bin() / "ffmpeg");
    auto relinked = toolchain::install_ffmpeg(sources);
    ASSERT_TRUE(relinked.has_value()) << relinked.error().message;
    // Only ffmpeg was a link, yet both files are fetched again: the two before plus two more. The
    // pair is kept or replaced as a unit.
    EXPECT_EQ(4u, server.routes().requests().size());
    // `symlink_status` looks at the entry itself. Plain `status` would follow a link to a regular
    // file and pass even if the link were still there.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(bin() / "ffmpeg")));
}

TEST_F(ToolInstallTest, ABodyWithoutADeclaredLengthIsTakenWhenSizeAndDigestMatch)
{
    serve_debian_pair();
    HttpRoute chunked{200, "application/octet-stream", debian_bytes("ffprobe")};
    // A chunked response carries no Content-Length, so there is no declared length to compare and
    // the installer has to judge by the bytes that arrive.
    chunked.chunked = true;
    chunked.chunk = 64 * 1024;
    server.routes().add("/ffprobe", chunked);
    auto installed = toolchain::install_ffmpeg(sources);
    ASSERT_TRUE(installed.has_value()) << installed.error().message;
    EXPECT_EQ(debian_bytes("ffprobe"), test_support::read_file(bin() / "ffprobe"));
}

// Each row spoils one good setup, then expects the exact message, the exact list of requests and
// an unchanged old pair. Rows fail at different stages, from the response header to the probe
// after the files were swapped in, so the last ones also prove that a finished swap is undone.
TEST_F(ToolInstallTest, EveryRefusedDownloadLeavesTheInstalledPairAsItWas)
{
    auto const& ffmpeg = debian_bytes("ffmpeg");
    auto const& ffprobe = debian_bytes("ffprobe");
    auto flipped = ffmpeg;
    // Flipping a single bit keeps the length the same, so the size check passes and only the
    // digest can tell the two apart.
    flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x01);
    // Answers its probe in the staging folder only, so it fails once it is in place.
    std::string const staging_only =
        "#!/bin/sh\ncase \"$0\" in */.ffmpeg-install-*) echo 'ffprobe version staged'; exit 0;; esac\nexit 1\n";
    struct Row
    {
        char const* name;
        std::function<void(test_support::HttpServer&, nlohmann::json&)> arrange;
        std::string expected;
        // The requests made: a refused ffmpeg ends the installation before ffprobe is fetched.
        std::vector<std::string> fetched;
    };
    std::vector<std::string> const only_ffmpeg{"GET /ffmpeg"};
    std::vector<std::string> const both{"GET /ffmpeg", "GET /ffprobe"};
    std::string const not_a_program = "not a program\n";
    // Follows the order of the manifest's "tools" array, ffmpeg at 0 and ffprobe at 1. Any other
    // name would silently land on ffprobe.
    auto const tool_index = [](std::string const& name) { return name == "ffmpeg" ? 0 : 1; };
    // Edits artifact 1 because that is the entry for the running platform: the manifest test below
    // erases it and gets the "platform not registered" refusal.
    auto const set_tool = [&](nlohmann::json& manifest, std::string const& name, char const* key, nlohmann::json value)
    { manifest["artifacts"][1]["tools"][tool_index(name)][key] = std::move(value); };
    // Serves `bytes` as the named tool, with a manifest entry that matches them.
    auto const serve = [&](test_support::HttpServer& s, nlohmann::json& m, std::string const& name, std::string const& bytes)
    {
        s.add("/" + name, HttpRoute{200, "application/octet-stream", bytes});
        // Digest and size must both follow the new bytes. With either left as it was, the row
        // would stop at the integrity check and never reach the probe it is meant to fail.
        set_tool(m, name, "sha256", sha256(bytes));
        set_tool(m, name, "bytes", bytes.size());
    };
    std::vector<Row> const rows{
        {"declared length one byte too long",
         [&](test_support::HttpServer& s, nlohmann::json&)
         {
             HttpRoute route{200, "application/octet-stream", ffmpeg};
             // Only the header is wrong; the body is intact. For a 100-byte file the manifest says
             // 100 and the header 101, and the message gives them in that order.
             route.content_length = std::to_string(ffmpeg.size() + 1);
             s.add("/ffmpeg", route);
         },
         "ffmpeg Content-Length 不匹配：预期 " + std::to_string(ffmpeg.size()) + "，实际 " +
             std::to_string(ffmpeg.size() + 1),
         only_ffmpeg},
        {"body longer than the manifest's size",
         [&](test_support::HttpServer& s, nlohmann::json&)
         {
             // Sent chunked so that no declared length can give the surplus away beforehand; the
             // excess shows only once the received bytes pass the manifest's size.
             HttpRoute route{200, "application/octet-stream", ffprobe + std::string(4096, 'x')};
             route.chunked = true;
             route.chunk = 64 * 1024;
             s.add("/ffprobe", route);
         },
         "ffprobe 下载内容超过固定大小",
         both},
        {"one wrong byte",
         [&](test_support::HttpServer& s, nlohmann::json&)
         { s.add("/ffmpeg", HttpRoute{200, "application/octet-stream", flipped}); },
         "ffmpeg 完整性校验失败：bytes=" + std::to_string(ffmpeg.size()) + ", sha256=" + sha256(flipped),
         only_ffmpeg},
        {"digest written in capitals",
         [&](test_support::HttpServer&, nlohmann::json& m)
         {
             std::string upper = sha256(ffmpeg);
             // The lambda takes `unsigned char` because `std::toupper` is undefined for negative
             // values. The bytes served are the right ones, so this row pins down that the digest
             // comparison is case-sensitive: the message shows the same digest in small letters.
             std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
             set_tool(m, "ffmpeg", "sha256", upper);
         },
         "ffmpeg 完整性校验失败：bytes=" + std::to_string(ffmpeg.size()) + ", sha256=" + sha256(ffmpeg),
         only_ffmpeg},
        {"server error", [&](test_support::HttpServer& s, nlohmann::json&)
         { s.add("/ffprobe", HttpRoute{500, "text/plain", "broken"}); },
         "下载 ffprobe 失败：HTTP 500",
         both},
        {"a file this computer cannot run",
         [&](test_support::HttpServer& s, nlohmann::json& m)
         {
             // Size and digest match, so the refusal comes from trying to run the file. Unlike a
             // wrong digest, this does not keep ffprobe from being requested, hence both entries
             // in `fetched`.
             serve(s, m, "ffmpeg", not_a_program);
         },
         "ffmpeg 已通过哈希校验，但当前平台无法运行该架构的二进制",
         both},
        {"ffprobe failing its probe after the swap",
         [&](test_support::HttpServer& s, nlohmann::json& m)
         {
             // The script's "$0" is the path it was started by. Under a `.ffmpeg-install-` folder
             // it prints a version and exits 0; as `ffprobe` in the bin folder it matches no
             // pattern and exits 1, so the first probe passes and the one after the swap fails.
             serve(s, m, "ffprobe", staging_only);
         },
         "ffprobe 安装后运行探测失败",
         both},
        {"ffprobe this computer cannot run",
         [&](test_support::HttpServer& s, nlohmann::json& m)
         {
             serve(s, m, "ffprobe", not_a_program);
         },
         "ffprobe 已通过哈希校验，但当前平台无法运行该架构的二进制",
         both},
        // Checks of the two files overlap in time; ffmpeg's failure is still the one reported.
        {"an unrunnable ffmpeg and an ffprobe the server fails",
         [&](test_support::HttpServer& s, nlohmann::json& m)
         {
             serve(s, m, "ffmpeg", not_a_program);
             s.add("/ffprobe", HttpRoute{500, "text/plain", "broken"});
         },
         "ffmpeg 已通过哈希校验，但当前平台无法运行该架构的二进制",
         both},
        {"an unrunnable ffmpeg and an ffprobe of another digest",
         [&](test_support::HttpServer& s, nlohmann::json& m)
         {
             serve(s, m, "ffmpeg", not_a_program);
             // A well-formed digest that belongs to other bytes, so the manifest itself is
             // accepted and ffprobe fails only at the integrity check.
             set_tool(m, "ffprobe", "sha256", sha256(flipped));
         },
         "ffmpeg 已通过哈希校验，但当前平台无法运行该架构的二进制",
         both},
        {"both failing their probes after the swap",
         [&](test_support::HttpServer& s, nlohmann::json& m)
         {
             for (char const* name : {"ffmpeg", "ffprobe"})
             {
                 serve(s, m, name, staging_only);
             }
         },
         "ffmpeg 安装后运行探测失败",
         both},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        // A new server for each row starts with an empty request log and none of the earlier rows'
        // routes. It uses the fixture's certificate, so `ca_file` still fits.
        test_support::HttpsServer served{certificate};
        served.routes().add("/ffmpeg", HttpRoute{200, "application/octet-stream", ffmpeg});
        served.routes().add("/ffprobe", HttpRoute{200, "application/octet-stream", ffprobe});
        auto manifest_json = manifest(ffmpeg, ffprobe);
        // `manifest` wrote the fixture server's addresses; without this the installer would go to
        // that server, where this test has added no routes.
        for (auto* tool : {&manifest_json["artifacts"][1]["tools"][0], &manifest_json["artifacts"][1]["tools"][1]})
        {
            (*tool)["url"] = served.url("/" + (*tool)["name"].get<std::string>());
        }
        // Must come after the default routes and addresses, which it overrides, and before the
        // dump, or its manifest edits would not reach the installer.
        row.arrange(served.routes(), manifest_json);
        sources.ffmpeg_manifest = manifest_json.dump();
        // Written anew for each row, so a row that damaged the pair cannot pass its damage on to
        // the next comparison.
        install_old_pair();
        auto const old_ffmpeg = test_support::read_file(bin() / "ffmpeg");
        auto const old_ffprobe = test_support::read_file(bin() / "ffprobe");

        auto installed = toolchain::install_ffmpeg(sources);
        ASSERT_FALSE(installed.has_value());
        EXPECT_EQ(row.expected, installed.error().message);
        EXPECT_EQ(row.fetched, served.routes().requests());
        EXPECT_EQ(old_ffmpeg, test_support::read_file(bin() / "ffmpeg"));
        EXPECT_EQ(old_ffprobe, test_support::read_file(bin() / "ffprobe"));
        // Exactly the two names: a staging or backup folder left behind by a failed install would
        // show up here.
        EXPECT_EQ((std::set<std::string>{"ffmpeg", "ffprobe"}), names_in(bin()));
    }
}

// Each row breaks the manifest in one way while the server stands ready with good files, so an
// install that skipped the manifest check would succeed and be noticed.
TEST_F(ToolInstallTest, AManifestThatCannotBeTrustedDownloadsNothing)
{
    serve_debian_pair();
    auto const good = manifest(debian_bytes("ffmpeg"), debian_bytes("ffprobe"));
    struct Row
    {
        char const* name;
        std::function<void(nlohmann::json&)> change;
        std::string expected; // a prefix when it ends in "："
    };
    // Returns a reference, so an edit through it changes the row's own manifest copy. The explicit
    // return type is needed; plain `auto` deduction would return a copy and lose the edit.
    auto tools = [](nlohmann::json& m) -> nlohmann::json& { return m["artifacts"][1]["tools"]; };
    // With both tools gone the message names ffmpeg, the first one looked for. The last two rows
    // expect only a prefix, since further text follows the colon.
    std::vector<Row> const rows{
        {"no platform of this build",
         [](nlohmann::json& m) { m["artifacts"].erase(1); },
         "FFmpeg 7.1 (test-1) 未登记当前平台 " + std::string(toolchain::platform_os_name()) + "/" +
             std::string(toolchain::platform_arch_name()) + "；为避免未校验下载，自动修复已拒绝"},
        {"no ffprobe", [&](nlohmann::json& m) { tools(m).erase(1); }, "FFmpeg 供应链清单缺少 ffprobe"},
        {"neither tool", [&](nlohmann::json& m) { tools(m) = nlohmann::json::array(); }, "FFmpeg 供应链清单缺少 ffmpeg"},
        {"file name with a folder", [&](nlohmann::json& m) { tools(m)[0]["fileName"] = "sub/ffmpeg"; },
         "FFmpeg 供应链清单包含不安全或无效字段"},
        {"file name ..", [&](nlohmann::json& m) { tools(m)[1]["fileName"] = ".."; },
         "FFmpeg 供应链清单包含不安全或无效字段"},
        {"empty file name", [&](nlohmann::json& m) { tools(m)[1]["fileName"] = ""; },
         "FFmpeg 供应链清单包含不安全或无效字段"},
        {"short digest", [&](nlohmann::json& m) { tools(m)[0]["sha256"] = std::string(63, 'a'); },
         "FFmpeg 供应链清单包含不安全或无效字段"},
        {"size missing", [&](nlohmann::json& m) { tools(m)[0].erase("bytes"); }, "FFmpeg 供应链清单无效："},
        {"not JSON", [](nlohmann::json& m) { m = "{"; }, "FFmpeg 供应链清单无效："},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        auto changed = good;
        row.change(changed);
        // The "not JSON" row turns the manifest into a JSON string holding `{`. Dumping it would
        // add quotes and make it valid JSON again, so the raw text is taken instead.
        sources.ffmpeg_manifest = changed.is_string() ? changed.get<std::string>() : changed.dump();
        auto installed = toolchain::install_ffmpeg(sources);
        ASSERT_FALSE(installed.has_value());
        if (row.expected.ends_with("："))
        {
            EXPECT_TRUE(installed.error().message.starts_with(row.expected)) << installed.error().message;
        }
        else
        {
            EXPECT_EQ(row.expected, installed.error().message);
        }
        EXPECT_FALSE(fs::exists(bin() / "ffmpeg"));
    }
    // One check after the loop covers all rows, because they share the fixture's server and its
    // log is never reset.
    EXPECT_TRUE(server.routes().requests().empty());
}

// Expects the built-in manifest to have no entry for the platform the test runs on, and a runnable
// ffmpeg and ffprobe in /usr/bin. It walks through three cases: no folders at all, a packaged
// folder that has the pair, and folders that have nothing.
TEST_F(ToolInstallTest, WithoutABuildForThisPlatformThePackagedPairServesWhereItIs)
{
    sources.ffmpeg_manifest = std::string(toolchain::built_in_ffmpeg_manifest());
    auto const refusal = "FFmpeg 7.1.1 (static-7.1.1) 未登记当前平台 " + std::string(toolchain::platform_os_name()) +
                         "/" + std::string(toolchain::platform_arch_name()) + "；为避免未校验下载，自动修复已拒绝";
    auto alone = toolchain::install_ffmpeg(sources);
    ASSERT_FALSE(alone.has_value());
    EXPECT_EQ(refusal, alone.error().message);

    sources.tools_folders = {dir.path() / "own"};
    // The first folder does not exist, so the search has to move on to the second instead of
    // stopping at the first miss.
    sources.packaged_folders = {dir.path() / "empty", "/usr/bin"};
    auto packaged = toolchain::install_ffmpeg(sources);
    ASSERT_TRUE(packaged.has_value()) << packaged.error().message;
    // The result is the packaged path itself, not one in the bin folder, so callers cannot assume
    // that the returned file lies under the data root.
    EXPECT_EQ(fs::path("/usr/bin/ffmpeg"), *packaged);
    EXPECT_FALSE(fs::exists(bin() / "ffmpeg")); // used where it is

    sources.packaged_folders = {dir.path() / "empty"};
    auto none = toolchain::install_ffmpeg(sources);
    ASSERT_FALSE(none.has_value());
    // The original refusal stays in front, followed by one entry for each folder tried: the
    // application's own folders first, then the packaged ones. Only ffmpeg is named, as the search
    // for the pair already fails there.
    EXPECT_EQ(refusal + "\n\n内置 ffmpeg/ffprobe 兜底也不可用：未找到内置工具：" +
                  (dir.path() / "own" / "ffmpeg").string() + "；未找到内置工具：" +
                  (dir.path() / "empty" / "ffmpeg").string(),
              none.error().message);
}

TEST_F(ToolInstallTest, TheApplicationsOwnPairIsCopiedBeforeAnyDownload)
{
    serve_debian_pair();
    auto const own = dir.path() / "own";
    test_support::write_fake_tool(own / "ffmpeg", {"ffmpeg version own\n", "", 0});
    sources.tools_folders = {own};

    // Only ffmpeg of its own: it is copied, the ffprobe copy fails, and the verified pair replaces it.
    auto downloaded = toolchain::install_ffmpeg(sources);
    ASSERT_TRUE(downloaded.has_value()) << downloaded.error().message;
    EXPECT_EQ(debian_bytes("ffmpeg"), test_support::read_file(bin() / "ffmpeg"));
    EXPECT_EQ(2u, server.routes().requests().size());

    test_support::write_fake_tool(own / "ffprobe", {"ffprobe version own\n", "", 0});
    // The bin folder now holds the verified pair that matches the manifest, and still the
    // application's own pair replaces it: the own folders are tried before the installed files are
    // compared. The request count stays at 2.
    auto copied = toolchain::install_ffmpeg(sources);
    ASSERT_TRUE(copied.has_value()) << copied.error().message;
    EXPECT_EQ(bin() / "ffmpeg", *copied);
    EXPECT_EQ(test_support::read_file(own / "ffmpeg"), test_support::read_file(bin() / "ffmpeg"));
    EXPECT_EQ(test_support::read_file(own / "ffprobe"), test_support::read_file(bin() / "ffprobe"));
    EXPECT_EQ(2u, server.routes().requests().size());
}

// Uses a 12,000,000-byte script, intact as a plain and as a chunked response, then with one byte
// altered close to its end. The last row would pass wrongly if the digest left out the tail of the
// file.
TEST_F(ToolInstallTest, AFileOfManyMegabytesIsHashedWholeWhileItArrives)
{
    // Several write-back steps long, so the digest is read back while the transfer still runs.
    std::string script = "#!/bin/sh\necho 'ffmpeg version large'\nexit 0\n#";
    // The script so far ends in "#", so the filler is a comment and the file still runs. As in
    // `ytdlp_of_size`, one byte is kept for the newline.
    script.append(12'000'000 - script.size() - 1, 'x');
    script += "\n";
    auto changed_near_end = script;
    // The last byte is the newline, so this is the last filler character. The length stays
    // 12,000,000 and the size check cannot catch the change.
    changed_near_end[changed_near_end.size() - 2] = 'y';
    auto const& ffprobe = debian_bytes("ffprobe");
    struct Row
    {
        char const* name;
        // A reference, to avoid copying megabytes for each row; the two strings are declared
        // before the table and so outlive it.
        std::string const& served;
        bool chunked;
        std::string expected; // empty: installed
    };
    std::vector<Row> const rows{
        {"intact", script, false, ""},
        {"intact, in small chunks", script, true, ""},
        {"one byte changed near the end", changed_near_end, false,
         "ffmpeg 完整性校验失败：bytes=" + std::to_string(script.size()) + ", sha256=" + sha256(changed_near_end)},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        std::error_code ignored;
        // The second row serves the same bytes as the first. With the earlier pair still in place
        // it would count as matching, and the chunked transfer would never run.
        fs::remove_all(bin(), ignored);
        HttpRoute route{200, "application/octet-stream", row.served};
        route.chunked = row.chunked;
        route.chunk = 64 * 1024;
        server.routes().add("/ffmpeg", route);
        server.routes().add("/ffprobe", HttpRoute{200, "application/octet-stream", ffprobe});
        // Always describes the intact script, whatever the row serves, which is what makes the
        // altered one a mismatch.
        sources.ffmpeg_manifest = manifest(script, ffprobe).dump();

        auto installed = toolchain::install_ffmpeg(sources);
        if (row.expected.empty())
        {
            ASSERT_TRUE(installed.has_value()) << installed.error().message;
            EXPECT_EQ(script, test_support::read_file(bin() / "ffmpeg"));
        }
        else
        {
            ASSERT_FALSE(installed.has_value());
            EXPECT_EQ(row.expected, installed.error().message);
            EXPECT_FALSE(fs::exists(bin() / "ffmpeg"));
        }
        EXPECT_EQ((row.expected.empty() ? std::set<std::string>{"ffmpeg", "ffprobe"} : std::set<std::string>{}),
                  names_in(bin()));
    }
}

// Adds the yt-dlp side to the fixture: a program address on the test server, and helpers for the
// program and the checksum list the installer fetches from the same folder.
class YtDlpInstallTest : public ToolInstallTest
{
  protected:
    YtDlpInstallTest() { sources.ytdlp_address = server.url("/latest/yt-dlp_linux"); }

    // Sets both routes at once, so a row that calls it first also wipes out whatever the row
    // before had put there; a row then overrides a single route with `add`.
    void serve(std::string const& program, std::string const& list)
    {
        server.routes().add("/latest/yt-dlp_linux", HttpRoute{200, "application/octet-stream", program});
        server.routes().add("/latest/SHA2-256SUMS", HttpRoute{200, "text/plain", list});
    }
    // Builds one line as `sha256sum` prints it: digest, two spaces, file name, newline.
    static std::string list_line(std::string const& digest, char const* name)
    {
        return digest + "  " + name + "\n";
    }
};

// Rows share the fixture's server, and each sets both routes again. The expected number of program
// requests shows the order of work: the checksum list comes first, and a missing, oversized or
// unhelpful list means the program is not requested at all.
TEST_F(YtDlpInstallTest, OnlyAWholeDownloadMatchingItsChecksumLineIsInstalled)
{
    auto const exact = ytdlp_of_size(1'000'000);
    // One byte below the accepted size, and served with its correct digest, so only the size can
    // be the reason for the refusal.
    auto const short_one = ytdlp_of_size(999'999);
    auto const other_digest = sha256("something else");
    struct Row
    {
        char const* name;
        std::function<void(test_support::HttpServer&)> arrange;
        std::string expected;         // empty: installed; a prefix when it ends in ")"
        std::size_t program_requests; // requests for the program itself
        char const* also = "";         // with a curl message: a part it must contain
    };
    test_support::HttpServer plain; // curl must never follow a redirect to plain http
    plain.add("/yt-dlp_linux", HttpRoute{200, "application/octet-stream", exact});
    // In the first row another file's line comes first, so the list must be searched by name.
    // "yt-dlp_linux.zip" does not count as "yt-dlp_linux": the whole name has to match. The
    // oversized list starts with the correct line of 79 bytes and adds 65,536 more, 65,615 in all,
    // and is refused despite that line.
    std::vector<Row> const rows{
        {"exactly 1,000,000 bytes",
         [&](test_support::HttpServer&)
         { serve(exact, list_line(sha256(""), "yt-dlp_macos") + list_line(sha256(exact), "yt-dlp_linux")); },
         "", 1},
        {"999,999 bytes",
         [&](test_support::HttpServer&) { serve(short_one, list_line(sha256(short_one), "yt-dlp_linux")); },
         "下载到的 yt-dlp 文件不完整", 1},
        {"wrong digest",
         [&](test_support::HttpServer&) { serve(exact, list_line(other_digest, "yt-dlp_linux")); },
         "下载到的 yt-dlp 与发布的 SHA-256 校验值不一致（" + sha256(exact) + "），已拒绝安装", 1},
        {"no checksum list",
         [&](test_support::HttpServer& s)
         {
             serve(exact, "");
             s.add("/latest/SHA2-256SUMS", HttpRoute{404, "text/plain", "missing"});
         },
         "yt-dlp 发布版本缺少校验清单 SHA2-256SUMS（HTTP 404），为安全起见未安装", 0},
        {"no line for the file",
         [&](test_support::HttpServer&) { serve(exact, list_line(sha256(exact), "yt-dlp_linux.zip")); },
         "yt-dlp 校验清单中没有 yt-dlp_linux 的记录，为安全起见未安装", 0},
        {"checksum list over 64 KiB",
         [&](test_support::HttpServer&)
         { serve(exact, list_line(sha256(exact), "yt-dlp_linux") + std::string(64 * 1024, '#')); },
         "yt-dlp 校验清单超过 64 KiB，为安全起见未安装", 0},
        {"server error for the program",
         [&](test_support::HttpServer& s)
         {
             serve(exact, list_line(sha256(exact), "yt-dlp_linux"));
             // curl reports an HTTP error status as exit code 22. The three expected requests show
             // that a 503 is tried again twice before the installer gives up.
             s.add("/latest/yt-dlp_linux", HttpRoute{503, "text/plain", "busy"});
         },
         "curl: (22)", 3, "503"},
        {"redirect to plain http",
         [&](test_support::HttpServer& s)
         {
             serve(exact, list_line(sha256(exact), "yt-dlp_linux"));
             HttpRoute moved{302, "text/plain", ""};
             // Leads from HTTPS to plain HTTP. curl answers with code 1, unsupported protocol,
             // after a single request, and the plain server's log must still be empty at the end.
             moved.location = plain.url("/yt-dlp_linux");
             s.add("/latest/yt-dlp_linux", moved);
         },
         "curl: (1)", 1, "http"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        std::error_code ignored;
        // A runnable yt-dlp left by the first row would be kept as it is, and the refusals after
        // it would turn into successes.
        fs::remove_all(bin(), ignored);
        // The log also holds the earlier rows' requests, so counting starts from this position.
        auto const before = server.routes().requests().size();
        row.arrange(server.routes());

        auto installed = toolchain::install_ytdlp(sources);
        auto const requests = server.routes().requests();
        EXPECT_EQ(row.program_requests,
                  std::count(requests.begin() + static_cast<std::ptrdiff_t>(before), requests.end(),
                             "GET /latest/yt-dlp_linux"));
        if (row.expected.empty())
        {
            ASSERT_TRUE(installed.has_value()) << installed.error().message;
            EXPECT_EQ(bin() / "yt-dlp", *installed);
            EXPECT_EQ(exact, test_support::read_file(bin() / "yt-dlp"));
            EXPECT_EQ(fs::perms(0755), fs::status(bin() / "yt-dlp").permissions() & fs::perms::mask);
            EXPECT_EQ((std::set<std::string>{"yt-dlp"}), names_in(bin()));
            continue;
        }
        ASSERT_FALSE(installed.has_value());
        // A message from curl is matched by its start plus the `also` fragment, because curl's
        // wording differs between versions; the installer's own messages must match exactly.
        if (row.expected.starts_with("curl:"))
        {
            // curl's own explanation on its standard error, trimmed.
            EXPECT_TRUE(installed.error().message.starts_with(row.expected)) << installed.error().message;
            EXPECT_NE(std::string::npos, installed.error().message.find(row.also)) << installed.error().message;
            EXPECT_FALSE(installed.error().message.ends_with("\n"));
        }
        else
        {
            EXPECT_EQ(row.expected, installed.error().message);
        }
        // Nothing staged, nothing executable left behind.
        EXPECT_TRUE(names_in(bin()).empty()) << *names_in(bin()).begin();
    }
    EXPECT_TRUE(plain.requests().empty());
}

// Being runnable is enough for an installed yt-dlp to stay, even though its bytes differ from the
// published ones. One that fails its run is renamed, not deleted, and the download takes its
// place.
TEST_F(YtDlpInstallTest, ARunnableCopyInTheBinFolderStaysAndABrokenOneIsSetAside)
{
    auto const exact = ytdlp_of_size(1'000'000);
    serve(exact, list_line(sha256(exact), "yt-dlp_linux"));
    test_support::write_fake_tool(bin() / "yt-dlp", {"2025.01.01\n", "", 0});
    auto const working = test_support::read_file(bin() / "yt-dlp");
    auto kept = toolchain::install_ytdlp(sources);
    ASSERT_TRUE(kept.has_value()) << kept.error().message;
    EXPECT_EQ(working, test_support::read_file(bin() / "yt-dlp"));
    EXPECT_TRUE(server.routes().requests().empty());

    test_support::write_fake_tool(bin() / "yt-dlp", {"", "broken", 1});
    auto const broken = test_support::read_file(bin() / "yt-dlp");
    auto replaced = toolchain::install_ytdlp(sources);
    ASSERT_TRUE(replaced.has_value()) << replaced.error().message;
    EXPECT_EQ(exact, test_support::read_file(bin() / "yt-dlp"));
    auto const names = names_in(bin());
    ASSERT_EQ(2u, names.size());
    // The size check above guarantees a hit: of two distinct names at most one is "yt-dlp", so the
    // iterator can be dereferenced.
    auto const aside = *std::find_if(names.begin(), names.end(), [](auto const& n) { return n != "yt-dlp"; });
    EXPECT_TRUE(aside.starts_with("yt-dlp.broken-")) << aside;
    // The prefix has 14 characters and 36 more follow it, 50 in all.
    EXPECT_EQ(std::string("yt-dlp.broken-").size() + 36, aside.size());
    EXPECT_EQ(broken, test_support::read_file(bin() / aside));
}

TEST_F(YtDlpInstallTest, AnOwnCopyWinsAndTheFailedDownloadNamesEveryFolderTried)
{
    auto const exact = ytdlp_of_size(1'000'000);
    serve(exact, list_line(sha256(exact), "yt-dlp_linux"));
    // Only "b" gets a file, so the copy has to pass over the missing "a" first.
    sources.tools_folders = {dir.path() / "a", dir.path() / "b", dir.path() / "c"};
    test_support::write_fake_tool(dir.path() / "b" / "yt-dlp", {"2025.02.02\n", "", 0});
    test_support::write_fake_tool(bin() / "yt-dlp", {"2025.01.01\n", "", 0}); // runnable, still replaced
    auto copied = toolchain::install_ytdlp(sources);
    ASSERT_TRUE(copied.has_value()) << copied.error().message;
    EXPECT_EQ(test_support::read_file(dir.path() / "b" / "yt-dlp"), test_support::read_file(bin() / "yt-dlp"));
    EXPECT_TRUE(server.routes().requests().empty());

    fs::remove(dir.path() / "b" / "yt-dlp");
    // Both copies must go: either one would let the next call succeed without reaching the
    // checksum list.
    fs::remove(bin() / "yt-dlp");
    server.routes().add("/latest/SHA2-256SUMS", HttpRoute{404, "text/plain", "missing"});
    auto failed = toolchain::install_ytdlp(sources);
    ASSERT_FALSE(failed.has_value());
    // The download's failure leads, though the own folders were tried before it; then each folder
    // follows in the order it was configured.
    EXPECT_EQ("yt-dlp 发布版本缺少校验清单 SHA2-256SUMS（HTTP 404），为安全起见未安装\n\n内置 yt-dlp 兜底也不可用：未找到内置工具：" +
                  (dir.path() / "a" / "yt-dlp").string() + "；未找到内置工具：" + (dir.path() / "b" / "yt-dlp").string() +
                  "；未找到内置工具：" + (dir.path() / "c" / "yt-dlp").string(),
              failed.error().message);
}

TEST_F(YtDlpInstallTest, AnUnresolvableDataRootStopsEveryInstallerBeforeAnythingRuns)
{
    serve(ytdlp_of_size(1'000'000), "");
    serve_debian_pair();
    sources.tools_folders = {dir.path() / "own"};
    // The last field names a log of the tool's runs, which lets the test prove that the copy was
    // not even probed.
    test_support::write_fake_tool(dir.path() / "own" / "yt-dlp", {"1\n", "", 0, dir.path() / "own.log"});
    sources.user_data_root = []() -> Result<fs::path> { return make_error(ErrorKind::Io, "无法读取用户数据目录"); };
    // Both installers have already run when the loop body starts, since the braces build the whole
    // list first. The checks after the loop therefore cover the two calls together.
    for (auto const& result : {toolchain::install_ytdlp(sources), toolchain::install_ffmpeg(sources)})
    {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ("无法读取用户数据目录", result.error().message);
    }
    EXPECT_TRUE(test_support::fake_tool_runs(dir.path() / "own.log").empty());
    EXPECT_TRUE(server.routes().requests().empty());
}

} // namespace
