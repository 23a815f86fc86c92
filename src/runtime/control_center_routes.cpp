/*
 * Reduces update-server addresses to one normal form and builds lists without repeats from them.
 * Configured and built-in addresses alike pass through normalize_control_center_route, so
 * comparing serialised texts is enough to find repeats. The configured list is the base of both
 * the candidate list, which appends the built-in routes, and the stored form, which joins the
 * routes with a separator the list reader splits at.
 */
#include "runtime/control_center_routes.hpp"

#include <algorithm>

#include "app_context/build_constants.hpp"
#include "runtime/service_endpoints.hpp"
#include "state/text.hpp"

namespace control_center_routes
{

namespace
{

// Copies the stretches between matches into a new string in one pass. The needle must not be
// empty: it would match at pos without moving it, and the loop would not end.
void remove_all(std::string& text, std::string_view needle)
{
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (true)
    {
        std::size_t const hit = text.find(needle, pos);
        if (hit == std::string::npos)
        {
            out.append(text, pos, std::string::npos);
            break;
        }
        out.append(text, pos, hit - pos);
        pos = hit + needle.size();
    }
    text = std::move(out);
}

} // namespace

std::optional<url::Url> normalize_control_center_route(std::string_view address)
{
    std::string_view const text = state::trim(address);
    // An address without "://" is refused here, before the parser sees it; no scheme is filled in.
    std::size_t const separator = text.find("://");
    if (separator == std::string_view::npos)
    {
        return std::nullopt;
    }
    // "https:///host" would be parsed leniently into a host; such an address is a typing error.
    if (separator + 3 < text.size() && text[separator + 3] == '/')
    {
        return std::nullopt;
    }
    auto parsed = url::parse(text);
    // The order matters: parsed is tested before it is dereferenced, and the host's presence
    // before its content.
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || !parsed->host ||
        parsed->host->empty() || !parsed->username.empty() || !parsed->password.empty())
    {
        return std::nullopt;
    }
    url::Url route = std::move(*parsed);
    std::string path = route.pathname();
    // This has to come before the slashes are trimmed, since the needle includes its leading
    // slash. "/admin/" becomes "/" and so counts as the root; trimmed first, it would be "admin"
    // and would not match.
    remove_all(path, "/admin");
    std::size_t const first = path.find_first_not_of('/');
    route.path.clear();
    if (first == std::string::npos)
    {
        route.path.emplace_back(); // the root, serialised as "/"
    }
    else
    {
        // A character other than "/" was found above, so last is valid and not below first. For
        // "/a/b/" first is 1 and last is 3, which leaves "a/b" and the segments "a" and "b". Empty
        // segments between inner slashes are kept.
        std::size_t const last = path.find_last_not_of('/');
        std::string_view rest = std::string_view(path).substr(first, last - first + 1);
        while (true)
        {
            std::size_t const slash = rest.find('/');
            route.path.emplace_back(rest.substr(0, slash));
            if (slash == std::string_view::npos)
            {
                break;
            }
            rest.remove_prefix(slash + 1);
        }
    }
    // A query or fragment is dropped, unlike a user name or password, which refuses the address.
    // Addresses that differ only in these become the same route.
    route.query.reset();
    route.fragment.reset();
    return route;
}

std::vector<url::Url> configured_control_center_routes(std::string_view setting)
{
    std::vector<url::Url> routes;
    std::vector<std::string> seen;
    std::size_t start = 0;
    // After a trailing separator start equals the size, which yields one last empty piece that is
    // skipped. With no separator left, end is the size, so start moves beyond it and the loop
    // ends.
    while (start <= setting.size())
    {
        std::size_t end = setting.find_first_of("\n,;", start);
        if (end == std::string_view::npos)
        {
            end = setting.size();
        }
        std::string_view const piece = state::trim(setting.substr(start, end - start));
        start = end + 1;
        if (piece.empty())
        {
            continue;
        }
        auto route = normalize_control_center_route(piece);
        if (!route)
        {
            continue;
        }
        // Serialised once and kept in seen, so that later pieces are compared without serialising
        // the known routes again.
        std::string href = route->href();
        bool repeated = false;
        for (auto const& known : seen)
        {
            repeated = repeated || known == href;
        }
        if (!repeated)
        {
            seen.push_back(std::move(href));
            routes.push_back(std::move(*route));
        }
    }
    return routes;
}

// Configured routes come first, so a built-in address that is also configured keeps its configured
// position.
std::vector<url::Url> control_center_route_candidates(std::string_view setting)
{
    auto routes = configured_control_center_routes(setting);
    for (std::string_view const builtin : {service_endpoints::DefaultControlServerUrl,
                                           app_context::build_constants::LanControlServerHostUrl,
                                           app_context::build_constants::LanControlServerAddressUrl})
    {
        auto route = normalize_control_center_route(builtin);
        if (route && std::none_of(routes.begin(), routes.end(),
                                  [&](url::Url const& known) { return known.href() == route->href(); }))
        {
            // The list grows during the loop, so each built-in address is also compared with the
            // built-in ones added before it.
            routes.push_back(std::move(*route));
        }
    }
    return routes;
}

Result<std::string> normalize_control_center_configuration(std::string_view setting)
{
    if (state::is_blank(setting))
    {
        // The constant is returned as written, without passing through the normalisation.
        return std::string(service_endpoints::DefaultControlServerUrl);
    }
    auto const routes = configured_control_center_routes(setting);
    // One valid address is enough to succeed; the invalid pieces beside it are missing from the
    // stored text without an error.
    if (routes.empty())
    {
        return make_error(ErrorKind::Invalid, "控制中心地址必须包含有效的 http 或 https URL");
    }
    std::string joined;
    for (auto const& route : routes)
    {
        if (!joined.empty())
        {
            joined += ',';
        }
        joined += route.href();
    }
    return joined;
}

} // namespace control_center_routes
