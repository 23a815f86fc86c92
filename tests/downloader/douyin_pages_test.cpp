/*
 * Runs the page-based Douyin fallback from a share link to a saved file or to metadata, against a
 * loopback server that plays all the origins. The fixture supplies a redirecting share link, a
 * small real clip and builders for pages; each test adds the routes it needs before calling. The
 * code under test follows the redirect, reads the video id, gathers data from pages and APIs, and
 * downloads a media link if asked to. Tests give the sources different values, so that a result
 * reveals which source won, and read the request log for what was fetched.
 */
#include "downloader/douyin_pages.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/uuid.hpp"
#include "downloader/progress.hpp"
#include "json/reader.hpp"
#include "state/task_registries.hpp"
#include "support/http_server.hpp"
#include "support/json_walks.hpp"
#include "support/media_fixture.hpp"
#include "support/temp_dir.hpp"

namespace
{

namespace fs = std::filesystem;
namespace dy = downloader::douyin;
namespace rf = downloader::resolver_fetch;

// Nineteen digits, long enough to be accepted as a video id. It is a view, hence the std::string
// wrapping wherever a path is joined to it.
constexpr std::string_view Id = "7300000000000000001";

// A fake Douyin: every origin is one loopback server; the test adds the pages it needs.
class DouyinPagesTest : public ::testing::Test
{
  protected:
    // The filter accepts any host, since the loopback address would otherwise be open to refusal
    // as non-public. The clip is checked with EXPECT because the fatal ASSERT macros cannot be
    // used in a constructor.
    DouyinPagesTest()
    {
        auto const origin = server.url("");
        context.origins = {origin, origin, origin, origin, origin + "/"};
        context.address_filter = [](std::string_view, std::string_view) { return true; };
        EXPECT_TRUE(test_support::make_test_clip(dir.path() / "clip.mp4"));
        server.add("/s/abc", html_redirect("/video/" + std::string(Id) + "?previous_page=app"));
    }

    // The route is filled by position, with the redirect target last; the fields between must stay
    // in step with HttpRoute.
    test_support::HttpRoute html_redirect(std::string const& path)
    {
        return test_support::HttpRoute{302, "text/html", "", 0, {}, server.url(path)};
    }

    static test_support::HttpRoute page(std::string body)
    {
        return test_support::HttpRoute{200, "text/html; charset=utf-8", std::move(body)};
    }

    // The item is pasted in as it stands, so callers must pass valid JSON. The three closing
    // braces match the three objects opened before it.
    static std::string router_page(std::string const& item)
    {
        return "<html><script>window._ROUTER_DATA = {\"loaderData\":{\"video\":{\"aweme\":" + item +
               "}}};</script></html>";
    }

    // The page and the detail API disagree on the title and on the like count, 1 against 5, so a
    // test can tell whose value was kept.
    void serve_detail_with_media()
    {
        server.add("/video/" + std::string(Id),
                   page(router_page(R"({"aweme_id":"1","video":{},"desc":"页面标题","statistics":{"digg_count":1}})")));
        server.add("/aweme/v1/web/aweme/detail/",
                   page(R"({"aweme_detail":{"aweme_id":"1","desc":"接口标题","create_time":1700000000,
                        "author":{"nickname":"小王","unique_id":"xw"},
                        "statistics":{"digg_count":5,"comment_count":2},
                        "text_extra":[{"hashtag_name":"海"}],
                        "video":{"play_addr":{"url_list":[")" +
                        server.url("/aweme/v1/playwm/?video_id=v0200") + R"("]}}}})"));
        // Just the plain play path has a route. The API names the playwm path, so a download
        // succeeds only after the link has been rewritten.
        server.add("/aweme/v1/play/", test_support::HttpRoute{200, "video/mp4", clip()});
    }

    std::string clip() { return test_support::read_file(dir.path() / "clip.mp4"); }

    static json::Value parsed_value(std::string_view text) { return json::parse(text).value(); }

    // The given key is nested 40 times above the bottom value, deep enough to expose a search that
    // walks the same subtree repeatedly.
    static std::string deep_page(std::string const& key, json::Value bottom)
    {
        return "<script>window._ROUTER_DATA = " + test_support::json_chain(key, false, 40, std::move(bottom)).dump() +
               ";</script>";
    }

    // GoogleTest builds a new fixture for each test, so files, routes and the request log do not
    // carry over.
    test_support::TempDir dir;
    test_support::HttpServer server;
    rf::Context context;
};

TEST_F(DouyinPagesTest, TheFallbackDownloadsTheDetailApiLinkWithThePagesMetadata)
{
    serve_detail_with_media();
    // The first page also names a media link; the detail API's wins.
    server.add("/share/video/" + std::string(Id) + "/", page(R"(<a href="https://v1.douyinvod.com/first.mp4">)"));
    auto const got = dy::douyin_fallback_download(context, server.url("/s/abc"), dir.path() / "out", std::nullopt);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(clip(), test_support::read_file(got->file));
    auto const& found = got->enrichment;
    EXPECT_EQ(std::optional<std::string>("接口标题"), found.title);
    EXPECT_EQ(std::optional<std::string>("小王"), found.author_nickname);
    // The time is shown at UTC+8: 1700000000 is 22:13:20 UTC on 14 November, which is 06:13:20 on
    // the 15th.
    EXPECT_EQ(std::optional<std::string>("2023-11-15 06:13:20"), found.publish_time);
    EXPECT_EQ(std::optional<std::int64_t>(5), found.like_count);
    EXPECT_EQ(std::vector<std::string>{"海"}, found.tags);
    // The watermarked path was asked for as the plain one, with the final page as Referer.
    auto const last = server.received().back();
    EXPECT_EQ("/aweme/v1/play/?video_id=v0200", last.target);
    // The Referer is the address reached after the redirect, query included, and not the share
    // link that was passed in.
    EXPECT_EQ(server.url("/video/" + std::string(Id) + "?previous_page=app"), last.header("Referer"));
}

TEST_F(DouyinPagesTest, TheLastResortPlayLinkComesFromAVideoId)
{
    // The page holds neither JSON nor a media link, and the APIs have no routes here, so the bare
    // id in the script text is all that is left to build a link from.
    server.add("/video/" + std::string(Id), page("var x = \"video_id=v0d00fg10000abcdefghijklmnopqrst\";"));
    server.add("/aweme/v1/play/", test_support::HttpRoute{200, "video/mp4", clip()});
    auto const got = dy::douyin_fallback_download(context, server.url("/s/abc"), dir.path() / "out", std::nullopt);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ("/aweme/v1/play/?video_id=v0d00fg10000abcdefghijklmnopqrst&ratio=1080p&line=0",
              server.received().back().target);
}

TEST_F(DouyinPagesTest, PagesOfAnyShapeEndInTheSentences)
{
    struct Case
    {
        std::string link;
        std::string body;
        std::string text;
    };
    // The binary row passes its length of 10 because the literal contains a zero byte that would
    // end it early. The deep item lacks a video member and the deep link is on a foreign host, so
    // both searches must reach the bottom and still find nothing.
    std::vector<Case> const rows = {
        {"/plain", "<html>没有视频</html>", std::string(dy::NoMediaLinkText)},
        {"/binary", std::string("\x89PNG\r\n\x1a\n\0\xff", 10), std::string(dy::NoMediaLinkText)},
        {"/broken", "<script>window._SSR_DATA = {\"a\": undefined, </script>", std::string(dy::NoMediaLinkText)},
        {"/short-id", "video_id=v0d00fg10", std::string(dy::NoMediaLinkText)},
        // Blobs nesting a search's priority member 40 levels deep, well inside the reader's limit.
        {"/deep-item", deep_page("item", parsed_value(R"({"aweme_id":"1"})")), std::string(dy::NoMediaLinkText)},
        {"/deep-link", deep_page("play_addr", json::Value("https://example.com/none")),
         std::string(dy::NoMediaLinkText)},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.link);
        server.add(row.link, page(row.body));
        auto const got = dy::douyin_fallback_download(context, server.url(row.link), dir.path() / "out", std::nullopt);
        ASSERT_FALSE(got);
        EXPECT_EQ(row.text, got.error().message);
    }
    // A media link that fails to download ends the fallback with its error, though others exist.
    server.add("/video/" + std::string(Id),
               page(R"("play_addr":"http://localhost:)" + std::to_string(server.port()) + R"(/aweme/v1/play/" )"));
    server.add("/share/video/" + std::string(Id) + "/", page(R"(<a href=")" + server.url("/aweme/v1/play/") + R"(">)"));
    context.address_filter = [](std::string_view host, std::string_view) { return host == "127.0.0.1"; };
    auto const failed = dy::douyin_fallback_download(context, server.url("/s/abc"), dir.path() / "out", std::nullopt);
    ASSERT_FALSE(failed);
    EXPECT_EQ(std::string(rf::NonPublicAddressText), failed.error().message);
}

TEST_F(DouyinPagesTest, AStopRequestEndsThePageWorkBeforeAnyDownload)
{
    serve_detail_with_media();
    state::TaskRegistries registries;
    auto const id = uuid::new_v4();
    context.task = child_process::TaskLink{&registries, id};
    // The stop is recorded before the call, so the outcome does not depend on timing.
    state::request_download_stop(registries, id);
    // The first page is fetched (a child already running is the stop's own business); the page work
    // after it ends with the worker's stop marker, and no media is asked for.
    auto const got = dy::douyin_fallback_download(context, server.url("/s/abc"), dir.path() / "out", std::nullopt);
    ASSERT_FALSE(got);
    EXPECT_EQ(ErrorKind::Cancelled, got.error().kind);
    EXPECT_EQ(std::string(downloader::progress::StopMarker), got.error().message);
    auto const pages = dy::fetch_douyin_enrichment_from_pages(context, server.url("/s/abc"));
    ASSERT_FALSE(pages);
    EXPECT_EQ(std::string(downloader::progress::StopMarker), pages.error().message);
    for (auto const& request : server.received())
    {
        // The prefix covers both the detail API and the play path, so this rules out metadata
        // requests as well as media.
        EXPECT_EQ(std::string::npos, request.target.find("/aweme/")) << request.target;
    }
    // A cancelled run must leave no output directory behind.
    EXPECT_FALSE(fs::exists(dir.path() / "out"));
}

TEST_F(DouyinPagesTest, CanonicalLinksAndPageEnrichment)
{
    // The video page has no route yet, so the id has to come from the redirect's address; its
    // query is dropped from the canonical link.
    EXPECT_EQ(server.url("/video/" + std::string(Id)),
              dy::resolve_douyin_canonical_video_link(context, server.url("/s/abc")).value());
    auto const before = server.requests().size();
    EXPECT_EQ(server.url("/video/1234567890"),
              dy::resolve_douyin_canonical_video_link(context, "https://www.douyin.com/jingxuan?modal_id=1234567890")
                  .value());
    // A link that already carries the id is rebuilt on the configured origin without any request.
    EXPECT_EQ(before, server.requests().size());
    server.add("/nowhere", page("<html></html>"));
    EXPECT_EQ(std::string(dy::NoShareAwemeIdText),
              dy::resolve_douyin_canonical_video_link(context, server.url("/nowhere")).error().message);

    serve_detail_with_media();
    // This source has a like count but no comment count or title. Fields merge one by one: likes
    // are 9 over 5 and 1, while the comment count and title still come from the detail API.
    server.add("/web/api/v2/aweme/iteminfo/",
               page(R"({"item_list":[{"aweme_id":"1","video":{},"statistics":{"digg_count":9}}]})"));
    auto const found = dy::fetch_douyin_enrichment_from_pages(context, server.url("/s/abc")).value();
    EXPECT_EQ(std::optional<std::int64_t>(9), found.like_count); // the item-info API is the strongest
    EXPECT_EQ(std::optional<std::int64_t>(2), found.comment_count);
    EXPECT_EQ(std::optional<std::string>("接口标题"), found.title);
    EXPECT_EQ(std::string(dy::NoAwemeIdText),
              dy::fetch_douyin_enrichment_from_pages(context, server.url("/nowhere")).error().message);
}

TEST_F(DouyinPagesTest, PagesWithoutSocialDataFailTheEnrichment)
{
    // Duration and dimensions alone do not count as social data, so finding an item is not enough
    // for success.
    server.add("/video/" + std::string(Id),
               page(router_page(R"({"aweme_id":"1","video":{"duration":9,"width":2,"height":2}})")));
    EXPECT_EQ(std::string(dy::NoSocialMetadataText),
              dy::fetch_douyin_enrichment_from_pages(context, server.url("/s/abc")).error().message);
}

} // namespace
