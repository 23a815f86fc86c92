#pragma once

// The messages that pages post through the bridge, decoded from their JSON text.
//
// A page sends one of:
//   {"kind":"invoke","cmd":"<command>","args":<any JSON>}   a command call with a JSON payload
//   {"kind":"invoke","cmd":"<command>","bytes":"<base64>"}  a command call with a raw byte payload
//   {"kind":"emit","event":"<name>","payload":<any JSON>}   an event for the back end's listeners
//
// Threading: pure functions; safe from any thread.
// Errors: a text that is no such message gives an Error whose message says what is wrong; the caller
// rejects the call with it. Page text is outside input: nesting is limited.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"

namespace ipc
{

struct BytesPayload
{
    std::string base64;
};

using Payload = std::variant<nlohmann::json, BytesPayload>;

struct InvokeMessage
{
    std::string command;
    Payload payload;
    // The text the page wrote for each argument whose value is an object or an array. The tree in
    // `payload` keeps only the last of a repeated key; record readers that must refuse a key written
    // twice read this text instead.
    std::map<std::string, std::string, std::less<>> argument_texts;
};

struct EmitMessage
{
    std::string event;
    nlohmann::json payload;
};

using BridgeMessage = std::variant<InvokeMessage, EmitMessage>;

// A message above this size is refused before it is parsed.
inline constexpr std::size_t MaxMessageBytes = 64 * 1024 * 1024;
inline constexpr std::string_view MessageTooLargeText = "请求内容过大（超过 64 MiB），已拒绝";

[[nodiscard]] Result<BridgeMessage> decode_bridge_message(std::string_view text);

} // namespace ipc
