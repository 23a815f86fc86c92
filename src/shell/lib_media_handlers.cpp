// The shell's task center, thumbnail, timeline and attachment commands.

#include <cstdlib>

#include "commands/clear_history.hpp"
#include "commands/task_center.hpp"
#include "commands/thumbnails.hpp"
#include "commands/timeline.hpp"
#include "commands/trash.hpp"
#include "commands/video_attachments.hpp"
#include "platform/linux/preview_renderer.hpp"
#include "runtime/toolchain.hpp"
#include "shell/lib.hpp"
#include "state/text.hpp"

namespace fs = std::filesystem;

namespace lib
{

namespace
{

// Turns a typed result into the text a handler returns, for commands that answer with their own
// record and not with the app state. T needs a JSON conversion that json::to_text can use.
template <typename T>
[[nodiscard]] Result<std::string> answer_record(Result<T> result)
{
    if (!result)
    {
        return std::move(result).error();
    }
    return json::to_text(*result);
}

} // namespace

// Shared ending of the commands that change or reload the state. An error passes through
// untouched; a state is written by the store's ipc_text and not by json::to_text, so the form the
// page receives is decided in one place.
Result<std::string> answer_state(state_store::StateStore const& store, Result<state::AppState> result)
{
    if (!result)
    {
        return std::move(result).error();
    }
    return store.ipc_text(*result);
}

Result<std::string> answer_nothing(Result<void> result)
{
    if (!result)
    {
        return std::move(result).error();
    }
    // The JSON word null, not an empty string: handlers return JSON text, and an empty string
    // would not parse as JSON.
    return std::string("null");
}

// Returns a function that resolves the root later, so a failure appears when a command asks for
// the folder and not when its host is built.
thumbnail::UserDataRoot Shell::thumbnail_user_data_root() const
{
    // Copies the resolver out of the options and does not capture the Shell, so the returned
    // function does not depend on the Shell's lifetime by itself.
    return [resolve = options_.user_data_root]() -> Result<fs::path>
    {
        // Calling an empty function object would throw, so an unset option is turned into a
        // NotFound result first.
        if (!resolve)
        {
            return make_error(ErrorKind::NotFound, "用户数据目录不可用");
        }
        return resolve();
    };
}

// Remembers the last ffmpeg found, because finding one means running candidates. The remembered
// path is reused if it was found for the same tools_dir, is less than a minute old and is still a
// regular file; otherwise the full search runs. An empty result means no runnable ffmpeg was
// found.
std::optional<fs::path> Shell::find_ffmpeg(state::AppSettings const& settings)
{
    constexpr auto reuse_for = std::chrono::minutes(1);
    {
        // The lock covers the check and is released before the search, so a slow search does not
        // hold up other callers. Two threads may therefore search at the same time, and the one
        // that finishes last sets the remembered entry.
        std::scoped_lock lock(ffmpeg_lookup_mutex_);
        // With an error code, is_regular_file reports an unreadable path as false instead of
        // throwing.
        std::error_code error;
        // Age is measured on the steady clock, so changing the system time does not affect it. An
        // entry 59 seconds old is reused; at exactly 60 seconds the comparison fails and a new
        // search starts. Comparing tools_dir makes a changed setting take effect at once.
        if (ffmpeg_lookup_ && ffmpeg_lookup_->tools_dir == settings.tools_dir &&
            std::chrono::steady_clock::now() - ffmpeg_lookup_->found_at < reuse_for &&
            fs::is_regular_file(ffmpeg_lookup_->path, error))
        {
            return ffmpeg_lookup_->path;
        }
    }
    auto const host = toolchain_host();
    toolchain::ToolSearch search;
    // A blank setting leaves the configured folder unset, so it is not searched as an empty path.
    if (!state::is_blank(settings.tools_dir))
    {
        search.configured_folder = fs::path(settings.tools_dir);
    }
    // The first call builds the resolver and the second runs it. If the root can't be resolved the
    // search goes on without its bin folder, so this is no reason to fail.
    if (auto root = thumbnail_user_data_root()(); root)
    {
        search.user_data_bin = *root / "bin";
    }
    search.tools_folders = host.diagnostics.tools_folders;
    search.search_directories = host.diagnostics.search_directories;
    auto found = toolchain::find_runnable_tool(search, "ffmpeg", "ffmpeg");
    std::scoped_lock lock(ffmpeg_lookup_mutex_);
    if (found)
    {
        // The time is taken after the search, so the minute of reuse starts when the path is known
        // to work.
        ffmpeg_lookup_ = FfmpegLookup{settings.tools_dir, *found, std::chrono::steady_clock::now()};
    }
    else
    {
        // A failed search is not remembered, and the old entry goes too. The next call searches
        // again, so an ffmpeg installed in the meantime is found without waiting.
        ffmpeg_lookup_.reset();
    }
    return found;
}

void Shell::add_media_handlers(std::map<std::string, ipc::Handler, std::less<>>& handlers)
{
    namespace tc = commands::task_center;
    // Makes a handler out of a task center command that takes just the host. The command is kept
    // inside the handler, while download_command_host() runs on each call.
    auto task_center = [this](auto const& command)
    {
        return [this, command](ipc::Invocation const&, ipc::Args const&) -> Result<std::string>
        { return answer_state(*store_, command(download_command_host())); };
    };
    handlers.emplace("clear_all_tasks", task_center(tc::clear_all_tasks));
    handlers.emplace("clear_failed_tasks", task_center(tc::clear_failed_tasks));
    handlers.emplace("clear_task_center_archive", task_center(tc::clear_task_center_archive));
    handlers.emplace("restore_task_center_archived_records",
                     [this](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string> {
                         return answer_state(*store_,
                             tc::restore_task_center_archived_records(download_command_host(), args.id_list("ids")));
                     });

    // The trash and the clear-history commands share this host type. Handlers capture the closure
    // by value, since it is a local of this method, and call it per request to get a new backend
    // clone.
    auto trash_host = [this]
    {
        commands::trash::Host host;
        host.store = store_.get();
        host.backend = backend_.clone();
        host.registries = backend_.registries.get();
        host.user_data_root = thumbnail_user_data_root();
        return host;
    };
    handlers.emplace("move_videos_to_trash",
                     [this, trash_host](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string> {
                         return answer_state(*store_,
                             commands::trash::move_videos_to_trash(trash_host(), args.id_list("ids"), args.flag("deleteLocalFiles")));
                     });
    handlers.emplace("restore_videos_from_trash",
                     [this, trash_host](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string>
                     { return answer_state(*store_, commands::trash::restore_videos_from_trash(trash_host(), args.id_list("ids"))); });
    handlers.emplace("purge_videos_from_trash",
                     [this, trash_host](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string> {
                         return answer_state(*store_,
                             commands::trash::purge_videos_from_trash(trash_host(), args.id_list("ids"), args.flag("deleteLocalFiles")));
                     });
    handlers.emplace("clear_all_completed_records_with_backup",
                     [this, trash_host](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string> {
                         return answer_state(*store_,
                             commands::clear_history::clear_all_completed_records_with_backup(trash_host(), args.flag("deleteLocalFiles")));
                     });
    handlers.emplace("restore_last_cleared_records",
                     [this, trash_host](ipc::Invocation const&, ipc::Args const&) -> Result<std::string>
                     { return answer_state(*store_, commands::clear_history::restore_last_cleared_records(trash_host())); });

    handlers.emplace("prepare_thumbnail",
                     [this](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string>
                     {
                         commands::thumbnails::PrepareRequest request;
                         request.image_path = args.text("imagePath");
                         request.quality = static_cast<std::uint8_t>(args.unsigned_number("quality"));
                         request.task_id = args.optional_text("taskId");
                         request.image_kind = args.optional_text("imageKind");
                         // Width and height are independent: a size the page does not send stays
                         // unset in the request, which is different from sending 0.
                         if (args.given("pixelWidth"))
                         {
                             request.pixel_width = static_cast<std::uint32_t>(args.unsigned_number("pixelWidth"));
                         }
                         if (args.given("pixelHeight"))
                         {
                             request.pixel_height = static_cast<std::uint32_t>(args.unsigned_number("pixelHeight"));
                         }
                         // A missing "cacheOnly" counts as false.
                         request.cache_only = args.optional_flag("cacheOnly").value_or(false);
                         commands::thumbnails::Host host{thumbnail_user_data_root(), backend_.thumbnail_limiter};
                         auto path = commands::thumbnails::prepare_thumbnail(host, request);
                         if (!path)
                         {
                             return std::move(path).error();
                         }
                         return json::to_text(*path);
                     });
    handlers.emplace("clear_thumbnail_cache",
                     [this](ipc::Invocation const&, ipc::Args const&) -> Result<std::string>
                     { return answer_nothing(commands::thumbnails::clear_thumbnail_cache(thumbnail_user_data_root())); });
    handlers.emplace("prepare_video_timeline_frames",
                     [this](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string>
                     {
                         commands::timeline::Host host;
                         host.store = store_.get();
                         host.backend = backend_.clone();
                         host.user_data_root = thumbnail_user_data_root();
                         // Goes through the Shell's own lookup, so timeline frames share the
                         // remembered ffmpeg with the other commands. The search starts only if
                         // the command calls this.
                         host.find_ffmpeg = [this](state::AppSettings const& settings) { return find_ffmpeg(settings); };
                         return answer_record(commands::timeline::prepare_video_timeline_frames(host, args.id("id")));
                     });

    // The store and the opener are borrowed from the Shell. The renderer is not set here; the
    // preview handler below sets it on its own copy of the host.
    auto attachment_host = [this]
    {
        commands::video_attachments::Host host;
        host.store = store_.get();
        host.backend = backend_.clone();
        host.user_data_root = thumbnail_user_data_root();
        host.opener = &platform_.opener();
        return host;
    };
    handlers.emplace("list_video_attachments",
                     [attachment_host](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string>
                     { return answer_record(commands::video_attachments::list_video_attachments(attachment_host(), args.id("videoId"))); });
    handlers.emplace("import_video_attachments",
                     [attachment_host](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string> {
                         return answer_record(commands::video_attachments::import_video_attachments(
                             attachment_host(), args.id("videoId"), args.text_list("paths")));
                     });
    handlers.emplace("remove_video_attachment",
                     [attachment_host](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string> {
                         return answer_record(
                             commands::video_attachments::remove_video_attachment(attachment_host(), args.id("videoId"), args.text("relativePath")));
                     });
    handlers.emplace("open_video_attachment",
                     [attachment_host](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string> {
                         // There is no record to send back, so success reaches the page as null.
                         return answer_nothing(commands::video_attachments::open_video_attachment(
                             attachment_host(), args.id("videoId"), args.text("relativePath"), args.flag("reveal")));
                     });
    // The renderer lives on this handler's stack and the host holds just its address, so the
    // preview has to be finished when the command returns. Nothing may keep the host or the
    // renderer for later work.
    handlers.emplace("prepare_video_attachment_preview",
                     [this, attachment_host](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string>
                     {
                         platform::linux_preview::Programs programs;
                         // ffmpeg is looked up when the renderer calls this, so building the
                         // renderer costs neither a state load nor a search.
                         programs.ffmpeg = [this]() -> std::optional<fs::path>
                         {
                             // Declared outside the block so that the copied settings outlive the
                             // lock, which is released when the locked object goes out of scope.
                             std::optional<state::AppSettings> settings;
                             {
                                 auto locked = state_store::lock_and_load(backend_, *store_);
                                 // A state that can't be loaded is reported to the renderer as no
                                 // ffmpeg, so this path loses the load error.
                                 if (!locked)
                                 {
                                     return std::nullopt;
                                 }
                                 settings = locked->state.settings;
                             } // the version probe runs without the state lock
                             // The optional is filled whenever this line is reached, because a
                             // failed load has already returned.
                             return find_ffmpeg(*settings);
                         };
                         platform::linux_preview::LinuxPreviewRenderer renderer(std::move(programs));
                         auto host = attachment_host();
                         // This must come after the renderer is built and before the command is
                         // called, as the host gets no renderer from anywhere else.
                         host.renderer = &renderer;
                         return answer_record(
                             commands::video_attachments::prepare_video_attachment_preview(host, args.id("videoId"), args.text("relativePath")));
                     });
}

} // namespace lib
