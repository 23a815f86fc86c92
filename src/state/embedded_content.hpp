#pragma once

// What a library package carries inline and how its images are embedded:
// - DatabaseImageExportMode: "none", "original" or "compressed";
// - DatabaseEmbeddedContent: seven flags and modes (object, or an array of the values in order);
// - DatabaseCoverAsset: one embedded image (extension, MIME type, Base64 bytes) plus its unknown keys.
//
// JSON: every named key always written, in declaration order as text, key-sorted in a tree. An image
// export mode is written as its name; it is read from its name, or from an object with exactly one key,
// a name, whose value is null. Refusals: "unknown variant `X`, expected one of `none`, `original`,
// `compressed`", "invalid value: map, expected map with a single key", "invalid type: …, expected unit",
// "invalid type: …, expected string or map"; embedded content as an array longer than seven fails with
// "invalid length N, expected fewer elements in array".
//
// Threading: plain values. Errors: readers fail as a whole; nothing partial reaches the caller.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "json/record.hpp"

namespace state
{

enum class DatabaseImageExportMode : std::uint8_t
{
    None,
    Original,
    Compressed,
};

[[nodiscard]] std::string_view image_export_mode_name(DatabaseImageExportMode mode) noexcept;

// The export dialog's label for a mode ("不内嵌，只保留路径", …).
[[nodiscard]] std::string_view image_export_mode_label(DatabaseImageExportMode mode) noexcept;

inline constexpr std::string_view ImageExportModeNote =
    "原图适合完整备份；压缩版体积更小；不内嵌时仍保留原有素材路径。";

// The mode a tree value names, or the reader's refusal text.
[[nodiscard]] Result<DatabaseImageExportMode> image_export_mode_from_tree(json::Value const& value);

struct DatabaseEmbeddedContent
{
    bool speech_transcripts = false;
    bool ocr_transcripts = false;
    bool creative_transcripts = false;
    DatabaseImageExportMode cover_images = DatabaseImageExportMode::None;
    DatabaseImageExportMode first_frame_images = DatabaseImageExportMode::None;
    bool task_center_history = false;
    bool video_files = false;

    friend bool operator==(DatabaseEmbeddedContent const&, DatabaseEmbeddedContent const&) = default;
};

struct DatabaseCoverAsset
{
    std::string file_extension;
    std::string mime_type;
    std::string base64_data;
    json::Object extra_fields; // keys this record does not know

    friend bool operator==(DatabaseCoverAsset const&, DatabaseCoverAsset const&) = default;
};

// Ordered by key bytes, as written.
using CoverAssetMap = std::map<std::string, DatabaseCoverAsset, std::less<>>;

} // namespace state

template <>
struct json::Codec<state::DatabaseImageExportMode>
{
    static std::string_view expected() { return "string or map"; }
    static bool read(Reader& reader, state::DatabaseImageExportMode& out);
    static bool from_tree(Value const& value, state::DatabaseImageExportMode& out, std::string& error);
    static void write(Writer& writer, state::DatabaseImageExportMode value)
    {
        writer.string(state::image_export_mode_name(value));
    }
    static Value to_tree(state::DatabaseImageExportMode value)
    {
        return std::string(state::image_export_mode_name(value));
    }
};

template <>
struct json::RecordTraits<state::DatabaseEmbeddedContent>
{
    using R = state::DatabaseEmbeddedContent;
    static constexpr std::string_view name = "DatabaseEmbeddedContent";
    static constexpr bool sequence_form = true;
    static constexpr auto fields = std::make_tuple(json::field("speechTranscripts", &R::speech_transcripts),
                                                   json::field("ocrTranscripts", &R::ocr_transcripts),
                                                   json::field("creativeTranscripts", &R::creative_transcripts),
                                                   json::field("coverImages", &R::cover_images),
                                                   json::field("firstFrameImages", &R::first_frame_images),
                                                   json::field("taskCenterHistory", &R::task_center_history),
                                                   json::field("videoFiles", &R::video_files));
};

template <>
struct json::RecordTraits<state::DatabaseCoverAsset>
{
    using R = state::DatabaseCoverAsset;
    static constexpr std::string_view name = "DatabaseCoverAsset";
    static constexpr auto fields = std::make_tuple(json::field("fileExtension", &R::file_extension),
                                                   json::field("mimeType", &R::mime_type),
                                                   json::field("base64Data", &R::base64_data));
    static constexpr auto unknown = &R::extra_fields;
};
