#include "json/record_fingerprint.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace
{

[[nodiscard]] std::uint64_t print_of(std::string const& text, std::uint64_t seed = 0x5eedULL)
{
    return json::fingerprint(text, seed);
}

// One byte changed anywhere in a long text (the four-lane part, the eight-byte steps after it, the
// tail) changes the print; so does moving bytes between lanes or across the end of the lane part.
TEST(RecordFingerprint, EveryByteOfALongTextCounts)
{
    std::string base;
    for (int i = 0; base.size() < 300; ++i)
    {
        base += "今天分享一个小技巧" + std::to_string(i);
    }
    auto const whole = print_of(base);
    EXPECT_EQ(whole, print_of(std::string(base)));
    for (std::size_t at = 0; at < base.size(); ++at)
    {
        auto changed = base;
        changed[at] = static_cast<char>(changed[at] ^ 0x01);
        EXPECT_NE(whole, print_of(changed)) << "byte " << at;
    }
    std::vector<std::pair<std::string, std::string>> const differ = {
        {std::string(64, 'a'), std::string(65, 'a')},
        {std::string(63, 'a'), std::string(64, 'a')},
        {std::string(32, 'a') + std::string(32, 'b'), std::string(32, 'b') + std::string(32, 'a')},
        {std::string(8, 'x') + std::string(56, 'y'), std::string(56, 'y') + std::string(8, 'x')},
        {std::string(96, 'z'), std::string(95, 'z') + '\0'},
    };
    for (auto const& [a, b] : differ)
    {
        EXPECT_NE(print_of(a), print_of(b)) << a.size() << " / " << b.size();
    }
}

// The seed is part of every print: another cache's prints never match this one's.
TEST(RecordFingerprint, TheSeedChangesEveryPrint)
{
    for (std::size_t size : {0U, 7U, 8U, 63U, 64U, 200U})
    {
        std::string const text(size, 'q');
        EXPECT_NE(print_of(text, 1), print_of(text, 2)) << size;
    }
}

} // namespace
