#include "ipc/bridge_message.hpp"

#include "json/reader.hpp"

namespace ipc
{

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
