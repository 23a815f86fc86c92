#include "repository/paths.hpp"

#include <cstdlib>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "base/url.hpp"
#include "base/uuid.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "repository/fs_utils.hpp"
#include "state/error_text.hpp"
#include "state/path_mapper.hpp"
#include "state/settings_normalize.hpp"
#include "state/text.hpp"

namespace fs = std::filesystem;

namespace repository::paths
{

namespace
{

[[nodiscard]] Error io_error(std::error_code const& error)
{
    return make_error(ErrorKind::Io, state::display_error(error));
}

[[nodiscard]] Result<void> create_folder(fs::path const& folder)
{
    std::error_code error;
    fs::create_directories(folder, error);
    if (error)
    {
        return io_error(error);
    }
    return {};
}

[[nodiscard]] fs::path home_dir(Environment const& env)
{
    if (env.home && !env.home->empty())
    {
        return fs::path(*env.home);
    }
    return env.temp_dir;
}

[[nodiscard]] std::optional<fs::path> non_blank_path(std::optional<std::string> const& value)
{
    if (!value)
    {
        return std::nullopt;
    }
    std::string_view const trimmed = state::trim(*value);
    if (trimmed.empty() || url::utf8_lossy(*value) != *value)
    {
        return std::nullopt;
    }
    return fs::path(std::string(trimmed));
}

// `path` lies inside `folder` component by component (/a/bc is not inside /a/b).
[[nodiscard]] bool is_inside(fs::path const& path, fs::path const& folder)
{
    auto p = path.lexically_normal();
    auto f = folder.lexically_normal();
    auto pi = p.begin();
    for (auto fi = f.begin(); fi != f.end(); ++fi)
    {
        if (fi->empty())
        {
            continue; // trailing separator
        }
        if (pi == p.end() || *pi != *fi)
        {
            return false;
        }
        ++pi;
    }
    return true;
}

[[nodiscard]] std::string ascii_lower(std::string text)
{
    for (char& c : text)
    {
        if (c >= 'A' && c <= 'Z')
        {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

struct UserDataRootPointer
{
    std::string user_data_root_path;
};

} // namespace

} // namespace repository::paths

template <>
struct json::RecordTraits<repository::paths::UserDataRootPointer>
{
    static constexpr std::string_view name = "UserDataRootPointer";
    static constexpr auto fields =
        std::make_tuple(json::field("userDataRootPath",
                                    &repository::paths::UserDataRootPointer::user_data_root_path,
                                    json::Presence::Required));
};

namespace repository::paths
{

bool names_system_place(fs::path const& path)
{
    std::vector<std::string> parts;
    for (auto const& part : path)
    {
        std::string const text = part.string();
        if (text.empty() || text == "/" || text == ".")
        {
            continue;
        }
        parts.push_back(ascii_lower(text));
    }
    if (parts.empty())
    {
        return true;
    }
    // The folders of the original platform, then Linux's own system folders.
    static std::set<std::string> const system_folders = {
        "applications", "bin",    "cores", "dev",  "etc", "library", "private",
        "sbin",         "system", "usr",   "boot", "lib", "lib32",   "lib64",
        "libx32",       "proc",   "run",   "sys",  "var", "srv",     "snap",
    };
    if (system_folders.contains(parts.front()))
    {
        return true;
    }
    static std::set<std::string> const holder_folders = {"users", "volumes", "home", "media", "mnt"};
    return parts.size() == 1 && holder_folders.contains(parts.front());
}

Environment environment_from_process()
{
    auto read = [](char const* name) -> std::optional<std::string>
    {
        char const* value = std::getenv(name);
        return value == nullptr ? std::nullopt : std::optional<std::string>(value);
    };
    Environment env;
    env.home = read("HOME");
    env.xdg_data_home = read("XDG_DATA_HOME");
    env.user_data_root = read(std::string(UserDataRootVariable).c_str());
    std::error_code error;
    fs::path const temp = fs::temp_directory_path(error);
    if (!error)
    {
        env.temp_dir = temp;
    }
    return env;
}

std::optional<fs::path> user_data_root_from_env(Environment const& env)
{
    return non_blank_path(env.user_data_root);
}

fs::path bootstrap_default_user_data_root(Environment const& env)
{
    if (auto overridden = user_data_root_from_env(env))
    {
        return *overridden;
    }
    // XDG: a relative XDG_DATA_HOME is invalid and ignored.
    if (auto xdg = non_blank_path(env.xdg_data_home); xdg && xdg->is_absolute())
    {
        return *xdg / RootFolderName;
    }
    return home_dir(env) / ".local" / "share" / RootFolderName;
}

fs::path bootstrap_documents_dir(Environment const& env)
{
    return home_dir(env) / "Documents";
}

fs::path bootstrap_legacy_default_user_data_root(Environment const& env)
{
    return bootstrap_documents_dir(env) / RootFolderName;
}

fs::path bootstrap_legacy_user_data_root(Environment const& env)
{
    return bootstrap_documents_dir(env) / LegacyRootFolderName;
}

std::vector<fs::path> bootstrap_user_data_root_pointer_candidates(Environment const& env)
{
    return {bootstrap_default_user_data_root(env) / PointerFileName,
            bootstrap_legacy_default_user_data_root(env) / PointerFileName,
            bootstrap_legacy_user_data_root(env) / PointerFileName};
}

Result<fs::path> default_user_data_root(Environment const& env)
{
    fs::path root = bootstrap_default_user_data_root(env);
    if (auto made = create_folder(root); !made)
    {
        return std::move(made).error();
    }
    return root;
}

Result<fs::path> user_data_root_pointer_path(Environment const& env)
{
    auto root = default_user_data_root(env);
    if (!root)
    {
        return root;
    }
    return *root / PointerFileName;
}

std::optional<fs::path> read_user_data_root_pointer_from_path(fs::path const& file)
{
    std::error_code error;
    if (!fs::is_regular_file(file, error))
    {
        return std::nullopt;
    }
    std::string const text = [&]
    {
        std::string content;
        if (FILE* in = std::fopen(file.c_str(), "rb"))
        {
            char buffer[4096];
            std::size_t got = 0;
            while ((got = std::fread(buffer, 1, sizeof buffer, in)) > 0 && content.size() < (1u << 20))
            {
                content.append(buffer, got);
            }
            std::fclose(in);
        }
        return content;
    }();
    auto pointer = json::read_text<UserDataRootPointer>(text);
    if (!pointer)
    {
        return std::nullopt;
    }
    std::string_view const trimmed = state::trim(pointer->user_data_root_path);
    if (trimmed.empty())
    {
        return std::nullopt;
    }
    return fs::path(std::string(trimmed));
}

fs::path coerce_user_data_root_path(Environment const& env, fs::path const& pointed)
{
    std::string const compare = normalize_compare_text(pointed);
    if (compare.empty() || compare == normalize_compare_text(bootstrap_documents_dir(env)) ||
        compare == normalize_compare_text(bootstrap_legacy_default_user_data_root(env)) ||
        compare == normalize_compare_text(bootstrap_legacy_user_data_root(env)))
    {
        return bootstrap_default_user_data_root(env);
    }
    return pointed;
}

void configure_process_user_data_root(Environment const& env)
{
    fs::path const fallback = bootstrap_default_user_data_root(env);
    (void)create_folder(fallback);
    std::optional<fs::path> root;
    for (auto const& candidate : bootstrap_user_data_root_pointer_candidates(env))
    {
        if (auto pointed = read_user_data_root_pointer_from_path(candidate))
        {
            fs::path coerced = coerce_user_data_root_path(env, *pointed);
            if (create_folder(coerced))
            {
                root = std::move(coerced);
                break;
            }
        }
    }
    fs::path const chosen = root.value_or(fallback);
    for (fs::path const& folder : {chosen,
                                   chosen / "bin",
                                   chosen / "cache",
                                   managed_audio_cache_dir(chosen),
                                   managed_thumbnail_cache_dir(chosen)})
    {
        (void)create_folder(folder);
    }
}

Result<fs::path> resolve_user_data_root(Environment const& env)
{
    auto fallback = default_user_data_root(env);
    if (!fallback)
    {
        return fallback;
    }
    std::optional<fs::path> pointed = read_user_data_root_pointer_from_path(*fallback / PointerFileName);
    if (!pointed)
    {
        for (auto const& candidate : bootstrap_user_data_root_pointer_candidates(env))
        {
            if ((pointed = read_user_data_root_pointer_from_path(candidate)))
            {
                break;
            }
        }
    }
    if (!pointed)
    {
        return fallback;
    }
    fs::path coerced = coerce_user_data_root_path(env, *pointed);
    if (!create_folder(coerced))
    {
        return fallback;
    }
    return coerced;
}

Result<void> write_user_data_root_pointer(Environment const& env, fs::path const& new_root)
{
    auto pointer_path = user_data_root_pointer_path(env);
    if (!pointer_path)
    {
        return std::move(pointer_path).error();
    }
    if (auto made = create_folder(pointer_path->parent_path()); !made)
    {
        return made;
    }
    std::string text;
    json::Writer writer(text, json::Style::Pretty);
    writer.begin_object();
    writer.key("userDataRootPath");
    writer.string(url::utf8_lossy(new_root.string()));
    writer.end_object();
    return fs_utils::atomic_write_text(*pointer_path, text, false);
}

Result<void> validate_user_data_root_target(fs::path const& target)
{
    Error const refused = make_error(ErrorKind::Invalid, std::string(RefusedTargetText));
    if (normalize_compare_text(target).empty() || !target.is_absolute())
    {
        return refused;
    }
    for (auto const& part : target)
    {
        if (part == "..")
        {
            return refused;
        }
    }
    if (names_system_place(target))
    {
        return refused;
    }
    std::error_code error;
    fs::path const resolved = fs::canonical(target, error);
    if (!error && names_system_place(resolved))
    {
        return refused;
    }
    return {};
}

namespace
{

// `path` is `folder` or lies inside it; both already resolved.
[[nodiscard]] bool lies_within(fs::path const& path, fs::path const& folder)
{
    auto const relative = path.lexically_relative(folder);
    return !relative.empty() && *relative.begin() != "..";
}

// The resolved form as far as the path exists; the written form when resolving fails.
[[nodiscard]] fs::path resolved_or_written(fs::path const& path)
{
    std::error_code error;
    fs::path resolved = fs::weakly_canonical(path, error);
    return error ? path.lexically_normal() : resolved;
}

// What the root holds for Movuna itself. Folders that the user's own files live in (Markdown exports,
// backups, downloads, libraries kept in the root) are not among them.
[[nodiscard]] bool is_own_data_entry(fs::path const& name)
{
    static std::set<std::string> const own_folders = {"bin", "cache", "WebView", "secure", "Credentials", "Browser"};
    std::string const text = name.native();
    return own_folders.contains(text) || text == PointerFileName || text == "movuna-instance.sock" ||
           text.starts_with("state.");
}

} // namespace

Result<void> validate_write_target(fs::path const& target,
                                   WriteTargetKind kind,
                                   std::optional<fs::path> const& user_data_root,
                                   std::vector<fs::path> const& protected_files)
{
    Error const refused = make_error(ErrorKind::Invalid, std::string(RefusedWriteTargetText));
    if (normalize_compare_text(target).empty() || !target.is_absolute())
    {
        return refused;
    }
    fs::path const written = target.lexically_normal();
    fs::path const resolved = resolved_or_written(target);
    for (fs::path const& form : {written, resolved})
    {
        fs::path const place = kind == WriteTargetKind::File ? form.parent_path() : form;
        if (names_system_place(place))
        {
            return refused;
        }
    }
    if (user_data_root && !user_data_root->empty())
    {
        fs::path const root = resolved_or_written(*user_data_root);
        if (lies_within(resolved, root) && resolved != root)
        {
            fs::path const first = *resolved.lexically_relative(root).begin();
            if (is_own_data_entry(first))
            {
                return refused;
            }
        }
    }
    for (fs::path const& kept : protected_files)
    {
        if (!kept.empty() && resolved_or_written(kept) == resolved)
        {
            return refused;
        }
    }
    return {};
}

fs::path managed_audio_cache_dir(fs::path const& root)
{
    return root / "cache" / "Audio";
}

fs::path managed_thumbnail_cache_dir(fs::path const& root)
{
    return root / "cache" / "Thumbnails";
}

std::string managed_thumbnail_cache_dir_text(fs::path const& root)
{
    std::string text;
    text.reserve(root.native().size() + 32); // room for the names callers append
    text.append(root.native());
    append_path_name(text, "cache");
    append_path_name(text, "Thumbnails");
    return text;
}

void append_path_name(std::string& path, std::string_view name)
{
    if (!path.empty() && path.back() != '/')
    {
        path += '/';
    }
    path += name;
}

fs::path standalone_database_cache_root(fs::path const& root, fs::path const& database_file)
{
    std::uint64_t size = 0;
    std::uint64_t nanoseconds = 0;
    struct stat info
    {
    };
    if (::stat(database_file.c_str(), &info) == 0)
    {
        size = static_cast<std::uint64_t>(info.st_size);
        if (info.st_mtim.tv_sec >= 0)
        {
            nanoseconds = static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1000000000u +
                          static_cast<std::uint64_t>(info.st_mtim.tv_nsec);
        }
    }
    std::string const key = normalize_compare_text(database_file) + "|" + std::to_string(size) + "|" +
                            std::to_string(nanoseconds);
    return root / "cache" / "StandaloneDatabases" / uuid::to_string(uuid::v5_url(key));
}

void point_settings_into_root(RootedSettingsPaths& settings,
                              fs::path const& root,
                              std::optional<fs::path> const& legacy_app_data)
{
    settings.user_data_root_path = url::utf8_lossy(root.string());
    auto inside_legacy = [&legacy_app_data](std::string const& value)
    { return legacy_app_data && is_inside(fs::path(value), *legacy_app_data); };
    auto set_default = [&](std::string& value, fs::path const& fallback)
    {
        if (state::is_blank(value) || inside_legacy(value))
        {
            value = url::utf8_lossy(fallback.string());
        }
    };
    set_default(settings.tools_dir, root / "bin");
    set_default(settings.markdown_export_dir, root / "Markdown导出");
    set_default(settings.client_auto_backup_folder_path, root / "DatabaseAutoBackups");
    if (state::is_blank(settings.download_dir) || is_inside(fs::path(settings.download_dir), root) ||
        inside_legacy(settings.download_dir))
    {
        settings.download_dir.clear();
    }
    if (!state::is_blank(settings.video_library_dir) &&
        (is_inside(fs::path(settings.video_library_dir), root) || inside_legacy(settings.video_library_dir)))
    {
        settings.video_library_dir.clear();
    }
    for (fs::path const& folder : {root / "bin",
                                   root / "Markdown导出",
                                   root / "cache",
                                   managed_thumbnail_cache_dir(root),
                                   managed_audio_cache_dir(root),
                                   root / "WebView"})
    {
        (void)create_folder(folder);
    }
}

void normalize_app_settings_with_root(state::AppSettings& settings,
                                      fs::path const& root,
                                      std::optional<fs::path> const& legacy_app_data,
                                      state::Clock const& clock)
{
    state::normalize_app_settings(settings, clock);
    RootedSettingsPaths rooted{std::move(settings.user_data_root_path),
                               std::move(settings.tools_dir),
                               std::move(settings.markdown_export_dir),
                               std::move(settings.client_auto_backup_folder_path),
                               std::move(settings.download_dir),
                               std::move(settings.video_library_dir)};
    point_settings_into_root(rooted, root, legacy_app_data);
    settings.user_data_root_path = std::move(rooted.user_data_root_path);
    settings.tools_dir = std::move(rooted.tools_dir);
    settings.markdown_export_dir = std::move(rooted.markdown_export_dir);
    settings.client_auto_backup_folder_path = std::move(rooted.client_auto_backup_folder_path);
    settings.download_dir = std::move(rooted.download_dir);
    settings.video_library_dir = std::move(rooted.video_library_dir);
}

void remap_internal_state_paths(state::AppState& state, fs::path const& old_root, fs::path const& new_root)
{
    auto& settings = state.settings;
    for (std::string* value : {&settings.user_data_root_path,
                               &settings.tools_dir,
                               &settings.markdown_export_dir,
                               &settings.client_auto_backup_folder_path,
                               &settings.download_cookies_file})
    {
        if (!state::is_blank(*value))
        {
            *value = path_mapper::remap_path_between_roots(*value, old_root, new_root);
        }
    }
}

Result<void> migrate_legacy_app_data_to_user_data_root(Environment const& env, fs::path const& root)
{
    if (auto made = create_folder(root); !made)
    {
        return made;
    }
    if (user_data_root_from_env(env))
    {
        return {};
    }
    std::vector<fs::path> sources;
    if (env.legacy_app_data)
    {
        sources.push_back(*env.legacy_app_data);
    }
    sources.push_back(bootstrap_legacy_default_user_data_root(env));
    sources.push_back(bootstrap_legacy_user_data_root(env));
    std::string const root_compare = normalize_compare_text(root);
    static constexpr std::pair<std::string_view, std::string_view> Pairs[] = {
        {"state.json", "state.json"},
        {"state.last-good.json", "state.last-good.json"},
        {"thumbnail-cache", "cache/Thumbnails"},
        {"cache", "cache"},
        {"tools", "bin"},
        {"bin", "bin"},
        {"Markdown导出", "Markdown导出"},
        {"EBWebView", "WebView"},
        {"WebView", "WebView"},
    };
    for (auto const& source : sources)
    {
        std::error_code error;
        if (!fs::exists(source, error) || normalize_compare_text(source) == root_compare)
        {
            continue;
        }
        for (auto const& [from, to] : Pairs)
        {
            (void)copy_managed_path(source / from, root / to);
        }
    }
    return {};
}

namespace
{

[[nodiscard]] Result<void> copy_file_if_absent(fs::path const& source, fs::path const& destination)
{
    std::error_code error;
    if (fs::exists(fs::symlink_status(destination, error)))
    {
        return {};
    }
    fs::copy_file(source, destination, fs::copy_options::skip_existing, error);
    if (error)
    {
        return io_error(error);
    }
    return {};
}

using Visited = std::set<std::pair<dev_t, ino_t>>;

[[nodiscard]] Result<void>
copy_directory_tracked(fs::path const& source, fs::path const& destination, Visited& visited)
{
    struct stat info
    {
    };
    if (::stat(source.c_str(), &info) == 0 && !visited.insert({info.st_dev, info.st_ino}).second)
    {
        return {}; // reached again through a link: copying it would never end
    }
    if (auto made = create_folder(destination); !made)
    {
        return made;
    }
    std::error_code error;
    fs::directory_iterator entries(source, error);
    if (error)
    {
        return io_error(error);
    }
    for (; entries != fs::directory_iterator(); entries.increment(error))
    {
        if (error)
        {
            return io_error(error);
        }
        fs::path const target = destination / entries->path().filename();
        std::error_code kind_error;
        if (fs::is_directory(entries->path(), kind_error))
        {
            if (auto copied = copy_directory_tracked(entries->path(), target, visited); !copied)
            {
                return copied;
            }
        }
        else if (auto copied = copy_file_if_absent(entries->path(), target); !copied)
        {
            return copied;
        }
    }
    if (error)
    {
        return io_error(error);
    }
    return {};
}

} // namespace

Result<void> copy_directory_contents(fs::path const& source, fs::path const& destination)
{
    Visited visited;
    // The destination counts as visited, so a source that links back into it is not copied into itself.
    struct stat info
    {
    };
    if (::stat(destination.c_str(), &info) == 0)
    {
        visited.insert({info.st_dev, info.st_ino});
    }
    return copy_directory_tracked(source, destination, visited);
}

Result<void> copy_managed_path(fs::path const& source, fs::path const& destination)
{
    std::error_code error;
    if (!fs::exists(source, error))
    {
        return {};
    }
    if (fs::is_directory(source, error))
    {
        return copy_directory_contents(source, destination);
    }
    if (auto made = create_folder(destination.parent_path()); !made)
    {
        return made;
    }
    return copy_file_if_absent(source, destination);
}

std::string normalize_compare_text(std::string_view text)
{
    std::string const lossy = url::utf8_lossy(text);
    std::string trimmed(state::trim(lossy));
    if (trimmed == "/")
    {
        return trimmed;
    }
    while (!trimmed.empty() && trimmed.back() == '/')
    {
        trimmed.pop_back();
    }
    return trimmed;
}

std::string_view normalize_compare_view(std::string_view text, std::string& spare)
{
    if (!state::is_valid_utf8(text))
    {
        spare = normalize_compare_text(text);
        return spare;
    }
    auto trimmed = state::trim(text);
    if (trimmed == "/")
    {
        return trimmed;
    }
    while (!trimmed.empty() && trimmed.back() == '/')
    {
        trimmed.remove_suffix(1);
    }
    return trimmed;
}

std::string normalize_compare_text(fs::path const& path)
{
    return normalize_compare_text(std::string_view(path.native()));
}

} // namespace repository::paths
