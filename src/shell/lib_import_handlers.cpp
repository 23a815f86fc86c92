// The shell's library material commands: local import and scan, table preview and import, relinking,
// the open context of a library file and the rename of a record's video file.

#include <filesystem>

#include "commands/library_files.hpp"
#include "commands/library_material.hpp"
#include "media/thumbnail.hpp"
#include "runtime/toolchain.hpp"
#include "shell/lib.hpp"
#include "shell/page_events.hpp"
#include "transcription/transcription.hpp"

namespace lib
{

namespace
{

namespace fs = std::filesystem;
namespace lm = commands::library_material;

// {done, total} rows of the table import that runs; the main window shows it on its status line.
constexpr std::string_view TableImportProgressEvent = "movuna-table-import-progress";

} // namespace

// Finds ffmpeg first, because the preferred ffprobe is the one in the same folder. Either path can
// still be empty in the answer, so a caller has to check both before use. The registries pointer
// is borrowed from the backend and must not be used once the object behind it is gone.
repository::import::ImportTools Shell::import_tools(state::AppSettings const& settings)
{
    repository::import::ImportTools tools;
    tools.registries = backend_.registries.get();
    tools.ffmpeg = find_ffmpeg(settings);
    // With ffmpeg at /opt/tools/ffmpeg the candidate is /opt/tools/ffprobe. It is taken if the
    // version check gives a result; otherwise ffprobe stays empty and the search below takes over.
    if (tools.ffmpeg)
    {
        // The probe that belongs to the ffmpeg found, else any runnable one.
        if (fs::path const beside = tools.ffmpeg->parent_path() / "ffprobe"; toolchain::tool_version_result("ffprobe", beside))
        {
            tools.ffprobe = beside;
        }
    }
    // Reached both when no ffmpeg turned up and when the ffprobe next to it did not pass the
    // version check. The folder from the settings has no part in this search; it counts only
    // through the ffmpeg found above.
    if (!tools.ffprobe)
    {
        auto const host = toolchain_host();
        toolchain::ToolSearch search;
        search.tools_folders = host.diagnostics.tools_folders;
        search.search_directories = host.diagnostics.search_directories;
        tools.ffprobe = toolchain::find_runnable_tool(search, "ffprobe", "ffprobe");
    }
    return tools;
}

// Gathers what the material commands need from the Shell. The closures keep the raw Shell pointer
// and the store is borrowed, so a host must not be used after the Shell is gone. Tools are not
// looked up here: import_tools runs when a command calls the closure with its settings, so
// building a host stays cheap.
commands::library_material::Host Shell::material_host()
{
    lm::Host host;
    host.backend = backend_.clone();
    host.store = store_.get();
    host.import_tools = [this](state::AppSettings const& settings) { return import_tools(settings); };
    host.drain_transcription = [this] { return transcription::drain_transcription_queue(recognition_host()); };
    host.drain_ocr = [this] { return drain_ocr_queue(); };
    // The result of the deletion is discarded, so a thumbnail cache that can't be cleaned does not
    // reach the calling command as an error.
    host.delete_thumbnails = [this](uuid::Uuid const& id)
    {
        (void)thumbnail::delete_cached_thumbnails_for_task(thumbnail_user_data_root(), id);
    };
    // A large table takes a while: the main window shows how far the rows are.
    host.table_progress = [this](std::uint64_t done, std::uint64_t total)
    {
        // The JSON is put together by hand, which works because both values are unsigned integers
        // and need no escaping: row 30 of 1200 gives {"done":30,"total":1200}.
        platform_.emit(TableImportProgressEvent,
                       "{\"done\":" + std::to_string(done) + ",\"total\":" + std::to_string(total) + "}",
                       std::string(page_events::MainWindowLabel));
    };
    return host;
}

// Each handler unpacks its arguments, builds a fresh host where the command takes one, and returns
// JSON text or the command's error. Since emplace leaves an existing entry alone, a name that is
// already in the map keeps its first handler and the later one is dropped silently. All but one of
// these handlers hold the Shell pointer, so the map must not be called after the Shell is
// destroyed.
void Shell::add_import_handlers(std::map<std::string, ipc::Handler, std::less<>>& handlers)
{
    handlers.emplace("import_local_videos", [this](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string>
                     { return answer_state(*store_, lm::import_local_videos(material_host(), args.text_list("paths"))); });
    handlers.emplace("scan_video_library", [this](ipc::Invocation const&, ipc::Args const&) -> Result<std::string>
                     { return answer_state(*store_, lm::scan_video_library(material_host())); });
    handlers.emplace("preview_table_import",
                     [this](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string>
                     {
                         // The answer is the preview itself and not the app state, so it can't go
                         // through answer_state and the error is passed on by hand.
                         auto preview = lm::preview_table_import(material_host(), args.text("path"));
                         if (!preview)
                         {
                             return std::move(preview).error();
                         }
                         return json::to_text(preview.value(), json::Style::Compact);
                     });
    handlers.emplace("import_table_to_active_library",
                     [this](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string>
                     {
                         return answer_state(*store_, lm::import_table_to_active_library(
                             material_host(), args.text("path"), args.flag("copyVideosIntoRepository"), args.flag("copyCoversIntoRepository"), args.flag("copyTranscriptsIntoRepository")));
                     });
    handlers.emplace("relink_video_file", [this](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string>
                     { return answer_state(*store_, lm::relink_video_file(material_host(), args.id("id"), args.text("sourcePath"), args.text("materialMode"))); });
    handlers.emplace("relink_missing_videos_from_folder",
                     [this](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string>
                     {
                         // Keeps two cases apart: without "ids" the optional stays empty, while a
                         // given list with no entries arrives as a list of zero ids. A plain
                         // vector would make them look the same to the command.
                         std::optional<std::vector<uuid::Uuid>> ids;
                         if (args.given("ids"))
                         {
                             ids = args.id_list("ids");
                         }
                         // A call may leave out "moveIntoRepository", which then counts as false.
                         return answer_state(*store_, lm::relink_missing_videos_from_folder(
                             material_host(), args.text("materialDir"), args.flag("copyIntoRepository"), args.optional_flag("moveIntoRepository").value_or(false), ids));
                     });
    // Works from the path alone, so it captures nothing and builds no host.
    handlers.emplace("inspect_movuna_files", [](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string>
                     {
                         auto found = lm::inspect_movuna_files(args.text("path"));
                         if (!found)
                         {
                             return std::move(found).error();
                         }
                         std::vector<state::MovunaFileCandidate> list;
                         for (auto const& entry : found.value())
                         {
                             // The entry is filled by position, so the four values must stay in
                             // the member order of MovunaFileCandidate. The copy exists because
                             // the list is turned into JSON from the state type.
                             list.push_back({entry.path, entry.file_name, entry.modified_time, entry.video_count});
                         }
                         return json::to_text(list, json::Style::Compact);
                     });
    handlers.emplace("inspect_movuna_open_context",
                     [this](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string>
                     {
                         auto context = lm::inspect_movuna_open_context(material_host(), args.text("path"));
                         if (!context)
                         {
                             return std::move(context).error();
                         }
                         return json::to_text(context.value(), json::Style::Compact);
                     });
    // Answers with the command's own result, so the page does not receive a whole state from this
    // call.
    handlers.emplace("rename_video_file", [this](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string>
                     {
                         auto renamed = lm::rename_video_file(material_host(), args.id("id"), args.text("newFileName"));
                         if (!renamed)
                         {
                             return std::move(renamed).error();
                         }
                         return json::to_text(renamed.value(), json::Style::Compact);
                     });
}

void Shell::add_library_file_handlers(std::map<std::string, ipc::Handler, std::less<>>& handlers)
{
    namespace lf = commands::library_files;
    // Makes a new context for each call, with its own backend clone. Registries and store are
    // dereferenced here, so both must exist before any of these commands runs.
    auto context = [this]
    { return commands::library::Context{backend_.clone(), *backend_.registries, *store_, options_.user_data_root}; };
    // Hands the commands the two functions that deal with the default root and with the pointer to
    // the chosen one. Both come from the Shell's options and may be unset there.
    auto root_access = [this]
    {
        lf::UserDataRootAccess access;
        access.default_root = options_.default_user_data_root;
        access.write_pointer = options_.write_user_data_root_pointer;
        // The two functions are treated as a pair: if one is missing, both are replaced, so a
        // command never gets a usable default root together with an empty pointer writer. The
        // replacements return NotFound when called, which turns a missing option into an ordinary
        // error instead of a call on an empty function.
        if (!access.default_root || !access.write_pointer)
        {
            access.default_root = []() -> Result<fs::path> { return make_error(ErrorKind::NotFound, "无法确定用户数据目录"); };
            access.write_pointer = [](fs::path const&) -> Result<void>
            { return make_error(ErrorKind::NotFound, "无法确定用户数据目录"); };
        }
        return access;
    };
    // The capture must copy the context and root_access closures, because they are locals of this
    // method and the handler runs after it has returned. Capturing them by reference would leave
    // them dangling.
    handlers.emplace("open_standalone_movuna_read_only",
                     [=, this](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string>
                     {
                         auto ctx = context();
                         return answer_state(*store_, lf::open_standalone_movuna_read_only(ctx, args.text("path")));
                     });
    handlers.emplace("convert_standalone_movuna_to_library",
                     [=, this](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string>
                     {
                         // The context needs a name here because material_host() is a second,
                         // separate argument: the conversion gets both, each with its own backend
                         // clone.
                         auto ctx = context();
                         return answer_state(*store_, lf::convert_standalone_movuna_to_library(ctx,
                                                                                      material_host(),
                                                                                      args.text("databasePath"),
                                                                                      args.text("targetRoot"),
                                                                                      args.optional_text("relinkMaterialDir"),
                                                                                      args.optional_flag("copyIntoRepository").value_or(false),
                                                                                      args.optional_flag("moveIntoRepository").value_or(false)));
                     });
    handlers.emplace("append_movuna_file_to_active_library",
                     [=, this](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string>
                     {
                         auto ctx = context();
                         return answer_state(*store_, lf::append_movuna_file_to_active_library(ctx, args.text("path")));
                     });
    // No explicit Shell capture is needed, since the copied root_access closure carries that
    // pointer itself.
    handlers.emplace("get_default_user_data_root",
                     [=](ipc::Invocation const&, ipc::Args const&) -> Result<std::string>
                     {
                         auto root = lf::get_default_user_data_root(root_access());
                         if (!root)
                         {
                             return std::move(root).error();
                         }
                         return json::to_text(root.value(), json::Style::Compact);
                     });
    handlers.emplace("migrate_user_data_root",
                     [=, this](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string>
                     {
                         auto ctx = context();
                         // The access object is built at call time, so missing options show up as
                         // the error of this command and not while handlers are being registered.
                         return answer_state(*store_, lf::migrate_user_data_root(ctx, root_access(), args.text("targetDir")));
                     });
}

} // namespace lib
