#pragma once

// Portable library files: the text of a library file that stands on its own (record texts inline,
// covers and first frames embedded as Base64), for a chosen selection of records or the whole library.
// Exporting selected records, saving a copy of the open library and building a complete package all
// write this text; the caller stores it.
//
// Part of the export module (namespace `repository::export_`).
//
// Records name their pictures by path, and a library file may come from elsewhere, so every path is
// outside input: only a regular file with one of the six picture extensions, at most 64 MiB, whose first
// bytes are those of a picture format, is embedded. Anything else is left out as a missing file is.
//
// Threading: no state of its own; works on copies, the caller decides which lock it holds.
// Errors: the refusals below as complete sentences; a picture that cannot be used is never an error.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/uuid.hpp"
#include "state/app_state.hpp"
#include "state/embedded_content.hpp"
#include "state/exchange_records.hpp"

namespace repository::export_
{

inline constexpr std::string_view V21CandidateExportRefusedText =
    ".mvlb v2.1 candidate 当前仅支持独立只读查看；为避免未知字段丢失，已拒绝导出为现行格式。";
inline constexpr std::string_view NoMatchingRecordsText = "当前没有匹配到可导出的记录";

// Largest picture file embedded or shrunk for an export.
inline constexpr std::uint64_t MaxEmbeddedImageBytes = 64ULL * 1024 * 1024;
// Longest side of a "compressed" picture, and its JPEG quality.
inline constexpr std::uint32_t CompressedImageBox = 512;
inline constexpr int CompressedImageQuality = 82;

// True for a regular file (links followed) of 1 byte to 64 MiB whose extension is jpg, jpeg, png, gif,
// webp or heic (any case) and whose first bytes are those of a JPEG, PNG, GIF, WebP or HEIF picture.
[[nodiscard]] bool is_embeddable_image_file(std::filesystem::path const& path);

// The picture at `path` in the given mode: none for "none", for a file that fails the check above, for
// an unreadable file, or (in "compressed" mode) for a picture that does not decode within the pixel cap.
// "original" carries the file's bytes; "compressed" a JPEG that fits 512 x 512.
[[nodiscard]] std::optional<state::DatabaseCoverAsset> database_image_asset(std::filesystem::path const& path,
                                                                           state::DatabaseImageExportMode mode);

// The library file text for the records whose ids are listed (library order, each once).
[[nodiscard]] Result<std::string>
library_database_text_for_ids_with_options(state::AppState const& state,
                                           std::vector<uuid::Uuid> const& ids,
                                           state::MovunaSelectionExportOptions const& options,
                                           state::Clock const& clock = state::system_clock());

// Every record, every option on, both picture modes "original".
[[nodiscard]] Result<std::string> portable_library_database_copy_text(state::AppState const& state,
                                                                      state::Clock const& clock = state::system_clock());

} // namespace repository::export_
