#include "repository/all_transcripts.hpp"

#include <cstdio>

#include "repository/fs_utils.hpp"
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

} // namespace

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

Result<void> refresh_all_transcripts_summary(state::AppState const& state, fs::path const& root)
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
    auto text = all_transcripts_text(state, root);
    if (!text)
    {
        return std::move(text).error();
    }
    if (auto written = fs_utils::atomic_write_text(root / name, text.value(), false); !written)
    {
        return make_error(written.error().kind, state::display_error(written.error()));
    }
    return {};
}

} // namespace repository::all_transcripts
