#include "douyin_browser/library_link.hpp"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/url.hpp"
#include "base/uuid.hpp"
#include "douyin_browser/bridge.hpp"
#include "douyin_browser/capture_task.hpp"
#include "repository/attachments.hpp"
#include "repository/state_library.hpp"
#include "state/runtime_log.hpp"
#include "state/state_store.hpp"
#include "state/text.hpp"

namespace douyin_browser
{

namespace
{

namespace fs = std::filesystem;

Error link_failure(std::string_view text)
{
    return make_error(ErrorKind::Invalid, std::string(text));
}

Result<commands::download_tasks::CommandHost> host_of(BrowserService const& browser)
{
    auto host = browser.library_host();
    if (!host || host->store == nullptr)
    {
        return link_failure("请先创建或打开一个视频库");
    }
    return *host;
}

// The browser's cookies for the media address on both payloads; anything missing leaves the headers
// the page sent.
void add_browser_cookies(BrowserService& browser, EnqueuePair& pair)
{
    auto& desktop = browser.desktop();
    if (!desktop.has_window(BrowserWindowLabel) || !url::parse(pair.secret.url))
    {
        return;
    }
    auto const cookies = desktop.browser_cookies(BrowserWindowLabel, pair.secret.url);
    if (!cookies)
    {
        return;
    }
    auto const header = browser_cookie_header(*cookies);
    if (header.empty())
    {
        return;
    }
    pair.secret.headers.insert_or_assign("Cookie", header);
    if (pair.audio)
    {
        pair.audio->headers.insert_or_assign("Cookie", header);
    }
}

std::string simple_nonce()
{
    auto text = uuid::to_string(uuid::new_v4());
    std::erase(text, '-');
    return text;
}

} // namespace

Result<state::AppState> enqueue_douyin_browser_capture(BrowserService& browser,
                                                       std::string_view caller,
                                                       std::string_view resource_id)
{
    auto host = host_of(browser);
    if (!host)
    {
        return std::move(host).error();
    }
    if (host->backend.exit_requested->load())
    {
        return link_failure(commands::download_tasks::ExitingText);
    }
    if (caller != MainWindowLabel)
    {
        return link_failure(MainOnlyText);
    }
    auto pair = browser.runtime()->resource_pair_for_enqueue(state::trim(resource_id));
    if (!pair)
    {
        return link_failure(ResourceExpiredText);
    }
    add_browser_cookies(browser, *pair);

    state::AppState state;
    {
        auto locked = state_store::lock_and_load(host->backend, *host->store);
        if (!locked)
        {
            return std::move(locked).error();
        }
        state = std::move(locked->state);
        state::AppState const before = state;
        if (auto allowed = repository::state_library::guard_editable(state, "新增浏览器捕获任务"); !allowed)
        {
            return std::move(allowed).error();
        }
        auto added = add_browser_capture_to_state(
            state, pair->record, std::move(pair->secret), std::move(pair->audio), *host->clock);
        if (!added)
        {
            return std::move(added).error();
        }
        auto& payloads = *host->backend.ephemeral_download_payloads;
        auto registry = payloads.mutex.lock();
        if (!registry)
        {
            return link_failure(PayloadLockBrokenText);
        }
        state.status_text = std::string(CaptureEnqueuedText);
        if (auto saved = host->store->save_library_and_state_transaction(state, before); !saved)
        {
            return std::move(saved).error();
        }
        // Only now: a payload whose task never reached the disk would wait for nothing.
        payloads.value.insert_or_assign(std::move(added->first), std::move(added->second));
    }
    if (host->drain_downloads)
    {
        if (auto drained = host->drain_downloads(); !drained)
        {
            return std::move(drained).error();
        }
    }
    commands::download_tasks::sort_tasks_newest_first(state);
    return state;
}

Result<commands::homepage_preview::CreatorHomepagePreviewSnapshot>
resolve_douyin_browser_homepage_snapshot(BrowserService& browser,
                                         std::string_view caller,
                                         std::uint16_t recent_count,
                                         std::uint16_t recent_days,
                                         bool skip_downloaded,
                                         std::chrono::milliseconds wait)
{
    if (caller != MainWindowLabel)
    {
        return link_failure(MainOnlyText);
    }
    auto& desktop = browser.desktop();
    if (!desktop.has_window(BrowserWindowLabel))
    {
        return link_failure("请先打开抖音内置浏览器并进入博主主页");
    }
    auto const& runtime = browser.runtime();
    if (!runtime->snapshot().is_creator_homepage)
    {
        return link_failure(NoHomepageText);
    }
    auto host = host_of(browser);
    if (!host)
    {
        return std::move(host).error();
    }
    std::string const nonce = simple_nonce();
    auto channel = std::make_shared<SnapshotReplyChannel>();
    runtime->register_snapshot_request(nonce, channel);
    std::string const script = "(window.__movUnaRequestCreatorSnapshot?.(" + nlohmann::json(nonce).dump() + "));";
    if (!desktop.run_browser_script(BrowserWindowLabel, script))
    {
        runtime->cancel_snapshot_request(nonce);
        return link_failure("无法请求浏览器页面快照：" + std::string(NotOpenText));
    }
    auto reply = channel->receive_for(wait);
    if (!reply)
    {
        // A late answer finds no request and is dropped.
        runtime->cancel_snapshot_request(nonce);
        return link_failure(SnapshotTimeoutText);
    }
    if (!*reply)
    {
        return std::move(*reply).error();
    }

    auto locked = state_store::lock_and_load(host->backend, *host->store);
    if (!locked)
    {
        return std::move(locked).error();
    }
    auto& state = locked->state;
    auto preview = creator_preview_from_snapshot(**reply, state, recent_count, recent_days, skip_downloaded, *host->clock);
    state::push_runtime_log(state.runtime_logs, "主页识别", "info", nullptr, "内置浏览器主页识别", preview.status_text,
                            capture::safe_url_for_storage(preview.resolved_link), *host->clock);
    // The entry is the only change: a library that may not be changed keeps its file as it is.
    bool const editable = repository::state_library::guard_editable(state, "主页识别").has_value();
    auto saved = editable ? host->store->save_library_and_state(state) : host->store->save_state(state);
    if (!saved)
    {
        return std::move(saved).error();
    }
    return preview;
}

std::optional<std::string> attachment_destination(BrowserService& browser, platform::BrowserDownload const& download)
{
    Result<fs::path> destination = link_failure("请先创建或打开一个视频库");
    if (auto host = host_of(browser))
    {
        if (auto locked = state_store::lock_and_load(host->backend, *host->store); !locked)
        {
            destination = std::move(locked).error();
        }
        else
        {
            destination = attachments::browser_download_destination(locked->state, download.suggested_name, download.url);
        }
    }
    if (!destination)
    {
        browser.emit_toolbar_notice("error", destination.error().message);
        return std::nullopt;
    }
    auto const& runtime = browser.runtime();
    // A broken runtime lock loses only the linking afterwards; the file still lands in the folder.
    (void)runtime->add_attachment_download(download.id,
                                           BrowserAttachmentDownload{download.url, *destination, runtime->current_url()});
    runtime->set_status_text(std::string(AttachmentDownloadingText));
    browser.emit_status();
    return destination->string();
}

void attachment_finished(BrowserService& browser, platform::BrowserDownload const& download, bool succeeded)
{
    auto pending = browser.runtime()->take_attachment_download(download.id);
    if (!pending)
    {
        return;
    }
    if (!succeeded)
    {
        // The partial file is this handler's own fresh name and nothing links to it yet.
        std::error_code error;
        if (fs::is_regular_file(fs::symlink_status(pending->destination_path, error)))
        {
            fs::remove(pending->destination_path, error);
        }
        browser.emit_toolbar_notice("error", AttachmentFailedText);
        return;
    }
    browser.run_in_background(
        [&browser, pending = std::move(*pending)]
        {
            auto finished = finish_browser_attachment_download(browser, pending);
            if (!finished)
            {
                browser.emit_toolbar_notice("error", finished.error().message);
                return;
            }
            browser.emit_toolbar_notice("notice", *finished);
            browser.emit_status();
        });
}

Result<std::string> finish_browser_attachment_download(BrowserService& browser, BrowserAttachmentDownload const& download)
{
    std::error_code error;
    if (!fs::is_regular_file(download.destination_path, error))
    {
        return link_failure("网页附件下载结束，但目标文件不存在");
    }
    auto host = host_of(browser);
    if (!host)
    {
        return std::move(host).error();
    }
    auto locked = state_store::lock_and_load(host->backend, *host->store);
    if (!locked)
    {
        return std::move(locked).error();
    }
    auto& state = locked->state;
    if (auto allowed = repository::state_library::guard_editable(state, "关联网页附件"); !allowed)
    {
        return std::move(allowed).error();
    }
    std::vector<uuid::Uuid> matches;
    for (auto const& video : std::as_const(state.videos))
    {
        auto const page = video.custom_field_values.find(SourcePageKey);
        if (page != video.custom_field_values.end() && page->second == download.source_page_url)
        {
            matches.push_back(video.id);
        }
    }
    if (matches.size() != 1)
    {
        return "附件已保存到视频库“附件”文件夹；当前页面匹配到 " + std::to_string(matches.size()) +
               " 条视频，请在详情中手动关联";
    }
    state::AppState const before = state;
    auto imported = attachments::import_repository_video_attachments(state, matches.front(), {download.destination_path});
    if (!imported)
    {
        return std::move(imported).error();
    }
    auto const name = download.destination_path.filename().string();
    std::string const message = "网页附件已下载并关联：" + (state::is_valid_utf8(name) ? name : std::string("附件"));
    state.status_text = message;
    if (auto saved = host->store->save_library_and_state_transaction(state, before); !saved)
    {
        imported->rollback_copied_files();
        return std::move(saved).error();
    }
    browser.runtime()->set_status_text(message);
    return message;
}

} // namespace douyin_browser
