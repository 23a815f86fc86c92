/*
 * Finds the subtitle path for a video and, in a separate call, loads subtitle text with a size
 * limit. The path function returns a path even where no file exists, so a caller still has to
 * handle a missing file when reading. The reader repeats the link and file type checks itself,
 * because it accepts a path from anywhere and the disk may have changed since the lookup.
 */
#include "state/same_stem_srt.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include "state/error_text.hpp"
#include "state/text.hpp"

namespace state
{

Result<std::filesystem::path> secure_same_stem_srt_path(std::filesystem::path const& video_path)
{
    namespace fs = std::filesystem;
    fs::path const folder = video_path.parent_path();
    if (folder.empty() || !video_path.has_filename())
    {
        return make_error(ErrorKind::Invalid, "无法确定视频所在目录");
    }
    fs::path srt_path = video_path;
    // Swaps just the last extension and supplies the dot: "clip.final.mp4" becomes
    // "clip.final.srt".
    srt_path.replace_extension("srt");

    std::error_code error;
    fs::file_status const status = fs::symlink_status(srt_path, error);
    // A missing file can also set the error code, so that case passes through here to the return
    // below.
    if (error && status.type() != fs::file_type::not_found)
    {
        return make_error(ErrorKind::Io, "无法检查同名 SRT 字幕：" + display_error(error));
    }
    if (status.type() == fs::file_type::not_found)
    {
        return srt_path;
    }
    if (status.type() != fs::file_type::regular)
    {
        return make_error(ErrorKind::Invalid, "同名 SRT 字幕必须是普通文件，不能是符号链接");
    }
    // Both sides are resolved before comparing, so a video folder reached through a directory link
    // still matches: if "/a" links to "/b", both give "/b".
    fs::path const real_folder = fs::canonical(folder, error);
    if (error)
    {
        return make_error(ErrorKind::Io, "无法验证视频所在目录：" + display_error(error));
    }
    fs::path const real_srt = fs::canonical(srt_path, error);
    if (error)
    {
        return make_error(ErrorKind::Io, "无法验证同名 SRT 字幕：" + display_error(error));
    }
    if (real_srt.parent_path() != real_folder)
    {
        return make_error(ErrorKind::Invalid, "同名 SRT 字幕越过了视频所在目录边界");
    }
    return srt_path;
}

Result<std::string> read_srt_text_bounded(std::filesystem::path const& srt_path)
{
    namespace fs = std::filesystem;
    std::error_code error;
    fs::file_status const status = fs::symlink_status(srt_path, error);
    if (error)
    {
        return make_error(ErrorKind::Io, "无法读取 SRT 字幕：" + display_error(error));
    }
    if (status.type() != fs::file_type::regular)
    {
        return make_error(ErrorKind::Invalid, "SRT 字幕必须是普通文件，不能是符号链接");
    }
    std::uintmax_t const size = fs::file_size(srt_path, error);
    if (error)
    {
        return make_error(ErrorKind::Io, "无法读取 SRT 字幕：" + display_error(error));
    }
    if (size > SrtReadLimitBytes)
    {
        return make_error(ErrorKind::Invalid, "SRT 字幕超过安全读取上限（16 MiB）");
    }
    std::ifstream in(srt_path, std::ios::binary);
    if (!in)
    {
        return make_error(ErrorKind::Io,
                          "无法读取 SRT 字幕：" +
                              display_error(std::error_code(errno, std::generic_category())));
    }
    // One byte past the size tells a file that grew since the size check.
    std::string text;
    text.resize(static_cast<std::size_t>(size) + 1);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // Reaching the end sets the fail bit on a normal read: 100 bytes on disk, 101 requested, 100
    // counted. Testing that bit would reject good files.
    if (in.bad())
    {
        return make_error(ErrorKind::Io, "无法读取 SRT 字幕：读取失败");
    }
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > SrtReadLimitBytes)
    {
        return make_error(ErrorKind::Invalid, "SRT 字幕超过安全读取上限（16 MiB）");
    }
    if (!state::is_valid_utf8(text))
    {
        return make_error(ErrorKind::Invalid, "无法读取 SRT 字幕：stream did not contain valid UTF-8");
    }
    return text;
}

} // namespace state
