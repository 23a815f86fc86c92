#pragma once

// Routes one command call from a page to its implementing function and answers the page.
//
// For each call: find the command by its exact name, decode its arguments from the payload by key in
// the table's order (the first failure rejects the call with
// "invalid args `{key}` for command `{name}`: {detail}" and the function does not run), run the
// function, and resolve the page's promise with the result's JSON or reject it with the error sentence
// as a JSON string. Unknown names are not handled: the caller rejects them with
// "Command {name} not found".
//
// Threading contract: `dispatch` may be called from any thread (the platform calls it on the main
// thread) and never blocks: sync commands are queued to run one at a time in arrival order, async ones
// run concurrently, both through the `Executor`. Implementing functions therefore run off the main
// thread. The dispatcher holds no state of its own between calls and takes no lock.
//
// Errors: an exception escaping an implementing function is a program fault; the call is rejected with
// a generic sentence and the fault is written to stderr.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "base/uuid.hpp"
#include "ipc/bridge_message.hpp"
#include "ipc/command_table.hpp"
#include "platform/platform.hpp"

namespace ipc
{

// One decoded argument. `std::monostate`: an optional argument that was not given.
using ArgValue = std::variant<std::monostate,
                              std::string,                        // Text, Enum, Channel
                              bool,                               // Flag
                              std::uint64_t,                      // U8, U16, U32, U64
                              double,                             // Number
                              std::vector<std::string>,           // TextList
                              std::map<std::string, std::string>, // TextMap
                              nlohmann::json,                     // Object, Record, RecordList
                              uuid::Uuid,                         // Uuid
                              std::vector<uuid::Uuid>>;           // UuidList

// The decoded arguments of one call, read by their payload key. Asking for a key the command's row
// does not declare is a program fault: it throws std::logic_error, which the dispatcher turns into its
// generic refusal.
class Args
{
public:
    // `specs` is the command's row (it outlives the call); `values` and `texts` follow its order.
    Args(std::span<ArgSpec const> specs, std::vector<ArgValue> values, std::vector<std::string> texts = {})
        : specs_(specs), values_(std::move(values)), texts_(std::move(texts))
    {
    }

    [[nodiscard]] std::size_t size() const { return values_.size(); }
    [[nodiscard]] bool given(std::string_view key) const
    {
        return !std::holds_alternative<std::monostate>(values_.at(index_of(key)));
    }
    [[nodiscard]] std::string const& text(std::string_view key) const { return get<std::string>(key); }
    [[nodiscard]] std::optional<std::string> optional_text(std::string_view key) const;
    [[nodiscard]] bool flag(std::string_view key) const { return get<bool>(key); }
    [[nodiscard]] std::optional<bool> optional_flag(std::string_view key) const;
    [[nodiscard]] std::uint64_t unsigned_number(std::string_view key) const { return get<std::uint64_t>(key); }
    [[nodiscard]] double number(std::string_view key) const { return get<double>(key); }
    [[nodiscard]] std::vector<std::string> const& text_list(std::string_view key) const
    {
        return get<std::vector<std::string>>(key);
    }
    [[nodiscard]] std::map<std::string, std::string> const& text_map(std::string_view key) const
    {
        return get<std::map<std::string, std::string>>(key);
    }
    [[nodiscard]] nlohmann::json const& value(std::string_view key) const { return get<nlohmann::json>(key); }
    [[nodiscard]] uuid::Uuid const& id(std::string_view key) const { return get<uuid::Uuid>(key); }
    [[nodiscard]] std::vector<uuid::Uuid> const& id_list(std::string_view key) const
    {
        return get<std::vector<uuid::Uuid>>(key);
    }
    [[nodiscard]] ArgValue const& raw(std::string_view key) const { return values_.at(index_of(key)); }
    // An object or array argument as the page wrote it, every repeated key still there; empty when the
    // call did not come as text (or the value is of another kind). Readers that refuse a key written
    // twice read this; value(key) has already kept only the last.
    [[nodiscard]] std::string_view written_text(std::string_view key) const
    {
        std::size_t const i = index_of(key);
        return i < texts_.size() ? std::string_view(texts_[i]) : std::string_view();
    }

private:
    [[nodiscard]] std::size_t index_of(std::string_view key) const;
    template <typename T>
    [[nodiscard]] T const& get(std::string_view key) const
    {
        return std::get<T>(values_.at(index_of(key)));
    }

    std::span<ArgSpec const> specs_;
    std::vector<ArgValue> values_;
    std::vector<std::string> texts_; // parallel to values_, or empty
};

// Who called: given to every implementing function.
struct Invocation
{
    std::string command;
    std::string caller_label;
};

// Runs an implementing function. Returns the result as JSON text ("null" for nothing) or the error
// sentence for the page.
using Handler = std::function<Result<std::string>(Invocation const&, Args const&)>;

// Where command bodies run. The application's runner owns named threads; tests may run inline.
class Executor
{
public:
    virtual ~Executor() = default;
    // Queue `job` behind every earlier sync job.
    virtual void run_sync(std::function<void()> job) = 0;
    // Run `job` concurrently with other jobs: short work, on threads long work never holds.
    virtual void run_async(std::function<void()> job) = 0;
    // Run `job` concurrently with other jobs on a thread of its own: work that may last minutes.
    virtual void run_long(std::function<void()> job) = 0;
};

// Size caps on outside text, checked while decoding, so before a command runs or takes any lock.
// Pasted link texts ("link", "links", "input"): the add commands' own paste cap and sentence
// (commands::download_tasks::PastedTextCapBytes); transcript
// and document texts, and every string inside a record: LongTextCapBytes; every other text, and every
// string inside a settings patch or a text map: ShortTextCapBytes (titles, remarks, names, paths,
// settings values).
inline constexpr std::size_t ShortTextCapBytes = 1024 * 1024;
inline constexpr std::size_t LongTextCapBytes = 16 * 1024 * 1024;
inline constexpr std::string_view ShortTextTooLongText = "输入的文字过长（单项最多 1 MiB），请缩短后再试";
inline constexpr std::string_view LongTextTooLongText = "输入的文稿过长（单项最多 16 MiB），请缩短后再试";

// Decodes one argument per the table's rules. Exposed for the dispatcher's tests and the generator.
[[nodiscard]] Result<ArgValue> decode_argument(std::string_view command, ArgSpec const& spec, Payload const& payload);

class Dispatcher
{
public:
    // `table` must outlive the dispatcher. A command of the table without a handler answers that it is
    // not finished yet.
    Dispatcher(std::span<CommandSpec const> table, std::map<std::string, Handler, std::less<>> handlers, Executor& executor);

    // Returns false when `message.command` names no command (nothing was queued, `reply` untouched).
    [[nodiscard]] bool dispatch(InvokeMessage message, std::string caller_label, platform::ReplyPtr reply);

    [[nodiscard]] static std::string not_found_text(std::string_view command);

    // Whether a row named `command` has a handler; and the handlers whose name is no row of the table.
    // In the application every row is bound and no handler is left over.
    [[nodiscard]] bool has_handler(std::string_view command) const { return handlers_.contains(command); }
    [[nodiscard]] std::vector<std::string> handlers_without_command() const;

private:
    void run(CommandSpec const& spec, InvokeMessage const& message, std::string const& caller_label,
             platform::Reply& reply) const;

    std::span<CommandSpec const> table_;
    std::unordered_map<std::string_view, std::size_t> by_name_; // name -> index in table_; immutable
    std::map<std::string, Handler, std::less<>> handlers_;     // immutable after construction
    Executor& executor_;
};

} // namespace ipc
