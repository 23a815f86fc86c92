#pragma once

// The application's IPC commands as data: name, where it runs, argument keys and kinds, result.
//
// One table drives both the dispatcher (argument decoding, sync/async) and the generated TypeScript
// bridge of the UI (tools/gen_bridge), so a renamed command or key breaks the UI's type check instead
// of a user's click.
//
// Threading: the table is immutable static data; safe from any thread.

#include <cstdint>
#include <span>
#include <string_view>

namespace ipc
{

enum class RunKind : std::uint8_t
{
    Sync,  // one at a time, in arrival order
    Async, // concurrently with everything else
};

enum class ArgKind : std::uint8_t
{
    Text,
    Uuid,
    Flag,
    U8,
    U16,
    U32,
    U64,
    Number,
    TextList,
    UuidList,
    TextMap, // object whose member values are strings
    Object,  // object, members kept as JSON values
    Record,  // a named record type, read by that type's own reader
    Enum,    // one of `enum_values`
    Channel, // "__CHANNEL__:<n>"
};

struct ArgSpec
{
    std::string_view key; // camelCase payload key
    ArgKind kind = ArgKind::Text;
    bool optional = false;
    std::string_view type_name{};                  // Record: the record type; Enum: the enumeration
    std::span<std::string_view const> enum_values; // Enum only
};

struct CommandSpec
{
    std::string_view name;
    RunKind run = RunKind::Sync;
    std::span<ArgSpec const> args;
    // TypeScript type of the resolved value ("null", "string", "AppState", "LifecycleOpenTarget[]").
    std::string_view result_type;
};

// Every application command, sorted by name.
[[nodiscard]] std::span<CommandSpec const> command_table();

} // namespace ipc
