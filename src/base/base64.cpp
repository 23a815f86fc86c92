#include "base/base64.hpp"

#include <array>
#include <cstdint>

namespace base64
{
namespace
{

constexpr std::string_view Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::int8_t NotInAlphabet = -1;

constexpr std::array<std::int8_t, 256> decode_table()
{
    std::array<std::int8_t, 256> table{};
    table.fill(NotInAlphabet);
    for (std::size_t i = 0; i < Alphabet.size(); ++i)
    {
        table[static_cast<unsigned char>(Alphabet[i])] = static_cast<std::int8_t>(i);
    }
    return table;
}

constexpr auto DecodeTable = decode_table();

[[nodiscard]] Error symbol_error(std::string_view what, unsigned char byte, std::size_t offset)
{
    return Error{ErrorKind::Invalid,
                 std::string(what) + " " + std::to_string(byte) + ", offset " + std::to_string(offset) + "."};
}

} // namespace

std::string encode(std::string_view bytes)
{
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3)
    {
        auto const n = (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16) |
                       (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                       static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 2]));
        out += Alphabet[(n >> 18) & 63];
        out += Alphabet[(n >> 12) & 63];
        out += Alphabet[(n >> 6) & 63];
        out += Alphabet[n & 63];
    }
    auto const rest = bytes.size() - i;
    if (rest > 0)
    {
        std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (rest == 2)
        {
            n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        }
        out += Alphabet[(n >> 18) & 63];
        out += Alphabet[(n >> 12) & 63];
        out += rest == 2 ? Alphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

Result<std::string> decode(std::string_view text)
{
    // Symbols before the padding; a "=" anywhere else is a foreign symbol.
    std::size_t symbols = text.size();
    while (symbols > 0 && text.size() - symbols < 2 && text[symbols - 1] == '=')
    {
        --symbols;
    }
    for (std::size_t i = 0; i < symbols; ++i)
    {
        auto const byte = static_cast<unsigned char>(text[i]);
        if (DecodeTable[byte] == NotInAlphabet)
        {
            return symbol_error("Invalid symbol", byte, i);
        }
    }
    if (symbols % 4 == 1)
    {
        return Error{ErrorKind::Invalid, "Invalid input length."};
    }
    // Canonical padding: exactly enough "=" to fill the last group of four.
    if (text.size() % 4 != 0 || (symbols % 4 == 0 && symbols != text.size()))
    {
        return Error{ErrorKind::Invalid, "Invalid padding"};
    }

    std::string out;
    out.reserve(symbols / 4 * 3 + 2);
    std::uint32_t accumulator = 0;
    int bits = 0;
    for (std::size_t i = 0; i < symbols; ++i)
    {
        accumulator =
            (accumulator << 6) | static_cast<std::uint32_t>(DecodeTable[static_cast<unsigned char>(text[i])]);
        bits += 6;
        if (bits >= 8)
        {
            bits -= 8;
            out += static_cast<char>((accumulator >> bits) & 0xFF);
        }
    }
    // Bits left over after the last whole byte must be zero, or two texts would decode alike.
    if (bits > 0 && (accumulator & ((1U << bits) - 1U)) != 0)
    {
        return symbol_error(
            "Invalid last symbol", static_cast<unsigned char>(text[symbols - 1]), symbols - 1);
    }
    return out;
}

} // namespace base64
