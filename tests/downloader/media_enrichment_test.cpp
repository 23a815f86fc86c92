/*
 * Checks how a video gets its cover image in the "封面图" folder of the library. The first tests
 * cover the single decisions: which paths are images, which addresses may be contacted and how
 * curl is called for one hop. The download tests then run against a local HTTP server and look at
 * both the saved files and the requests that arrived. Since the default filter refuses loopback,
 * they have to pass their own. The last tests go through enrich_downloaded_video, which takes a
 * cover from the run's thumbnail, a known path or a cover address.
 */
#include "downloader/media_enrichment.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace
{
namespace fs = std::filesystem;
namespace me = downloader::media_enrichment;

TEST(MediaEnrichmentTest, ImagePathsByExtension)
{
    struct Row
    {
        std::string path;
        bool image;
    };
    // The extension is compared without regard to case and needs a dot: the bare name "jpg" has no
    // extension, and "e." has an empty one. A gif does not count as an image here.
    for (auto const& row : std::vector<Row>{{"a.JPG", true},
                                            {"a.jpeg", true},
                                            {"b.webp", true},
                                            {"c.png", true},
                                            {"d.gif", false},
                                            {"jpg", false},
                                            {"e.", false},
                                            {"f.mp4", false}})
    {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(row.image, me::is_image_path(row.path));
    }
}

TEST(MediaEnrichmentTest, NonPublicAddressesAreRecognised)
{
    struct Row
    {
        std::string address;
        bool blocked;
    };
    for (auto const& row : std::vector<Row>{{"127.0.0.1", true},
                                            {"10.1.2.3", true},
                                            {"172.16.0.1", true},
                                            {"172.32.0.1", false},
                                            {"192.168.1.1", true},
                                            {"169.254.169.254", true},
                                            {"0.0.0.0", true},
                                            {"100.64.0.1", true},
                                            {"8.8.8.8", false},
                                            {"::1", true},
                                            {"fe80::1", true},
                                            {"fd00::1", true},
                                            {"::ffff:127.0.0.1", true},
                                            {"2606:4700::1111", false},
                                            {"not-an-address", true}})
    {
        SCOPED_TRACE(row.address);
        EXPECT_EQ(row.blocked, me::is_non_public_address(row.address));
    }
}

TEST(MediaEnrichmentTest, CurlIsLimitedToHttpAndFollowsNoRedirectItself)
{
    // The pin carries the address already chosen for this host. If curl looked the name up again,
    // it could get a different address from the one that was checked.
    me::CoverHop pin;
    pin.host = "p3.douyinpic.com";
    pin.port = 443;
    pin.address = "[2001:db8::1]";
    auto const args = me::cover_curl_arguments("https://p3.douyinpic.com/x.webp", "/tmp/t", pin);
    // Curl must not follow redirects by itself, because the next host would then be contacted
    // without passing the address check.
    EXPECT_EQ(args.end(), std::find(args.begin(), args.end(), "-L"));
    auto const redirects = std::find(args.begin(), args.end(), "--max-redirs");
    ASSERT_NE(args.end(), redirects);
    EXPECT_EQ("0", *(redirects + 1));
    auto const connect = std::find(args.begin(), args.end(), "--connect-to");
    ASSERT_NE(args.end(), connect);
    // The form is HOST1:PORT1:HOST2:PORT2. The two empty leading fields match any host and port,
    // so the connection goes to the pinned address while the URL keeps its host name for TLS and
    // the Host header. The brackets keep the colons of the IPv6 address apart from the port.
    EXPECT_EQ("::[2001:db8::1]:443", *(connect + 1));
    // The "--" directly before the URL ends the options, so an address starting with a dash is not
    // read as one.
    EXPECT_EQ("--", *(args.end() - 2));
    auto const at = std::find(args.begin(), args.end(), "--proto");
    ASSERT_NE(args.end(), at);
    // The equals sign allows exactly these protocols instead of adding them to curl's defaults.
    EXPECT_EQ("=http,https", *(at + 1));
    auto const redirect = std::find(args.begin(), args.end(), "--proto-redir");
    ASSERT_NE(args.end(), redirect);
    EXPECT_EQ("=http,https", *(redirect + 1));
    EXPECT_NE(args.end(), std::find(args.begin(), args.end(), "Referer: https://www.douyin.com/"));
    EXPECT_EQ("https://p3.douyinpic.com/x.webp", args.back());
}

TEST(MediaEnrichmentTest, CoverUrlsOnLoopbackAreNeverFetched)
{
    test_support::TempDir dir;
    test_support::HttpServer server;
    // The route would deliver an image of 4096 bytes, so a missing cover below cannot come from a
    // missing file or a short body.
    server.add("/cover.jpg", test_support::HttpRoute{200, "image/jpeg", std::string(4096, 'x')});
    auto const cover = me::download_cover_url(dir.path(), dir.path() / "v.mp4", server.url("/cover.jpg"));
    EXPECT_EQ(std::nullopt, cover);
    // The refusal has to come before any request is sent, not after the answer.
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(std::nullopt, me::public_cover_host("http://localhost/x.jpg"));
    EXPECT_EQ(std::nullopt, me::public_cover_host("file:///etc/passwd"));
}

// Lets the test reach its loopback server under the literal host 127.0.0.1 only; any other name, even
// one that resolves to the same server, is refused like a private address in production.
me::AddressFilter const only_literal_loopback = [](std::string_view host, std::string_view)
{ return host == "127.0.0.1"; };

// GoogleTest creates a new fixture object for each test, so each one starts with an empty folder,
// no routes and no logged requests.
class CoverDownloadTest : public ::testing::Test
{
  protected:
    // The video is "v.mp4" in these calls, so a saved cover is named "v" plus an image extension.
    // No own cover is passed, so a file already at that name would be left alone.
    std::optional<std::string> fetch(std::string const& url)
    {
        return me::download_cover_url(dir.path(), dir.path() / "v.mp4", url, {}, only_literal_loopback);
    }

    // Nothing but final covers in "封面图": no temporary file left behind.
    std::vector<std::string> cover_folder_names()
    {
        std::vector<std::string> names;
        // If the folder was not created, the iterator reports the error here and is at its end at
        // once, so the result is an empty list instead of an exception.
        std::error_code ignored;
        for (auto const& entry : fs::directory_iterator(dir.path() / "封面图", ignored))
        {
            names.push_back(entry.path().filename().string());
        }
        // Directory order is unspecified, and the tests compare whole lists.
        std::sort(names.begin(), names.end());
        return names;
    }

    test_support::TempDir dir;
    test_support::HttpServer server;
};

TEST_F(CoverDownloadTest, FollowsCheckedRedirectsAndSavesUnderTheVideoStem)
{
    server.add("/img.png", {200, "image/png", std::string(2048, 'p')});
    // The first hop redirects to a full address and the second to a bare path, so both forms of
    // Location are resolved.
    server.add("/hop1", {302, "text/plain", "", 0, {}, server.url("/hop2")});
    server.add("/hop2", {302, "text/plain", "", 0, {}, "/img.png"});
    // The query ends in ".webp" while the image is served as image/png from /img.png. The result
    // is v.webp, so the extension comes from the address first asked for, not from the last hop or
    // the content type.
    auto const cover = fetch(server.url("/hop1?x=.webp"));
    auto const expected = dir.path() / "封面图" / "v.webp";
    EXPECT_EQ(std::optional<std::string>(expected.string()), cover);
    EXPECT_EQ(std::string(2048, 'p'), test_support::read_file(expected));
    EXPECT_EQ((std::vector<std::string>{"v.webp"}), cover_folder_names());
}

// Two videos of one stem (IMG_0001.mov from two folders) must not share a cover file: a file already
// at the name is taken as the record's own only when the caller says so; otherwise the next free name.
TEST_F(CoverDownloadTest, AnotherFileAtTheNameGetsAFreeNameAndOnlyTheOwnCoverIsRefreshed)
{
    server.add("/img.jpg", {200, "image/jpeg", std::string(2048, 'n')});
    fs::create_directories(dir.path() / "封面图");
    auto const taken = dir.path() / "封面图" / "v.jpg";
    test_support::write_file(taken, "another record's cover");
    auto const source = dir.path() / "local.jpg";
    test_support::write_file(source, std::string(2048, 'l'));
    struct Row
    {
        char const* name;
        // The argument is the cover the record already owns; nullopt means that it claims none.
        std::function<std::optional<std::string>(std::optional<fs::path> const&)> fetch;
        std::string content;
    };
    // Both sources must follow the same naming rule, one by downloading and one by copying a local
    // file. The local one needs no filter, since no host is contacted.
    std::vector<Row> const rows{
        {"web address",
         [&](std::optional<fs::path> const& own)
         {
             return me::download_cover_url(
                 dir.path(), dir.path() / "v.mp4", server.url("/img.jpg"), {}, only_literal_loopback, own);
         },
         std::string(2048, 'n')},
        {"local image",
         [&](std::optional<fs::path> const& own)
         { return me::download_cover_url(dir.path(), dir.path() / "v.mp4", source.string(), {}, {}, own); },
         std::string(2048, 'l')},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        // The row before ended by refreshing this file, so its foreign content has to be put back.
        test_support::write_file(taken, "another record's cover");
        // A v-2.jpg left by the row before would make that name taken. On the first pass there is
        // none, and remove just returns false.
        fs::remove(dir.path() / "封面图" / "v-2.jpg");

        auto const beside = row.fetch(std::nullopt);
        auto const free = dir.path() / "封面图" / "v-2.jpg";
        EXPECT_EQ(std::optional<std::string>(free.string()), beside);
        EXPECT_EQ("another record's cover", test_support::read_file(taken));
        EXPECT_EQ(row.content, test_support::read_file(free));

        // The record's own cover is refreshed under its name.
        auto const refreshed = row.fetch(taken);
        // The same file at the same name is now overwritten, only because the caller named it as
        // its own.
        EXPECT_EQ(std::optional<std::string>(taken.string()), refreshed);
        EXPECT_EQ(row.content, test_support::read_file(taken));
        // The copy from the first call stays, and the refresh adds no third file.
        EXPECT_EQ((std::vector<std::string>{"v-2.jpg", "v.jpg"}), cover_folder_names());
    }
}

TEST_F(CoverDownloadTest, ARedirectToARefusedHostIsNotFollowed)
{
    server.add("/img.jpg", {200, "image/jpeg", std::string(2048, 'j')});
    // localhost reaches the same server, but its name is refused at the second hop.
    auto const refused = "http://localhost:" + std::to_string(server.port()) + "/img.jpg";
    server.add("/to-localhost", {302, "text/plain", "", 0, {}, refused});
    server.add("/to-file", {302, "text/plain", "", 0, {}, "file:///etc/passwd"});
    server.add("/loop", {302, "text/plain", "", 0, {}, "/loop"});

    for (std::string const path : {"/to-localhost", "/to-file", "/loop"})
    {
        SCOPED_TRACE(path);
        EXPECT_EQ(std::nullopt, fetch(server.url(path)));
    }
    auto const requests = server.requests();
    // A request through localhost would appear in this log too, so its absence proves that the
    // target was not contacted.
    EXPECT_EQ(requests.end(), std::find(requests.begin(), requests.end(), "GET /img.jpg"));
    // The first request plus five redirects make six; then the download gives up.
    EXPECT_EQ(6, std::count(requests.begin(), requests.end(), "GET /loop"));
    EXPECT_EQ(std::vector<std::string>{}, cover_folder_names());
    // Without a filter the literal loopback address is refused as well.
    EXPECT_EQ(std::nullopt, me::download_cover_url(dir.path(), dir.path() / "v.mp4", server.url("/img.jpg")));
}

TEST_F(CoverDownloadTest, SmallErrorPagesAndFailuresLeaveNothing)
{
    // This page comes with status 200 under a .jpg name, so neither of the two is enough for it to
    // be saved. The covers that are accepted in these tests have 2048 bytes.
    server.add("/small.jpg", {200, "text/html", std::string(800, 'h')});
    server.add("/missing-target", {302, "text/plain", "", 0, {}, "/nothing-here.jpg"});
    for (std::string const path : {"/small.jpg", "/missing-target", "/absent.jpg"})
    {
        SCOPED_TRACE(path);
        EXPECT_EQ(std::nullopt, fetch(server.url(path)));
    }
    EXPECT_EQ(std::vector<std::string>{}, cover_folder_names());
}

// The thumbnail of this download is passed by its path, so the enrichment does not have to search
// the folder and guess which image belongs to the video.
TEST(MediaEnrichmentTest, RunThumbnailBecomesTheCoverUnderTheVideoStem)
{
    test_support::TempDir dir;
    // The video lies in a subfolder, but its cover folder is expected directly under library_root.
    // The stem 20240101-001 is what links the two files.
    auto const video = dir.path() / "视频下载与文稿" / "20240101-001.mp4";
    fs::create_directories(video.parent_path());
    test_support::write_file(video, "video");
    auto const thumbnail = video.parent_path() / ".movuna-thumbnail-1.jpg";
    test_support::write_file(thumbnail, std::string(2048, 'j'));
    // Another video's image, newer and in the same folder: never taken.
    test_support::write_file(video.parent_path() / "other.jpg", std::string(2048, 'o'));

    me::EnrichRequest request;
    request.library_root = dir.path();
    request.video = video;
    request.run_thumbnail = thumbnail;
    auto const enriched = me::enrich_downloaded_video(request, {});
    auto const expected = dir.path() / "封面图" / "20240101-001.jpg";
    EXPECT_EQ(std::optional<std::string>(expected.string()), enriched.post_cover_path);
    EXPECT_EQ(std::string(2048, 'j'), test_support::read_file(expected));
    // The thumbnail is used up: it must not stay beside the video once the cover exists.
    EXPECT_FALSE(fs::exists(thumbnail));

    me::EnrichRequest without;
    without.library_root = dir.path();
    without.video = video;
    // With the earlier cover gone and no run thumbnail given, the only image left is other.jpg, so
    // an empty result shows that the folder is not searched.
    fs::remove(expected);
    EXPECT_EQ(std::nullopt, me::enrich_downloaded_video(without, {}).post_cover_path);
}

TEST(MediaEnrichmentTest, MissingLocalCoverIsDroppedAndAnExistingOneKept)
{
    test_support::TempDir dir;
    auto const image = dir.path() / "c.png";
    test_support::write_file(image, std::string(2048, 'p'));
    me::EnrichRequest request;
    request.library_root = dir.path();
    request.video = dir.path() / "v.mp4";
    downloader::DownloadEnrichment gone;
    gone.post_cover_path = (dir.path() / "missing.jpg").string();
    // A path without a file behind it is cleared, so the record does not point to a missing image.
    EXPECT_EQ(std::nullopt, me::enrich_downloaded_video(request, gone).post_cover_path);
    downloader::DownloadEnrichment kept;
    kept.post_cover_path = "file://" + image.string();
    EXPECT_EQ(std::optional<std::string>(image.string()),
              me::enrich_downloaded_video(request, kept).post_cover_path);
}

// The cover URL is what the source says (yt-dlp puts a video's display id there when it knows no
// thumbnail); a local path in it must not copy a file of this computer into the library.
TEST(MediaEnrichmentTest, ACoverUrlThatIsNoWebAddressNeverCopiesALocalFile)
{
    test_support::TempDir dir;
    auto const secret = dir.path() / "private" / "id_rsa";
    fs::create_directories(secret.parent_path());
    // At 4096 bytes the file is larger than covers accepted in other tests, so its size cannot be
    // the reason for the refusal.
    test_support::write_file(secret, std::string(4096, 's'));
    // This is relative to the current directory, so it would open the real file if it were used as
    // a path.
    auto const relative = fs::relative(secret, fs::current_path());
    me::EnrichRequest request;
    request.library_root = dir.path() / "lib";
    request.video = request.library_root / "视频下载与文稿" / "20240101-001-1.0M.mp4";
    for (auto const& cover : {secret.string(), "file://" + secret.string(), relative.string()})
    {
        downloader::DownloadEnrichment enrichment;
        enrichment.post_cover_url = cover;
        // download_cover_url itself does copy a local path, as the local image row above shows, so
        // the enrichment has to turn such text away before it gets there.
        auto const enriched = me::enrich_downloaded_video(request, enrichment);
        EXPECT_EQ(std::nullopt, enriched.post_cover_path) << cover;
        // The expected name keeps "1.0M", because only the last extension is cut from the video's
        // name.
        EXPECT_FALSE(fs::exists(request.library_root / "封面图" / "20240101-001-1.0M.jpg")) << cover;
        // The source's text itself stays as the record's cover address.
        EXPECT_EQ(std::optional<std::string>(cover), enriched.post_cover_url) << cover;
    }
}

} // namespace
