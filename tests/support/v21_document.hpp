#pragma once

// A valid library document of the experimental 2.1 layout, as the tests change it one rule at a time:
// three tasks (a speech transcript with segments, SRT cues, two creative documents, one embedded cover,
// an attachment) and one deleted task, with statistics that agree.

#include <string>

#include "json/value.hpp"

namespace test_support
{

inline constexpr char const* V21TaskOne = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline constexpr char const* V21TaskTwo = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
inline constexpr char const* V21TaskThree = "16fd2706-8baf-433b-82eb-8c7fada847da";
inline constexpr char const* V21DeletedTask = "9a7b330a-a736-41e5-8f3b-2f0d4f3b8a10";
inline constexpr char const* V21CoverAsset = "cover-1";

// The image bytes of the embedded cover (a small PNG signature and body).
[[nodiscard]] std::string v21_cover_bytes();

// The whole document as a tree.
[[nodiscard]] json::Value v21_document();

// `tasks` live tasks of 25 values (the fewest a task can have, and its publish text) with a text of about
// `text_bytes`, with statistics to match: large documents that still pass the value limit.
[[nodiscard]] json::Value v21_document_with_tasks(std::size_t tasks, std::size_t text_bytes);

} // namespace test_support
