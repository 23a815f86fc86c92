#include "media/image_codec.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>

#include <vips/vips.h>
// Not part of the library's umbrella header.
#include <vips/vector.h>

#include "base/ascii.hpp"
#include "state/error_text.hpp"
#include "state/text.hpp"

namespace fs = std::filesystem;

namespace image_codec
{

namespace
{

void start_library()
{
    static std::once_flag started;
    std::call_once(started,
                   []
                   {
                       // A failed start shows as a failing loader below, with the library's text.
                       (void)VIPS_INIT("movuna");
                       // Results are never reused: a source file may change between two requests.
                       vips_cache_set_max(0);
                       // The callers decide how many pictures run at once; each runs on its own thread.
                       vips_concurrency_set(1);
                       // The run-time vector code generator compiles its programs on first use, and two
                       // pictures starting at once raced inside it and crashed the process; the plain
                       // code paths do the same work.
                       vips_vector_set_enabled(FALSE);
                   });
}

// The library's latest message, consumed. The message buffer is shared by every thread and keeps
// warnings too, so the last line is the one the failed call just added.
[[nodiscard]] Error library_failure()
{
    char* raw = vips_error_buffer_copy();
    std::string const text = raw != nullptr ? raw : "";
    g_free(raw);
    std::string_view last;
    std::size_t start = 0;
    while (start < text.size())
    {
        auto end = text.find('\n', start);
        if (end == std::string::npos)
        {
            end = text.size();
        }
        if (auto const line = state::trim(std::string_view(text).substr(start, end - start)); !line.empty())
        {
            last = line;
        }
        start = end + 1;
    }
    return make_error(ErrorKind::Invalid,
                      std::string(DecodeFailedPrefix) + (last.empty() ? "未知错误" : std::string(last)));
}

template <typename T>
struct Unref
{
    T* object = nullptr;
    Unref() = default;
    Unref(Unref const&) = delete;
    Unref& operator=(Unref const&) = delete;
    ~Unref()
    {
        if (object != nullptr)
        {
            g_object_unref(object);
        }
    }
};

// The checked, opened source: the open file, the library's view of it and the header's size.
struct OpenSource
{
    int fd = -1;
    Unref<VipsSource> source;
    Header header;

    OpenSource() = default;
    OpenSource(OpenSource const&) = delete;
    OpenSource& operator=(OpenSource const&) = delete;
    ~OpenSource()
    {
        if (fd >= 0)
        {
            ::close(fd);
        }
    }
};

[[nodiscard]] int load_header(SourceFormat format, VipsSource* source, VipsImage** out)
{
    switch (format)
    {
    case SourceFormat::Jpeg:
        return vips_jpegload_source(source, out, nullptr);
    case SourceFormat::Png:
        return vips_pngload_source(source, out, nullptr);
    case SourceFormat::Webp:
        return vips_webpload_source(source, out, nullptr);
    case SourceFormat::Gif:
        return vips_gifload_source(source, out, nullptr);
    case SourceFormat::Tiff:
        return vips_tiffload_source(source, out, nullptr);
    case SourceFormat::Heif:
        return vips_heifload_source(source, out, nullptr);
    }
    return -1;
}

// Opens without blocking (a FIFO named like a picture must not hold the caller), then checks the open
// file itself, so the file checked is the file decoded.
[[nodiscard]] Result<void> open_checked(fs::path const& path, Limits const& limits, OpenSource& out)
{
    auto const format = format_for_path(path);
    out.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (out.fd < 0)
    {
        if (errno == ENOENT || errno == ENOTDIR)
        {
            return make_error(ErrorKind::NotFound, std::string(NotRegularText));
        }
        return make_error(ErrorKind::Io, state::display_error(std::error_code(errno, std::generic_category())));
    }
    struct stat info{};
    if (::fstat(out.fd, &info) != 0)
    {
        return make_error(ErrorKind::Io, state::display_error(std::error_code(errno, std::generic_category())));
    }
    if (!S_ISREG(info.st_mode))
    {
        return make_error(ErrorKind::NotFound, std::string(NotRegularText));
    }
    if (static_cast<std::uint64_t>(info.st_size) > limits.max_bytes)
    {
        return make_error(ErrorKind::Invalid, std::string(TooLargeText));
    }
    if (!format)
    {
        return make_error(ErrorKind::Invalid, std::string(UnsupportedText));
    }
    start_library();
    vips_error_clear();
    // The source keeps its own duplicate of the descriptor.
    out.source.object = vips_source_new_from_descriptor(out.fd);
    if (out.source.object == nullptr)
    {
        return library_failure();
    }
    Unref<VipsImage> image;
    if (load_header(*format, out.source.object, &image.object) != 0)
    {
        return library_failure();
    }
    auto const width = static_cast<std::uint64_t>(vips_image_get_width(image.object));
    auto const height = static_cast<std::uint64_t>(vips_image_get_height(image.object));
    if (width == 0 || height == 0 || width * height > limits.max_pixels)
    {
        return make_error(ErrorKind::Invalid, std::string(TooLargeText));
    }
    out.header = Header{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
    return {};
}

} // namespace

std::optional<SourceFormat> format_for_path(fs::path const& path)
{
    auto extension = ascii::to_lower(path.extension().string());
    if (extension.empty())
    {
        return std::nullopt;
    }
    extension.erase(0, 1);
    if (extension == "jpg" || extension == "jpeg" || extension == "jpe")
    {
        return SourceFormat::Jpeg;
    }
    if (extension == "png")
    {
        return SourceFormat::Png;
    }
    if (extension == "webp")
    {
        return SourceFormat::Webp;
    }
    if (extension == "gif")
    {
        return SourceFormat::Gif;
    }
    if (extension == "tif" || extension == "tiff")
    {
        return SourceFormat::Tiff;
    }
    if (extension == "heic" || extension == "heif" || extension == "avif")
    {
        return SourceFormat::Heif;
    }
    return std::nullopt;
}

Result<Header> read_header(fs::path const& source, Limits const& limits)
{
    OpenSource open;
    if (auto opened = open_checked(source, limits, open); !opened)
    {
        return std::move(opened).error();
    }
    return open.header;
}

Result<Encoded> thumbnail(fs::path const& source, EncodeOptions const& options, Limits const& limits)
{
    OpenSource open;
    if (auto opened = open_checked(source, limits, open); !opened)
    {
        return std::move(opened).error();
    }
    auto const box_width = static_cast<int>(std::max<std::uint32_t>(options.box_width, 1));
    auto const box_height = static_cast<int>(std::max<std::uint32_t>(options.box_height, 1));
    Unref<VipsImage> fitted;
    // Through the descriptor already checked, so a path swapped meanwhile cannot bring in another file;
    // by name, because only the file-name road honours "fail_on" here. Shrink-on-load where the format
    // allows; a truncated picture is an error, not a grey bottom.
    auto const by_descriptor = "/proc/self/fd/" + std::to_string(open.fd);
    if (vips_thumbnail(by_descriptor.c_str(),
                       &fitted.object,
                       box_width,
                       "height",
                       box_height,
                       "size",
                       VIPS_SIZE_BOTH,
                       "fail_on",
                       VIPS_FAIL_ON_TRUNCATED,
                       nullptr) != 0)
    {
        return library_failure();
    }
    Unref<VipsImage> rgb;
    if (vips_colourspace(fitted.object, &rgb.object, VIPS_INTERPRETATION_sRGB, nullptr) != 0)
    {
        return library_failure();
    }
    Unref<VipsImage> three;
    if (vips_image_get_bands(rgb.object) > 3)
    {
        if (vips_extract_band(rgb.object, &three.object, 0, "n", 3, nullptr) != 0)
        {
            return library_failure();
        }
    }
    else
    {
        three.object = rgb.object;
        g_object_ref(three.object);
    }
    Unref<VipsImage> bytes;
    if (vips_cast_uchar(three.object, &bytes.object, nullptr) != 0)
    {
        return library_failure();
    }
    void* buffer = nullptr;
    std::size_t length = 0;
    int const saved = options.encoding == Encoding::Jpeg
                          ? vips_jpegsave_buffer(bytes.object,
                                                 &buffer,
                                                 &length,
                                                 "Q",
                                                 std::clamp(options.jpeg_quality, 1, 100),
                                                 "interlace",
                                                 FALSE,
                                                 "strip",
                                                 TRUE,
                                                 nullptr)
                          : vips_pngsave_buffer(bytes.object, &buffer, &length, "strip", TRUE, nullptr);
    if (saved != 0)
    {
        g_free(buffer);
        return library_failure();
    }
    Encoded out;
    out.bytes.assign(static_cast<char const*>(buffer), length);
    g_free(buffer);
    out.width = static_cast<std::uint32_t>(vips_image_get_width(bytes.object));
    out.height = static_cast<std::uint32_t>(vips_image_get_height(bytes.object));
    return out;
}

Result<Rgba> decode_rgba(fs::path const& source, Limits const& limits)
{
    OpenSource open;
    if (auto opened = open_checked(source, limits, open); !opened)
    {
        return std::move(opened).error();
    }
    // By the descriptor already checked, as in `thumbnail`; a truncated picture is an error.
    auto const by_descriptor = "/proc/self/fd/" + std::to_string(open.fd);
    Unref<VipsImage> loaded;
    loaded.object = vips_image_new_from_file(by_descriptor.c_str(), "fail_on", VIPS_FAIL_ON_TRUNCATED, nullptr);
    if (loaded.object == nullptr)
    {
        return library_failure();
    }
    auto const width = static_cast<std::uint64_t>(vips_image_get_width(loaded.object));
    auto const height = static_cast<std::uint64_t>(vips_image_get_height(loaded.object));
    // The header was checked; a decoder that reports another size is not trusted with the cap.
    if (width != open.header.width || height != open.header.height)
    {
        return make_error(ErrorKind::Invalid, std::string(TooLargeText));
    }
    Unref<VipsImage> rgb;
    if (vips_colourspace(loaded.object, &rgb.object, VIPS_INTERPRETATION_sRGB, nullptr) != 0)
    {
        return library_failure();
    }
    Unref<VipsImage> four;
    int const bands = vips_image_get_bands(rgb.object);
    if (bands == 3)
    {
        if (vips_bandjoin_const1(rgb.object, &four.object, 255.0, nullptr) != 0)
        {
            return library_failure();
        }
    }
    else if (bands > 4)
    {
        if (vips_extract_band(rgb.object, &four.object, 0, "n", 4, nullptr) != 0)
        {
            return library_failure();
        }
    }
    else
    {
        four.object = rgb.object;
        g_object_ref(four.object);
    }
    Unref<VipsImage> bytes;
    if (vips_cast_uchar(four.object, &bytes.object, nullptr) != 0)
    {
        return library_failure();
    }
    std::size_t length = 0;
    void* memory = vips_image_write_to_memory(bytes.object, &length);
    if (memory == nullptr)
    {
        return library_failure();
    }
    Rgba out;
    out.width = static_cast<std::uint32_t>(width);
    out.height = static_cast<std::uint32_t>(height);
    if (length != 4 * width * height)
    {
        g_free(memory);
        return make_error(ErrorKind::Invalid, std::string(DecodeFailedPrefix) + "像素格式异常");
    }
    auto const* begin = static_cast<std::uint8_t const*>(memory);
    out.pixels.assign(begin, begin + length);
    g_free(memory);
    return out;
}

} // namespace image_codec
