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

#include "ipc/bridge_message.hpp"
#include "ipc/command_table.hpp"
#include "platform/platform.hpp"
#include "result.hpp"
#include "uuid.hpp"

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

// The decoded arguments of one call, in the table's order.
class Args
{
public:
    explicit Args(std::vector<ArgValue> values, std::vector<std::string> texts = {})
        : values_(std::move(values)), texts_(std::move(texts))
    {
    }

    [[nodiscard]] std::size_t size() const { return values_.size(); }
    [[nodiscard]] bool given(std::size_t i) const { return !std::holds_alternative<std::monostate>(values_.at(i)); }
    [[nodiscard]] std::string const& text(std::size_t i) const { return std::get<std::string>(values_.at(i)); }
    [[nodiscard]] std::optional<std::string> optional_text(std::size_t i) const;
    [[nodiscard]] bool flag(std::size_t i) const { return std::get<bool>(values_.at(i)); }
    [[nodiscard]] std::optional<bool> optional_flag(std::size_t i) const;
    [[nodiscard]] std::uint64_t unsigned_number(std::size_t i) const { return std::get<std::uint64_t>(values_.at(i)); }
    [[nodiscard]] double number(std::size_t i) const { return std::get<double>(values_.at(i)); }
    [[nodiscard]] std::vector<std::string> const& text_list(std::size_t i) const
    {
        return std::get<std::vector<std::string>>(values_.at(i));
    }
    [[nodiscard]] std::map<std::string, std::string> const& text_map(std::size_t i) const
    {
        return std::get<std::map<std::string, std::string>>(values_.at(i));
    }
    [[nodiscard]] nlohmann::json const& value(std::size_t i) const { return std::get<nlohmann::json>(values_.at(i)); }
    [[nodiscard]] uuid::Uuid const& id(std::size_t i) const { return std::get<uuid::Uuid>(values_.at(i)); }
    [[nodiscard]] std::vector<uuid::Uuid> const& id_list(std::size_t i) const
    {
        return std::get<std::vector<uuid::Uuid>>(values_.at(i));
    }
    [[nodiscard]] ArgValue const& raw(std::size_t i) const { return values_.at(i); }
    // An object or array argument as the page wrote it, every repeated key still there; empty when the
    // call did not come as text (or the value is of another kind). Readers that refuse a key written
    // twice read this; value(i) has already kept only the last.
    [[nodiscard]] std::string_view written_text(std::size_t i) const
    {
        return i < texts_.size() ? std::string_view(texts_[i]) : std::string_view();
    }

private:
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

private:
    void run(CommandSpec const& spec, InvokeMessage const& message, std::string const& caller_label,
             platform::Reply& reply) const;

    std::span<CommandSpec const> table_;
    std::unordered_map<std::string_view, std::size_t> by_name_; // name -> index in table_; immutable
    std::map<std::string, Handler, std::less<>> handlers_;     // immutable after construction
    Executor& executor_;
};

} // namespace ipc
