#pragma once

// Recognising library files of the experimental 2.1 format.
//
// This version cannot map such a file into a library yet. A recognised file is refused as a whole,
// before any other reading rule applies, so that it is never taken for an empty working library
// and later saved over in the current format. Stateless and thread-safe.

#include <string_view>

#include "json/value.hpp"
#include "state/library_database.hpp"

namespace repository::v21_candidate
{

inline constexpr std::string_view UnsupportedText =
    ".mvlb v2.1 candidate 文件暂不能在本版本中打开；为避免未知字段丢失，源文件未修改";

// True when the parsed tree names the 2.1 schema, or carries a "candidate" contract status together
// with a minor format version. A root that is not an object is never a candidate.
[[nodiscard]] bool is_v21_candidate_json(json::Value const& value);

// A loaded library that came from such a file: format version 2 with the package key
// "__v21CandidateReadOnly" set to true. Converting or appending one is refused.
[[nodiscard]] bool is_v21_candidate_library(state::LibraryDatabase const& database);

} // namespace repository::v21_candidate
