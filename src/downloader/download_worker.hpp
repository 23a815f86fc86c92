#pragma once

// The download worker: one task from its start to a library record or a failure sentence. It loads the
// state once, checks the library, makes the download folder, finds ffmpeg and ffprobe (a missing
// ffprobe fails the task before any transfer, so a finished download is never thrown away for want of
// it), then takes the yt-dlp path (ordered attempts, the platform fallbacks) or one of the resolver
// paths, and ends every success in the same completion: rename, validate, enrich, record.
//
// `run_download_thread` is the whole body of a task's thread: the worker, the release of its claim, and
// the drain of the queue.
//
// Threading: runs on the task's own thread and holds no lock except inside the calls it makes; every
// child it starts is registered with the task and has a time limit. For the length of one run it also
// keeps helper threads of its own, all joined before it returns: yt-dlp's metadata read beside the
// first attempt, the writer of the reports (the thread reading yt-dlp's output never waits on a save,
// and a stage report whose result nothing waits for is saved while the work it announces goes on; every
// report is saved in the order made, before anything that must follow it), and the first frame made
// while validation probes the finished file.
// Errors: every failure the user should see is written into the task and the worker returns success;
// only a failure to report at all ("状态锁已损坏", a load or save error) comes back.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/uuid.hpp"
#include "downloader/browser_capture.hpp"
#include "downloader/download_queue.hpp"
#include "downloader/resolver_fetch.hpp"
#include "downloader/yuanbao_chain.hpp"
#include "repository/task_update.hpp"
#include "runtime/toolchain.hpp"

namespace downloader::download_worker
{

inline constexpr std::string_view NoLibraryText = "当前没有打开的视频库";
inline constexpr std::string_view DownloadFolderName = "视频下载与文稿";
// "自动安装 yt-dlp 失败：{}。也可以手动把对应平台的 yt-dlp 放到 tools 目录".
[[nodiscard]] std::string missing_ytdlp_text(std::string_view reason);

struct WorkerHost
{
    download_queue::QueueHost queue;
    repository::task_update::Host update;
    // Folders searched for yt-dlp, ffmpeg and ffprobe after the user-data "bin" folder; empty: PATH.
    std::vector<std::filesystem::path> tool_directories;
    // Runs on the download thread after the worker has ended and its claim is released, before the
    // next drain: the metadata refresh of the new record. Unset: nothing.
    std::function<void(uuid::Uuid const&)> after_download;
    // Runs after the download queue's drain, whatever the download queued: the metadata, transcription
    // and OCR queues. Unset: nothing.
    std::function<void()> drain_recognition_queues;
    // Where a missing yt-dlp or ffmpeg is taken from (the application's own copies).
    toolchain::InstallSources install_sources;
    // Where the platform resolvers fetch pages and which addresses supplied links may reach (also for
    // covers); tests point them at a loopback server. Default: the platform hosts, public addresses.
    resolver_fetch::Origins resolver_origins;
    media_enrichment::AddressFilter resolver_address_filter;
    // The Yuanbao session and status the WeChat Channels chain shares with the login commands (a handle
    // to the application's one runtime), and where the chain sends its requests (tests: loopback).
    yuanbao::YuanbaoRuntime yuanbao;
    yuanbao::ChainOrigins wechat_origins;
    // The muted hidden-browser capture of a Douyin link, with its time limit and the task's stop request
    // (the shell's hidden browser window). Unset: that fallback fails with a sentence saying no browser
    // is there.
    std::function<Result<browser_capture::HiddenBrowserResource>(std::string_view, std::chrono::seconds,
                                                                 std::function<bool()> const&)>
        hidden_browser;
};

[[nodiscard]] Result<void> run_download_worker(WorkerHost const& host, uuid::Uuid const& task_id);

// Worker, claim release, the after-download hook, the drain of the download queue, then the
// recognition queues'.
void run_download_thread(WorkerHost const& host, uuid::Uuid const& task_id);

} // namespace downloader::download_worker

// These functions under the names the rest of the subsystem knows them by.
namespace downloader
{
using downloader::download_worker::run_download_worker;
} // namespace downloader
