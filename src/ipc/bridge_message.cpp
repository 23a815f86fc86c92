#include "ipc/bridge_message.hpp"

#include <algorithm>

#include "json/reader.hpp"

namespace ipc
{

namespace
{

// The text of every object or array value directly inside the message's "args" object. Runs on a text
// that json::parse has already accepted, so the scan cannot fail; a repeated "args" or argument key
// keeps its last text, as the tree keeps its last value.
[[nodiscard]] std::map<std::string, std::string, std::less<>> argument_texts(std::string_view text)
{
    std::map<std::string, std::string, std::less<>> texts;
    json::Reader reader(text);
    std::string_view key;
    if (!reader.begin_object("a message"))
    {
        return texts;
    }
    while (reader.next_key(key))
    {
        bool const is_args = key == "args";
        if (!reader.expect_colon())
        {
            break;
        }
        if (!is_args || reader.peek_after_blanks() != '{')
        {
            if (!reader.skip_value())
            {
                break;
            }
            continue;
        }
        texts.clear();
        (void)reader.begin_object("an object");
        while (reader.next_key(key))
        {
            std::string name(key);
            if (!reader.expect_colon())
            {
                break;
            }
            char const first = reader.peek_after_blanks();
            std::size_t const start = reader.offset();
            if (!reader.skip_value())
            {
                break;
            }
            if (first == '{' || first == '[')
            {
                texts.insert_or_assign(std::move(name), std::string(text.substr(start, reader.offset() - start)));
            }
            else
            {
                texts.erase(name);
            }
        }
    }
    return texts;
}

} // namespace

Result<BridgeMessage> decode_bridge_message(std::string_view text)
{
    if (text.size() > MaxMessageBytes)
    {
        return make_error(ErrorKind::Invalid, std::string(MessageTooLargeText));
    }
    auto parsed = json::parse(text);
    if (!parsed)
    {
        return make_error(ErrorKind::Invalid, "invalid IPC message: " + parsed.error().message);
    }
    nlohmann::json& root = *parsed;
    auto bad = [](char const* what) { return make_error(ErrorKind::Invalid, std::string("invalid IPC message: ") + what); };
    if (!root.is_object())
    {
        return bad("expected an object");
    }
    auto kind = root.find("kind");
    if (kind == root.end() || !kind->is_string())
    {
        return bad("missing kind");
    }
    if (*kind == "invoke")
    {
        auto cmd = root.find("cmd");
        if (cmd == root.end() || !cmd->is_string())
        {
            return bad("missing cmd");
        }
        InvokeMessage message;
        message.command = cmd->get<std::string>();
        if (auto bytes = root.find("bytes"); bytes != root.end())
        {
            if (!bytes->is_string())
            {
                return bad("bytes must be base64 text");
            }
            message.payload = BytesPayload{bytes->get<std::string>()};
        }
        else if (auto args = root.find("args"); args != root.end())
        {
            if (args->is_object() && std::any_of(args->begin(), args->end(), [](nlohmann::json const& v)
                                                 { return v.is_object() || v.is_array(); }))
            {
                message.argument_texts = argument_texts(text);
            }
            message.payload = std::move(*args);
        }
        else
        {
            message.payload = nlohmann::json::object();
        }
        return BridgeMessage{std::move(message)};
    }
    if (*kind == "emit")
    {
        auto event = root.find("event");
        if (event == root.end() || !event->is_string())
        {
            return bad("missing event");
        }
        EmitMessage message;
        message.event = event->get<std::string>();
        if (auto payload = root.find("payload"); payload != root.end())
        {
            message.payload = std::move(*payload);
        }
        return BridgeMessage{std::move(message)};
    }
    return bad("unknown kind");
}

} // namespace ipc
