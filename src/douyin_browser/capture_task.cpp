#include "douyin_browser/capture_task.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

#include "base/ascii.hpp"
#include "base/uuid.hpp"
#include "commands/download_tasks.hpp"
#include "douyin_browser/browser_state.hpp"
#include "downloader/links.hpp"
#include "downloader/metadata.hpp"
#include "downloader/platform.hpp"
#include "repository/relink_keys.hpp"
#include "state/text.hpp"

namespace douyin_browser
{

namespace
{

constexpr std::string_view SourceModeKey = hidden_keys::SourceMode;
constexpr std::string_view CaptureMode = "browserCapture";
constexpr std::uint64_t MaxRecentCount = 5000;
constexpr std::uint64_t MaxRecentDays = 3650;
constexpr std::int64_t SecondsPerDay = 86'400;
constexpr std::int64_t BeijingOffsetSeconds = 28'800;

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day)
{
    days += 719'468;
    std::int64_t const era = (days >= 0 ? days : days - 146'096) / 146'097;
    auto const doe = static_cast<unsigned>(days - era * 146'097);
    unsigned const yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
    unsigned const doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned const mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

} // namespace

bool is_browser_capture_task(state::DownloadTaskSnapshot const& task)
{
    auto const found = task.custom_field_values.find(SourceModeKey);
    return found != task.custom_field_values.end() && found->second == CaptureMode;
}

Result<CaptureTask> add_browser_capture_to_state(state::AppState& state,
                                                 DouyinBrowserCapturedResourceSnapshot const& resource,
                                                 BrowserResourceSecret secret,
                                                 std::optional<BrowserResourceSecret> audio,
                                                 state::Clock const& clock)
{
    std::string const link = capture::safe_url_for_storage(secret.url);
    std::string const title = capture::normalized_browser_capture_title(resource.page_title);
    std::string const page_url = browser_state::sanitize_browser_page_url(resource.page_url).value_or(std::string());
    std::string platform(downloader::platform::infer_platform(page_url));
    if (platform == "其他" || platform == "未知")
    {
        platform = "内置浏览器";
    }
    std::string const author =
        downloader::metadata::normalized_author_nickname(platform, resource.author_nickname).value_or(std::string());
    std::string const publish_date = capture::normalized_browser_publish_date(resource.page_publish_date);

    std::optional<std::string> share_text;
    if (!title.empty())
    {
        share_text = title;
    }
    if (auto added = commands::download_tasks::add_download_task_to_state(state, link, share_text, platform, false, clock);
        !added)
    {
        return std::move(added).error();
    }
    if (state.download_task_history.empty())
    {
        return make_error(ErrorKind::Internal, std::string(CaptureTaskFailedText));
    }
    auto& task = state.download_task_history.front();
    auto& keys = task.custom_field_values;
    task.content_type = resource.media_type;
    task.remark = "内置浏览器捕获：" + resource.host;
    task.message = std::string(CaptureTaskMessage);
    if (!title.empty())
    {
        keys.insert_or_assign(hidden_keys::BrowserCapturePageTitle, title);
    }
    if (!author.empty())
    {
        task.author_nickname = author;
    }
    if (!page_url.empty())
    {
        keys.insert_or_assign(std::string(SourcePageKey), page_url);
    }
    if (!publish_date.empty())
    {
        task.publish_text = publish_date;
        keys.insert_or_assign(hidden_keys::BrowserCapturePublishDate, publish_date);
    }
    if (auto const content_type = downloader::links::truncate_text(state::trim(resource.content_type), 120);
        !content_type.empty())
    {
        keys.insert_or_assign(hidden_keys::BrowserCaptureContentType, content_type);
    }
    keys.insert_or_assign(std::string(SourceModeKey), std::string(CaptureMode));
    keys.insert_or_assign(hidden_keys::BrowserCaptureResourceId, resource.id);
    keys.insert_or_assign(hidden_keys::BrowserCaptureMediaType, resource.media_type);

    movuna_backend::EphemeralDownloadPayload payload;
    payload.video_url = std::move(secret.url);
    payload.video_headers = std::move(secret.headers);
    if (audio)
    {
        payload.audio_url = std::move(audio->url);
        payload.audio_headers = std::move(audio->headers);
    }
    if (resource.estimated_size_bytes && *resource.estimated_size_bytes > 0)
    {
        payload.estimated_size = static_cast<std::uint64_t>(*resource.estimated_size_bytes);
    }
    payload.media_type = resource.media_type;
    payload.page_link = page_url;
    payload.platform = platform;
    payload.page_title = title;
    payload.author_nickname = author;
    payload.publish_text = publish_date;
    return CaptureTask{uuid::to_string(task.id), std::move(payload)};
}

std::string beijing_time_text(double unix_seconds)
{
    // Saturating: a page may report any number; NaN and sums below the epoch count as 0.
    double const shifted = std::trunc(unix_seconds) + static_cast<double>(BeijingOffsetSeconds);
    std::int64_t seconds = 0;
    if (shifted >= 9.2e18)
    {
        seconds = std::numeric_limits<std::int64_t>::max();
    }
    else if (shifted > 0)
    {
        seconds = static_cast<std::int64_t>(shifted);
    }
    std::int64_t const days = seconds / SecondsPerDay;
    std::int64_t const rest = seconds % SecondsPerDay;
    std::int64_t year = 0;
    unsigned month = 0;
    unsigned day = 0;
    civil_from_days(days, year, month, day);
    char text[64];
    std::snprintf(text, sizeof text, "%04lld-%02u-%02u %02lld:%02lld:%02lld", static_cast<long long>(year), month, day,
                  static_cast<long long>(rest / 3600), static_cast<long long>(rest / 60 % 60),
                  static_cast<long long>(rest % 60));
    return text;
}

commands::homepage_preview::CreatorHomepagePreviewSnapshot
creator_preview_from_snapshot(DouyinBrowserCreatorSnapshot const& snapshot,
                              state::AppState const& state,
                              std::uint16_t recent_count,
                              std::uint16_t recent_days,
                              bool skip_downloaded,
                              state::Clock const& clock)
{
    std::uint64_t const limit = std::clamp<std::uint64_t>(recent_count, 1, MaxRecentCount);
    auto const now = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
    std::int64_t const cutoff =
        std::max<std::int64_t>(now, 0) - static_cast<std::int64_t>(std::min<std::uint64_t>(recent_days, MaxRecentDays)) * SecondsPerDay;

    commands::homepage_preview::CreatorHomepagePreviewSnapshot preview;
    std::vector<DouyinBrowserCreatorVideo const*> kept;
    bool const any_dated = std::any_of(snapshot.items.begin(), snapshot.items.end(),
                                       [](auto const& item) { return item.publish_timestamp.has_value(); });
    for (auto const& item : snapshot.items)
    {
        if (recent_days != 0 && any_dated &&
            (!item.publish_timestamp || *item.publish_timestamp < static_cast<double>(cutoff)))
        {
            continue;
        }
        if (kept.size() == limit)
        {
            break;
        }
        kept.push_back(&item);
    }
    if (recent_days != 0 && !any_dated)
    {
        preview.warnings.push_back("当前页面没有提供作品发布时间，无法精确筛选最近" + std::to_string(recent_days) +
                                   "天，已按页面顺序取最近" + std::to_string(limit) + "条");
    }
    preview.total_found = kept.size();

    auto const known = downloader::links::existing_task_and_video_links(state);
    for (std::size_t n = 0; n < kept.size(); ++n)
    {
        auto const& item = *kept[n];
        state::CreatorHomepageCandidateSnapshot candidate;
        candidate.id = item.id.empty() ? "browser-" + std::to_string(n) : item.id;
        candidate.title = item.title && !item.title->empty() ? *item.title : "作品" + std::to_string(n + 1);
        if (item.publish_timestamp)
        {
            candidate.publish_time = beijing_time_text(*item.publish_timestamp);
        }
        candidate.link = item.link;
        candidate.already_exists = known.contains(ascii::to_lower(item.link)) || known.contains("aweme:" + item.id);
        candidate.downloadable = !(candidate.already_exists && skip_downloaded);
        if (candidate.already_exists)
        {
            ++preview.filtered_existing;
        }
        if (candidate.downloadable)
        {
            ++preview.selected_count;
        }
        preview.items.push_back(std::move(candidate));
    }
    preview.resolved_link = snapshot.homepage_url;
    preview.author_name = snapshot.author_name.value_or(std::string());
    preview.browser_label = std::string(BrowserPreviewLabel);
    if (preview.total_found != 0)
    {
        preview.status_text = "主页识别完成：共 " + std::to_string(preview.total_found) + " 条";
        if (!preview.author_name.empty())
        {
            preview.status_text += "，作者：" + preview.author_name;
        }
    }
    else
    {
        preview.status_text = "当前页面未识别到作品列表，请等待作品加载完成后再试";
    }
    preview.logs = {"[主页识别] 内置浏览器页面提取成功：" + std::to_string(preview.total_found) + " 条",
                    "[主页识别] 主页链接：" + snapshot.homepage_url};
    return preview;
}

std::string browser_cookie_header(std::vector<platform::BrowserCookie> const& cookies)
{
    std::string header;
    for (auto const& cookie : cookies)
    {
        if (state::is_blank(cookie.name) || cookie.value.find_first_of("\r\n") != std::string::npos)
        {
            continue;
        }
        if (!header.empty())
        {
            header += "; ";
        }
        header += cookie.name;
        header += '=';
        header += cookie.value;
    }
    return header;
}

} // namespace douyin_browser
