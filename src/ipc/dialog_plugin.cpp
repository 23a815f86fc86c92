/*
 * Turns a page's picker call into a platform::PickerRequest and the picker's outcome back into one
 * JSON reply. run_dialog_command drives the flow: decode_picker_request reads the options through
 * the small member readers, which give a default for absent or null and an Error for a wrong type.
 * The decoded request goes to the platform, whose callback shapes the reply with
 * picker_answer_json. Nothing is stored between calls; what the callback needs travels in its
 * captures.
 */
#include "ipc/dialog_plugin.hpp"

#include <nlohmann/json.hpp>

namespace ipc::dialog_plugin
{
namespace
{

using nlohmann::json;

Error invalid(std::string_view what)
{
    return make_error(ErrorKind::Invalid, "文件选择参数无效：" + std::string(what));
}

// A member that may be absent or null; otherwise it must have the expected type.
json const* member(json const& object, char const* key)
{
    // The result points into `object`, so it is valid only while that JSON value lives unchanged.
    auto it = object.find(key);
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

Result<std::string> text_member(json const& object, char const* key)
{
    json const* value = member(object, key);
    if (value == nullptr)
    {
        // An absent title and an empty one are the same to the caller.
        return std::string();
    }
    if (!value->is_string())
    {
        return invalid(std::string(key) + " 应为文本");
    }
    return value->get<std::string>();
}

Result<bool> flag_member(json const& object, char const* key)
{
    json const* value = member(object, key);
    if (value == nullptr)
    {
        return false;
    }
    if (!value->is_boolean())
    {
        return invalid(std::string(key) + " 应为 true 或 false");
    }
    return value->get<bool>();
}

Result<std::vector<platform::FileFilter>> filters_member(json const& options)
{
    std::vector<platform::FileFilter> filters;
    json const* list = member(options, "filters");
    if (list == nullptr)
    {
        return filters;
    }
    if (!list->is_array())
    {
        return invalid("filters 应为列表");
    }
    // One malformed entry refuses the whole payload; no partial list of filters is returned.
    for (auto const& entry : *list)
    {
        if (!entry.is_object())
        {
            return invalid("filters 的每一项应为 {name, extensions}");
        }
        auto name = text_member(entry, "name");
        if (!name)
        {
            return std::move(name).error();
        }
        json const* extensions = member(entry, "extensions");
        if (extensions == nullptr || !extensions->is_array())
        {
            return invalid("filters 的 extensions 应为文本列表");
        }
        platform::FileFilter filter{std::move(name).value(), {}};
        for (auto const& extension : *extensions)
        {
            if (!extension.is_string())
            {
                return invalid("filters 的 extensions 应为文本列表");
            }
            std::string text = extension.get<std::string>();
            // ".mp4" and "mp4" mean the same; a blank one means nothing.
            if (text.starts_with('.'))
            {
                // Only one dot goes: ".mp4" becomes "mp4", "..mp4" becomes ".mp4", and "." becomes
                // empty and is dropped below.
                text.erase(0, 1);
            }
            if (!text.empty())
            {
                filter.extensions.push_back(std::move(text));
            }
        }
        // A choice that matches nothing would only hide every file.
        if (!filter.extensions.empty())
        {
            // A filter with extensions ["."] therefore vanishes without an error, while one with
            // no extensions list at all was refused above.
            filters.push_back(std::move(filter));
        }
    }
    return filters;
}

} // namespace

bool is_picker_command(std::string_view command)
{
    return command == OpenCommand || command == SaveCommand;
}

Result<platform::PickerRequest> decode_picker_request(std::string_view command, Payload const& payload)
{
    // A bytes payload gives nullptr here and is refused; a JSON null counts as a call without
    // options.
    auto const* args = std::get_if<json>(&payload);
    if (args == nullptr || !(args->is_object() || args->is_null()))
    {
        return invalid("应为 {options: {...}}");
    }
    // Named so that the reference `read` below has an object to refer to for the rest of the
    // function.
    json const empty = json::object();
    json const* options = args->is_object() ? member(*args, "options") : nullptr;
    if (options != nullptr && !options->is_object())
    {
        return invalid("options 应为对象");
    }
    json const& read = options != nullptr ? *options : empty;
    platform::PickerRequest request;
    // The command is not checked here: anything but SaveCommand is decoded as an open picker, so
    // test it with is_picker_command first.
    request.save = command == SaveCommand;
    auto title = text_member(read, "title");
    if (!title)
    {
        return std::move(title).error();
    }
    auto default_path = text_member(read, "defaultPath");
    if (!default_path)
    {
        return std::move(default_path).error();
    }
    auto directory = flag_member(read, "directory");
    if (!directory)
    {
        return std::move(directory).error();
    }
    auto multiple = flag_member(read, "multiple");
    if (!multiple)
    {
        return std::move(multiple).error();
    }
    auto filters = filters_member(read);
    if (!filters)
    {
        return std::move(filters).error();
    }
    request.title = std::move(title).value();
    request.default_path = std::move(default_path).value();
    // Both flags were type-checked above even for a save picker, so {"directory": 1} is refused
    // there too; a valid true is then dropped. With `multiple` forced to false, a save picker is
    // answered with one string.
    request.directory = !request.save && directory.value();
    request.multiple = !request.save && multiple.value();
    request.filters = std::move(filters).value();
    return request;
}

std::string picker_answer_json(platform::PickerRequest const& request,
                               std::optional<std::vector<std::string>> const& chosen)
{
    // An empty list is treated like a cancelled picker, which also keeps front() below from
    // reading an empty vector.
    if (!chosen || chosen->empty())
    {
        return "null";
    }
    // The shape follows the request, not the number of files: one file chosen with `multiple`
    // gives ["a.mp4"], without it "a.mp4".
    json const answer = request.multiple ? json(*chosen) : json(chosen->front());
    // File names are bytes; one that is not UTF-8 still reaches the page, with its odd bytes replaced.
    return answer.dump(-1, ' ', false, json::error_handler_t::replace);
}

void run_dialog_command(platform::Platform& platform, InvokeMessage const& message, std::string window_label,
                        platform::ReplyPtr reply,
                        std::function<void(std::string const&)> saved)
{
    // A refusal is answered at once; neither the platform nor `saved` is called.
    auto request = decode_picker_request(message.command, message.payload);
    if (!request)
    {
        reply->send(false, json(request.error().message).dump());
        return;
    }
    // A copy, because the request itself is moved into the platform while the callback still needs
    // its `save` and `multiple`.
    platform::PickerRequest shown = request.value();
    // The callback owns or shares all it uses and does not capture `message`, so it can run after
    // this function has returned.
    platform.pick_files(std::move(window_label), std::move(request).value(),
                        [reply, shown = std::move(shown), saved = std::move(saved)](platform::PickerAnswer answer)
                        {
                            if (!answer)
                            {
                                reply->send(false, json(answer.error().message).dump());
                                return;
                            }
                            // Runs before the reply, so the path is already recorded when the page
                            // reacts to its answer by asking for a write.
                            if (saved && shown.save && answer.value() && !answer.value()->empty())
                            {
                                saved(answer.value()->front());
                            }
                            // Cancelling is a successful reply holding null, not a rejection.
                            reply->send(true, picker_answer_json(shown, answer.value()));
                        });
}

} // namespace ipc::dialog_plugin
