// The shell's metadata refresh and runtime-log commands, and the host their queue and workers use.

#include <cstdlib>

#include "commands/homepage_preview.hpp"
#include "commands/runtime_logs.hpp"
#include "downloader/media_enrichment.hpp"
#include "downloader/metadata.hpp"
#include "downloader/metadata_page_sources.hpp"
#include "downloader/yuanbao_chain.hpp"
#include "runtime/toolchain.hpp"
#include "shell/lib.hpp"

namespace lib
{

metadata_refresh::Host Shell::metadata_host()
{
    metadata_refresh::Host host;
    host.store = store_.get();
    host.backend = backend_.clone();
    host.registries = backend_.registries.get();
    host.update = downloads_->update;
    host.spawn = [registries = backend_.registries.get()](std::function<void()> body)
    { return static_cast<bool>(state::spawn_tracked_monitor(*registries, "metadata", std::move(body))); };
    host.tool_directories = tool_directories();
    if (char const* home = std::getenv("HOME"))
    {
        host.home = std::filesystem::path(home);
    }
    host.sources.read_ytdlp = [registries = backend_.registries.get(), directories = host.tool_directories](
                                  std::filesystem::path const& ytdlp,
                                  state::AppSettings const& settings,
                                  std::string const& link,
                                  std::vector<downloader::ytdlp::YtDlpAttempt> const& attempts,
                                  uuid::Uuid const& task_id)
    {
        downloader::metadata::MetadataReadRequest request;
        request.ytdlp = ytdlp;
        request.settings = &settings;
        request.link = link;
        request.attempts = attempts;
        request.search_directories = directories;
        request.time_limit = metadata_refresh::YtDlpAttemptTimeLimit;
        return downloader::metadata::read_ytdlp_metadata_for_task(request, *registries, task_id);
    };
    metadata_page_sources::install(host.sources, backend_.registries.get());
    host.sources.wechat_channels = [runtime = yuanbao_,
                                    origins = downloads_->wechat_origins,
                                    directories = host.tool_directories,
                                    home = host.home](state::AppSettings const& settings, std::string const& link) mutable
        -> Result<downloader::DownloadEnrichment>
    {
        yuanbao::ChainEnvironment environment;
        environment.origins = origins;
        environment.session.home = home;
        environment.session.find_ytdlp = [&settings, &directories]
        {
            toolchain::ToolSearch search;
            search.search_directories = directories;
            if (!settings.user_data_root_path.empty())
            {
                search.user_data_bin = std::filesystem::path(settings.user_data_root_path) / "bin";
            }
            return toolchain::find_ytdlp(search);
        };
        auto resolved = yuanbao::resolve_wechat_sph_with_fallbacks(environment, runtime, settings, link);
        if (auto* outcome = std::get_if<yuanbao::YuanbaoResolutionOutcome>(&resolved))
        {
            return downloader::wechat::wechat_resolved_to_download_enrichment(link, outcome->video);
        }
        return make_error(ErrorKind::Network, std::get<downloader::WeChatSphResolverError>(resolved).message);
    };
    host.sources.enrich_local = [registries = backend_.registries.get(), directories = host.tool_directories](
                                    std::filesystem::path const& root,
                                    std::filesystem::path const& video,
                                    downloader::DownloadEnrichment enrichment,
                                    uuid::Uuid const& task_id)
    {
        toolchain::ToolSearch search;
        search.search_directories = directories;
        downloader::media_enrichment::EnrichRequest request;
        request.library_root = root;
        request.video = video;
        request.ffmpeg = toolchain::find_tool(search, {"ffmpeg"});
        request.ffprobe = toolchain::find_tool(search, {"ffprobe"});
        request.task = child_process::TaskLink{registries, task_id};
        return downloader::media_enrichment::enrich_downloaded_video(request, std::move(enrichment));
    };
    return host;
}

void Shell::add_refresh_handlers(std::map<std::string, ipc::Handler, std::less<>>& handlers)
{
    auto answer = [this](Result<state::AppState> result) -> Result<std::string>
    { return answer_state(*store_, std::move(result)); };
    handlers.emplace(
        "refresh_video_metadata_batch",
        [this, answer](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string>
        { return answer(metadata_refresh::queue_video_metadata_refresh(metadata_host(), args.id_list("ids"))); });
    handlers.emplace("clear_runtime_logs",
                     [this, answer](ipc::Invocation const&, ipc::Args const&) -> Result<std::string>
                     { return answer(commands::runtime_logs::clear_runtime_logs(download_command_host())); });
    handlers.emplace("resolve_douyin_homepage_preview",
                     [this](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string>
                     {
                         namespace hp = commands::homepage_preview;
                         auto const metadata = metadata_host(); // the same tool folders and home
                         hp::PreviewTools const tools{metadata.tool_directories, metadata.home};
                         hp::PreviewRequest const request{args.text("input"),
                                                          static_cast<std::uint16_t>(args.unsigned_number("recentCount")),
                                                          static_cast<std::uint16_t>(args.unsigned_number("recentDays")),
                                                          args.flag("skipDownloaded"),
                                                          args.text("cookieBrowser")};
                         auto preview =
                             hp::resolve_douyin_homepage_preview(download_command_host(), tools, request);
                         if (!preview)
                         {
                             return std::move(preview).error();
                         }
                         return json::to_text(*preview);
                     });
}

} // namespace lib
