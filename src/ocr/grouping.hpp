#pragma once

// From per-frame readings to the ordered list of distinct subtitles: the similarity of two readings,
// the rule that says whether a line can be a subtitle at all, the choice of the best reading of a group,
// and the run-level stabilisation (text that stays on screen removed, consecutive equal subtitles
// merged, repeats and partial readings dropped). Pure functions of their texts.
//
// Threading: any thread.

#include <string>
#include <string_view>
#include <vector>

namespace ocr
{

// 1 − edit distance / longer length over the compact keys; 0 when either key is empty.
[[nodiscard]] double levenshtein_similarity(std::string_view a, std::string_view b);
[[nodiscard]] bool is_plausible_ocr_line(std::string_view text);
// `group` must hold at least one text.
[[nodiscard]] std::string best_ocr_cluster_text(std::vector<std::string> const& group);
// One entry per frame, in frame order: the accepted line texts of that frame.
[[nodiscard]] std::vector<std::string> stabilize_ocr_frames(std::vector<std::vector<std::string>> const& frames);

} // namespace ocr
