#include "state/same_stem_srt.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include "state/error_text.hpp"

namespace state
{

namespace
{

[[nodiscard]] bool is_valid_utf8(std::string_view text) noexcept
{
    std::size_t i = 0;
    while (i < text.size())
    {
        auto const lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead < 0x80)
        {
            ++i;
            continue;
        }
        if (lead >= 0xC2 && lead <= 0xDF)
        {
            length = 2;
        }
        else if (lead >= 0xE0 && lead <= 0xEF)
        {
            length = 3;
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        }
        else if (lead >= 0xF0 && lead <= 0xF4)
        {
            length = 4;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        }
        else
        {
            return false;
        }
        if (i + length > text.size())
        {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k)
        {
            auto const byte = static_cast<unsigned char>(text[i + k]);
            unsigned char const lo = k == 1 ? low : 0x80;
            unsigned char const hi = k == 1 ? high : 0xBF;
            if (byte < lo || byte > hi)
            {
                return false;
            }
        }
        i += length;
    }
    return true;
}

} // namespace

Result<std::filesystem::path> secure_same_stem_srt_path(std::filesystem::path const& video_path)
{
    namespace fs = std::filesystem;
    fs::path const folder = video_path.parent_path();
    if (folder.empty() || !video_path.has_filename())
    {
        return make_error(ErrorKind::Invalid, "无法确定视频所在目录");
    }
    fs::path srt_path = video_path;
    srt_path.replace_extension("srt");

    std::error_code error;
    fs::file_status const status = fs::symlink_status(srt_path, error);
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
    if (in.bad())
    {
        return make_error(ErrorKind::Io, "无法读取 SRT 字幕：读取失败");
    }
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > SrtReadLimitBytes)
    {
        return make_error(ErrorKind::Invalid, "SRT 字幕超过安全读取上限（16 MiB）");
    }
    if (!is_valid_utf8(text))
    {
        return make_error(ErrorKind::Invalid, "无法读取 SRT 字幕：stream did not contain valid UTF-8");
    }
    return text;
}

} // namespace state
