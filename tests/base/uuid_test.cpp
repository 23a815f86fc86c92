/*
 * Checks ids through their public functions: reading text, refusing bad text with exact messages,
 * making random and name-based ids, and ordering them. Random ids are also made on two threads and
 * in a forked child, where shared or copied generator state could repeat an id. The ordering test
 * takes memcmp as its reference, and the name-based test takes the uuidgen program, which must be
 * installed.
 */
#include "base/uuid.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <compare>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/run_program.hpp"

namespace
{

TEST(Uuid, ReadsEveryAcceptedFormAsTheSameId)
{
    std::string const canonical = "6ba7b811-9dad-11d1-80b4-00c04fd430c8";
    for (std::string const text : {
             "6ba7b811-9dad-11d1-80b4-00c04fd430c8",
             "6BA7B811-9DAD-11D1-80B4-00C04FD430C8",
             "6ba7b8119dad11d180b400c04fd430c8",
             "6BA7B8119DAD11D180B400C04FD430C8",
             "{6BA7B811-9dad-11d1-80b4-00c04fd430c8}",
             "urn:uuid:6ba7b811-9dad-11d1-80b4-00C04FD430C8",
         })
    {
        SCOPED_TRACE(text);
        auto parsed = uuid::parse(text);
        // gtest evaluates what follows << only when the assertion fails, so error() is not called
        // on a successful parse.
        ASSERT_TRUE(parsed) << parsed.error().message;
        EXPECT_EQ(canonical, uuid::to_string(*parsed));
    }
    auto nil = uuid::parse("00000000-0000-0000-0000-000000000000");
    ASSERT_TRUE(nil);
    // The id of sixteen zero bytes is a valid result, not a parse error; is_nil tells it apart.
    EXPECT_TRUE(nil->is_nil());
}

TEST(Uuid, RefusesWithTheReasonInItsOrder)
{
    struct Row
    {
        std::string text;
        std::string message;
    };
    // The rows fix which fault wins when a text has several. A bad character comes before length:
    // the first text is 37 characters long, yet its x is reported. Positions start at 1 and count
    // characters of the whole input: 9 for "urn:uuid:" and 23 for the groups before the space put
    // the space at 33. Group count comes before group lengths, and group numbers start at 0 and
    // name the first wrong one: where group 0 has 7 digits, group 1 has 5 and goes unmentioned.
    Row const rows[] = {
        {"x6ba7b811-9dad-11d1-80b4-00c04fd430c8", "UUID parsing failed: invalid character: found `x` at 1"},
        {"6ba7b811-9dad-11d1-80b4-00c04fd430cg", "UUID parsing failed: invalid character: found `g` at 36"},
        {"{6ba7b811-9dad-11d1-80b4-00c04fd430cz}", "UUID parsing failed: invalid character: found `z` at 37"},
        {"urn:uuid:6ba7b811-9dad-11d1-80b4 00c04fd430c8", "UUID parsing failed: invalid character: found ` ` at 33"},
        {"6ba7b811-9dad-11d1-80b4-00c04fd430c8中", "UUID parsing failed: invalid character: found `中` at 37"},
        {"", "UUID parsing failed: invalid length: found 0"},
        {"abc", "UUID parsing failed: invalid length: found 3"},
        {"6ba7b8119dad11d180b400c04fd430c", "UUID parsing failed: invalid length: found 31"},
        {"{6ba7b8119dad11d180b400c04fd430c8}", "UUID parsing failed: invalid group count: expected 5, found 1"},
        {"urn:uuid:6ba7b8119dad11d180b400c04fd430c8", "UUID parsing failed: invalid group count: expected 5, found 1"},
        {"6ba7b811-9dad-11d1-80b400c04fd430c8", "UUID parsing failed: invalid group count: expected 5, found 4"},
        {"6ba7b811-9dad-11d1-80b4-00c0-4fd430c8", "UUID parsing failed: invalid group count: expected 5, found 6"},
        {"6ba7b81-19dad-11d1-80b4-00c04fd430c8", "UUID parsing failed: invalid group length in group 0: expected 8, found 7"},
        {"6ba7b811-9dad-11d1-80b4-00c04fd430c", "UUID parsing failed: invalid group length in group 4: expected 12, found 11"},
        {"{6ba7b811-9dad-11d-180b4-00c04fd430c8}", "UUID parsing failed: invalid group length in group 2: expected 4, found 3"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.text);
        auto parsed = uuid::parse(row.text);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(ErrorKind::Invalid, parsed.error().kind);
        EXPECT_EQ(row.message, parsed.error().message);
    }
}

TEST(Uuid, RandomIdsAreVersion4AndDistinct)
{
    // Enough ids to draw the generator's bytes several times over, on two threads at once.
    constexpr int Count = 1000;
    std::set<std::string> seen;
    std::vector<uuid::Uuid> other;
    // Until the join below this thread alone touches other, while the main loop fills seen, so
    // neither container needs a lock.
    std::thread beside(
        [&other]
        {
            for (int i = 0; i < Count; ++i)
            {
                other.push_back(uuid::new_v4());
            }
        });
    for (int i = 0; i < Count; ++i)
    {
        std::string const text = uuid::to_string(uuid::new_v4());
        ASSERT_EQ(36U, text.size());
        EXPECT_EQ('4', text[14]) << text;
        // Groups of 8, 4 and 4 digits with their hyphens put the version digit at index 14 and the
        // variant digit at 19. The variant's top two bits are 10, which leaves 8, 9, a or b.
        EXPECT_NE(std::string::npos, std::string("89ab").find(text[19])) << text;
        seen.insert(text);
    }
    beside.join();
    for (auto const& id : other)
    {
        seen.insert(uuid::to_string(id));
    }
    // One repeat, within a thread or between the two, would leave fewer than 2000 entries.
    EXPECT_EQ(2U * Count, seen.size());
}

// A child forked after its parent made ids (a helper program is started that way) must not make the
// ids its parent makes next.
TEST(Uuid, AForkedChildMakesOtherIdsThanItsParent)
{
    (void)uuid::new_v4();
    int pipe_ends[2] = {-1, -1};
    ASSERT_EQ(0, ::pipe(pipe_ends));
    // An id was made before this point, so the child starts with a copy of whatever state the
    // generator holds. A child that simply carried on from it would make the parent's next id.
    pid_t const child = ::fork();
    ASSERT_NE(-1, child);
    if (child == 0)
    {
        auto const id = uuid::new_v4();
        auto const written = ::write(pipe_ends[1], id.bytes.data(), id.bytes.size());
        ::_exit(written == static_cast<ssize_t>(id.bytes.size()) ? 0 : 1);
    }
    ::close(pipe_ends[1]);
    auto const parents = uuid::new_v4();
    uuid::Uuid childs;
    // The parent's own write end is closed by now, so this read returns 0 instead of blocking if
    // the child dies before writing.
    auto const read = ::read(pipe_ends[0], childs.bytes.data(), childs.bytes.size());
    ::close(pipe_ends[0]);
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // A short read has to fail here: a partly filled id would differ from the parent's and let the
    // last check pass for the wrong reason.
    ASSERT_EQ(static_cast<ssize_t>(childs.bytes.size()), read);
    EXPECT_NE(uuid::to_string(parents), uuid::to_string(childs));
}

// Sets, sorts and sorted lookups of ids rely on the order of their bytes, first byte first, each read
// as unsigned: the ids stored in files and the places the passes find keep meaning what they meant.
TEST(Uuid, OrdersAsItsBytesFromTheFirst)
{
    auto const id = [](std::string_view text) { return uuid::parse(text).value(); };
    struct Row
    {
        std::string_view a;
        std::string_view b;
        std::strong_ordering expected;
    };
    // The row with 00ff against 0100 catches a comparison of whole words in little-endian order:
    // byte 6 is 00 against 01 and decides for less, while such a word would let byte 7, ff against
    // 00, decide for greater.
    Row const rows[] = {
        {"00000000-0000-0000-0000-000000000000", "00000000-0000-0000-0000-000000000000", std::strong_ordering::equal},
        {"00000000-0000-0000-0000-000000000000", "00000000-0000-0000-0000-000000000001", std::strong_ordering::less},
        // A high bit is larger, not negative.
        {"80000000-0000-0000-0000-000000000000", "7fffffff-ffff-ffff-ffff-ffffffffffff", std::strong_ordering::greater},
        {"00000000-0000-0000-8000-000000000000", "00000000-0000-0000-7fff-ffffffffffff", std::strong_ordering::greater},
        // The first byte decides over the later ones of the same word, and over the second word.
        {"01000000-0000-0000-0000-000000000000", "00ffffff-ffff-ffff-ffff-ffffffffffff", std::strong_ordering::greater},
        {"00000000-0000-00ff-0000-000000000000", "00000000-0000-0100-0000-000000000000", std::strong_ordering::less},
        {"00000000-0000-0001-0000-000000000000", "00000000-0000-0000-ffff-ffffffffffff", std::strong_ordering::greater},
        {"ffffffff-ffff-ffff-0000-000000000001", "ffffffff-ffff-ffff-0000-000000000100", std::strong_ordering::less},
        {"6ba7b811-9dad-11d1-80b4-00c04fd430c8", "6ba7b811-9dad-11d1-80b4-00c04fd430c8", std::strong_ordering::equal},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(std::string(row.a) + " / " + std::string(row.b));
        EXPECT_EQ(row.expected, id(row.a) <=> id(row.b));
        EXPECT_EQ(row.expected == 0, id(row.a) == id(row.b));
        EXPECT_EQ(row.expected < 0, id(row.a) < id(row.b));
        // Comparing 0 with an ordering reverses it, so less becomes greater, as swapping the
        // operands must.
        EXPECT_EQ(0 <=> row.expected, id(row.b) <=> id(row.a));
    }
    // Random ids, which differ mostly in the first bytes: the order is the bytes' own.
    for (int i = 0; i < 2000; ++i)
    {
        auto const a = uuid::new_v4();
        auto b = a;
        // The changed byte walks through all 16 positions, and the other 15 stay equal, so it
        // alone decides. For i = 7, byte 7 becomes 259 cut to 8 bits, which is 3.
        b.bytes[static_cast<std::size_t>(i) % 16] = static_cast<std::uint8_t>(i * 37);
        for (auto const& other : {b, uuid::new_v4()})
        {
            // memcmp compares bytes as unsigned; comparing its int result with 0 turns it into a
            // strong ordering.
            auto const expected = std::memcmp(a.bytes.data(), other.bytes.data(), 16) <=> 0;
            ASSERT_EQ(expected, a <=> other) << uuid::to_string(a) << " / " << uuid::to_string(other);
            ASSERT_EQ(expected == 0, a == other);
        }
    }
}

TEST(Uuid, NameBasedIdsMatchUuidgen)
{
    for (std::string const name : {"X", "https://www.douyin.com/video/7300000000000000000", "视频库/转写", "a b\tc"})
    {
        SCOPED_TRACE(name);
        auto const expected = test_support::run_program({"uuidgen", "--sha1", "--namespace", "@url", "--name", name});
        ASSERT_EQ(0, expected.exit_code);
        // uuidgen ends its output with a newline, so one is added to our text before comparing.
        EXPECT_EQ(expected.out, uuid::to_string(uuid::v5_url(name)) + "\n");
    }
}

} // namespace
