#include "repository/export.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/ascii.hpp"
#include "base/parallel_runs.hpp"
#include "base/url.hpp"
#include "downloader/links.hpp"
#include "json/record_fingerprint.hpp"
#include "json/sorted_record.hpp"
#include "repository/compatibility.hpp"
#include "repository/relink.hpp"
#include "repository/relink_keys.hpp"
#include "state/record_digest.hpp"
#include "state/text.hpp"

namespace repository::export_
{

namespace
{

enum class ValueEnd : std::uint8_t
{
    Word, // white space, "&", "," or ";"
    Line, // line feed or carriage return
};

struct Marker
{
    std::string_view text;
    ValueEnd end;
};

constexpr std::array<Marker, 21> Markers = {{
    {"token=", ValueEnd::Word},         {"token:", ValueEnd::Word},         {"access_token=", ValueEnd::Word},
    {"apikey=", ValueEnd::Word},        {"api_key=", ValueEnd::Word},       {"apisecret=", ValueEnd::Word},
    {"api_secret=", ValueEnd::Word},    {"password=", ValueEnd::Word},      {"password:", ValueEnd::Word},
    {"authorization=", ValueEnd::Word}, {"authorization:", ValueEnd::Line}, {"bearer ", ValueEnd::Word},
    {"cookie=", ValueEnd::Word},        {"cookie:", ValueEnd::Line},        {"x-api-key=", ValueEnd::Word},
    {"x-api-key:", ValueEnd::Word},     {"secret=", ValueEnd::Word},        {"secret:", ValueEnd::Word},
    {"secretkey=", ValueEnd::Word},     {"secret_key=", ValueEnd::Word},    {"signature=", ValueEnd::Word},
}};

[[nodiscard]] bool is_secret_parameter(std::string_view name)
{
    std::string normalised;
    for (char c : name)
    {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
        {
            normalised += c;
        }
        else if (c >= 'A' && c <= 'Z')
        {
            normalised += static_cast<char>(c - 'A' + 'a');
        }
    }
    constexpr std::array<std::string_view, 8> Parts = {
        "token",
        "apikey",
        "apisecret",
        "password",
        "authorization",
        "cookie",
        "secretkey",
        "signature",
    };
    return normalised == "sign" ||
           std::any_of(Parts.begin(),
                       Parts.end(),
                       [&](std::string_view part) { return normalised.find(part) != std::string::npos; });
}

[[nodiscard]] std::string redact_link(std::string const& link)
{
    auto parsed = url::parse(link);
    if (!parsed)
    {
        return link;
    }
    if (parsed->query)
    {
        auto pairs = url::parse_form(*parsed->query);
        for (auto& [name, value] : pairs)
        {
            if (is_secret_parameter(name))
            {
                value = std::string(RedactedMarker);
            }
        }
        parsed->query = pairs.empty() ? std::nullopt : std::optional<std::string>(url::serialize_form(pairs));
    }
    // A password in the user information is as secret as any query value; the user name stays.
    if (!parsed->password.empty())
    {
        parsed->password = "%5BREDACTED%5D";
    }
    return parsed->href();
}

[[nodiscard]] std::string redact_links(std::string_view text)
{
    auto found = downloader::links::extract_every_link(text);
    if (found.empty())
    {
        return std::string(text);
    }
    std::sort(found.begin(), found.end());
    std::vector<downloader::links::LinkReplacement> replacements;
    replacements.reserve(found.size());
    for (auto& link : found)
    {
        auto replacement = redact_link(link);
        replacements.push_back({std::move(link), std::move(replacement)});
    }
    return downloader::links::replace_links(text, replacements);
}

// Copies the text from `position` up to `start` into the masked copy, then the marker in place of the
// value that ends at `end`; returns where the copy goes on.
std::size_t
mask_span(std::string& out, std::string const& text, std::size_t position, std::size_t start, std::size_t end)
{
    out.append(text, position, start - position);
    out += RedactedMarker;
    return end;
}

// Completes a masked copy built up to `position` and puts it in place of the text; false (the text
// left as it is) when nothing was masked.
[[nodiscard]] bool take_masked_copy(std::string& text, std::string& out, std::size_t position)
{
    if (position == 0)
    {
        return false;
    }
    out.append(text, position);
    text = std::move(out);
    return true;
}

// One marker over the whole text: each value after it becomes the marker text; the search goes on
// after the inserted replacement, so a value is never masked twice by the same marker.
// `lower` is the ASCII-lower-cased text; positions found in it are positions in the text. Returns
// false, leaving `text` as it is, when the marker does not occur.
[[nodiscard]] bool redact_marker(std::string& text, std::string const& lower, Marker const& marker)
{
    std::string out;
    std::size_t position = 0;
    for (;;)
    {
        auto const found = lower.find(marker.text, position);
        if (found == std::string::npos)
        {
            break;
        }
        auto start = found + marker.text.size();
        // Blanks between marker and value stay in the text; a line end stops the skip.
        while (start < text.size() && text[start] != '\n' && text[start] != '\r')
        {
            auto const length = state::white_space_length_at(text, start);
            if (length == 0)
            {
                break;
            }
            start += length;
        }
        auto end = start;
        while (end < text.size())
        {
            char const c = text[end];
            if (marker.end == ValueEnd::Line)
            {
                if (c == '\n' || c == '\r')
                {
                    break;
                }
            }
            else if (c == '&' || c == ',' || c == ';' || state::white_space_length_at(text, end) > 0)
            {
                break;
            }
            ++end;
        }
        position = mask_span(out, text, position, start, end);
    }
    return take_masked_copy(text, out, position);
}

// Where the value of a JSON member begins when a key name ends at `at`: after the closing quote of
// the key ('"', or '\"' in JSON that was itself put into a string), blanks, ':' and blanks. Sets
// `quote` to the quote that opens a string value (empty for any other value).
[[nodiscard]] std::optional<std::size_t>
quoted_value_start(std::string const& text, std::size_t at, std::string_view& quote)
{
    std::string_view const rest = std::string_view(text).substr(at);
    std::string_view key_quote;
    if (rest.starts_with("\\\""))
    {
        key_quote = "\\\"";
    }
    else if (rest.starts_with('"'))
    {
        key_quote = "\"";
    }
    else
    {
        return std::nullopt;
    }
    auto const skip_blanks = [&text](std::size_t i)
    {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        {
            ++i;
        }
        return i;
    };
    auto i = skip_blanks(at + key_quote.size());
    if (i >= text.size() || text[i] != ':')
    {
        return std::nullopt;
    }
    i = skip_blanks(i + 1);
    quote = std::string_view(text).substr(i).starts_with(key_quote) ? key_quote : std::string_view();
    return i + quote.size();
}

// Masks the values of JSON members named by a credential key: a string value between its quotes,
// any other value up to the next ",", "}", "]" or white space. Returns false when nothing changed.
[[nodiscard]] bool redact_quoted_key(std::string& text, std::string const& lower, std::string_view name)
{
    std::string out;
    std::size_t position = 0;
    std::size_t search = 0;
    for (;;)
    {
        auto const found = lower.find(name, search);
        if (found == std::string::npos)
        {
            break;
        }
        search = found + name.size();
        std::string_view quote;
        auto const start = quoted_value_start(text, found + name.size(), quote);
        if (!start || *start < position)
        {
            continue;
        }
        auto end = *start;
        if (!quote.empty())
        {
            // The closing quote: for '"' the first one not escaped by a backslash; for '\"' the next one.
            while (end < text.size())
            {
                if (quote.size() == 1 && text[end] == '\\')
                {
                    end += 2;
                    continue;
                }
                if (std::string_view(text).substr(end).starts_with(quote))
                {
                    break;
                }
                ++end;
            }
            end = std::min(end, text.size());
        }
        else
        {
            while (end < text.size() && text[end] != ',' && text[end] != '}' && text[end] != ']' &&
                   state::white_space_length_at(text, end) == 0)
            {
                ++end;
            }
        }
        if (std::string_view(text).substr(*start, end - *start) == RedactedMarker)
        {
            continue;
        }
        position = mask_span(out, text, position, *start, end);
        search = end;
    }
    return take_masked_copy(text, out, position);
}

} // namespace

std::string sanitize_export_text(std::string_view text)
{
    auto out = redact_links(text);
    // The lower-cased copy is made again only after a step changed the text.
    auto lower = ascii::to_lower(out);
    // Credentials as members of JSON text, which the markers miss (`"token": "..."`): the key names are
    // those of the "name=" markers, each also matched at the end of a longer key ("accessToken").
    // Masked before the markers, whose values run to the next blank and would take the closing quote.
    for (auto const& marker : Markers)
    {
        if (marker.text.ends_with('=') &&
            redact_quoted_key(out, lower, marker.text.substr(0, marker.text.size() - 1)))
        {
            lower = ascii::to_lower(out);
        }
    }
    for (auto const& marker : Markers)
    {
        if (redact_marker(out, lower, marker))
        {
            lower = ascii::to_lower(out);
        }
    }
    return out;
}

namespace
{

constexpr std::array<std::string_view, 12> SecretWords = {"token",
                                                          "apikey",
                                                          "apisecret",
                                                          "password",
                                                          "authorization",
                                                          "accesskey",
                                                          "secretkey",
                                                          "cookie",
                                                          "credential",
                                                          "privatekey",
                                                          "sessionkey",
                                                          "signature"};
constexpr std::array<std::string_view, 9> SecretScrubTextKeys = {
    "url", "link", "detail", "message", "copytext", "actualurl", "requesturl", "downloadurl", "errormessage"};
constexpr std::array<std::string_view, 4> LogKeys = {
    "logs", "runtimelogs", "diagnosticlogs", "combinedlogtexts"};
constexpr std::array<std::string_view, 4> ExportScrubTextKeys = {
    "detail", "message", "copytext", "errormessage"};
constexpr std::array<std::string_view, 9> HiddenPathKeys = {hidden_keys::RepositoryRelativeVideoPath,
                                                            hidden_keys::RepositoryRelativeCoverPath,
                                                            hidden_keys::RepositoryOriginalVideoPath,
                                                            hidden_keys::RepositoryOriginalCoverPath,
                                                            hidden_keys::TranscriptTextPath,
                                                            hidden_keys::OcrSubtitleTextPath,
                                                            hidden_keys::OcrTranscriptSrtPath,
                                                            hidden_keys::SensevoiceSrtPath,
                                                            hidden_keys::WorkingDocumentSidecarPath};

template <std::size_t N>
[[nodiscard]] bool one_of(std::array<std::string_view, N> const& list, std::string_view value)
{
    return std::find(list.begin(), list.end(), value) != list.end();
}

[[nodiscard]] bool is_secret_key(std::string_view form)
{
    return std::any_of(SecretWords.begin(),
                       SecretWords.end(),
                       [&](std::string_view word) { return form.find(word) != std::string_view::npos; });
}

// The empty value of the value's own JSON kind; the key stays.
void empty_value(json::Value& value)
{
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

void sanitize_string_value(json::Value& value)
{
    value = sanitize_export_text(value.get_ref<std::string const&>());
}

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

void locate(std::filesystem::path const& root, std::optional<std::string>& field)
{
    if (field)
    {
        *field = package_local_locator(root, *field);
    }
}

void strip_document_bodies(state::TextMap& custom_field_values, json::Object& extra_fields)
{
    std::erase_if(custom_field_values,
                  [](auto const& entry) { return is_known_document_content_field(entry.first); });
    std::erase_if(extra_fields,
                  [](auto const& entry) { return is_known_document_content_field(entry.first); });
}

} // namespace

bool is_v21_candidate_state(state::AppState const& state)
{
    if (state.library_format_version != 2)
    {
        return false;
    }
    auto const found = state.library_package_extra_fields.find(hidden_keys::V21CandidateReadOnly);
    return found != state.library_package_extra_fields.end() && found->second.is_boolean() &&
           found->second.get<bool>();
}

void scrub_export_private_state(state::AppState& state)
{
    auto& settings = state.settings;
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

std::string package_local_locator(std::filesystem::path const& root, std::string_view value)
{
    auto const trimmed = state::trim(value);
    if (trimmed.empty() || trimmed.find("://") != std::string_view::npos || trimmed.starts_with("data:"))
    {
        return std::string(value);
    }
    auto const local = relink::normalize_local_path_input(trimmed);
    if (local.is_absolute())
    {
        if (auto rest = repository_relative_path(local, root))
        {
            return forward_slashes(url::utf8_lossy(rest->string()));
        }
        return std::string(value);
    }
    return forward_slashes(std::string(trimmed));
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
        if (auto found = extra_fields.find(std::string(key));
            found != extra_fields.end() && found->second.is_string())
        {
            found->second = package_local_locator(root, found->second.get_ref<std::string const&>());
        }
    }
}

namespace
{

void prepare_record_paths(state::VideoItem& video, std::filesystem::path const& root)
{
    locate(root, video.downloaded_video_path);
    locate(root, video.transcript_path);
    locate(root, video.ocr_transcript_path);
    locate(root, video.video_first_frame_path);
    locate(root, video.post_cover_path);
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

} // namespace

void prepare_library_package_paths(state::LibraryDatabase& database, std::filesystem::path const& root)
{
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

bool is_known_document_content_field(std::string_view key)
{
    return key == hidden_keys::OcrSubtitleText || key == hidden_keys::TranscriptRichHtml || key == hidden_keys::OcrTranscriptRichHtml ||
           key == hidden_keys::AiTranscriptApplyBackup || key == hidden_keys::CreativeTranscriptMarkdown ||
           key.starts_with(hidden_keys::CreativeTranscriptMarkdownPrefix) ||
           key.starts_with(hidden_keys::TranscriptFormatBackupCreativePrefix) ||
           key.starts_with(hidden_keys::AiTranscriptApplyBackupPrefix);
}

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

void scrub_export_sensitive_json_value(json::Value& value)
{
    scrub_sensitive_json_value(value);
    export_scrub_walk(value);
}

namespace
{

// scrub_export_sensitive_json_value as a member filter of the sorted writer, both walks in one rule:
// - a secret-like key empties its value (the second walk finds nothing left to change);
// - a link or message key sanitises a string value once, and a second time when the second walk
//   sanitises it too ("detail", "message", "copyText", "errorMessage"); other kinds are walked;
// - otherwise a log key empties its value (no log key is a link or message key);
// - anything else is walked.
struct ExportScrubFilter
{
    static constexpr std::uint8_t SanitizeOnce = 1;
    static constexpr std::uint8_t SanitizeTwice = 2;

    static json::MemberRule rule(std::string_view key)
    {
        std::string const form = compatibility::compare_form(key);
        if (is_secret_key(form))
        {
            return {json::MemberRule::Kind::Empty};
        }
        if (one_of(SecretScrubTextKeys, form))
        {
            return {json::MemberRule::Kind::Text,
                    one_of(ExportScrubTextKeys, form) ? SanitizeTwice : SanitizeOnce};
        }
        if (one_of(LogKeys, form))
        {
            return {json::MemberRule::Kind::Empty};
        }
        return {};
    }

    static std::string text(std::uint8_t rule, std::string_view value)
    {
        std::string out = sanitize_export_text(value);
        if (rule == SanitizeTwice)
        {
            out = sanitize_export_text(out);
        }
        return out;
    }
};

// About 2 KB per record and task in the pretty form; one reservation instead of regrowing.
[[nodiscard]] std::size_t expected_text_size(state::LibraryDatabase const& database)
{
    return 64 * 1024 +
           2048 * (database.videos.size() + database.download_task_history.size() +
                   database.deleted_task_history.size());
}

} // namespace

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
        return make_error(ErrorKind::Internal, error.what());
    }
}

namespace
{

// The working text; nothing when `bodies_set_aside_correctly` rejects the packaged records.
std::optional<Result<std::string>>
working_text(state::AppState const& state,
             WorkingTextOptions const& options,
             std::function<bool(state::LibraryDatabase const&)> const& bodies_set_aside_correctly);

// The package's own facts around a prepared database: name, time, purpose; the runtime log emptied.
void finish_package(state::MacDatabasePackage& package, std::string const& library_name, state::Clock const& clock);

// A packaged record's document bodies dropped, when the options drop them and its layout allows.
template <typename Record>
void drop_record_bodies(Record& record, WorkingTextOptions const& options)
{
    if (!options.drop_document_bodies || !options.rich_html_supported ||
        !options.rich_html_supported(record.custom_field_values, record.extra_fields))
    {
        return;
    }
    record.transcript_text.reset();
    if constexpr (std::is_same_v<Record, state::VideoItem>) // tasks keep no OCR text of their own
    {
        record.ocr_text.reset();
    }
    strip_document_bodies(record.custom_field_values, record.extra_fields);
}

// What library_database_text_in_place takes out of one record's maps and text fields: the map entries
// as nodes, so putting them back allocates nothing.
struct RecordBodies
{
    std::optional<std::string> transcript_text;
    std::optional<std::string> ocr_text;
    std::vector<state::TextMap::node_type> custom;
    std::vector<json::Object::node_type> extra;
};

template <typename Record>
void take_bodies(Record& record, RecordBodies& bodies)
{
    bodies.transcript_text = std::exchange(record.transcript_text, std::nullopt);
    if constexpr (std::is_same_v<Record, state::VideoItem>) // tasks keep no OCR text of their own
    {
        bodies.ocr_text = std::exchange(record.ocr_text, std::nullopt);
    }
    for (auto it = record.custom_field_values.begin(); it != record.custom_field_values.end();)
    {
        auto const next = std::next(it);
        if (is_known_document_content_field(it->first))
        {
            bodies.custom.push_back(record.custom_field_values.extract(it));
        }
        it = next;
    }
    for (auto it = record.extra_fields.begin(); it != record.extra_fields.end();)
    {
        auto const next = std::next(it);
        if (is_known_document_content_field(it->first))
        {
            bodies.extra.push_back(record.extra_fields.extract(it));
        }
        it = next;
    }
}

template <typename Record>
void put_bodies_back(Record& record, RecordBodies& bodies)
{
    record.transcript_text = std::move(bodies.transcript_text);
    if constexpr (std::is_same_v<Record, state::VideoItem>) // tasks keep no OCR text of their own
    {
        record.ocr_text = std::move(bodies.ocr_text);
    }
    for (auto& node : bodies.custom)
    {
        record.custom_field_values.insert(std::move(node));
    }
    for (auto& node : bodies.extra)
    {
        record.extra_fields.insert(std::move(node));
    }
}

// The bodies and the runtime log of a state, set aside until destroyed.
class BodiesAside
{
  public:
    BodiesAside(state::AppState& state, WorkingTextOptions const& options) : state_(state)
    {
        logs_ = std::move(state_.runtime_logs);
        state_.runtime_logs.clear();
        if (!options.drop_document_bodies || !options.rich_html_supported)
        {
            return;
        }
        auto const aside = [&](auto& records, auto& kept)
        {
            kept.resize(records.size());
            for (std::size_t i = 0; i < records.size(); ++i)
            {
                if (options.rich_html_supported(records[i].custom_field_values, records[i].extra_fields))
                {
                    kept[i].emplace();
                    take_bodies(records[i], *kept[i]);
                }
            }
        };
        aside(state_.videos, videos_);
        aside(state_.download_task_history, tasks_);
        aside(state_.deleted_task_history, deleted_);
    }
    BodiesAside(BodiesAside const&) = delete;
    BodiesAside& operator=(BodiesAside const&) = delete;
    ~BodiesAside()
    {
        state_.runtime_logs = std::move(logs_);
        auto const back = [](auto& records, auto& kept)
        {
            for (std::size_t i = 0; i < kept.size(); ++i)
            {
                if (kept[i])
                {
                    put_bodies_back(records[i], *kept[i]);
                }
            }
        };
        back(state_.videos, videos_);
        back(state_.download_task_history, tasks_);
        back(state_.deleted_task_history, deleted_);
    }

    // Whether the records the text drops bodies from are exactly the ones set aside.
    [[nodiscard]] bool matches(state::LibraryDatabase const& database, WorkingTextOptions const& options) const
    {
        if (!options.drop_document_bodies || !options.rich_html_supported)
        {
            return true;
        }
        auto const same = [&](auto const& records, auto const& kept)
        {
            if (records.size() != kept.size())
            {
                return false;
            }
            for (std::size_t i = 0; i < records.size(); ++i)
            {
                if (options.rich_html_supported(records[i].custom_field_values, records[i].extra_fields) !=
                    kept[i].has_value())
                {
                    return false;
                }
            }
            return true;
        };
        return same(database.videos, videos_) && same(database.download_task_history, tasks_) &&
               same(database.deleted_task_history, deleted_);
    }

  private:
    state::AppState& state_;
    std::vector<state::RuntimeLogEntry> logs_;
    std::vector<std::optional<RecordBodies>> videos_;
    std::vector<std::optional<RecordBodies>> tasks_;
    std::vector<std::optional<RecordBodies>> deleted_;
};

} // namespace

namespace
{

using RichHtmlTest = bool (*)(state::TextMap const&, json::Object const&);

struct KeptText
{
    std::uint64_t fingerprint = 0; // of the record the text was written from
    std::shared_ptr<std::string const> text; // shared with the working texts written with it
    // SHA-256 of `text` in hex, held in the entry itself: every save reads each entry's digest.
    std::array<char, 64> digest{};
    std::uint64_t used = 0; // the working text that last used it
};

using KeptTexts = std::unordered_map<uuid::Uuid, KeptText, uuid::Hash>;

} // namespace

struct RecordTexts::Kept
{
    Kept(std::size_t per_thread, std::uint64_t print_seed)
        : records_per_thread(std::max<std::size_t>(per_thread, 1)), seed(print_seed)
    {
    }

    std::size_t const records_per_thread;
    std::mutex mutex; // held while a working text uses the others
    std::uint64_t const seed;
    std::string root;
    RichHtmlTest rich_html_supported = nullptr;
    bool drop_bodies = false;
    std::uint64_t texts = 0;
    std::size_t rendered = 0;
    std::size_t used = 0; // entries the current text has used
    KeptTexts videos;
    // Active and deleted tasks alike: both lists package a task the same way.
    KeptTexts tasks;
    std::optional<std::string> digest;
    std::size_t last_size = 0; // of the last text's own text (between the record texts)
};

RecordTexts::RecordTexts(std::size_t records_per_thread, std::uint64_t seed)
    : kept_(std::make_unique<Kept>(records_per_thread, seed))
{
}
RecordTexts::~RecordTexts() = default;

std::size_t RecordTexts::last_rendered() const noexcept
{
    return kept_->rendered;
}

std::optional<std::string> RecordTexts::last_digest() const
{
    std::lock_guard const lock(kept_->mutex);
    return kept_->digest;
}

namespace
{

// The depth of a record in the package: the package, its "state", the list.
constexpr std::size_t RecordDepth = 3;

// One record packaged alone, exactly as the whole-state route packages it inside its list, and written
// at its depth so that its lines carry the indent they have there; the text starts at its own brace.
template <typename Record>
std::string render_record(Record record, std::filesystem::path const& root, WorkingTextOptions const& options)
{
    if constexpr (std::is_same_v<Record, state::DownloadTaskSnapshot>)
    {
        if (record.message)
        {
            record.message = sanitize_export_text(*record.message);
        }
    }
    prepare_record_paths(record, root);
    drop_record_bodies(record, options);
    std::string text;
    json::Writer writer(text, json::Style::Pretty);
    for (std::size_t i = 0; i < RecordDepth; ++i)
    {
        writer.begin_array();
    }
    json::write_sorted<ExportScrubFilter>(writer, record);
    return text.substr(text.find('{'));
}

[[nodiscard]] std::string sha256_of(std::string_view text)
{
    state::Sha256 hash;
    hash.update(text);
    return hash.hex_digest();
}

[[nodiscard]] std::array<char, 64> digest_of(std::string_view text)
{
    std::string const hex = sha256_of(text);
    std::array<char, 64> digest{};
    std::copy_n(hex.begin(), std::min(hex.size(), digest.size()), digest.begin());
    return digest;
}

template <typename Record>
[[nodiscard]] std::optional<std::size_t> place_in(Record const& record, SharedList<Record> const& list, std::size_t& next)
{
    // The writer goes through each list in order, so the record is the one after the last found.
    if (next < list.size() && &list[next] == &record)
    {
        return next++;
    }
    return std::nullopt;
}

// A record's fingerprint and the text kept under its id when the writing began (none: no text), with
// a reference to that text and its size taken on the lookup's thread: the writer, on one thread, then
// puts the text in without reaching its reference count (ten thousand memory reads a save).
struct Lookup
{
    std::uint64_t print = 0;
    KeptText* entry = nullptr;
    std::shared_ptr<std::string const> piece;
    std::size_t size = 0;
    // The record's text and its digest written ahead on a lookup thread, when no kept text matched.
    std::shared_ptr<std::string const> fresh;
    std::array<char, 64> fresh_digest{};
};

// The lookups of one record list, in its order.
struct ListLookups
{
    std::vector<Lookup> videos;
    std::vector<Lookup> tasks;
    std::vector<Lookup> deleted;
};

// Fingerprinting every record is most of the cost of a text that changes few of them, and the records
// are independent: large libraries share them among a few threads (parallel_runs).

// `prints`: the records' fingerprints under `seed` when the save had them (none: printed here).
template <typename Record>
void look_up(SharedList<Record> const& records,
             std::uint64_t const* prints,
             KeptTexts& texts,
             std::uint64_t seed,
             std::vector<Lookup>& out,
             std::size_t begin,
             std::size_t end)
{
    for (std::size_t i = begin; i < end; ++i)
    {
        auto const found = texts.find(records[i].id);
        auto& lookup = out[i];
        lookup.print = prints != nullptr ? prints[i] : item_print(records, i, seed);
        if (found != texts.end())
        {
            lookup.entry = &found->second;
            if (found->second.fingerprint == lookup.print && found->second.text != nullptr)
            {
                lookup.piece = found->second.text;
                lookup.size = lookup.piece->size();
            }
        }
    }
}

// Fingerprints and kept texts of every record of the three lists. The threads only read the records
// and the kept texts (nothing changes them meanwhile) and each writes its own run of the lookups.
// `prints`: the save's prints of these lists, when usable under the kept texts' seed.
[[nodiscard]] ListLookups
look_up_all(state::LibraryDatabase const& database, RecordTexts::Kept& kept, RecordPrints const* prints)
{
    ListLookups lookups;
    lookups.videos.resize(database.videos.size());
    lookups.tasks.resize(database.download_task_history.size());
    lookups.deleted.resize(database.deleted_task_history.size());
    std::size_t const videos = database.videos.size();
    std::size_t const live = videos + database.download_task_history.size();
    std::size_t const total = live + database.deleted_task_history.size();
    // One run of the three lists taken as one sequence: videos, live tasks, deleted tasks.
    auto const run = [&](std::size_t begin, std::size_t end)
    {
        auto const part = [&](auto const& records,
                              std::uint64_t const* printed,
                              KeptTexts& texts,
                              std::vector<Lookup>& out,
                              std::size_t first)
        {
            std::size_t const from = std::clamp(begin, first, first + records.size()) - first;
            std::size_t const to = std::clamp(end, first, first + records.size()) - first;
            look_up(records, printed, texts, kept.seed, out, from, to);
        };
        std::uint64_t const* const video_prints = prints != nullptr ? prints->videos.data() : nullptr;
        std::uint64_t const* const task_prints = prints != nullptr ? prints->tasks.data() : nullptr;
        part(database.videos, video_prints, kept.videos, lookups.videos, 0);
        part(database.download_task_history, task_prints, kept.tasks, lookups.tasks, videos);
        part(database.deleted_task_history,
             task_prints != nullptr ? task_prints + database.download_task_history.size() : nullptr,
             kept.tasks,
             lookups.deleted,
             live);
    };
    parallel_runs::for_each_run(total,
                                kept.records_per_thread,
                                "lib-text",
                                [&run](std::size_t begin, std::size_t end, unsigned) { run(begin, end); });
    return lookups;
}

// A record's text takes about thirty times as long to write as to look up: the texts no kept one
// matches (every record after a restart), once there are a few dozen, are written ahead on a few
// threads, each into its own lookup, so that the writer only puts them in. A text that cannot be
// written ahead is left to the writer, which meets the same failure where it would have without this.
void write_ahead(state::LibraryDatabase const& database,
                 ListLookups& lookups,
                 std::filesystem::path const& root,
                 WorkingTextOptions const& options,
                 std::size_t records_per_thread)
{
    std::size_t const per_thread = std::max<std::size_t>(records_per_thread / 32, 1);
    auto const missing = [](Lookup const& lookup)
    { return lookup.entry == nullptr || lookup.entry->fingerprint != lookup.print || lookup.entry->text == nullptr; };
    auto const ahead = [&](auto const& records, std::vector<Lookup>& out)
    {
        std::vector<std::size_t> places;
        for (std::size_t i = 0; i < out.size(); ++i)
        {
            if (missing(out[i]))
            {
                places.push_back(i);
            }
        }
        if (places.size() < 2 * per_thread)
        {
            return;
        }
        parallel_runs::for_each_run(places.size(),
                                    per_thread,
                                    "lib-render",
                                    [&](std::size_t begin, std::size_t end, unsigned)
                                    {
                                        for (std::size_t k = begin; k < end; ++k)
                                        {
                                            auto& lookup = out[places[k]];
                                            try
                                            {
                                                auto text = kept_piece(render_record(records[places[k]], root, options));
                                                lookup.fresh_digest = digest_of(*text);
                                                lookup.fresh = std::move(text);
                                            }
                                            catch (...)
                                            {
                                                lookup.fresh.reset();
                                            }
                                        }
                                    });
    };
    ahead(database.videos, lookups.videos);
    ahead(database.download_task_history, lookups.tasks);
    ahead(database.deleted_task_history, lookups.deleted);
}

// The one working text being written on this thread with kept record texts.
struct KeptWriting
{
    RecordTexts::Kept& kept;
    std::filesystem::path const& root;
    WorkingTextOptions const& options;
    state::LibraryDatabase const& database; // whose record lists take kept texts
    ListLookups& lookups;                   // of the database's lists (their pieces are taken)
    PiecedText& out;                        // the writer appends to its own text
    // Where each record text went in the own text of `out` and its digest, 64 characters each.
    std::vector<std::size_t>& places;
    std::string& digests;
    // Where the next record of each list is expected.
    mutable std::size_t next_video = 0;
    mutable std::size_t next_task = 0;
    mutable std::size_t next_deleted = 0;

    template <typename Record>
    bool write(json::Writer& writer, Record const& record, KeptTexts& texts) const
    {
        Lookup* lookup = nullptr;
        if constexpr (std::is_same_v<Record, state::VideoItem>)
        {
            auto const at = place_in(record, database.videos, next_video);
            if (!at)
            {
                return false;
            }
            lookup = &lookups.videos[*at];
        }
        else if (auto const live = place_in(record, database.download_task_history, next_task))
        {
            lookup = &lookups.tasks[*live];
        }
        else if (auto const deleted = place_in(record, database.deleted_task_history, next_deleted))
        {
            lookup = &lookups.deleted[*deleted];
        }
        else
        {
            return false;
        }
        // An earlier record of this text with the same id may have added or replaced the entry since the
        // lookup: the fingerprint is compared with the entry as it is now.
        KeptText* entry = lookup->entry;
        bool added = false;
        if (entry == nullptr)
        {
            auto const [found, inserted] = texts.try_emplace(record.id);
            entry = &found->second;
            added = inserted;
        }
        if (added || entry->fingerprint != lookup->print)
        {
            // Made before the entry changes, so that a failure leaves no text beside a fingerprint it
            // was not made from.
            auto text = std::move(lookup->fresh);
            std::array<char, 64> digest = lookup->fresh_digest;
            if (text == nullptr)
            {
                text = kept_piece(render_record(record, root, options));
                digest = digest_of(*text);
            }
            // Still counted as used when a record of this text with the same id used it already.
            *entry = KeptText{lookup->print, std::move(text), digest, entry->used};
            ++kept.rendered;
        }
        if (entry->used != kept.texts)
        {
            entry->used = kept.texts;
            ++kept.used;
        }
        // The writer puts the separator and indent in front of a value; the kept text takes the place
        // of the placeholder value written after them.
        constexpr std::string_view Placeholder = "null";
        writer.null();
        auto& own = out.own();
        own.resize(own.size() - Placeholder.size());
        places.push_back(own.size());
        if (lookup->piece != nullptr && lookup->piece == entry->text)
        {
            out.append_piece(std::move(lookup->piece), lookup->size);
        }
        else
        {
            out.append_piece(entry->text);
        }
        digests.append(entry->digest.data(), entry->digest.size());
        return true;
    }
};

thread_local KeptWriting const* active_kept_writing = nullptr;

struct KeptTextFilter : ExportScrubFilter
{
    static bool write_element(json::Writer& writer, state::VideoItem const& record)
    {
        return active_kept_writing != nullptr &&
               active_kept_writing->write(writer, record, active_kept_writing->kept.videos);
    }
    static bool write_element(json::Writer& writer, state::DownloadTaskSnapshot const& record)
    {
        return active_kept_writing != nullptr &&
               active_kept_writing->write(writer, record, active_kept_writing->kept.tasks);
    }
};

// SHA-256 over the own text between the record texts, each stretch after its length, and the record
// texts' own digests in their places (`places`: offsets in the own text): equal digests mean equal
// texts, and no record text is hashed again.
[[nodiscard]] std::string
text_digest(std::string_view own, std::vector<std::size_t> const& places, std::string_view digests)
{
    state::Sha256 hash;
    std::size_t at = 0;
    auto const stretch = [&](std::size_t end)
    {
        hash.update(std::to_string(end - at));
        hash.update(":");
        hash.update(own.substr(at, end - at));
        at = end;
    };
    for (std::size_t i = 0; i < places.size(); ++i)
    {
        stretch(places[i]);
        hash.update(digests.substr(i * 64, 64));
    }
    stretch(own.size());
    return hash.hex_digest();
}

// The working text of a state with an open library, records taken from the kept texts where their
// fingerprints are unchanged. The record lists and the runtime log are lent to the package while it is
// written and are back in `state` when this returns, however it returns.
Result<PiecedText> working_text_with_kept(state::AppState& state, WorkingTextOptions const& options)
{
    auto& kept = options.record_texts->kept();
    std::lock_guard const lock(kept.mutex);
    kept.digest.reset();
    std::filesystem::path const root = state.active_library->root_path;
    bool const drop_bodies = options.drop_document_bodies && options.rich_html_supported;
    RichHtmlTest const rich_html_supported =
        drop_bodies ? *options.rich_html_supported.target<RichHtmlTest>() : nullptr;
    if (kept.root != root.native() || kept.drop_bodies != drop_bodies ||
        kept.rich_html_supported != rich_html_supported)
    {
        kept.videos.clear();
        kept.tasks.clear();
        kept.root = root.native();
        kept.drop_bodies = drop_bodies;
        kept.rich_html_supported = rich_html_supported;
    }
    ++kept.texts;
    kept.rendered = 0;
    kept.used = 0;
    state::Clock const& clock = options.clock ? *options.clock : state::system_clock();
    std::string const library_name = state.active_library->display_name;
    // Taken while the lists are still the state's, to check them against.
    RecordPrints const* const usable_prints =
        options.record_prints != nullptr && options.record_prints->usable_for(state, kept.seed) ? options.record_prints
                                                                                                 : nullptr;

    struct Lent
    {
        state::AppState& state;
        state::VideoList videos;
        state::TaskList tasks;
        state::TaskList deleted;
        std::vector<state::RuntimeLogEntry> logs;
        explicit Lent(state::AppState& s)
            : state(s),
              videos(std::move(s.videos)),
              tasks(std::move(s.download_task_history)),
              deleted(std::move(s.deleted_task_history)),
              logs(std::move(s.runtime_logs))
        {
            s.videos.clear();
            s.download_task_history.clear();
            s.deleted_task_history.clear();
            s.runtime_logs.clear();
        }
        Lent(Lent const&) = delete;
        Lent& operator=(Lent const&) = delete;
        ~Lent()
        {
            state.videos = std::move(videos);
            state.download_task_history = std::move(tasks);
            state.deleted_task_history = std::move(deleted);
            state.runtime_logs = std::move(logs);
        }
    } lent(state);

    state::MacDatabasePackage package;
    {
        // What is left of the state without its records and log is small: the settings, the archive.
        state::AppState copy = state;
        scrub_export_private_state(copy);
        package.state = state::LibraryDatabase::from(std::move(copy), clock);
    }
    prepare_library_package_paths(package.state, root);
    finish_package(package, library_name, clock);
    // The records as the state holds them: each is packaged on its own when its text is written.
    package.state.videos = std::move(lent.videos);
    package.state.download_task_history = std::move(lent.tasks);
    package.state.deleted_task_history = std::move(lent.deleted);
    struct Return
    {
        Lent& lent;
        state::LibraryDatabase& database;
        ~Return()
        {
            lent.videos = std::move(database.videos);
            lent.tasks = std::move(database.download_task_history);
            lent.deleted = std::move(database.deleted_task_history);
        }
    } const back{lent, package.state};
    PiecedText text;
    std::vector<std::size_t> places;
    std::string digests;
    std::size_t const records = package.state.videos.size() + package.state.download_task_history.size() +
                                package.state.deleted_task_history.size();
    places.reserve(records);
    digests.reserve(records * 64);
    ListLookups lookups;
    KeptWriting const writing{kept, root, options, package.state, lookups, text, places, digests};
    auto const previous = std::exchange(active_kept_writing, &writing);
    try
    {
        lookups = look_up_all(package.state, kept, usable_prints);
        write_ahead(package.state, lookups, root, options, kept.records_per_thread);
        // The own text is what lies between the records: the last one's size with room for a few more.
        text.own().reserve(kept.last_size + kept.last_size / 16 + 4096);
        json::Writer writer(text.own(), json::Style::Pretty);
        json::write_sorted<KeptTextFilter>(writer, package);
        kept.last_size = text.own().size();
        kept.digest = text_digest(text.own(), places, digests);
    }
    catch (std::exception const& error)
    {
        active_kept_writing = previous;
        kept.videos.clear();
        kept.tasks.clear();
        kept.digest.reset();
        return make_error(ErrorKind::Internal, error.what());
    }
    active_kept_writing = previous;
    // Usually every kept text was used again: no need to visit them all to find none to let go.
    if (kept.used != kept.videos.size() + kept.tasks.size())
    {
        std::erase_if(kept.videos, [&](auto const& entry) { return entry.second.used != kept.texts; });
        std::erase_if(kept.tasks, [&](auto const& entry) { return entry.second.used != kept.texts; });
    }
    return text;
}

} // namespace

Result<std::string> library_database_text_in_place(state::AppState& state, WorkingTextOptions const& options)
{
    auto text = library_database_pieces_in_place(state, options);
    if (!text)
    {
        return std::move(text).error();
    }
    if (text->size() == text->own().size())
    {
        return std::move(text->own());
    }
    return text->joined();
}

Result<PiecedText> library_database_pieces_in_place(state::AppState& state, WorkingTextOptions const& options)
{
    if (!is_v21_candidate_state(state) && state.active_library && options.record_texts != nullptr)
    {
        // A layout test that is not a plain function may answer differently another time: no kept texts.
        if (!options.drop_document_bodies || !options.rich_html_supported ||
            options.rich_html_supported.target<RichHtmlTest>() != nullptr)
        {
            return working_text_with_kept(state, options);
        }
        std::lock_guard const lock(options.record_texts->kept().mutex);
        options.record_texts->kept().digest.reset();
    }
    auto const whole = [](Result<std::string> text) -> Result<PiecedText>
    {
        if (!text)
        {
            return std::move(text).error();
        }
        return PiecedText(std::move(*text));
    };
    if (is_v21_candidate_state(state) || !state.active_library)
    {
        return whole(library_database_text(state, options));
    }
    std::optional<Result<std::string>> text;
    {
        BodiesAside const aside(state, options);
        text = working_text(
            state, options, [&](state::LibraryDatabase const& database) { return aside.matches(database, options); });
    }
    if (!text)
    {
        // The layout check read a record differently once its paths were packaged: take the plain way.
        return whole(library_database_text(state, options));
    }
    return whole(std::move(*text));
}

Result<std::string> library_database_text(state::AppState const& state, WorkingTextOptions const& options)
{
    return *working_text(state, options, {});
}

namespace
{

std::optional<Result<std::string>>
working_text(state::AppState const& state,
             WorkingTextOptions const& options,
             std::function<bool(state::LibraryDatabase const&)> const& bodies_set_aside_correctly)
{
    if (is_v21_candidate_state(state))
    {
        return make_error(ErrorKind::Invalid, std::string(V21CandidateSaveRefusedText));
    }
    if (!state.active_library)
    {
        return make_error(ErrorKind::Invalid, std::string(NoOpenLibraryText));
    }
    state::Clock const& clock = options.clock ? *options.clock : state::system_clock();
    std::filesystem::path const root = state.active_library->root_path;
    std::string const library_name = state.active_library->display_name;

    // The one copy of the state: scrubbed, then moved into the document.
    state::AppState copy = state;
    scrub_export_private_state(copy);
    state::MacDatabasePackage package;
    package.state = state::LibraryDatabase::from(std::move(copy), clock);
    auto& database = package.state;
    prepare_library_package_paths(database, root);
    for (auto& video : database.videos)
    {
        drop_record_bodies(video, options);
    }
    for (auto* list : {&database.download_task_history, &database.deleted_task_history})
    {
        for (auto& task : *list)
        {
            drop_record_bodies(task, options);
        }
    }
    if (bodies_set_aside_correctly && !bodies_set_aside_correctly(database))
    {
        return std::nullopt;
    }
    finish_package(package, library_name, clock);
    return sanitized_export_package_text(package);
}

void finish_package(state::MacDatabasePackage& package, std::string const& library_name, state::Clock const& clock)
{
    auto& database = package.state;
    database.runtime_logs.clear();
    package.format_version = std::max<std::uint32_t>(1, database.package_format_version);
    package.app_version = database.package_app_version;
    package.database_name = state::is_blank(database.settings.database_display_name)
                                ? library_name
                                : database.settings.database_display_name;
    package.exported_at = state::now_text(clock);
    package.package_purpose = std::string(state::WorkingLibraryPurpose);
    package.embedded_content = state::working_library_embedded_content();
    package.extra_fields = database.package_extra_fields;
}

} // namespace

} // namespace repository::export_
