// The shell's record commands: the edit transaction, batch fields, covers and first frames, frames at a
// moment, the clipboard picture, text files and opening paths.

#include <cstdlib>

#include "commands/desktop.hpp"
#include "commands/media.hpp"
#include "commands/record_edit.hpp"
#include "runtime/toolchain.hpp"
#include "shell/lib.hpp"
#include "state/text.hpp"

namespace fs = std::filesystem;

namespace lib
{

namespace
{

// For commands whose answer is a bare string. It has to be written as a JSON string, with quotes
// and escapes: a.mp4 becomes "a.mp4".
[[nodiscard]] Result<std::string> answer_text(Result<std::string> result)
{
    if (!result)
    {
        return std::move(result).error();
    }
    // The arguments ask for compact output with non-ASCII characters kept as they are. The replace
    // handler matters for file paths, which on Linux may hold bytes that are not UTF-8: the
    // default handler would throw, while this one puts the replacement character in their place.
    return nlohmann::json(*result).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// `updates` as the page sends them: objects {id, videoFirstFramePath} or pairs [id, path].
[[nodiscard]] Result<std::vector<commands::media::VideoFirstFramePathUpdate>> frame_updates(nlohmann::json const& list)
{
    // Entries keep the order of the list. The first bad item refuses the whole list, so the
    // command never receives a part of the updates.
    std::vector<commands::media::VideoFirstFramePathUpdate> out;
    auto const refuse = [] { return make_error(ErrorKind::Invalid, "首帧优化结果格式无效"); };
    for (auto const& item : list)
    {
        // Both pointers are set together or not at all, which is why testing id for null further
        // down is enough to protect path as well.
        nlohmann::json const* id = nullptr;
        nlohmann::json const* path = nullptr;
        // An object must have exactly these two keys. One with a third key is refused even if both
        // expected ones are there, and so is an array of any length but two.
        if (item.is_object() && item.size() == 2 && item.contains("id") && item.contains("videoFirstFramePath"))
        {
            id = &item.at("id");
            path = &item.at("videoFirstFramePath");
        }
        else if (item.is_array() && item.size() == 2)
        {
            id = &item.at(0);
            path = &item.at(1);
        }
        if (id == nullptr || !id->is_string() || !path->is_string())
        {
            return refuse();
        }
        // Being a string is not enough: the id must also parse as a UUID. The path is taken as
        // sent, with no check on its content.
        auto const parsed = uuid::parse(id->get<std::string>());
        if (!parsed)
        {
            return refuse();
        }
        out.push_back({*parsed, path->get<std::string>()});
    }
    return out;
}

} // namespace

// The store is borrowed and the closures keep the Shell pointer, so a host must not be used after
// the Shell is gone. The tool lookups are functions that take the settings, so nothing is searched
// while the host is being built.
commands::media::Host Shell::media_host()
{
    commands::media::Host host;
    host.store = store_.get();
    host.backend = backend_.clone();
    host.user_data_root = thumbnail_user_data_root();
    host.find_ffmpeg = [this](state::AppSettings const& settings) { return find_ffmpeg(settings); };
    // Must be set before find_ytdlp is assigned, because that closure copies the list at the
    // moment it is created. With the order reversed it would hold an empty list.
    host.search_directories = tool_directories();
    // Unlike find_ffmpeg this keeps no earlier result, so each call searches again. It looks at
    // the configured folder, the bin folder under the user data root and the copied search
    // directories.
    host.find_ytdlp = [this, directories = host.search_directories](state::AppSettings const& settings)
    {
        toolchain::ToolSearch search;
        if (!state::is_blank(settings.tools_dir))
        {
            search.configured_folder = fs::path(settings.tools_dir);
        }
        // A root that can't be resolved just leaves this folder out of the search.
        if (auto root = thumbnail_user_data_root()(); root)
        {
            search.user_data_bin = *root / "bin";
        }
        search.search_directories = directories;
        return toolchain::find_ytdlp(search);
    };
    return host;
}

// The host closures below are locals and are captured by value, so they stay valid after this
// method returns. Each request builds its own host from them, with a new backend clone.
void Shell::add_record_handlers(std::map<std::string, ipc::Handler, std::less<>>& handlers)
{
    namespace re = commands::record_edit;
    namespace md = commands::media;
    namespace dk = commands::desktop;
    auto edit_host = [this] { return re::Host{store_.get(), backend_.clone()}; };
    handlers.emplace("update_video_item",
                     [this, edit_host](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string>
                     {
                         // The patch separates fields that were sent from fields that were not:
                         // one without a value in the arguments stays an empty optional, while an
                         // empty text is still a value.
                         re::VideoItemPatch patch;
                         patch.id = args.id("id");
                         // Pairs the key the page sends with a pointer to the patch member it
                         // fills, so the loop below can handle all plain text fields alike.
                         struct TextField
                         {
                             std::string_view key;
                             std::optional<std::string> re::VideoItemPatch::*field;
                         };
                         // A new text field needs one more row here and an optional string member
                         // in the patch. A key missing from this table is not read, and the page
                         // gets no error for it. Counts are listed too because they travel as
                         // text.
                         static constexpr TextField texts[] = {
                             {"title", &re::VideoItemPatch::title},
                             {"authorNickname", &re::VideoItemPatch::author_nickname},
                             {"platform", &re::VideoItemPatch::platform},
                             {"publishTime", &re::VideoItemPatch::publish_time},
                             {"contentType", &re::VideoItemPatch::content_type},
                             {"remark", &re::VideoItemPatch::remark},
                             {"publishText", &re::VideoItemPatch::publish_text},
                             {"likeCount", &re::VideoItemPatch::like_count},
                             {"commentCount", &re::VideoItemPatch::comment_count},
                             {"shareCount", &re::VideoItemPatch::share_count},
                             {"favoriteCount", &re::VideoItemPatch::favorite_count},
                             {"playCount", &re::VideoItemPatch::play_count},
                             {"transcriptText", &re::VideoItemPatch::transcript_text},
                             {"ocrText", &re::VideoItemPatch::ocr_text},
                             {"expectedTranscriptText", &re::VideoItemPatch::expected_transcript_text},
                             {"expectedOcrText", &re::VideoItemPatch::expected_ocr_text},
                             {"transcriptSource", &re::VideoItemPatch::transcript_source},
                             {"sourceLink", &re::VideoItemPatch::source_link},
                             {"downloadedVideoPath", &re::VideoItemPatch::downloaded_video_path},
                         };
                         for (auto const& [key, field] : texts)
                         {
                             // For the likeCount row, a sent value of "12" ends up in
                             // patch.like_count as text; without the key the member is set to an
                             // empty optional.
                             patch.*field = args.optional_text(key);
                         }
                         // These members are optionals around a container. The check keeps an
                         // absent map unset, while an empty map that was sent becomes a present
                         // map with no entries. The container is built from a range of entries, so
                         // its type need not match the one text_map returns.
                         if (args.given("customFieldValues"))
                         {
                             auto const& map = args.text_map("customFieldValues");
                             patch.custom_field_values.emplace(map.begin(), map.end());
                         }
                         // Read on its own and not as an alternative to customFieldValues: if a
                         // call carries both, both reach the command.
                         if (args.given("customFieldPatch"))
                         {
                             auto const& map = args.text_map("customFieldPatch");
                             patch.custom_field_patch.emplace(map.begin(), map.end());
                         }
                         if (args.given("customFieldRemoveKeys"))
                         {
                             patch.custom_field_remove_keys = args.text_list("customFieldRemoveKeys");
                         }
                         return answer_state(*store_, re::update_video_item(edit_host(), patch));
                     });
    handlers.emplace("batch_update_video_fields",
                     [this, edit_host](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string> {
                         return answer_state(*store_, re::batch_update_video_fields(
                             edit_host(), args.id_list("ids"), args.optional_text("contentType"), args.optional_text("remark")));
                     });

    handlers.emplace("identify_post_covers", [this](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string>
                     { return answer_state(*store_, md::identify_post_covers(media_host(), args.id_list("ids"))); });
    handlers.emplace("regenerate_video_first_frames",
                     [this](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string>
                     { return answer_state(*store_, md::regenerate_video_first_frames(media_host(), args.id_list("ids"))); });
    handlers.emplace("set_video_first_frame_as_post_cover",
                     [this](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string>
                     { return answer_state(*store_, md::set_video_first_frame_as_post_cover(media_host(), args.id_list("ids"))); });
    // The command returns a string and not a state, hence answer_text.
    handlers.emplace("generate_video_first_frame_for_optimization",
                     [this](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string>
                     { return answer_text(md::generate_video_first_frame_for_optimization(media_host(), args.id("id"))); });
    handlers.emplace("apply_video_first_frame_optimization",
                     [this](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string>
                     {
                         // The updates are checked before a host is built, so a malformed list is
                         // refused without the command being called. Both accepted shapes come out
                         // as the same kind of entry.
                         auto updates = frame_updates(args.value("updates"));
                         if (!updates)
                         {
                             return std::move(updates).error();
                         }
                         return answer_state(*store_,
                             md::apply_video_first_frame_optimization(media_host(), *updates, args.unsigned_number("failedCount")));
                     });
    handlers.emplace("set_video_frame_at_timestamp",
                     [this](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string> {
                         // The timestamp is read with args.number, not unsigned_number, and the
                         // target kind goes on as plain text without being checked here.
                         return answer_state(*store_, md::set_video_frame_at_timestamp(
                             media_host(), args.id("id"), args.number("timestampSeconds"), args.text("targetKind")));
                     });

    // Used by the file, clipboard and opening commands. Store, opener and save targets are
    // pointers into the Shell and the clipboard closure holds it too, so none of this may be used
    // after the Shell is gone.
    auto desktop_host = [this]
    {
        dk::Host host;
        host.store = store_.get();
        host.backend = backend_.clone();
        host.opener = &platform_.opener();
        // The pixels come in by value and are moved on, so a large picture is not copied again on
        // its way to the platform.
        host.put_clipboard_image = [this](std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> rgba)
        { return platform_.set_clipboard_image(width, height, std::move(rgba)); };
        // A pointer to the Shell's own member, so every host works on the same save targets and
        // not on a copy made per request.
        host.save_targets = &save_targets_;
        return host;
    };
    handlers.emplace("write_text_file",
                     [desktop_host](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string>
                     { return answer_nothing(dk::write_text_file(desktop_host(), args.text("targetPath"), args.text("content"))); });
    handlers.emplace("copy_video_image_to_clipboard",
                     [this, desktop_host](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string> {
                         return answer_state(*store_, dk::copy_video_image_to_clipboard(desktop_host(), args.id("id"), args.text("imageKind")));
                     });
    handlers.emplace("open_external_link",
                     [desktop_host](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string>
                     { return answer_nothing(dk::open_external_link(desktop_host(), args.text("target"))); });
    handlers.emplace("open_path_in_explorer",
                     [desktop_host](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string>
                     { return answer_nothing(dk::open_path_in_explorer(desktop_host(), args.text("path"), args.flag("selectFile"))); });
    // Takes a record id where the handler above takes a path, so finding the file is left to the
    // command.
    handlers.emplace("open_video_in_explorer",
                     [desktop_host](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string>
                     { return answer_nothing(dk::open_video_in_explorer(desktop_host(), args.id("id"), args.flag("selectFile"))); });
    // A path may hold quotes, backslashes or bytes that are not UTF-8, so it goes through
    // answer_text and not out as raw text.
    handlers.emplace("resolve_video_path",
                     [desktop_host](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string>
                     { return answer_text(dk::resolve_video_path(desktop_host(), args.id("id"))); });
}

} // namespace lib
