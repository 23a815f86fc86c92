// The suite runs in shards (one process each). Tests that start this binary again as a child with a
// filter must not pass the shard settings on, or the child would run its own slice of that filter:
// usually nothing. Google Test has already chosen this process's tests when environments set up.

#include <gtest/gtest.h>

#include <cstdlib>

namespace
{

class ShardSettingsStayWithThisProcess final : public ::testing::Environment
{
public:
    void SetUp() override
    {
        ::unsetenv("GTEST_TOTAL_SHARDS");
        ::unsetenv("GTEST_SHARD_INDEX");
        ::unsetenv("GTEST_SHARD_STATUS_FILE");
    }
};

[[maybe_unused]] ::testing::Environment* const shard_settings =
    ::testing::AddGlobalTestEnvironment(new ShardSettingsStayWithThisProcess);

} // namespace
