// The shell's export commands: portable library files (a copy of the open library, chosen records),
// the open file's rename, complete packages, Markdown notes and the table report.

#include "commands/complete_package.hpp"
#include "commands/library_exports.hpp"
#include "exports/table_export.hpp"
#include "json/record.hpp"
#include "shell/lib.hpp"

namespace lib
{

namespace
{

namespace le = commands::library_exports;

// The options as the page wrote them, through the record's own text reader, which refuses a key given
// twice and wrong kinds (the decoded tree has already dropped all but the last of a repeated key).
[[nodiscard]] Result<state::MovunaSelectionExportOptions> export_options(ipc::Args const& args)
{
    std::string const text = args.written_text("options").empty() ? args.value("options").dump()
                                                                   : std::string(args.written_text("options"));
    auto read = json::read_text<state::MovunaSelectionExportOptions>(text);
    if (!read)
    {
        return make_error(ErrorKind::Invalid, "invalid args `options` for command `export_videos_to_movuna_file`: " +
                                                  read.error().message);
    }
    return read;
}

} // namespace

void Shell::add_export_handlers(std::map<std::string, ipc::Handler, std::less<>>& handlers)
{
    auto context = [this] {
        return commands::library::Context{backend_.clone(), *backend_.registries, *store_, options_.user_data_root};
    };
    handlers.emplace("save_video_library_copy", [=, this](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string>
                     {
                         auto ctx = context();
                         return answer_state(*store_, le::save_video_library_copy(ctx, args.text("targetPath")));
                     });
    handlers.emplace("rename_active_database_file",
                     [=, this](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string>
                     {
                         auto ctx = context();
                         return answer_state(*store_, le::rename_active_database_file(ctx, args.text("newFileName")));
                     });
    handlers.emplace("export_videos_to_movuna_file",
                     [=](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string>
                     {
                         auto options = export_options(args);
                         if (!options)
                         {
                             return std::move(options).error();
                         }
                         auto ctx = context();
                         if (auto done = le::export_videos_to_movuna_file(ctx, args.text("targetPath"), args.id_list("ids"), options.value());
                             !done)
                         {
                             return std::move(done).error();
                         }
                         return std::string("null");
                     });
    handlers.emplace("export_markdown_records",
                     [=, this](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string>
                     {
                         auto ctx = context();
                         std::vector<uuid::Uuid> const ids = args.given("ids") ? args.id_list("ids") : std::vector<uuid::Uuid>{};
                         return answer_state(*store_, le::export_markdown_records(ctx, args.optional_text("scope").value_or("all"), ids));
                     });
    handlers.emplace("inspect_complete_video_library_package",
                     [=](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string>
                     {
                         auto ctx = context();
                         auto preflight = commands::complete_package::inspect_complete_video_library_package(ctx, args.id_list("ids"));
                         if (!preflight)
                         {
                             return std::move(preflight).error();
                         }
                         return preflight.value().to_json_text();
                     });
    handlers.emplace("package_complete_video_library",
                     [=, this](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string>
                     {
                         auto ctx = context();
                         return answer_state(*store_,
                             commands::complete_package::package_complete_video_library(ctx, args.text("targetDir"), args.id_list("ids")));
                     });
    handlers.emplace("export_completed_table_report",
                     [=, this](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string>
                     {
                         auto ctx = context();
                         table_export::ReportTools tools;
                         tools.find_ffmpeg = [this](state::AppSettings const& settings) { return find_ffmpeg(settings); };
                         tools.registries = backend_.registries.get();
                         return answer_nothing(table_export::export_completed_table_report(
                             ctx, tools, args.text("targetPath"), args.id_list("ids"), args.text_list("columnKeys")));
                     });
}

} // namespace lib
