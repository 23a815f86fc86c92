/*
 * Drives the desktop commands: writing text to a path chosen in a dialog, opening links and
 * folders, and copying a video's cover or first frame to the clipboard. The fixture connects them
 * through a host to a real state store in a temporary folder, an opener that only records its
 * calls and a headless clipboard. Commands look videos up in the stored state by id, so tests save
 * a changed state before calling them. The checks then look at the recorded calls, the clipboard,
 * the files and the state, mainly to show that a refused command left them alone.
 */
#include "commands/desktop.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/headless/headless_platform.hpp"
#include "repository/fs_utils.hpp"
#include "support/fixed_clock.hpp"
#include "support/http_server.hpp"
#include "support/library_store.hpp"
#include "support/media_fixture.hpp"
#include "support/temp_dir.hpp"

namespace
{
namespace fs = std::filesystem;
namespace dk = commands::desktop;

// Records what the commands asked the desktop to open.
class RecordingOpener final : public platform::Opener
{
  public:
    // Succeeds without opening anything, so the command under test carries on as it would on a
    // desktop.
    Result<void> open_path(fs::path const& path) override
    {
        calls.push_back("open " + path.string());
        return {};
    }
    Result<void> reveal_path(fs::path const& path) override
    {
        calls.push_back("reveal " + path.string());
        return {};
    }
    Result<void> open_url(std::string_view url) override
    {
        calls.push_back("url " + std::string(url));
        return {};
    }
    // Holds one entry per call, a verb and its target, in call order. Comparing the whole list
    // therefore also shows that nothing else was opened.
    std::vector<std::string> calls;
};

// The host holds plain pointers to the store, opener and save targets, which are members of the
// same fixture and live as long as it does.
class DesktopCommandTest : public ::testing::Test
{
  protected:
    DesktopCommandTest()
    {
        store = test_support::make_state_store(dir.path(), clock);
        auto state = state::AppState::defaults(clock);
        state.active_library = test_support::open_test_library(dir.path());
        root = fs::path(state.active_library->root_path);
        fs::create_directories(root / "视频下载与文稿");
        test_support::write_file(root / "视频下载与文稿" / "clip.mp4", "video");
        // The record names its file but has no cover or first-frame path, so the picture tests
        // depend on the lookup by name.
        video.id = uuid::new_v4();
        video.file_name = "clip.mp4";
        video.downloaded_video_path = (root / "视频下载与文稿" / "clip.mp4").string();
        state.videos.push_back(video);
        EXPECT_TRUE(store->save_library_and_state(state).has_value());
        host.store = store.get();
        host.opener = &opener;
        host.save_targets = &targets;
        // The pixels are moved on to the headless platform, where a test can read them back. One
        // test below replaces this function to change the state in the middle of a copy.
        host.put_clipboard_image = [this](std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t> rgba)
        { return platform.set_clipboard_image(w, h, std::move(rgba)); };
    }

    test_support::TempDir dir;
    test_support::FixedClock clock{1'700'000'000};
    std::unique_ptr<state_store::StateStore> store;
    fs::path root;
    state::VideoItem video;
    RecordingOpener opener;
    dk::SaveTargets targets;
    platform::headless::HeadlessPlatform platform;
    dk::Host host;
};

TEST_F(DesktopCommandTest, TextFilesGoOnlyWhereTheDialogPointed)
{
    // Neither of the two folders above the file exists yet; the write has to create them.
    auto const chosen = dir / "导出" / "新建" / "notes.md";
    targets.grant(chosen);
    // Spaces around the path are trimmed before it is compared with the granted one.
    ASSERT_TRUE(dk::write_text_file(host, "  " + chosen.string() + " ", "第一版").has_value());
    EXPECT_EQ("第一版", test_support::read_file(chosen));
    // One grant covers repeated writes. The second write replaces the file and keeps the text it
    // replaced, "第一版", as the last-good copy.
    ASSERT_TRUE(dk::write_text_file(host, chosen.string(), "第二版").has_value());
    EXPECT_EQ("第二版", test_support::read_file(chosen));
    EXPECT_EQ("第一版", test_support::read_file(repository::fs_utils::last_good_sidecar_path(chosen)));

    // The contents of the state and library files are kept here, to show at the end that no
    // refused write touched them.
    auto const state_json = dir / "data" / "state.json";
    auto const state_text = test_support::read_file(state_json);
    // The save may have given the library file its automatic name.
    fs::path const library_file(store->load_state()->active_library->database_path);
    auto const library_text = test_support::read_file(library_file);
    // The link points to a file that does not exist, so a write that followed it would create
    // elsewhere.txt.
    fs::create_symlink(dir / "elsewhere.txt", dir / "link.txt");
    // These paths are granted on purpose: a grant alone must not open the program's own files or a
    // link to writing. The last one reaches state.json through "..", so comparing the path as text
    // would miss it.
    for (auto const& path : {state_json, library_file, dir / "link.txt", root / ".." / "data" / "state.json"})
    {
        targets.grant(path);
    }
    struct Row
    {
        std::string path;
        std::string message;
    };
    // A blank path has its own message, and the others share one. never-chosen.txt and
    // relative.txt were not granted; the remaining paths were, and are refused for where they
    // lead.
    std::vector<Row> const rows = {
        {"   ", "目标文件路径不能为空"},
        {(dir / "never-chosen.txt").string(), std::string(dk::InvalidTargetText)},
        {"relative.txt", std::string(dk::InvalidTargetText)},
        {state_json.string(), std::string(dk::InvalidTargetText)},
        {(root / ".." / "data" / "state.json").string(), std::string(dk::InvalidTargetText)},
        {library_file.string(), std::string(dk::InvalidTargetText)},
        {(dir / "link.txt").string(), std::string(dk::InvalidTargetText)},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.path);
        auto const written = dk::write_text_file(host, row.path, "覆盖");
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(row.message, written.error().message);
    }
    EXPECT_EQ(state_text, test_support::read_file(state_json));
    EXPECT_EQ(library_text, test_support::read_file(library_file));
    EXPECT_FALSE(fs::exists(dir / "elsewhere.txt"));
}

// A folder the user keeps elsewhere through a link is where the dialog pointed; a link changed after
// the dialog gave the path is not.
TEST_F(DesktopCommandTest, TextFilesGoThroughLinkedFoldersOnlyWhereTheyLedWhenChosen)
{
    // The dialog's path goes through a link to a folder on another "disk", here disk/文档.
    fs::create_directories(dir / "disk" / "文档");
    fs::create_directories(dir / "other");
    fs::create_symlink(dir / "disk" / "文档", dir / "文档");
    auto const chosen = dir / "文档" / "导出" / "notes.md";
    // The grant is made while the link leads to disk/文档, and that destination is what later writes
    // are held to.
    targets.grant(chosen);
    auto const written = dk::write_text_file(host, chosen.string(), "第一版");
    ASSERT_TRUE(written.has_value()) << written.error().message;
    EXPECT_EQ("第一版", test_support::read_file(dir / "disk" / "文档" / "导出" / "notes.md"));

    fs::remove(dir / "文档");
    // The path keeps its text but now leads to another folder. The grant still served a second
    // write in the test above, so the refusal here comes from the changed destination.
    fs::create_symlink(dir / "other", dir / "文档");
    auto const moved = dk::write_text_file(host, chosen.string(), "第二版");
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(std::string(dk::InvalidTargetText), moved.error().message);
    // The refusal comes before any folder is made, so nothing appears behind the new link.
    EXPECT_FALSE(fs::exists(dir / "other" / "导出"));
    EXPECT_EQ("第一版", test_support::read_file(dir / "disk" / "文档" / "导出" / "notes.md"));
}

TEST_F(DesktopCommandTest, LinksOpenOnlyWithoutCredentials)
{
    struct Row
    {
        std::string target;
        // The optional doubles as the expected outcome: a text is the refusal's message, and no
        // value means the link must open.
        std::optional<std::string> message; // nullopt: opened
    };
    // The messages show three stages: blank, not a link at all, and a link of a kind that is not
    // allowed. A user name without a password already counts as credentials.
    std::vector<Row> const rows = {
        {"  ", "链接为空"},
        {"not a link", "链接格式无效"},
        {"ftp://example.test/a", "仅允许打开不含账号凭据的 HTTP/HTTPS 链接"},
        {"https://user:pw@example.test/", "仅允许打开不含账号凭据的 HTTP/HTTPS 链接"},
        {"https://user@example.test/", "仅允许打开不含账号凭据的 HTTP/HTTPS 链接"},
        {"file:///etc/passwd", "仅允许打开不含账号凭据的 HTTP/HTTPS 链接"},
        {" HTTPS://Example.test/v/1 ", std::nullopt},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.target);
        auto const opened = dk::open_external_link(host, row.target);
        if (row.message)
        {
            ASSERT_FALSE(opened.has_value());
            EXPECT_EQ(*row.message, opened.error().message);
        }
        else
        {
            EXPECT_TRUE(opened.has_value()) << opened.error().message;
        }
    }
    EXPECT_EQ((std::vector<std::string>{"url https://example.test/v/1"}), opener.calls);
}

TEST_F(DesktopCommandTest, PathsAndVideosOpenTheirFolders)
{
    auto const file = root / "视频下载与文稿" / "clip.mp4";
    // With false a file opens the folder that holds it and a folder opens itself; with true the
    // file is revealed in its folder. The video command takes an id and finds the path through the
    // record, then behaves the same.
    ASSERT_TRUE(dk::open_path_in_explorer(host, file.string(), false).has_value());
    ASSERT_TRUE(dk::open_path_in_explorer(host, root.string(), false).has_value());
    ASSERT_TRUE(dk::open_path_in_explorer(host, file.string(), true).has_value());
    ASSERT_TRUE(dk::open_video_in_explorer(host, video.id, false).has_value());
    EXPECT_EQ((std::vector<std::string>{"open " + file.parent_path().string(), "open " + root.string(),
                                        "reveal " + file.string(), "open " + file.parent_path().string()}),
              opener.calls);
    auto const empty = dk::open_path_in_explorer(host, " ", false);
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ("路径为空", empty.error().message);
    auto const path = dk::resolve_video_path(host, video.id);
    ASSERT_TRUE(path.has_value()) << path.error().message;
    EXPECT_EQ(file.string(), *path);
    // A fresh random id matches no record, which gives a different error from a record whose file
    // is missing.
    auto const unknown = dk::resolve_video_path(host, uuid::new_v4());
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ("未找到视频记录", unknown.error().message);
}

TEST_F(DesktopCommandTest, CoverAndFirstFrameReachTheClipboard)
{
    fs::create_directories(root / "封面图");
    fs::create_directories(root / "视频首帧");
    // Both pictures are found through the video's name: clip.png for the cover and clip-首帧.jpg for
    // the first frame. Their sizes differ, so the width on the clipboard tells which one was
    // copied.
    ASSERT_TRUE(test_support::make_test_picture(root / "封面图" / "clip.png", 40, 30));
    ASSERT_TRUE(test_support::make_test_picture(root / "视频首帧" / "clip-首帧.jpg", 20, 10));
    auto const copied = dk::copy_video_image_to_clipboard(host, video.id, "postCover");
    ASSERT_TRUE(copied.has_value()) << copied.error().message;
    EXPECT_EQ("已复制封面图", copied->status_text);
    auto image = platform.clipboard_image();
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(40U, image->width);
    EXPECT_EQ(30U, image->height);
    // Four bytes for each pixel without padding between rows: 4 * 40 * 30 = 4800.
    EXPECT_EQ(std::size_t{4} * 40 * 30, image->rgba.size());
    EXPECT_EQ(255, image->rgba[3]); // opaque picture, alpha filled in

    // Just the exact spelling "postCover" selects the cover. An empty kind or one in other case
    // falls back to the first frame and is not an error.
    for (auto const* kind : {"videoFirstFrame", "", "POSTCOVER"})
    {
        SCOPED_TRACE(kind);
        auto const frame = dk::copy_video_image_to_clipboard(host, video.id, kind);
        ASSERT_TRUE(frame.has_value()) << frame.error().message;
        EXPECT_EQ("已复制视频首帧", frame->status_text);
        EXPECT_EQ(20U, platform.clipboard_image()->width);
    }
}

// A cover downloaded for the copy is named after the video file ("clip"), which another record's cover
// may already use: it gets a free name. Another library opened, or the record removed, while the image
// went to the clipboard leaves no downloaded file behind and changes no record.
TEST_F(DesktopCommandTest, ADownloadedCoverTakesNoOtherFileAndStaysOnlyWithItsRecord)
{
    test_support::HttpServer server;
    ASSERT_TRUE(test_support::make_test_picture(dir / "cover.jpg", 48, 36));
    auto const picture = test_support::read_file(dir / "cover.jpg");
    server.add("/cover.jpg", test_support::HttpRoute{200, "image/jpeg", picture});
    // Accepts any address, so that the cover can be fetched from the test's own server.
    host.cover_address_filter = [](std::string_view, std::string_view) { return true; };
    fs::create_directories(root / "封面图");
    // This name is what the video "clip.mp4" would give its cover, but the file belongs to another
    // record. The download must therefore go to clip-2.jpg.
    auto const taken = root / "封面图" / "clip.jpg";
    auto const free = root / "封面图" / "clip-2.jpg";
    ASSERT_TRUE(test_support::make_test_picture(taken, 16, 16));
    auto const theirs = test_support::read_file(taken);
    auto const other_library = test_support::open_test_library(dir / "elsewhere");
    // What happens to the stored state while the copy is under way; each value is played through
    // once.
    enum class Meanwhile
    {
        Nothing,
        LibrarySwitched,
        RecordRemoved,
    };
    struct Row
    {
        char const* name;
        Meanwhile meanwhile;
        char const* error;
    };
    // The rounds share one store and one folder, so each begins by undoing what the one before
    // left behind.
    for (Row const row : {Row{"nothing", Meanwhile::Nothing, nullptr},
                          Row{"library switched", Meanwhile::LibrarySwitched, "视频库已切换，本次复制封面图未保存"},
                          Row{"record removed", Meanwhile::RecordRemoved, "未找到视频记录"}})
    {
        SCOPED_TRACE(row.name);
        // Frees the name again after a round that kept its download; when there is no such file,
        // remove does nothing.
        fs::remove(free);
        auto state = store->load_state().value();
        // Drops the second record of the round before and puts the first back to its original.
        // Without that, the cover path saved by a successful round would remain and no download
        // would be needed.
        state.videos.resize(1);
        state.videos[0] = video;
        state.videos[0].file_name = "标题.mp4"; // the lookup by name finds no cover of its own
        state.videos[0].post_cover_url = server.url("/cover.jpg");
        state::VideoItem other;
        other.id = uuid::new_v4();
        other.file_name = "clip.mov";
        // This is the record that owns clip.jpg; its path and the file's bytes must come through
        // each round unchanged.
        other.post_cover_path = taken.string();
        state.videos.push_back(other);
        ASSERT_TRUE(store->save_state(state).has_value());
        auto const before = store->load_state().value();
        // The command calls this once it has the picture but before it saves the record, which
        // makes it the place for a change by someone else. It is set anew in each round because it
        // refers to that round's row.
        host.put_clipboard_image = [&](std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t> rgba)
        {
            auto now = store->load_state().value();
            if (row.meanwhile == Meanwhile::LibrarySwitched)
            {
                now.active_library = other_library;
            }
            else if (row.meanwhile == Meanwhile::RecordRemoved)
            {
                // The first record is the one being copied; the owner of clip.jpg stays.
                now.videos.erase(now.videos.begin());
            }
            // The change is saved before the clipboard call returns, so the command meets it when
            // it goes back to the store.
            EXPECT_TRUE(store->save_state(now).has_value());
            return platform.set_clipboard_image(w, h, std::move(rgba));
        };

        auto const copied = dk::copy_video_image_to_clipboard(host, video.id, "postCover");
        EXPECT_EQ(theirs, test_support::read_file(taken));
        // The clipboard holds the downloaded picture, 48 wide, even in the rounds that end in an
        // error: what is refused is keeping the file and its path.
        EXPECT_EQ(48U, platform.clipboard_image()->width);
        if (row.error == nullptr)
        {
            ASSERT_TRUE(copied.has_value()) << copied.error().message;
            EXPECT_EQ(std::optional<std::string>(free.string()), copied->videos[0].post_cover_path);
            // The file holds the bytes the server sent, not a picture encoded again.
            EXPECT_EQ(picture, test_support::read_file(free));
            continue;
        }
        ASSERT_FALSE(copied.has_value());
        EXPECT_EQ(row.error, copied.error().message);
        EXPECT_FALSE(fs::exists(free));
        auto const after = store->load_state().value();
        // back() is the owner of clip.jpg in both lists, also after the removal has left it as the
        // single record.
        EXPECT_EQ(before.videos.back().post_cover_path, after.videos.back().post_cover_path);
        if (row.meanwhile == Meanwhile::LibrarySwitched)
        {
            // After a switch the record is still in the state, so it must be checked that it was
            // given no cover path.
            EXPECT_EQ(std::nullopt, after.videos[0].post_cover_path);
        }
        auto restored = after;
        // Brings the first library back, since the next round loads its state from this store.
        restored.active_library = before.active_library;
        ASSERT_TRUE(store->save_state(restored).has_value());
    }
}

TEST_F(DesktopCommandTest, BadPicturesAndMissingOnesAreNamed)
{
    // None of the failures below may change the state, so its text is compared once after them.
    auto const state_text = test_support::read_file(dir / "data" / "state.json");
    auto const none = dk::copy_video_image_to_clipboard(host, video.id, "postCover");
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ("复制封面图失败：暂无可用封面图", none.error().message);
    auto const no_frame = dk::copy_video_image_to_clipboard(host, video.id, "videoFirstFrame");
    ASSERT_FALSE(no_frame.has_value());
    EXPECT_EQ("复制视频首帧失败：暂无可用视频首帧", no_frame.error().message);
    fs::create_directories(root / "封面图");
    // The name fits, so the lookup finds this file and the failure comes from decoding it; hence a
    // different message from the one for no cover.
    test_support::write_file(root / "封面图" / "clip.jpg", "not a picture");
    auto const corrupt = dk::copy_video_image_to_clipboard(host, video.id, "postCover");
    ASSERT_FALSE(corrupt.has_value());
    EXPECT_EQ("复制封面图失败：图片数据无效", corrupt.error().message);
    // A header that claims more than 100 megapixels is refused before any pixel is decoded.
    fs::remove(root / "封面图" / "clip.jpg");
    // The header claims 20000 * 20000 = 400 million pixels, which would take 1.6 GB at four bytes
    // each.
    test_support::write_file(root / "封面图" / "clip.png", test_support::png_header_only(20000, 20000));
    auto const huge = dk::copy_video_image_to_clipboard(host, video.id, "postCover");
    ASSERT_FALSE(huge.has_value());
    EXPECT_EQ("复制封面图失败：图片数据无效", huge.error().message);
    // No copy in this test succeeded, so the clipboard must still be empty.
    EXPECT_EQ(std::nullopt, platform.clipboard_image());
    EXPECT_EQ(state_text, test_support::read_file(dir / "data" / "state.json"));
    auto const unknown = dk::copy_video_image_to_clipboard(host, uuid::new_v4(), "postCover");
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ("未找到视频记录", unknown.error().message);
}

} // namespace

// A read-only view finds a moved file the way the library's own lookup does (the folders the user keeps
// videos in) and names a missing one by its file name, without changing any record.
TEST_F(DesktopCommandTest, ReadOnlyViewFindsMovedVideosWithoutRelinking)
{
    // This folder lies outside the library and is known to the lookup only through the
    // download_dir setting below.
    auto const downloads = dir.path() / "downloads";
    fs::create_directories(downloads);
    test_support::write_file(downloads / "moved.mp4", "video");
    auto loaded = store->load_state();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    state::AppState state = std::move(loaded).value();
    state.active_library->read_only = true;
    state.settings.download_dir = downloads.string();
    state::VideoItem moved;
    moved.id = uuid::new_v4();
    moved.file_name = "moved.mp4";
    // The record still points into the library folder, where no such file exists; the file is in
    // downloads.
    moved.downloaded_video_path = (root / "视频下载与文稿" / "moved.mp4").string();
    state::VideoItem lost;
    lost.id = uuid::new_v4();
    lost.file_name = "lost.mp4";
    // This file exists in neither place, so the search has to end without a match.
    lost.downloaded_video_path = (root / "视频下载与文稿" / "lost.mp4").string();
    state.videos.push_back(moved);
    state.videos.push_back(lost);
    ASSERT_TRUE(store->save_library_and_state(state).has_value());

    auto const found = dk::resolve_video_path(host, moved.id);
    ASSERT_TRUE(found.has_value()) << found.error().message;
    EXPECT_EQ((downloads / "moved.mp4").string(), *found);
    ASSERT_TRUE(dk::open_video_in_explorer(host, moved.id, true).has_value());
    // The video command uses the same lookup: it reveals the file where it was found and not where
    // the record says.
    EXPECT_EQ(std::vector<std::string>{"reveal " + (downloads / "moved.mp4").string()}, opener.calls);

    struct Row
    {
        char const* name;
        // The two commands return different types, so each is wrapped to give just success or an
        // error, and one loop can check both.
        std::function<Result<void>()> call;
    };
    std::vector<Row> const rows = {
        {"resolve_video_path",
         [&]() -> Result<void>
         {
             auto path = dk::resolve_video_path(host, lost.id);
             return path ? Result<void>{} : Result<void>(path.error());
         }},
        {"open_video_in_explorer", [&] { return dk::open_video_in_explorer(host, lost.id, false); }},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        auto const missing = row.call();
        ASSERT_FALSE(missing.has_value());
        // Both commands give the same text, which ends in the bare file name and not the recorded
        // path.
        EXPECT_EQ("本地视频不存在，自动重连未找到匹配文件：lost.mp4", missing.error().message);
    }

    auto after = store->load_state();
    ASSERT_TRUE(after.has_value()) << after.error().message;
    // The record is found by its id, so the check does not depend on its place in the list.
    auto const kept =
        after->videos.find_if([&](state::VideoItem const& item) { return item.id == moved.id; });
    ASSERT_NE(after->videos.end(), kept);
    // The recorded path is still the old one: the place where the file was found served the calls
    // and was not written back.
    EXPECT_EQ(moved.downloaded_video_path, kept->downloaded_video_path);
}
