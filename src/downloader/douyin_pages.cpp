#include "downloader/douyin_pages.hpp"

#include <utility>
#include <vector>

#include "base/ascii.hpp"
#include "downloader/douyin.hpp"
#include "downloader/metadata.hpp"
#include "json/reader.hpp"

namespace downloader::douyin
{

namespace fs = std::filesystem;
namespace rf = resolver_fetch;

namespace
{

void merge_into(DownloadEnrichment& accumulated, std::optional<DownloadEnrichment> found)
{
    if (found)
    {
        accumulated = metadata::merge_download_enrichment(std::move(*found), std::move(accumulated));
    }
}

std::string detail_api(rf::Origins const& origins, std::string const& id)
{
    return origins.douyin_share + "/aweme/v1/web/aweme/detail/?aweme_id=" + id +
           "&aid=1128&version_name=23.5.0&device_platform=android";
}

std::string item_info_api(rf::Origins const& origins, std::string const& id)
{
    return origins.douyin_share + "/web/api/v2/aweme/iteminfo/?item_ids=" + id;
}

std::optional<std::string> id_of(std::string_view final_link, std::string_view link)
{
    auto id = extract_douyin_aweme_id(final_link);
    return id ? id : extract_douyin_aweme_id(link);
}

// The first media link of a page, in the order the fallback searches; nothing once `walk` stopped.
std::optional<std::string> media_link_in_page(rf::Origins const& origins, std::string_view text, JsonWalk& walk)
{
    auto from_json = [&walk](std::optional<std::string_view> found) -> std::optional<std::string>
    {
        if (!found)
        {
            return std::nullopt;
        }
        auto value = parse_embedded_json(*found);
        return value ? recursive_find_douyin_media_url(*value, &walk) : std::nullopt;
    };
    for (auto marker : AssignmentMarkers)
    {
        if (auto link = from_json(extract_json_after_assignment(text, marker)); link || walk.stopped)
        {
            return link;
        }
    }
    for (auto id : ScriptIds)
    {
        if (auto link = from_json(extract_script_text_by_id(text, id)); link || walk.stopped)
        {
            return link;
        }
    }
    auto const normalized = normalize_escaped_text(text);
    std::string_view const view = normalized;
    for (std::string_view key : {"play_addr", "download_addr", "playApi", "src"})
    {
        auto const at = view.find(key);
        if (at == std::string_view::npos)
        {
            continue;
        }
        if (auto link = extract_first_media_url(view.substr(at)))
        {
            auto again = normalize_douyin_media_url(*link);
            if (is_likely_douyin_media_url(again))
            {
                return again;
            }
        }
    }
    if (auto link = extract_first_media_url(view))
    {
        return link;
    }
    for (std::string_view key : {"video_id=", "\"uri\":\""})
    {
        auto const at = view.find(key);
        if (at == std::string_view::npos)
        {
            continue;
        }
        auto end = at + key.size();
        while (end < view.size() && (ascii::is_digit(view[end]) || (view[end] >= 'a' && view[end] <= 'z') ||
                                     (view[end] >= 'A' && view[end] <= 'Z') || view[end] == '_' || view[end] == '-'))
        {
            ++end;
        }
        auto const run = view.substr(at + key.size(), end - at - key.size());
        if (run.size() >= 10)
        {
            return origins.douyin_api + "/aweme/v1/play/?video_id=" + std::string(run) + "&ratio=1080p&line=0";
        }
    }
    return std::nullopt;
}

} // namespace

Result<DownloadEnrichment> fetch_douyin_enrichment_from_pages(rf::Context const& context, std::string_view link)
{
    auto first = rf::resolve_final_url_and_text(context, link);
    if (!first)
    {
        return std::move(first).error();
    }
    auto const& [final_link, page] = *first;
    auto const& origin = context.origins.douyin_web;
    auto walk = rf::page_walk(context);
    DownloadEnrichment accumulated =
        extract_douyin_enrichment_from_html(page, origin, &walk).value_or(DownloadEnrichment{});
    if (walk.stop_now())
    {
        return rf::stopped_error();
    }
    auto const id = id_of(final_link, link);
    if (!id)
    {
        return make_error(ErrorKind::Invalid, std::string(NoAwemeIdText));
    }
    auto const& o = context.origins;
    for (auto const& candidate : {o.douyin_web + "/video/" + *id,
                                  o.douyin_share + "/share/video/" + *id + "/?from_ssr=1",
                                  o.douyin_mobile_share + "/share/video/" + *id + "/"})
    {
        if (auto text = rf::fetch_text_with_referer(context, candidate, final_link))
        {
            merge_into(accumulated, extract_douyin_enrichment_from_html(*text, origin, &walk));
        }
        if (walk.stop_now())
        {
            return rf::stopped_error();
        }
    }
    for (auto const& api : {detail_api(o, *id), item_info_api(o, *id)})
    {
        if (auto text = rf::fetch_text_with_referer(context, api, final_link))
        {
            merge_into(accumulated, extract_douyin_enrichment_from_json_text(*text, origin, &walk));
        }
        if (walk.stop_now())
        {
            return rf::stopped_error();
        }
    }
    if (!metadata::download_enrichment_has_social_metadata(accumulated))
    {
        return make_error(ErrorKind::NotFound, std::string(NoSocialMetadataText));
    }
    return accumulated;
}

Result<std::string> resolve_douyin_canonical_video_link(rf::Context const& context, std::string_view link)
{
    auto const& origin = context.origins.douyin_web;
    if (auto direct = canonical_douyin_video_link_from_resolved(link, link, origin))
    {
        return *direct;
    }
    auto fetched = rf::resolve_final_url_and_text(context, link);
    if (!fetched)
    {
        return std::move(fetched).error();
    }
    if (auto canonical = canonical_douyin_video_link_from_resolved(link, fetched->first, origin))
    {
        return *canonical;
    }
    return make_error(ErrorKind::NotFound, std::string(NoShareAwemeIdText));
}

Result<rf::Downloaded> douyin_fallback_download(rf::Context const& context,
                                                std::string_view link,
                                                fs::path const& folder,
                                                std::optional<fs::path> const& ffmpeg)
{
    auto first = rf::resolve_final_url_and_text(context, link);
    if (!first)
    {
        return std::move(first).error();
    }
    auto final_link = std::move(first->first);
    auto const& origin = context.origins.douyin_web;
    // Every walk below asks the task's stop request, so a pause or cancel ends the page work too.
    auto walk = rf::page_walk(context);
    DownloadEnrichment accumulated =
        extract_douyin_enrichment_from_html(first->second, origin, &walk).value_or(DownloadEnrichment{});
    if (walk.stop_now())
    {
        return rf::stopped_error();
    }
    std::vector<std::pair<std::string, std::string>> pages;
    pages.emplace_back(final_link, std::move(first->second));
    auto download = [&](std::string const& media, std::string_view referer) -> Result<rf::Downloaded>
    {
        auto file = rf::download_douyin_media(context, media, folder, referer, ffmpeg);
        if (!file)
        {
            return std::move(file).error();
        }
        return rf::Downloaded{std::move(*file), accumulated};
    };
    if (auto const id = id_of(final_link, link))
    {
        auto const& o = context.origins;
        for (auto const& candidate : {o.douyin_web + "/video/" + *id,
                                      o.douyin_share + "/share/video/" + *id + "/",
                                      o.douyin_share + "/share/video/" + *id + "/?from_ssr=1",
                                      o.douyin_share + "/share/video/" + *id + "/?region=CN&mid=0",
                                      o.douyin_mobile_share + "/share/video/" + *id + "/"})
        {
            if (auto text = rf::fetch_text_with_referer(context, candidate, final_link))
            {
                merge_into(accumulated, extract_douyin_enrichment_from_html(*text, origin, &walk));
                pages.emplace_back(candidate, std::move(*text));
            }
            if (walk.stop_now())
            {
                return rf::stopped_error();
            }
        }
        for (auto const& api : {detail_api(o, *id), item_info_api(o, *id)})
        {
            auto text = rf::fetch_text_with_referer(context, api, final_link);
            if (!text)
            {
                continue;
            }
            merge_into(accumulated, extract_douyin_enrichment_from_json_text(*text, origin, &walk));
            json::Value value;
            json::ReadError error;
            if (!walk.stopped && json::parse(*text, value, error))
            {
                if (auto media = recursive_find_douyin_media_url(value, &walk))
                {
                    return download(*media, final_link);
                }
            }
            if (walk.stop_now())
            {
                return rf::stopped_error();
            }
        }
    }
    for (auto const& [page_link, text] : pages)
    {
        merge_into(accumulated, extract_douyin_enrichment_from_html(text, origin, &walk));
        if (auto media = walk.stopped ? std::nullopt : media_link_in_page(context.origins, text, walk))
        {
            return download(*media, page_link);
        }
        if (walk.stop_now())
        {
            return rf::stopped_error();
        }
    }
    return make_error(ErrorKind::NotFound, std::string(NoMediaLinkText));
}

} // namespace downloader::douyin
