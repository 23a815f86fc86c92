#include "repository/all_transcripts.hpp"

#include <cstdio>
#include <mutex>
#include <optional>

#include "base/parallel_runs.hpp"
#include "json/record_fingerprint.hpp"
#include "repository/fs_utils.hpp"
#include "repository/record_prints.hpp"
#include "repository/relink.hpp"
#include "state/error_text.hpp"
#include "state/text.hpp"
#include "state/video_normalize.hpp"

namespace repository::all_transcripts
{

namespace
{

namespace fs = std::filesystem;

// One plain name inside the library folder: a name with a separator, a NUL, or "."/".." would write
// elsewhere.
[[nodiscard]] bool is_plain_file_name(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// Records per thread when the facts of every record are looked up (a few `stat` calls each).
constexpr std::size_t RecordsPerThread = 2'048;

// The record as its entry reads it: the fields no entry reads are left out, so that a change of one of
// them (a remark, a type, a count) leaves the record's part as it was.
[[nodiscard]] std::uint64_t part_print(state::VideoItem const& video, std::uint64_t seed)
{
    state::VideoItem part = video;
    part.remark.reset();
    part.content_type.reset();
    part.play_count.reset();
    part.like_count.reset();
    part.comment_count.reset();
    part.share_count.reset();
    part.favorite_count.reset();
    return json::fingerprint(part, seed);
}

// What an entry reads of the disk: the video file the record resolves to, and the same-stem subtitle
// file beside the video the subtitle lookup would use.
[[nodiscard]] std::uint64_t disk_print(state::VideoItem const& video, fs::path const& root, std::uint64_t seed)
{
    json::Fingerprint print(seed);
    auto const found = relink::resolve_video_item_path(video, root);
    json::feed(print, found ? std::optional<std::string>(found->native()) : std::nullopt);
    std::optional<fs::path> beside = found;
    if (!beside && video.downloaded_video_path)
    {
        beside = fs::path(*video.downloaded_video_path);
    }
    std::optional<fs_utils::FileIdentity> subtitle;
    if (beside && !beside->empty() && beside->is_absolute())
    {
        subtitle = fs_utils::file_identity(fs::path(*beside).replace_extension("srt"));
    }
    print.word(subtitle ? 1 : 0);
    if (subtitle)
    {
        print.word(subtitle->device);
        print.word(subtitle->inode);
        print.word(subtitle->size);
        print.word(static_cast<std::uint64_t>(subtitle->mtime_ns));
    }
    return print.value();
}

} // namespace

struct SummaryMemo::Kept
{
    std::mutex mutex; // held through a refresh
    DerivedPrints parts{RecordsPerThread};
    std::uint64_t parts_seed = 0;
    // The last text written through the memo: its file, that file's identity right after the write,
    // and the print of what the text was made from. Unset when unknown.
    fs::path file;
    std::optional<fs_utils::FileIdentity> identity;
    std::optional<std::uint64_t> inputs;
};

SummaryMemo::SummaryMemo() : kept_(std::make_unique<Kept>()) {}
SummaryMemo::~SummaryMemo() = default;

Result<std::string> all_transcripts_text(state::AppState const& state, fs::path const& root)
{
    std::string text;
    for (auto const& video : std::as_const(state.videos))
    {
        auto const video_path = relink::resolve_video_item_path(video, root);
        auto transcript = state::resolved_transcript_content(video, video_path);
        if (!transcript)
        {
            return std::move(transcript).error();
        }
        std::string body;
        if (!state::is_blank(transcript.value().text))
        {
            body = std::move(transcript.value().text);
        }
        else if (video.publish_text)
        {
            body = *video.publish_text;
        }
        else
        {
            body = "暂无文稿";
        }
        std::string_view const platform = state::is_blank(video.platform) ? "未知平台" : std::string_view(video.platform);
        std::string_view const author = video.author_nickname ? std::string_view(*video.author_nickname) : "未知作者";
        if (!text.empty())
        {
            text += '\n';
        }
        char number[16];
        std::snprintf(number, sizeof number, "%03u", static_cast<unsigned>(video.sequence_number));
        text += "## #";
        text += number;
        text += ' ';
        text += relink::title_for_video(video);
        text += " | ";
        text += platform;
        text += " | ";
        text += author;
        text += '\n';
        text += state::trim(body);
        text += '\n';
    }
    if (text.empty())
    {
        text = "暂无文稿";
    }
    return text;
}

Result<void> refresh_all_transcripts_summary(state::AppState const& state,
                                             fs::path const& root,
                                             SummaryMemo* memo,
                                             RecordPrints const* prints)
{
    if (!state.settings.auto_update_all_transcripts)
    {
        return {};
    }
    std::string const name =
        state::normalize_non_empty_text(state.settings.all_transcripts_filename, DefaultFileName);
    if (!is_plain_file_name(name))
    {
        return make_error(ErrorKind::Invalid, std::string(InvalidNamePrefix) + name);
    }
    fs::path const path = root / name;
    std::optional<std::uint64_t> inputs;
    std::unique_lock<std::mutex> lock;
    SummaryMemo::Kept* kept = nullptr;
    if (memo != nullptr)
    {
        kept = &memo->kept();
        lock = std::unique_lock(kept->mutex);
        // Each record's part: kept by its whole print where the save's prints are known.
        std::uint64_t const seed = prints != nullptr && prints->videos_usable(state.videos, prints->seed)
                                       ? prints->seed
                                       : kept->parts_seed;
        auto const part_of = [&](std::size_t i) { return part_print(state.videos[i], seed); };
        std::vector<std::uint64_t> parts;
        if (prints != nullptr && prints->videos_usable(state.videos, prints->seed))
        {
            if (kept->parts_seed != seed)
            {
                kept->parts = DerivedPrints(RecordsPerThread);
                kept->parts_seed = seed;
            }
            parts = kept->parts.of(prints->videos, part_of);
        }
        else
        {
            parts = parallel_runs::map_indices(state.videos.size(), RecordsPerThread, "lib-summary", part_of);
        }
        auto const disk = parallel_runs::map_indices(state.videos.size(),
                                                     RecordsPerThread,
                                                     "lib-summary",
                                                     [&](std::size_t i)
                                                     { return disk_print(state.videos[i], root, seed); });
        json::Fingerprint print(seed);
        json::feed(print, path.native());
        json::feed(print, state.videos.size());
        for (std::size_t i = 0; i < parts.size(); ++i)
        {
            print.word(parts[i]);
            print.word(disk[i]);
        }
        inputs = print.value();
        if (kept->inputs == inputs && kept->file == path && kept->identity &&
            fs_utils::file_identity(path) == kept->identity)
        {
            return {}; // the file holds this very text
        }
        kept->inputs.reset(); // until the file holds the new text
    }
    auto text = all_transcripts_text(state, root);
    if (!text)
    {
        return std::move(text).error();
    }
    if (auto written = fs_utils::atomic_write_text(path, text.value(), false); !written)
    {
        return make_error(written.error().kind, state::display_error(written.error()));
    }
    if (kept != nullptr)
    {
        kept->file = path;
        kept->identity = fs_utils::file_identity(path);
        kept->inputs = inputs;
    }
    return {};
}

} // namespace repository::all_transcripts
