// The shell's record commands: the edit transaction, batch fields, covers and first frames, frames at a
// moment, the clipboard picture, text files and opening paths.

#include <cstdlib>

#include "commands/desktop.hpp"
#include "commands/media.hpp"
#include "commands/record_edit.hpp"
#include "lib.hpp"
#include "state/text.hpp"
#include "toolchain.hpp"

namespace fs = std::filesystem;

namespace lib
{

namespace
{

// Turns a plain text result into a JSON string literal, quotes and escapes included: the path
// `C:\a` is answered as `"C:\\a"`. An error passes through unchanged.
[[nodiscard]] Result<std::string> answer_text(Result<std::string> result)
{
    if (!result)
    {
        return std::move(result).error();
    }
    // The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
    // throw. A path need not be valid UTF-8, so this matters for the path command. The `false`
    // keeps non-ASCII text unescaped.
    return nlohmann::json(*result).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// `updates` as the page sends them: objects {id, videoFirstFramePath} or pairs [id, path].
[[nodiscard]] Result<std::vector<commands::media::VideoFirstFramePathUpdate>> frame_updates(nlohmann::json const& list)
{
    // All or nothing: the first malformed item refuses the whole list, and updates gathered so far
    // are dropped. Otherwise order and duplicates are kept as sent, and an empty list gives an
    // empty result.
    std::vector<commands::media::VideoFirstFramePathUpdate> out;
    auto const refuse = [] { return make_error(ErrorKind::Invalid, "首帧优化结果格式无效"); };
    for (auto const& item : list)
    {
        nlohmann::json const* id = nullptr;
        nlohmann::json const* path = nullptr;
        // A size of 2 together with both names means exactly these keys, so an object with an
        // extra member is refused.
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
        // Both pointers are set together or not at all, so testing `id` for null also covers
        // `path`. An item of any other shape leaves them null and ends here.
        if (id == nullptr || !id->is_string() || !path->is_string())
        {
            return refuse();
        }
        // Being a string is not enough: an id that does not parse as a UUID refuses the list with
        // the same message as a wrong shape.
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

// Gathers what the media commands need, afresh for each call. The store is lent as a bare pointer
// and both finder functions capture `this`, so a host must not be used after the shell is gone.
commands::media::Host Shell::media_host()
{
    commands::media::Host host;
    host.store = store_.get();
    host.backend = backend_.clone();
    host.user_data_root = thumbnail_user_data_root();
    host.find_ffmpeg = [this](state::AppSettings const& settings) { return find_ffmpeg(settings); };
    host.search_directories = downloads_->tool_directories;
    // With no tool directories configured in `downloads_`, the process's PATH is used, read again
    // for each host. An unset PATH is passed on as `nullopt`, which keeps it distinct from one
    // that is set but empty.
    if (host.search_directories.empty())
    {
        char const* path = std::getenv("PATH");
        host.search_directories =
            toolchain::tool_search_directories(path ? std::optional<std::string_view>(path) : std::nullopt);
    }
    // The lambda copies the directory list, so this has to come after the PATH fallback has filled
    // it. The settings arrive with each call, so a changed tools folder counts at the next search.
    host.find_ytdlp = [this, directories = host.search_directories](state::AppSettings const& settings)
    {
        toolchain::ToolSearch search;
        // A blank setting leaves `configured_folder` unset; a path built from it would be an empty
        // or all-blank folder name.
        if (!state::is_blank(settings.tools_dir))
        {
            search.configured_folder = fs::path(settings.tools_dir);
        }
        // The first call returns a resolver and the second runs it, at search time. If it fails,
        // the search goes on without the user-data `bin` folder and reports no error here.
        if (auto root = thumbnail_user_data_root()(); root)
        {
            search.user_data_bin = *root / "bin";
        }
        search.search_directories = directories;
        return toolchain::find_ytdlp(search);
    };
    return host;
}

// Only fills the table; the bodies run later, one call at a time per message. They read arguments
// by position, so each index is part of the contract with the page. `emplace` keeps an existing
// entry, so a name registered earlier would win over one added here. The handlers capture `this`
// and must not outlive the shell.
void Shell::add_record_handlers(std::map<std::string, ipc::Handler, std::less<>>& handlers)
{
    namespace re = commands::record_edit;
    namespace md = commands::media;
    namespace dk = commands::desktop;
    // A function and not a ready host, so `store_` is read and the backend cloned when a command
    // runs, not when it is registered.
    auto edit_host = [this] { return re::Host{store_.get(), backend_.clone()}; };
    handlers.emplace("update_video_item",
                     [this, edit_host](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string>
                     {
                         re::VideoItemPatch patch;
                         patch.id = args.id(0);
                         // Pointers to members, in the order in which the page sends the texts.
                         // Entry i reads argument i + 1, because argument 0 is the id: `title` is
                         // argument 1, `remark` 6 and `downloaded_video_path` 19. Reordering
                         // entries would put texts into the wrong fields, and a twentieth entry
                         // would collide with the map at argument 20.
                         std::optional<std::string> re::VideoItemPatch::*const texts[] = {
                             &re::VideoItemPatch::title,
                             &re::VideoItemPatch::author_nickname,
                             &re::VideoItemPatch::platform,
                             &re::VideoItemPatch::publish_time,
                             &re::VideoItemPatch::content_type,
                             &re::VideoItemPatch::remark,
                             &re::VideoItemPatch::publish_text,
                             &re::VideoItemPatch::like_count,
                             &re::VideoItemPatch::comment_count,
                             &re::VideoItemPatch::share_count,
                             &re::VideoItemPatch::favorite_count,
                             &re::VideoItemPatch::play_count,
                             &re::VideoItemPatch::transcript_text,
                             &re::VideoItemPatch::ocr_text,
                             &re::VideoItemPatch::expected_transcript_text,
                             &re::VideoItemPatch::expected_ocr_text,
                             &re::VideoItemPatch::transcript_source,
                             &re::VideoItemPatch::source_link,
                             &re::VideoItemPatch::downloaded_video_path,
                         };
                         for (std::size_t i = 0; i < std::size(texts); ++i)
                         {
                             // An optional is stored for every field, so a text the page left out
                             // can be told from one it sent empty.
                             patch.*(texts[i]) = args.optional_text(i + 1);
                         }
                         // The guard keeps "not sent" apart from "sent empty": a missing argument
                         // leaves the patch field as it was built, while an empty map still sets
                         // it.
                         if (args.given(20))
                         {
                             auto const& map = args.text_map(20);
                             patch.custom_field_values.emplace(map.begin(), map.end());
                         }
                         if (args.given(21))
                         {
                             // Kept apart from the map at argument 20, so a call may carry both;
                             // how they combine is up to `update_video_item`.
                             auto const& map = args.text_map(21);
                             patch.custom_field_patch.emplace(map.begin(), map.end());
                         }
                         if (args.given(22))
                         {
                             patch.custom_field_remove_keys = args.text_list(22);
                         }
                         // The edit runs first, since its result is an argument of `answer_state`;
                         // the same holds for the other handlers that answer this way.
                         return answer_state(*store_, re::update_video_item(edit_host(), patch));
                     });
    // One id list and two optional texts. Both texts are passed on as optionals, so the command
    // itself decides what a missing one means.
    handlers.emplace("batch_update_video_fields",
                     [this, edit_host](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string> {
                         return answer_state(*store_, re::batch_update_video_fields(
                             edit_host(), args.id_list(0), args.optional_text(1), args.optional_text(2)));
                     });

    handlers.emplace("identify_post_covers", [this](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string>
                     { return answer_state(*store_, md::identify_post_covers(media_host(), args.id_list(0))); });
    handlers.emplace("regenerate_video_first_frames",
                     [this](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string>
                     { return answer_state(*store_, md::regenerate_video_first_frames(media_host(), args.id_list(0))); });
    handlers.emplace("set_video_first_frame_as_post_cover",
                     [this](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string>
                     { return answer_state(*store_, md::set_video_first_frame_as_post_cover(media_host(), args.id_list(0))); });
    // Takes a single id where the three commands before it take a list, and answers with the
    // resulting text through `answer_text` instead of `answer_state`.
    handlers.emplace("generate_video_first_frame_for_optimization",
                     [this](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string>
                     { return answer_text(md::generate_video_first_frame_for_optimization(media_host(), args.id(0))); });
    handlers.emplace("apply_video_first_frame_optimization",
                     [this](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string>
                     {
                         // Checked before a host is built, so a malformed list is refused without
                         // the command starting. `updates` stays a local because the call below
                         // reads the list out of it.
                         auto updates = frame_updates(args.value(0));
                         if (!updates)
                         {
                             return std::move(updates).error();
                         }
                         return answer_state(*store_,
                             md::apply_video_first_frame_optimization(media_host(), *updates, args.unsigned_number(1)));
                     });
    // Positions are id, number, text; the number goes to the command without a range check here.
    handlers.emplace("set_video_frame_at_timestamp",
                     [this](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string> {
                         return answer_state(*store_, md::set_video_frame_at_timestamp(
                             media_host(), args.id(0), args.number(1), args.text(2)));
                     });

    // The counterpart of `media_host` for desktop commands. The handlers below each hold a copy of
    // this small lambda, and every copy refers to the same shell through `this`.
    auto desktop_host = [this]
    {
        dk::Host host;
        host.store = store_.get();
        host.backend = backend_.clone();
        host.opener = &platform_.opener();
        // The pixel buffer is taken by value and moved on, so a large picture is not copied again
        // on its way to the platform.
        host.put_clipboard_image = [this](std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> rgba)
        { return platform_.set_clipboard_image(width, height, std::move(rgba)); };
        // Every host points to the same `save_targets_`, so what one command leaves there is
        // visible to later commands, although the hosts themselves are short-lived.
        host.save_targets = &save_targets_;
        return host;
    };
    // `answer_nothing` suits commands whose outcome is only success or an error; the page gets
    // neither state nor text back.
    handlers.emplace("write_text_file",
                     [desktop_host](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string>
                     { return answer_nothing(dk::write_text_file(desktop_host(), args.text(0), args.text(1))); });
    // Captures `this` besides the host builder because the answer needs `store_`; the neighbours
    // that answer with nothing or a text manage with `desktop_host` alone.
    handlers.emplace("copy_video_image_to_clipboard",
                     [this, desktop_host](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string> {
                         return answer_state(*store_, dk::copy_video_image_to_clipboard(desktop_host(), args.id(0), args.text(1)));
                     });
    handlers.emplace("open_external_link",
                     [desktop_host](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string>
                     { return answer_nothing(dk::open_external_link(desktop_host(), args.text(0))); });
    // Takes the path from the page as text, while the next command takes a record id and leaves
    // finding the file to the desktop code. Both pass argument 1 on as a flag.
    handlers.emplace("open_path_in_explorer",
                     [desktop_host](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string>
                     { return answer_nothing(dk::open_path_in_explorer(desktop_host(), args.text(0), args.flag(1))); });
    handlers.emplace("open_video_in_explorer",
                     [desktop_host](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string>
                     { return answer_nothing(dk::open_video_in_explorer(desktop_host(), args.id(0), args.flag(1))); });
    // The path goes back as a JSON string through `answer_text`, so backslashes and quotes in it
    // reach the page intact.
    handlers.emplace("resolve_video_path",
                     [desktop_host](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string>
                     { return answer_text(dk::resolve_video_path(desktop_host(), args.id(0))); });
}

} // namespace lib
