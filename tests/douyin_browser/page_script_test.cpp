#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "douyin_browser/browser.hpp"
#include "douyin_browser/browser_sites.hpp"
#include "support/run_program.hpp"

namespace
{

// Runs the page script in node on a small stand-in page whose only transport is the WebKit message
// handler, and prints what the script sent and defined.
std::string run_in_page(std::string const& script, std::string const& href)
{
    std::string const harness = R"JS(
const sent = [];
const listeners = {};
const element = () => ({ style: {}, dataset: {}, options: [], append() {}, appendChild() {}, addEventListener() {},
  setAttribute() {}, getAttribute() { return null; }, attachShadow() { return element(); }, querySelector() { return null; },
  getBoundingClientRect() { return { width: 0, height: 0, top: 0, left: 0 }; } });
const url = new URL(process.argv[1]);
globalThis.window = globalThis;
globalThis.location = { href: url.href, protocol: url.protocol, hostname: url.hostname, origin: url.origin };
globalThis.top = globalThis;
globalThis.webkit = { messageHandlers: { movuna: { postMessage: (text) => { sent.push(JSON.parse(text)); return Promise.resolve(); } } } };
globalThis.document = { readyState: "complete", title: "页面标题", documentElement: element(), activeElement: null,
  getElementById() { return null; }, createElement: element, querySelector() { return null; }, querySelectorAll() { return []; },
  addEventListener() {} };
globalThis.history = { pushState() {}, replaceState() {} };
globalThis.addEventListener = () => {};
globalThis.MutationObserver = class { observe() {} };
globalThis.XMLHttpRequest = class {};
XMLHttpRequest.prototype.open = function () {};
XMLHttpRequest.prototype.send = function () {};
globalThis.getComputedStyle = () => ({ display: "block", visibility: "visible", fontSize: "12px" });
globalThis.innerHeight = 800;
globalThis.performance = { getEntriesByType() { return []; } };
globalThis.setInterval = () => 0;
globalThis.fetch = () => Promise.resolve({ url: "", headers: { get() { return ""; } } });
const source = require("fs").readFileSync(0, "utf8");
eval(source);
eval(source); // a second injection does nothing
Promise.resolve().then(() => {
  console.log(JSON.stringify({ installed: globalThis.__movUnaDouyinBridgeInstalled === true,
    update: typeof globalThis.__movUnaUpdateToolbarState, sent }));
});
)JS";
    auto const out = test_support::run_program({"node", "-e", harness, href}, script);
    EXPECT_EQ(0, out.exit_code) << out.out;
    return out.out;
}

TEST(PageScript, HolesAreFilledWithTheOneDomainList)
{
    std::string const script = douyin_browser::browser_initialization_script("tok\"en");
    nlohmann::json domains = nlohmann::json::array();
    for (auto domain : browser_sites::AllowedDomains)
    {
        domains.push_back(std::string(domain));
    }
    EXPECT_NE(std::string::npos, script.find("var DOMAINS = " + domains.dump() + ";"));
    EXPECT_NE(std::string::npos, script.find(R"(var TOKEN = "tok\"en";)"));
    EXPECT_EQ(std::string::npos, script.find("__TOKEN__"));
    EXPECT_EQ(std::string::npos, script.find("__LIMIT__"));
}

TEST(PageScript, ReportsOnlyFromAllowedPagesAndOnce)
{
    std::string const script = douyin_browser::browser_initialization_script("0123456789abcdef0123456789abcdef");
    auto const allowed = nlohmann::json::parse(run_in_page(script, "https://www.douyin.com/video/1"));
    EXPECT_TRUE(allowed.at("installed"));
    EXPECT_EQ("function", allowed.at("update"));
    auto const& sent = allowed.at("sent");
    ASSERT_FALSE(sent.empty());
    auto const& first = sent[0];
    EXPECT_EQ("emit", first.at("kind"));
    EXPECT_EQ("movuna-browser-bridge", first.at("event"));
    auto const report = nlohmann::json::parse(first.at("payload").get<std::string>());
    EXPECT_EQ("movuna-douyin-browser", report.at("bridge"));
    EXPECT_EQ("0123456789abcdef0123456789abcdef", report.at("token"));
    EXPECT_EQ("location", report.at("kind"));
    EXPECT_EQ("https://www.douyin.com/video/1", report.at("currentUrl"));
    std::size_t locations = 0;
    for (auto const& message : sent)
    {
        locations += nlohmann::json::parse(message.at("payload").get<std::string>()).at("kind") == "location";
    }
    EXPECT_EQ(1U, locations); // the second injection added nothing

    for (std::string const page : {"http://www.douyin.com/", "https://evildouyin.com/", "https://example.com/"})
    {
        SCOPED_TRACE(page);
        auto const refused = nlohmann::json::parse(run_in_page(script, page));
        EXPECT_FALSE(refused.at("installed"));
        EXPECT_TRUE(refused.at("sent").empty());
    }
}

} // namespace
