/*
 * Fills three reader slots of the metadata refresh with functions that query Douyin and
 * Xiaohongshu pages. Each call builds a fresh context for its task id, so the child processes it
 * starts are tied to that task.
 */
#include "downloader/metadata_page_sources.hpp"

#include "downloader/douyin_pages.hpp"
#include "downloader/xiaohongshu.hpp"

namespace metadata_page_sources
{

namespace rf = downloader::resolver_fetch;

void install(metadata_refresh::Sources& sources,
             state::TaskRegistries* registries,
             rf::Origins origins,
             downloader::media_enrichment::AddressFilter filter)
{
    // Origins and filter are moved into this lambda and each reader keeps its own copy of it, so
    // they outlive this call. `registries` stays a plain pointer and must outlive the readers.
    auto context = [registries, origins = std::move(origins), filter = std::move(filter)](uuid::Uuid const& task_id)
    { return rf::Context{origins, filter, child_process::TaskLink{registries, task_id}}; };
    sources.douyin_canonical_link = [context](std::string const& link, uuid::Uuid const& task_id)
    {
        auto canonical = downloader::douyin::resolve_douyin_canonical_video_link(context(task_id), link);
        // A failed resolution becomes absent, which lets the caller go on with the link it already
        // has.
        return canonical ? std::optional<std::string>(std::move(*canonical)) : std::nullopt;
    };
    sources.douyin_pages = [context](std::string const& link, uuid::Uuid const& task_id)
    { return downloader::douyin::fetch_douyin_enrichment_from_pages(context(task_id), link); };
    sources.xiaohongshu_page = [context](std::string const& link,
                                         uuid::Uuid const& task_id) -> std::optional<downloader::DownloadEnrichment>
    {
        auto const made = context(task_id);
        auto page = rf::fetch_text_with_headers(
            made, link, made.origins.xiaohongshu_web_root, rf::IphoneWebViewAgent, "小红书作品页面");
        if (!page)
        {
            return std::nullopt;
        }
        auto walk = rf::page_walk(made);
        return downloader::xiaohongshu::extract_xiaohongshu_enrichment_from_html(*page, &walk);
    };
}

} // namespace metadata_page_sources
