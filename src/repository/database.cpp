/*
 * Derives library file names from a date, a record count and a library name, reads them back, and
 * keeps the open file's name in step with its contents. The name builders and
 * parsed_auto_database_file_name must agree on one layout, because whether a name parses decides
 * if automatic naming is switched on. An automatic rename moves the file first, then its last-good
 * copy, then updates NamingState and notes the move in a process-wide journal, which is the only
 * mutable shared state here and has its own mutex. Library packages take another path: a staging
 * folder that is either renamed into place or deleted.
 */
#include "repository/database.hpp"

#include <algorithm>
#include <charconv>
#include <deque>
#include <mutex>
#include <system_error>
#include <utility>

#include <sys/stat.h>

#include "base/url.hpp"
#include "base/uuid.hpp"
#include "downloader/metadata.hpp"
#include "json/reader.hpp"
#include "repository/fs_utils.hpp"
#include "state/error_text.hpp"
#include "state/text.hpp"

namespace fs = std::filesystem;

namespace repository::assets
{

bool is_standard_repository_root(fs::path const& folder)
{
    std::error_code error;
    // The error_code overloads turn an unreadable or absent folder into false instead of an
    // exception. Of the folders ensure_library_dirs creates, only the material folder is required
    // here.
    return fs::is_directory(folder, error) &&
           fs::is_directory(folder / repository::database::MaterialFolderName, error);
}

} // namespace repository::assets

namespace repository::database
{

namespace
{

// The build information of this release; the readers below fall back when a key is missing or wrong.
constexpr std::string_view BuildInformation = R"({
  "schemaVersion": 1,
  "machineVersion": "7.35.0",
  "displayVersion": "7.35",
  "buildNumber": 73500,
  "buildDate": "2026-08-25",
  "releaseSummary": "视频库文件保存更稳妥：原子写入、last-good 恢复与自动命名。"
})";

[[nodiscard]] bool is_utf8(std::string const& bytes)
{
    // The lossy conversion replaces malformed sequences, so any difference from the input means it
    // was not valid UTF-8.
    return url::utf8_lossy(bytes) == bytes;
}

[[nodiscard]] bool is_ascii_digits(std::string_view text, std::size_t count)
{
    return text.size() == count &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

[[nodiscard]] std::string ascii_lower(std::string text)
{
    for (char& c : text)
    {
        // Plain range tests rather than tolower: no locale is involved, and the bytes of
        // multi-byte UTF-8 characters, all 0x80 or above, stay as they are.
        if (c >= 'A' && c <= 'Z')
        {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// The extension without its dot, when it is valid UTF-8.
[[nodiscard]] std::optional<std::string> extension_text(fs::path const& path)
{
    // A name that is nothing but a dot and letters, such as ".mvlb", has no extension for
    // std::filesystem, so it does not count as a database file.
    std::string extension = path.extension().string();
    if (extension.empty())
    {
        return std::nullopt;
    }
    extension.erase(0, 1);
    if (!is_utf8(extension))
    {
        return std::nullopt;
    }
    return extension;
}

[[nodiscard]] std::optional<std::string> utf8_file_name(fs::path const& path)
{
    // A path ending in a separator, and the root "/", have an empty file name; callers then go on
    // to their next fallback.
    std::string name = path.filename().string();
    if (name.empty() || name == "." || name == ".." || !is_utf8(name))
    {
        return std::nullopt;
    }
    return name;
}

[[nodiscard]] std::optional<std::string> utf8_stem(fs::path const& path)
{
    std::string stem = path.stem().string();
    if (stem.empty() || stem == "." || stem == ".." || !is_utf8(stem))
    {
        return std::nullopt;
    }
    return stem;
}

[[nodiscard]] std::optional<json::Value> parsed_build_information(std::string_view text)
{
    auto parsed = json::parse(text);
    if (!parsed || !parsed->is_object())
    {
        return std::nullopt;
    }
    return std::move(parsed).value();
}

[[nodiscard]] std::string
non_blank_string_member(std::string_view build_information, char const* key, std::string_view fallback)
{
    if (auto document = parsed_build_information(build_information))
    {
        auto const found = document->find(key);
        // A member of another type or a blank string counts as missing, so the caller gets the
        // fallback rather than an error.
        if (found != document->end() && found->is_string() &&
            !state::is_blank(found->get_ref<std::string const&>()))
        {
            return found->get<std::string>();
        }
    }
    return std::string(fallback);
}

} // namespace

Result<void> ensure_library_dirs(fs::path const& root)
{
    for (std::string_view name :
         {MaterialFolderName, CoverFolderName, FirstFrameFolderName, AttachmentFolderName})
    {
        std::error_code error;
        // Existing folders are no error, so repeating the call is harmless. On a failure the
        // folders made before it stay.
        fs::create_directories(root / name, error);
        if (error)
        {
            return make_error(ErrorKind::Io, state::display_error(error));
        }
    }
    return {};
}

bool is_database_path(fs::path const& path)
{
    auto const extension = extension_text(path);
    if (!extension)
    {
        return false;
    }
    std::string const lowered = ascii_lower(*extension);
    return lowered == DatabaseExtension || lowered == LegacyDatabaseExtension;
}

int movuna_database_type_priority(fs::path const& path)
{
    auto const extension = extension_text(path);
    // A path without a usable extension also gets 1, so callers need not filter first.
    return extension && ascii_lower(*extension) == DatabaseExtension ? 0 : 1;
}

Result<std::vector<fs::path>> movuna_database_paths_in_root(fs::path const& folder)
{
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error)
    {
        return make_error(ErrorKind::Io, state::display_error(error));
    }
    std::vector<fs::path> paths;
    for (; entries != fs::directory_iterator(); entries.increment(error))
    {
        if (error)
        {
            return make_error(ErrorKind::Io, state::display_error(error));
        }
        fs::path const& path = entries->path();
        std::error_code kind_error;
        // An entry whose type cannot be read is skipped instead of failing the whole listing. The
        // "._" test is needed because the companion files macOS writes on some volumes keep the
        // extension: "._a.mvlb" would otherwise be listed as a library.
        if (!fs::is_regular_file(path, kind_error) || !is_database_path(path) ||
            path.filename().string().rfind("._", 0) == 0)
        {
            continue;
        }
        paths.push_back(path);
    }
    // A failed increment turns the iterator into the end iterator, which leaves the loop; without
    // this check a listing cut short would be returned as complete.
    if (error)
    {
        return make_error(ErrorKind::Io, state::display_error(error));
    }
    std::stable_sort(paths.begin(),
                     paths.end(),
                     [](fs::path const& a, fs::path const& b)
                     {
                         // Type decides before name: "b.mvlb" comes before "a.movunadb". Names
                         // compare by their bytes, so the order does not depend on the locale.
                         int const pa = movuna_database_type_priority(a);
                         int const pb = movuna_database_type_priority(b);
                         if (pa != pb)
                         {
                             return pa < pb;
                         }
                         return a.filename().native() < b.filename().native();
                     });
    return paths;
}

std::string default_database_file_name(std::string_view library_name, state::Clock const& clock)
{
    // Follows the automatic layout with a count of 0, so parsed_auto_database_file_name accepts
    // the name and automatic naming can follow the new file from the start.
    return state::current_date_text(clock) + "-0条-" +
           downloader::metadata::sanitize_name(library_name, FallbackLibraryName) + ".mvlb";
}

std::string sanitize_database_file_name(std::string_view typed)
{
    // Trimming comes before the replacement: " a/b:c " becomes "a-b-c" and finally "a-b-c.mvlb".
    std::string name(state::trim(typed));
    for (char& c : name)
    {
        switch (c)
        {
        case '|':
        case '<':
        case '>':
        case '"':
        case '/':
        case '?':
        case '\\':
        case '*':
        case ':':
        case '\0': // ends a name for the system: "a\0b" would name "a"
            c = '-';
            break;
        default:
            break;
        }
    }
    // Returned before the extension is added; otherwise a blank entry would come back as ".mvlb"
    // and the caller could not tell that nothing was typed.
    if (name.empty())
    {
        return name;
    }
    if (is_database_path(name))
    {
        return name;
    }
    return name + ".mvlb";
}

fs::path ensure_database_extension(fs::path const& path)
{
    if (is_database_path(path))
    {
        return path;
    }
    return fs::path(url::utf8_lossy(path.string()) + ".mvlb");
}

std::optional<ParsedAutoName> parsed_auto_database_file_name(fs::path const& path)
{
    // Only the last extension is dropped, so dots inside the library name survive:
    // "20260825-12条-a.b.mvlb" gives the name "a.b".
    std::string const stem = path.stem().string();
    if (!is_utf8(stem))
    {
        return std::nullopt;
    }
    auto const first = stem.find('-');
    if (first == std::string::npos)
    {
        return std::nullopt;
    }
    // Only the first two dashes separate fields; later ones belong to the library name.
    // "20260825-12条-a-b.mvlb" splits into "20260825", "12条" and "a-b".
    auto const second = stem.find('-', first + 1);
    if (second == std::string::npos)
    {
        return std::nullopt;
    }
    std::string_view const date = std::string_view(stem).substr(0, first);
    std::string_view count = std::string_view(stem).substr(first + 1, second - first - 1);
    std::string_view const name = std::string_view(stem).substr(second + 1);
    if (!is_ascii_digits(date, 6) && !is_ascii_digits(date, 8))
    {
        return std::nullopt;
    }
    constexpr std::string_view CounterWord = "条";
    // Sizes are in bytes, and the counter word takes several. Using <= demands at least one byte
    // in front of it, which also keeps the substr offset from wrapping below zero.
    if (count.size() <= CounterWord.size() || count.substr(count.size() - CounterWord.size()) != CounterWord)
    {
        return std::nullopt;
    }
    count.remove_suffix(CounterWord.size());
    // std::from_chars does not accept a leading plus, so one is removed here: "+12条" reads as 12.
    if (!count.empty() && count.front() == '+')
    {
        count.remove_prefix(1);
    }
    // The empty test is needed again, since "+条" passes the length check above and leaves nothing
    // once the sign is gone.
    if (count.empty() ||
        !std::all_of(count.begin(), count.end(), [](char c) { return c >= '0' && c <= '9'; }))
    {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    // Everything left is a digit, so the remaining failure is a number beyond 64 bits, such as
    // 18446744073709551616.
    auto const [end, error] = std::from_chars(count.data(), count.data() + count.size(), value);
    if (error != std::errc() || end != count.data() + count.size())
    {
        return std::nullopt; // overflow
    }
    // The date is already known to be 6 or 8 digits, so the fallback to today is never reached and
    // no clock has to be passed. "260825" is stored as "20260825".
    return ParsedAutoName{normalized_creation_date_text(date), value, std::string(name)};
}

std::string normalized_creation_date_text(std::string_view text, state::Clock const& clock)
{
    std::string_view const trimmed = state::trim(text);
    if (is_ascii_digits(trimmed, 8))
    {
        return std::string(trimmed);
    }
    // Two-digit years are placed in the 2000s: "260825" gives "20260825".
    if (is_ascii_digits(trimmed, 6))
    {
        return "20" + std::string(trimmed);
    }
    return state::current_date_text(clock);
}

std::string detected_database_date_text(fs::path const& path, state::Clock const& clock)
{
    if (auto parsed = parsed_auto_database_file_name(path))
    {
        return parsed->creation_date;
    }
    std::string const stem = path.stem().string();
    // Catches names outside the automatic layout that still begin with a date: "20260825
    // notes.mvlb" gives "20260825". A 6-digit date is recognised only through the full layout
    // above.
    if (stem.size() >= 8 && is_ascii_digits(std::string_view(stem).substr(0, 8), 8))
    {
        return stem.substr(0, 8);
    }
    return state::current_date_text(clock);
}

std::string database_display_name(std::string_view settings_display_name,
                                  fs::path const& root,
                                  fs::path const& database_path)
{
    if (!state::is_blank(settings_display_name) && settings_display_name != UnnamedDatabaseName)
    {
        return std::string(settings_display_name);
    }
    if (auto name = utf8_file_name(root))
    {
        return *name;
    }
    if (auto stem = utf8_stem(database_path))
    {
        return *stem;
    }
    return std::string(FallbackLibraryName);
}

std::string inferred_library_name(fs::path const& database_path)
{
    // The folder comes first here, whereas database_display_name lets the name from the settings
    // win.
    if (auto folder = utf8_file_name(database_path.parent_path()))
    {
        return *folder;
    }
    if (auto stem = utf8_stem(database_path))
    {
        return *stem;
    }
    return std::string(FallbackLibraryName);
}

std::string friendly_database_error(fs::path const& path, std::string_view action, std::string_view cause)
{
    if (cause == state::DiskFullText)
    {
        return std::string(cause); // no path or advice about the place helps: the disk has no room
    }
    std::string text(action);
    text += "\n文件路径：";
    text += url::utf8_lossy(path.string());
    text += "\n失败原因：";
    text += cause;
    text += '\n';
    text += FriendlyAdviceLine;
    return text;
}

std::string display_version_from(std::string_view build_information)
{
    return non_blank_string_member(build_information, "displayVersion", "7.35.0");
}

std::uint64_t build_number_from(std::string_view build_information)
{
    if (auto document = parsed_build_information(build_information))
    {
        auto const found = document->find("buildNumber");
        // A negative number, a fraction, a string or 0 is refused and gives 1, so callers always
        // receive a number above zero.
        if (found != document->end() && found->is_number_unsigned() && found->get<std::uint64_t>() != 0)
        {
            return found->get<std::uint64_t>();
        }
    }
    return 1;
}

std::string build_date_from(std::string_view build_information)
{
    return non_blank_string_member(build_information, "buildDate", "unknown");
}

std::string app_display_version_text()
{
    return display_version_from(BuildInformation);
}

std::uint64_t app_build_number()
{
    return build_number_from(BuildInformation);
}

std::string app_build_date_text()
{
    return build_date_from(BuildInformation);
}

fs::path unique_dir(fs::path const& parent, std::string_view name)
{
    fs::path candidate = parent / name;
    for (unsigned suffix = 2;; ++suffix)
    {
        struct stat info
        {
        };
        // Any failure of stat ends the search, not only a missing entry. The name is not reserved,
        // so whoever uses it must still create or rename without replacing.
        if (::stat(candidate.c_str(), &info) != 0)
        {
            return candidate;
        }
        candidate = parent / (std::string(name) + "-" + std::to_string(suffix));
    }
}

TransactionalDirectory::TransactionalDirectory(fs::path staging, fs::path final_path)
    : staging_(std::move(staging)), final_(std::move(final_path))
{
}

TransactionalDirectory::TransactionalDirectory(TransactionalDirectory&& other) noexcept
    : staging_(std::move(other.staging_)), final_(std::move(other.final_)), committed_(other.committed_)
{
    // A moved-from path need not be empty, so the flag, not the path, is what stops the old
    // object's destructor from deleting the folder the new one now owns.
    other.committed_ = true; // the moved-from value owns nothing
}

TransactionalDirectory::~TransactionalDirectory()
{
    // Runs on every early exit of the code assembling a package. Removal errors are dropped, as a
    // destructor has no way to report them.
    if (!committed_ && !staging_.empty())
    {
        std::error_code error;
        fs::remove_all(staging_, error);
    }
}

Result<TransactionalDirectory> TransactionalDirectory::create(fs::path const& parent,
                                                              std::string_view final_name)
{
    std::error_code error;
    if (!fs::is_directory(parent, error))
    {
        return make_error(ErrorKind::NotFound, "事务目录的父目录不存在");
    }
    // Placed beside the final folder, so that commit is a rename within one directory and not a
    // copy across file systems.
    fs::path staging = parent / (".movuna-package-" + uuid::to_string(uuid::new_v4()));
    // create_directory returns false without an error when the folder already exists. That must
    // fail too, or the destructor could later delete a folder this object did not create.
    if (!fs::create_directory(staging, error) || error)
    {
        return make_error(ErrorKind::Io,
                          state::display_error(error ? error : std::make_error_code(std::errc::file_exists)));
    }
    // The final name is chosen now, so final_path() is known while the package is being built, but
    // nothing holds it until commit.
    return TransactionalDirectory(std::move(staging), unique_dir(parent, final_name));
}

Result<fs::path> TransactionalDirectory::commit() &&
{
    // A folder that appeared under the final name since create() must not be replaced.
    if (auto renamed = fs_utils::rename_no_replace(staging_, final_); !renamed)
    {
        return std::move(renamed).error();
    }
    // Set only after the rename has succeeded; after a failed commit the destructor still removes
    // the staging folder.
    committed_ = true;
    return final_;
}

// ---------------------------------------------------------------------------------------------------

void refresh_active_database_naming_state(NamingState& naming,
                                          fs::path const& database_path,
                                          bool keep_switches,
                                          state::Clock const& clock)
{
    auto const parsed = parsed_auto_database_file_name(database_path.filename());
    if (!keep_switches)
    {
        // Opening a file whose name follows the layout turns automatic naming on, any other name
        // turns it off, and an earlier pause is forgotten.
        naming.auto_name_enabled = parsed.has_value();
        naming.manual_name = false;
    }
    if (parsed)
    {
        naming.creation_date_text = parsed->creation_date;
    }
    else if (state::is_blank(naming.creation_date_text))
    {
        // Reached only when the name does not parse and no date is stored, so a known creation
        // date survives a change to a free-form name.
        naming.creation_date_text = detected_database_date_text(database_path, clock);
    }
}

std::string wanted_auto_database_file_name(AutoRenameRequest const& request,
                                           std::string_view creation_date_text,
                                           state::Clock const& clock)
{
    // The root folder's name wins; the display name serves only when the root has no usable file
    // name.
    std::string library_name = utf8_file_name(request.root_path).value_or(request.display_name);
    // The larger count is used: 3 videos and 5 tasks give "20260825-5条-…" for the date "260825".
    return normalized_creation_date_text(creation_date_text, clock) + "-" +
           std::to_string(std::max(request.video_count, request.task_count)) + "条-" +
           downloader::metadata::sanitize_name(library_name, FallbackLibraryName) + ".mvlb";
}

namespace
{

struct RenameJournal
{
    std::mutex mutex;
    std::deque<AutomaticRename> renames;
};

[[nodiscard]] RenameJournal& rename_journal()
{
    // A function-local static is initialised once, on first use, even when several threads arrive
    // together.
    static RenameJournal journal;
    return journal;
}

void note_automatic_rename(fs::path const& from, fs::path const& to)
{
    constexpr std::size_t Kept = 1024;
    auto& journal = rename_journal();
    std::lock_guard const lock(journal.mutex);
    journal.renames.push_back({from, to});
    // One entry is added per call, so removing one is enough: the 1,025th rename drops the oldest.
    if (journal.renames.size() > Kept)
    {
        journal.renames.pop_front();
    }
}

} // namespace

AutoRenameOutcome
auto_rename_active_database(NamingState& naming, AutoRenameRequest const& request, state::Clock const& clock)
{
    AutoRenameOutcome outcome;
    if (!naming.auto_name_enabled || naming.manual_name)
    {
        return outcome;
    }
    fs::path const& current = request.database_path;
    // A current name that is not UTF-8 becomes empty here, never equals the wanted name, and so is
    // treated as needing a rename.
    std::string const current_name = utf8_file_name(current).value_or("");
    std::string const wanted = wanted_auto_database_file_name(request, naming.creation_date_text, clock);
    if (wanted == current_name || !current.has_parent_path())
    {
        return outcome;
    }
    fs::path const target = current.parent_path() / wanted;
    // Both switches change, so later calls return at the first test above. Naming resumes when
    // refresh_active_database_naming_state runs without keep_switches on a name that parses, or
    // when the caller resets the switches.
    auto pause = [&naming]
    {
        naming.auto_name_enabled = false;
        naming.manual_name = true;
    };
    std::error_code error;
    // symlink_status does not follow links, so even a link pointing nowhere counts as a taken
    // name.
    if (fs::exists(fs::symlink_status(target, error)))
    {
        pause();
        outcome.warning =
            NamingWarning{"自动命名已暂停",
                          "同名 Movuna 文件已存在，已暂停当前 Movuna 文件自动命名。",
                          "目标文件：" + url::utf8_lossy(target.string()) + "；触发原因：" + request.reason};
        return outcome;
    }
    // A library not yet written has nothing to move; the steps below still run, so its first save
    // goes straight to the new path.
    if (fs::exists(fs::symlink_status(current, error)))
    {
        // Never over a file that appeared since the check above.
        if (auto renamed = fs_utils::rename_no_replace(current, target); !renamed)
        {
            pause();
            outcome.warning = NamingWarning{"自动命名失败",
                                            "已暂停当前 Movuna 文件自动命名。",
                                            renamed.error().message + "；触发原因：" + request.reason};
            return outcome;
        }
    }
    // The current-form copy is preferred and the older form is the substitute. Whichever is found
    // moves to the current-form name beside the target, where recovery looks first.
    fs::path last_good_source = fs_utils::last_good_sidecar_path(current);
    if (!fs::exists(fs::symlink_status(last_good_source, error)))
    {
        last_good_source = fs_utils::legacy_last_good_sidecar_path(current);
        if (!fs::exists(fs::symlink_status(last_good_source, error)))
        {
            last_good_source.clear();
        }
    }
    if (!last_good_source.empty())
    {
        // An existing copy at the new place is kept; a failed move leaves the copy where it was.
        (void)fs_utils::rename_no_replace(last_good_source, fs_utils::last_good_sidecar_path(target));
    }
    naming.manual_name = false;
    // Switches are kept, and the date is read back from the new name. If it was blank and today
    // was used, that day is now stored, so tomorrow's save does not rename the file just for the
    // date.
    refresh_active_database_naming_state(naming, target, true, clock);
    note_automatic_rename(current, target);
    outcome.new_database_path = target;
    return outcome;
}

void undo_automatic_rename(fs::path const& original, fs::path const& renamed)
{
    // The library file goes back first; if that fails, its copy and the journal stay untouched, so
    // the two are not separated. NamingState is not changed here.
    if (original == renamed || !fs_utils::rename_no_replace(renamed, original))
    {
        return;
    }
    (void)fs_utils::rename_no_replace(fs_utils::last_good_sidecar_path(renamed),
                                      fs_utils::last_good_sidecar_path(original));
    // Noted as a move in the opposite direction, so a reader following A to B and then B to A ends
    // at the path in use.
    note_automatic_rename(renamed, original);
}

std::vector<AutomaticRename> automatic_renames()
{
    auto& journal = rename_journal();
    std::lock_guard const lock(journal.mutex);
    // The copy is built before the lock is released, so callers can walk it while other threads
    // add renames.
    return {journal.renames.begin(), journal.renames.end()};
}

} // namespace repository::database
