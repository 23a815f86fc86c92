#pragma once

// Pictures in, small pictures out: the one door to the image library for thumbnails, covers, exported
// and OCR pictures.
//
// A source is opened by the format its file-name extension names (the content is not sniffed to pick
// another format), checked before any pixel is decoded (a regular file, links followed, of at most
// `max_bytes`, whose header gives at most `max_pixels`), shrunk while it loads where the format allows,
// fitted into a box keeping its aspect ratio (smaller pictures are enlarged), turned into 8-bit RGB
// (alpha dropped) and encoded: baseline JPEG at a given quality, or PNG.
//
// Threading: any thread, any number at once; the library is started once per process on first use and
// each call runs its pixels on the calling thread only.
// Errors: complete sentences. A source that is missing or not a regular file fails with
// ErrorKind::NotFound; one over the limits with ErrorKind::Invalid and exactly `TooLargeText`; an
// extension that names no supported format with `UnsupportedText`; a picture that cannot be decoded
// or encoded with "图片解码失败：" and the library's own text. Nothing is written anywhere.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace image_codec
{

inline constexpr std::uint64_t MaxSourceBytes = 64ULL * 1024 * 1024;
inline constexpr std::uint64_t MaxSourcePixels = 100'000'000;

inline constexpr std::string_view NotRegularText = "图片不存在或不是普通文件";
inline constexpr std::string_view TooLargeText = "图片过大：文件超过 64 MiB 或画面超过 1 亿像素";
inline constexpr std::string_view UnsupportedText = "不支持的图片格式";
inline constexpr std::string_view DecodeFailedPrefix = "图片解码失败：";

enum class SourceFormat : std::uint8_t
{
    Jpeg,
    Png,
    Webp,
    Gif,
    Tiff,
    Heif,
};

// The format named by the extension (ASCII letters in any case): jpg, jpeg, jpe, png, webp, gif, tif,
// tiff, heic, heif, avif; none for anything else.
[[nodiscard]] std::optional<SourceFormat> format_for_path(std::filesystem::path const& path);

struct Limits
{
    std::uint64_t max_bytes = MaxSourceBytes;
    std::uint64_t max_pixels = MaxSourcePixels;
};

enum class Encoding : std::uint8_t
{
    Jpeg, // baseline, no metadata
    Png,
};

struct EncodeOptions
{
    std::uint32_t box_width = 0;  // 1 or more
    std::uint32_t box_height = 0; // 1 or more
    Encoding encoding = Encoding::Jpeg;
    int jpeg_quality = 86; // 1..100
};

struct Encoded
{
    std::string bytes;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Width and height from the header alone, after the file checks.
struct Header
{
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
[[nodiscard]] Result<Header> read_header(std::filesystem::path const& source, Limits const& limits = {});

// The whole road: checks, shrink-on-load thumbnail into the box, 8-bit RGB, encoding into memory.
[[nodiscard]] Result<Encoded>
thumbnail(std::filesystem::path const& source, EncodeOptions const& options, Limits const& limits = {});

// A whole picture at its own size as 8-bit RGBA, row by row (4 x width x height bytes; an opaque
// picture gets alpha 255), after the same checks as `thumbnail`.
struct Rgba
{
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;
};
[[nodiscard]] Result<Rgba> decode_rgba(std::filesystem::path const& source, Limits const& limits = {});

} // namespace image_codec
