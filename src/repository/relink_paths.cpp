/*
 * Turns typed or stored path text into paths and comparable strings, and reads and writes path
 * values that records keep in key maps. The path work is lexical: text is split, joined and
 * compared piece by piece, and no folder has to exist. Functions that may see text from another
 * platform accept both slash and backslash, and an absent result means that the text does not fit.
 * For a video record, custom_field_values takes precedence over extra_fields, and the setter keeps
 * the two from disagreeing.
 */
#include "repository/relink.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/url.hpp"
#include "repository/relink_keys.hpp"
#include "repository/transcript.hpp"
#include "state/text.hpp"

namespace fs = std::filesystem;

namespace repository::relink
{


std::filesystem::path normalize_local_path_input(std::string_view text)
{
    return std::filesystem::path(normalize_local_path_text(text));
}

std::string normalize_local_path_text(std::string_view text)
{
    auto const trimmed = state::trim(text);
    if (trimmed.size() > 6 && trimmed.starts_with("file://"))
    {
        auto const parsed = url::parse(trimmed);
        // The URL parser already turns the host "localhost" into the empty host.
        if (parsed && !parsed->opaque_path && (!parsed->host || parsed->host->empty()))
        {
            std::string path;
            for (auto const& segment : parsed->path)
            {
                path += '/';
                path += url::percent_decode_bytes(segment);
            }
            return path.empty() ? std::string("/") : path;
        }
    }
    return std::string(trimmed);
}

// A custom value wins even when it is blank; an extra value counts only when it is a JSON string.
std::optional<std::string> video_extra_field(state::VideoItem const& record, std::string_view key)
{
    if (auto const it = record.custom_field_values.find(key); it != record.custom_field_values.end())
    {
        return it->second;
    }
    if (auto const it = record.extra_fields.find(key);
        it != record.extra_fields.end() && it->second.is_string())
    {
        return it->second.get<std::string>();
    }
    return std::nullopt;
}

// An absent or blank value clears the field.
void set_video_extra_field(state::VideoItem& record,
                           std::string_view key,
                           std::optional<std::string_view> value)
{
    if (value && !state::is_blank(*value))
    {
        record.custom_field_values.insert_or_assign(std::string(key), std::string(*value));
    }
    else if (auto const it = record.custom_field_values.find(key); it != record.custom_field_values.end())
    {
        record.custom_field_values.erase(it);
    }
    // The extra copy goes in either case, otherwise video_extra_field would fall back to it after
    // a clear.
    if (auto const it = record.extra_fields.find(key); it != record.extra_fields.end())
    {
        record.extra_fields.erase(it);
    }
}

// Unlike video_extra_field, a blank value counts as absent here.
std::optional<std::string> task_path_field(state::DownloadTaskSnapshot const& task, std::string_view key)
{
    if (auto const it = task.custom_field_values.find(key);
        it != task.custom_field_values.end() && !state::is_blank(it->second))
    {
        return it->second;
    }
    return std::nullopt;
}

// The last component whichever separator is used: "C:\videos\a.mp4\" gives "a.mp4", and text made
// only of separators gives an empty string.
std::string portable_file_name(std::string_view text)
{
    auto trimmed = state::trim(text);
    while (!trimmed.empty() && (trimmed.back() == '/' || trimmed.back() == '\\'))
    {
        trimmed.remove_suffix(1);
    }
    auto const separator = trimmed.find_last_of("/\\");
    return std::string(separator == std::string_view::npos ? trimmed : trimmed.substr(separator + 1));
}

// Empty and "." segments are skipped, so "/a\.\b" gives root/a/b and an empty text gives the root
// itself.
std::optional<fs::path> portable_relative_path(fs::path const& root, std::string_view relative)
{
    fs::path out = root;
    std::size_t start = 0;
    while (start <= relative.size())
    {
        auto end = relative.find_first_of("/\\", start);
        if (end == std::string_view::npos)
        {
            end = relative.size();
        }
        auto const segment = state::trim(relative.substr(start, end - start));
        // Advanced before the checks below, since "continue" would otherwise repeat the same
        // segment forever.
        start = end + 1;
        if (segment.empty() || segment == ".")
        {
            continue;
        }
        // Either would let the result leave the root: ".." climbs out, and on Windows appending a
        // drive such as "D:" replaces the path built so far.
        if (segment == ".." || segment.find(':') != std::string_view::npos)
        {
            return std::nullopt;
        }
        out /= std::string(segment);
    }
    return out;
}

// Compares whole components, so "/lib" is no prefix of "/library/a". A path equal to the root
// gives an empty string, not an absent result.
std::optional<std::string> repository_relative_path(fs::path const& root, fs::path const& path)
{
    auto root_it = root.begin();
    auto path_it = path.begin();
    for (; root_it != root.end(); ++root_it, ++path_it)
    {
        if (root_it->empty() && std::next(root_it) == root.end())
        {
            break; // a trailing separator of the root
        }
        if (path_it == path.end() || *root_it != *path_it)
        {
            return std::nullopt;
        }
    }
    std::string out;
    for (; path_it != path.end(); ++path_it)
    {
        if (path_it->empty())
        {
            continue;
        }
        if (!out.empty())
        {
            out += '/';
        }
        out += url::utf8_lossy(path_it->string());
    }
    for (auto& c : out)
    {
        c = c == '\\' ? '/' : c;
    }
    return out;
}

bool is_foreign_video_path(std::string_view text)
{
    std::string normalized(state::trim(text));
    for (auto& c : normalized)
    {
        c = c == '\\' ? '/' : c;
    }
    auto const letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    // A drive letter needs the slash after its colon: "C:\x" matches here, "C:x" does not.
    if (normalized.size() >= 3 && letter(normalized[0]) && normalized[1] == ':' && normalized[2] == '/')
    {
        return true;
    }
    if (normalized.starts_with("//"))
    {
        return true;
    }
    std::string lower = normalized;
    for (auto& c : lower)
    {
        c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return lower.size() >= 11 && lower.starts_with("file:///c:/");
}

// The documents folder lies inside the material folder; the cover and first frame folders lie
// directly under the root.
std::vector<std::string> library_folders(fs::path const& root)
{
    auto const material = root / std::string(MaterialFolderName);
    return {root.native(),
            material.native(),
            (material / std::string(transcript::DocumentsFolderName)).native(),
            (root / std::string(CoverFolderName)).native(),
            (root / std::string(FirstFrameFolderName)).native()};
}

} // namespace repository::relink
