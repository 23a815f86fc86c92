#include "douyin_browser/browser_state.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <set>
#include <sstream>
#include <system_error>

#include "base/ascii.hpp"
#include "base/url.hpp"
#include "base/uuid.hpp"
#include "douyin_browser/browser_sites.hpp"
#include "downloader/links.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"
#include "repository/fs_utils.hpp"
#include "state/text.hpp"

namespace browser_state
{

namespace
{

constexpr std::size_t MaxTitleChars = 180;
constexpr std::size_t MaxQueryValueBytes = 256;
constexpr std::size_t MaxBookmarkIdBytes = 120;

struct BuiltIn
{
    std::string_view id;
    std::string_view title;
    std::string_view url;
};

constexpr std::array<BuiltIn, 5> BuiltInBookmarks{{
    {"default-douyin", "抖音", browser_sites::DouyinHomeUrl},
    {"default-bilibili", "B站", browser_sites::BilibiliHomeUrl},
    {"default-xiaohongshu", "小红书", browser_sites::XiaohongshuHomeUrl},
    {"default-youtube", "YouTube", browser_sites::YouTubeHomeUrl},
    {"default-xiaoe", "小鹅通学员班", browser_sites::XiaoeStudentHomeUrl},
}};

constexpr std::array<std::string_view, 8> TitleMarkers{
    "authorization", "cookie", "access_token", "xsec_token", "token=", "signature=", "sign=", "bearer "};

template <std::size_t N>
bool matches_any(std::string_view host, std::array<std::string_view, N> const& domains)
{
    return std::any_of(domains.begin(), domains.end(), [&](std::string_view d) { return host_matches_domain(host, d); });
}

url::FormPairs safe_navigation_query(std::string_view host, url::Url const& parsed)
{
    std::vector<std::string_view> allowed;
    if (matches_any(host, browser_sites::YouTubeDomains))
    {
        allowed = {"v", "list", "index", "t"};
    }
    else if (matches_any(host, browser_sites::BilibiliDomains))
    {
        allowed = {"p"};
    }
    url::FormPairs kept;
    if (allowed.empty() || !parsed.query)
    {
        return kept;
    }
    for (auto& [key, value] : url::parse_form(*parsed.query))
    {
        std::string const lower = ascii::to_lower(key);
        bool const known = std::find(allowed.begin(), allowed.end(), lower) != allowed.end();
        if (known && value.size() <= MaxQueryValueBytes)
        {
            kept.emplace_back(std::move(key), std::move(value));
        }
    }
    std::stable_sort(kept.begin(), kept.end());
    return kept;
}

std::uint64_t now_ms(state::Clock const& clock)
{
    auto const since = clock.now().time_since_epoch();
    if (since.count() < 0)
    {
        return 0;
    }
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::string new_id()
{
    return uuid::to_string(uuid::new_v4());
}

std::string history_id(std::string_view url)
{
    return uuid::to_string(uuid::v5_url(url));
}

std::uint32_t clamp_side(std::uint32_t value, std::uint32_t low)
{
    return std::clamp(value, low, MaxWindowSide);
}

void normalize(BrowserPersistentState& state)
{
    state.version = 1;
    state.window.width = clamp_side(state.window.width, MinWindowWidth);
    state.window.height = clamp_side(state.window.height, MinWindowHeight);
    state.last_url = sanitize_browser_page_url(state.last_url).value_or(std::string(browser_sites::DouyinHomeUrl));

    std::vector<BrowserBookmark> bookmarks;
    std::set<std::string, std::less<>> seen;
    for (auto& bookmark : state.bookmarks)
    {
        auto url = sanitize_browser_page_url(bookmark.url);
        if (!url || !seen.insert(*url).second)
        {
            continue;
        }
        std::string_view const trimmed = state::trim(bookmark.id);
        bookmark.id = !trimmed.empty() && trimmed.size() <= MaxBookmarkIdBytes ? std::string(trimmed) : new_id();
        bookmark.title = sanitize_title(bookmark.title, fallback_title(*url));
        bookmark.url = std::move(*url);
        bookmarks.push_back(std::move(bookmark));
    }
    state.bookmarks = std::move(bookmarks);
    state.restore_default_bookmarks();

    std::vector<BrowserHistoryEntry> history;
    seen.clear();
    for (auto& entry : state.history)
    {
        if (history.size() == MaxHistoryEntries)
        {
            break;
        }
        auto url = sanitize_browser_page_url(entry.url);
        if (!url || !seen.insert(*url).second)
        {
            continue;
        }
        entry.id = history_id(*url);
        entry.title = sanitize_title(entry.title, fallback_title(*url));
        entry.url = std::move(*url);
        history.push_back(std::move(entry));
    }
    state.history = std::move(history);
}

std::optional<std::string> read_file(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
    {
        return std::nullopt;
    }
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad())
    {
        return std::nullopt;
    }
    return std::move(out).str();
}

bool only_keys(json::Value const& object, std::initializer_list<std::string_view> keys)
{
    for (auto const& [name, value] : object.items())
    {
        if (std::find(keys.begin(), keys.end(), name) == keys.end())
        {
            return false;
        }
    }
    return true;
}

// Called on a tree the record readers accepted, so every listed member has its type.
bool has_unknown_keys(json::Value const& root)
{
    if (!only_keys(root, {"version", "bookmarks", "history", "lastUrl", "window"}))
    {
        return true;
    }
    if (root.contains("window") && !only_keys(root.at("window"), {"width", "height", "maximized", "fullscreen"}))
    {
        return true;
    }
    for (auto const& bookmark : root.value("bookmarks", json::Value::array()))
    {
        if (!only_keys(bookmark, {"id", "title", "url", "isDefault"}))
        {
            return true;
        }
    }
    for (auto const& entry : root.value("history", json::Value::array()))
    {
        if (!only_keys(entry, {"id", "title", "url", "visitedAtMs"}))
        {
            return true;
        }
    }
    return false;
}

} // namespace

bool host_matches_domain(std::string_view host, std::string_view domain)
{
    if (host == domain)
    {
        return true;
    }
    return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

std::optional<std::string> sanitize_browser_page_url(std::string_view text)
{
    std::string_view const trimmed = state::trim(text);
    if (trimmed.empty())
    {
        return std::nullopt;
    }
    std::string candidate(trimmed);
    if (!candidate.starts_with("https://") && !candidate.starts_with("http://"))
    {
        candidate = "https://" + candidate;
    }
    auto parsed = url::parse(candidate);
    if (!parsed)
    {
        return std::nullopt;
    }
    if (parsed->scheme == "http")
    {
        parsed->scheme = "https";
    }
    if (parsed->scheme != "https" || !parsed->username.empty() || !parsed->password.empty() || !parsed->host ||
        parsed->host->empty())
    {
        return std::nullopt;
    }
    std::string const host = ascii::to_lower(*parsed->host);
    if (!matches_any(host, browser_sites::AllowedDomains))
    {
        return std::nullopt;
    }
    parsed->fragment.reset();
    auto const kept = safe_navigation_query(host, *parsed);
    parsed->query.reset();
    if (!kept.empty())
    {
        parsed->query = url::serialize_form(kept);
    }
    return parsed->href();
}

std::string sanitize_title(std::string_view title, std::string_view fallback)
{
    std::string const cleaned = collapse_white_space(title);
    std::string const lower = ascii::to_lower(cleaned);
    for (auto marker : TitleMarkers)
    {
        if (lower.find(marker) != std::string::npos)
        {
            return std::string(fallback);
        }
    }
    return downloader::links::truncate_text(cleaned.empty() ? fallback : std::string_view(cleaned), MaxTitleChars);
}

std::string fallback_title(std::string_view address)
{
    auto const parsed = url::parse(address);
    if (parsed && parsed->host && !parsed->host->empty())
    {
        return *parsed->host;
    }
    return "网页";
}

std::string collapse_white_space(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    bool pending_blank = false;
    std::size_t i = 0;
    while (i < text.size())
    {
        unsigned char const byte = static_cast<unsigned char>(text[i]);
        // Plain ASCII that is no blank needs no decoding (most page text).
        if (byte < 0x80 && byte != ' ' && (byte < '\t' || byte > '\r'))
        {
            if (pending_blank)
            {
                out.push_back(' ');
                pending_blank = false;
            }
            out.push_back(text[i]);
            ++i;
            continue;
        }
        if (std::size_t const blank = state::white_space_length_at(text, i); blank > 0)
        {
            pending_blank = !out.empty();
            i += blank;
            continue;
        }
        if (pending_blank)
        {
            out.push_back(' ');
            pending_blank = false;
        }
        out.push_back(text[i]);
        ++i;
    }
    return out;
}

BrowserPersistentState BrowserPersistentState::make_default()
{
    BrowserPersistentState state;
    state.last_url = std::string(browser_sites::DouyinHomeUrl);
    state.restore_default_bookmarks();
    return state;
}

void BrowserPersistentState::restore_default_bookmarks()
{
    for (auto const& built_in : BuiltInBookmarks)
    {
        auto const found = std::find_if(bookmarks.begin(),
                                        bookmarks.end(),
                                        [&](BrowserBookmark const& b) { return b.url == built_in.url; });
        if (found != bookmarks.end())
        {
            found->id = built_in.id;
            found->title = built_in.title;
            found->is_default = true;
        }
        else
        {
            bookmarks.push_back(BrowserBookmark{std::string(built_in.id),
                                                std::string(built_in.title),
                                                std::string(built_in.url),
                                                true});
        }
    }
}

std::string encode_browser_state(BrowserPersistentState const& state)
{
    return json::to_text(state, json::Style::Pretty);
}

std::optional<BrowserPersistentState> decode_browser_state(std::string_view text)
{
    auto decoded = json::read_text<BrowserPersistentState>(text);
    if (!decoded)
    {
        return std::nullopt;
    }
    // The file's readers refuse keys they do not know, at every level.
    json::Reader reader(text);
    json::Value tree;
    if (!reader.read_value(tree) || has_unknown_keys(tree))
    {
        return std::nullopt;
    }
    normalize(*decoded);
    return std::move(*decoded);
}

Result<void> write_browser_state(std::filesystem::path const& path, BrowserPersistentState const& state)
{
    if (path.has_parent_path())
    {
        std::error_code error;
        std::filesystem::create_directories(path.parent_path(), error);
        if (error)
        {
            return make_error(ErrorKind::Io, "无法创建浏览器状态目录：" + error.message());
        }
    }
    std::string const text = encode_browser_state(state);
    if (auto written = repository::fs_utils::atomic_write_bytes(path, text); !written)
    {
        return make_error(ErrorKind::Io, "无法提交浏览器状态：" + written.error().message);
    }
    return {};
}

BrowserStateRuntime::BrowserStateRuntime(state::Clock const& clock) : clock_(clock) {}

void BrowserStateRuntime::initialize(std::filesystem::path const& user_data_root)
{
    auto path = user_data_root / "Browser" / "state-v1.json";
    auto loaded = BrowserPersistentState::make_default();
    bool corrupt = false;
    if (auto const text = read_file(path))
    {
        if (auto decoded = decode_browser_state(*text))
        {
            loaded = std::move(*decoded);
        }
        else
        {
            corrupt = true;
        }
    }
    auto guard = mutex_.lock();
    if (!guard)
    {
        return;
    }
    state_ = std::move(loaded);
    path_ = std::move(path);
    corrupt_file_pending_ = corrupt;
}

BrowserPersistentState BrowserStateRuntime::snapshot()
{
    auto guard = mutex_.lock();
    if (!guard)
    {
        return BrowserPersistentState::make_default();
    }
    return state_;
}

template <typename Change>
Result<void> BrowserStateRuntime::change(Change&& apply)
{
    auto guard = mutex_.lock();
    if (!guard)
    {
        return guard.error();
    }
    BrowserPersistentState kept = state_;
    if (auto applied = apply(state_); !applied)
    {
        state_ = std::move(kept);
        return applied;
    }
    if (!path_)
    {
        return {};
    }
    if (corrupt_file_pending_)
    {
        // The undecodable file may still hold the user's bookmarks: keep it beside the new one.
        auto const aside = path_->string() + ".corrupt-" + state::now_text(clock_);
        std::error_code error;
        std::filesystem::copy_file(*path_, aside, std::filesystem::copy_options::overwrite_existing, error);
        if (error && std::filesystem::exists(*path_))
        {
            state_ = std::move(kept);
            return make_error(ErrorKind::Io, "无法提交浏览器状态：" + error.message());
        }
        corrupt_file_pending_ = false;
    }
    if (auto written = write_browser_state(*path_, state_); !written)
    {
        state_ = std::move(kept);
        return written;
    }
    return {};
}

Result<void> BrowserStateRuntime::add_bookmark(std::string_view title, std::string_view address)
{
    return change(
        [&](BrowserPersistentState& state) -> Result<void>
        {
            auto url = sanitize_browser_page_url(address);
            if (!url)
            {
                return make_error(ErrorKind::Invalid, std::string(NotBookmarkableText));
            }
            std::string clean_title = sanitize_title(title, fallback_title(*url));
            auto const found = std::find_if(state.bookmarks.begin(),
                                            state.bookmarks.end(),
                                            [&](BrowserBookmark const& b) { return b.url == *url; });
            if (found != state.bookmarks.end())
            {
                found->title = std::move(clean_title);
            }
            else
            {
                state.bookmarks.push_back(BrowserBookmark{new_id(), std::move(clean_title), std::move(*url), false});
            }
            return {};
        });
}

Result<void> BrowserStateRuntime::record_visit(std::string_view title, std::string_view address, std::uint64_t visited_at_ms)
{
    auto url = sanitize_browser_page_url(address);
    if (!url)
    {
        return {};
    }
    std::uint64_t const at = visited_at_ms != 0 ? visited_at_ms : now_ms(clock_);
    return change(
        [&](BrowserPersistentState& state) -> Result<void>
        {
            state.last_url = *url;
            std::erase_if(state.history, [&](BrowserHistoryEntry const& e) { return e.url == *url; });
            state.history.insert(state.history.begin(),
                                 BrowserHistoryEntry{history_id(*url), sanitize_title(title, fallback_title(*url)), *url, at});
            if (state.history.size() > MaxHistoryEntries)
            {
                state.history.resize(MaxHistoryEntries);
            }
            return {};
        });
}

Result<void> BrowserStateRuntime::clear_history()
{
    return change(
        [](BrowserPersistentState& state) -> Result<void>
        {
            state.history.clear();
            return {};
        });
}

Result<void> BrowserStateRuntime::update_window(std::uint32_t width, std::uint32_t height, bool maximized, bool fullscreen)
{
    return change(
        [&](BrowserPersistentState& state) -> Result<void>
        {
            // A maximised or full-screen size is the screen's; the normal window keeps its own.
            if (!maximized && !fullscreen)
            {
                state.window.width = clamp_side(width, MinWindowWidth);
                state.window.height = clamp_side(height, MinWindowHeight);
            }
            state.window.maximized = maximized;
            state.window.fullscreen = fullscreen;
            return {};
        });
}

Result<bool> BrowserStateRuntime::remove_custom_bookmark(std::string_view id)
{
    bool removed = false;
    auto changed = change(
        [&](BrowserPersistentState& state) -> Result<void>
        {
            removed = std::erase_if(state.bookmarks,
                                    [&](BrowserBookmark const& b) { return b.id == id && !b.is_default; }) > 0;
            return {};
        });
    if (!changed)
    {
        return changed.error();
    }
    return removed;
}

Result<void> BrowserStateRuntime::restore_default_bookmarks()
{
    return change(
        [](BrowserPersistentState& state) -> Result<void>
        {
            state.restore_default_bookmarks();
            return {};
        });
}

} // namespace browser_state

browser_state::BrowserBookmark json::RecordTraits<browser_state::BrowserBookmark>::make_default()
{
    return browser_state::BrowserBookmark{{}, {}, std::string(browser_sites::DouyinHomeUrl), false};
}

browser_state::BrowserHistoryEntry json::RecordTraits<browser_state::BrowserHistoryEntry>::make_default()
{
    return browser_state::BrowserHistoryEntry{{}, {}, std::string(browser_sites::DouyinHomeUrl), 0};
}
