/*
 * Draws a 128 by 128 RGBA picture during compilation and hands it out as a view, so callers share
 * one set of bytes. draw_icon walks the pixels and averages four samples of each, and sample picks
 * a colour by testing two shapes before falling back to a gradient. The helpers must stay
 * constexpr, because the constexpr array IconPixels is initialised from them.
 */
#include "app_context/window_icon.hpp"

#include <array>

namespace app_context::window_icon
{

namespace
{

constexpr std::size_t IconBytes = std::size_t{IconSide} * IconSide * 4;

// Geometry in quarter pixels, so the 2 x 2 samples of each pixel fall on whole numbers.
constexpr long Quarter = 4;
constexpr long Side = IconSide * Quarter;
constexpr long Inset = 8 * Quarter;
constexpr long Radius = 28 * Quarter;

struct Rgb
{
    long r;
    long g;
    long b;
};

constexpr Rgb Background{24, 26, 36};
constexpr Rgb GradientFrom{255, 94, 98};
constexpr Rgb GradientTo{118, 82, 255};
constexpr Rgb Play{255, 255, 255};

[[nodiscard]] constexpr bool inside_rounded_square(long x, long y)
{
    constexpr long Low = Inset + Radius;
    constexpr long High = Side - Inset - Radius;
    // Clamping gives the nearest point of the inner square 144 to 368, so the distance to it
    // rounds the corners only. Sample (33, 33) clamps to (144, 144) and 2 * 111 * 111 = 24642
    // exceeds 112 * 112 = 12544, so it is outside; (256, 33) has dx = 0 and 12321, so it is
    // inside.
    long const cx = x < Low ? Low : (x > High ? High : x);
    long const cy = y < Low ? Low : (y > High ? High : y);
    long const dx = x - cx;
    long const dy = y - cy;
    bool const in_box = x >= Inset && x <= Side - Inset && y >= Inset && y <= Side - Inset;
    return in_box && dx * dx + dy * dy <= Radius * Radius;
}

[[nodiscard]] constexpr long edge(long ax, long ay, long bx, long by, long px, long py)
{
    // Cross product: its sign tells on which side of the line a-b the point lies, and zero means
    // on the line.
    return (bx - ax) * (py - ay) - (by - ay) * (px - ax);
}

// A play triangle pointing right, nudged right of centre so it looks centred.
[[nodiscard]] constexpr bool inside_play_triangle(long x, long y)
{
    constexpr long Ax = 50 * Quarter, Ay = 36 * Quarter;
    constexpr long Bx = 50 * Quarter, By = 92 * Quarter;
    constexpr long Cx = 96 * Quarter, Cy = 64 * Quarter;
    long const e1 = edge(Ax, Ay, Bx, By, x, y);
    long const e2 = edge(Bx, By, Cx, Cy, x, y);
    long const e3 = edge(Cx, Cy, Ax, Ay, x, y);
    // Accepting both signs makes the vertex order irrelevant, and points on an edge count as
    // inside. Sample (256, 256) gives -12544, -14336 and -14336.
    return (e1 <= 0 && e2 <= 0 && e3 <= 0) || (e1 >= 0 && e2 >= 0 && e3 >= 0);
}

[[nodiscard]] constexpr Rgb sample(long x, long y)
{
    if (!inside_rounded_square(x, y))
    {
        return Background;
    }
    if (inside_play_triangle(x, y))
    {
        return Play;
    }
    // Diagonal gradient from the top-left corner to the bottom-right one.
    long const t = x + y;
    long const span = 2 * Side;
    // Multiply before dividing, or integer division would drop the fraction t / span to 0.
    // Halfway, at t = 512 of 1024, red is 255 - 137 * 512 / 1024 = 187.
    return Rgb{GradientFrom.r + (GradientTo.r - GradientFrom.r) * t / span,
               GradientFrom.g + (GradientTo.g - GradientFrom.g) * t / span,
               GradientFrom.b + (GradientTo.b - GradientFrom.b) * t / span};
}

[[nodiscard]] constexpr std::array<std::uint8_t, IconBytes> draw_icon()
{
    std::array<std::uint8_t, IconBytes> pixels{};
    for (long py = 0; py < static_cast<long>(IconSide); ++py)
    {
        for (long px = 0; px < static_cast<long>(IconSide); ++px)
        {
            // Average 2 x 2 samples per pixel to soften the edges.
            Rgb sum{0, 0, 0};
            // Offsets 1 and 3 are the centres of the pixel's two halves.
            for (long sy = 1; sy < Quarter; sy += 2)
            {
                for (long sx = 1; sx < Quarter; sx += 2)
                {
                    Rgb const s = sample(px * Quarter + sx, py * Quarter + sy);
                    sum.r += s.r;
                    sum.g += s.g;
                    sum.b += s.b;
                }
            }
            std::size_t const at =
                (static_cast<std::size_t>(py) * IconSide + static_cast<std::size_t>(px)) * 4;
            // Adding 2 rounds to nearest: a sum of 558 gives 140, where plain division gives 139.
            pixels[at] = static_cast<std::uint8_t>((sum.r + 2) / 4);
            pixels[at + 1] = static_cast<std::uint8_t>((sum.g + 2) / 4);
            pixels[at + 2] = static_cast<std::uint8_t>((sum.b + 2) / 4);
            pixels[at + 3] = 255;
        }
    }
    return pixels;
}

// Computed by the compiler and placed in read-only data: nothing is drawn or copied at run time.
constexpr std::array<std::uint8_t, IconBytes> IconPixels = draw_icon();

} // namespace

std::span<std::uint8_t const> RgbaImage::bytes() const
{
    if (auto const* borrowed = std::get_if<std::span<std::uint8_t const>>(&pixels))
    {
        return *borrowed;
    }
    // This view points into the image's own vector, so it is valid only while the image lives and
    // its buffer is unchanged.
    return std::get<std::vector<std::uint8_t>>(pixels);
}

RgbaImage default_window_icon()
{
    return RgbaImage{std::span<std::uint8_t const>(IconPixels), IconSide, IconSide};
}

} // namespace app_context::window_icon
