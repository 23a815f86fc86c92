/*
 * Tests linking files to a video as attachments: importing, listing, unlinking, opening, revealing
 * and previewing them. The fixture saves one video and one download task that refers to it, then
 * gives the commands a Host with a real store, a recording opener and a counting renderer. Files
 * start in a folder outside the library, and an import copies them into the library's attachment
 * folder and records their relative paths. Most tests have to import first, because the other
 * commands work only on attachments linked to the video. Switches on the fixture make saving,
 * opening or rendering fail at a chosen moment.
 */
#include "commands/video_attachments.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "platform/headless/headless_platform.hpp"
#include "platform/linux/preview_renderer.hpp"
#include "repository/fs_utils.hpp"
#include "support/fixed_clock.hpp"
#include "support/library_store.hpp"
#include "support/media_fixture.hpp"
#include "support/temp_dir.hpp"

namespace
{
namespace fs = std::filesystem;
namespace ca = commands::video_attachments;

// A one-page PDF, written here so no fixture file is needed.
std::string small_pdf()
{
    // There is one empty page of 200 by 100 points. The text has no cross-reference table, so a
    // reader has to find the objects by scanning, which spares the test from computing byte
    // offsets.
    return "%PDF-1.1\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
           "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 100]>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n";
}

// The real renderer, counted; or, with `stand_in` set, a stand-in that runs instead.
class CountingRenderer final : public platform::PreviewRenderer
{
  public:
    // The run is counted and the limit noted before the choice between stand_in and the real
    // renderer, so both figures hold for either. An unchanged count after a command means that the
    // preview came from an earlier run.
    Result<platform::PreviewRun> render(fs::path const& file,
                                        fs::path const& folder,
                                        unsigned size,
                                        std::chrono::milliseconds limit) override
    {
        ++runs;
        last_limit = limit;
        // An empty std::function converts to false, so the real renderer is the default until a
        // test assigns something.
        if (stand_in)
        {
            return stand_in(file, folder);
        }
        return real.render(file, folder, size, limit);
    }

    int runs = 0;
    std::chrono::milliseconds last_limit{0};
    std::function<Result<platform::PreviewRun>(fs::path const&, fs::path const&)> stand_in;
    platform::linux_preview::LinuxPreviewRenderer real{platform::linux_preview::Programs{}};
};

// One video and one task linked to it. The task is there because imports and removals must also
// update the attachment list that the task carries.
class AttachmentCommandsTest : public ::testing::Test
{
  protected:
    AttachmentCommandsTest()
    {
        state_store::Services services;
        services.resolve_user_data_root = [data = dir / "data"]() -> Result<fs::path> { return data; };
        services.clock = &clock;
        // Reads refuse_writes at each call, so a test can make saving fail and work again without
        // building a new store. The lambda holds a pointer to the fixture, which must stay where
        // it is while the store lives.
        services.write_text = [this](fs::path const& path, std::string_view text) -> Result<void>
        {
            if (refuse_writes)
            {
                return make_error(ErrorKind::Io, "磁盘已满");
            }
            return repository::fs_utils::atomic_write_text(path, text, false);
        };
        store = std::make_unique<state_store::StateStore>(std::move(services));
        auto state = state::AppState::defaults(clock);
        state.active_library = test_support::open_test_library(dir.path());
        video.id = uuid::new_v4();
        video.sequence_date = "20250101";
        video.sequence_number = 3;
        state.videos.push_back(video);
        task = state::new_download_task(clock);
        // The id in this field ties the task to the video. Without it the commands could not know
        // which task to update, and stored_on_task would find no attachment list.
        task.custom_field_values[std::string(state::task_key::VideoId)] = uuid::to_string(video.id);
        state.download_task_history.push_back(task);
        EXPECT_TRUE(store->save_state(state).has_value());
        host.store = store.get();
        host.user_data_root = [data = dir / "data"]() -> Result<fs::path> { return data; };
        host.opener = &opener;
        host.renderer = &renderer;
        // The folder itself is needed too: one test passes it as an attachment source that is not
        // a regular file.
        fs::create_directories(outside);
    }

    fs::path library() const { return dir / "lib"; }

    // Returns the relative paths in list order. A failed listing is recorded as a test failure
    // before the empty result goes back, so a test that expects no attachments cannot pass by
    // mistake.
    std::vector<std::string> listed()
    {
        auto const list = ca::list_video_attachments(host, video.id);
        std::vector<std::string> out;
        if (!list)
        {
            ADD_FAILURE() << list.error().message;
            return out;
        }
        for (auto const& a : *list)
        {
            out.push_back(a.relative_path);
        }
        return out;
    }

    // Gives the raw JSON text from the task as loaded back from the store, not from the copy in
    // the fixture. If no attachment list was written, at() throws and the test fails.
    std::string stored_on_task()
    {
        auto const loaded = store->load_state();
        return loaded->download_task_history.at(0).custom_field_values.at(std::string(attachments::AttachmentPathsKey));
    }

    // Order matters here: outside is initialised from dir, and the clock and the write switch come
    // before the store that uses them, so they are destroyed after it. The host comes last, as it
    // points to the store, the opener and the renderer.
    test_support::TempDir dir;
    fs::path outside = dir / "桌面";
    test_support::FixedClock clock{1'700'000'000};
    bool refuse_writes = false;
    std::unique_ptr<state_store::StateStore> store;
    state::VideoItem video;
    state::DownloadTaskSnapshot task;
    platform::headless::RecordingOpener opener;
    CountingRenderer renderer;
    ca::Host host;
};

// Walks one attachment list through its life: a first import, the same file again, another file of
// the same name, and an unlink. The steps build on each other.
TEST_F(AttachmentCommandsTest, ImportReusesEqualFilesRenamesClashesAndUnlinksKeepingFiles)
{
    test_support::write_file(outside / "report.pdf", small_pdf());
    // Spaces around a path are trimmed and blank entries skipped, so three inputs give one
    // attachment.
    auto first = ca::import_video_attachments(host, video.id, {"  " + (outside / "report.pdf").string() + " ", "   ", ""});
    ASSERT_TRUE(first.has_value()) << first.error().message;
    EXPECT_EQ(1u, first->associated_count);
    EXPECT_EQ(1u, first->copied_count);
    ASSERT_EQ(1u, first->attachments.size());
    auto const& listed_first = first->attachments[0];
    EXPECT_EQ("附件/report.pdf", listed_first.relative_path);
    EXPECT_EQ((library() / "附件" / "report.pdf").string(), listed_first.absolute_path);
    EXPECT_EQ("report.pdf", listed_first.display_name);
    EXPECT_EQ(small_pdf().size(), listed_first.file_size_bytes);
    EXPECT_FALSE(listed_first.missing);
    EXPECT_EQ(R"(["附件/report.pdf"])", stored_on_task());

    // The same content under the same name is already there and already linked, so both counts are
    // 0 and no second copy appears.
    auto again = ca::import_video_attachments(host, video.id, {(outside / "report.pdf").string()});
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(0u, again->associated_count);
    EXPECT_EQ(0u, again->copied_count);

    fs::create_directories(outside / "other");
    test_support::write_file(outside / "other" / "report.pdf", "another report");
    // The name is taken by a file with other content. The import must not overwrite it, so the new
    // copy becomes report-2.pdf and is listed after the first.
    auto clash = ca::import_video_attachments(host, video.id, {(outside / "other" / "report.pdf").string()});
    ASSERT_TRUE(clash.has_value());
    EXPECT_EQ(1u, clash->copied_count);
    EXPECT_EQ((std::vector<std::string>{"附件/report.pdf", "附件/report-2.pdf"}), listed());

    // The path is given with spaces around it and must still match the stored one.
    auto const removed = ca::remove_video_attachment(host, video.id, "  附件/report.pdf ");
    ASSERT_TRUE(removed.has_value()) << removed.error().message;
    ASSERT_EQ(1u, removed->size());
    EXPECT_EQ("附件/report-2.pdf", removed->at(0).relative_path);
    EXPECT_TRUE(fs::exists(library() / "附件" / "report.pdf")) << "unlinking keeps the file";
    EXPECT_EQ((std::vector<std::string>{"附件/report-2.pdf"}), listed());
    // The task's list shrinks together with the video's.
    EXPECT_EQ(R"(["附件/report-2.pdf"])", stored_on_task());
}

// After each kind of refused import the attachment folder and the state file must be as before.
// The state file is compared byte by byte, so even an unchanged state that was written with
// another time would be noticed if the text differs.
TEST_F(AttachmentCommandsTest, RefusalsLeaveStateAndFolderAsTheyWere)
{
    auto const state_file = dir / "data" / "state.json";
    auto const before = test_support::read_file(state_file);
    auto const blank = ca::import_video_attachments(host, video.id, {"  ", ""});
    ASSERT_FALSE(blank.has_value());
    EXPECT_EQ("请选择至少一个附件文件。", blank.error().message);

    test_support::write_file(outside / "a.txt", "a");
    test_support::write_file(outside / "b.txt", "b");
    // The folder comes last on purpose: two good files precede it, and neither may remain in the
    // library, so an import is all or nothing.
    auto const with_folder = ca::import_video_attachments(
        host, video.id, {(outside / "a.txt").string(), (outside / "b.txt").string(), outside.string()});
    ASSERT_FALSE(with_folder.has_value());
    EXPECT_EQ("附件源不是普通文件：" + outside.string(), with_folder.error().message);
    EXPECT_FALSE(fs::exists(library() / "附件" / "a.txt"));
    EXPECT_FALSE(fs::exists(library() / "附件" / "b.txt"));
    EXPECT_EQ(before, test_support::read_file(state_file));

    // An unknown video is refused with a text that names the action, so importing and listing
    // differ.
    EXPECT_EQ("未找到要关联附件的视频记录。",
              ca::import_video_attachments(host, uuid::new_v4(), {(outside / "a.txt").string()}).error().message);
    EXPECT_EQ("未找到要查看附件的视频记录。", ca::list_video_attachments(host, uuid::new_v4()).error().message);
    // Only paths below the attachment folder are accepted for removal; another folder and a blank
    // path have messages of their own.
    EXPECT_EQ("附件路径必须位于视频库的“附件”文件夹。",
              ca::remove_video_attachment(host, video.id, "其他/a.pdf").error().message);
    EXPECT_EQ("附件相对路径不能为空。", ca::remove_video_attachment(host, video.id, "  ").error().message);

    // A failed save: both files stay as they were and the copies go again.
    refuse_writes = true;
    // Here the copy can be made and only the save fails, so the missing a.txt below shows that the
    // import takes its copies back.
    auto const unsaved = ca::import_video_attachments(host, video.id, {(outside / "a.txt").string()});
    ASSERT_FALSE(unsaved.has_value());
    // Only part of the message is checked, since the store may add its own words around the write
    // error.
    EXPECT_NE(std::string::npos, unsaved.error().message.find("磁盘已满")) << unsaved.error().message;
    EXPECT_FALSE(fs::exists(library() / "附件" / "a.txt"));
    // Writing is allowed again before the state is read, so the checks below do not depend on the
    // simulated failure.
    refuse_writes = false;
    EXPECT_TRUE(listed().empty());
    EXPECT_EQ(before, test_support::read_file(state_file));
}

// Opening hands a file to the desktop, which may run it, so the file type is checked. Revealing
// only shows where the file is and skips that check, but the file must still exist.
TEST_F(AttachmentCommandsTest, OpeningChecksTheFileRevealingDoesNot)
{
    test_support::write_file(outside / "doc.pdf", small_pdf());
    test_support::write_file(outside / "run.sh", "#!/bin/sh\necho hi\n");
    // Unlike run.sh, this file is not given execute permission here; it is a launcher and must be
    // refused all the same.
    test_support::write_file(outside / "app.desktop", "[Desktop Entry]\nExec=xterm\n");
    fs::permissions(outside / "run.sh", fs::perms::owner_all);
    test_support::write_file(outside / "gone.txt", "x");
    ASSERT_TRUE(ca::import_video_attachments(host, video.id,
                                             {(outside / "doc.pdf").string(), (outside / "run.sh").string(),
                                              (outside / "app.desktop").string(), (outside / "gone.txt").string()})
                    .has_value());
    // Removed after the import, so the link remains while the file is missing. That case has a
    // message different from a path that was never linked.
    fs::remove(library() / "附件" / "gone.txt");

    ASSERT_TRUE(ca::open_video_attachment(host, video.id, " 附件/doc.pdf ", false).has_value());
    for (auto const* refused : {"附件/run.sh", "附件/app.desktop"})
    {
        SCOPED_TRACE(refused);
        auto const result = ca::open_video_attachment(host, video.id, refused, false);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ("无法打开附件：该文件类型不能直接打开，请使用“定位”", result.error().message);
    }
    // The last argument asks for revealing instead of opening, and the script that was just
    // refused is accepted.
    ASSERT_TRUE(ca::open_video_attachment(host, video.id, "附件/run.sh", true).has_value());
    EXPECT_EQ("附件未与当前视频关联", ca::open_video_attachment(host, video.id, "附件/x.pdf", false).error().message);
    // Revealing is asked for here as well, so a missing file fails even without the type check.
    EXPECT_EQ("附件已关联但当前文件缺失，请恢复文件后重试",
              ca::open_video_attachment(host, video.id, "附件/gone.txt", true).error().message);
    auto const canonical_lib = fs::canonical(library());
    // Two calls only: the refused and missing attachments never reached the opener. Opening passes
    // the canonical path, while revealing passes the library path as it was given.
    EXPECT_EQ((std::vector<platform::headless::OpenerCall>{
                  {"open_path", (canonical_lib / "附件" / "doc.pdf").string()},
                  {"reveal_path", (library() / "附件" / "run.sh").string()},
              }),
              opener.calls());

    // From here the opener itself reports an error. The command puts its own prefix in front,
    // which differs between opening and revealing.
    opener.fail_with("无法打开路径：没有桌面");
    EXPECT_EQ("无法打开附件：无法打开路径：没有桌面",
              ca::open_video_attachment(host, video.id, "附件/doc.pdf", false).error().message);
    EXPECT_EQ("无法定位附件：无法打开路径：没有桌面",
              ca::open_video_attachment(host, video.id, "附件/doc.pdf", true).error().message);
}

// A preview is kept and reused as long as the file has not changed, with the renderer's run
// counter as the proof.
TEST_F(AttachmentCommandsTest, PdfPreviewIsRenderedOncePerVersion)
{
    test_support::write_file(outside / "doc.pdf", small_pdf());
    ASSERT_TRUE(ca::import_video_attachments(host, video.id, {(outside / "doc.pdf").string()}).has_value());
    auto const first = ca::prepare_video_attachment_preview(host, video.id, "附件/doc.pdf");
    ASSERT_TRUE(first.has_value()) << first.error().message;
    EXPECT_EQ("quickLook", first->renderer);
    EXPECT_EQ(1, renderer.runs);
    // No limit was set on the host, so this is its default of 60 seconds arriving at the renderer.
    EXPECT_EQ(std::chrono::milliseconds(60'000), renderer.last_limit);
    fs::path const png = first->preview_path;
    EXPECT_EQ(".png", png.extension());
    // The picture lies two levels below the cache folder's name: the level between is a folder for
    // one version of the file.
    EXPECT_EQ(dir / "data" / "cache" / "Thumbnails" / "attachment-previews", png.parent_path().parent_path());
    // Compares the first four bytes of the PNG signature, so a file that merely has the right
    // extension does not pass.
    EXPECT_EQ(std::string("\x89PNG", 4), test_support::read_file(png).substr(0, 4));

    // The spaces must not lead to another cache entry: the path is the same and the count stays at
    // 1.
    auto const second = ca::prepare_video_attachment_preview(host, video.id, " 附件/doc.pdf ");
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(first->preview_path, second->preview_path);
    EXPECT_EQ(1, renderer.runs);

    auto const file = library() / "附件" / "doc.pdf";
    // Only the modification time moves, by 5 seconds, while the content stays the same. That is
    // enough to count as a new version, with a second run and a folder of its own.
    fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5));
    auto const touched = ca::prepare_video_attachment_preview(host, video.id, "附件/doc.pdf");
    ASSERT_TRUE(touched.has_value());
    EXPECT_EQ(2, renderer.runs);
    EXPECT_NE(png.parent_path(), fs::path(touched->preview_path).parent_path());
}

// Maps what a renderer can report to what the user sees. The attachment's content does not matter,
// since stand_in replaces the real renderer in every row.
TEST_F(AttachmentCommandsTest, PreviewOutcomesOfTheRenderer)
{
    test_support::write_file(outside / "a.bin", "data");
    ASSERT_TRUE(ca::import_video_attachments(host, video.id, {(outside / "a.bin").string()}).has_value());
    struct Row
    {
        std::string what;
        std::function<Result<platform::PreviewRun>(fs::path const&, fs::path const&)> stand_in;
        std::string expected; // the preview's file name, or the error text
    };
    // Builds a renderer with a fixed outcome. The inner lambda captures by copy, because the
    // parameters are gone by the time it is called.
    auto run = [](bool ok, bool timed_out, std::string err) {
        return [=](fs::path const&, fs::path const&) -> Result<platform::PreviewRun> {
            return platform::PreviewRun{ok, timed_out, err};
        };
    };
    // Error output of blanks alone counts as no message and gives the general text, while the line
    // break after "bad page" is trimmed. A run that reports success is still refused if it left no
    // PNG in the folder. The extension is matched without regard to case, so X.PNG is accepted.
    // This successful row must stay last: its preview would be reused for the unchanged file, and
    // later rows would not reach their renderer.
    std::vector<Row> const rows = {
        {"silent failure", run(false, false, " \n"), "macOS Quick Look 无法预览该附件格式"},
        {"failure with a message", run(false, false, "bad page\n"), "macOS Quick Look 预览失败：bad page"},
        {"time limit", run(false, true, ""), "macOS Quick Look 预览失败：预览超时（60 秒）"},
        {"cannot start",
         [](fs::path const&, fs::path const&) -> Result<platform::PreviewRun> {
             return make_error(ErrorKind::Tool, "没有那个文件或目录");
         },
         "无法启动 macOS Quick Look：没有那个文件或目录"},
        {"only a JPEG",
         [](fs::path const&, fs::path const& folder) -> Result<platform::PreviewRun> {
             test_support::write_file(folder / "a.jpg", "x");
             return platform::PreviewRun{true, false, ""};
         },
         "macOS Quick Look 未生成可显示的预览图，请使用“打开”按钮"},
        {"upper-case PNG",
         [](fs::path const&, fs::path const& folder) -> Result<platform::PreviewRun> {
             test_support::write_file(folder / "X.PNG", "x");
             return platform::PreviewRun{true, false, ""};
         },
         "X.PNG"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.what);
        renderer.stand_in = row.stand_in;
        auto const result = ca::prepare_video_attachment_preview(host, video.id, "附件/a.bin");
        // One comparison serves both outcomes: the file name of a preview or the text of an error.
        EXPECT_EQ(row.expected, result ? fs::path(result->preview_path).filename().string() : result.error().message);
    }
}

// Uses the real renderer for a picture, an unknown format and a program that does not end.
TEST_F(AttachmentCommandsTest, RealRendererKnowsFormatsAndStopsAtItsLimit)
{
    ASSERT_TRUE(test_support::make_test_picture(outside / "pic.webp", 400, 200));
    test_support::write_file(outside / "notes.xyz", "text");
    test_support::write_file(outside / "doc.pdf", small_pdf());
    ASSERT_TRUE(ca::import_video_attachments(host, video.id,
                                             {(outside / "pic.webp").string(), (outside / "notes.xyz").string(),
                                              (outside / "doc.pdf").string()})
                    .has_value());
    auto const picture = ca::prepare_video_attachment_preview(host, video.id, "附件/pic.webp");
    ASSERT_TRUE(picture.has_value()) << picture.error().message;
    // The preview takes the attachment's name with its extension replaced: pic.webp becomes
    // pic.png.
    EXPECT_EQ("pic.png", fs::path(picture->preview_path).filename());
    // The message is the one a silent failure gives in the table above.
    EXPECT_EQ("macOS Quick Look 无法预览该附件格式",
              ca::prepare_video_attachment_preview(host, video.id, "附件/notes.xyz").error().message);

    // A renderer program that hangs is ended at the time limit.
    test_support::write_file(dir / "bin" / "pdftoppm", "#!/bin/sh\nexec sleep 30\n");
    // Without execute permission the script could not be started, and the test would see a start
    // error instead of a timeout. Its exec replaces the shell with sleep, so ending the process
    // ends the sleep too.
    fs::permissions(dir / "bin" / "pdftoppm", fs::perms::owner_all);
    platform::linux_preview::LinuxPreviewRenderer hanging(platform::linux_preview::Programs{dir / "bin" / "pdftoppm", {}});
    host.renderer = &hanging;
    // The short limit keeps the test from waiting out the 30 seconds of sleep. The message names
    // 60 seconds here as well, because its text is fixed.
    host.preview_time_limit = std::chrono::milliseconds(200);
    EXPECT_EQ("macOS Quick Look 预览失败：预览超时（60 秒）",
              ca::prepare_video_attachment_preview(host, video.id, "附件/doc.pdf").error().message);
}

// Rendering can take up to its time limit, and a download that saves its progress must not wait
// for it. Two promises hold the renderer in the middle of its work while another thread takes the
// state lock and saves.
TEST_F(AttachmentCommandsTest, StateLockIsFreeWhileAPreviewRenders)
{
    test_support::write_file(outside / "a.bin", "data");
    ASSERT_TRUE(ca::import_video_attachments(host, video.id, {(outside / "a.bin").string()}).has_value());
    // A promise can be set only once, so stand_in must run exactly once in this test.
    std::promise<void> rendering;
    std::promise<void> finish;
    auto finished = finish.get_future().share();
    renderer.stand_in = [&](fs::path const&, fs::path const& folder) -> Result<platform::PreviewRun>
    {
        rendering.set_value();
        finished.wait();
        test_support::write_file(folder / "a.png", "x");
        return platform::PreviewRun{true, false, ""};
    };
    // The async policy is required: a deferred task would start only at get(), and the wait on the
    // next line would never end.
    auto preview = std::async(std::launch::async, [&] { return ca::prepare_video_attachment_preview(host, video.id, "附件/a.bin"); });
    // Returns once the renderer is running, so the save below surely overlaps with it.
    rendering.get_future().wait();
    // A worker saving its progress meanwhile.
    auto saved = std::async(std::launch::async, [&] {
        // Takes the lock through the host's own backend, the same one the preview command uses;
        // another lock would prove nothing.
        auto locked = state_store::lock_and_load(host.backend, *store);
        if (!locked)
        {
            return false;
        }
        locked->state.status_text = "下载中";
        return store->save_state(locked->state).has_value();
    });
    // If the preview held the lock, this thread would still be waiting for it, because the
    // renderer goes on only after finish is set. The 30 seconds merely bound the wait.
    ASSERT_EQ(std::future_status::ready, saved.wait_for(std::chrono::seconds(30))) << "the preview held the state lock";
    EXPECT_TRUE(saved.get());
    // Released only after the save has been checked. Setting it earlier could let the preview
    // finish first, and the overlap would go untested.
    finish.set_value();
    // The preview must still succeed although the state was saved by another thread while it was
    // rendering.
    auto const result = preview.get();
    ASSERT_TRUE(result.has_value()) << result.error().message;
}

} // namespace
