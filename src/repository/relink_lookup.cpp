/*
 * Turns what a video record stores about its files into paths that exist on this disk, and gives
 * names and titles to match or show. Each resolver tries its sources from the most specific to the
 * loosest and checks the file itself before returning it, so a stale stored path falls through to
 * the next source. Loose names serve as the last resort, once exact names have failed in the
 * material folder and in the index. Cover lookups work on a folder listing that a caller may pass
 * in, so one listing can serve many videos. The last functions handle packaged files and the
 * subtitle and transcript texts beside a video.
 */
#define MOVUNA_RELINK_INTERNAL
#include "repository/relink.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "repository/fs_utils.hpp"
#include "repository/relink_p.hpp"
#include "repository/transcript.hpp"
#include "state/text.hpp"
#include "transcription/srt.hpp"

namespace repository::relink
{


// Blank and foreign paths are refused before normalizing, so no disk lookup is spent on them. What
// comes back is the normalized path, which may differ from the stored text.
std::optional<fs::path> existing_local_video_path(std::string_view text)
{
    if (state::is_blank(text) || is_foreign_video_path(text))
    {
        return std::nullopt;
    }
    auto path = normalize_local_path_input(text);
    if (is_regular_video_file(path))
    {
        return path;
    }
    return std::nullopt;
}

// Appends the matching key of a name: white space, '-', '.' and '_' are dropped and the rest is
// lower-cased. "My Clip_01.MP4" gives "myclip01mp4", so the extension stays part of the key.
// Whatever `out` held before the call is left as it was, which lets a caller pack many keys into
// one string.
void append_loose_name(std::string_view file_name, std::string& out)
{
    std::size_t const from = out.size();
    for (std::size_t i = 0; i < file_name.size();)
    {
        // A white space character may take several bytes, so it is skipped by its whole length.
        if (auto const ws = state::white_space_length_at(file_name, i); ws > 0)
        {
            i += ws;
            continue;
        }
        // Copying byte by byte keeps UTF-8 intact: the three dropped characters are ASCII and
        // cannot occur inside a longer sequence.
        char const c = file_name[i++];
        if (c != '-' && c != '.' && c != '_')
        {
            out += c;
        }
    }
    // Without a character beyond ASCII that lower-casing changes (plain ASCII, Chinese names), only
    // A-Z change: done here without the Unicode case mapping, which an index of many names feels.
    bool needs_case_mapping = false;
    for (std::int32_t i = 0, size = static_cast<std::int32_t>(out.size() - from); i < size && !needs_case_mapping;)
    {
        UChar32 c = 0;
        U8_NEXT(out.data() + from, i, size, c);
        // A negative `c` marks malformed UTF-8. Such a name takes the ICU path too, where the bad
        // bytes become replacement characters.
        needs_case_mapping = c < 0 || (c >= 0x80 && u_hasBinaryProperty(c, UCHAR_CHANGES_WHEN_LOWERCASED));
    }
    if (!needs_case_mapping)
    {
        for (std::size_t i = from; i < out.size(); ++i)
        {
            if (char& c = out[i]; c >= 'A' && c <= 'Z')
            {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        return;
    }
    std::string lowered;
    icu::StringPiece const kept(out.data() + from, static_cast<std::int32_t>(out.size() - from));
    // The root locale keeps keys the same whatever the user's language; Turkish rules, for one,
    // would lower 'I' differently. The result goes through a string of its own because
    // lower-casing can change the byte length: U+0130 takes two bytes and its lower case three.
    icu::UnicodeString::fromUTF8(kept).toLower(icu::Locale::getRoot()).toUTF8String(lowered);
    out.replace(from, std::string::npos, lowered);
}

std::string loose_name(std::string_view file_name)
{
    std::string out;
    append_loose_name(file_name, out);
    return out;
}

// The order is the order of preference in `resolve_video_item_path`. A name that several sources
// share is kept once, at its earliest place.
std::vector<std::string> candidate_video_names(state::VideoItem const& record)
{
    std::vector<std::string> names;
    auto const add_name = [&](std::string name)
    {
        if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end())
        {
            names.push_back(std::move(name));
        }
    };
    if (!state::is_blank(record.file_name))
    {
        add_name(record.file_name);
    }
    if (record.downloaded_video_path)
    {
        add_name(portable_file_name(*record.downloaded_video_path));
    }
    if (auto const original = video_extra_field(record, hidden_keys::RepositoryOriginalVideoPath))
    {
        add_name(portable_file_name(*original));
    }
    return names;
}

// Stored paths come first, then the candidate names in the material folder, then the index.
// `index` may be null, which ends the search after the material folder.
std::optional<fs::path>
resolve_video_item_path(state::VideoItem const& record, fs::path const& root, VideoPathIndex const* index)
{
    if (record.downloaded_video_path)
    {
        if (auto found = existing_local_video_path(*record.downloaded_video_path))
        {
            return found;
        }
    }
    if (auto const relative = video_extra_field(record, hidden_keys::RepositoryRelativeVideoPath))
    {
        if (auto joined = portable_relative_path(root, *relative); joined && is_regular_video_file(*joined))
        {
            return joined;
        }
    }
    if (auto const original = video_extra_field(record, hidden_keys::RepositoryOriginalVideoPath))
    {
        if (auto found = existing_local_video_path(*original))
        {
            return found;
        }
    }
    std::vector<std::string> const names = candidate_video_names(record);
    auto const material = root / std::string(MaterialFolderName);
    for (auto const& name : names)
    {
        if (auto const candidate = material / name; is_regular_video_file(candidate))
        {
            return candidate;
        }
    }
    if (index == nullptr)
    {
        return std::nullopt;
    }
    for (auto const& name : names)
    {
        if (auto found = index->first_named(name))
        {
            return found;
        }
    }
    // A second loop rather than a second test in the one above: an exact match of a later name has
    // to win over a loose match of an earlier one.
    for (auto const& name : names)
    {
        if (auto found = index->first_loosely_named(loose_name(name)))
        {
            return found;
        }
    }
    return std::nullopt;
}

std::string title_for_video(state::VideoItem const& record)
{
    // Presence decides here, not content: a title that is set but empty is still returned.
    if (record.title)
    {
        return *record.title;
    }
    if (record.original_title)
    {
        return *record.original_title;
    }
    if (record.publish_text)
    {
        if (auto line = state::first_non_empty_line(*record.publish_text))
        {
            return *line;
        }
    }
    fs::path const name(record.file_name);
    if (name.has_stem())
    {
        auto const stem = name.stem().string();
        // The stem is used if it is valid UTF-8, that is, if the lossy conversion leaves it
        // unchanged; otherwise the stored file name is returned whole. "clip.final.mp4" gives
        // "clip.final".
        if (url::utf8_lossy(stem) == stem)
        {
            return stem;
        }
    }
    return record.file_name;
}

// ---------------------------------------------------------------------------------------------------
// Covers, first frames and packaged files

bool is_image_path(fs::path const& path)
{
    return is_image_name(path.filename().native());
}

// Paths come in the order the directory yields them, unsorted, and the cover lookup takes the
// first match in that order. A folder that cannot be opened gives an empty list; an error part way
// ends the listing with what was found so far.
std::vector<fs::path> repository_image_paths(fs::path const& folder)
{
    std::vector<fs::path> out;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
    {
        // Kept apart from `error`, so that an entry whose type cannot be read is skipped without
        // ending the loop.
        std::error_code entry_error;
        if (it->is_regular_file(entry_error) && !entry_error && is_image_path(it->path()))
        {
            out.push_back(it->path());
        }
    }
    return out;
}

std::optional<fs::path> find_repository_cover_for_video_in_paths(std::vector<fs::path> const& images,
                                                                 std::string_view video)
{
    auto const video_stem = stem_of(fs::path(std::string(video)));
    if (!video_stem || images.empty())
    {
        return std::nullopt;
    }
    for (auto const& image : images)
    {
        auto const image_stem = stem_of(image);
        // Either stem may hold the other: "clip.mp4" matches "clip_cover.jpg", and "clip_full.mp4"
        // matches "clip.jpg". `touches` in relink_memo.cpp tests stems by the same two-way rule,
        // so the two have to change together.
        if (image_stem && (image_stem->find(*video_stem) != std::string::npos ||
                           video_stem->find(*image_stem) != std::string::npos))
        {
            return image;
        }
    }
    return std::nullopt;
}

std::optional<fs::path> find_repository_cover_for_video(fs::path const& folder, std::string_view video)
{
    return find_repository_cover_for_video_in_paths(repository_image_paths(folder), video);
}

std::optional<fs::path> find_repository_first_frame_for_video_in_paths(fs::path const& folder,
                                                                       std::vector<fs::path> const& images,
                                                                       std::string_view video)
{
    // Names tried through this callback are looked up on disk in `folder`, apart from the listing
    // in `images`.
    return first_frame_among(
        folder, images, video, [&](std::string const& name) { return is_regular(folder / name); });
}

std::optional<fs::path> find_repository_first_frame_for_video(fs::path const& folder, std::string_view video)
{
    return find_repository_first_frame_for_video_in_paths(folder, repository_image_paths(folder), video);
}

// Sources are tried in the order stored, relative, original, then `file_name` inside `folder`. One
// that is absent, blank or not an image file passes the search on to the next.
std::optional<fs::path> resolve_repository_cover_path(std::optional<std::string_view> stored,
                                                      std::optional<std::string_view> relative,
                                                      std::optional<std::string_view> original,
                                                      fs::path const& root,
                                                      fs::path const& folder,
                                                      std::optional<std::string_view> file_name)
{
    if (stored)
    {
        auto const trimmed = state::trim(*stored);
        // The stored cover may be a web address, which must not be read as a local path.
        if (!trimmed.empty() && !is_web_address(trimmed))
        {
            if (auto const path = normalize_local_path_input(trimmed); is_image_file(path))
            {
                return path;
            }
        }
    }
    if (relative && !state::is_blank(*relative))
    {
        if (auto const path = portable_relative_path(root, *relative); path && is_image_file(*path))
        {
            return path;
        }
    }
    if (original && !state::is_blank(*original))
    {
        if (auto const path = normalize_local_path_input(*original); is_image_file(path))
        {
            return path;
        }
    }
    if (file_name && !file_name->empty())
    {
        if (auto const path = folder / std::string(*file_name); is_image_file(path))
        {
            return path;
        }
    }
    return std::nullopt;
}

std::optional<fs::path> existing_packaged_file_path(fs::path const& root, std::string_view stored)
{
    auto const trimmed = state::trim(stored);
    // Addresses and inline data are not files. "://" is looked for anywhere in the text, "data:"
    // just at its start and in lower case.
    if (trimmed.empty() || trimmed.find("://") != std::string_view::npos ||
        (trimmed.size() >= 5 && trimmed.starts_with("data:")))
    {
        return std::nullopt;
    }
    std::optional<fs::path> candidate;
    if (auto path = normalize_local_path_input(trimmed); path.is_absolute())
    {
        candidate = std::move(path);
    }
    else
    {
        // Anything not absolute is taken as relative to `root`; no value here means that it could
        // not be placed there.
        candidate = portable_relative_path(root, trimmed);
    }
    if (candidate && is_regular(*candidate))
    {
        return candidate;
    }
    return std::nullopt;
}

// Success has two forms: the path of the copy, or an empty optional when the video has no subtitle
// file. An error means that the subtitle's path, its text or the copy failed.
Result<std::optional<fs::path>> copy_subtitle_sidecar_for_package(fs::path const& source_video,
                                                                  fs::path const& packaged_video)
{
    auto subtitle = srt::secure_same_stem_srt_path(source_video);
    if (!subtitle)
    {
        return std::move(subtitle).error();
    }
    if (!is_regular(*subtitle))
    {
        return std::optional<fs::path>();
    }
    // Read as a check before copying: the text is discarded, and a subtitle that cannot be read as
    // such is not packaged.
    if (auto text = srt::read_srt_text_bounded(*subtitle); !text)
    {
        return std::move(text).error();
    }
    auto target = packaged_video;
    // The copy is named after the packaged video, not the source: for "clip_2.mp4" it becomes
    // "clip_2.srt", even if the source was "clip.mp4".
    target.replace_extension("srt");
    if (auto copied = fs_utils::atomic_copy_nonempty_regular_file(*subtitle, target); !copied)
    {
        return std::move(copied).error();
    }
    return std::optional<fs::path>(target);
}

std::optional<SidecarText> transcript_text_from_sidecar(fs::path const& video)
{
    auto same_name = video;
    same_name.replace_extension("txt");
    // The ".txt" beside the video goes before the legacy place. A missing or blank file moves on
    // to the next candidate.
    for (auto const& candidate : {same_name, transcript::legacy_transcript_sidecar_path(video)})
    {
        if (!entry_exists(candidate))
        {
            continue;
        }
        std::string text;
        // A file that exists but does not read as text ends the search, so the legacy transcript
        // is not taken in its place.
        if (read_utf8(candidate, text) != ReadOutcome::Text)
        {
            return std::nullopt;
        }
        auto const trimmed = state::trim(text);
        if (!trimmed.empty())
        {
            return SidecarText{std::string(trimmed), candidate};
        }
    }
    return std::nullopt;
}

} // namespace repository::relink
