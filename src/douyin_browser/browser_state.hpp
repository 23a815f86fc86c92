#pragma once

// The in-app browser's persisted state (bookmarks with the five built-in ones, visit history, last
// page, window size and mode) in "<user-data root>/Browser/state-v1.json", and the two sanitisers that
// every page address and title of the browser passes through.
//
// Every change is applied in memory and written through at once; when the write fails the memory is put
// back as it was and the caller gets the error text. A file that does not decode counts as absent (the
// defaults are used) and is copied aside as "state-v1.json.corrupt-<unix seconds>" before the next
// change overwrites it, so a user's bookmarks are never lost silently.
//
// Threading: `BrowserStateRuntime` may be used from any thread; one mutex serialises every operation
// and is held across the file write (so writes land in the order of the changes). No other lock is
// taken while it is held. The free functions are pure.
// Errors: changing operations return a Chinese sentence: "浏览器状态锁已损坏" when an earlier holder
// failed, "当前页面不是可保存的官方平台网页" for a page that cannot be bookmarked, or one of the three
// write sentences ("无法创建浏览器状态目录：…", "无法编码浏览器状态：…", "无法提交浏览器状态：…").

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/breakable_mutex.hpp"
#include "base/result.hpp"
#include "json/record.hpp"
#include "state/time_text.hpp"

namespace browser_state
{

inline constexpr std::uint32_t MinWindowWidth = 900;
inline constexpr std::uint32_t MinWindowHeight = 640;
inline constexpr std::uint32_t MaxWindowSide = 16384;
inline constexpr std::size_t MaxHistoryEntries = 500;

inline constexpr std::string_view LockBrokenText = "浏览器状态锁已损坏";
inline constexpr std::string_view NotBookmarkableText = "当前页面不是可保存的官方平台网页";

struct BrowserBookmark
{
    std::string id;
    std::string title;
    std::string url;
    bool is_default = false;

    friend bool operator==(BrowserBookmark const&, BrowserBookmark const&) = default;
};

struct BrowserHistoryEntry
{
    std::string id;
    std::string title;
    std::string url;
    std::uint64_t visited_at_ms = 0;

    friend bool operator==(BrowserHistoryEntry const&, BrowserHistoryEntry const&) = default;
};

// Width and height of the window's content in logical points.
struct BrowserWindowState
{
    std::uint32_t width = 1180;
    std::uint32_t height = 820;
    bool maximized = false;
    bool fullscreen = false;

    friend bool operator==(BrowserWindowState const&, BrowserWindowState const&) = default;
};

struct BrowserPersistentState
{
    std::uint32_t version = 1;
    std::vector<BrowserBookmark> bookmarks;
    std::vector<BrowserHistoryEntry> history;
    std::string last_url;
    BrowserWindowState window;

    // Version 1, the five built-in bookmarks, no history, the Douyin home page, 1180 × 820.
    [[nodiscard]] static BrowserPersistentState make_default();
    // Merges the built-in bookmarks in: an existing bookmark of a built-in page takes its id, title and
    // flag in place; a missing one is appended. Other bookmarks stay.
    void restore_default_bookmarks();

    friend bool operator==(BrowserPersistentState const&, BrowserPersistentState const&) = default;
};

// The page address reduced to its canonical form (https, supported site, no credentials, no fragment,
// only the navigation query keys of its site), or none when it is not such a page.
[[nodiscard]] std::optional<std::string> sanitize_browser_page_url(std::string_view text);
[[nodiscard]] bool host_matches_domain(std::string_view host, std::string_view domain);
// White space collapsed; the fallback for a title that looks like it carries credentials or is empty;
// at most 180 characters.
[[nodiscard]] std::string sanitize_title(std::string_view title, std::string_view fallback);
// Runs of Unicode white space become one blank; none at either end.
[[nodiscard]] std::string collapse_white_space(std::string_view text);
// The host of the address, or "网页".
[[nodiscard]] std::string fallback_title(std::string_view url);
// The state as the file holds it (pretty JSON, declaration order, no final newline).
[[nodiscard]] std::string encode_browser_state(BrowserPersistentState const& state);
// Decodes and normalises a file's text; none when the text does not decode.
[[nodiscard]] std::optional<BrowserPersistentState> decode_browser_state(std::string_view text);
[[nodiscard]] Result<void> write_browser_state(std::filesystem::path const& path, BrowserPersistentState const& state);

class BrowserStateRuntime
{
public:
    explicit BrowserStateRuntime(state::Clock const& clock = state::system_clock());
    BrowserStateRuntime(BrowserStateRuntime const&) = delete;
    BrowserStateRuntime& operator=(BrowserStateRuntime const&) = delete;

    // Loads "<root>/Browser/state-v1.json" (defaults when missing or undecodable) and writes from now on.
    void initialize(std::filesystem::path const& user_data_root);
    // A copy of the state; the defaults when the lock is broken.
    [[nodiscard]] BrowserPersistentState snapshot();

    [[nodiscard]] Result<void> add_bookmark(std::string_view title, std::string_view url);
    // A visit time of 0 means now.
    [[nodiscard]] Result<void> record_visit(std::string_view title, std::string_view url, std::uint64_t visited_at_ms);
    [[nodiscard]] Result<void> clear_history();
    [[nodiscard]] Result<void> update_window(std::uint32_t width, std::uint32_t height, bool maximized, bool fullscreen);
    // Whether a user bookmark with that id was removed; the file is written either way.
    [[nodiscard]] Result<bool> remove_custom_bookmark(std::string_view id);
    [[nodiscard]] Result<void> restore_default_bookmarks();

private:
    template <typename Change>
    [[nodiscard]] Result<void> change(Change&& apply);

    state::Clock const& clock_;
    breakable_mutex::Mutex mutex_{std::string(LockBrokenText)};
    // Guarded by mutex_.
    BrowserPersistentState state_ = BrowserPersistentState::make_default();
    // Guarded by mutex_. Absent until initialize: changes then stay in memory.
    std::optional<std::filesystem::path> path_;
    // Guarded by mutex_. Set when the file at start did not decode: it is copied aside before the first
    // write replaces it.
    bool corrupt_file_pending_ = false;
};

} // namespace browser_state

template <>
struct json::RecordTraits<browser_state::BrowserBookmark>
{
    using T = browser_state::BrowserBookmark;
    static constexpr std::string_view name = "BrowserBookmark";
    static T make_default();
    static constexpr auto fields = std::make_tuple(json::field("id", &T::id),
                                                   json::field("title", &T::title),
                                                   json::field("url", &T::url),
                                                   json::field("isDefault", &T::is_default));
};

template <>
struct json::RecordTraits<browser_state::BrowserHistoryEntry>
{
    using T = browser_state::BrowserHistoryEntry;
    static constexpr std::string_view name = "BrowserHistoryEntry";
    static T make_default();
    static constexpr auto fields = std::make_tuple(json::field("id", &T::id),
                                                   json::field("title", &T::title),
                                                   json::field("url", &T::url),
                                                   json::field("visitedAtMs", &T::visited_at_ms));
};

template <>
struct json::RecordTraits<browser_state::BrowserWindowState>
{
    using T = browser_state::BrowserWindowState;
    static constexpr std::string_view name = "BrowserWindowState";
    static constexpr auto fields = std::make_tuple(json::field("width", &T::width),
                                                   json::field("height", &T::height),
                                                   json::field("maximized", &T::maximized),
                                                   json::field("fullscreen", &T::fullscreen));
};

template <>
struct json::RecordTraits<browser_state::BrowserPersistentState>
{
    using T = browser_state::BrowserPersistentState;
    static constexpr std::string_view name = "BrowserPersistentState";
    static T make_default() { return T::make_default(); }
    static constexpr auto fields = std::make_tuple(json::field("version", &T::version),
                                                   json::field("bookmarks", &T::bookmarks),
                                                   json::field("history", &T::history),
                                                   json::field("lastUrl", &T::last_url),
                                                   json::field("window", &T::window));
};
