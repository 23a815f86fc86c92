#define MOVUNA_TRANSCRIPT_INTERNAL
#include "repository/transcript_p.hpp"

namespace repository::transcript
{

// ---------------------------------------------------------------------------------------------------
// Transcript storage migration

namespace
{

constexpr std::string_view SchemaKey = hidden_keys::TranscriptStorageSchema;
constexpr std::string_view SourceKey = hidden_keys::TranscriptSource;
constexpr std::string_view SpeechHtmlKey = hidden_keys::TranscriptRichHtml;
constexpr std::string_view OcrHtmlKey = hidden_keys::OcrTranscriptRichHtml;
constexpr std::string_view OldOcrPathKeys[] = {hidden_keys::OcrTranscriptTextPath,
                                               hidden_keys::OcrTranscriptSrtPath,
                                               hidden_keys::OcrSubtitleSrtPath,
                                               hidden_keys::OcrSubtitlePath,
                                               hidden_keys::OcrTranscriptPath};
constexpr std::string_view V21CandidateKey = hidden_keys::V21CandidateReadOnly;

// migration_field's rule on any pair of maps: read in place, since a task's unknown keys may hold a
// whole record (a trash entry's) that a copy per key would duplicate.
template <typename Customs, typename Extras>
[[nodiscard]] std::optional<std::string> field_of(Customs const& customs, Extras const& extras, std::string_view key)
{
    if (auto const it = customs.find(key); it != customs.end())
    {
        return state::is_blank(it->second) ? std::nullopt : std::optional<std::string>(it->second);
    }
    if (auto const it = extras.find(key); it != extras.end() && it->second.is_string())
    {
        auto const& text = it->second.template get_ref<std::string const&>();
        return state::is_blank(text) ? std::nullopt : std::optional<std::string>(text);
    }
    return std::nullopt;
}

[[nodiscard]] std::optional<std::string> task_key_value(state::DownloadTaskSnapshot const& task,
                                                        std::string_view key)
{
    return field_of(task.custom_field_values, task.extra_fields, key);
}

[[nodiscard]] bool non_blank(std::optional<std::string> const& text)
{
    return text && !state::is_blank(*text);
}

void erase_everywhere(TranscriptStorageMigrationRecord& record, std::string_view key)
{
    if (auto const it = record.custom_field_values.find(key); it != record.custom_field_values.end())
    {
        record.custom_field_values.erase(it);
    }
    if (auto const it = record.extra_fields.find(key); it != record.extra_fields.end())
    {
        record.extra_fields.erase(it);
    }
}

template <typename Map>
void erase_key(Map& map, std::string_view key)
{
    if (auto const it = map.find(key); it != map.end())
    {
        map.erase(it);
    }
}

[[nodiscard]] std::string documents_text_name(std::string_view owner, TextKind kind)
{
    return std::string(owner) + "." + kind_text(kind) + ".txt";
}

// Writes only inside the material folder; a target elsewhere reports "not written" without error.
[[nodiscard]] Result<bool> write_inside(fs::path const& root,
                                        fs::path const& path,
                                        std::string_view text,
                                        std::string_view label,
                                        bool& written_here)
{
    written_here = false;
    if (!resolves_inside(material_folder(root), path))
    {
        return false;
    }
    written_here = true;
    return write_migration_sidecar(root, path, text, label);
}

// The files beside a video before any claim, with their claim keys: the part of migration_files that
// depends on the video alone (a layout prepares every record's on a few threads).
struct PreparedFiles
{
    MigrationFiles files;
    std::string speech_key;
    std::string ocr_key;
};

[[nodiscard]] PreparedFiles prepare_migration_files(fs::path const& root, std::optional<std::string> const& video_path)
{
    PreparedFiles prepared;
    if (!non_blank(video_path))
    {
        return prepared;
    }
    auto& files = prepared.files;
    fs::path const path(*video_path);
    files.video = path.is_absolute() ? path : root / path;
    fs::path speech = *files.video;
    speech.replace_extension("txt");
    files.speech_file = speech;
    files.ocr_file = ocr_sidecar_path(*files.video);
    prepared.speech_key = MigrationClaims::key_of(*files.speech_file);
    prepared.ocr_key = MigrationClaims::key_of(*files.ocr_file);
    return prepared;
}

// The prepared files claimed for `owner` in order: a file another record holds gives way to one of the
// owner's own in the documents folder.
[[nodiscard]] MigrationFiles
claim_migration_files(fs::path const& root, PreparedFiles prepared, MigrationClaims* claims, std::string_view owner)
{
    auto& files = prepared.files;
    if (files.video && claims != nullptr && !owner.empty())
    {
        if (!claims->take_key(std::move(prepared.speech_key), owner))
        {
            files.speech_file = working_document_sidecar_dir(root) / documents_text_name(owner, TextKind::Speech);
        }
        if (!claims->take_key(std::move(prepared.ocr_key), owner))
        {
            files.ocr_file = working_document_sidecar_dir(root) / documents_text_name(owner, TextKind::Ocr);
        }
    }
    return std::move(files);
}

[[nodiscard]] MigrationFiles migration_files(fs::path const& root,
                                            std::optional<std::string> const& video_path,
                                            MigrationClaims* claims,
                                            std::string_view owner)
{
    return claim_migration_files(root, prepare_migration_files(root, video_path), claims, owner);
}

} // namespace

TranscriptStorageMigrationRecord video_migration_record(state::VideoItem const& video)
{
    return TranscriptStorageMigrationRecord{video.downloaded_video_path,
                                            video.transcript_text,
                                            video.ocr_text,
                                            video.transcript_path,
                                            video.ocr_transcript_path,
                                            video.transcript_source,
                                            video.custom_field_values,
                                            video.extra_fields};
}

namespace
{

// The whole record a trash entry keeps under its unknown keys: no migration step reads or writes it
// (they read and remove named keys only), so a task's working copy may leave it aside.
constexpr std::string_view StoredRecordKey = hidden_keys::DeletedVideoItem;

// The task's migration record with `extra` for its unknown keys.
[[nodiscard]] TranscriptStorageMigrationRecord task_migration_record_with(state::DownloadTaskSnapshot const& task,
                                                                          json::Object extra)
{
    std::optional<std::string> ocr_path = task_key_value(task, OcrTextPathKey);
    for (auto const key : OldOcrPathKeys)
    {
        if (ocr_path)
        {
            break;
        }
        ocr_path = task_key_value(task, key);
    }
    return TranscriptStorageMigrationRecord{task.downloaded_video_path,
                                            task.transcript_text,
                                            task_key_value(task, OcrSubtitleTextKey),
                                            task_key_value(task, TranscriptTextPathKey),
                                            ocr_path,
                                            task_key_value(task, SourceKey),
                                            task.custom_field_values,
                                            std::move(extra)};
}

// task_migration_record without the unknown key `aside`.
[[nodiscard]] TranscriptStorageMigrationRecord
task_migration_record_leaving_aside(state::DownloadTaskSnapshot const& task, std::string_view aside)
{
    json::Object extra;
    for (auto const& [key, value] : task.extra_fields)
    {
        if (key != aside)
        {
            extra.emplace_hint(extra.end(), key, value);
        }
    }
    return task_migration_record_with(task, std::move(extra));
}

} // namespace

TranscriptStorageMigrationRecord task_migration_record(state::DownloadTaskSnapshot const& task)
{
    return task_migration_record_with(task, task.extra_fields);
}

bool supported_transcript_source(std::string_view source)
{
    for (auto const allowed :
         {"", "speech", "manual", "ocr", "creative", "ocrSubtitle", "srtSubtitle", "transcription"})
    {
        if (source == allowed)
        {
            return true;
        }
    }
    return false;
}

std::optional<std::string> migration_field(TranscriptStorageMigrationRecord const& record,
                                           std::string_view key)
{
    return field_of(record.custom_field_values, record.extra_fields, key);
}

fs::path resolve_migration_path(fs::path const& root, std::string_view text)
{
    return resolve_stored(root, text);
}

std::string read_migration_text(fs::path const& path)
{
    // Most of these files do not exist; a failure needs no error text.
    int failed = 0;
    auto content = fs_utils::read_whole_file(path, failed, fs_utils::TextReadCap);
    if (!content || !state::is_valid_utf8(*content))
    {
        return {};
    }
    return std::string(state::trim(*content));
}

Result<bool> write_migration_sidecar(fs::path const& root,
                                     fs::path const& path,
                                     std::string_view text,
                                     std::string_view label)
{
    auto const trimmed = state::trim(text);
    if (read_migration_text(path) == trimmed)
    {
        return false;
    }
    if (auto written = fs_utils::library_write_text(root, path, text); !written)
    {
        return make_error(written.error().kind,
                          "迁移" + std::string(label) + "失败（" + path_text(path) + "）：" +
                              written.error().message);
    }
    return true;
}

bool transcript_record_is_migratable(TranscriptStorageMigrationRecord const& record)
{
    if (!rich_text::transcript_rich_html_normalization_is_supported(record.custom_field_values,
                                                                    record.extra_fields))
    {
        return false;
    }
    auto const schema = migration_field(record, SchemaKey);
    if (schema && *schema != CurrentStorageSchema && *schema != DualPlainTextSchema)
    {
        return false;
    }
    if (!supported_transcript_source(migration_field(record, SourceKey).value_or(std::string())))
    {
        return false;
    }
    return !record.transcript_source || supported_transcript_source(state::trim(*record.transcript_source));
}

namespace
{

// Whether lexically_normal() gives `text` back: an absolute path without empty, "." or ".." parts and
// without a closing separator (the usual case, asked for every record's files on every new layout).
[[nodiscard]] bool already_lexically_normal(std::string_view text)
{
    if (text.empty() || text.front() != '/')
    {
        return false;
    }
    if (text.size() == 1)
    {
        return true;
    }
    std::size_t begin = 1;
    while (begin <= text.size())
    {
        auto const end = std::min(text.find('/', begin), text.size());
        auto const part = text.substr(begin, end - begin);
        if (part.empty() || part == "." || part == "..")
        {
            return false;
        }
        begin = end + 1;
    }
    return true;
}

} // namespace

std::string MigrationClaims::key_of(fs::path const& path)
{
    return path_text(already_lexically_normal(path.native()) ? path : path.lexically_normal());
}

bool MigrationClaims::take(fs::path const& path, std::string_view owner)
{
    return take_key(key_of(path), owner);
}

bool MigrationClaims::take_key(std::string key, std::string_view owner)
{
    auto const [it, inserted] = owners_.try_emplace(std::move(key), owner);
    if (inserted && added_ != nullptr)
    {
        added_->push_back(it->first);
    }
    bool const taken = inserted || it->second == owner;
    if (!taken && added_ == nullptr)
    {
        refused_.insert(it->first);
    }
    return taken;
}

bool MigrationClaims::release_owners(std::unordered_set<std::string> const& owners)
{
    std::vector<std::unordered_map<std::string, std::string>::const_iterator> held;
    for (auto it = owners_.cbegin(); it != owners_.cend(); ++it)
    {
        if (owners.contains(it->second))
        {
            if (refused_.contains(it->first))
            {
                return false;
            }
            held.push_back(it);
        }
    }
    for (auto const it : held)
    {
        owners_.erase(it);
    }
    return true;
}

void MigrationClaims::forget(std::vector<std::string> const& keys)
{
    for (auto const& key : keys)
    {
        owners_.erase(key);
    }
}

namespace
{

// migrate_transcript_record with the record's files already chosen (and claimed) by the caller.
// `known`: what this pass has just learnt of the files it reads first (stat answers, nothing written
// since): a file known to be absent reads as empty without being opened again.
[[nodiscard]] Result<bool> migrate_with_files(fs::path const& root,
                                              TranscriptStorageMigrationRecord& record,
                                              MigrationFiles const& files,
                                              std::vector<FileFact> const* known = nullptr)
{
    auto const read_text = [known](fs::path const& path)
    {
        if (known != nullptr &&
            std::any_of(known->begin(),
                        known->end(),
                        [&](FileFact const& fact) { return !fact.answer && !fact.regular && fact.path == path.native(); }))
        {
            return std::string();
        }
        return read_migration_text(path);
    };
    if (!transcript_record_is_migratable(record))
    {
        return false;
    }
    auto const before = record;
    bool files_changed = false;

    auto const schema = migration_field(record, SchemaKey).value_or(std::string());
    auto const source =
        migration_field(record, SourceKey).value_or(record.transcript_source.value_or(std::string()));
    bool const ocr_era =
        schema != CurrentStorageSchema && schema != DualPlainTextSchema && source == "ocrSubtitle";

    auto const& [video, speech_file, ocr_file] = files;

    auto const recorded_speech_text = non_blank(record.transcript_path)
                                          ? record.transcript_path
                                          : migration_field(record, TranscriptTextPathKey);
    std::string speech_text = speech_file ? read_text(*speech_file) : std::string();
    if (speech_text.empty() && recorded_speech_text)
    {
        speech_text = read_text(resolve_migration_path(root, *recorded_speech_text));
    }

    auto const inline_ocr_source = migration_field(record, OcrSubtitleTextKey);
    std::string const inline_ocr(
        state::trim(inline_ocr_source ? *inline_ocr_source : record.ocr_text.value_or(std::string())));

    std::optional<fs::path> recorded_ocr;
    if (non_blank(record.ocr_transcript_path))
    {
        recorded_ocr = resolve_migration_path(root, *record.ocr_transcript_path);
    }
    else
    {
        auto text = migration_field(record, OcrTextPathKey);
        for (auto const key : OldOcrPathKeys)
        {
            if (text)
            {
                break;
            }
            text = migration_field(record, key);
        }
        if (text)
        {
            recorded_ocr = resolve_migration_path(root, *text);
        }
    }
    std::string ocr_file_text = recorded_ocr ? read_text(*recorded_ocr) : std::string();
    if (ocr_file_text.empty() && ocr_file)
    {
        ocr_file_text = read_text(*ocr_file);
    }

    std::string ocr_text;
    if (!inline_ocr.empty())
    {
        ocr_text = inline_ocr;
    }
    else if (!ocr_file_text.empty())
    {
        ocr_text = ocr_file_text;
    }
    else if (ocr_era)
    {
        std::string const transcript(state::trim(record.transcript_text.value_or(std::string())));
        ocr_text = transcript.empty() ? speech_text : transcript;
    }

    bool duplicate_speech = false;
    if (ocr_era)
    {
        duplicate_speech = !speech_text.empty() && speech_text == ocr_text;
        record.transcript_text =
            speech_text.empty() || duplicate_speech ? std::nullopt : std::optional<std::string>(speech_text);
        record.transcript_path = record.transcript_text && speech_file
                                     ? std::optional<std::string>(path_text(*speech_file))
                                     : std::nullopt;
        if (!record.transcript_text)
        {
            erase_everywhere(record, TranscriptTextPathKey);
        }
    }

    auto const speech_html = ocr_era ? std::nullopt : migration_field(record, SpeechHtmlKey);
    auto ocr_html = migration_field(record, OcrHtmlKey);
    if (!ocr_html && ocr_era)
    {
        ocr_html = migration_field(record, SpeechHtmlKey);
    }
    if (speech_html)
    {
        auto const fallback = non_blank(record.transcript_text) ? *record.transcript_text : speech_text;
        record.transcript_text =
            legacy_transcript_html::legacy_transcript_html_to_markdown(*speech_html, fallback);
    }
    if (ocr_html)
    {
        ocr_text = legacy_transcript_html::legacy_transcript_html_to_markdown(*ocr_html, ocr_text);
    }

    if (!ocr_file)
    {
        if (recorded_ocr)
        {
            record.ocr_transcript_path = path_text(*recorded_ocr);
        }
    }
    else if (!state::is_blank(ocr_text))
    {
        bool inside = false;
        auto written = write_inside(root, *ocr_file, ocr_text, MigrationOcrLabel, inside);
        if (!written)
        {
            return std::move(written).error();
        }
        files_changed = files_changed || *written;
        if (inside)
        {
            record.ocr_transcript_path = path_text(*ocr_file);
        }
    }
    if (speech_html && speech_file && non_blank(record.transcript_text))
    {
        bool inside = false;
        auto written =
            write_inside(root, *speech_file, *record.transcript_text, MigrationSpeechLabel, inside);
        if (!written)
        {
            return std::move(written).error();
        }
        files_changed = files_changed || *written;
        if (inside)
        {
            record.transcript_path = path_text(*speech_file);
        }
    }
    if (ocr_era && duplicate_speech && speech_file && ocr_file &&
        read_migration_text(*ocr_file) == state::trim(ocr_text) && is_plain_file(*speech_file) &&
        resolves_inside(material_folder(root), *speech_file))
    {
        if (fs_utils::library_remove_file(root, *speech_file))
        {
            files_changed = true;
        }
    }

    record.ocr_text = state::is_blank(ocr_text) ? std::nullopt : std::optional<std::string>(ocr_text);
    if (record.ocr_text)
    {
        record.custom_field_values.insert_or_assign(std::string(OcrSubtitleTextKey), *record.ocr_text);
        if (record.ocr_transcript_path)
        {
            record.custom_field_values.insert_or_assign(std::string(OcrTextPathKey),
                                                        *record.ocr_transcript_path);
        }
    }
    if (record.transcript_path)
    {
        record.custom_field_values.insert_or_assign(std::string(TranscriptTextPathKey),
                                                    *record.transcript_path);
    }
    erase_everywhere(record, SpeechHtmlKey);
    erase_everywhere(record, OcrHtmlKey);
    for (auto const key : OldOcrPathKeys)
    {
        erase_everywhere(record, key);
    }
    record.custom_field_values.insert_or_assign(std::string(SchemaKey), std::string(CurrentStorageSchema));
    erase_key(record.extra_fields, SchemaKey);

    if (!migration_field(record, SourceKey))
    {
        std::optional<std::string> chosen;
        if (non_blank(record.transcript_text))
        {
            chosen = "speech";
        }
        else if (record.ocr_text)
        {
            chosen = "ocrSubtitle";
        }
        if (chosen)
        {
            record.custom_field_values.insert_or_assign(std::string(SourceKey), *chosen);
            record.transcript_source = chosen;
        }
    }
    return files_changed || record != before;
}

} // namespace

Result<bool> migrate_transcript_record(fs::path const& root,
                                       TranscriptStorageMigrationRecord& record,
                                       MigrationClaims* claims,
                                       std::string_view owner)
{
    if (!transcript_record_is_migratable(record))
    {
        return false;
    }
    return migrate_with_files(root, record, migration_files(root, record.video_path, claims, owner));
}

namespace
{

// Which tasks belong to which video, by the one matching rule, without comparing every pair.
class TaskIndex
{
  public:
    explicit TaskIndex(state::AppState const& state)
    {
        for (auto const* list : {&state.download_task_history, &state.deleted_task_history})
        {
            for (auto const& task : *list)
            {
                index_.add(task);
            }
        }
    }

    // Positions in the download history, then the trash.
    [[nodiscard]] std::vector<std::size_t> tasks_of(state::VideoItem const& video) const
    {
        return index_.matches(video);
    }

  private:
    task_match::TaskIndex index_;
};

constexpr std::string_view CopiedFromTaskKeys[] = {hidden_keys::TranscriptRichHtml,
                                                   hidden_keys::OcrTranscriptRichHtml,
                                                   hidden_keys::OcrSubtitleText,
                                                   hidden_keys::OcrSubtitleTextPath,
                                                   hidden_keys::TranscriptTextPath,
                                                   hidden_keys::TranscriptSource,
                                                   hidden_keys::TranscriptStorageSchema,
                                                   hidden_keys::OcrTranscriptTextPath,
                                                   hidden_keys::OcrTranscriptSrtPath,
                                                   hidden_keys::OcrSubtitleSrtPath,
                                                   hidden_keys::OcrSubtitlePath,
                                                   hidden_keys::OcrTranscriptPath};
constexpr std::string_view MirroredToTaskKeys[] = {hidden_keys::OcrSubtitleText,
                                                   hidden_keys::OcrSubtitleTextPath,
                                                   hidden_keys::TranscriptTextPath,
                                                   hidden_keys::TranscriptSource,
                                                   hidden_keys::TranscriptStorageSchema};

void write_back(state::VideoItem& video, TranscriptStorageMigrationRecord&& record)
{
    video.transcript_text = std::move(record.transcript_text);
    video.ocr_text = std::move(record.ocr_text);
    video.transcript_path = std::move(record.transcript_path);
    video.ocr_transcript_path = std::move(record.ocr_transcript_path);
    if (record.transcript_source)
    {
        video.transcript_source = std::move(record.transcript_source);
    }
    else if (auto const it = record.custom_field_values.find(SourceKey);
             it != record.custom_field_values.end())
    {
        video.transcript_source = it->second;
    }
    else
    {
        video.transcript_source.reset();
    }
    video.custom_field_values = std::move(record.custom_field_values);
    video.extra_fields = std::move(record.extra_fields);
}

// video_migration_record for a copy of the record that write_back is to fill again: the fields it
// writes are moved out rather than copied, so the record's texts are made once.
[[nodiscard]] TranscriptStorageMigrationRecord take_migration_record(state::VideoItem& video)
{
    return TranscriptStorageMigrationRecord{video.downloaded_video_path,
                                            std::move(video.transcript_text),
                                            std::move(video.ocr_text),
                                            std::move(video.transcript_path),
                                            std::move(video.ocr_transcript_path),
                                            std::move(video.transcript_source),
                                            std::move(video.custom_field_values),
                                            std::move(video.extra_fields)};
}

[[nodiscard]] std::optional<std::string> video_key_value(state::VideoItem const& video, std::string_view key)
{
    if (auto const it = video.custom_field_values.find(key); it != video.custom_field_values.end())
    {
        return it->second;
    }
    if (auto const it = video.extra_fields.find(key);
        it != video.extra_fields.end() && it->second.is_string())
    {
        return it->second.get<std::string>();
    }
    return std::nullopt;
}

struct HtmlChoice
{
    std::optional<std::string> speech;
    std::optional<std::string> ocr;
};

[[nodiscard]] HtmlChoice html_choice(TranscriptStorageMigrationRecord const& record)
{
    auto const schema = migration_field(record, SchemaKey).value_or(std::string());
    auto const source =
        migration_field(record, SourceKey).value_or(record.transcript_source.value_or(std::string()));
    bool const ocr_era =
        schema != CurrentStorageSchema && schema != DualPlainTextSchema && source == "ocrSubtitle";
    HtmlChoice choice;
    if (!ocr_era)
    {
        choice.speech = migration_field(record, SpeechHtmlKey);
    }
    choice.ocr = migration_field(record, OcrHtmlKey);
    if (!choice.ocr && ocr_era)
    {
        choice.ocr = migration_field(record, SpeechHtmlKey);
    }
    return choice;
}

// migration_field over a record's two maps.
[[nodiscard]] std::optional<std::string_view> map_field(state::TextMap const& custom,
                                                        json::Object const& extra,
                                                        std::string_view key)
{
    if (auto const it = custom.find(key); it != custom.end())
    {
        return state::is_blank(it->second) ? std::nullopt : std::optional<std::string_view>(it->second);
    }
    if (auto const it = extra.find(key); it != extra.end() && it->second.is_string())
    {
        auto const& text = it->second.get_ref<std::string const&>();
        return state::is_blank(text) ? std::nullopt : std::optional<std::string_view>(text);
    }
    return std::nullopt;
}

[[nodiscard]] std::optional<std::string_view> custom_value(state::TextMap const& custom, std::string_view key)
{
    auto const it = custom.find(key);
    return it == custom.end() ? std::nullopt : std::optional<std::string_view>(it->second);
}

// transcript_record_is_migratable without building the working copy.
[[nodiscard]] bool maps_migratable(state::TextMap const& custom,
                                   json::Object const& extra,
                                   std::optional<std::string_view> transcript_source)
{
    if (!rich_text::transcript_rich_html_normalization_is_supported(custom, extra))
    {
        return false;
    }
    auto const schema = map_field(custom, extra, SchemaKey);
    if (schema && *schema != CurrentStorageSchema && *schema != DualPlainTextSchema)
    {
        return false;
    }
    if (!supported_transcript_source(map_field(custom, extra, SourceKey).value_or(std::string_view())))
    {
        return false;
    }
    return !transcript_source || supported_transcript_source(state::trim(*transcript_source));
}

[[nodiscard]] bool has_key(state::TextMap const& custom, json::Object const& extra, std::string_view key)
{
    return custom.find(key) != custom.end() || extra.find(key) != extra.end();
}

// The keys of a record that migration has already brought to the current layout: the schema written,
// no HTML copy or older OCR key left, a source recorded. Such a record changes only through its texts.
[[nodiscard]] bool keys_current(state::TextMap const& custom, json::Object const& extra)
{
    if (custom_value(custom, SchemaKey) != std::optional<std::string_view>(CurrentStorageSchema) ||
        extra.find(SchemaKey) != extra.end())
    {
        return false;
    }
    for (auto const key : {SpeechHtmlKey, OcrHtmlKey})
    {
        if (has_key(custom, extra, key))
        {
            return false;
        }
    }
    for (auto const key : OldOcrPathKeys)
    {
        if (has_key(custom, extra, key))
        {
            return false;
        }
    }
    auto const source = custom_value(custom, SourceKey);
    return source && !state::is_blank(*source) && supported_transcript_source(*source);
}

// OCR files proven, in this pass, to hold a text: file path text -> SHA-256 of the trimmed text.
using VerifiedOcrFiles = std::map<std::string, std::string, std::less<>>;

// True when migrating `video` (with its tasks) would change neither a file nor a field: the test that
// lets a save skip the records it did not touch, without reading their files. It errs towards false;
// the full migration then decides. Takes the same file claims as the full migration.
[[nodiscard]] bool video_already_current(fs::path const& root,
                                         state::VideoItem const& video,
                                         std::vector<state::DownloadTaskSnapshot const*> const& tasks,
                                         MigrationFiles const& files,
                                         VerifiedOcrFiles& verified,
                                         Trace* trace)
{
    auto const& custom = video.custom_field_values;
    auto const& extra = video.extra_fields;
    if (!maps_migratable(custom, extra, video.transcript_source) || !keys_current(custom, extra))
    {
        return false;
    }
    // Nothing to take over from the tasks.
    for (auto const* task : tasks)
    {
        auto const task_source = map_field(task->custom_field_values, task->extra_fields, SourceKey);
        if (!maps_migratable(task->custom_field_values, task->extra_fields, task_source))
        {
            continue;
        }
        if (!non_blank(video.transcript_text) &&
            (video.transcript_text.has_value() || task->transcript_text.has_value()))
        {
            return false;
        }
        if (!non_blank(video.ocr_text) &&
            (video.ocr_text.has_value() ||
             map_field(task->custom_field_values, task->extra_fields, OcrSubtitleTextKey)))
        {
            return false;
        }
        for (auto const key : CopiedFromTaskKeys)
        {
            if (!map_field(custom, extra, key) && map_field(task->custom_field_values, task->extra_fields, key))
            {
                return false;
            }
        }
    }
    if (video.transcript_path &&
        custom_value(custom, TranscriptTextPathKey) != std::optional<std::string_view>(*video.transcript_path))
    {
        return false;
    }
    auto const inline_source = map_field(custom, extra, OcrSubtitleTextKey);
    auto const inline_ocr =
        state::trim(inline_source ? *inline_source
                    : video.ocr_text ? std::string_view(*video.ocr_text)
                                     : std::string_view()); // a view of the record's text, not of a copy
    if (!inline_ocr.empty())
    {
        if (video.ocr_text != std::optional<std::string>(std::string(inline_ocr)) ||
            custom_value(custom, OcrSubtitleTextKey) != std::optional<std::string_view>(inline_ocr))
        {
            return false;
        }
        if (files.ocr_file)
        {
            // The sidecar pass recorded this text's hash for this very file: the file holds it.
            auto const file_text = path_text(*files.ocr_file);
            auto const hash = working_content_sha256(inline_ocr);
            if (video.ocr_transcript_path != std::optional<std::string>(file_text) ||
                custom_value(custom, OcrTextPathKey) != std::optional<std::string_view>(file_text) ||
                custom_value(custom, OcrHashKey) != std::optional<std::string_view>(hash) ||
                !probe_regular(*files.ocr_file, trace))
            {
                return false;
            }
            if (trace != nullptr)
            {
                trace->verified_added.emplace(file_text, hash);
            }
            verified.insert_or_assign(file_text, hash);
            return true;
        }
        if (!video.ocr_transcript_path)
        {
            return !map_field(custom, extra, OcrTextPathKey);
        }
        auto const resolved_text = path_text(resolve_migration_path(root, *video.ocr_transcript_path));
        return !state::is_blank(*video.ocr_transcript_path) && resolved_text == *video.ocr_transcript_path &&
               custom_value(custom, OcrTextPathKey) == std::optional<std::string_view>(resolved_text);
    }
    // No OCR text: one appears only from a file, and none may exist.
    if (video.ocr_text)
    {
        return false;
    }
    std::optional<fs::path> recorded;
    if (non_blank(video.ocr_transcript_path))
    {
        recorded = resolve_migration_path(root, *video.ocr_transcript_path);
    }
    else if (auto const text = map_field(custom, extra, OcrTextPathKey))
    {
        recorded = resolve_migration_path(root, *text);
    }
    if ((recorded && probe_exists(*recorded, trace)) || (files.ocr_file && probe_exists(*files.ocr_file, trace)))
    {
        return false;
    }
    if (!files.ocr_file && recorded)
    {
        return video.ocr_transcript_path == std::optional<std::string>(path_text(*recorded));
    }
    return true;
}

// The same test for a task, whose OCR file is its record's (the record's pass verified it) or, for an
// entry whose record is gone, `own`: what the entry's own migration found the file to hold.
[[nodiscard]] bool task_already_current(fs::path const& root,
                                        state::DownloadTaskSnapshot const& task,
                                        MigrationFiles const& files,
                                        VerifiedOcrFiles const& verified,
                                        Trace* trace,
                                        std::pair<std::string, std::string> const* own = nullptr)
{
    auto const& custom = task.custom_field_values;
    auto const& extra = task.extra_fields;
    if (!maps_migratable(custom, extra, map_field(custom, extra, SourceKey)) || !keys_current(custom, extra))
    {
        return false;
    }
    if (map_field(custom, extra, TranscriptTextPathKey) && !map_field(custom, {}, TranscriptTextPathKey))
    {
        return false; // only in the unknown-keys map: migration would copy it over
    }
    auto const inline_source = map_field(custom, extra, OcrSubtitleTextKey);
    auto const inline_ocr = state::trim(inline_source.value_or(std::string_view()));
    if (!inline_ocr.empty())
    {
        if (custom_value(custom, OcrSubtitleTextKey) != std::optional<std::string_view>(inline_ocr))
        {
            return false;
        }
        if (files.ocr_file)
        {
            auto const file_text = path_text(*files.ocr_file);
            auto const found = verified.find(file_text);
            if (trace != nullptr)
            {
                trace->verified_looked_up = true;
                trace->verified_seen =
                    found != verified.end() ? std::optional<std::string>(found->second) : std::nullopt;
            }
            if (custom_value(custom, OcrTextPathKey) != std::optional<std::string_view>(file_text))
            {
                return false;
            }
            if (found != verified.end())
            {
                return found->second == working_content_sha256(inline_ocr);
            }
            return own != nullptr && own->first == file_text && own->second == working_content_sha256(inline_ocr) &&
                   probe_regular(*files.ocr_file, trace);
        }
        auto const recorded = map_field(custom, extra, OcrTextPathKey);
        if (!recorded)
        {
            return true;
        }
        auto const resolved_text = path_text(resolve_migration_path(root, *recorded));
        return custom_value(custom, OcrTextPathKey) == std::optional<std::string_view>(resolved_text);
    }
    auto const recorded = map_field(custom, extra, OcrTextPathKey);
    return !(recorded && probe_exists(resolve_migration_path(root, *recorded), trace)) &&
           !(files.ocr_file && probe_exists(*files.ocr_file, trace));
}

} // namespace

namespace
{

// The fields of one record and of one task that the task index and the file claims read; a record's
// with the paths of its texts given.
[[nodiscard]] std::uint64_t layout_part(state::VideoItem const& video,
                                        std::optional<std::string> const& transcript_path,
                                        std::optional<std::string> const& ocr_transcript_path,
                                        std::uint64_t seed)
{
    json::Fingerprint print(seed);
    json::feed(print, video.id);
    json::feed(print, video.downloaded_video_path);
    json::feed(print, transcript_path);
    json::feed(print, ocr_transcript_path);
    json::feed(print, video.source_link);
    json::feed(print, video.share_link);
    json::feed(print, video.link);
    json::feed(print, video.sequence_number);
    json::feed(print, video.sequence_date);
    return print.value();
}

[[nodiscard]] std::uint64_t layout_part(state::VideoItem const& video, std::uint64_t seed)
{
    return layout_part(video, video.transcript_path, video.ocr_transcript_path, seed);
}

// The records' parts alone and the root, which their files follow from.
[[nodiscard]] std::uint64_t videos_layout_print(fs::path const& root,
                                                std::vector<std::uint64_t> const& video_parts,
                                                std::uint64_t seed)
{
    json::Fingerprint print(seed);
    json::feed(print, root.native());
    json::feed(print, video_parts.size());
    for (auto const part : video_parts)
    {
        print.word(part);
    }
    return print.value();
}

[[nodiscard]] std::uint64_t layout_part(state::DownloadTaskSnapshot const& task, std::uint64_t seed)
{
    json::Fingerprint print(seed);
    auto const video_id = task.custom_field_values.find(state::task_key::VideoId);
    json::feed(print, task.id);
    json::feed(print, task.downloaded_video_path);
    json::feed(print,
               video_id != task.custom_field_values.end() ? std::optional<std::string>(video_id->second)
                                                          : std::nullopt);
    json::feed(print, task.link);
    json::feed(print, task.sequence_number);
    json::feed(print, task.sequence_date);
    return print.value();
}

// The tasks' parts in order (`task_parts`: live tasks, then deleted ones).
[[nodiscard]] std::uint64_t tasks_layout_print(state::AppState const& state,
                                               std::uint64_t seed,
                                               std::vector<std::uint64_t> const& task_parts)
{
    json::Fingerprint print(seed);
    std::size_t at = 0;
    for (auto const* list : {&state.download_task_history, &state.deleted_task_history})
    {
        json::feed(print, list->size());
        for (std::size_t k = 0; k < list->size(); ++k)
        {
            print.word(task_parts[at++]);
        }
    }
    return print.value();
}

// Those of the records (videos_layout_print) and of the tasks together: while it stays the same, so do
// which tasks are each video's and which files each record may use.
[[nodiscard]] std::uint64_t layout_print(std::uint64_t videos_print, std::uint64_t tasks_print, std::uint64_t seed)
{
    json::Fingerprint print(seed);
    print.word(videos_print);
    print.word(tasks_print);
    return print.value();
}

// The records' files of a layout, claimed in order into `claims`.
void claim_video_files(state::AppState const& state,
                       fs::path const& root,
                       std::size_t per_thread,
                       MigrationClaims& claims,
                       MigrationLayout& layout)
{
    claims.reserve(4 * state.videos.size());
    // Files beside a video already recorded by a record stay that record's.
    for (auto const& video : std::as_const(state.videos))
    {
        auto const owner = uuid::to_string(video.id);
        for (auto const& text : {video.transcript_path, video.ocr_transcript_path})
        {
            if (non_blank(text))
            {
                (void)claims.take(resolve_stored(root, *text), owner);
            }
        }
    }
    // The paths of every record's files on a few threads (most of a layout's cost), then claimed in order.
    auto prepared = parallel_runs::map_indices(state.videos.size(),
                                               per_thread,
                                               "lib-layout",
                                               [&](std::size_t i)
                                               { return prepare_migration_files(root, state.videos[i].downloaded_video_path); });
    std::vector<SharedMigrationFiles> files;
    files.reserve(state.videos.size());
    for (std::size_t i = 0; i < state.videos.size(); ++i)
    {
        files.push_back(std::make_shared<MigrationFiles const>(
            claim_migration_files(root, std::move(prepared[i]), &claims, uuid::to_string(state.videos[i].id))));
    }
    layout.video_files = std::make_shared<std::vector<SharedMigrationFiles> const>(std::move(files));
}

// The places of `now` that are not in `was`, when `now` is `was` with some added in between (as a
// download adds its record); nothing otherwise. Parts hold the record's id: no two are equal.
[[nodiscard]] std::optional<std::vector<std::size_t>> added_places(std::vector<std::uint64_t> const& was,
                                                                   std::vector<std::uint64_t> const& now)
{
    if (now.size() <= was.size())
    {
        return std::nullopt;
    }
    std::vector<std::size_t> added;
    std::size_t k = 0;
    for (std::size_t i = 0; i < now.size(); ++i)
    {
        if (k < was.size() && now[i] == was[k])
        {
            ++k;
        }
        else
        {
            added.push_back(i);
        }
    }
    return k == was.size() ? std::optional(std::move(added)) : std::nullopt;
}

// The records' files when records were only added to those of `kept` and none of their files is
// claimed there: the others' claims come out as before, and the added ones', claimed in order among
// themselves, as a full layout would give them. False (nothing taken from `kept`) otherwise.
[[nodiscard]] bool claim_added_videos(state::AppState const& state,
                                      fs::path const& root,
                                      VideoFilesLayout& kept,
                                      std::vector<std::uint64_t> const& parts,
                                      MigrationClaims& claims,
                                      MigrationLayout& layout)
{
    auto const added = added_places(kept.parts, parts);
    if (!added || kept.files->size() + added->size() != state.videos.size())
    {
        return false;
    }
    std::vector<std::vector<std::string>> recorded(added->size());
    std::vector<PreparedFiles> prepared(added->size());
    for (std::size_t a = 0; a < added->size(); ++a)
    {
        auto const& video = state.videos[(*added)[a]];
        for (auto const& text : {video.transcript_path, video.ocr_transcript_path})
        {
            if (non_blank(text))
            {
                recorded[a].push_back(MigrationClaims::key_of(resolve_stored(root, *text)));
            }
        }
        prepared[a] = prepare_migration_files(root, video.downloaded_video_path);
        auto keys = recorded[a];
        if (prepared[a].files.video)
        {
            keys.push_back(prepared[a].speech_key);
            keys.push_back(prepared[a].ocr_key);
        }
        if (std::any_of(keys.begin(), keys.end(), [&](std::string const& key) { return kept.claims.holds(key); }))
        {
            return false;
        }
    }
    claims = std::move(kept.claims);
    for (std::size_t a = 0; a < added->size(); ++a)
    {
        auto const owner = uuid::to_string(state.videos[(*added)[a]].id);
        for (auto& key : recorded[a])
        {
            (void)claims.take_key(std::move(key), owner);
        }
    }
    std::vector<SharedMigrationFiles> files;
    files.reserve(state.videos.size());
    std::size_t a = 0;
    std::size_t k = 0;
    for (std::size_t i = 0; i < state.videos.size(); ++i)
    {
        if (a < added->size() && (*added)[a] == i)
        {
            files.push_back(std::make_shared<MigrationFiles const>(claim_migration_files(
                root, std::move(prepared[a]), &claims, uuid::to_string(state.videos[i].id))));
            ++a;
        }
        else
        {
            files.push_back((*kept.files)[k++]);
        }
    }
    layout.video_files = std::make_shared<std::vector<SharedMigrationFiles> const>(std::move(files));
    return true;
}

// The places of `was` that are not in `now`, when `now` is `was` with some taken out (as a move to the
// trash takes out its records); nothing otherwise: the places `was` adds to `now`.
[[nodiscard]] std::optional<std::vector<std::size_t>> removed_places(std::vector<std::uint64_t> const& was,
                                                                     std::vector<std::uint64_t> const& now)
{
    return added_places(now, was);
}

// The records' files when records were only removed from those of `kept`: claims are taken first come,
// so the others' come out as before once the removed ones' are freed, unless a file of a removed record
// was refused to another (that one takes it now) or a removed record's id is still held by another
// record (its claims are that one's too). False (`kept` as it was but for what the move took) otherwise.
[[nodiscard]] bool release_removed_videos(state::AppState const& state,
                                          fs::path const& root,
                                          VideoFilesLayout& kept,
                                          std::vector<std::uint64_t> const& parts,
                                          MigrationClaims& claims,
                                          MigrationLayout& layout)
{
    if (kept.root != root || kept.ids.size() != kept.parts.size() || kept.files->size() != kept.parts.size())
    {
        return false;
    }
    auto const removed = removed_places(kept.parts, parts);
    if (!removed || kept.parts.size() - removed->size() != state.videos.size())
    {
        return false;
    }
    std::unordered_set<uuid::Uuid, uuid::Hash> removed_ids;
    for (auto const k : *removed)
    {
        removed_ids.insert(kept.ids[k]);
    }
    if (std::any_of(state.videos.begin(),
                    state.videos.end(),
                    [&](state::VideoItem const& video) { return removed_ids.contains(video.id); }))
    {
        return false;
    }
    std::unordered_set<std::string> owners;
    owners.reserve(removed_ids.size());
    for (auto const& id : removed_ids)
    {
        owners.insert(uuid::to_string(id));
    }
    if (!kept.claims.release_owners(owners))
    {
        return false;
    }
    claims = std::move(kept.claims);
    std::vector<SharedMigrationFiles> files;
    files.reserve(state.videos.size());
    std::size_t r = 0;
    for (std::size_t k = 0; k < kept.files->size(); ++k)
    {
        if (r < removed->size() && (*removed)[r] == k)
        {
            ++r;
            continue;
        }
        files.push_back((*kept.files)[k]);
    }
    layout.video_files = std::make_shared<std::vector<SharedMigrationFiles> const>(std::move(files));
    return true;
}

// The tasks whose files' paths are made ahead of their claims, at least this many per thread: a few
// path operations each, far less than a record's fingerprint.
constexpr std::size_t PreparedPerThread = 128;

// `kept_videos`: the records' files of an earlier layout, taken when `videos_print` (of the records'
// parts and the root) is the one they were made under, or when records were only added to those or removed from them, and
// replaced by this layout's.
[[nodiscard]] MigrationLayout fresh_layout(state::AppState const& state,
                                           fs::path const& root,
                                           std::vector<state::TaskPlace> const& tasks,
                                           std::size_t per_thread,
                                           std::optional<std::uint64_t> videos_print = std::nullopt,
                                           std::vector<std::uint64_t> const* video_parts = nullptr,
                                           std::optional<VideoFilesLayout>* kept_videos = nullptr,
                                           bool* claimed_all = nullptr)
{
    MigrationLayout layout;
    MigrationClaims claims;
    bool claimed = false;
    // The records' files, kept or claimed again.
    auto const claim_videos = [&]
    {
        bool const same_videos = kept_videos != nullptr && kept_videos->has_value() && videos_print &&
                                 (*kept_videos)->print == *videos_print &&
                                 (*kept_videos)->files->size() == state.videos.size();
        if (same_videos)
        {
            layout.video_files = (*kept_videos)->files;
            claims = std::move((*kept_videos)->claims);
            claimed = true;
        }
        else if (kept_videos != nullptr && kept_videos->has_value() && video_parts != nullptr &&
                 video_parts->size() == state.videos.size())
        {
            claimed = claim_added_videos(state, root, **kept_videos, *video_parts, claims, layout) ||
                      release_removed_videos(state, root, **kept_videos, *video_parts, claims, layout);
        }
        if (kept_videos != nullptr)
        {
            kept_videos->reset();
        }
        if (!claimed)
        {
            claim_video_files(state, root, per_thread, claims, layout);
        }
    };
    // Neither reads what the other writes: the task index is made beside the records' claims, each on a
    // thread of its own when the lists are long (a move to the trash brings a thousand new entries and
    // frees the claims of a thousand records).
    std::optional<TaskIndex> index;
    bool const beside = state.videos.size() + state.download_task_history.size() + state.deleted_task_history.size() >=
                        2 * per_thread;
    (void)parallel_runs::map_indices(beside ? 2 : 1,
                                     1,
                                     "lib-layout",
                                     [&](std::size_t part)
                                     {
                                         if (part == 0)
                                         {
                                             index.emplace(state);
                                         }
                                         if (part == 1 || !beside)
                                         {
                                             claim_videos();
                                         }
                                         return 0;
                                     });
    // The index is only read: the videos are looked up on a few threads.
    layout.tasks_by_video = parallel_runs::map_indices(
        state.videos.size(), per_thread, "lib-layout", [&](std::size_t i) { return index->tasks_of(state.videos[i]); });
    if (claimed_all != nullptr)
    {
        *claimed_all = !claimed;
    }
    // A task writes its (first) record's files, never a file of its own.
    constexpr auto NoOwner = std::numeric_limits<std::size_t>::max();
    std::vector<std::size_t> owners(tasks.size(), NoOwner);
    for (std::size_t i = 0; i < state.videos.size(); ++i)
    {
        for (auto const j : layout.tasks_by_video[i])
        {
            if (owners[j] == NoOwner)
            {
                owners[j] = i;
            }
        }
    }
    // The task of a record's own video: its claims are the record's, taken already by the record or held
    // by the one the record gave way to, so its files are the record's.
    auto const records_own = [&](std::size_t j)
    { return owners[j] != NoOwner && tasks[j]->downloaded_video_path == state.videos[owners[j]].downloaded_video_path; };
    // The others' paths on a few threads (they follow from the task alone), then claimed in order.
    auto prepared = parallel_runs::map_indices(tasks.size(),
                                               std::min(per_thread, PreparedPerThread),
                                               "lib-layout",
                                               [&](std::size_t j)
                                               {
                                                   return records_own(j) ? PreparedFiles{}
                                                                         : prepare_migration_files(
                                                                               root, tasks[j]->downloaded_video_path);
                                               });
    // The tasks' claims are undone afterwards: what is kept is the records' alone.
    std::vector<std::string> added;
    claims.note_added(&added);
    layout.task_files.reserve(tasks.size());
    for (std::size_t j = 0; j < tasks.size(); ++j)
    {
        if (records_own(j))
        {
            layout.task_files.push_back((*layout.video_files)[owners[j]]);
            continue;
        }
        auto const owner = uuid::to_string(owners[j] != NoOwner ? state.videos[owners[j]].id : tasks[j]->id);
        layout.task_files.push_back(
            std::make_shared<MigrationFiles const>(claim_migration_files(root, std::move(prepared[j]), &claims, owner)));
    }
    claims.note_added(nullptr);
    if (kept_videos != nullptr && videos_print)
    {
        claims.forget(added);
        std::vector<uuid::Uuid> ids;
        ids.reserve(state.videos.size());
        for (auto const& video : state.videos)
        {
            ids.push_back(video.id);
        }
        kept_videos->emplace(VideoFilesLayout{*videos_print,
                                              video_parts != nullptr ? *video_parts : std::vector<std::uint64_t>{},
                                              layout.video_files,
                                              std::move(claims),
                                              std::move(ids),
                                              root});
    }
    return layout;
}

[[nodiscard]] std::optional<std::string> verified_of(VerifiedOcrFiles const& verified, MigrationFiles const& files)
{
    if (!files.ocr_file)
    {
        return std::nullopt;
    }
    auto const found = verified.find(path_text(*files.ocr_file));
    return found != verified.end() ? std::optional<std::string>(found->second) : std::nullopt;
}

// Whether mirror_into_task would change `task`, asked without a copy: a task it would leave as it is
// stays unopened, shared with the state it came from (opening each copies its transcript).
[[nodiscard]] bool mirror_changes(state::VideoItem const& video, state::DownloadTaskSnapshot const& task)
{
    if (!maps_migratable(video.custom_field_values, video.extra_fields, video.transcript_source) ||
        !maps_migratable(task.custom_field_values,
                         task.extra_fields,
                         map_field(task.custom_field_values, task.extra_fields, SourceKey)))
    {
        return false;
    }
    if (task.transcript_text != video.transcript_text)
    {
        return true;
    }
    auto const holds = [&task](std::string_view key)
    { return task.custom_field_values.contains(key) || task.extra_fields.contains(key); };
    for (auto const key : MirroredToTaskKeys)
    {
        std::optional<std::string_view> value;
        if (auto const it = video.custom_field_values.find(key); it != video.custom_field_values.end())
        {
            value = it->second;
        }
        else if (auto const extra = video.extra_fields.find(key);
                 extra != video.extra_fields.end() && extra->second.is_string())
        {
            value = extra->second.get_ref<std::string const&>();
        }
        if (value)
        {
            auto const it = task.custom_field_values.find(key);
            if (it == task.custom_field_values.end() || it->second != *value)
            {
                return true;
            }
        }
        else if (holds(key))
        {
            return true;
        }
    }
    for (auto const key : {SpeechHtmlKey, OcrHtmlKey})
    {
        if (holds(key))
        {
            return true;
        }
    }
    return std::any_of(std::begin(OldOcrPathKeys), std::end(OldOcrPathKeys), holds);
}

// What a video copies into one of its tasks after its own migration.
void mirror_into_task(state::VideoItem const& video, state::DownloadTaskSnapshot& task)
{
    if (!maps_migratable(video.custom_field_values, video.extra_fields, video.transcript_source) ||
        !maps_migratable(task.custom_field_values,
                         task.extra_fields,
                         map_field(task.custom_field_values, task.extra_fields, SourceKey)))
    {
        return;
    }
    task.transcript_text = video.transcript_text;
    for (auto const key : MirroredToTaskKeys)
    {
        if (auto value = video_key_value(video, key))
        {
            task.custom_field_values.insert_or_assign(std::string(key), std::move(*value));
        }
        else
        {
            erase_key(task.custom_field_values, key);
            erase_key(task.extra_fields, key);
        }
    }
    for (auto const key : {SpeechHtmlKey, OcrHtmlKey})
    {
        erase_key(task.custom_field_values, key);
        erase_key(task.extra_fields, key);
    }
    for (auto const key : OldOcrPathKeys)
    {
        erase_key(task.custom_field_values, key);
        erase_key(task.extra_fields, key);
    }
}

// Whether every file migrate_with_files may read for `record` (a superset of them) is absent, each
// asked through the trace: then what it does follows from the record alone, and a record it leaves as
// it was (one without a transcript, most of a large library) can be kept like a current one.
[[nodiscard]] bool migration_reads_no_file(fs::path const& root,
                                           TranscriptStorageMigrationRecord const& record,
                                           MigrationFiles const& files,
                                           Trace& trace)
{
    bool none = true;
    auto const absent = [&](std::optional<fs::path> const& path)
    {
        if (none && path && probe_exists(*path, &trace))
        {
            none = false;
        }
    };
    auto const recorded = [&](std::optional<std::string> const& text)
    {
        if (text && !state::is_blank(*text))
        {
            absent(resolve_migration_path(root, *text));
        }
    };
    absent(files.speech_file);
    absent(files.ocr_file);
    recorded(record.transcript_path);
    recorded(record.ocr_transcript_path);
    recorded(migration_field(record, TranscriptTextPathKey));
    recorded(migration_field(record, OcrTextPathKey));
    for (auto const key : OldOcrPathKeys)
    {
        recorded(migration_field(record, key));
    }
    return none;
}

// The place in the kept list of each item's id (-1: none), where the id is held once in each list, and
// whether the ids of the items are distinct. A save usually adds, removes or moves a few records and
// leaves the rest in order: the lists are compared from both ends, and the few between are looked up
// one by one. Else (or when the kept ids are not known to be distinct) both lists are sorted by id.
template <typename IdNow, typename IdKept>
[[nodiscard]] std::pair<std::vector<std::ptrdiff_t>, bool> places_by_id(std::size_t count,
                                                                        IdNow const& id_now,
                                                                        std::size_t kept_count,
                                                                        IdKept const& id_kept,
                                                                        bool kept_distinct)
{
    constexpr std::size_t MostBetween = 64;
    std::vector<std::ptrdiff_t> out(count, -1);
    std::size_t front = 0;
    while (front < count && front < kept_count && id_now(front) == id_kept(front))
    {
        ++front;
    }
    std::size_t back = 0;
    while (back < count - front && back < kept_count - front &&
           id_now(count - 1 - back) == id_kept(kept_count - 1 - back))
    {
        ++back;
    }
    std::size_t const end_now = count - back;
    std::size_t const end_kept = kept_count - back;
    if (kept_distinct && (end_now - front) + (end_kept - front) <= MostBetween)
    {
        // The ends hold kept ids, each once; an id between must be held nowhere else in the list.
        bool distinct = true;
        for (std::size_t a = front; a < end_now && distinct; ++a)
        {
            auto const id = id_now(a);
            for (std::size_t i = 0; i < count && distinct; ++i)
            {
                distinct = i == a || !(id_now(i) == id);
            }
        }
        if (distinct)
        {
            for (std::size_t i = 0; i < front; ++i)
            {
                out[i] = static_cast<std::ptrdiff_t>(i);
            }
            for (std::size_t t = 0; t < back; ++t)
            {
                out[end_now + t] = static_cast<std::ptrdiff_t>(end_kept + t);
            }
            for (std::size_t a = front; a < end_now; ++a)
            {
                for (std::size_t b = front; b < end_kept; ++b)
                {
                    if (id_now(a) == id_kept(b))
                    {
                        out[a] = static_cast<std::ptrdiff_t>(b);
                    }
                }
            }
            return {std::move(out), true};
        }
    }
    if (kept_distinct && count < kept_count)
    {
        // Items only taken out (as a move to the trash takes its records): the list is the kept one with
        // gaps, read in one walk; its ids, a part of distinct ones, are distinct.
        std::vector<std::ptrdiff_t> in_order(count, -1);
        std::size_t k = front;
        bool found = true;
        for (std::size_t i = 0; i < front; ++i)
        {
            in_order[i] = static_cast<std::ptrdiff_t>(i);
        }
        for (std::size_t i = front; i < count && found; ++i)
        {
            while (k < kept_count && !(id_kept(k) == id_now(i)))
            {
                ++k;
            }
            found = k < kept_count;
            if (found)
            {
                in_order[i] = static_cast<std::ptrdiff_t>(k++);
            }
        }
        if (found)
        {
            return {std::move(in_order), true};
        }
    }
    // Places by id within one list, sorted by id (a sort is far cheaper than a hash table's nodes): an id
    // held twice there speaks for neither holder.
    using Place = std::pair<uuid::Uuid, std::ptrdiff_t>;
    bool repeated = false;
    auto const places = [&repeated](std::size_t n, auto const& id_of)
    {
        std::vector<Place> sorted;
        sorted.reserve(n);
        for (std::size_t k = 0; k < n; ++k)
        {
            sorted.emplace_back(id_of(k), static_cast<std::ptrdiff_t>(k));
        }
        std::sort(sorted.begin(), sorted.end());
        for (std::size_t k = 1; k < sorted.size(); ++k)
        {
            if (sorted[k].first == sorted[k - 1].first)
            {
                sorted[k].second = -1;
                sorted[k - 1].second = -1;
                repeated = true;
            }
        }
        return sorted;
    };
    auto const was = places(kept_count, id_kept);
    repeated = false;
    auto const now = places(count, id_now);
    for (auto const& [id, i] : now)
    {
        if (i < 0)
        {
            continue;
        }
        if (auto const at = sorted_pairs::first_with_key(was, id); at != was.end() && at->second >= 0)
        {
            out[static_cast<std::size_t>(i)] = at->second;
        }
    }
    return {std::move(out), !repeated};
}

// The pass's prints of the records and tasks, and of the layout they make; none without a memo.
struct StoragePrints
{
    std::optional<std::uint64_t> layout_now;
    std::vector<std::uint64_t> task_prints;
    std::vector<std::uint64_t> video_prints;
    std::optional<std::uint64_t> videos_now;
    std::vector<std::uint64_t> video_parts;
    std::optional<std::uint64_t> tasks_now;
};

[[nodiscard]] StoragePrints print_storage(state::AppState const& state,
                                          fs::path const& root,
                                          std::vector<state::TaskPlace> const& tasks,
                                          StorageMemo::Kept* kept,
                                          RecordPrints* whole)
{
    StoragePrints out;
    auto& [layout_now, task_prints, video_prints, videos_now, video_parts, tasks_now] = out;
    if (kept != nullptr)
    {
        std::vector<std::uint64_t> task_parts;
        auto const seed = kept->seed;
        auto const task_storage = [&](std::size_t j) { return storage_print(*tasks[j], seed); };
        auto const video_storage = [&](std::size_t i) { return storage_print(state.videos[i], seed); };
        auto const task_layout = [&](std::size_t j) { return layout_part(*tasks[j], seed); };
        auto const video_layout = [&](std::size_t i) { return layout_part(state.videos[i], seed); };
        if (whole != nullptr)
        {
            // From the save's prints: only records and tasks whose whole print is new are printed.
            task_prints = kept->task_storage.of(whole->tasks, task_storage);
            video_prints = kept->video_storage.of(whole->videos, video_storage);
            video_parts = kept->video_layout.of(whole->videos, video_layout);
            task_parts = kept->task_layout.of(whole->tasks, task_layout);
        }
        else
        {
            // The prints are most of an unchanged save's cost here; the values are only read.
            auto const per_thread = kept->records_per_thread;
            task_prints = parallel_runs::map_indices(tasks.size(), per_thread, "lib-prints", task_storage);
            video_prints = parallel_runs::map_indices(state.videos.size(), per_thread, "lib-prints", video_storage);
            video_parts = parallel_runs::map_indices(state.videos.size(), per_thread, "lib-prints", video_layout);
            task_parts = parallel_runs::map_indices(tasks.size(), per_thread, "lib-prints", task_layout);
        }
        videos_now = videos_layout_print(root, video_parts, seed);
        tasks_now = tasks_layout_print(state, seed, task_parts);
        layout_now = layout_print(*videos_now, *tasks_now, seed);
    }
    return out;
}

// Where each record and task now finds its kept entry (-1: none), and whether the ids are held once.
struct KeptPlaces
{
    std::vector<std::ptrdiff_t> video_from;
    std::vector<std::ptrdiff_t> task_from;
    bool videos_distinct = false;
    bool tasks_distinct = false;
};

[[nodiscard]] KeptPlaces place_kept_entries(state::AppState const& state,
                                            std::vector<state::TaskPlace> const& tasks,
                                            StorageMemo::Kept* kept,
                                            bool reuse,
                                            MigrationLayout const& layout)
{
    std::vector<std::ptrdiff_t> video_from(state.videos.size(), -1);
    std::vector<std::ptrdiff_t> task_from(tasks.size(), -1);
    bool videos_distinct = false; // whether no id is held twice in the lists as they are now, where known
    bool tasks_distinct = false;
    if (reuse)
    {
        // The same ids in the same places as the kept ones are as distinct as those.
        auto const same_ids = [](std::size_t count, auto const& id_now, auto const& kept_list)
        {
            if (count != kept_list.size())
            {
                return false;
            }
            for (std::size_t k = 0; k < count; ++k)
            {
                if (!(id_now(k) == kept_list[k].id))
                {
                    return false;
                }
            }
            return true;
        };
        videos_distinct = kept->video_ids_distinct &&
                          same_ids(state.videos.size(), [&](std::size_t i) { return state.videos[i].id; }, kept->videos);
        tasks_distinct =
            kept->task_ids_distinct && same_ids(tasks.size(), [&](std::size_t j) { return tasks[j]->id; }, kept->tasks);
        for (std::size_t i = 0; i < video_from.size() && i < kept->videos.size(); ++i)
        {
            video_from[i] = static_cast<std::ptrdiff_t>(i);
        }
        for (std::size_t j = 0; j < task_from.size() && j < kept->tasks.size(); ++j)
        {
            task_from[j] = static_cast<std::ptrdiff_t>(j);
        }
    }
    else if (kept != nullptr && kept->layout.video_files->size() == kept->videos.size() &&
             kept->layout.task_files.size() == kept->tasks.size())
    {
        // Each item takes the kept entry of its id, both the only holders of it in their lists, when the
        // layout gives it the files the entry had.
        auto const follow = [](std::vector<std::ptrdiff_t>& from,
                               auto const& id_now,
                               std::size_t kept_count,
                               auto const& id_kept,
                               bool kept_distinct,
                               auto const& same_files)
        {
            auto [places, distinct] = places_by_id(from.size(), id_now, kept_count, id_kept, kept_distinct);
            for (std::size_t i = 0; i < places.size(); ++i)
            {
                if (auto const k = places[i]; k >= 0 && same_files(static_cast<std::size_t>(k), i))
                {
                    from[i] = k;
                }
            }
            return distinct;
        };
        videos_distinct = follow(
            video_from,
            [&](std::size_t i) { return state.videos[i].id; },
            kept->videos.size(),
            [&](std::size_t k) { return kept->videos[k].id; },
            kept->video_ids_distinct,
            [&](std::size_t k, std::size_t i)
            { return same_files((*kept->layout.video_files)[k], (*layout.video_files)[i]); });
        tasks_distinct = follow(
            task_from,
            [&](std::size_t j) { return tasks[j]->id; },
            kept->tasks.size(),
            [&](std::size_t k) { return kept->tasks[k].id; },
            kept->task_ids_distinct,
            [&](std::size_t k, std::size_t j) { return same_files(kept->layout.task_files[k], layout.task_files[j]); });
    }
    return KeptPlaces{std::move(video_from), std::move(task_from), videos_distinct, tasks_distinct};
}

// Whether each kept entry's files are as they were, asked before the pass writes anything.
void ask_kept_files(StorageMemo::Kept& kept_entries,
                    fs::path const& root,
                    state::AppState const& state,
                    DiskAnswers& answers,
                    std::vector<char>& video_files_held,
                    std::vector<char>& task_files_held)
{
    auto* const kept = &kept_entries;
    if (kept->migration_root != root.native())
    {
        kept->migration_watch.reset();
        kept->migration_root = root.native();
    }
    kept->migration_watch.begin_round(++kept->migrations);
    watch_before_asking(kept->migration_watch,
                        relink::library_folders(root),
                        state.videos,
                        state.download_task_history,
                        state.deleted_task_history);
    // Nothing is written yet: the folder watch vouches for what it can.
    AskedFiles noted(parallel_runs::MaxWorkers);
    Vouching const vouching{&kept->migration_watch, kept->entries_made, &noted, 0};
    video_files_held.assign(kept->videos.size(), 0);
    task_files_held.assign(kept->tasks.size(), 0);
    parallel_runs::for_each_run(std::max(kept->videos.size(), kept->tasks.size()),
                                kept->records_per_thread,
                                "lib-check",
                                [&](std::size_t begin, std::size_t end, unsigned worker)
                                {
                                    DiskAnswers own;
                                    DiskAnswers& asked = worker == 0 ? answers : own;
                                    auto with = vouching;
                                    with.worker = worker;
                                    for (std::size_t i = begin; i < end; ++i)
                                    {
                                        if (i < video_files_held.size())
                                        {
                                            video_files_held[i] = files_hold(kept->videos[i].files, &asked, with);
                                        }
                                        if (i < task_files_held.size())
                                        {
                                            task_files_held[i] = files_hold(kept->tasks[i].files, &asked, with);
                                        }
                                    }
                                });
    noted.watch_folders(kept->migration_watch);
}

// Which tasks the pass may leave as they are, by their kept entries and by the videos that copy into them.
void pass_over_tasks(StorageMemo::Kept const& kept_entries,
                     state::AppState const& state,
                     MigrationLayout const& layout,
                     std::vector<std::ptrdiff_t> const& task_from,
                     std::vector<std::uint64_t> const& task_prints,
                     std::vector<char> const& video_passed,
                     std::vector<char>& task_passed)
{
    auto const* const kept = &kept_entries;
    auto const task_count = task_passed.size();
    for (std::size_t j = 0; j < task_count; ++j)
    {
        if (task_from[j] >= 0)
        {
            auto const& entry = kept->tasks[static_cast<std::size_t>(task_from[j])];
            task_passed[j] = entry.fixpoint && entry.print == task_prints[j] ? 1 : 0;
        }
    }
    for (std::size_t i = 0; i < state.videos.size(); ++i)
    {
        for (auto const j : layout.tasks_by_video[i])
        {
            task_passed[j] = video_passed[i] != 0 ? task_passed[j] : 0;
        }
    }
}

// The save's prints made good again for the records and tasks the pass did not leave as they were.
void reprint_worked(RecordPrints& prints,
                    state::AppState const& state,
                    std::vector<state::TaskPlace> const& tasks,
                    std::vector<char> const& video_passed,
                    std::vector<char> const& task_kept)
{
    auto* const whole = &prints;
    for (std::size_t i = 0; i < state.videos.size(); ++i)
    {
        if (video_passed[i] == 0)
        {
            whole->videos[i] = item_print(state.videos, i, whole->seed);
        }
    }
    for (std::size_t j = 0; j < tasks.size(); ++j)
    {
        if (task_kept[j] == 0)
        {
            whole->tasks[j] = item_print(std::as_const(*tasks[j].list), tasks[j].index, whole->seed);
        }
    }
    whole->known = true;
}

// The tasks whose files are asked ahead, at least this many per thread: a stat each, far less work than
// a record's fingerprint, so the runs are shorter than the passes' usual ones.
constexpr std::size_t AskedAheadPerThread = 128;

// What the record and task loops of one storage pass share: the disk answers and the OCR texts found
// verified so far, what the kept entries' files were found to be, the names the pass wrote, its counts.
struct StoragePass
{
    // The full migration of one record or task (what it may have written is asked again, see below).
    // `settled`: it changed nothing and every file it may read is absent (asked through the trace), so
    // it is kept like a current one on those absences (a record without a transcript).
    struct Migrated
    {
        bool changed = false;
        bool settled = false;
    };

    fs::path const& root;
    StorageMemo::Kept* kept;
    std::uint64_t changed = 0;
    std::size_t worked = 0;
    VerifiedOcrFiles verified;
    DiskAnswers answers;
    // Whether each kept entry's files are as they were, asked on a few threads before anything is
    // written (each run through answers of its own, the calling thread's through the pass's). Once the
    // pass has written, an entry that asked about a file of the same name as one written (or as a
    // folder on its way) is asked again on its own: the pass writes only the files of what it migrates.
    std::vector<char> video_files_held;
    std::vector<char> task_files_held;
    std::unordered_set<std::string, string_hash::Hash, std::equal_to<>> written_names;
    std::size_t writes = 0; // migrations that may have written or removed a file

    [[nodiscard]] static std::string_view name_of(std::string_view path)
    {
        auto const slash = path.rfind('/');
        return slash == std::string_view::npos ? path : path.substr(slash + 1);
    }

    [[nodiscard]] bool asked_written(std::vector<FileFact> const& facts) const
    {
        return !written_names.empty() &&
               std::any_of(facts.begin(),
                           facts.end(),
                           [&](FileFact const& fact) { return written_names.contains(name_of(fact.path)); });
    }

    [[nodiscard]] bool video_held(std::size_t i)
    {
        auto const& facts = kept->videos[i].files;
        return i < video_files_held.size() && !asked_written(facts) ? video_files_held[i] != 0
                                                                    : files_hold(facts, &answers);
    }

    [[nodiscard]] bool task_held(std::size_t j)
    {
        auto const& facts = kept->tasks[j].files;
        return j < task_files_held.size() && !asked_written(facts) ? task_files_held[j] != 0
                                                                   : files_hold(facts, &answers);
    }

    // What migration_reads_no_file found for one record, asked on a thread before the loop reached it.
    struct AskedAhead
    {
        bool asked = false;
        bool none = false;
        std::vector<FileFact> files;
    };

    // `ahead`: asked when the pass had made `writes_ahead` writes; its answers stand while it has made no
    // other (a file written since may be one of them under another name, through a link).
    [[nodiscard]] Result<Migrated> migrate_traced(TranscriptStorageMigrationRecord& record,
                                                  MigrationFiles const& files,
                                                  Trace& trace,
                                                  AskedAhead const* ahead = nullptr,
                                                  std::size_t writes_ahead = 0)
    {
        bool reads_none = false;
        if (kept != nullptr && ahead != nullptr && ahead->asked && writes == writes_ahead)
        {
            trace.files.insert(trace.files.end(), ahead->files.begin(), ahead->files.end());
            reads_none = ahead->none;
        }
        else
        {
            reads_none = kept != nullptr && migration_reads_no_file(root, record, files, trace);
        }
        auto migrated = migrate_with_files(root, record, files, &trace.files);
        if (!migrated)
        {
            return std::move(migrated).error();
        }
        // A migration that changed nothing wrote nothing (every file it writes or removes counts as a
        // change). One that did may have written its two files, and made folders on their way.
        if (*migrated)
        {
            ++writes;
            answers.forget();
            for (auto const* file : {&files.speech_file, &files.ocr_file})
            {
                if (*file)
                {
                    for (auto const& part : fs::path(**file))
                    {
                        written_names.insert(part.native());
                    }
                }
            }
        }
        return Migrated{*migrated, reads_none && !*migrated};
    }
};

// The records in order: each is passed over when its kept entry speaks for it, or else migrated, with
// what its tasks hold that it lacks; `next_videos` takes the entries the next pass keeps, `moved_paths`
// the records whose recorded text paths the pass changed.
[[nodiscard]] Result<void> migrate_videos(StoragePass& pass,
                                          state::AppState& open_state,
                                          std::vector<state::TaskPlace> const& tasks,
                                          MigrationLayout const& layout,
                                          StoragePrints const& prints,
                                          std::vector<std::ptrdiff_t> const& video_from,
                                          std::vector<MigratedVideo>& next_videos,
                                          std::vector<char>& video_passed,
                                          std::vector<RecordedPaths>& moved_paths)
{
    state::AppState const& state = open_state;
    fs::path const& root = pass.root;
    StorageMemo::Kept* const kept = pass.kept;
    auto const& task_prints = prints.task_prints;
    auto const& video_prints = prints.video_prints;
    auto& verified = pass.verified;
    auto& answers = pass.answers;
    for (std::size_t i = 0; i < state.videos.size(); ++i)
    {
        auto const& video = state.videos[i]; // until it is opened below
        auto const& files = *(*layout.video_files)[i];
        std::uint64_t print = 0;
        if (kept != nullptr)
        {
            print = video_prints[i];
            json::Fingerprint tasks_print(kept->seed);
            for (auto const j : layout.tasks_by_video[i])
            {
                tasks_print.word(task_prints[j]);
            }
            next_videos[i].print = print;
            next_videos[i].tasks_print = tasks_print.value();
            if (video_from[i] >= 0)
            {
                auto const k = static_cast<std::size_t>(video_from[i]);
                auto& entry = kept->videos[k];
                if (entry.fixpoint && entry.print == print && entry.tasks_print == next_videos[i].tasks_print &&
                    pass.video_held(k))
                {
                    if (entry.verified_added)
                    {
                        verified.insert_or_assign(entry.verified_added->first, entry.verified_added->second);
                    }
                    next_videos[i] = std::move(entry);
                    video_passed[i] = 1;
                    continue;
                }
            }
        }
        ++pass.worked;
        std::vector<state::DownloadTaskSnapshot const*> video_tasks;
        for (auto const j : layout.tasks_by_video[i])
        {
            video_tasks.push_back(&tasks[j].read());
        }
        Trace trace{&answers};
        if (video_already_current(root, video, video_tasks, files, verified, kept != nullptr ? &trace : nullptr))
        {
            if (!video.transcript_source)
            {
                auto& opened = open_state.videos[i];
                opened.transcript_source = opened.custom_field_values.find(SourceKey)->second;
            }
            if (kept != nullptr)
            {
                next_videos[i].fixpoint = storage_print(state.videos[i], kept->seed) == print;
                next_videos[i].files = std::move(trace.files);
                next_videos[i].verified_added = std::move(trace.verified_added);
            }
            continue;
        }
        // A shared record is migrated on a copy of its own, put in once written back: reaching it for
        // writing would copy it, texts and all, only for write_back to replace those texts.
        std::optional<state::VideoItem> copy;
        if (open_state.videos.sealed(i))
        {
            copy.emplace(video);
        }
        auto record = copy ? take_migration_record(*copy) : video_migration_record(video);
        for (auto const* task : video_tasks)
        {
            auto const task_record = task_migration_record(*task);
            if (!transcript_record_is_migratable(record) || !transcript_record_is_migratable(task_record))
            {
                continue;
            }
            if (!non_blank(record.transcript_text))
            {
                record.transcript_text = task_record.transcript_text;
            }
            if (!non_blank(record.ocr_text))
            {
                record.ocr_text = task_record.ocr_text;
            }
            for (auto const key : CopiedFromTaskKeys)
            {
                if (migration_field(record, key))
                {
                    continue;
                }
                if (auto value = migration_field(task_record, key))
                {
                    record.custom_field_values.insert_or_assign(std::string(key), std::move(*value));
                }
            }
        }
        auto migrated = pass.migrate_traced(record, files, trace);
        if (!migrated)
        {
            return std::move(migrated).error();
        }
        RecordedPaths before{i, video.transcript_path, video.ocr_transcript_path};
        auto& written = copy ? *copy : open_state.videos[i];
        write_back(written, std::move(record));
        if (written.transcript_path != before.transcript_path ||
            written.ocr_transcript_path != before.ocr_transcript_path)
        {
            moved_paths.push_back(std::move(before));
        }
        pass.changed += migrated->changed ? 1 : 0;
        if (files.ocr_file && non_blank(written.ocr_text) &&
            written.ocr_transcript_path == std::optional<std::string>(path_text(*files.ocr_file)))
        {
            verified.insert_or_assign(path_text(*files.ocr_file), working_content_sha256(state::trim(*written.ocr_text)));
        }
        else if (migrated->settled)
        {
            next_videos[i].fixpoint = storage_print(written, kept->seed) == print;
            next_videos[i].files = std::move(trace.files);
        }
        if (copy)
        {
            open_state.videos.replace(i, std::move(*copy));
        }
    }
    return {};
}

// What each video copies into its tasks, for every task the pass does not pass over.
void mirror_into_tasks(state::AppState const& state,
                       std::vector<state::TaskPlace> const& tasks,
                       MigrationLayout const& layout,
                       std::vector<char> const& task_passed)
{
    for (std::size_t i = 0; i < state.videos.size(); ++i)
    {
        for (auto const j : layout.tasks_by_video[i])
        {
            if (task_passed[j] == 0 && mirror_changes(state.videos[i], tasks[j].read()))
            {
                mirror_into_task(state.videos[i], tasks[j].open());
            }
        }
    }
}

// The tasks in order, after the videos: each passed over is kept when its files still hold, the others
// are migrated; `next_tasks` takes the entries the next pass keeps.
[[nodiscard]] Result<void> migrate_tasks(StoragePass& pass,
                                         state::AppState const& state,
                                         std::vector<state::TaskPlace> const& tasks,
                                         MigrationLayout const& layout,
                                         std::vector<std::uint64_t> const& task_prints,
                                         std::vector<std::ptrdiff_t> const& task_from,
                                         std::vector<char> const& task_passed,
                                         std::vector<MigratedTask>& next_tasks,
                                         std::vector<char>& task_kept)
{
    fs::path const& root = pass.root;
    StorageMemo::Kept* const kept = pass.kept;
    auto& verified = pass.verified;
    auto& answers = pass.answers;
    // The files the full migration of each task not passed over may read, asked on a few threads: a move
    // to the trash brings a thousand new entries, each asking after two or more files that mostly do not
    // exist. A task whose keys are current is asked in the loop (it may pass as it is, asking less).
    std::vector<StoragePass::AskedAhead> ahead;
    auto const writes_ahead = pass.writes;
    if (kept != nullptr)
    {
        ahead = parallel_runs::map_indices(
            tasks.size(),
            std::min(kept->records_per_thread, AskedAheadPerThread),
            "lib-ahead",
            [&](std::size_t j)
            {
                StoragePass::AskedAhead out;
                auto const& task = tasks[j].read();
                if (task_passed[j] != 0 || (maps_migratable(task.custom_field_values,
                                                            task.extra_fields,
                                                            map_field(task.custom_field_values, task.extra_fields, SourceKey)) &&
                                            keys_current(task.custom_field_values, task.extra_fields)))
                {
                    return out;
                }
                Trace own; // straight to the disk: the pass's answers belong to the calling thread
                out.none = migration_reads_no_file(
                    root, task_migration_record_leaving_aside(task, StoredRecordKey), *layout.task_files[j], own);
                out.files = std::move(own.files);
                out.asked = true;
                return out;
            });
    }
    // An entry's own reading of its OCR file, while the folder watch vouches that the file is as it was
    // read (the file's content, which stat answers cannot vouch for) and no record verifies the file. The
    // watch hears of this pass's own writes only at the next pass: once the pass has written, none stands.
    auto const own_ocr_of =
        [&](std::size_t j, MigrationFiles const& files) -> std::shared_ptr<std::pair<std::string, std::string> const>
    {
        if (kept == nullptr || pass.writes != 0 || task_from[j] < 0 || !files.ocr_file || verified_of(verified, files))
        {
            return nullptr;
        }
        auto const& own = kept->tasks[static_cast<std::size_t>(task_from[j])].own_ocr;
        return own && own->first == path_text(*files.ocr_file) &&
                       kept->migration_watch.unchanged_since(own->first, kept->entries_made)
                   ? own
                   : nullptr;
    };
    for (std::size_t j = 0; j < tasks.size(); ++j)
    {
        auto const& files = *layout.task_files[j];
        if (task_passed[j] != 0)
        {
            auto const k = static_cast<std::size_t>(task_from[j]);
            auto& entry = kept->tasks[k];
            if (pass.task_held(k) &&
                (!entry.verified_looked_up || verified_of(verified, files) == entry.verified_seen) &&
                (!entry.own_ocr || own_ocr_of(j, files) != nullptr))
            {
                next_tasks[j] = std::move(entry);
                task_kept[j] = 1;
                continue;
            }
            // Redone after all: first what its videos copy into it, as the loop above would have (nothing
            // else has touched the task or those videos since).
            for (std::size_t i = 0; i < state.videos.size(); ++i)
            {
                auto const& own = layout.tasks_by_video[i];
                if (std::binary_search(own.begin(), own.end(), j) && mirror_changes(state.videos[i], tasks[j].read()))
                {
                    mirror_into_task(state.videos[i], tasks[j].open());
                }
            }
        }
        ++pass.worked;
        Trace trace{&answers};
        // The task kept as it is now, on what `asked` asked.
        auto const keep_task = [&](Trace& asked, std::shared_ptr<std::pair<std::string, std::string> const> own)
        {
            auto const& task = tasks[j].read();
            next_tasks[j] = MigratedTask{task.id,
                                         storage_print(task, kept->seed) == task_prints[j],
                                         task_prints[j],
                                         std::move(asked.files),
                                         asked.verified_looked_up,
                                         std::move(asked.verified_seen),
                                         std::move(own)};
        };
        auto own = own_ocr_of(j, files);
        if (task_already_current(root, tasks[j].read(), files, verified, kept != nullptr ? &trace : nullptr, own.get()))
        {
            if (kept != nullptr)
            {
                keep_task(trace, std::move(own));
            }
            continue;
        }
        auto record = task_migration_record_leaving_aside(tasks[j].read(), StoredRecordKey);
        auto migrated = pass.migrate_traced(record, files, trace, j < ahead.size() ? &ahead[j] : nullptr, writes_ahead);
        if (!migrated)
        {
            return std::move(migrated).error();
        }
        if (migrated->changed)
        {
            // A task left as it was stays untouched (and shared); a changed one gets its stored record back.
            auto& task = tasks[j].open();
            if (auto stored = task.extra_fields.find(StoredRecordKey); stored != task.extra_fields.end())
            {
                record.extra_fields.insert_or_assign(std::string(StoredRecordKey), std::move(stored->second));
            }
            task.transcript_text = std::move(record.transcript_text);
            task.custom_field_values = std::move(record.custom_field_values);
            task.extra_fields = std::move(record.extra_fields);
        }
        pass.changed += migrated->changed ? 1 : 0;
        if (migrated->settled)
        {
            keep_task(trace, nullptr);
        }
        else if (kept != nullptr && !migrated->changed && files.ocr_file)
        {
            // A trash entry holding an OCR text that no record verifies (its record is gone): its
            // migration read the file and left it. What the file holds now lets the next passes take the
            // entry as current, as a record's verification would, for as long as the file is unchanged.
            auto const& task = tasks[j].read();
            auto const inline_ocr = map_field(task.custom_field_values, task.extra_fields, OcrSubtitleTextKey);
            if (inline_ocr && !state::trim(*inline_ocr).empty() && !verified_of(verified, files))
            {
                auto read = std::make_shared<std::pair<std::string, std::string> const>(
                    path_text(*files.ocr_file), working_content_sha256(read_migration_text(*files.ocr_file)));
                Trace asked{&answers};
                if (task_already_current(root, task, files, verified, &asked, read.get()))
                {
                    keep_task(asked, std::move(read));
                }
            }
        }
    }
    return {};
}

// The claim keys of the text files a record names.
[[nodiscard]] std::vector<std::string> recorded_keys(fs::path const& root,
                                                     std::optional<std::string> const& transcript_path,
                                                     std::optional<std::string> const& ocr_transcript_path)
{
    std::vector<std::string> keys;
    for (auto const* text : {&transcript_path, &ocr_transcript_path})
    {
        if (non_blank(*text))
        {
            keys.push_back(MigrationClaims::key_of(resolve_stored(root, **text)));
        }
    }
    return keys;
}

} // namespace

// Claims are first come: a file the record held already it now takes before any record's own files
// instead of in its turn, and no one asked for it before that turn (they would hold it). So when each
// newly named file is held by the record and none it named before is dropped, a full layout made now
// gives every record the files kept. Each record's part is checked on its own: a part that stands for
// other fields than the kept one stays as it was, and the next pass lays the records out again.
void follow_recorded_paths(StorageMemo::Kept& memo,
                           state::VideoList const& videos,
                           fs::path const& root,
                           std::vector<RecordedPaths> const& moved_paths)
{
    if (moved_paths.empty() || !memo.video_files)
    {
        return;
    }
    auto& kept = *memo.video_files;
    auto const seed = memo.seed;
    if (kept.root != root || kept.parts.size() != videos.size() || kept.files->size() != kept.parts.size())
    {
        return;
    }
    auto parts = kept.parts;
    for (auto const& moved : moved_paths)
    {
        auto const& video = videos[moved.place];
        if (layout_part(video, moved.transcript_path, moved.ocr_transcript_path, seed) != parts[moved.place])
        {
            return; // more than where its texts lie changed
        }
        auto const was = recorded_keys(root, moved.transcript_path, moved.ocr_transcript_path);
        auto const now = recorded_keys(root, video.transcript_path, video.ocr_transcript_path);
        auto const owner = uuid::to_string(video.id);
        for (auto const& key : was)
        {
            if (std::find(now.begin(), now.end(), key) == now.end())
            {
                return;
            }
        }
        for (auto const& key : now)
        {
            if (std::find(was.begin(), was.end(), key) == was.end() && !kept.claims.held_by(key, owner))
            {
                return;
            }
        }
        parts[moved.place] = layout_part(video, seed);
    }
    // The whole layout kept was made for these records' parts too (the same files) and the tasks as
    // they are: which tasks are whose does not follow from where a record's texts lie, and the tasks
    // claim after every record, so it is the one a layout made now gives.
    bool const whole_layout = memo.layout_print && memo.layout_tasks_print &&
                              *memo.layout_print == layout_print(kept.print, *memo.layout_tasks_print, seed) &&
                              memo.layout.video_files == kept.files;
    kept.parts = std::move(parts);
    kept.print = videos_layout_print(root, kept.parts, seed);
    if (whole_layout)
    {
        memo.layout_print = layout_print(kept.print, *memo.layout_tasks_print, seed);
    }
}

namespace
{

// The pass's entries kept for the next pass, with the layout they were made under.
void keep_entries(StorageMemo::Kept& kept,
                  bool reuse,
                  MigrationLayout& fresh,
                  std::optional<std::uint64_t> const& layout_now,
                  std::optional<std::uint64_t> const& tasks_now,
                  std::vector<MigratedVideo>& next_videos,
                  std::vector<MigratedTask>& next_tasks,
                  KeptPlaces const& places,
                  std::size_t worked)
{
    if (!reuse)
    {
        kept.layout = std::move(fresh);
    }
    kept.layout_print = layout_now;
    kept.layout_tasks_print = tasks_now;
    kept.videos = std::move(next_videos);
    kept.tasks = std::move(next_tasks);
    kept.video_ids_distinct = places.videos_distinct;
    kept.task_ids_distinct = places.tasks_distinct;
    kept.migrated = worked;
    kept.entries_made = kept.migrations;
}

[[nodiscard]] Result<std::uint64_t>
migrate_storage(state::AppState& open_state, StorageMemo::Kept* kept, RecordPrints* record_prints)
{
    // Read through `state` and `tasks`; records and tasks are opened for writing only where they change,
    // so that the others stay shared with the state store's cache.
    state::AppState const& state = open_state;
    RecordPrints* const whole = kept != nullptr && record_prints != nullptr &&
                                        record_prints->usable_for(state, kept->seed)
                                    ? record_prints
                                    : nullptr;
    if (record_prints != nullptr)
    {
        record_prints->forget(); // until the pass is through
    }
    if (state.open_mode == state::OpenModeStandaloneReadOnly || !state.active_library ||
        state.active_library->read_only)
    {
        return std::uint64_t{0};
    }
    fs::path const root = state.active_library->root_path;
    std::vector<state::TaskPlace> const tasks = state::every_task(open_state);
    auto prints = print_storage(state, root, tasks, kept, whole);
    auto const& layout_now = prints.layout_now;
    auto const& videos_now = prints.videos_now;
    auto& video_parts = prints.video_parts;
    // Under the same layout, kept entries speak for the records and tasks at the same places. Under
    // another one (a record or task added, removed or moved), an entry speaks for the record or task of
    // its id when the files the layout gives it are the ones it had.
    bool const reuse = kept != nullptr && kept->layout_print == layout_now;
    MigrationLayout fresh;
    bool claimed_all = false;
    if (!reuse)
    {
        fresh = fresh_layout(state,
                             root,
                             tasks,
                             kept != nullptr ? kept->records_per_thread : StorageMemo::DefaultRecordsPerThread,
                             videos_now,
                             kept != nullptr ? &video_parts : nullptr,
                             kept != nullptr ? &kept->video_files : nullptr,
                             &claimed_all);
    }
    MigrationLayout const& layout = reuse ? kept->layout : fresh;
    auto places = place_kept_entries(state, tasks, kept, reuse, layout);
    auto const forget = [kept](Error error)
    {
        if (kept != nullptr)
        {
            kept->layout_print.reset();
            kept->layout_tasks_print.reset();
            kept->video_files.reset();
            kept->videos.clear();
            kept->tasks.clear();
        }
        return error;
    };

    std::vector<MigratedVideo> next_videos(kept != nullptr ? state.videos.size() : 0);
    std::vector<MigratedTask> next_tasks(kept != nullptr ? tasks.size() : 0);
    for (std::size_t i = 0; i < next_videos.size(); ++i)
    {
        next_videos[i].id = state.videos[i].id;
    }
    for (std::size_t j = 0; j < next_tasks.size(); ++j)
    {
        next_tasks[j].id = tasks[j]->id;
    }
    std::vector<char> video_passed(state.videos.size(), 0);
    StoragePass pass{root, kept};
    if (kept != nullptr)
    {
        ask_kept_files(*kept, root, state, pass.answers, pass.video_files_held, pass.task_files_held);
        kept->claimed_all = claimed_all;
    }
    std::vector<RecordedPaths> moved_paths;
    if (auto videos = migrate_videos(
            pass, open_state, tasks, layout, prints, places.video_from, next_videos, video_passed, moved_paths);
        !videos)
    {
        return forget(std::move(videos).error());
    }

    // A task is passed over when it is as the last pass left it, unchanged, and so is every video that
    // copies into it.
    std::vector<char> task_passed(tasks.size(), 0);
    if (kept != nullptr)
    {
        pass_over_tasks(*kept, state, layout, places.task_from, prints.task_prints, video_passed, task_passed);
    }
    mirror_into_tasks(state, tasks, layout, task_passed);

    std::vector<char> task_kept(tasks.size(), 0); // passed over and left as it was
    if (auto done = migrate_tasks(
            pass, state, tasks, layout, prints.task_prints, places.task_from, task_passed, next_tasks, task_kept);
        !done)
    {
        return forget(std::move(done).error());
    }

    if (kept != nullptr)
    {
        keep_entries(*kept, reuse, fresh, layout_now, prints.tasks_now, next_videos, next_tasks, places, pass.worked);
        if (!moved_paths.empty())
        {
            // The tasks' parts as the pass leaves them, which the kept layout's print then stands for.
            std::vector<std::uint64_t> task_parts(tasks.size());
            for (std::size_t j = 0; j < tasks.size(); ++j)
            {
                task_parts[j] = layout_part(*tasks[j], kept->seed);
            }
            if (tasks_layout_print(state, kept->seed, task_parts) != prints.tasks_now)
            {
                kept->layout_tasks_print.reset();
            }
            follow_recorded_paths(*kept, state.videos, root, moved_paths);
        }
    }
    if (whole != nullptr)
    {
        reprint_worked(*whole, state, tasks, video_passed, task_kept);
    }
    return pass.changed;
}

} // namespace

std::size_t mirror_records_into_tasks(state::AppState& open_state)
{
    state::AppState const& state = open_state;
    std::vector<state::TaskPlace> const tasks = state::every_task(open_state);
    TaskIndex const index(state);
    std::size_t changed = 0;
    for (auto const& video : state.videos)
    {
        for (auto const j : index.tasks_of(video))
        {
            auto const& seen = tasks[j].read();
            if (!mirror_changes(video, seen))
            {
                continue;
            }
            auto task = seen;
            mirror_into_task(video, task);
            if (!(task == seen))
            {
                tasks[j].open() = std::move(task);
                ++changed;
            }
        }
    }
    return changed;
}

Result<std::uint64_t> migrate_dual_transcript_storage(state::AppState& state, StorageMemo* memo, RecordPrints* prints)
{
    if (memo == nullptr)
    {
        return migrate_storage(state, nullptr, prints);
    }
    std::lock_guard const lock(memo->kept().mutex);
    return migrate_storage(state, &memo->kept(), prints);
}

std::uint64_t project_legacy_transcripts_for_read_only_view(state::AppState& state)
{
    bool const read_only = state.open_mode == state::OpenModeStandaloneReadOnly ||
                           (state.active_library && state.active_library->read_only);
    if (!read_only)
    {
        return 0;
    }
    if (state.library_format_version == 2)
    {
        if (auto const it = state.library_package_extra_fields.find(V21CandidateKey);
            it != state.library_package_extra_fields.end() && it->second.is_boolean() &&
            it->second.get<bool>())
        {
            return 0;
        }
    }
    std::uint64_t filled = 0;
    for (auto& video : state.videos)
    {
        auto const record = video_migration_record(video);
        if (!transcript_record_is_migratable(record))
        {
            continue;
        }
        auto const html = html_choice(record);
        auto const fill = [&](std::optional<std::string>& text, std::optional<std::string> const& source)
        {
            if (non_blank(text) || !source)
            {
                return;
            }
            auto converted = legacy_transcript_html::legacy_transcript_html_to_markdown(*source, "");
            if (!state::is_blank(converted))
            {
                text = std::move(converted);
                ++filled;
            }
        };
        fill(video.transcript_text, html.speech);
        fill(video.ocr_text, html.ocr);
    }
    return filled;
}

} // namespace repository::transcript
