#pragma once

// Library files of the experimental 2.1 layout: recognised, read under fixed resource limits, checked
// field by field and mapped into a library that the workspace shows read only. Nothing here writes a
// file; every refusal is one complete Chinese sentence and leaves the source file as it was.
//
// Threading: pure functions over their arguments; re-entrant. Opening a large file shares its tasks
// among a few threads of its own, all joined before the call returns.
// Errors: `Result` carries the sentence; no partly mapped library is ever returned.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/result.hpp"
#include "json/value.hpp"
#include "state/library_database.hpp"

namespace repository::v21_candidate
{

// The three builds that write the layout; a file naming any other platform is refused.
inline constexpr std::array<std::string_view, 3> WriterPlatforms = {
    "windows-desktop",
    "macos-appkit",
    "macos-swiftui",
};

inline constexpr std::string_view Schema = "com.movuna.library";
inline constexpr std::string_view TranscriptSchema = "movuna.transcripts.v2.1-candidate";
inline constexpr std::string_view WritePolicy = "read-only; v1 production writer unchanged";

// Resource limits of the walk that runs before any decoding.
inline constexpr unsigned MaxDepth = 64;
inline constexpr std::uint64_t MaxNodes = 1'000'000;
inline constexpr std::size_t MaxTextBytes = 16'777'216;
inline constexpr std::size_t MaxArrayElements = 100'000;
inline constexpr std::size_t MaxObjectKeys = 10'000;
inline constexpr std::size_t MaxKeyBytes = 4'096;
inline constexpr std::size_t MaxTasks = 50'000;

// True when the parsed tree names the 2.1 schema, or carries a "candidate" contract status together
// with a minor format version. A root that is not an object is never a candidate.
[[nodiscard]] bool is_v21_candidate_json(json::Value const& value);

// A loaded library that came from such a file: format version 2 with the package key
// "__v21CandidateReadOnly" set to true. Converting, appending and saving one are refused.
[[nodiscard]] bool is_v21_candidate_library(state::LibraryDatabase const& database);

// Depth, node count, text, array, object and key sizes of the whole tree, in one depth-first pass
// that visits object keys in ascending byte order; the first value over a limit names the refusal.
[[nodiscard]] Result<void> validate_json_resource_limits(json::Value const& root);

// The whole opening of a recognised tree (the caller has applied the size bound): the walk, decoding,
// the contract header, the content checks and the mapping. `file` gives the library folder. The tree
// travels on inside the result as the original document.
[[nodiscard]] Result<state::LibraryDatabase> decode_v21_candidate_library(json::Value&& tree,
                                                                          std::filesystem::path const& file);

} // namespace repository::v21_candidate
