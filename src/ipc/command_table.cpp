#include "ipc/command_table.hpp"

#include <array>

namespace ipc
{
namespace
{

constexpr std::array<ArgSpec, 1> NotifyActionArgs{{{"action", ArgKind::Text}}};

constexpr std::array<CommandSpec, 1> Commands{{
    {"notify_action", RunKind::Sync, NotifyActionArgs, "null"},
}};

} // namespace

std::span<CommandSpec const> command_table()
{
    return Commands;
}

} // namespace ipc
