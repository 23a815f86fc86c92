/*
 * Finds a command by name, schedules it, decodes its arguments and answers the page with the
 * handler's result or an error text. dispatch only does the lookup and hands a job to the
 * executor; the job calls run, which passes each argument in table order through decode_argument
 * (presence, then text length, then type) and gives the handler an Args. Table, handlers and name
 * index are set up in the constructor and only read by the code here, so jobs running side by side
 * can share them. Handlers read their values by key, through the position index_of finds.
 */
#include "ipc/dispatcher.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <iterator>
#include <limits>
#include <stdexcept>

#include "commands/download_tasks.hpp"
#include "json/value.hpp"

namespace ipc
{
namespace
{

// Carries no command or key; decode_argument puts those in front.
Error invalid_type(nlohmann::json const& v, std::string_view expected)
{
    return make_error(ErrorKind::Invalid, json::invalid_type_text(v, expected));
}

// The phrase that follows "expected" in a refusal. The switch has no default, so a compiler can
// warn when a new ArgKind is left out; the last return serves values outside the enumeration.
std::string_view expected_text(ArgKind kind)
{
    switch (kind)
    {
    case ArgKind::Text:
    case ArgKind::Enum:
    case ArgKind::Channel:
        return "a string";
    case ArgKind::Uuid:
        return "a UUID string";
    case ArgKind::Flag:
        return "a boolean";
    case ArgKind::U8:
        return "u8";
    case ArgKind::U16:
        return "u16";
    case ArgKind::U32:
        return "u32";
    case ArgKind::U64:
        return "u64";
    case ArgKind::Number:
        return "f64";
    case ArgKind::TextList:
    case ArgKind::UuidList:
    case ArgKind::RecordList:
        return "a sequence";
    case ArgKind::TextMap:
    case ArgKind::Object:
    case ArgKind::Record:
        return "a map";
    }
    return "a value";
}

// Largest value a width accepts. For U64 this is the limit of the type itself, so the comparison
// in read_value refuses nothing on size.
std::uint64_t width_max(ArgKind kind)
{
    switch (kind)
    {
    case ArgKind::U8:
        return std::numeric_limits<std::uint8_t>::max();
    case ArgKind::U16:
        return std::numeric_limits<std::uint16_t>::max();
    case ArgKind::U32:
        return std::numeric_limits<std::uint32_t>::max();
    default:
        return std::numeric_limits<std::uint64_t>::max();
    }
}

// A record's reader decides what it accepts beyond an object (some records also read the positional
// array form); until then the value is handed on as it came.
bool is_record_shape(nlohmann::json const& v)
{
    return v.is_object() || v.is_array();
}

// Names the record in the refusal: a type_name of "Foo" reads "struct Foo".
Error invalid_record_type(nlohmann::json const& v, std::string_view type_name)
{
    return invalid_type(v, "struct " + std::string(type_name));
}

Result<std::string> read_text(nlohmann::json const& v, ArgKind kind)
{
    if (!v.is_string())
    {
        return invalid_type(v, expected_text(kind));
    }
    return v.get<std::string>();
}

// Checks one present value against its spec and converts it. Nothing is coerced between JSON
// types: "5" is no U8 and 1 is no Flag. Text lengths have been checked by decode_argument before
// this runs.
Result<ArgValue> read_value(ArgSpec const& spec, nlohmann::json const& v)
{
    switch (spec.kind)
    {
    case ArgKind::Text:
    {
        auto text = read_text(v, spec.kind);
        if (!text)
        {
            return text.error();
        }
        return ArgValue{std::move(*text)};
    }
    case ArgKind::Uuid:
    {
        if (!v.is_string())
        {
            return invalid_type(v, expected_text(spec.kind));
        }
        // The parser's own error is passed on, so malformed UUID text reads differently from a
        // value that is not a string.
        auto id = uuid::parse(v.get_ref<std::string const&>());
        if (!id)
        {
            return id.error();
        }
        return ArgValue{*id};
    }
    case ArgKind::Enum:
    {
        if (!v.is_string())
        {
            return invalid_type(v, expected_text(spec.kind));
        }
        auto const& text = v.get_ref<std::string const&>();
        // The match is exact and case-sensitive, and the handler receives the text itself, not an
        // index into enum_values.
        for (auto allowed : spec.enum_values)
        {
            if (allowed == text)
            {
                return ArgValue{text};
            }
        }
        // For "x" with the values a and b this builds: unknown variant `x`, expected one of `a`,
        // `b`.
        std::string message = "unknown variant `" + text + "`, expected one of ";
        for (std::size_t i = 0; i < spec.enum_values.size(); ++i)
        {
            message += (i == 0 ? "`" : ", `") + std::string(spec.enum_values[i]) + "`";
        }
        return make_error(ErrorKind::Invalid, std::move(message));
    }
    case ArgKind::Channel:
    {
        constexpr std::string_view Prefix = "__CHANNEL__:";
        if (v.is_string())
        {
            auto const& text = v.get_ref<std::string const&>();
            // std::min keeps substr from throwing when the text is shorter than the prefix: "abc"
            // leaves an empty number, which fails the digit test, while "__CHANNEL__:42" leaves
            // "42".
            std::string_view const number = std::string_view(text).substr(std::min(text.size(), Prefix.size()));
            bool const digits = !number.empty() && number.find_first_not_of("0123456789") == std::string_view::npos;
            // The prefix is tested here because the cut above only counted characters. An
            // eleven-digit id is refused; an accepted text is handed on whole, prefix included.
            if (text.starts_with(Prefix) && digits && number.size() <= 10)
            {
                return ArgValue{text};
            }
        }
        return make_error(ErrorKind::Invalid, "invalid channel value `" + v.dump() +
                                                  "`, expected a string in the `__CHANNEL__:ID` format");
    }
    case ArgKind::Flag:
        if (!v.is_boolean())
        {
            return invalid_type(v, expected_text(spec.kind));
        }
        return ArgValue{v.get<bool>()};
    case ArgKind::U8:
    case ArgKind::U16:
    case ArgKind::U32:
    case ArgKind::U64:
    {
        if (!v.is_number_integer()) // also false for floating point, 3.0 included
        {
            return invalid_type(v, expected_text(spec.kind));
        }
        // A value built in the program (not parsed) may hold a non-negative number as signed; judge the
        // number, not how it is stored.
        bool const negative = !v.is_number_unsigned() && v.get<std::int64_t>() < 0;
        // The sign is judged first because -1 read as unsigned would become 18446744073709551615
        // and pass as a U64. For U8, 255 is accepted and 256 is refused with "expected u8".
        if (negative || v.get<std::uint64_t>() > width_max(spec.kind))
        {
            return make_error(ErrorKind::Invalid, "invalid value: " + json::unexpected_text(v) + ", expected " +
                                                      std::string(expected_text(spec.kind)));
        }
        // The four widths share one 64-bit alternative; the range check above means that narrowing
        // to the declared width loses nothing.
        return ArgValue{v.get<std::uint64_t>()};
        return invalid_type(v, expected_text(spec.kind));
    }
    case ArgKind::Number:
        // Integers are accepted too, so 3 arrives as 3.0; whole numbers beyond 2^53 may be
        // rounded.
        if (!v.is_number())
        {
            return invalid_type(v, expected_text(spec.kind));
        }
        return ArgValue{v.get<double>()};
    case ArgKind::TextList:
    {
        if (!v.is_array())
        {
            return invalid_type(v, expected_text(spec.kind));
        }
        std::vector<std::string> items;
        items.reserve(v.size());
        // The refusal describes the bad element, not the list. An empty list is valid.
        for (auto const& item : v)
        {
            if (!item.is_string())
            {
                return invalid_type(item, "a string");
            }
            items.push_back(item.get<std::string>());
        }
        return ArgValue{std::move(items)};
    }
    case ArgKind::UuidList:
    {
        if (!v.is_array())
        {
            return invalid_type(v, expected_text(spec.kind));
        }
        // The first bad element refuses the whole list, so no id of it reaches the function.
        std::vector<uuid::Uuid> items;
        items.reserve(v.size());
        for (auto const& item : v)
        {
            if (!item.is_string())
            {
                return invalid_type(item, "a UUID string");
            }
            auto id = uuid::parse(item.get_ref<std::string const&>());
            if (!id)
            {
                return id.error();
            }
            items.push_back(*id);
        }
        return ArgValue{std::move(items)};
    }
    case ArgKind::TextMap:
    {
        if (!v.is_object())
        {
            return invalid_type(v, expected_text(spec.kind));
        }
        std::map<std::string, std::string> map;
        // One value that is not a string refuses the whole map.
        for (auto const& [key, item] : v.items())
        {
            if (!item.is_string())
            {
                return invalid_type(item, "a string");
            }
            map.emplace(key, item.get<std::string>());
        }
        return ArgValue{std::move(map)};
    }
    case ArgKind::Object:
        if (!v.is_object())
        {
            return invalid_type(v, expected_text(spec.kind));
        }
        // Only the outer shape is checked; the member values reach the handler as they came.
        return ArgValue{v};
    case ArgKind::Record:
        if (!is_record_shape(v))
        {
            return invalid_record_type(v, spec.type_name);
        }
        return ArgValue{v};
    case ArgKind::RecordList:
    {
        if (!v.is_array())
        {
            return invalid_type(v, expected_text(spec.kind));
        }
        // Checks only that each element could be a record. Its members are left to the record's
        // reader, so a handler can still meet bad content.
        for (auto const& item : v)
        {
            if (!is_record_shape(item))
            {
                return invalid_record_type(item, spec.type_name);
            }
        }
        return ArgValue{v};
    }
    }
    // Reached only by a kind outside the enumeration, which is the table's error and not the
    // page's, hence Internal.
    return make_error(ErrorKind::Internal, "unknown argument kind");
}

// The cap of one argument's strings; see the header.
struct TextCap
{
    // Compared with std::string::size(), so it counts bytes and not characters: a Chinese
    // character of three UTF-8 bytes counts as 3.
    std::size_t bytes;
    std::string_view refusal;
};

// The key is looked up among the pasted keys first, so "input" gets that cap whatever its kind.
// After that, records and the listed long keys get the long cap and the rest the short one: a Text
// "ocrText" is long, a Text "title" short.
[[nodiscard]] TextCap text_cap(ArgSpec const& spec)
{
    static constexpr std::string_view PastedKeys[] = {"link", "links", "input"};
    static constexpr std::string_view LongKeys[] = {
        "transcriptText", "ocrText", "expectedTranscriptText", "expectedOcrText", "srtText", "content"};
    for (auto key : PastedKeys)
    {
        if (spec.key == key)
        {
            return {commands::download_tasks::PastedTextCapBytes,
                    commands::download_tasks::PastedTextTooLongText};
        }
    }
    bool const long_text =
        spec.kind == ArgKind::Record || spec.kind == ArgKind::RecordList ||
        std::find(std::begin(LongKeys), std::end(LongKeys), spec.key) != std::end(LongKeys);
    return long_text ? TextCap{LongTextCapBytes, LongTextTooLongText}
                     : TextCap{ShortTextCapBytes, ShortTextTooLongText};
}

// True when a string anywhere in `v` (keys included) is longer than `bytes`. Nesting is already
// bounded by the reader.
[[nodiscard]] bool holds_longer_text(nlohmann::json const& v, std::size_t bytes)
{
    // The cap holds for each string alone, not for their sum, and a string of exactly `bytes`
    // passes. With a cap of 5, ["abcde", "abcde"] is accepted and ["abcdef"] is not.
    if (v.is_string())
    {
        return v.get_ref<std::string const&>().size() > bytes;
    }
    if (v.is_object())
    {
        for (auto const& [key, item] : v.items())
        {
            if (key.size() > bytes || holds_longer_text(item, bytes))
            {
                return true;
            }
        }
    }
    else if (v.is_array())
    {
        for (auto const& item : v)
        {
            if (holds_longer_text(item, bytes))
            {
                return true;
            }
        }
    }
    return false;
}

// The common form of argument refusals, for instance: invalid args `id` for command `remove`:
// followed by the detail.
Error invalid_args(std::string_view command, std::string_view key, std::string_view detail)
{
    return make_error(ErrorKind::Invalid, "invalid args `" + std::string(key) + "` for command `" +
                                              std::string(command) + "`: " + std::string(detail));
}

} // namespace

// The position also fits the values and texts, because run appends one of each per spec in the
// same order.
std::size_t Args::index_of(std::string_view key) const
{
    for (std::size_t i = 0; i < specs_.size(); ++i)
    {
        if (specs_[i].key == key)
        {
            return i;
        }
    }
    // An undeclared key is a mistake in the handler, not in the payload, so it throws. Inside a
    // handler called by run, the exception is caught there and the page gets the general failure
    // sentence.
    throw std::logic_error("the command has no argument `" + std::string(key) + "`");
}

std::optional<std::string> Args::optional_text(std::string_view key) const
{
    if (!given(key))
    {
        return std::nullopt;
    }
    return text(key);
}

// Keeps "not given" apart from an explicit false, for handlers that treat the two differently.
std::optional<bool> Args::optional_flag(std::string_view key) const
{
    if (!given(key))
    {
        return std::nullopt;
    }
    return flag(key);
}

// The checks run from cheap to costly, and each relies on the ones before it. A failure is
// returned as an Error for run to send.
Result<ArgValue> decode_argument(std::string_view command, ArgSpec const& spec, Payload const& payload)
{
    std::string const name(command);
    std::string const key(spec.key);
    // Refuses optional arguments as well, since a bytes payload has no keys. A command without
    // arguments never gets here, so it can be called with bytes.
    if (std::holds_alternative<BytesPayload>(payload))
    {
        return invalid_args(command, spec.key,
                            "command " + name + " expected a value for key " + key +
                                " but the IPC call used a bytes payload");
    }
    auto const& object = std::get<nlohmann::json>(payload);
    // A payload that is not an object holds no keys.
    nlohmann::json const* found = nullptr;
    // With a payload of null or an array, `found` stays null: optional arguments count as not
    // given and required ones as missing.
    if (object.is_object())
    {
        if (auto it = object.find(key); it != object.end())
        {
            found = &*it;
        }
    }
    if (found == nullptr)
    {
        if (spec.optional)
        {
            return ArgValue{};
        }
        return invalid_args(command, spec.key, "command " + name + " missing required key " + key);
    }
    // A null for a required argument goes on to read_value, which refuses it as a wrong type, not
    // as a missing key.
    if (found->is_null() && spec.optional)
    {
        return ArgValue{};
    }
    // Comes before read_value so that over-long text is not copied or parsed first. The refusal is
    // returned alone, without the "invalid args" prefix, and it wins over a type error in the same
    // value.
    if (auto const cap = text_cap(spec); holds_longer_text(*found, cap.bytes))
    {
        return make_error(ErrorKind::Invalid, std::string(cap.refusal));
    }
    auto value = read_value(spec, *found);
    if (!value)
    {
        return invalid_args(command, spec.key, value.error().message);
    }
    return value;
}

// The table is held as a span, so its storage must outlive the dispatcher; the handlers are owned.
Dispatcher::Dispatcher(std::span<CommandSpec const> table, std::map<std::string, Handler, std::less<>> handlers,
                       Executor& executor)
    : table_(table), handlers_(std::move(handlers)), executor_(executor)
{
    for (std::size_t i = 0; i < table_.size(); ++i)
    {
        // emplace keeps the first entry, so a repeated name would leave the later row unreachable.
        by_name_.emplace(table_[i].name, i);
    }
}

std::string Dispatcher::not_found_text(std::string_view command)
{
    return "Command " + std::string(command) + " not found";
}

// Lists handlers that dispatch can never reach, because it looks names up in the table first. The
// opposite gap, a command without a handler, is answered in run.
std::vector<std::string> Dispatcher::handlers_without_command() const
{
    std::vector<std::string> out;
    for (auto const& [name, handler] : handlers_)
    {
        if (!by_name_.contains(std::string_view(name)))
        {
            out.push_back(name);
        }
    }
    return out;
}

bool Dispatcher::dispatch(InvokeMessage message, std::string caller_label, platform::ReplyPtr reply)
{
    // Exact, case-sensitive match; a string_view lookup allocates nothing for unknown names.
    auto it = by_name_.find(std::string_view(message.command));
    if (it == by_name_.end())
    {
        // Nothing has been sent through `reply` at this point, so answering is left to the caller;
        // not_found_text gives the sentence.
        return false;
    }
    CommandSpec const& spec = table_[it->second];
    // The job may run after dispatch has returned, so message, label and reply are moved into it.
    // The dispatcher and the table row are only borrowed and must outlive queued jobs.
    auto job = [this, &spec, message = std::move(message), caller_label = std::move(caller_label),
                reply = std::move(reply)]() { run(spec, message, caller_label, *reply); };
    switch (spec.run)
    {
    case RunKind::Sync:
        executor_.run_sync(std::move(job));
        break;
    case RunKind::Async:
        executor_.run_async(std::move(job));
        break;
    case RunKind::Long:
        executor_.run_long(std::move(job));
        break;
    }
    // Means that the command was handed over, not that it succeeded: refused arguments and handler
    // errors reach the page through the reply.
    return true;
}

void Dispatcher::run(CommandSpec const& spec, InvokeMessage const& message, std::string const& caller_label,
                     platform::Reply& reply) const
{
    // The two lists grow in step, one entry per spec, because Args addresses both by the same
    // position.
    std::vector<ArgValue> values;
    std::vector<std::string> texts;
    values.reserve(spec.args.size());
    for (auto const& arg : spec.args)
    {
        auto const written = message.argument_texts.find(arg.key);
        // An argument with no recorded text gets an empty string, so that later positions do not
        // shift.
        texts.push_back(written == message.argument_texts.end() ? std::string() : written->second);
        auto value = decode_argument(spec.name, arg, message.payload);
        if (!value)
        {
            // The first failing argument decides; later ones are not examined.
            reply.send(false, nlohmann::json(value.error().message).dump());
            return;
        }
        values.push_back(std::move(*value));
    }
    // Looked up after decoding, so a command without a handler still reports bad arguments first.
    auto handler = handlers_.find(spec.name);
    if (handler == handlers_.end())
    {
        reply.send(false, nlohmann::json("该功能尚未完成：" + std::string(spec.name)).dump());
        return;
    }
    // Keeps a handler's exception from escaping into the executor. The detail goes to stderr,
    // while the page gets a general sentence.
    try
    {
        Invocation const invocation{std::string(spec.name), caller_label};
        // The handler takes over the decoded values and texts; `values` and `texts` must not be
        // used after this call.
        auto result = handler->second(invocation, Args(spec.args, std::move(values), std::move(texts)));
        if (result)
        {
            // The result is sent as it stands, so a handler must return finished JSON text. Error
            // messages are plain text and are quoted by dump() below.
            reply.send(true, std::move(*result));
        }
        else
        {
            reply.send(false, nlohmann::json(result.error().message).dump());
        }
    }
    catch (std::exception const& e)
    {
        std::fprintf(stderr, "movuna: command %s failed with an exception: %s\n", message.command.c_str(), e.what());
        reply.send(false, nlohmann::json("操作失败：程序内部错误，请重试或查看运行日志。").dump());
    }
    catch (...)
    {
        // Something thrown that is not a std::exception has no what(), so only the command's name
        // can be logged.
        std::fprintf(stderr, "movuna: command %s failed with an unknown exception\n", message.command.c_str());
        reply.send(false, nlohmann::json("操作失败：程序内部错误，请重试或查看运行日志。").dump());
    }
}

} // namespace ipc
