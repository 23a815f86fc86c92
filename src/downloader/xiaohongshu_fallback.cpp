#include "downloader/xiaohongshu_fallback.hpp"

#include <set>
#include <system_error>
#include <utility>

#include "base/ascii.hpp"
#include "downloader/douyin.hpp"
#include "downloader/xiaohongshu.hpp"
#include "state/error_text.hpp"

namespace downloader::xiaohongshu
{

namespace fs = std::filesystem;
namespace rf = resolver_fetch;

namespace
{

constexpr std::string_view FirstPageLabel = "小红书短链解析";
constexpr std::string_view LinkPageLabel = "小红书原始链接页面";

void collect_from(std::string_view text, std::vector<std::string>& out)
{
    for (std::string_view key : {"masterUrl", "originVideoKey"})
    {
        for (auto const& value : find_json_string_values_for_key(text, key))
        {
            out.push_back(normalize_xiaohongshu_url(value));
        }
    }
    constexpr std::string_view Backup = "\"backupUrls\"";
    std::size_t from = 0;
    while (true)
    {
        auto const at = text.find(Backup, from);
        if (at == std::string_view::npos)
        {
            break;
        }
        auto const open = text.find('[', at + Backup.size());
        if (open == std::string_view::npos)
        {
            break;
        }
        auto const close = text.find(']', open + 1);
        if (close == std::string_view::npos)
        {
            break;
        }
        auto const span = text.substr(open + 1, close - open - 1);
        for (std::size_t i = 0; i < span.size(); ++i)
        {
            if (span[i] != '"')
            {
                continue;
            }
            auto quoted = read_json_quoted_string(span, i);
            if (!quoted)
            {
                break;
            }
            out.push_back(normalize_xiaohongshu_url(quoted->first));
            i = quoted->second - 1;
        }
        from = close + 1;
    }
    auto const plain = douyin::normalize_escaped_text(text);
    std::string_view const view = plain;
    static constexpr std::string_view Stops = "\"')<>\\]";
    for (std::string_view prefix : {"https://", "http://"})
    {
        std::size_t position = 0;
        while (true)
        {
            auto const start = view.find(prefix, position);
            if (start == std::string_view::npos)
            {
                break;
            }
            auto end = start;
            while (end < view.size() && Stops.find(view[end]) == std::string_view::npos &&
                   douyin::unicode_space_length(view, end) == 0)
            {
                ++end;
            }
            auto candidate = normalize_xiaohongshu_url(view.substr(start, end - start));
            if (is_likely_xiaohongshu_media_url(candidate))
            {
                out.push_back(std::move(candidate));
            }
            position = std::max(end, start + 1);
        }
    }
}

} // namespace

std::vector<std::string> collect_media_candidates(std::string_view body)
{
    std::vector<std::string> out;
    collect_from(body, out);
    collect_from(douyin::normalize_escaped_text(body), out);
    return out;
}

std::optional<std::string> select_media_candidate(std::vector<std::string> const& candidates)
{
    std::set<std::string, std::less<>> seen;
    std::optional<std::string> best;
    std::int32_t best_score = 0;
    for (auto const& raw : candidates)
    {
        auto candidate = normalize_xiaohongshu_url(raw);
        if (!is_likely_xiaohongshu_media_url(candidate) || !seen.insert(candidate).second)
        {
            continue;
        }
        auto const score = xiaohongshu_media_score(candidate);
        if (!best || score >= best_score)
        {
            best_score = score;
            best = std::move(candidate);
        }
    }
    return best;
}

Result<rf::Downloaded> xiaohongshu_fallback_download(rf::Context const& context,
                                                     std::string_view link,
                                                     fs::path const& folder,
                                                     std::optional<fs::path> const& ffmpeg)
{
    auto const& root = context.origins.xiaohongshu_web_root;
    auto first = rf::fetch_with_effective_url(context,
                                              link,
                                              {"Referer: " + root},
                                              rf::IphoneWebViewAgent,
                                              "无法启动 curl 执行" + std::string(FirstPageLabel) + "：",
                                              std::string(FirstPageLabel) + "失败");
    if (!first)
    {
        return std::move(first).error();
    }
    std::vector<std::pair<std::string, std::string>> pages;
    pages.emplace_back(std::move(*first));
    if (pages.front().first != link)
    {
        if (auto again = rf::fetch_text_with_headers(context, link, root, rf::IphoneWebViewAgent, LinkPageLabel))
        {
            pages.emplace_back(std::string(link), std::move(*again));
        }
    }
    std::optional<std::string> media;
    std::pair<std::string, std::string> const* deciding = nullptr;
    for (auto const& page : pages)
    {
        media = select_media_candidate(collect_media_candidates(page.second));
        if (media)
        {
            deciding = &page;
            break;
        }
    }
    // The page's note search asks the task's stop request, so a pause or cancel ends it.
    auto walk = rf::page_walk(context);
    if (walk.stop_now())
    {
        return rf::stopped_error();
    }
    if (!media)
    {
        return make_error(ErrorKind::NotFound, std::string(NoMediaLinkText));
    }
    auto enrichment =
        extract_xiaohongshu_enrichment_from_html(deciding->second, &walk).value_or(DownloadEnrichment{});
    if (walk.stop_now())
    {
        return rf::stopped_error();
    }
    enrichment.platform = std::string(platform::LabelXiaohongshu);
    enrichment.source_link = deciding->first;
    enrichment.share_link = std::string(link);
    std::error_code made;
    fs::create_directories(folder, made);
    if (made)
    {
        return make_error(ErrorKind::Io, state::display_error(made));
    }
    auto const address = normalize_xiaohongshu_url(*media);
    auto const target = rf::unique_download_path(folder, "xiaohongshu-fallback", "mp4");
    if (ascii::to_lower(address).find(".m3u8") != std::string::npos)
    {
        if (auto copied = rf::copy_manifest(context,
                                            ffmpeg,
                                            address,
                                            deciding->first,
                                            rf::IphoneWebViewAgent,
                                            target,
                                            "无法启动 ffmpeg 下载小红书 m3u8：",
                                            "ffmpeg 下载小红书 m3u8 失败");
            !copied)
        {
            return std::move(copied).error();
        }
        return rf::Downloaded{target, std::move(enrichment)};
    }
    rf::MediaTransfer transfer;
    transfer.link = address;
    transfer.target = target;
    transfer.user_agent = std::string(rf::IphoneWebViewAgent);
    transfer.headers = {"Referer: " + deciding->first};
    transfer.start_text = "无法启动 curl 下载小红书直链：";
    transfer.failure_text = "小红书直链下载失败";
    if (auto sent = rf::transfer_media(context, transfer); !sent)
    {
        return std::move(sent).error();
    }
    if (rf::file_size_or_zero(target) <= 1024)
    {
        rf::remove_file_quietly(target);
        return make_error(ErrorKind::Network, "小红书直链下载失败");
    }
    return rf::Downloaded{target, std::move(enrichment)};
}

} // namespace downloader::xiaohongshu
