#pragma once

// The application's default window icon (128 x 128, every pixel opaque) and the image type that carries
// it. The platform layer sets it on every window and the tray uses it as its image.
//
// Threading: the pixels are constant data in the executable; default_window_icon() is safe from any
// thread and allocates nothing.
// Errors: none.
//
// Members of RgbaImage: `pixels` is 4 bytes a pixel (red, green, blue, alpha), rows from the top, each
// row from the left, so its length is width * height * 4. It either refers to bytes that live as long
// as the program or owns its buffer.

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

namespace app_context::window_icon
{

struct RgbaImage
{
    std::variant<std::span<std::uint8_t const>, std::vector<std::uint8_t>> pixels;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    [[nodiscard]] std::span<std::uint8_t const> bytes() const;
};

inline constexpr std::uint32_t IconSide = 128;

// Refers to the pixels in read-only data; nothing is copied.
[[nodiscard]] RgbaImage default_window_icon();

} // namespace app_context::window_icon
