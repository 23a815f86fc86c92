/*
 * Pins the content of the built-in permission catalogue and the way expand turns a name into
 * command keys or scopes. The catalogue maps a manifest key to a default set and single
 * permissions, so the tests first count and order those entries, then expand chosen names and
 * compare the results. The totals, the per-manifest rows and the allow/deny pair count depend on
 * one another, so adding a permission means updating them together.
 */
#include "app_context/permission_catalogue.hpp"

#include <gtest/gtest.h>

#include <set>

namespace
{

using namespace app_context::permission_catalogue;

// GoogleTest constructs the fixture anew for each test, so every test works on its own freshly
// built catalogue.
class PermissionCatalogueTest : public ::testing::Test
{
  protected:
    PermissionCatalogue catalogue = build_permission_catalogue();

    // Expands a name that is expected to exist. A failed expansion is recorded as a non-fatal
    // failure and an empty list is returned, so the calling test goes on; a truly empty expansion
    // gives the same list without that failure.
    std::vector<std::string> allowed(std::string_view name)
    {
        auto expansion = expand(catalogue, name);
        EXPECT_TRUE(expansion) << name;
        return expansion ? expansion.value().allowed_keys : std::vector<std::string>{};
    }
};

TEST_F(PermissionCatalogueTest, CountsOfTheWholeCatalogue)
{
    ASSERT_EQ(16U, catalogue.size());
    std::size_t permissions = 0;
    std::size_t members = 0;
    std::size_t with_scope = 0;
    for (auto const& [key, manifest] : catalogue)
    {
        SCOPED_TRACE(key);
        // Fatal, because the following lines dereference default_set.
        ASSERT_TRUE(manifest.default_set);
        EXPECT_EQ("default", manifest.default_set->identifier);
        EXPECT_EQ("", manifest.default_set->description);
        EXPECT_TRUE(manifest.named_sets.empty());
        EXPECT_FALSE(manifest.scope_schema);
        members += manifest.default_set->members.size();
        permissions += manifest.permissions.size();
        for (auto const& [id, def] : manifest.permissions)
        {
            EXPECT_EQ(id, def.identifier);
            EXPECT_FALSE(def.description);
            EXPECT_FALSE(def.platforms);
            EXPECT_EQ(0U, def.version);
            // The conditional takes the whole || expression as its condition, so a permission with
            // both scopes would still count once.
            with_scope += def.allowed_scope || def.denied_scope ? 1 : 0;
        }
    }
    // The totals are the column sums of the rows below: 401 permissions and 128 default members. A
    // changed row therefore needs its total changed too.
    EXPECT_EQ(401U, permissions);
    EXPECT_EQ(128U, members);
    EXPECT_EQ(1U, with_scope);

    struct Row
    {
        std::string key;
        std::size_t permissions;
        std::size_t members;
    };
    // Rows stand in the catalogue's iteration order, since their keys are compared as a sequence
    // at the end. "core" has no permissions of its own, only nine default members, as many as
    // there are "core:" manifests below it.
    std::vector<Row> const rows{{"core", 0, 9},
                                {"core:app", 30, 8},
                                {"core:event", 8, 4},
                                {"core:image", 10, 5},
                                {"core:menu", 44, 22},
                                {"core:path", 16, 8},
                                {"core:resources", 2, 1},
                                {"core:tray", 24, 12},
                                {"core:webview", 36, 4},
                                {"core:window", 156, 28},
                                {"deep-link", 8, 1},
                                {"dialog", 10, 3},
                                {"global-shortcut", 10, 0},
                                {"notification", 32, 16},
                                {"opener", 7, 3},
                                {"updater", 8, 4}};
    std::vector<std::string> keys;
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.key);
        auto const& manifest = catalogue.at(row.key);
        EXPECT_EQ(row.permissions, manifest.permissions.size());
        EXPECT_EQ(row.members, manifest.default_set->members.size());
        keys.push_back(row.key);
    }
    std::vector<std::string> actual;
    for (auto const& [key, manifest] : catalogue)
    {
        actual.push_back(key);
    }
    EXPECT_EQ(keys, actual); // "core" before "core:app", byte order throughout
}

TEST_F(PermissionCatalogueTest, DefaultSetsExpandToTheirCommands)
{
    auto const window = allowed("core:window:default");
    EXPECT_EQ(28U, window.size());
    // The size is checked on the vector before this, because the set would hide repeated keys.
    std::set<std::string> const window_set(window.begin(), window.end());
    EXPECT_TRUE(window_set.contains("plugin:window|internal_toggle_maximize"));
    EXPECT_FALSE(window_set.contains("plugin:window|toggle_maximize"));
    EXPECT_FALSE(window_set.contains("plugin:window|close"));
    EXPECT_FALSE(window_set.contains("plugin:window|set_size"));

    // Equals the sum of the member counts of the nine "core:" rows: 8 + 4 + 5 + 22 + 8 + 1 + 12 +
    // 4 + 28 = 92. Expanding "core:default" thus reaches through to the commands of the nested
    // default sets.
    EXPECT_EQ(92U, allowed("core:default").size());
    // An existing default set without members expands successfully to nothing, unlike an unknown
    // name, which fails.
    EXPECT_TRUE(allowed("global-shortcut:default").empty());
    // The command is not always the one the identifier spells: ask and confirm both resolve to
    // message. Hence deny-ask denies the very key that allow-confirm allows.
    EXPECT_EQ(std::vector<std::string>{"plugin:dialog|message"}, allowed("dialog:allow-ask"));
    EXPECT_EQ(std::vector<std::string>{"plugin:dialog|message"}, allowed("dialog:allow-confirm"));
    auto const deny = expand(catalogue, "dialog:deny-ask");
    ASSERT_TRUE(deny);
    EXPECT_EQ(std::vector<std::string>{"plugin:dialog|message"}, deny.value().denied_keys);

    auto const urls = expand(catalogue, "opener:allow-default-urls");
    ASSERT_TRUE(urls);
    // This permission carries only a scope, no command, so its allowed keys stay empty while the
    // URL patterns arrive in allowed_scope in the listed order.
    EXPECT_TRUE(urls.value().allowed_keys.empty());
    EXPECT_EQ((std::vector<ScopeItem>{
                  {{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}}, {{"url", "https://*"}}}),
              urls.value().allowed_scope);
    EXPECT_FALSE(catalogue.at("opener").permissions.contains("deny-default-urls"));

    // Compared as a sequence, so the order of the default set matters; it is not alphabetical. The
    // "core:" part of the manifest key does not appear in the command key: "core:app" gives
    // "plugin:app|...".
    EXPECT_EQ((std::vector<std::string>{"plugin:app|version",
                                        "plugin:app|name",
                                        "plugin:app|toolkit_version",
                                        "plugin:app|identifier",
                                        "plugin:app|bundle_type",
                                        "plugin:app|register_listener",
                                        "plugin:app|remove_listener",
                                        "plugin:app|supports_multiple_windows"}),
              allowed("core:app:default"));
    // Two plugins use the same command name; the plugin part keeps their keys apart.
    EXPECT_EQ(std::vector<std::string>{"plugin:app|register_listener"},
              allowed("core:app:allow-register-listener"));
    EXPECT_EQ(std::vector<std::string>{"plugin:notification|register_listener"},
              allowed("notification:allow-register-listener"));
}

TEST_F(PermissionCatalogueTest, IdentifierRuleAndPairs)
{
    auto const& menu = catalogue.at("core:menu");
    // Hyphens after the "allow-" prefix become underscores in the command, and an allow- entry
    // leaves the denied list empty.
    auto const& help = menu.permissions.at("allow-set-as-help-menu-for-nsapp");
    EXPECT_EQ(std::vector<std::string>{"set_as_help_menu_for_nsapp"}, help.allowed_commands);
    EXPECT_TRUE(help.denied_commands.empty());
    // Every allow- entry sorts before every deny- entry; "allow-emit" before "allow-emit-to".
    auto const& event = catalogue.at("core:event").permissions;
    std::vector<std::string> ids;
    for (auto const& [id, def] : event)
    {
        ids.push_back(id);
    }
    EXPECT_EQ((std::vector<std::string>{"allow-emit",
                                        "allow-emit-to",
                                        "allow-listen",
                                        "allow-unlisten",
                                        "deny-emit",
                                        "deny-emit-to",
                                        "deny-listen",
                                        "deny-unlisten"}),
              ids);
    std::size_t pairs = 0;
    for (auto const& [key, manifest] : catalogue)
    {
        for (auto const& [id, def] : manifest.permissions)
        {
            // substr(6) drops the six characters of "allow-": "allow-emit" looks for "deny-emit"
            // in the same manifest.
            if (id.starts_with("allow-") && manifest.permissions.contains("deny-" + id.substr(6)))
            {
                ++pairs;
            }
        }
    }
    // 200 pairs cover 400 of the 401 permissions. The one left over is opener's
    // allow-default-urls, which has no deny- counterpart.
    EXPECT_EQ(200U, pairs);
}

TEST_F(PermissionCatalogueTest, UnknownNamesAreRefused)
{
    // Four ways to miss: a manifest without permissions, a known manifest with an unknown
    // permission, an unknown manifest, and a bare word that names no manifest.
    for (std::string_view name : {"core:allow-close", "core:window:allow-fly", "nope:default", "default"})
    {
        SCOPED_TRACE(name);
        EXPECT_FALSE(expand(catalogue, name));
    }
}

} // namespace
