#include "repository/transcript.hpp"

#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

#include "repository/fs_utils.hpp"
#include "repository/relink.hpp"
#include "rich_text.hpp"
#include "state/error_text.hpp"
#include "state/record_digest.hpp"
#include "state/text.hpp"
#include "state/time_text.hpp"
#include "url.hpp"
#include "json/writer.hpp"

namespace fs = std::filesystem;

namespace repository::transcript
{

namespace
{

constexpr std::string_view TranscriptTextPathKey = "__transcriptTextPath";
constexpr std::string_view OcrTextPathKey = "__ocrSubtitleTextPath";
constexpr std::string_view SpeechHashKey = "__workingSpeechSHA256";
constexpr std::string_view OcrHashKey = "__workingOCRSHA256";
constexpr std::string_view DocumentPathKey = "__workingDocumentSidecarPath";
constexpr std::string_view DocumentHashKey = "__workingDocumentSHA256";
constexpr std::string_view OcrSubtitleTextKey = "__ocrSubtitleText";

[[nodiscard]] std::string stem_of(fs::path const& video)
{
    auto const stem = video.stem().string();
    if (stem.empty() || url::utf8_lossy(stem) != stem)
    {
        return "video";
    }
    return stem;
}

[[nodiscard]] fs::path folder_of(fs::path const& video)
{
    return video.has_parent_path() ? video.parent_path() : fs::path(".");
}

[[nodiscard]] fs::path material_folder(fs::path const& root)
{
    return root / std::string(relink::MaterialFolderName);
}

[[nodiscard]] bool lies_inside_root(fs::path const& root, fs::path const& path)
{
    return relink::repository_relative_path(root, path).has_value();
}

[[nodiscard]] fs::path resolve_stored(fs::path const& root, std::string_view text)
{
    auto path = relink::normalize_local_path_input(text);
    return path.is_absolute() ? path : root / path;
}

[[nodiscard]] fs::path resolved(fs::path const& path)
{
    std::error_code error;
    auto out = fs::weakly_canonical(path, error);
    return error ? path.lexically_normal() : out;
}

[[nodiscard]] std::string path_text(fs::path const& path)
{
    return url::utf8_lossy(path.string());
}

[[nodiscard]] bool is_plain_file(fs::path const& path)
{
    std::error_code error;
    return fs::is_regular_file(path, error);
}

[[nodiscard]] Result<std::string> read_file(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
    {
        return make_error(ErrorKind::Io, state::display_error(std::error_code(errno, std::generic_category())));
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad())
    {
        return make_error(ErrorKind::Io, state::display_error(std::error_code(EIO, std::generic_category())));
    }
    return std::move(buffer).str();
}

[[nodiscard]] bool is_valid_utf8(std::string_view text)
{
    return url::utf8_lossy(text) == text;
}

[[nodiscard]] std::string kind_text(TextKind kind)
{
    return kind == TextKind::Ocr ? "ocr" : "speech";
}

[[nodiscard]] bool understood_layout(state::VideoItem const& record)
{
    return rich_text::transcript_rich_html_normalization_is_supported(record.custom_field_values,
                                                                      record.extra_fields);
}

[[nodiscard]] std::string outside_text(std::string_view label, fs::path const& path)
{
    return "保存" + std::string(label) + "外链文件失败（" + path_text(path) +
           "）：目标越过了视频库的“视频下载与文稿”文件夹边界";
}

struct TextSlot
{
    TextKind kind;
    std::optional<std::string> state::VideoItem::*text;
    std::optional<std::string> state::VideoItem::*path;
    std::string_view path_key;
    std::string_view hash_key;
    std::string_view label;
};

constexpr TextSlot SpeechSlot{TextKind::Speech,
                              &state::VideoItem::transcript_text,
                              &state::VideoItem::transcript_path,
                              TranscriptTextPathKey,
                              SpeechHashKey,
                              SpeechLabel};
constexpr TextSlot OcrSlot{TextKind::Ocr,
                           &state::VideoItem::ocr_text,
                           &state::VideoItem::ocr_transcript_path,
                           OcrTextPathKey,
                           OcrHashKey,
                           OcrLabel};

[[nodiscard]] std::optional<std::string> recorded_path(state::VideoItem const& record, TextSlot const& slot)
{
    if (auto const& path = record.*(slot.path))
    {
        return path;
    }
    return relink::video_extra_field(record, slot.path_key);
}

// Files written in this save, by resolved path, with the record that wrote them.
using Claims = std::map<std::string, uuid::Uuid, std::less<>>;

// Resolving a folder costs a lookup per path component; most records of a save share a few folders, so
// a save resolves each folder once.
class FolderResolver
{
  public:
    fs::path file(fs::path const& path)
    {
        auto const name = path.filename();
        if (name.empty() || name == "." || name == "..")
        {
            return resolved(path);
        }
        return folder(path.parent_path()) / name;
    }

    fs::path folder(fs::path const& path)
    {
        auto const key = path.string();
        if (auto const it = cache_.find(key); it != cache_.end())
        {
            return it->second;
        }
        return cache_.emplace(key, resolved(path)).first->second;
    }

  private:
    std::map<std::string, fs::path, std::less<>> cache_;
};

[[nodiscard]] fs::path preferred_path_with(FolderResolver& resolver,
                                           fs::path const& root,
                                           state::VideoItem const& record,
                                           std::optional<std::string_view> recorded,
                                           TextKind kind)
{
    if (recorded && !state::is_blank(*recorded))
    {
        // A path from a library file is trusted only when, resolved, it stays in the material folder.
        auto const path = resolver.file(resolve_stored(root, *recorded));
        if (relink::repository_relative_path(resolver.folder(material_folder(root)), path))
        {
            return path;
        }
    }
    if (record.downloaded_video_path && !state::is_blank(*record.downloaded_video_path))
    {
        auto const video = resolve_stored(root, *record.downloaded_video_path);
        if (lies_inside_root(root, video))
        {
            return kind == TextKind::Ocr ? preferred_ocr_sidecar_path(root, video)
                                         : preferred_transcript_sidecar_path(root, video);
        }
    }
    return working_document_sidecar_dir(root) / (uuid::to_string(record.id) + "." + kind_text(kind) + ".txt");
}

[[nodiscard]] Result<void> persist_text(state::VideoItem& record,
                                        fs::path const& root,
                                        fs::path const& material,
                                        TextSlot const& slot,
                                        Claims& claims,
                                        FolderResolver& resolver)
{
    auto const& text = record.*(slot.text);
    if (!text || state::is_blank(*text))
    {
        return {};
    }
    auto const recorded = recorded_path(record, slot);
    auto path = resolver.file(preferred_path_with(
        resolver, root, record, recorded ? std::optional<std::string_view>(*recorded) : std::nullopt, slot.kind));
    // Two videos with one stem in different folders would share "{stem}.txt": the later record takes
    // a name of its own instead of overwriting the other's text.
    if (auto const taken = claims.find(path_text(path)); taken != claims.end() && taken->second != record.id)
    {
        path = resolver.file(working_document_sidecar_dir(root) /
                             (uuid::to_string(record.id) + "." + kind_text(slot.kind) + ".txt"));
    }
    if (!relink::repository_relative_path(material, resolver.folder(path.parent_path())))
    {
        return make_error(ErrorKind::Invalid, outside_text(slot.label, path));
    }
    claims.insert_or_assign(path_text(path), record.id);
    auto const hash = working_content_sha256(*text);
    auto const stored = record.custom_field_values.find(slot.hash_key);
    bool const current = stored != record.custom_field_values.end() && stored->second == hash && is_plain_file(path);
    if (!current)
    {
        if (auto written = verified_write_working_text(path, *text, slot.label); !written)
        {
            return written;
        }
    }
    auto const stored_text = path_text(path);
    record.*(slot.path) = stored_text;
    relink::set_video_extra_field(record, slot.path_key, stored_text);
    record.custom_field_values.insert_or_assign(std::string(slot.hash_key), hash);
    return {};
}

[[nodiscard]] WorkingDocumentSidecar document_of(state::VideoItem const& record)
{
    WorkingDocumentSidecar sidecar;
    sidecar.schema_version = 1;
    sidecar.video_id = uuid::to_string(record.id);
    sidecar.updated_at = state::now_text();
    for (auto const& [key, value] : record.custom_field_values)
    {
        if (is_known_document_content_field(key))
        {
            sidecar.custom_field_values.emplace(key, value);
        }
    }
    for (auto const& [key, value] : record.extra_fields)
    {
        if (is_known_document_content_field(key))
        {
            sidecar.extra_fields.emplace(key, value);
        }
    }
    return sidecar;
}

[[nodiscard]] Result<void> persist_document(state::VideoItem& record,
                                            fs::path const& root,
                                            fs::path const& material,
                                            FolderResolver& resolver)
{
    auto const sidecar = document_of(record);
    if (sidecar.custom_field_values.empty() && sidecar.extra_fields.empty())
    {
        return {};
    }
    auto const path = working_document_sidecar_path(root, record.id);
    auto hash = working_document_sha256(sidecar);
    if (!hash)
    {
        return std::move(hash).error();
    }
    auto const stored = record.custom_field_values.find(DocumentHashKey);
    bool const current = stored != record.custom_field_values.end() && stored->second == *hash && is_plain_file(path);
    if (!current)
    {
        if (!relink::repository_relative_path(material, resolver.folder(path.parent_path())))
        {
            return make_error(ErrorKind::Invalid, outside_text("创作文稿", path));
        }
        if (auto written = fs_utils::atomic_write_text(path, working_document_sidecar_text(sidecar), false); !written)
        {
            return make_error(written.error().kind,
                              "保存创作文稿外链文件失败（" + path_text(path) + "）：" + written.error().message);
        }
        auto back = read_file(path);
        if (!back)
        {
            return std::move(back).error();
        }
        auto parsed = json::read_text<WorkingDocumentSidecar>(*back);
        if (!parsed)
        {
            return make_error(ErrorKind::Io,
                              "创作文稿外链文件回读校验失败（" + path_text(path) + "）：" + parsed.error().message);
        }
        auto const back_hash = working_document_sha256(*parsed);
        if (!back_hash || *back_hash != *hash)
        {
            return make_error(ErrorKind::Io, "创作文稿外链文件回读内容不一致：" + path_text(path));
        }
    }
    auto const relative = relink::repository_relative_path(root, path);
    relink::set_video_extra_field(record, DocumentPathKey, relative ? *relative : path_text(path));
    record.custom_field_values.insert_or_assign(std::string(DocumentHashKey), *hash);
    return {};
}

void hydrate_text(state::VideoItem& record, fs::path const& root, TextSlot const& slot)
{
    auto const& text = record.*(slot.text);
    if (text && !state::is_blank(*text))
    {
        return;
    }
    auto const recorded = recorded_path(record, slot);
    if (!recorded || state::is_blank(*recorded))
    {
        return;
    }
    auto const path = resolve_stored(root, *recorded);
    if (!is_plain_file(path))
    {
        return;
    }
    auto content = read_file(path);
    if (!content || !is_valid_utf8(*content) || state::is_blank(*content))
    {
        return;
    }
    auto const stored_text = path_text(path);
    record.custom_field_values.insert_or_assign(std::string(slot.hash_key), working_content_sha256(*content));
    if (slot.kind == TextKind::Ocr)
    {
        record.custom_field_values.insert_or_assign(std::string(OcrSubtitleTextKey), *content);
    }
    record.*(slot.text) = std::move(*content);
    record.*(slot.path) = stored_text;
    relink::set_video_extra_field(record, slot.path_key, stored_text);
}

void hydrate_document(state::VideoItem& record, fs::path const& root)
{
    auto const recorded = relink::video_extra_field(record, DocumentPathKey);
    if (!recorded || state::is_blank(*recorded))
    {
        return;
    }
    auto const path = resolve_stored(root, *recorded);
    std::error_code error;
    if (!fs::is_regular_file(path, error))
    {
        return;
    }
    auto const size = fs::file_size(path, error);
    if (error || size > MaxDocumentSidecarBytes)
    {
        return;
    }
    auto content = read_file(path);
    if (!content || !is_valid_utf8(*content))
    {
        return;
    }
    auto sidecar = json::read_text<WorkingDocumentSidecar>(*content);
    if (!sidecar || (!state::is_blank(sidecar->video_id) && sidecar->video_id != uuid::to_string(record.id)))
    {
        return;
    }
    auto const hash = working_document_sha256(*sidecar);
    for (auto& [key, value] : sidecar->custom_field_values)
    {
        if (is_known_document_content_field(key))
        {
            record.custom_field_values.insert_or_assign(key, std::move(value));
        }
    }
    for (auto& [key, value] : sidecar->extra_fields)
    {
        if (is_known_document_content_field(key))
        {
            record.extra_fields.insert_or_assign(key, std::move(value));
        }
    }
    if (hash)
    {
        record.custom_field_values.insert_or_assign(std::string(DocumentHashKey), *hash);
    }
}

} // namespace

fs::path ocr_sidecar_path(fs::path const& video)
{
    return folder_of(video) / (stem_of(video) + ".ocr.txt");
}

fs::path legacy_transcript_sidecar_path(fs::path const& video)
{
    return folder_of(video) / (stem_of(video) + "-转写.txt");
}

namespace
{

[[nodiscard]] fs::path preferred_in(fs::path const& root, fs::path const& video, std::string_view suffix)
{
    auto const folder = lies_inside_root(root, video) ? material_folder(root) : folder_of(video);
    return folder / (stem_of(video) + std::string(suffix));
}

} // namespace

fs::path preferred_transcript_sidecar_path(fs::path const& root, fs::path const& video)
{
    return preferred_in(root, video, ".txt");
}

fs::path preferred_ocr_sidecar_path(fs::path const& root, fs::path const& video)
{
    return preferred_in(root, video, ".ocr.txt");
}

fs::path preferred_subtitle_sidecar_path(fs::path const& root, fs::path const& video)
{
    return preferred_in(root, video, ".srt");
}

fs::path working_document_sidecar_dir(fs::path const& root)
{
    return material_folder(root) / std::string(DocumentsFolderName);
}

fs::path working_document_sidecar_path(fs::path const& root, uuid::Uuid const& id)
{
    return working_document_sidecar_dir(root) / (uuid::to_string(id) + ".json");
}

bool resolves_inside(fs::path const& folder, fs::path const& path)
{
    auto const base = resolved(folder);
    auto const target = resolved(path);
    return relink::repository_relative_path(base, target).has_value();
}

fs::path preferred_working_text_path(fs::path const& root,
                                     state::VideoItem const& record,
                                     std::optional<std::string_view> recorded,
                                     TextKind kind)
{
    FolderResolver resolver;
    return preferred_path_with(resolver, root, record, recorded, kind);
}

std::string working_content_sha256(std::string_view text)
{
    state::Sha256 hash;
    hash.update(text);
    return hash.hex_digest();
}

Result<std::string> working_document_sha256(WorkingDocumentSidecar const& sidecar)
{
    std::string buffer;
    json::Writer writer(buffer, json::Style::Compact);
    writer.begin_array();
    writer.begin_object();
    for (auto const& [key, value] : sidecar.custom_field_values)
    {
        writer.key(key);
        writer.string(value);
    }
    writer.end_object();
    writer.begin_object();
    for (auto const& [key, value] : sidecar.extra_fields)
    {
        writer.key(key);
        writer.value(value);
    }
    writer.end_object();
    writer.end_array();
    return working_content_sha256(buffer);
}

std::string working_document_sidecar_text(WorkingDocumentSidecar const& sidecar)
{
    return json::to_text(sidecar, json::Style::Pretty);
}

bool is_known_document_content_field(std::string_view key)
{
    return key == "__ocrSubtitleText" || key == "__transcriptRichHTML" || key == "__ocrTranscriptRichHTML" ||
           key == "__aiTranscriptApplyBackup" || key == "__creativeTranscriptMarkdown" ||
           key.starts_with("__aiTranscriptApplyBackup.") || key.starts_with("__creativeTranscriptMarkdown.") ||
           key.starts_with("__transcriptFormatBackup.creative.");
}

Result<void> verified_write_working_text(fs::path const& path, std::string_view text, std::string_view label)
{
    auto const shown = path_text(path);
    auto const existing = read_file(path);
    if (!existing || *existing != text)
    {
        if (auto written = fs_utils::atomic_write_text(path, text, false); !written)
        {
            return make_error(written.error().kind,
                              "保存" + std::string(label) + "外链文件失败（" + shown + "）：" + written.error().message);
        }
    }
    auto const back = read_file(path);
    if (!back)
    {
        return make_error(ErrorKind::Io,
                          "回读" + std::string(label) + "外链文件失败（" + shown + "）：" + back.error().message);
    }
    if (*back != text)
    {
        return make_error(ErrorKind::Io, std::string(label) + "外链文件回读校验失败：" + shown);
    }
    return {};
}

Result<void> persist_working_library_document_sidecars(std::vector<state::VideoItem>& videos, fs::path const& root)
{
    FolderResolver resolver;
    auto const material = resolver.folder(material_folder(root));
    Claims claims;
    for (auto& record : videos)
    {
        if (!understood_layout(record))
        {
            continue;
        }
        for (auto const* slot : {&SpeechSlot, &OcrSlot})
        {
            if (auto done = persist_text(record, root, material, *slot, claims, resolver); !done)
            {
                return done;
            }
        }
        if (auto done = persist_document(record, root, material, resolver); !done)
        {
            return done;
        }
    }
    return {};
}

void hydrate_video_document_sidecars(std::vector<state::VideoItem>& videos, fs::path const& root)
{
    for (auto& record : videos)
    {
        if (!understood_layout(record))
        {
            continue;
        }
        hydrate_text(record, root, SpeechSlot);
        hydrate_text(record, root, OcrSlot);
        hydrate_document(record, root);
    }
}

} // namespace repository::transcript
