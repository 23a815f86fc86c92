#pragma once

// The application's IPC commands as data: name, where it runs, what the back end injects, argument keys
// and kinds, result type and the implementing function.
//
// One table drives both the dispatcher (argument decoding, sync/async) and the generated TypeScript
// bridge of the UI (tools/gen_bridge), so a renamed command or key breaks the UI's type check instead
// of a user's click. The table is the whole contract: the dispatcher serves exactly these names.
//
// Threading: the table is immutable static data; safe from any thread.

#include <cstdint>
#include <span>
#include <string_view>

namespace ipc
{

enum class RunKind : std::uint8_t
{
    Sync,  // one at a time, in arrival order: short work only (no child process, no network, no
           // waiting for the user, nothing in proportion to outside files or the library beyond one save)
    Async, // concurrently with everything else, on the pool of short work (deltas, pages, thumbnails)
    Long,  // concurrently with everything else, on a thread of its own: anything Sync must not do
};

// How one payload member is read. Texts of refusals are the dispatcher's (decode_argument).
enum class ArgKind : std::uint8_t
{
    Text,
    Uuid, // any standard textual UUID form; reaches the function as a UUID value
    Flag,
    U8,  // integer 0–255
    U16, // integer 0–65535
    U32, // integer 0–4294967295
    U64, // non-negative 64-bit integer
    Number,
    TextList,
    UuidList,   // one bad element refuses the whole list
    TextMap,    // object whose member values are strings
    Object,     // object, members kept as JSON values
    Record,     // a named record type (`type_name`), read by that type's own reader
    RecordList, // array of `type_name` records
    Enum,       // one of `enum_values`; `type_name` names the enumeration
    Channel,    // "__CHANNEL__:<n>"; `type_name` names the messages sent through it
};

struct ArgSpec
{
    std::string_view key; // camelCase payload key
    ArgKind kind = ArgKind::Text;
    bool optional = false;                         // null and absent both mean "not given"
    std::string_view type_name{};                  // Record, RecordList, Enum, Channel
    std::span<std::string_view const> enum_values; // Enum only
};

// Arguments that never come from the payload; the implementing function takes them first, in the
// table's order.
enum class Injected : std::uint8_t
{
    App,           // `app`: the application handle
    Backend,       // `backend`: MovunaBackend
    PendingUpdate, // `pendingUpdate`: PendingAppUpdate
    Caller,        // `caller`: the window whose page sent the request
    Runtime,       // `runtime`: the managed runtime named by `type_name`
    AiRuntime,     // `aiRuntime`: the managed runtime named by `type_name`
};

struct InjectedSpec
{
    Injected kind = Injected::App;
    std::string_view type_name{}; // Runtime and AiRuntime: the runtime's type
};

struct CommandSpec
{
    std::string_view name;
    RunKind run = RunKind::Sync;
    std::span<ArgSpec const> args;
    // TypeScript type of the resolved value ("null", "string", "AppState", "LifecycleOpenTarget[]").
    std::string_view result_type;
    std::span<InjectedSpec const> injected{};
    // The function that carries the command out, for readers of the table; empty for `notify_action`,
    // which the shell serves itself.
    std::string_view implementation{};
};

// The key an injected argument has in error texts and in the table ("app", "aiRuntime").
[[nodiscard]] constexpr std::string_view injected_key(Injected kind)
{
    switch (kind)
    {
    case Injected::App:
        return "app";
    case Injected::Backend:
        return "backend";
    case Injected::PendingUpdate:
        return "pendingUpdate";
    case Injected::Caller:
        return "caller";
    case Injected::Runtime:
        return "runtime";
    case Injected::AiRuntime:
        return "aiRuntime";
    }
    return "";
}

// Every application command, sorted by name (byte order).
[[nodiscard]] std::span<CommandSpec const> command_table();

// The command named exactly `name`, or nullptr.
[[nodiscard]] CommandSpec const* find_command(std::string_view name);

} // namespace ipc
