#include "downloader/download_worker.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <set>
#include <stop_token>
#include <system_error>
#include <thread>

#include "base/thread_name.hpp"
#include "downloader/douyin.hpp"
#include "downloader/douyin_pages.hpp"
#include "downloader/media_enrichment.hpp"
#include "downloader/metadata.hpp"
#include "downloader/platform.hpp"
#include "downloader/progress.hpp"
#include "downloader/staging.hpp"
#include "downloader/validation.hpp"
#include "downloader/wechat.hpp"
#include "downloader/wechat_media.hpp"
#include "downloader/xiaohongshu_fallback.hpp"
#include "downloader/ytdlp.hpp"
#include "downloader/ytdlp_attempt.hpp"
#include "repository/fs_utils.hpp"
#include "repository/relink_keys.hpp"
#include "runtime/toolchain.hpp"
#include "state/error_text.hpp"
#include "state/task_record.hpp"

namespace downloader::download_worker
{

namespace fs = std::filesystem;
namespace tu = repository::task_update;

namespace
{

constexpr std::string_view SourceModeKey = hidden_keys::SourceMode;
constexpr std::string_view BrowserCaptureMode = "browserCapture";
constexpr std::chrono::seconds HiddenBrowserTimeLimit{24};

// What the worker takes from its one load of the state.
struct TaskFacts
{
    state::AppSettings settings;
    fs::path library_root;
    tu::DownloadLibrary library;
    std::string link;
    std::string sequence_date;
    std::uint32_t sequence_number = 1;
    bool browser_capture = false;
    // The tasks that keep their staging folders, and when they were read (for the sweep).
    std::set<uuid::Uuid> staging_owners;
    fs::file_time_type owners_read_at;
};

// yt-dlp's metadata read of the link, on a thread of its own beside the first attempt: nothing in the
// attempt loop reads it (a re-plan plans from the settings and the link alone), only the completion and
// the fallbacks, which wait for it. Abandoned (its child ended) when it is no longer wanted.
class BackgroundMetadataRead
{
  public:
    void start(metadata::MetadataReadRequest request, child_process::TaskLink task)
    {
        try
        {
            thread_ = std::jthread(
                // A copy: should the thread not start, the request is still here to read with.
                [this, request, task](std::stop_token const& stop) mutable
                {
                    thread_name::set_current("dl-metadata");
                    request.abandoned = [stop] { return stop.stop_requested(); };
                    result_ = read(request, task);
                });
        }
        catch (std::system_error const&)
        {
            // No thread to be had: read it here, before the attempts, as it always could be.
            result_ = read(request, task);
        }
    }

    // What the read gave; waits for it once.
    [[nodiscard]] std::optional<DownloadEnrichment> const& wait()
    {
        if (thread_.joinable())
        {
            thread_.join();
        }
        return result_;
    }

  private:
    static std::optional<DownloadEnrichment> read(metadata::MetadataReadRequest const& request,
                                                  child_process::TaskLink task) noexcept
    {
        try
        {
            return metadata::read_ytdlp_metadata(request, task);
        }
        catch (...)
        {
            return std::nullopt;
        }
    }

    std::optional<DownloadEnrichment> result_; // written by the read's thread until joined
    std::jthread thread_;                      // last: asked to stop and joined before result_ goes
};

// A first frame made beside the validation: whether that ran, and its image.
struct EarlyFirstFrame
{
    bool made = false;
    std::optional<std::string> path;
};

void remove_quietly(std::optional<std::string> const& file)
{
    if (file)
    {
        std::error_code ignored;
        fs::remove(fs::path(*file), ignored);
    }
}

// Transfer reports on to the state unless a checked report failed before them; on the report writer's
// thread, where that failure is written.
class UnlessReportFailed final : public progress::TransferReporter
{
  public:
    UnlessReportFailed(progress::TransferReporter& target, std::optional<Error> const& failure)
        : target_(target), failure_(failure)
    {
    }

    void report_transfer_progress(uuid::Uuid const& task_id, progress::TransferProgress const& progress) override
    {
        if (!failure_)
        {
            target_.report_transfer_progress(task_id, progress);
        }
    }

  private:
    progress::TransferReporter& target_;
    std::optional<Error> const& failure_;
};

class Run
{
  public:
    Run(WorkerHost const& host, uuid::Uuid const& task_id, TaskFacts facts)
        : host_(host),
          id_(task_id),
          facts_(std::move(facts)),
          state_reporter_(host.update, host.queue.backend),
          transfers_(state_reporter_, report_error_),
          writer_(transfers_)
    {
    }

    // Reports whose result ends the work when they fail: written now, after everything handed over.
    Result<void> fail(std::string text)
    {
        return report_now(tu::failure_change(std::move(text), *host_.update.clock));
    }

    Result<void> fail_without_speed(std::string text)
    {
        return report_now(tu::failure_change_without_speed(std::move(text), *host_.update.clock));
    }

    Result<void> report_now(tu::TaskChange const& change)
    {
        if (auto settled = settle(); !settled)
        {
            return settled;
        }
        return tu::update_task(host_.update, host_.queue.backend, id_, change);
    }

    // A stage report whose result nothing waits for: handed to the writer, so the work it announces
    // (a child's start-up, a page fetch) runs while it is saved. Order is kept: every later report
    // settles first.
    void note(tu::TaskChange change)
    {
        writer_.post([this, change = std::move(change)] { write_report(change, false); });
    }

    void note(double progress, std::string message)
    {
        note(tu::stage_change(std::nullopt, progress, std::move(message)));
    }

    // A report whose failure ends the work, handed to the writer all the same: the work goes on beside
    // its save, and whatever must not happen after a failed report settles first. After a failure
    // nothing more is written and a running yt-dlp is abandoned, as if the work had ended right there.
    void note_checked(tu::TaskChange change)
    {
        writer_.post([this, change = std::move(change)] { write_report(change, true); });
    }

    // The writer's side of both: skipped once a checked report has failed.
    void write_report(tu::TaskChange const& change, bool checked)
    {
        if (report_error_)
        {
            return;
        }
        auto reported = tu::update_task(host_.update, host_.queue.backend, id_, change);
        if (!reported && checked)
        {
            report_error_ = std::move(reported).error();
            report_failed_ = true;
        }
    }

    // Waits for every report handed over; the error of a checked one that failed.
    Result<void> settle()
    {
        writer_.flush();
        if (report_error_)
        {
            return *report_error_;
        }
        return {};
    }

    [[nodiscard]] bool stop_requested() const
    {
        return state::download_stop_requested(*host_.queue.registries, id_);
    }

    [[nodiscard]] child_process::TaskLink task_link() const { return {host_.queue.registries, id_}; }
    // For a child that runs beside another of the task's children.
    [[nodiscard]] child_process::TaskLink sibling_task_link() const { return {host_.queue.registries, id_, true}; }

    [[nodiscard]] resolver_fetch::Context resolver_context() const
    {
        return {host_.resolver_origins, host_.resolver_address_filter, task_link()};
    }

    Result<void> run();

    // After the work: the task's staging folder goes unless the task keeps it (paused or failed, for
    // its next run to continue). Its runs have let go of it by now; the state says what the user
    // wants, and a cancel or delete that came while a run still held the folder left it to this.
    void release_staging();

  private:
    Result<void> run_ytdlp_path();
    Result<void> run_wechat_share_path();
    Result<void> run_wechat_media_path();
    Result<void> complete_wechat(fs::path const& file, DownloadEnrichment enrichment, std::string completion_text);
    Result<void> run_capture_path(movuna_backend::EphemeralDownloadPayload payload);
    struct FallbackEnd
    {
        std::optional<Result<void>> completed;
        std::string text;
    };
    FallbackEnd run_hidden_browser(std::string const& download_link, DownloadEnrichment const& metadata);
    // Only the yt-dlp road and its page fallbacks tell whether Douyin limits downloads: a capture or a
    // WeChat resolution of a Douyin link says nothing of it, and leaves the cooldown as it is.
    void record_douyin_success()
    {
        if (platform::is_douyin_link(facts_.link))
        {
            download_queue::record_douyin_download_success(host_.queue);
        }
    }
    Result<void> complete(fs::path const& file,
                          std::optional<fs::path> thumbnail,
                          DownloadEnrichment enrichment,
                          std::optional<tu::TaskChange> change = std::nullopt,
                          EarlyFirstFrame frame = {});
    // Validation of a new file with its first frame made side by side (both only read the file); the
    // frame of a file that validation refused and removed goes with it.
    Result<void> validate_with_first_frame(fs::path const& file, EarlyFirstFrame& frame);
    // A fallback's file: renamed, validated (its first frame made meanwhile), then the metadata merged
    // over the fallback's, completed.
    // The validation failure text, when there is one.
    std::optional<std::string> complete_fallback(fs::path const& file,
                                                 DownloadEnrichment const& metadata,
                                                 DownloadEnrichment found,
                                                 std::string_view completion_text,
                                                 Result<void>& completed);

    WorkerHost const& host_;
    uuid::Uuid id_;
    TaskFacts facts_;
    fs::path download_folder_;
    std::optional<fs::path> ffmpeg_;
    std::optional<fs::path> ffprobe_;
    std::vector<fs::path> directories_;
    tu::StateTransferReporter state_reporter_;
    // A checked report's failure: written by writer_'s thread, read by this one after a flush(); the
    // flag is the same fact for the yt-dlp run to poll meanwhile.
    std::optional<Error> report_error_;
    std::atomic<bool> report_failed_{false};
    UnlessReportFailed transfers_;
    // Last, so it is flushed and ended before the members its writes use go; its thread saves the
    // reports handed over, in order, while this thread goes on.
    progress::ReportWriter writer_;
};

std::optional<std::int64_t> capped_size(fs::path const& file)
{
    std::error_code error;
    auto const size = fs::file_size(file, error);
    if (error)
    {
        return std::nullopt;
    }
    return size > static_cast<std::uintmax_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(size);
}

Result<void> Run::run()
{
    bool const wechat_media = wechat::is_wechat_resolved_media_link(facts_.link);
    bool const wechat_share = wechat::is_wechat_sph_share_link(facts_.link);
    std::string start_text = wechat_media ? "正在准备视频号直链下载"
                             : (wechat_share && facts_.settings.wechat_sph_parser_enabled)
                                 ? "正在准备视频号专用解析"
                                 : "正在检查 yt-dlp";
    // Its save goes on while the folder and the tools are found and yt-dlp starts; anything that a failed
    // start report must still keep from happening settles first.
    note_checked(tu::stage_change(state::task_state::Downloading, 0.05, std::move(start_text)));
    download_folder_ = facts_.library_root / fs::path(std::string(DownloadFolderName));
    // yt-dlp and the resolvers write by path, so the folder is checked here, right before they run: a
    // library folder that is a link out of the library must not receive the download.
    if (auto made = repository::fs_utils::prepare_library_folder(facts_.library_root, download_folder_);
        !made)
    {
        return fail("无法创建下载目录：" + made.error().message);
    }
    // Staging folders of runs killed with the application, or of tasks that went, are of no use to
    // anyone now; those of paused and failed tasks stay for their next run.
    (void)staging::remove_orphaned_staging_folders(download_folder_, facts_.staging_owners, facts_.owners_read_at);

    toolchain::ToolSearch search;
    if (!facts_.settings.user_data_root_path.empty())
    {
        search.user_data_bin = fs::path(facts_.settings.user_data_root_path) / "bin";
    }
    directories_ = host_.tool_directories;
    if (directories_.empty())
    {
        char const* path = std::getenv("PATH");
        directories_ =
            toolchain::tool_search_directories(path ? std::optional<std::string_view>(path) : std::nullopt);
    }
    search.search_directories = directories_;
    ffmpeg_ = toolchain::find_tool(search, {"ffmpeg"});
    if (!ffmpeg_)
    {
        if (auto settled = settle(); !settled)
        {
            return settled;
        }
        // A failed installation is silent: the platforms that need ffmpeg fail later in their own words.
        if (auto installed = toolchain::install_ffmpeg(host_.install_sources))
        {
            ffmpeg_ = std::move(*installed);
        }
    }
    ffprobe_ = toolchain::find_tool(search, {"ffprobe"});
    if (!ffprobe_ && ffmpeg_)
    {
        // An ffprobe beside the ffmpeg in use, as its installation puts it there.
        auto beside = ffmpeg_->parent_path() / "ffprobe";
        if (toolchain::answers_version_probe(beside, "-version"))
        {
            ffprobe_ = std::move(beside);
        }
    }
    // Without ffprobe no download can be checked; refusing here keeps a transfer from being made only to
    // be thrown away afterwards.
    if (!ffprobe_)
    {
        return fail(std::string(validation::MissingFfprobeText));
    }

    if (!facts_.browser_capture && !wechat_media && !(wechat_share && facts_.settings.wechat_sph_parser_enabled))
    {
        return run_ytdlp_path();
    }
    // The capture's payload is taken once and the resolvers download at once: nothing of that after a
    // failed start report.
    if (auto settled = settle(); !settled)
    {
        return settled;
    }
    if (facts_.browser_capture)
    {
        std::optional<movuna_backend::EphemeralDownloadPayload> payload;
        {
            auto& payloads = *host_.queue.backend.ephemeral_download_payloads;
            auto guard = payloads.mutex.lock();
            if (!guard)
            {
                return make_error(ErrorKind::BrokenLock, "浏览器临时凭据锁已损坏");
            }
            auto const key = uuid::to_string(id_);
            if (auto found = payloads.value.find(key); found != payloads.value.end())
            {
                payload = std::move(found->second);
                payloads.value.erase(found);
            }
        }
        if (!payload)
        {
            return fail("内置浏览器临时凭据已失效，请重新打开页面并再次捕获资源");
        }
        return run_capture_path(std::move(*payload));
    }
    if (wechat_media)
    {
        return run_wechat_media_path();
    }
    return run_wechat_share_path();
}

void Run::release_staging()
{
    if (download_folder_.empty())
    {
        return;
    }
    std::error_code error;
    if (!fs::exists(staging::task_staging_folder(download_folder_, id_), error))
    {
        return;
    }
    std::optional<fs::path> detached;
    {
        // Under the state lock, so that no retry or resume saved meanwhile is overtaken: a task that
        // owns the folder again keeps it.
        auto locked = state_store::lock_and_load(host_.queue.backend, *host_.queue.store);
        if (!locked)
        {
            return;
        }
        auto const& tasks = locked->state.download_task_history;
        auto const task = std::find_if(tasks.begin(), tasks.end(), [&](auto const& t) { return t.id == id_; });
        if (task != tasks.end() && staging::owns_staging(*task))
        {
            return;
        }
        detached = staging::detach_task_staging(download_folder_, id_);
    }
    if (detached)
    {
        fs::remove_all(*detached, error);
    }
}

Result<void> Run::run_wechat_share_path()
{
    note(0.14, "正在解析视频号链接");
    yuanbao::ChainEnvironment environment;
    environment.origins = host_.wechat_origins;
    environment.service = resolver_context();
    environment.stop_requested = [this] { return stop_requested(); };
    environment.session.task = task_link();
    environment.session.stop_requested = environment.stop_requested;
    if (char const* home = std::getenv("HOME"))
    {
        environment.session.home = fs::path(home);
    }
    environment.session.find_ytdlp = [this]
    {
        toolchain::ToolSearch search;
        search.search_directories = directories_;
        if (!facts_.settings.user_data_root_path.empty())
        {
            search.user_data_bin = fs::path(facts_.settings.user_data_root_path) / "bin";
        }
        return toolchain::find_ytdlp(search);
    };
    auto runtime = host_.yuanbao;
    auto resolved = yuanbao::resolve_wechat_sph_with_fallbacks(environment, runtime, facts_.settings, facts_.link);
    if (stop_requested())
    {
        return {};
    }
    if (auto* error = std::get_if<WeChatSphResolverError>(&resolved))
    {
        auto const headline = wechat::sanitize_sensitive_text(error->message) +
                              "。请在默认浏览器重新登录腾讯元宝，或检查“视频号解析服务”地址后重试";
        return fail(error->diagnostics.detail_message(headline));
    }
    auto& outcome = std::get<yuanbao::YuanbaoResolutionOutcome>(resolved);
    if (outcome.fallback_note)
    {
        note(0.3,
                    "腾讯元宝本机解析未通过（" + wechat::sanitize_sensitive_text(*outcome.fallback_note) + "），已使用" +
                        outcome.resolver_label);
    }
    note(0.4, "视频号解析成功（" + outcome.resolver_label + "），正在下载直链");
    auto downloaded = wechat::download_wechat_resolved_video(resolver_context(), outcome.video, download_folder_, ffmpeg_);
    if (!downloaded)
    {
        if (stop_requested())
        {
            return {};
        }
        return fail("视频号直链下载失败：请重新复制分享链接后重试。原始错误：" +
                    wechat::sanitize_sensitive_text(downloaded.error().message));
    }
    return complete_wechat(*downloaded,
                           wechat::wechat_resolved_to_download_enrichment(facts_.link, outcome.video),
                           "视频号下载完成（" + outcome.resolver_label + "）");
}

Result<void> Run::run_wechat_media_path()
{
    // The task keeps the link as given: a retry starts from it, and a masked summary is no link. The
    // record made from the download holds only the summary.
    note(0.16, "正在下载视频号直链");
    WeChatSphResolvedVideo video;
    video.video_url = facts_.link;
    auto downloaded = wechat::download_wechat_resolved_video(resolver_context(), video, download_folder_, ffmpeg_);
    if (!downloaded)
    {
        if (stop_requested())
        {
            return {};
        }
        return fail(wechat::sanitize_sensitive_text(downloaded.error().message));
    }
    return complete_wechat(
        *downloaded, wechat::wechat_resolved_to_download_enrichment(facts_.link, video), "视频号直链下载完成");
}

Result<void> Run::complete_wechat(fs::path const& file, DownloadEnrichment enrichment, std::string completion_text)
{
    if (auto valid = validation::validate_new_download_or_remove(ffprobe_, file, task_link()); !valid)
    {
        return fail("视频号下载结果无效：" + valid.error().message);
    }
    auto final_file = file;
    if (auto renamed = validation::rename_downloaded_video_by_rule(
            file, facts_.sequence_date, facts_.sequence_number, *host_.update.clock))
    {
        final_file = *renamed;
    }
    return complete(final_file,
                    std::nullopt,
                    std::move(enrichment),
                    tu::completion_change(std::move(completion_text), *host_.update.clock));
}

Result<void> Run::run_capture_path(movuna_backend::EphemeralDownloadPayload payload)
{
    note(0.18, "正在使用内置浏览器临时凭据下载");
    browser_capture::Capture video{
        payload.video_url, payload.video_headers, payload.estimated_size, payload.media_type};
    auto downloaded = browser_capture::download_browser_captured_media_with_audio(
        resolver_context(), video, payload.audio_url, payload.audio_headers, download_folder_, ffmpeg_);
    // The headers (cookies among them) are needed no longer than the transfer.
    payload.video_headers.clear();
    payload.audio_headers.clear();
    if (!downloaded)
    {
        if (stop_requested())
        {
            return {};
        }
        return fail("内置浏览器捕获资源下载失败：" + wechat::sanitize_sensitive_text(downloaded.error().message) +
                    "。请重新播放视频并再次捕获");
    }
    auto file = *downloaded;
    if (auto valid = validation::validate_new_download_or_remove(ffprobe_, file, task_link()); !valid)
    {
        return fail(valid.error().message);
    }
    if (auto renamed = validation::rename_browser_capture_by_page_title(
            file, payload.page_title, facts_.sequence_date, facts_.sequence_number, *host_.update.clock))
    {
        file = *renamed;
    }
    DownloadEnrichment enrichment;
    enrichment.platform = payload.platform;
    if (!douyin::trim_unicode_space(payload.page_title).empty())
    {
        enrichment.title = payload.page_title;
    }
    enrichment.author_nickname = metadata::normalized_author_nickname(
        payload.platform,
        payload.author_nickname.empty() ? std::nullopt : std::optional<std::string_view>(payload.author_nickname));
    if (!payload.publish_text.empty())
    {
        enrichment.publish_text = payload.publish_text;
    }
    enrichment.source_link = facts_.link;
    if (!payload.page_link.empty())
    {
        enrichment.share_link = payload.page_link;
    }
    return complete(file, std::nullopt, std::move(enrichment), tu::completion_change("内置浏览器捕获资源下载完成", *host_.update.clock));
}

Run::FallbackEnd Run::run_hidden_browser(std::string const& download_link, DownloadEnrichment const& metadata)
{
    if (!host_.hidden_browser)
    {
        return {std::nullopt, "内置浏览器兜底未通过：没有可用的内置浏览器"};
    }
    auto found = host_.hidden_browser(download_link, HiddenBrowserTimeLimit, [this] { return stop_requested(); });
    if (!found)
    {
        return {std::nullopt, "内置浏览器兜底未通过：" + found.error().message};
    }
    note(0.78, "静音内置浏览器已捕获视频资源，正在下载");
    auto downloaded =
        browser_capture::download_browser_captured_media(resolver_context(), found->capture, download_folder_, ffmpeg_);
    found->capture.headers.clear();
    if (!downloaded)
    {
        return {std::nullopt, downloaded.error().message};
    }
    auto keep_text = [](std::string const& text) -> std::optional<std::string>
    {
        auto const trimmed = douyin::trim_unicode_space(text);
        return trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed);
    };
    DownloadEnrichment page;
    page.platform = std::string(platform::LabelDouyin);
    page.title = keep_text(found->page_title);
    page.original_title = page.title;
    page.author_nickname = keep_text(found->author_nickname);
    page.publish_time = keep_text(found->publish_time);
    page.publish_text = keep_text(found->publish_text);
    if (!page.publish_text)
    {
        page.publish_text = page.title;
    }
    page.source_link = facts_.link;
    page.share_link = keep_text(found->page_link);
    Result<void> completed;
    if (auto invalid =
            complete_fallback(*downloaded, metadata, std::move(page), "抖音静音内置浏览器兜底下载完成", completed))
    {
        return {std::nullopt, std::move(*invalid)};
    }
    return {std::move(completed), {}};
}

std::optional<std::string> Run::complete_fallback(fs::path const& file,
                                                  DownloadEnrichment const& metadata,
                                                  DownloadEnrichment found,
                                                  std::string_view completion_text,
                                                  Result<void>& completed)
{
    // Renamed before the checks, so the first frame made beside the validation carries the final name
    // (a refused file is removed under either name).
    auto final_file = file;
    if (auto renamed = validation::rename_downloaded_video_by_rule(
            file, facts_.sequence_date, facts_.sequence_number, *host_.update.clock))
    {
        final_file = *renamed;
    }
    EarlyFirstFrame frame;
    if (auto valid = validate_with_first_frame(final_file, frame); !valid)
    {
        return valid.error().message;
    }
    auto merged = metadata::merge_download_enrichment(metadata, std::move(found));
    record_douyin_success();
    completed = complete(final_file,
                         std::nullopt,
                         std::move(merged),
                         tu::completion_change(std::string(completion_text), *host_.update.clock),
                         std::move(frame));
    return std::nullopt;
}

Result<void> Run::validate_with_first_frame(fs::path const& file, EarlyFirstFrame& frame)
{
    // The file's bytes go to the disk beside the checks, before the saves that follow: they would
    // otherwise flush behind them (see ReportWriter) while holding the state lock, and the record is
    // then made for a file the disk holds. The transfer's last report waits for that.
    std::jthread writer;
    try
    {
        writer = std::jthread(
            [this, &file]
            {
                thread_name::set_current("dl-write-out");
                repository::fs_utils::write_out_file(file);
                writer_.release_finished();
            });
    }
    catch (std::system_error const&)
    {
        writer_.release_finished();
    }
    std::jthread maker;
    if (ffmpeg_)
    {
        try
        {
            maker = std::jthread(
                [this, &file, &frame]
                {
                    thread_name::set_current("dl-first-frame");
                    try
                    {
                        frame.path = media_enrichment::generate_first_frame(
                            facts_.library_root, file, *ffmpeg_, sibling_task_link());
                    }
                    catch (...)
                    {
                        frame.path.reset();
                    }
                });
            frame.made = true;
        }
        catch (std::system_error const&)
        {
            // No thread to be had: the enrichment makes the frame afterwards.
        }
    }
    auto valid = validation::validate_new_download_or_remove(ffprobe_, file, sibling_task_link());
    if (maker.joinable())
    {
        maker.join();
    }
    if (writer.joinable())
    {
        writer.join();
    }
    if (!valid)
    {
        remove_quietly(frame.path);
        frame = {};
    }
    return valid;
}

Result<void> Run::complete(fs::path const& file,
                           std::optional<fs::path> thumbnail,
                           DownloadEnrichment enrichment,
                           std::optional<tu::TaskChange> change,
                           EarlyFirstFrame frame)
{
    media_enrichment::EnrichRequest request;
    if (frame.made)
    {
        // The enrichment's own first frame wins, as it would over a frame made now.
        if (enrichment.video_first_frame_path)
        {
            remove_quietly(frame.path);
        }
        else
        {
            enrichment.video_first_frame_path = std::move(frame.path);
            request.first_frame_made = true;
        }
    }
    request.library_root = facts_.library_root;
    request.video = file;
    request.ffmpeg = ffmpeg_;
    request.ffprobe = ffprobe_;
    request.run_thumbnail = std::move(thumbnail);
    request.task = task_link();
    request.cover_address_filter = host_.resolver_address_filter;
    auto enriched = media_enrichment::enrich_downloaded_video(request, std::move(enrichment));
    // The completion comes after every report handed over.
    if (auto settled = settle(); !settled)
    {
        return settled;
    }
    return tu::update_task_and_maybe_video(
        host_.update,
        host_.queue.backend,
        id_,
        file,
        std::move(enriched),
        change ? *change : tu::ytdlp_completion_change(capped_size(file), *host_.update.clock),
        facts_.library);
}

Result<void> Run::run_ytdlp_path()
{
    toolchain::ToolSearch search;
    search.search_directories = directories_;
    if (!facts_.settings.user_data_root_path.empty())
    {
        search.user_data_bin = fs::path(facts_.settings.user_data_root_path) / "bin";
    }
    auto ytdlp_path = toolchain::find_ytdlp(search);
    if (!ytdlp_path)
    {
        if (auto settled = settle(); !settled)
        {
            return settled;
        }
        note(0.08, "未找到 yt-dlp，正在自动安装下载工具");
        auto installed = toolchain::install_ytdlp(host_.install_sources);
        if (!installed)
        {
            return fail(missing_ytdlp_text(installed.error().message));
        }
        ytdlp_path = std::move(*installed);
    }
    auto const& link = facts_.link;
    if (platform::is_douyin_short_link(link))
    {
        note(0.12, "解析短链");
    }
    else if (wechat::is_wechat_sph_share_link(link))
    {
        note(0.12, "视频号专用解析已关闭，回退 yt-dlp");
    }
    note(0.15, "正在读取视频元数据");
    std::string download_link = link;
    bool const douyin = platform::is_douyin_link(link);
    if (douyin)
    {
        note(0.18, "正在解析作品地址并读取 Cookie");
        if (auto canonical = douyin::resolve_douyin_canonical_video_link(resolver_context(), link))
        {
            download_link = *canonical;
        }
    }
    char const* home = std::getenv("HOME");
    std::optional<fs::path> home_path = home ? std::optional<fs::path>(home) : std::nullopt;
    auto plan = ytdlp::ytdlp_download_attempts(facts_.settings, download_link, home_path);
    auto const label = std::string(platform::infer_platform(link));
    metadata::MetadataReadRequest metadata_request;
    metadata_request.ytdlp = *ytdlp_path;
    metadata_request.settings = &facts_.settings;
    metadata_request.link = download_link;
    metadata_request.attempts = plan.attempts;
    metadata_request.search_directories = directories_;
    // Registered with the task beside the transfer, so a pause does not wait for the read either.
    BackgroundMetadataRead metadata_read;
    metadata_read.start(std::move(metadata_request), sibling_task_link());
    std::optional<DownloadEnrichment> metadata_enrichment;
    auto metadata = [&]() -> DownloadEnrichment const&
    {
        if (!metadata_enrichment)
        {
            DownloadEnrichment got;
            if (auto const& read = metadata_read.wait())
            {
                got = *read;
                if (douyin)
                {
                    got.source_link = link;
                    got.share_link = link;
                }
            }
            else
            {
                got.platform = label;
            }
            metadata_enrichment = std::move(got);
        }
        return *metadata_enrichment;
    };

    std::vector<ytdlp::YtDlpAttemptError> errors;
    std::optional<std::string> start_error;
    bool replanned = false;
    bool const bilibili = platform::is_bilibili_link(link);
    std::string const ffmpeg_note = ffmpeg_ ? "已接入 ffmpeg" : "未找到 ffmpeg，部分平台可能失败";
    for (std::size_t i = 0; i < plan.attempts.size(); ++i)
    {
        if (stop_requested())
        {
            return settle();
        }
        auto const attempt = plan.attempts[i];
        auto opening = tu::attempt_start_change(i, "调用 yt-dlp，" + ffmpeg_note + "，" + attempt.label);
        if (i == 0)
        {
            // The stage shown while the metadata is read stays until the transfer has begun.
            writer_.hold_until_first_report([this, opening = std::move(opening)] { write_report(opening, true); });
        }
        else if (auto reported = report_now(opening); !reported)
        {
            return reported;
        }
        ytdlp_attempt::AttemptRequest request;
        request.ytdlp = *ytdlp_path;
        request.settings = &facts_.settings;
        request.link = download_link;
        request.download_folder = download_folder_;
        request.ffmpeg = ffmpeg_;
        request.attempt = attempt;
        request.search_directories = directories_;
        request.platform_label = label;
        request.abandoned = [this] { return report_failed_.load(); };
        // The thread reading yt-dlp's output hands its reports to the writer and never waits on a save.
        auto outcome = ytdlp_attempt::run_download_attempt(request, *host_.queue.registries, id_, writer_);
        // A new file is renamed and checked while the run's last reports are still being saved; anything
        // else settles them first, as every report of the run comes before what follows it.
        if (outcome.end != ytdlp_attempt::AttemptEnd::Published)
        {
            if (auto settled = settle(); !settled)
            {
                return settled;
            }
        }
        switch (outcome.end)
        {
        case ytdlp_attempt::AttemptEnd::Stopped:
            return {};
        case ytdlp_attempt::AttemptEnd::Refused:
            return fail(outcome.message);
        case ytdlp_attempt::AttemptEnd::StartFailed:
            start_error = outcome.message;
            break;
        case ytdlp_attempt::AttemptEnd::Failed:
            if (outcome.error)
            {
                auto const& error = *outcome.error;
                if (attempt.uses_browser_cookies && error.cookie_database_error)
                {
                    note(0.52,
                                "读取 " + attempt.label + " 失败，可能是浏览器正在运行，继续尝试其他方式");
                }
                else if (bilibili && !replanned && !attempt.uses_browser_cookies &&
                         !attempt.uses_cookies_file && error.requires_cookies)
                {
                    replanned = true;
                    for (auto const& extra :
                         ytdlp::ytdlp_download_attempts(facts_.settings, download_link, home_path).attempts)
                    {
                        bool const known = std::any_of(plan.attempts.begin(),
                                                       plan.attempts.end(),
                                                       [&](auto const& a) {
                                                           return a.label == extra.label &&
                                                                  a.format_fallback == extra.format_fallback;
                                                       });
                        if (!known)
                        {
                            plan.attempts.push_back(extra);
                        }
                    }
                }
                errors.push_back(error);
            }
            continue;
        case ytdlp_attempt::AttemptEnd::Published:
            break;
        }
        if (start_error)
        {
            break;
        }
        auto file = *outcome.file;
        if (auto renamed = validation::rename_downloaded_video_by_rule(
                file, facts_.sequence_date, facts_.sequence_number, *host_.update.clock))
        {
            file = *renamed;
        }
        EarlyFirstFrame frame;
        auto valid = validate_with_first_frame(file, frame);
        if (auto settled = settle(); !settled)
        {
            // The work ended with the failed report: nothing of the run stays.
            std::error_code ignored;
            fs::remove(file, ignored);
            if (outcome.thumbnail)
            {
                fs::remove(*outcome.thumbnail, ignored);
            }
            remove_quietly(frame.path);
            return settled;
        }
        if (!valid)
        {
            if (outcome.thumbnail)
            {
                std::error_code ignored;
                fs::remove(*outcome.thumbnail, ignored);
            }
            ytdlp::YtDlpAttemptError error;
            error.label = attempt.label;
            error.error_text = valid.error().message;
            error.uses_browser_cookies = attempt.uses_browser_cookies;
            error.uses_cookies_file = attempt.uses_cookies_file;
            errors.push_back(std::move(error));
            continue;
        }
        record_douyin_success();
        return complete(file, outcome.thumbnail, metadata(), std::nullopt, std::move(frame));
    }

    writer_.post([this]
                 { (void)tu::update_task_transfer_progress(host_.update, host_.queue.backend, id_, tu::transfer_end_change()); });
    if (start_error)
    {
        if (stop_requested())
        {
            return {};
        }
        return fail_without_speed("无法启动 yt-dlp：" + *start_error);
    }
    auto fallback_failed = [&](std::string label_text, std::string text)
    {
        ytdlp::YtDlpAttemptError error;
        error.label = std::move(label_text);
        error.error_text = std::move(text);
        errors.push_back(std::move(error));
    };
    if (stop_requested())
    {
        return {};
    }
    if (label == platform::LabelDouyin)
    {
        note(0.55, "yt-dlp 失败，正在执行抖音直链兜底解析");
        auto got = douyin::douyin_fallback_download(resolver_context(), link, download_folder_, ffmpeg_);
        if (!got)
        {
            fallback_failed("抖音直链兜底", wechat::sanitize_sensitive_text("抖音直链兜底失败：" + got.error().message));
        }
        else
        {
            Result<void> completed;
            auto invalid = complete_fallback(
                got->file, metadata(), std::move(got->enrichment), "抖音直链兜底下载完成", completed);
            if (!invalid)
            {
                return completed;
            }
            fallback_failed("抖音直链兜底", std::move(*invalid));
        }
    }
    if (stop_requested())
    {
        return {};
    }
    if (douyin)
    {
        note(0.68, "普通解析未完成，最后尝试静音内置浏览器兜底");
        auto end = run_hidden_browser(download_link, metadata());
        if (end.completed)
        {
            return std::move(*end.completed);
        }
        fallback_failed("抖音内置浏览器兜底", wechat::sanitize_sensitive_text(end.text));
    }
    if (stop_requested())
    {
        return {};
    }
    if (platform::is_xiaohongshu_link(link))
    {
        note(0.55, "yt-dlp 失败，正在执行小红书直链兜底解析");
        auto got = xiaohongshu::xiaohongshu_fallback_download(resolver_context(), link, download_folder_, ffmpeg_);
        if (!got)
        {
            fallback_failed("小红书直链兜底",
                            wechat::sanitize_sensitive_text("小红书直链兜底失败：" + got.error().message));
        }
        else
        {
            Result<void> completed;
            auto invalid = complete_fallback(
                got->file, metadata(), std::move(got->enrichment), "小红书直链兜底下载完成", completed);
            if (!invalid)
            {
                return completed;
            }
            fallback_failed("小红书直链兜底", std::move(*invalid));
        }
    }
    if (stop_requested())
    {
        return {};
    }
    auto message = ytdlp::select_ytdlp_error_message(errors, plan.note, link);
    if (douyin)
    {
        download_queue::record_douyin_download_failure(host_.queue, facts_.settings);
    }
    return fail_without_speed(std::move(message));
}

} // namespace

std::string missing_ytdlp_text(std::string_view reason)
{
    return "自动安装 yt-dlp 失败：" + std::string(reason) + "。也可以手动把对应平台的 yt-dlp 放到 tools 目录";
}

Result<void> run_download_worker(WorkerHost const& host, uuid::Uuid const& task_id)
{
    if (state::download_stop_requested(*host.queue.registries, task_id))
    {
        return {};
    }
    TaskFacts facts;
    facts.owners_read_at = fs::file_time_type::clock::now();
    bool has_library = false;
    // The loaded state is freed once the lock is released: a large library's records are no work for it.
    std::optional<state::AppState> loaded_state;
    {
        auto locked = state_store::lock_and_load(host.queue.backend, *host.queue.store);
        if (!locked)
        {
            return std::move(locked).error();
        }
        auto const& state = loaded_state.emplace(std::move(locked->state));
        if (state::is_background_library_mutation_blocked(state))
        {
            return {};
        }
        facts.settings = state.settings;
        if (state.active_library)
        {
            has_library = true;
            facts.library_root = state.active_library->root_path;
            facts.library = tu::download_library_of(*state.active_library);
        }
        facts.sequence_date = state::current_date_text(*host.update.clock);
        facts.staging_owners = staging::staging_owners(state.download_task_history);
        for (auto const& task : std::as_const(state.download_task_history))
        {
            if (task.id == task_id)
            {
                facts.link = task.link;
                facts.sequence_date = task.sequence_date;
                facts.sequence_number = task.sequence_number;
                auto const mode = task.custom_field_values.find(SourceModeKey);
                facts.browser_capture =
                    mode != task.custom_field_values.end() && mode->second == BrowserCaptureMode;
                break;
            }
        }
    }
    loaded_state.reset();
    Run run(host, task_id, std::move(facts));
    if (!has_library)
    {
        return run.fail(std::string(NoLibraryText));
    }
    auto result = run.run();
    run.release_staging();
    return result;
}

void run_download_thread(WorkerHost const& host, uuid::Uuid const& task_id)
{
    (void)run_download_worker(host, task_id);
    state::finish_running_task(*host.queue.registries, task_id);
    if (host.after_download)
    {
        host.after_download(task_id);
    }
    (void)download_queue::drain_download_queue(host.queue);
    if (host.drain_recognition_queues)
    {
        host.drain_recognition_queues();
    }
}

} // namespace downloader::download_worker
