/*
 * Checks the built-in window icon as raw RGBA bytes: its size and opacity, that repeated calls
 * share one pixel buffer, and that a few sampled pixels show a drawing.
 */
#include "app_context/window_icon.hpp"

#include <set>

#include <gtest/gtest.h>

namespace
{

using app_context::window_icon::default_window_icon;
using app_context::window_icon::RgbaImage;

TEST(WindowIcon, Is128SquareAndOpaque)
{
    RgbaImage const icon = default_window_icon();
    EXPECT_EQ(128U, icon.width);
    EXPECT_EQ(128U, icon.height);
    auto const bytes = icon.bytes();
    ASSERT_EQ(65536U, bytes.size());
    // Alpha is the fourth byte of each pixel, so the walk starts at 3 and steps by 4.
    for (std::size_t i = 3; i < bytes.size(); i += 4)
    {
        ASSERT_EQ(255, bytes[i]) << "pixel " << i / 4;
    }
}

TEST(WindowIcon, RefersToTheSamePixelsEveryTime)
{
    RgbaImage const first = default_window_icon();
    RgbaImage const second = default_window_icon();
    // Borrowed from read-only data, never copied into an owned buffer.
    ASSERT_TRUE(std::holds_alternative<std::span<std::uint8_t const>>(first.pixels));
    EXPECT_EQ(first.bytes().data(), second.bytes().data());
}

TEST(WindowIcon, ShowsADrawingRatherThanAFlatFill)
{
    // The image is a temporary, yet its bytes remain valid because it only borrows them; an owned
    // buffer would dangle here.
    auto const bytes = default_window_icon().bytes();
    ASSERT_EQ(65536U, bytes.size());
    auto pixel = [&](std::size_t x, std::size_t y)
    {
        // Rows are stored top to bottom without padding: (64, 64) starts at (64 * 128 + 64) * 4 =
        // 33024.
        std::size_t const at = (y * 128 + x) * 4;
        return std::array<int, 3>{bytes[at], bytes[at + 1], bytes[at + 2]};
    };
    // Corner: background; centre of the play mark: white; between them the gradient.
    EXPECT_EQ((std::array<int, 3>{24, 26, 36}), pixel(0, 0));
    EXPECT_EQ((std::array<int, 3>{255, 255, 255}), pixel(64, 64));
    EXPECT_NE(pixel(20, 20), pixel(107, 107));
}

} // namespace
