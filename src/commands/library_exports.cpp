/*
 * Writes library content out to disk for four commands: two produce portable library text at a
 * path the caller gives, one moves the open file, one produces Markdown notes. Each command takes
 * the state lock first, loads the state into a local value and works on that, so an early return
 * drops whatever was not yet stored. The library-file commands save the open library before they
 * export or rename it. All but the record export end by storing the new status text and answering
 * the state. The helpers share the load sequence and the path tests.
 */
#include "commands/library_exports.hpp"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <set>
#include <system_error>

#include "base/url.hpp"
#include "commands/record_edit.hpp"
#include "exports/markdown_export.hpp"
#include "repository/database.hpp"
#include "repository/export_portable.hpp"
#include "repository/fs_utils.hpp"
#include "repository/paths.hpp"
#include "repository/state_library.hpp"
#include "state/error_text.hpp"
#include "state/runtime_log.hpp"
#include "state/text.hpp"

namespace commands::library_exports
{

namespace
{

namespace fs = std::filesystem;

constexpr std::string_view NoLibraryText = "请先创建或打开一个视频库";

// Loads without locking, so the caller must already hold the guard from lock_state. On success
// active_library is set, which is why the callers dereference it without testing again.
[[nodiscard]] Result<state::AppState> load_editable(library::Context& context, std::string_view action)
{
    auto loaded = context.store.load_state();
    if (!loaded)
    {
        return loaded.error();
    }
    // The edit guard runs before the library test, so its refusal wins when both apply. `action`
    // is handed to it as the name of the refused operation.
    if (auto allowed = record_edit::guard_editable(loaded.value(), action); !allowed)
    {
        return allowed.error();
    }
    if (!loaded.value().active_library)
    {
        return make_error(ErrorKind::Invalid, std::string(NoLibraryText));
    }
    return loaded;
}

// A file name as text, or `fallback` when the name is not UTF-8.
[[nodiscard]] std::string file_name_text(fs::path const& path, std::string_view fallback)
{
    std::string const name = path.filename().native();
    // The lossy conversion changes a name only if it holds invalid UTF-8, so equality with the
    // original proves the bytes are valid text.
    return url::utf8_lossy(name) == name && !name.empty() ? name : std::string(fallback);
}

// The text two paths are compared by: absolute, canonical as far as the file or its folder exist.
[[nodiscard]] std::string compare_text(fs::path const& path)
{
    std::error_code error;
    fs::path absolute = fs::absolute(path, error);
    if (error)
    {
        absolute = path;
    }
    // canonical resolves links but fails when the file does not exist, which is normal for a new
    // export target. The folder is then resolved alone and the name put back: with /home/u/link
    // pointing to /data and no b.mvlb there, /home/u/link/b.mvlb becomes /data/b.mvlb. If the
    // folder cannot be resolved either, the unresolved path is compared.
    fs::path resolved = fs::canonical(absolute, error);
    if (error)
    {
        std::error_code parent_error;
        fs::path const parent = fs::canonical(absolute.parent_path(), parent_error);
        resolved = parent_error ? absolute : parent / absolute.filename();
    }
    return repository::paths::normalize_compare_text(resolved);
}

// Looks at the entry itself, so a link whose target is gone still counts as existing. A status
// that cannot be read gives false, so false is no proof that the name is free.
[[nodiscard]] bool exists_no_follow(fs::path const& path)
{
    std::error_code error;
    return fs::symlink_status(path, error).type() != fs::file_type::not_found && !error;
}

} // namespace

Result<state::AppState> save_video_library_copy(library::Context& context, std::string_view target_path)
{
    auto guard = lock_state(context);
    if (!guard)
    {
        return guard.error();
    }
    auto loaded = load_editable(context, "另存为 Movuna 文件");
    if (!loaded)
    {
        return loaded.error();
    }
    state::AppState state = std::move(loaded).value();
    std::string_view const trimmed = state::trim(target_path);
    if (trimmed.empty())
    {
        return make_error(ErrorKind::Invalid, "另存路径不能为空");
    }
    // The extension is added before any check, so that the checks and the write all see the final
    // name.
    fs::path const target = repository::database::ensure_database_extension(fs::path{std::string(trimmed)});
    // The open file itself is left to the same-file test below, which has its own sentence.
    if (auto allowed = library::check_write_target(context, target, repository::paths::WriteTargetKind::File, nullptr);
        !allowed)
    {
        return allowed.error();
    }
    // Stores the loaded state in the open library's file first; a later refusal or failed write
    // leaves this save in place.
    if (auto saved = context.store.save_active_library(state); !saved)
    {
        return saved.error();
    }
    fs::path const current{state.active_library->database_path};
    // Compares resolved paths rather than the typed text, so another spelling of the open file,
    // such as one through a linked folder, is recognised too.
    if (compare_text(target) == compare_text(current))
    {
        return make_error(ErrorKind::Invalid, "导出副本不能覆盖当前 Movuna 文件，请选择其他文件名");
    }
    // The whole text is built before the target is touched, so a failure here leaves an existing
    // file at that path as it was.
    auto text = repository::export_::portable_library_database_copy_text(state, *context.clock);
    if (!text)
    {
        return text.error();
    }
    if (auto written = repository::fs_utils::atomic_write_text(target, text.value(), true); !written)
    {
        return make_error(written.error().kind,
                          repository::database::friendly_database_error(
                              target, "导出 Movuna 副本失败", state::display_error(written.error())));
    }
    state.status_text = "已导出 Movuna 副本（当前视频库未切换）：" + file_name_text(target, "导出文件");
    std::string const detail = url::utf8_lossy(target.native());
    state::push_runtime_log(state.runtime_logs, "数据库", "info", nullptr, "导出 Movuna 副本", state.status_text,
                            detail, *context.clock);
    // The copy is already written at this point and stays there if storing the state fails.
    if (auto stored = context.store.save_state(state); !stored)
    {
        return stored.error();
    }
    return state;
}

Result<state::AppState> rename_active_database_file(library::Context& context, std::string_view new_file_name)
{
    auto guard = lock_state(context);
    if (!guard)
    {
        return guard.error();
    }
    auto loaded = load_editable(context, "重命名 Movuna 文件");
    if (!loaded)
    {
        return loaded.error();
    }
    state::AppState state = std::move(loaded).value();
    // Must come before the rename: database_path still names the old file here, and the saved
    // content then moves with it.
    if (auto saved = context.store.save_active_library(state); !saved)
    {
        return saved.error();
    }
    fs::path const current{state.active_library->database_path};
    std::string const name = repository::database::sanitize_database_file_name(new_file_name);
    if (name.empty())
    {
        return make_error(ErrorKind::Invalid, "文件名不能为空，请输入有效的 Movuna 文件名");
    }
    // A bare file name has no parent folder and a path ending in a separator has no file name;
    // neither gives a folder to rename within.
    if (!current.has_parent_path() || current.filename().empty())
    {
        return make_error(ErrorKind::Invalid, "当前 Movuna 文件路径无效");
    }
    fs::path const target = current.parent_path() / name;
    // When the name is unchanged, the file steps are skipped but the naming settings below are
    // still updated, so confirming the present name also ends automatic naming.
    bool const same_file = target == current;
    if (!same_file)
    {
        if (exists_no_follow(target))
        {
            return make_error(ErrorKind::Invalid, "同名 Movuna 文件已存在，请换一个名字");
        }
        // If the open file is not on disk there is nothing to move; only the path in the state
        // changes.
        if (exists_no_follow(current))
        {
            // Never over another file: one created between the test above and this rename stays.
            if (auto renamed = repository::fs_utils::rename_no_replace(current, target); !renamed)
            {
                return make_error(renamed.error().kind,
                                  repository::database::friendly_database_error(
                                      current, "重命名 Movuna 文件失败", state::display_error(renamed.error())));
            }
        }
        // Reached only after the move succeeded or was not needed, so a failed rename leaves the
        // recorded path pointing at the old file. It has to precede the final save, which works
        // from this state.
        repository::state_library::update_active_database_path(state, target, *context.clock);
    }
    auto& settings = state.settings;
    // Starts with automatic naming off and manual naming on, keeping the stored creation date
    // text. The refresh works on this value with the new path, and its results are copied back to
    // the settings afterwards.
    repository::database::NamingState naming{false, true, settings.active_movuna_file_creation_date_text};
    repository::database::refresh_active_database_naming_state(naming, target, true, *context.clock);
    settings.active_movuna_file_auto_name_enabled = naming.auto_name_enabled;
    settings.active_movuna_file_manual_name = naming.manual_name;
    settings.active_movuna_file_creation_date_text = naming.creation_date_text;
    state.status_text = "已重命名 Movuna 文件：" + file_name_text(target, "当前文件");
    state::push_runtime_log(state.runtime_logs, "数据库", "info", nullptr, "重命名 Movuna 文件", state.status_text,
                            std::nullopt, *context.clock);
    // Library and state are stored together because the path and the naming settings have both
    // changed.
    if (auto saved = context.store.save_library_and_state(state); !saved)
    {
        return saved.error();
    }
    return state;
}

Result<void> export_videos_to_movuna_file(library::Context& context,
                                          std::string_view target_path,
                                          std::vector<uuid::Uuid> const& ids,
                                          state::MovunaSelectionExportOptions const& options)
{
    // `locked` stays in scope until the function returns, even after its state is moved out, so
    // the export runs under the lock.
    auto locked = state_store::lock_and_load(context.backend, context.store);
    if (!locked)
    {
        return std::move(locked).error();
    }
    state::AppState state = std::move(locked->state);
    // An empty list is refused here, unlike in export_markdown_records, where it selects
    // everything.
    if (ids.empty())
    {
        return make_error(ErrorKind::Invalid, "当前没有可导出的记录");
    }
    std::string_view const trimmed = state::trim(target_path);
    if (trimmed.empty())
    {
        return make_error(ErrorKind::Invalid, "导出路径不能为空");
    }
    fs::path const target = repository::database::ensure_database_extension(fs::path{std::string(trimmed)});
    // Passing the state extends the check to the open library's file and its last-good copy, so
    // this command needs no same-file test of its own.
    if (auto allowed = library::check_write_target(context, target, repository::paths::WriteTargetKind::File, &state);
        !allowed)
    {
        return allowed.error();
    }
    if (auto saved = context.store.save_active_library(state); !saved)
    {
        return saved.error();
    }
    auto text = repository::export_::library_database_text_for_ids_with_options(state, ids, options, *context.clock);
    if (!text)
    {
        return text.error();
    }
    // Looked up after the text is built, just before the write, so that the flag is as fresh as
    // possible.
    bool const existed = exists_no_follow(target);
    if (auto written = repository::fs_utils::atomic_write_text(target, text.value(), existed); !written)
    {
        return make_error(written.error().kind,
                          repository::database::friendly_database_error(
                              target, "导出 Movuna 文件失败", state::display_error(written.error())));
    }
    return {};
}

Result<state::AppState> export_markdown_records(library::Context& context,
                                                std::string_view scope,
                                                std::vector<uuid::Uuid> const& ids)
{
    auto locked = state_store::lock_and_load(context.backend, context.store);
    if (!locked)
    {
        return std::move(locked).error();
    }
    state::AppState state = std::move(locked->state);
    if (!state.active_library)
    {
        return make_error(ErrorKind::Invalid, std::string(NoLibraryText));
    }
    state::VideoList chosen;
    if (ids.empty())
    {
        chosen = state.videos;
    }
    else
    {
        // The set drops repeated ids, and copying from the library's list keeps its order: ids B,
        // A, B against videos A, B, C give A, B. Ids not in the library are skipped silently.
        std::set<uuid::Uuid> const wanted(ids.begin(), ids.end());
        std::copy_if(state.videos.begin(), state.videos.end(), std::back_inserter(chosen),
                     [&](state::VideoItem const& video) { return wanted.contains(video.id); });
    }
    // Having nothing to export is a normal answer, not an error: the status text explains it and
    // is stored. In a library with videos this happens only when none of the given ids match, and
    // then `scope` picks the sentence.
    if (state.videos.empty() || chosen.empty())
    {
        state.status_text = state.videos.empty() || (scope != "selected" && scope != "filtered")
                                ? "当前视频库没有可导出的已完成视频"
                            : scope == "selected" ? "当前没有可导出的选中视频"
                                                  : "当前筛选结果没有可导出的记录";
        if (auto stored = context.store.save_state(state); !stored)
        {
            return stored.error();
        }
        return state;
    }
    auto const& settings = state.settings;
    fs::path const root{state.active_library->root_path};
    // The first setting that is not blank wins, then the library's own folder: with both blank and
    // a root of /v, the notes go to /v/Markdown.
    fs::path const folder = !state::is_blank(settings.markdown_export_folder_path) ? fs::path{settings.markdown_export_folder_path}
                            : !state::is_blank(settings.markdown_export_dir)       ? fs::path{settings.markdown_export_dir}
                                                                                   : root / "Markdown";
    // The folder comes from the settings, which a patch can set to anything.
    if (auto allowed = library::check_write_target(context, folder, repository::paths::WriteTargetKind::Folder, &state);
        !allowed)
    {
        return allowed.error();
    }
    auto batch = markdown::export_markdown_batch(settings, chosen, folder, root);
    if (!batch)
    {
        return batch.error();
    }
    state.status_text = "已导出 " + std::to_string(batch.value().exported_count) + " 个 Markdown 文件，可到导出目录中查看";
    // The notes exist on disk before the state is stored, so a failed save rolls the batch back
    // and the caller's error matches what is left in the folder.
    if (auto stored = context.store.save_state(state); !stored)
    {
        markdown::rollback_markdown_export(batch.value());
        return stored.error();
    }
    return state;
}

} // namespace commands::library_exports
