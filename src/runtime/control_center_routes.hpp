#pragma once

// Update-server addresses ("control center routes"): turning the `controlServerURL` setting, a list of
// addresses separated by line feeds, commas or semicolons, into the normalised routes the updater uses,
// and the stored normal form that settings normalisation keeps.
//
// A route is an http or https URL with a host, no user name or password, no query or fragment, and a
// path that is either the root or "/" followed by text that neither begins nor ends with "/"; every
// occurrence of "/admin" is removed from the path. Two routes are the same when their serialised texts
// are equal (the URL parser already lower-cases scheme and host and drops default ports).
//
// Threading: pure functions; any thread. Errors: only the stored form can fail (no valid address).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/url.hpp"

namespace control_center_routes
{

// The route one address names, or nothing when it is not a usable update-server address.
[[nodiscard]] std::optional<url::Url> normalize_control_center_route(std::string_view address);

// The routes of a configured list, in order of first appearance, without repeats; invalid pieces are
// skipped silently.
[[nodiscard]] std::vector<url::Url> configured_control_center_routes(std::string_view setting);

// The configured routes followed by the built-in candidates (the default server, then the two local
// network addresses) that are not already among them; never empty.
[[nodiscard]] std::vector<url::Url> control_center_route_candidates(std::string_view setting);

// The stored normal form: the serialised routes joined by ","; a blank setting gives the default server
// address. Fails with "控制中心地址必须包含有效的 http 或 https URL" when a non-blank setting holds no
// valid address.
[[nodiscard]] Result<std::string> normalize_control_center_configuration(std::string_view setting);

} // namespace control_center_routes
