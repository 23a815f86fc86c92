#pragma once

// The in-app browser's shared in-memory state: whether the window is open and loading, the page it
// shows and what that page reported about itself, the tabs, the status line, the per-launch bridge
// token, pending creator-snapshot requests, and the registry of captured media.
//
// The registry keeps at most 80 records, newest first, each under a UUID v5 of the media URL's storage
// form. A record has a public half (`DouyinBrowserCapturedResourceSnapshot`, safe to show) and a private
// half (`BrowserResourceSecret`: full URL and scoped request headers) that never leaves memory except
// through `resource_for_enqueue` / `resource_pair_for_enqueue`. Both halves expire 600 s after the
// latest capture; showing another page forgets them.
//
// Threading: every method may be called from any thread; one mutex guards all data and is held only for
// in-memory work (no network, disk, window call or event under it). Callers share the runtime through
// std::shared_ptr.
// Errors: none reported; a lock broken by an earlier holder makes queries answer their fallbacks
// (none, false, the "浏览器状态暂不可用" snapshot) and setters do nothing.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/breakable_mutex.hpp"
#include "base/result.hpp"
#include "douyin_browser/browser_state.hpp"
#include "douyin_browser/capture.hpp"
#include "douyin_browser/messages.hpp"
#include "json/record.hpp"
#include "state/time_text.hpp"

namespace douyin_browser
{

inline constexpr std::size_t MaxCapturedResources = 80;
inline constexpr std::uint64_t ResourceLifetimeMs = 600'000;
inline constexpr std::string_view ClosedStatusText = "内置浏览器已关闭，登录数据仍保存在 Movuna 数据目录";
inline constexpr std::string_view NeverOpenedStatusText = "内置浏览器未打开";
inline constexpr std::string_view LoadingStatusText = "页面加载中…";
inline constexpr std::string_view LoadFailedStatusText = "页面无法打开，请检查网络后重试";
inline constexpr std::string_view ClearedStatusText = "已清空捕获资源";
inline constexpr std::string_view ExpiredStatusText = "部分捕获资源已过期，请重新播放页面视频";
inline constexpr std::string_view UnavailableStatusText = "浏览器状态暂不可用";
inline constexpr std::string_view NewTabTitle = "新标签页";

struct DouyinBrowserCapturedResourceSnapshot
{
    std::string id;
    std::string url;
    std::string page_url;
    std::string page_title;
    std::string author_nickname;
    std::string page_publish_date;
    std::string host;
    std::string media_type;
    std::string source;
    std::string content_type;
    std::string captured_at;
    std::optional<std::int64_t> estimated_size_bytes;
    std::string size_status;
    bool recommended = false;

    friend bool operator==(DouyinBrowserCapturedResourceSnapshot const&,
                           DouyinBrowserCapturedResourceSnapshot const&) = default;
};

struct BrowserResourceSecret
{
    std::string url;
    Headers headers;
    std::uint64_t expires_at_ms = 0;
};

struct DouyinBrowserTabSnapshot
{
    std::string id;
    std::string title;
    std::string url;
    bool is_active = false;
    bool is_loading = false;

    friend bool operator==(DouyinBrowserTabSnapshot const&, DouyinBrowserTabSnapshot const&) = default;
};

struct DouyinBrowserStatusSnapshot
{
    bool is_open = false;
    bool is_loading = false;
    std::string current_url;
    bool is_creator_homepage = false;
    std::string status_text;
    std::vector<DouyinBrowserCapturedResourceSnapshot> captured_resources;
    std::vector<DouyinBrowserTabSnapshot> tabs;
    std::vector<browser_state::BrowserBookmark> bookmarks;
    std::vector<browser_state::BrowserHistoryEntry> history;
    std::string last_url;
};

struct PageMetadata
{
    std::string title;
    std::string author_nickname;
    std::string publish_text;
    std::string publish_date;
};

// One capture handed to the registry.
struct CaptureRequest
{
    std::string_view media_url;
    std::string_view page_url;
    std::optional<std::string_view> media_type;
    std::string_view source;
    std::string_view content_type;
    std::string_view publish_date;
    Headers headers;
};

struct InsertedResource
{
    std::string id;
    bool is_new = false;
};

struct EnqueuePair
{
    DouyinBrowserCapturedResourceSnapshot record;
    BrowserResourceSecret secret;
    std::optional<BrowserResourceSecret> audio;
};

// The reply slot of one creator-snapshot request: the requester waits on it, the bridge fills it.
class SnapshotReplyChannel
{
public:
    using Reply = Result<DouyinBrowserCreatorSnapshot>;
    // False when the requester no longer waits or a reply was already sent.
    bool send(Reply reply);
    void close();
    // The reply, or none when closed or the limit passed; the requester then stops waiting.
    [[nodiscard]] std::optional<Reply> receive_for(std::chrono::milliseconds limit);

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    // Guarded by mutex_.
    std::optional<Reply> reply_;
    bool closed_ = false;
    bool receiver_gone_ = false;
};

// A file download of a browser page on its way into the library's "附件" folder.
struct BrowserAttachmentDownload
{
    std::string download_url;
    std::filesystem::path destination_path;
    std::string source_page_url; // the page shown when the download was requested
};

// The active tab after a tab action, for the caller to load once the lock is released.
struct TabNavigation
{
    std::string url;
};

class DouyinBrowserRuntime
{
public:
    explicit DouyinBrowserRuntime(state::Clock const& clock = state::system_clock());
    DouyinBrowserRuntime(DouyinBrowserRuntime const&) = delete;
    DouyinBrowserRuntime& operator=(DouyinBrowserRuntime const&) = delete;

    [[nodiscard]] std::optional<std::string> bridge_token();
    [[nodiscard]] std::optional<std::string> create_tab(std::string_view url);
    void set_window_state(bool is_open, bool is_loading, std::optional<std::string_view> url);
    // The page at `url` could not be loaded and the window shows its error page: open, not loading,
    // and the status line says the page failed rather than calling it the current page.
    void set_load_failed(std::string_view url);
    void restore_current_url(std::string_view url);
    void set_status_text(std::string text);
    [[nodiscard]] bool update_page_metadata(std::string_view page_url,
                                            std::string_view title,
                                            std::string_view author_nickname,
                                            std::string_view publish_text,
                                            std::string_view publish_date);
    [[nodiscard]] PageMetadata page_metadata();
    [[nodiscard]] std::optional<InsertedResource> insert_resource(CaptureRequest request);
    void update_size(std::string_view id, std::optional<std::int64_t> size, std::string text);
    void clear_resources();
    [[nodiscard]] std::optional<std::pair<DouyinBrowserCapturedResourceSnapshot, BrowserResourceSecret>>
    resource_for_enqueue(std::string_view id);
    [[nodiscard]] std::optional<EnqueuePair> resource_pair_for_enqueue(std::string_view id);
    // Whether the id is still listed (the size probe's queue skips ids that are gone).
    [[nodiscard]] bool holds_resource(std::string_view id);
    // How many derived forms of captured addresses and headers are remembered; they hold the captures'
    // secrets, so none outlives its capture.
    [[nodiscard]] std::size_t remembered_secret_forms() const;
    void register_snapshot_request(std::string nonce, std::shared_ptr<SnapshotReplyChannel> channel);
    [[nodiscard]] bool finish_snapshot_request(std::string_view nonce, SnapshotReplyChannel::Reply reply);
    void cancel_snapshot_request(std::string_view nonce);
    // Pending web attachments, keyed by the platform's download id (two downloads of one address stay
    // apart). False when the lock is broken (nothing recorded).
    [[nodiscard]] bool add_attachment_download(std::uint64_t id, BrowserAttachmentDownload download);
    [[nodiscard]] std::optional<BrowserAttachmentDownload> take_attachment_download(std::uint64_t id);
    // The status without bookmarks, history and last URL.
    [[nodiscard]] DouyinBrowserStatusSnapshot snapshot();
    [[nodiscard]] bool message_matches_active_page(std::string_view url);
    [[nodiscard]] std::string current_url();
    // The origin of an allowed browser page ("https://host[:port]"), none for any other address.
    // Remembered per text: the bridge asks it twice for every report.
    [[nodiscard]] std::optional<std::string> allowed_page_origin(std::string_view url);

    // A location report of the page (already sanitised URL): moves to the page, forgetting the captures
    // of another page. False when the lock is broken (nothing changed).
    [[nodiscard]] bool apply_location(std::string const& url, std::string_view title);
    // Tab actions of the toolbar; the result is the page to load after the lock is released (none:
    // nothing to load). A broken lock changes nothing.
    [[nodiscard]] std::optional<TabNavigation> select_tab(std::string_view id);
    [[nodiscard]] std::optional<TabNavigation> close_tab(std::string_view id);

private:
    struct Data
    {
        std::string bridge_token;
        std::string current_url;
        PageMetadata page;
        std::vector<DouyinBrowserTabSnapshot> tabs;
        std::string active_tab_id;
        std::string status_text;
        std::vector<DouyinBrowserCapturedResourceSnapshot> resources;
        std::map<std::string, BrowserResourceSecret, std::less<>> secrets;
        std::map<std::string, std::shared_ptr<SnapshotReplyChannel>, std::less<>> snapshot_requests;
        std::map<std::uint64_t, BrowserAttachmentDownload> attachment_downloads;
        bool is_open = false;
        bool is_loading = false;
    };

    // What the URL parser derives from a media URL once.
    struct MediaForms
    {
        std::string normalized;
        std::string storage;
        std::string host;
        std::string id;
    };
    // Derived forms of texts that pages send again and again (the page's scan repeats every media URL
    // every 1.5 s), so that a repeat skips the URL parser. Pure functions of their keys; each map is
    // emptied when it grows past a few hundred entries. The forms of media addresses and headers hold
    // the captures' secrets (signed addresses, cookies) and go whenever a secret goes. Leaf lock: taken
    // inside mutex_ only to forget those forms, never the other way round.
    struct DerivedTexts
    {
        std::mutex mutex;
        std::map<std::string, std::optional<std::string>, std::less<>> pages;   // sanitised page URLs
        std::map<std::string, std::optional<std::string>, std::less<>> origins; // allowed page origins
        std::map<std::string, std::optional<MediaForms>, std::less<>> media;    // by captured media URL
        std::map<std::string, std::string, std::less<>> storage;                 // page URL storage forms
        std::map<std::string, Headers, std::less<>> scoped;                      // by page and headers
    };
    [[nodiscard]] std::optional<std::string> sanitized_page(std::string_view url);
    [[nodiscard]] std::optional<MediaForms> media_forms(std::string_view url);
    [[nodiscard]] std::string page_storage_form(std::string_view url);
    [[nodiscard]] Headers scoped_headers(std::string const& page_storage, Headers headers);

    [[nodiscard]] std::uint64_t now_ms() const;
    void purge_expired(Data& data) const;
    static void sync_active_tab(Data& data);
    void forget_page(Data& data) const;
    void forget_secret_forms() const;
    void activate_tab(Data& data, DouyinBrowserTabSnapshot const& tab) const;

    state::Clock const& clock_;
    breakable_mutex::Mutex mutex_{"浏览器运行状态锁已损坏"};
    Data data_; // guarded by mutex_
    mutable DerivedTexts derived_;
};

namespace capture
{

[[nodiscard]] std::int64_t recommendation_score(DouyinBrowserCapturedResourceSnapshot const& record);
[[nodiscard]] bool resource_is_audio_only(DouyinBrowserCapturedResourceSnapshot const& record);
[[nodiscard]] bool resource_is_video_only(DouyinBrowserCapturedResourceSnapshot const& record);

} // namespace capture

} // namespace douyin_browser

template <>
struct json::RecordTraits<douyin_browser::DouyinBrowserCapturedResourceSnapshot>
{
    using T = douyin_browser::DouyinBrowserCapturedResourceSnapshot;
    static constexpr std::string_view name = "DouyinBrowserCapturedResourceSnapshot";
    static constexpr auto fields = std::make_tuple(json::field("id", &T::id),
                                                   json::field("url", &T::url),
                                                   json::field("pageUrl", &T::page_url),
                                                   json::field("pageTitle", &T::page_title),
                                                   json::field("authorNickname", &T::author_nickname),
                                                   json::field("pagePublishDate", &T::page_publish_date),
                                                   json::field("host", &T::host),
                                                   json::field("mediaType", &T::media_type),
                                                   json::field("source", &T::source),
                                                   json::field("contentType", &T::content_type),
                                                   json::field("capturedAt", &T::captured_at),
                                                   json::field("estimatedSizeBytes", &T::estimated_size_bytes),
                                                   json::field("sizeStatus", &T::size_status),
                                                   json::field("recommended", &T::recommended));
};

template <>
struct json::RecordTraits<douyin_browser::DouyinBrowserTabSnapshot>
{
    using T = douyin_browser::DouyinBrowserTabSnapshot;
    static constexpr std::string_view name = "DouyinBrowserTabSnapshot";
    static constexpr auto fields = std::make_tuple(json::field("id", &T::id),
                                                   json::field("title", &T::title),
                                                   json::field("url", &T::url),
                                                   json::field("isActive", &T::is_active),
                                                   json::field("isLoading", &T::is_loading));
};

template <>
struct json::RecordTraits<douyin_browser::DouyinBrowserStatusSnapshot>
{
    using T = douyin_browser::DouyinBrowserStatusSnapshot;
    static constexpr std::string_view name = "DouyinBrowserStatusSnapshot";
    static constexpr auto fields = std::make_tuple(json::field("isOpen", &T::is_open),
                                                   json::field("isLoading", &T::is_loading),
                                                   json::field("currentUrl", &T::current_url),
                                                   json::field("isCreatorHomepage", &T::is_creator_homepage),
                                                   json::field("statusText", &T::status_text),
                                                   json::field("capturedResources", &T::captured_resources),
                                                   json::field("tabs", &T::tabs),
                                                   json::field("bookmarks", &T::bookmarks),
                                                   json::field("history", &T::history),
                                                   json::field("lastUrl", &T::last_url));
};
