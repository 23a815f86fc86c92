#include "douyin_browser/runtime.hpp"

#include <algorithm>
#include <limits>

#include "base/ascii.hpp"
#include "base/url.hpp"
#include "base/uuid.hpp"
#include "douyin_browser/browser_sites.hpp"
#include "downloader/links.hpp"
#include "state/text.hpp"

namespace douyin_browser
{

namespace
{

constexpr std::size_t MaxSourceChars = 48;
constexpr std::size_t MaxAuthorChars = 120;
constexpr std::size_t MaxPublishTextChars = 1000;

std::string simple_uuid()
{
    std::string text = uuid::to_string(uuid::new_v4());
    std::erase(text, '-');
    return text;
}

bool contains_text(std::string_view text, std::string_view part)
{
    return text.find(part) != std::string_view::npos;
}

template <typename Range>
auto find_by_id(Range& range, std::string_view id)
{
    return std::find_if(range.begin(), range.end(), [&](auto const& item) { return item.id == id; });
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// Snapshot reply channel

bool SnapshotReplyChannel::send(Reply reply)
{
    std::scoped_lock lock(mutex_);
    if (closed_ || receiver_gone_ || reply_)
    {
        return false;
    }
    reply_ = std::move(reply);
    ready_.notify_all();
    return true;
}

void SnapshotReplyChannel::close()
{
    std::scoped_lock lock(mutex_);
    closed_ = true;
    ready_.notify_all();
}

std::optional<SnapshotReplyChannel::Reply> SnapshotReplyChannel::receive_for(std::chrono::milliseconds limit)
{
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, limit, [this] { return reply_.has_value() || closed_; });
    receiver_gone_ = true;
    if (reply_)
    {
        return std::exchange(reply_, std::nullopt);
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------------
// Scores and stream kinds

namespace capture
{

std::int64_t recommendation_score(DouyinBrowserCapturedResourceSnapshot const& record)
{
    std::int64_t score = 10'000'000;
    if (record.media_type == "HLS")
    {
        score = 90'000'000;
    }
    else if (record.media_type == "DASH")
    {
        score = 80'000'000;
    }
    else if (record.media_type == "MP4")
    {
        score = 70'000'000;
    }
    else if (record.media_type == "WEBM")
    {
        score = 50'000'000;
    }
    if (resource_is_audio_only(record))
    {
        score -= 60'000'000;
    }
    else if (resource_is_video_only(record))
    {
        score += 10'000'000;
    }
    std::int64_t const size = record.estimated_size_bytes.value_or(0);
    // Saturate: a size near the limit must not wrap the order around.
    if (size > std::numeric_limits<std::int64_t>::max() - score)
    {
        return std::numeric_limits<std::int64_t>::max();
    }
    return score + size;
}

bool resource_is_audio_only(DouyinBrowserCapturedResourceSnapshot const& record)
{
    std::string const type = ascii::to_lower(record.content_type);
    std::string const address = ascii::to_lower(record.url);
    return type.starts_with("audio/") || contains_text(address, "media-audio") || contains_text(address, "mp4a") ||
           contains_text(address, "/audio/") || contains_text(address, "audio_track");
}

bool resource_is_video_only(DouyinBrowserCapturedResourceSnapshot const& record)
{
    std::string const address = ascii::to_lower(record.url);
    return contains_text(address, "media-video") || contains_text(address, "avc1") || contains_text(address, "hvc1") ||
           contains_text(address, "hev1") || contains_text(address, "video_track");
}

} // namespace capture

// ---------------------------------------------------------------------------------------------------
// Runtime

DouyinBrowserRuntime::DouyinBrowserRuntime(state::Clock const& clock) : clock_(clock)
{
    data_.bridge_token = simple_uuid();
    data_.current_url = std::string(browser_sites::DouyinHomeUrl);
    DouyinBrowserTabSnapshot tab{uuid::to_string(uuid::new_v4()), "抖音", std::string(browser_sites::DouyinHomeUrl), true, false};
    data_.active_tab_id = tab.id;
    data_.tabs.push_back(std::move(tab));
    data_.status_text = std::string(NeverOpenedStatusText);
}

namespace
{

constexpr std::size_t MaxDerivedEntries = 512;

template <typename Map, typename Make>
auto remembered(std::mutex& mutex, Map& map, std::string const& key, Make make) -> typename Map::mapped_type
{
    {
        std::scoped_lock lock(mutex);
        if (auto found = map.find(key); found != map.end())
        {
            return found->second;
        }
    }
    auto value = make();
    std::scoped_lock lock(mutex);
    if (map.size() >= MaxDerivedEntries)
    {
        map.clear();
    }
    map.insert_or_assign(key, value);
    return value;
}

} // namespace

std::optional<std::string> DouyinBrowserRuntime::sanitized_page(std::string_view address)
{
    std::string key(address);
    return remembered(derived_.mutex, derived_.pages, key, [&] { return browser_state::sanitize_browser_page_url(address); });
}

std::optional<DouyinBrowserRuntime::MediaForms> DouyinBrowserRuntime::media_forms(std::string_view address)
{
    std::string key(address);
    return remembered(derived_.mutex,
                      derived_.media,
                      key,
                      [&]() -> std::optional<MediaForms>
                      {
                          auto normalized = capture::normalized_http_url(address);
                          if (!normalized)
                          {
                              return std::nullopt;
                          }
                          auto parsed = url::parse(*normalized);
                          if (!parsed)
                          {
                              return std::nullopt;
                          }
                          MediaForms forms;
                          forms.host = parsed->host && !parsed->host->empty() ? *parsed->host : "未知来源";
                          parsed->username.clear();
                          parsed->password.clear();
                          parsed->query.reset();
                          parsed->fragment.reset();
                          forms.storage = parsed->href();
                          forms.id = uuid::to_string(uuid::v5_url(forms.storage));
                          forms.normalized = std::move(*normalized);
                          return forms;
                      });
}

std::optional<std::string> DouyinBrowserRuntime::allowed_page_origin(std::string_view address)
{
    std::string key(address);
    return remembered(derived_.mutex,
                      derived_.origins,
                      key,
                      [&]() -> std::optional<std::string>
                      {
                          auto const parsed = url::parse(address);
                          if (!parsed || !capture::is_allowed_browser_page(*parsed))
                          {
                              return std::nullopt;
                          }
                          return capture::safe_origin_for_storage(address);
                      });
}

std::string DouyinBrowserRuntime::page_storage_form(std::string_view address)
{
    std::string key(address);
    return remembered(derived_.mutex, derived_.storage, key, [&] { return capture::safe_url_for_storage(address); });
}

Headers DouyinBrowserRuntime::scoped_headers(std::string const& page_storage, Headers headers)
{
    std::string key = page_storage;
    for (auto const& [name, value] : headers)
    {
        // Lengths first, so that no header text can imitate another set of headers.
        key.append(std::to_string(name.size())).append(":").append(name);
        key.append(std::to_string(value.size())).append(":").append(value);
    }
    return remembered(derived_.mutex, derived_.scoped, key,
                      [&] { return capture::scoped_capture_headers(page_storage, std::move(headers)); });
}

std::uint64_t DouyinBrowserRuntime::now_ms() const
{
    auto const since = clock_.now().time_since_epoch();
    if (since.count() < 0)
    {
        return 0;
    }
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

void DouyinBrowserRuntime::purge_expired(Data& data) const
{
    std::uint64_t const now = now_ms();
    std::vector<std::string> expired;
    for (auto const& [id, secret] : data.secrets)
    {
        if (secret.expires_at_ms <= now)
        {
            expired.push_back(id);
        }
    }
    if (expired.empty())
    {
        return;
    }
    for (auto const& id : expired)
    {
        data.secrets.erase(id);
    }
    forget_secret_forms();
    std::erase_if(data.resources,
                  [&](DouyinBrowserCapturedResourceSnapshot const& r)
                  { return std::find(expired.begin(), expired.end(), r.id) != expired.end(); });
    data.status_text = std::string(ExpiredStatusText);
}

void DouyinBrowserRuntime::sync_active_tab(Data& data)
{
    for (auto& tab : data.tabs)
    {
        tab.is_active = tab.id == data.active_tab_id;
        if (!tab.is_active)
        {
            continue;
        }
        tab.url = data.current_url;
        tab.is_loading = data.is_loading;
        if (!data.page.title.empty())
        {
            tab.title = data.page.title;
        }
        else if (state::is_blank(tab.title))
        {
            tab.title = std::string(NewTabTitle);
        }
    }
}

void DouyinBrowserRuntime::forget_page(Data& data) const
{
    data.resources.clear();
    data.secrets.clear();
    data.page = PageMetadata{};
    forget_secret_forms();
}

void DouyinBrowserRuntime::forget_secret_forms() const
{
    std::scoped_lock lock(derived_.mutex);
    derived_.media.clear();
    derived_.scoped.clear();
}

std::size_t DouyinBrowserRuntime::remembered_secret_forms() const
{
    std::scoped_lock lock(derived_.mutex);
    return derived_.media.size() + derived_.scoped.size();
}

void DouyinBrowserRuntime::activate_tab(Data& data, DouyinBrowserTabSnapshot const& tab) const
{
    data.active_tab_id = tab.id;
    data.current_url = tab.url;
    forget_page(data);
    data.page.title = tab.title;
    data.is_loading = true;
    sync_active_tab(data);
}

std::optional<std::string> DouyinBrowserRuntime::bridge_token()
{
    auto guard = mutex_.lock();
    if (!guard)
    {
        return std::nullopt;
    }
    return data_.bridge_token;
}

std::string DouyinBrowserRuntime::current_url()
{
    auto guard = mutex_.lock();
    if (!guard)
    {
        return std::string(browser_sites::DouyinHomeUrl);
    }
    return data_.current_url;
}

std::optional<std::string> DouyinBrowserRuntime::create_tab(std::string_view address)
{
    auto url = browser_state::sanitize_browser_page_url(address);
    if (!url)
    {
        return std::nullopt;
    }
    auto guard = mutex_.lock();
    if (!guard)
    {
        return std::nullopt;
    }
    sync_active_tab(data_);
    std::string const id = uuid::to_string(uuid::new_v4());
    data_.active_tab_id = id;
    data_.current_url = *url;
    forget_page(data_);
    data_.page.title = std::string(NewTabTitle);
    data_.is_loading = true;
    for (auto& tab : data_.tabs)
    {
        tab.is_active = false;
    }
    data_.tabs.push_back(DouyinBrowserTabSnapshot{id, std::string(NewTabTitle), *url, true, true});
    return url;
}

void DouyinBrowserRuntime::set_window_state(bool is_open, bool is_loading, std::optional<std::string_view> address)
{
    std::optional<std::string> url;
    if (address)
    {
        url = browser_state::sanitize_browser_page_url(*address);
    }
    auto guard = mutex_.lock();
    if (!guard)
    {
        return;
    }
    data_.is_open = is_open;
    data_.is_loading = is_loading;
    if (!is_open)
    {
        data_.page = PageMetadata{};
        forget_secret_forms();
    }
    if (url)
    {
        if (*url != data_.current_url)
        {
            forget_page(data_);
        }
        data_.current_url = *url;
    }
    if (!is_open)
    {
        data_.status_text = std::string(ClosedStatusText);
    }
    else if (is_loading)
    {
        data_.status_text = std::string(LoadingStatusText);
    }
    else
    {
        data_.status_text = "当前页：" + data_.current_url;
    }
    sync_active_tab(data_);
}

void DouyinBrowserRuntime::set_load_failed(std::string_view address)
{
    auto const url = browser_state::sanitize_browser_page_url(address);
    auto guard = mutex_.lock();
    if (!guard)
    {
        return;
    }
    data_.is_open = true;
    data_.is_loading = false;
    if (url)
    {
        if (*url != data_.current_url)
        {
            forget_page(data_);
        }
        data_.current_url = *url;
    }
    // Only allowed pages are navigated to, so the address is one the status line may show.
    data_.status_text = url ? std::string(LoadFailedStatusText) + "：" + *url : std::string(LoadFailedStatusText);
    sync_active_tab(data_);
}

void DouyinBrowserRuntime::restore_current_url(std::string_view address)
{
    auto url = browser_state::sanitize_browser_page_url(address);
    if (!url)
    {
        return;
    }
    auto guard = mutex_.lock();
    if (!guard)
    {
        return;
    }
    data_.current_url = std::move(*url);
}

void DouyinBrowserRuntime::set_status_text(std::string text)
{
    auto guard = mutex_.lock();
    if (!guard)
    {
        return;
    }
    data_.status_text = std::move(text);
}

bool DouyinBrowserRuntime::update_page_metadata(std::string_view page_url,
                                                std::string_view title,
                                                std::string_view author_nickname,
                                                std::string_view publish_text,
                                                std::string_view publish_date)
{
    auto url = sanitized_page(page_url);
    if (!url)
    {
        return false;
    }
    PageMetadata const incoming{capture::normalized_browser_capture_title(title),
                                capture::normalized_browser_capture_text(author_nickname, MaxAuthorChars),
                                capture::normalized_browser_capture_text(publish_text, MaxPublishTextChars),
                                capture::normalized_browser_publish_date(publish_date)};
    auto guard = mutex_.lock();
    if (!guard || *url != data_.current_url)
    {
        return false;
    }
    auto const take = [](std::string& stored, std::string const& value)
    {
        if (!value.empty())
        {
            stored = value;
        }
    };
    take(data_.page.title, incoming.title);
    take(data_.page.author_nickname, incoming.author_nickname);
    take(data_.page.publish_text, incoming.publish_text);
    take(data_.page.publish_date, incoming.publish_date);
    sync_active_tab(data_);
    return true;
}

PageMetadata DouyinBrowserRuntime::page_metadata()
{
    auto guard = mutex_.lock();
    if (!guard)
    {
        return {};
    }
    return data_.page;
}

std::optional<InsertedResource> DouyinBrowserRuntime::insert_resource(CaptureRequest request)
{
    auto forms = media_forms(request.media_url);
    if (!forms || !capture::looks_like_media_url(forms->normalized, request.content_type))
    {
        return std::nullopt;
    }
    std::string const& normalized = forms->normalized;
    std::string const& storage_url = forms->storage;
    std::string const& id = forms->id;
    std::string host = forms->host;
    std::string const storage_page = page_storage_form(request.page_url);
    std::string media_type = request.media_type && !state::is_blank(*request.media_type)
                                 ? std::string(*request.media_type)
                                 : capture::media_type_for(normalized, request.content_type);
    std::string const content_type(state::trim(request.content_type));
    Headers headers = scoped_headers(storage_page, std::move(request.headers));
    std::string const publish_date = capture::normalized_browser_publish_date(request.publish_date);
    std::string const captured_at = state::now_text(clock_);

    auto guard = mutex_.lock();
    if (!guard)
    {
        return std::nullopt;
    }
    purge_expired(data_);
    std::string const title = capture::normalized_browser_capture_title(data_.page.title);
    std::string const author = capture::normalized_browser_capture_text(data_.page.author_nickname, MaxAuthorChars);
    std::uint64_t const now = now_ms();
    std::uint64_t const expires = now > std::numeric_limits<std::uint64_t>::max() - ResourceLifetimeMs
                                      ? std::numeric_limits<std::uint64_t>::max()
                                      : now + ResourceLifetimeMs;

    auto secret = data_.secrets.find(id);
    if (secret == data_.secrets.end())
    {
        data_.secrets.emplace(id, BrowserResourceSecret{normalized, std::move(headers), expires});
        DouyinBrowserCapturedResourceSnapshot record;
        record.id = id;
        record.url = storage_url;
        record.page_url = storage_page;
        record.page_title = title;
        record.author_nickname = author;
        record.page_publish_date = publish_date;
        record.host = std::move(host);
        record.media_type = std::move(media_type);
        record.source = downloader::links::truncate_text(state::trim(request.source), MaxSourceChars);
        record.content_type = content_type;
        record.captured_at = captured_at;
        record.size_status = "估算中";
        data_.resources.insert(data_.resources.begin(), std::move(record));
        while (data_.resources.size() > MaxCapturedResources)
        {
            data_.secrets.erase(data_.resources.back().id);
            data_.resources.pop_back();
            forget_secret_forms();
        }
        data_.status_text = "已捕获 " + std::to_string(data_.resources.size()) + " 个视频资源";
        return InsertedResource{id, true};
    }

    secret->second.url = normalized;
    secret->second.expires_at_ms = expires;
    for (auto& [name, value] : headers)
    {
        secret->second.headers.insert_or_assign(name, std::move(value));
    }
    if (auto record = find_by_id(data_.resources, id); record != data_.resources.end())
    {
        if (record->content_type.empty() && !content_type.empty())
        {
            record->content_type = content_type;
        }
        if (record->media_type == "视频资源" && media_type != "视频资源")
        {
            record->media_type = std::move(media_type);
        }
        auto const fill = [](std::string& stored, std::string const& value)
        {
            if (stored.empty() && !value.empty())
            {
                stored = value;
            }
        };
        fill(record->page_url, storage_page);
        fill(record->page_title, title);
        fill(record->author_nickname, author);
        if (!publish_date.empty())
        {
            record->page_publish_date = publish_date;
        }
        record->captured_at = captured_at;
    }
    return InsertedResource{id, false};
}

void DouyinBrowserRuntime::update_size(std::string_view id, std::optional<std::int64_t> size, std::string text)
{
    auto guard = mutex_.lock();
    if (!guard)
    {
        return;
    }
    if (auto record = find_by_id(data_.resources, id); record != data_.resources.end())
    {
        record->estimated_size_bytes = size && *size > 0 ? size : std::nullopt;
        record->size_status = std::move(text);
    }
}

void DouyinBrowserRuntime::clear_resources()
{
    auto guard = mutex_.lock();
    if (!guard)
    {
        return;
    }
    data_.resources.clear();
    data_.secrets.clear();
    forget_secret_forms();
    data_.status_text = std::string(ClearedStatusText);
}

std::optional<std::pair<DouyinBrowserCapturedResourceSnapshot, BrowserResourceSecret>>
DouyinBrowserRuntime::resource_for_enqueue(std::string_view id)
{
    auto guard = mutex_.lock();
    if (!guard)
    {
        return std::nullopt;
    }
    purge_expired(data_);
    auto record = find_by_id(data_.resources, id);
    if (record == data_.resources.end())
    {
        return std::nullopt;
    }
    auto secret = data_.secrets.find(id);
    if (secret == data_.secrets.end())
    {
        return std::nullopt;
    }
    return std::make_pair(*record, secret->second);
}

std::optional<EnqueuePair> DouyinBrowserRuntime::resource_pair_for_enqueue(std::string_view id)
{
    auto guard = mutex_.lock();
    if (!guard)
    {
        return std::nullopt;
    }
    purge_expired(data_);
    auto requested = find_by_id(data_.resources, id);
    if (requested == data_.resources.end())
    {
        return std::nullopt;
    }
    auto const same_page = [](DouyinBrowserCapturedResourceSnapshot const& a, DouyinBrowserCapturedResourceSnapshot const& b)
    { return a.page_url == b.page_url && a.host == b.host; };
    DouyinBrowserCapturedResourceSnapshot const* primary = &*requested;
    if (capture::resource_is_audio_only(*primary))
    {
        auto video = std::find_if(data_.resources.begin(),
                                  data_.resources.end(),
                                  [&](auto const& r) { return same_page(r, *requested) && capture::resource_is_video_only(r); });
        if (video != data_.resources.end())
        {
            primary = &*video;
        }
    }
    auto secret = data_.secrets.find(primary->id);
    if (secret == data_.secrets.end())
    {
        return std::nullopt;
    }
    EnqueuePair out{*primary, secret->second, std::nullopt};
    if (capture::resource_is_video_only(*primary))
    {
        auto audio = std::find_if(data_.resources.begin(),
                                  data_.resources.end(),
                                  [&](auto const& r)
                                  { return r.id != primary->id && same_page(r, *primary) && capture::resource_is_audio_only(r); });
        if (audio != data_.resources.end())
        {
            if (auto partner = data_.secrets.find(audio->id); partner != data_.secrets.end())
            {
                out.audio = partner->second;
            }
        }
    }
    return out;
}

bool DouyinBrowserRuntime::holds_resource(std::string_view id)
{
    auto guard = mutex_.lock();
    return guard && data_.secrets.contains(id);
}

void DouyinBrowserRuntime::register_snapshot_request(std::string nonce, std::shared_ptr<SnapshotReplyChannel> channel)
{
    auto guard = mutex_.lock();
    if (!guard)
    {
        channel->close();
        return;
    }
    auto [slot, inserted] = data_.snapshot_requests.try_emplace(std::move(nonce), channel);
    if (!inserted)
    {
        slot->second->close();
        slot->second = std::move(channel);
    }
}

bool DouyinBrowserRuntime::finish_snapshot_request(std::string_view nonce, SnapshotReplyChannel::Reply reply)
{
    std::shared_ptr<SnapshotReplyChannel> channel;
    {
        auto guard = mutex_.lock();
        if (!guard)
        {
            return false;
        }
        auto found = data_.snapshot_requests.find(nonce);
        if (found == data_.snapshot_requests.end())
        {
            return false;
        }
        channel = std::move(found->second);
        data_.snapshot_requests.erase(found);
    }
    return channel->send(std::move(reply));
}

bool DouyinBrowserRuntime::add_attachment_download(std::uint64_t id, BrowserAttachmentDownload download)
{
    auto guard = mutex_.lock();
    if (!guard)
    {
        return false;
    }
    data_.attachment_downloads.insert_or_assign(id, std::move(download));
    return true;
}

std::optional<BrowserAttachmentDownload> DouyinBrowserRuntime::take_attachment_download(std::uint64_t id)
{
    auto guard = mutex_.lock();
    if (!guard)
    {
        return std::nullopt;
    }
    auto found = data_.attachment_downloads.find(id);
    if (found == data_.attachment_downloads.end())
    {
        return std::nullopt;
    }
    auto download = std::move(found->second);
    data_.attachment_downloads.erase(found);
    return download;
}

void DouyinBrowserRuntime::cancel_snapshot_request(std::string_view nonce)
{
    std::shared_ptr<SnapshotReplyChannel> channel;
    {
        auto guard = mutex_.lock();
        if (!guard)
        {
            return;
        }
        auto found = data_.snapshot_requests.find(nonce);
        if (found == data_.snapshot_requests.end())
        {
            return;
        }
        channel = std::move(found->second);
        data_.snapshot_requests.erase(found);
    }
    channel->close();
}

DouyinBrowserStatusSnapshot DouyinBrowserRuntime::snapshot()
{
    DouyinBrowserStatusSnapshot out;
    auto guard = mutex_.lock();
    if (!guard)
    {
        out.current_url = std::string(browser_sites::DouyinHomeUrl);
        out.status_text = std::string(UnavailableStatusText);
        return out;
    }
    purge_expired(data_);
    out.captured_resources = data_.resources;
    std::stable_sort(out.captured_resources.begin(),
                     out.captured_resources.end(),
                     [](auto const& a, auto const& b)
                     {
                         auto const left = capture::recommendation_score(a);
                         auto const right = capture::recommendation_score(b);
                         if (left != right)
                         {
                             return left > right;
                         }
                         return a.captured_at > b.captured_at;
                     });
    for (auto& record : out.captured_resources)
    {
        record.recommended = false;
    }
    if (out.captured_resources.size() >= 2)
    {
        out.captured_resources.front().recommended = true;
    }
    out.is_open = data_.is_open;
    out.is_loading = data_.is_loading;
    out.current_url = data_.current_url;
    out.is_creator_homepage = capture::is_douyin_creator_homepage_url(data_.current_url);
    out.status_text = data_.status_text;
    out.tabs = data_.tabs;
    return out;
}

bool DouyinBrowserRuntime::message_matches_active_page(std::string_view address)
{
    auto const url = sanitized_page(address);
    if (!url)
    {
        return false;
    }
    auto guard = mutex_.lock();
    return guard && *url == data_.current_url;
}

bool DouyinBrowserRuntime::apply_location(std::string const& url, std::string_view title)
{
    std::string const clean_title = capture::normalized_browser_capture_title(title);
    auto guard = mutex_.lock();
    if (!guard)
    {
        return false;
    }
    if (url != data_.current_url)
    {
        forget_page(data_);
    }
    data_.is_open = true;
    data_.is_loading = false;
    data_.current_url = url;
    data_.page.title = clean_title;
    data_.status_text = "当前页：" + url;
    sync_active_tab(data_);
    return true;
}

std::optional<TabNavigation> DouyinBrowserRuntime::select_tab(std::string_view id)
{
    auto guard = mutex_.lock();
    if (!guard || id == data_.active_tab_id)
    {
        return std::nullopt;
    }
    sync_active_tab(data_);
    auto tab = find_by_id(data_.tabs, id);
    if (tab == data_.tabs.end())
    {
        return std::nullopt;
    }
    DouyinBrowserTabSnapshot const chosen = *tab;
    activate_tab(data_, chosen);
    return TabNavigation{chosen.url};
}

std::optional<TabNavigation> DouyinBrowserRuntime::close_tab(std::string_view id)
{
    auto guard = mutex_.lock();
    if (!guard)
    {
        return std::nullopt;
    }
    sync_active_tab(data_);
    auto tab = find_by_id(data_.tabs, id);
    if (tab == data_.tabs.end())
    {
        return std::nullopt;
    }
    if (data_.tabs.size() == 1)
    {
        // The last tab is reset to the home page rather than removed; its captures stay.
        data_.current_url = std::string(browser_sites::DouyinHomeUrl);
        data_.page = PageMetadata{};
        data_.page.title = "抖音";
        data_.is_loading = true;
        data_.active_tab_id = tab->id;
        tab->title = "抖音";
        tab->url = data_.current_url;
        tab->is_loading = true;
        sync_active_tab(data_);
        return TabNavigation{data_.current_url};
    }
    bool const was_active = tab->id == data_.active_tab_id;
    auto const position = static_cast<std::size_t>(tab - data_.tabs.begin());
    data_.tabs.erase(tab);
    if (!was_active)
    {
        return std::nullopt;
    }
    DouyinBrowserTabSnapshot const next = data_.tabs[std::min(position, data_.tabs.size() - 1)];
    activate_tab(data_, next);
    return TabNavigation{next.url};
}

} // namespace douyin_browser
