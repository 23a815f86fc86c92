#pragma once

// The settings' TypeScript form (json/type_script.hpp), described in settings.cpp beside the field
// table, which only that file sees. For the UI's generated types (tools/gen_bridge).

#include <string_view>

#include "json/type_script.hpp"
#include "state/settings.hpp"

template <>
struct json::type_script::External<state::AppSettings>
{
    static constexpr std::string_view name = "AppSettings";
    static void describe(Shapes& shapes);
};
