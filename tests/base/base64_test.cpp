/*
 * Checks base64 encoding and strict decoding against fixed rows, including the exact error text
 * for damaged input.
 */
#include "base/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace
{

TEST(Base64, RoundTripsEveryTailLength)
{
    struct Row
    {
        std::string bytes;
        std::string text;
    };
    // The last row passes its length explicitly, since the zero byte would otherwise end the
    // string early.
    Row const rows[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {std::string("\xff\xfe\x00\x01", 4), "//4AAQ=="},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(row.text, base64::encode(row.bytes));
        auto const decoded = base64::decode(row.text);
        ASSERT_TRUE(decoded) << decoded.error().message;
        EXPECT_EQ(row.bytes, decoded.value());
    }
}

// A damaged image must be refused, never turned into other bytes.
TEST(Base64, RefusesDamagedText)
{
    struct Row
    {
        std::string text;
        std::string error;
    };
    // Symbols are reported as decimal byte values with zero-based offsets: '!' is 33. "Zh==" fails
    // because two symbols carry 12 bits for one byte, and the four spare bits must be zero: 'g'
    // (100000) leaves 0000, 'h' (100001) leaves 0001.
    Row const rows[] = {
        {"Zm9v!A==", "Invalid symbol 33, offset 4."},
        {"Zm 9v", "Invalid symbol 32, offset 2."},
        {"Zg=a", "Invalid symbol 61, offset 2."},
        {"Zg===", "Invalid symbol 61, offset 2."},
        {"Zm9vY", "Invalid input length."},
        {"Zg", "Invalid padding"},
        {"Zm8", "Invalid padding"},
        {"Zh==", "Invalid last symbol 104, offset 1."},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.text);
        auto const decoded = base64::decode(row.text);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(row.error, decoded.error().message);
    }
}

} // namespace
