/*
 * Takes private and machine-bound data out of library data on its way to an export. State structs
 * are edited in place: some settings, lists and logs are cleared, document bodies erased, and file
 * locations under the library root rewritten relative to it. JSON trees are walked by key name,
 * which decides whether a member is emptied, has its text masked by sanitize_export_text, or is
 * searched further down. sanitized_export_package_text works differently: it leaves its package
 * unchanged and applies ExportScrubFilter while the JSON is written. None of these steps calls all
 * the others, so a caller has to combine those it needs.
 */
#define MOVUNA_EXPORT_INTERNAL
#include "repository/export.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/string_hash.hpp"
#include "base/url.hpp"
#include "json/sorted_record.hpp"
#include "repository/compatibility.hpp"
#include "repository/export_p.hpp"
#include "repository/relink.hpp"
#include "repository/relink_keys.hpp"
#include "state/text.hpp"

namespace repository::export_
{

namespace
{

// Read by both normalize_known_package_path_fields and package_preparation_keeps, so a key added
// here is rewritten by the one and reported by the other without further edits.
constexpr std::array<std::string_view, 9> HiddenPathKeys = {hidden_keys::RepositoryRelativeVideoPath,
                                                            hidden_keys::RepositoryRelativeCoverPath,
                                                            hidden_keys::RepositoryOriginalVideoPath,
                                                            hidden_keys::RepositoryOriginalCoverPath,
                                                            hidden_keys::TranscriptTextPath,
                                                            hidden_keys::OcrSubtitleTextPath,
                                                            hidden_keys::OcrTranscriptSrtPath,
                                                            hidden_keys::SensevoiceSrtPath,
                                                            hidden_keys::WorkingDocumentSidecarPath};

// The empty value of the value's own JSON kind; the key stays.
void empty_value(json::Value& value)
{
    // A null matches no branch and stays null.
    if (value.is_boolean())
    {
        value = false;
    }
    else if (value.is_number())
    {
        value = 0u;
    }
    else if (value.is_string())
    {
        value = "";
    }
    else if (value.is_array())
    {
        value = json::Value::array();
    }
    else if (value.is_object())
    {
        value = json::Value::object();
    }
}

// The value must already hold a string; both callers test is_string() first.
void sanitize_string_value(json::Value& value)
{
    value = sanitize_export_text(value.get_ref<std::string const&>());
}

// Emptying takes the whole member, nested content included, so nothing below a log key is visited.
// A text key that holds an object or array is not masked as a whole but walked like any other
// member.
void export_scrub_walk(json::Value& value)
{
    if (value.is_array())
    {
        for (auto& element : value)
        {
            export_scrub_walk(element);
        }
        return;
    }
    if (!value.is_object())
    {
        return;
    }
    for (auto& [key, member] : value.items())
    {
        // The key lists are matched against this form of the key, not its spelling in the tree;
        // the key itself is left as it was.
        std::string const form = compatibility::compare_form(key);
        if (one_of(LogKeys, form))
        {
            empty_value(member);
        }
        else if (one_of(ExportScrubTextKeys, form) && member.is_string())
        {
            sanitize_string_value(member);
        }
        else
        {
            export_scrub_walk(member);
        }
    }
}

// `path` lies inside `root` component by component: the rest of it, or nothing.
[[nodiscard]] std::optional<std::filesystem::path> repository_relative_path(std::filesystem::path const& path,
                                                                            std::filesystem::path const& root)
{
    // Purely lexical: the disk is not read, links are not resolved and the file need not exist.
    // Normalising first means that "/lib/a/../b.mp4" under "/lib" gives "b.mp4", while
    // "/lib/../b.mp4" is seen to lie outside.
    auto const normal_root = root.lexically_normal();
    auto const normal_path = path.lexically_normal();
    auto r = normal_root.begin();
    auto p = normal_path.begin();
    for (; r != normal_root.end(); ++r)
    {
        if (r->empty())
        {
            continue; // the trailing "" of a root written with a final "/"
        }
        // Whole components are compared, so "/lib2/a.mp4" does not count as inside "/lib", which a
        // plain text prefix test would accept.
        if (p == normal_path.end() || *p != *r)
        {
            return std::nullopt;
        }
        ++p;
    }
    std::filesystem::path rest;
    for (; p != normal_path.end(); ++p)
    {
        rest /= *p;
    }
    // The path is the root itself; an empty locator would lose that, so it is reported as not
    // inside.
    if (rest.empty())
    {
        return std::nullopt;
    }
    return rest;
}

[[nodiscard]] std::string forward_slashes(std::string text)
{
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

// An absent field stays absent, and an empty one stays empty.
void locate(std::filesystem::path const& root, std::optional<std::string>& field)
{
    if (field)
    {
        *field = package_local_locator(root, *field);
    }
}

} // namespace

// A body may sit in either map, so both are filtered by the same exact, case-sensitive key test.
void strip_document_bodies(state::TextMap& custom_field_values, json::Object& extra_fields)
{
    std::erase_if(custom_field_values,
                  [](auto const& entry) { return is_known_document_content_field(entry.first); });
    std::erase_if(extra_fields,
                  [](auto const& entry) { return is_known_document_content_field(entry.first); });
}

bool is_v21_candidate_state(state::AppState const& state)
{
    if (state.library_format_version != 2)
    {
        return false;
    }
    auto const found = state.library_package_extra_fields.find(hidden_keys::V21CandidateReadOnly);
    // The type test comes before get<bool>(), so a flag stored as the string "true" or the number
    // 1 counts as not set.
    return found != state.library_package_extra_fields.end() && found->second.is_boolean() &&
           found->second.get<bool>();
}

// Edits the state in place with no way back, so pass a copy when the original is still needed.
// Records in the state are not touched here; their paths are the work of
// prepare_library_package_paths.
void scrub_export_private_state(state::AppState& state)
{
    auto& settings = state.settings;
    // Nothing detects path settings by itself: a new setting that holds a local path has to be
    // added to this list to be cleared.
    for (std::string* path : {&settings.user_data_root_path,
                              &settings.active_repository_root_path,
                              &settings.active_repository_database_path,
                              &settings.download_dir,
                              &settings.tools_dir,
                              &settings.download_cookies_file,
                              &settings.video_library_dir,
                              &settings.markdown_export_dir,
                              &settings.markdown_export_folder_path,
                              &settings.client_auto_backup_folder_path,
                              &settings.whisper_cli_path,
                              &settings.whisper_model_path,
                              &settings.tesseract_cli_path})
    {
        path->clear();
    }
    settings.active_repository_bookmark_data.reset();
    settings.recent_repositories.clear();
    settings.library_scan_directories.clear();
    settings.watched_folder_paths.clear();
    state.recent_repositories.clear();
    state.runtime_logs.clear();
    // The task histories stay in the export; only the message text of each task is masked.
    for (auto* list : {&state.download_task_history, &state.deleted_task_history})
    {
        for (auto& task : *list)
        {
            if (task.message)
            {
                task.message = sanitize_export_text(*task.message);
            }
        }
    }
}

// With root "/lib", "/lib/covers/a.jpg" becomes "covers/a.jpg", "covers\a.jpg" becomes
// "covers/a.jpg", and "/other/a.jpg" comes back unchanged.
std::string package_local_locator(std::filesystem::path const& root, std::string_view value)
{
    auto const trimmed = state::trim(value);
    // Web addresses and data URIs must leave before the path handling, which would treat them as
    // relative paths and turn their backslashes. They are returned untrimmed, exactly as given.
    if (trimmed.empty() || trimmed.find("://") != std::string_view::npos || trimmed.starts_with("data:"))
    {
        return std::string(value);
    }
    auto const local = relink::normalize_local_path_input(trimmed);
    if (local.is_absolute())
    {
        if (auto rest = repository_relative_path(local, root))
        {
            // File names may hold bytes that are not UTF-8, and the result ends up in JSON text,
            // hence the lossy conversion.
            return forward_slashes(url::utf8_lossy(rest->string()));
        }
        return std::string(value);
    }
    // A relative value is only trimmed and given forward slashes; "." and ".." components stay.
    return forward_slashes(std::string(trimmed));
}

json::MemberRule ExportScrubFilter::rule(std::string_view key)
{
    // Bounded, for trees whose keys are the user's own: a key past the bound is worked out each time.
    constexpr std::size_t KeptRules = 4096;
    // One cache per thread needs no lock. Entries live as long as the thread, so rule_of must
    // depend on the key alone.
    thread_local string_hash::Map<json::MemberRule> kept;
    if (auto const found = kept.find(key); found != kept.end())
    {
        return found->second;
    }
    auto const made = rule_of(key);
    // Nothing is evicted: once full, the cache keeps its first 4096 keys.
    if (kept.size() < KeptRules)
    {
        kept.emplace(std::string(key), made);
    }
    return made;
}

void normalize_known_package_path_fields(std::filesystem::path const& root,
                                         state::TextMap& custom_field_values,
                                         json::Object& extra_fields)
{
    for (std::string_view key : HiddenPathKeys)
    {
        if (auto found = custom_field_values.find(key); found != custom_field_values.end())
        {
            found->second = package_local_locator(root, found->second);
        }
        // An extra field can be of any JSON kind; one that is not a string is left alone.
        if (auto found = extra_fields.find(std::string(key));
            found != extra_fields.end() && found->second.is_string())
        {
            found->second = package_local_locator(root, found->second.get_ref<std::string const&>());
        }
    }
}

// True when neither strip_document_bodies nor normalize_known_package_path_fields has a key to act
// on in these extra fields. It looks at keys only, so a path key gives false even if its value
// would come out the same. An empty object gives true.
bool package_preparation_keeps(json::Object const& extra_fields)
{
    return std::none_of(extra_fields.begin(),
                        extra_fields.end(),
                        [](auto const& member)
                        {
                            return is_known_document_content_field(member.first) ||
                                   std::find(HiddenPathKeys.begin(), HiddenPathKeys.end(), member.first) !=
                                       HiddenPathKeys.end();
                        });
}

void prepare_record_paths(state::VideoItem& video, std::filesystem::path const& root)
{
    locate(root, video.downloaded_video_path);
    locate(root, video.transcript_path);
    locate(root, video.ocr_transcript_path);
    locate(root, video.video_first_frame_path);
    locate(root, video.post_cover_path);
    // This field can hold a web address or a local file; package_local_locator passes anything
    // with "://" through, so both are fine here.
    locate(root, video.post_cover_url);
    normalize_known_package_path_fields(root, video.custom_field_values, video.extra_fields);
}

void prepare_record_paths(state::DownloadTaskSnapshot& task, std::filesystem::path const& root)
{
    locate(root, task.downloaded_video_path);
    locate(root, task.video_first_frame_path);
    locate(root, task.post_cover_path);
    locate(root, task.post_cover_url);
    normalize_known_package_path_fields(root, task.custom_field_values, task.extra_fields);
}

void prepare_library_package_paths(state::LibraryDatabase& database, std::filesystem::path const& root)
{
    // These two are cleared rather than made relative, whereas record paths below keep their part
    // under the root.
    database.repository_metadata.root_path.clear();
    database.repository_metadata.database_path.clear();
    database.recent_repositories.clear();
    for (auto& video : database.videos)
    {
        prepare_record_paths(video, root);
    }
    for (auto* list : {&database.download_task_history, &database.deleted_task_history})
    {
        for (auto& task : *list)
        {
            prepare_record_paths(task, root);
        }
    }
}

// Some keys match exactly, others by prefix, so every key that starts with a listed prefix counts
// whatever follows it. Widening this test also widens what strip_document_bodies erases.
bool is_known_document_content_field(std::string_view key)
{
    return key == hidden_keys::OcrSubtitleText || key == hidden_keys::TranscriptRichHtml || key == hidden_keys::OcrTranscriptRichHtml ||
           key == hidden_keys::AiTranscriptApplyBackup || key == hidden_keys::CreativeTranscriptMarkdown ||
           key.starts_with(hidden_keys::CreativeTranscriptMarkdownPrefix) ||
           key.starts_with(hidden_keys::TranscriptFormatBackupCreativePrefix) ||
           key.starts_with(hidden_keys::AiTranscriptApplyBackupPrefix);
}

// Follows the same walk as export_scrub_walk but with the secret lists. The secret test comes
// first, so a key on both lists is emptied, not just masked.
void scrub_sensitive_json_value(json::Value& value)
{
    if (value.is_array())
    {
        for (auto& element : value)
        {
            scrub_sensitive_json_value(element);
        }
        return;
    }
    if (!value.is_object())
    {
        return;
    }
    for (auto& [key, member] : value.items())
    {
        std::string const form = compatibility::compare_form(key);
        if (is_secret_key(form))
        {
            empty_value(member);
        }
        else if (one_of(SecretScrubTextKeys, form) && member.is_string())
        {
            sanitize_string_value(member);
        }
        else
        {
            scrub_sensitive_json_value(member);
        }
    }
}

// Two complete passes over the tree, each with its own key lists; members emptied by the first are
// simply empty to the second.
void scrub_export_sensitive_json_value(json::Value& value)
{
    scrub_sensitive_json_value(value);
    export_scrub_walk(value);
}

namespace
{


// About 2 KB per record and task in the pretty form; one reservation instead of regrowing.
[[nodiscard]] std::size_t expected_text_size(state::LibraryDatabase const& database)
{
    // For 100 videos and 20 tasks: 65536 + 2048 * 120 = 311296 bytes. A longer text still grows
    // the string as usual.
    return 64 * 1024 +
           2048 * (database.videos.size() + database.download_task_history.size() +
                   database.deleted_task_history.size());
}

} // namespace

// The filter works by key while writing. Rewriting paths and clearing private settings are not
// done here, so run prepare_library_package_paths and scrub_export_private_state beforehand where
// the text needs them.
Result<std::string> sanitized_export_package_text(state::MacDatabasePackage const& package)
{
    // Writing plain values cannot fail; the guard keeps an allocation failure a sentence.
    try
    {
        std::string text;
        text.reserve(expected_text_size(package.state));
        json::Writer writer(text, json::Style::Pretty);
        json::write_sorted<ExportScrubFilter>(writer, package);
        return text;
    }
    catch (std::exception const& error)
    {
        // The partly written text is dropped with the scope, so a caller gets either the complete
        // text or an error.
        return make_error(ErrorKind::Internal, error.what());
    }
}

} // namespace repository::export_
