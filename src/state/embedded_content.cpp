#include "state/embedded_content.hpp"

#include <array>

namespace state
{
namespace
{

constexpr std::array<std::string_view, 3> ModeNames = {"none", "original", "compressed"};
constexpr std::array<std::string_view, 3> ModeLabels = {
    "不内嵌，只保留路径", "内嵌原图 Base64（大体积）", "内嵌压缩版 Base64（小体积）"};

Result<DatabaseImageExportMode> mode_from_name(std::string_view name)
{
    for (std::size_t i = 0; i < ModeNames.size(); ++i)
    {
        if (ModeNames[i] == name)
        {
            return static_cast<DatabaseImageExportMode>(i);
        }
    }
    return make_error(ErrorKind::Invalid,
                      "unknown variant `" + std::string(name) +
                          "`, expected one of `none`, `original`, `compressed`");
}

} // namespace

std::string_view image_export_mode_name(DatabaseImageExportMode mode) noexcept
{
    return ModeNames[static_cast<std::size_t>(mode)];
}

std::string_view image_export_mode_label(DatabaseImageExportMode mode) noexcept
{
    return ModeLabels[static_cast<std::size_t>(mode)];
}

Result<DatabaseImageExportMode> image_export_mode_from_tree(json::Value const& value)
{
    if (value.is_string())
    {
        return mode_from_name(value.get_ref<std::string const&>());
    }
    if (value.is_object())
    {
        // The externally tagged form of a unit variant: {"compressed": null}.
        if (value.size() != 1)
        {
            return make_error(ErrorKind::Invalid, "invalid value: map, expected map with a single key");
        }
        auto const& [name, member] = *value.get_ref<json::Object const&>().begin();
        auto mode = mode_from_name(name);
        if (!mode)
        {
            return mode;
        }
        if (!member.is_null())
        {
            return make_error(ErrorKind::Invalid, json::invalid_type_text(member, "unit"));
        }
        return mode;
    }
    return make_error(ErrorKind::Invalid, json::invalid_type_text(value, "string or map"));
}

} // namespace state

bool json::Codec<state::DatabaseImageExportMode>::read(Reader& reader, state::DatabaseImageExportMode& out)
{
    // Small values: read them as a tree and share the tree route's rules and texts.
    Value value;
    if (!reader.read_value(value))
    {
        return false;
    }
    auto mode = state::image_export_mode_from_tree(value);
    if (!mode)
    {
        return reader.fail_after_value(ReadErrorKind::InvalidValue, mode.error().message);
    }
    out = *mode;
    return true;
}

bool json::Codec<state::DatabaseImageExportMode>::from_tree(Value const& value,
                                                           state::DatabaseImageExportMode& out,
                                                           std::string& error)
{
    auto mode = state::image_export_mode_from_tree(value);
    if (!mode)
    {
        error = mode.error().message;
        return false;
    }
    out = *mode;
    return true;
}
