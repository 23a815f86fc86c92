/*
 * Converts a duration text to seconds by one of two readings, chosen by whether the trimmed text
 * holds a colon. The clock reading splits at the colons, keeps the pieces that signed_piece
 * accepts and combines two or three of them in base 60. The unit reading steps through the text
 * one UTF-8 character at a time, gathers runs of digits and weighs each run by the character that
 * ends it. The clock form returns its result as it comes, zero or negative included, while the
 * unit form gives a value only above zero.
 */
#include "runtime/control_center.hpp"

#include <charconv>
#include <vector>

#include "state/text.hpp"

namespace control_center
{

namespace
{

// std::from_chars takes a leading minus but no plus, so one plus is removed first; "+-5" is
// refused because it would otherwise then read as -5. The whole piece has to be consumed, so "5x"
// and " 5" give no value.
[[nodiscard]] std::optional<std::int64_t> signed_piece(std::string_view piece)
{
    if (!piece.empty() && piece.front() == '+')
    {
        piece.remove_prefix(1);
        if (!piece.empty() && piece.front() == '-')
        {
            return std::nullopt;
        }
    }
    std::int64_t value = 0;
    auto const [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (piece.empty() || error != std::errc() || end != piece.data() + piece.size())
    {
        return std::nullopt;
    }
    return value;
}

// Length of the UTF-8 sequence that starts with `lead` (1 for a stray byte).
[[nodiscard]] std::size_t sequence_length(unsigned char lead) noexcept
{
    if (lead >= 0xF0 && lead <= 0xF4)
    {
        return 4;
    }
    // Bytes from 0xF5 up also reach this branch and count as stray, hence the inner test.
    if (lead >= 0xE0)
    {
        return lead <= 0xEF ? 3 : 1;
    }
    // 0x80 to 0xBF are continuation bytes and 0xC0 and 0xC1 start only overlong forms, so they
    // fall through to 1.
    if (lead >= 0xC2)
    {
        return 2;
    }
    return 1;
}

} // namespace

std::optional<std::int64_t> duration_text_to_seconds(std::string_view text)
{
    std::string_view const trimmed = state::trim(text);
    if (trimmed.empty())
    {
        return std::nullopt;
    }
    if (trimmed.find(':') != std::string_view::npos)
    {
        std::vector<std::int64_t> numbers;
        std::size_t start = 0;
        while (true)
        {
            std::size_t const colon = trimmed.find(':', start);
            std::string_view const piece = trimmed.substr(
                start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
            // An unreadable piece is dropped, not an error, and the form is picked by the count of
            // those left: "1::30" keeps 1 and 30 and gives 90, while "1:" keeps one number and
            // gives nothing.
            if (auto const number = signed_piece(piece))
            {
                numbers.push_back(*number);
            }
            if (colon == std::string_view::npos)
            {
                break;
            }
            start = colon + 1;
        }
        // Unchecked on purpose: the clock form takes pieces as they are (1:75 gives 135); wrap-around
        // of absurd values is kept defined by unsigned arithmetic.
        auto const combine = [](std::int64_t a, std::int64_t weight, std::int64_t b)
        {
            return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) *
                                                 static_cast<std::uint64_t>(weight) +
                                             static_cast<std::uint64_t>(b));
        };
        if (numbers.size() == 2)
        {
            return combine(numbers[0], 60, numbers[1]);
        }
        if (numbers.size() == 3)
        {
            // "01:02:03" gives (1 * 60 + 2) * 60 + 3 = 3723.
            return combine(combine(numbers[0], 60, numbers[1]), 60, numbers[2]);
        }
        return std::nullopt;
    }

    std::int64_t total = 0;
    std::string_view run;
    bool run_open = false;
    std::size_t run_start = 0;
    auto const add = [&total](std::int64_t value, std::int64_t weight)
    {
        total =
            static_cast<std::int64_t>(static_cast<std::uint64_t>(total) +
                                      static_cast<std::uint64_t>(value) * static_cast<std::uint64_t>(weight));
    };
    for (std::size_t pos = 0; pos < trimmed.size();)
    {
        char const c = trimmed[pos];
        std::size_t const length = sequence_length(static_cast<unsigned char>(c));
        if (c >= '0' && c <= '9')
        {
            if (!run_open)
            {
                run_open = true;
                run_start = pos;
            }
            ++pos;
            continue;
        }
        // The first character after a run closes it, whatever it is, and only that character can
        // be its unit. In "2 m" the space drops the 2, and the m then finds no open run.
        if (run_open)
        {
            run = trimmed.substr(run_start, pos - run_start);
            run_open = false;
            std::int64_t value = 0;
            auto const [end, error] = std::from_chars(run.data(), run.data() + run.size(), value);
            // A run holds digits only, so this fails just on overflow, and it rejects the whole
            // text even when no unit follows the run.
            if (error != std::errc() || end != run.data() + run.size())
            {
                return std::nullopt;
            }
            std::string_view const unit = trimmed.substr(pos, length);
            if (unit == "H" || unit == "h" || unit == "时")
            {
                add(value, 3600);
            }
            else if (unit == "M" || unit == "m" || unit == "分")
            {
                add(value, 60);
            }
            else if (unit == "S" || unit == "s" || unit == "秒")
            {
                add(value, 1);
            }
        }
        // A sequence cut short at the end can carry pos past the size; the loop test then ends the
        // walk, and substr has already clamped the unit's length.
        pos += length;
    }
    // A run is still open only when the text ends in a digit: "1h30" gives 3600 + 30 = 3630.
    if (run_open)
    {
        run = trimmed.substr(run_start);
        std::int64_t value = 0;
        auto const [end, error] = std::from_chars(run.data(), run.data() + run.size(), value);
        if (error != std::errc() || end != run.data() + run.size())
        {
            return std::nullopt;
        }
        add(value, 1);
    }
    if (total > 0)
    {
        return total;
    }
    return std::nullopt;
}

} // namespace control_center
