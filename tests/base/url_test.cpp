#include "base/url.hpp"

#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/build_paths.hpp"
#include "support/run_program.hpp"

namespace
{

// Links as people paste them: letter case, ports, international domains, empty paths, fragments,
// blanks, full-width punctuation, "\/" escapes from page data, and plain garbage.
std::vector<std::string> messy_links()
{
    std::vector<std::string> links = {
        // letter case
        "HTTPS://WWW.EXAMPLE.COM/Path/To?Q=A&b=C#Frag",
        "hTtP://ExAmPlE.cOm",
        "https://Example.com/ABC%2fdef",
        "HTTP://A.COM:80/%7e?%7e#%7e",
        "https://v.DOUYIN.com/iRNBho6u/",
        // ports
        "https://a.com:443/x",
        "http://a.com:80/x",
        "https://a.com:80/x",
        "http://a.com:443/x",
        "https://a.com:8443/x",
        "http://a.com:0/",
        "http://a.com:65535/",
        "http://a.com:65536/",
        "http://a.com:/",
        "http://a.com:00443/",
        "https://a.com:00443/",
        "http://a.com:-1/",
        "http://a.com:8a/",
        "http://a.com:99999999999999999999/",
        "https://a.com:443",
        "https://a.com:443?x=1",
        "https://a.com:443#top",
        "ftp://a.com:21/file",
        "ws://a.com:80/chat",
        "wss://a.com:443/chat",
        // international domains
        "https://例子.测试/路径?查询=值#片段",
        "https://Bücher.de/",
        "https://xn--bcher-kva.de/",
        "https://XN--BCHER-KVA.de/",
        "https://ｅｘａｍｐｌｅ．ｃｏｍ/",
        "https://example。com/",
        "https://中国。中国/",
        "https://faß.de/",
        "https://xn--abc.com/",
        "https://xn--/",
        "https://例子.测试.:8080/a",
        "https://www.例子.com/a?b=c",
        "https://MÜNCHEN.de/",
        "https://%E4%BE%8B%E5%AD%90.com/",
        "https://%41%42.com/",
        "https://a%2ecom/",
        "https://a%2Fb.com/",
        "https://a%25b.com/",
        "https://%zz.com/",
        "https://a.b..c/",
        "https://a_b.example.com/",
        "https://-a.example.com/",
        "https://a--b.example.com/",
        "https://www.bilibili.com./video/BV1xx",
        // empty paths, query and fragment only
        "https://a.com",
        "https://a.com/",
        "https://a.com?",
        "https://a.com?x",
        "https://a.com#",
        "https://a.com#x",
        "https://a.com/?#",
        "https://a.com?#x",
        "https://a.com//",
        "https://a.com///x",
        "https://a.com/./x",
        "https://a.com/../x",
        "https://a.com/x/../../y/./z",
        "https://a.com/%2e%2E/x",
        "https://a.com/.%2e/x",
        "https://a.com/x/.",
        "https://a.com/x/..",
        "https://a.com/x/%2e",
        // fragments
        "https://a.com/#a#b",
        "https://a.com/?a#b?c",
        "https://a.com/#`{}<>\" x",
        "https://a.com/x#%zz",
        "https://a.com/x#片段",
        "https://www.douyin.com/video/7300000000000000000#comment",
        // blanks and controls
        "  https://a.com/  ",
        "\thttps://a.com/\n",
        "https://a.com/a b?c d#e f",
        "https://a .com/",
        "https://a.com/ x",
        "https://a.com/x\ty",
        "https://a.com/x\ny",
        "https://a.\tcom/",
        "ht\ntps://a.com/",
        "https://a.com/x\x01y",
        "\x01\x02https://a.com/\x1f",
        "https://a.com/x?y\x7fz",
        "https://a.com/\xc2\xa0x",
        // full-width punctuation and Chinese around links
        "https://a.com/视频？id＝1",
        "https://a.com/x，y",
        "https://a.com/x。",
        "https://a.com/（x）",
        "https://a.com/x【y】",
        "https://a.com/x?q=你好&r=世界",
        "https://a.com/x?q=%E4%BD%A0%E5%A5%BD",
        "https://a.com：8080/x",
        "https://a.com/x！",
        "https://a.com/x%EF%BC%8C",
        // escaped slashes from page data
        "https:\\/\\/www.douyin.com\\/video\\/7300000000000000000",
        "https:\\/\\/a.com\\/x?y=1\\u0026z=2",
        "https:\\\\a.com\\x\\y",
        "http:\\a.com\\x",
        "https://a.com\\x\\..\\y",
        "https:/a.com/x",
        "https:a.com/x",
        "https:////a.com/x",
        "https:\\\\\\a.com",
        // user information
        "https://user:pass@a.com/",
        "https://user@a.com/",
        "https://:pass@a.com/",
        "https://@a.com/",
        "https://a@b@c.com/",
        "https://user:pa:ss@a.com/",
        "https://us er:p@ss@a.com/",
        "https://用户:密码@a.com/",
        "https://user:@a.com/",
        "https://a.com@b.com/",
        "https://user@/x",
        "https://user:pass@a.com:8080/x",
        // IPv4
        "http://127.0.0.1/",
        "http://0x7f.1/",
        "http://0177.0.0.1/",
        "http://2130706433/",
        "http://1.2.3.4.5/",
        "http://1.2.3.09/",
        "http://1.2.3/",
        "http://1.2/",
        "http://256.0.0.1/",
        "http://1.2.3.256/",
        "http://1.2.3.4./",
        "http://0x/",
        "http://0xg.com/",
        "http://1.2.3.4.com/",
        "http://4294967295/",
        "http://4294967296/",
        "http://a.b.c.d.0x10/",
        "http://０x７f.1/",
        // IPv6
        "http://[::1]/",
        "http://[::]/",
        "http://[1:2::3:4]/",
        "http://[1:0:0:2::3:0]/",
        "http://[0:0:0:0:0:0:0:1]/",
        "http://[1:2:3:4:5:6:7:8]/",
        "http://[1:2:3:4:5:6:7:8:9]/",
        "http://[::ffff:1.2.3.4]/",
        "http://[::1.2.3.4]/",
        "http://[::1.2.3]/",
        "http://[::1.2.3.4.5]/",
        "http://[FFFF::ABCD]:8080/",
        "http://[::1/",
        "http://[::1]x/",
        "http://[:1]/",
        "http://[1::2::3]/",
        "http://[1:2:3:4:5:6:7::]/",
        "http://[0:0:1:0:0:0:1:0]/",
        "http://[v1.x]/",
        // query and form encoding
        "https://a.com/?a=1&b=2&a=3",
        "https://a.com/?a+b=c%20d",
        "https://a.com/?%zz=1&y=%",
        "https://a.com/?=x",
        "https://a.com/?a",
        "https://a.com/?&&",
        "https://a.com/?a=%E4%B8%AD",
        "https://a.com/?a=%C3",
        "https://a.com/?a=%C3%28",
        "https://a.com/?sign=abc&x=1",
        "https://a.com/?q=a%2Bb",
        "https://a.com/?q=~!*'()",
        "https://a.com/?q=a=b=c",
        "https://a.com/?q=%26&r=%3D",
        "https://a.com/?q=\"<>`",
        "https://a.com/??x=1",
        "https://a.com/?x=1?y=2",
        "https://a.com/?x=%ef%bc%8c",
        "https://a.com/?access_token=abc&page=2",
        "https://a.com/?X-Api-Key=k&Signature=s&id=7",
        "https://a.com/?redirect=https%3A%2F%2Fb.com%2F%3Ftoken%3Dx",
        "https://a.com/?a=1;b=2",
        "https://a.com/?a=%2",
        "https://a.com/?a=%F0%9F%98%80",
        "https://a.com/?a=%ED%A0%80",
        "https://a.com/?%F0%9F%98=1",
        "https://a.com/?a=1&&b=2&",
        "https://a.com/?a=+++",
        // path encoding
        "https://a.com/%zz",
        "https://a.com/`{}^|",
        "https://a.com/'x'?'y'#'z'",
        "https://a.com/é",
        "https://a.com/😀",
        "https://a.com/a%2Fb",
        "https://a.com/[x]",
        "https://a.com/x;y=1",
        "https://a.com/~user/!$&'()*+,;=:@",
        "https://a.com/%",
        "https://a.com/%%41",
        // file URLs
        "file:///home/user/a%20b.mp4",
        "file://localhost/home/user/x.mp4",
        "file://LOCALHOST/x",
        "file://server/share/x",
        "file:///C|/x",
        "file:///C:/x/../..",
        "file:/home/x",
        "file:home/x",
        "file://",
        "file:///",
        "FILE:///tmp/x",
        "file:\\\\\\tmp\\x",
        "file://[::1]/x",
        "file:///视频/文件.mp4",
        // other schemes
        "mailto:someone@example.com",
        "javascript:alert(1)",
        "data:text/plain,hello world",
        "sc:a b ?x#y",
        "sc://Host:1/p?q#f",
        "sc://%41/x",
        "sc://a b/",
        "sc:/x/../y",
        "sc:",
        "urn:isbn:123",
        "a+b.c-d://x/",
        "1http://a.com/",
        // not URLs
        "",
        "   ",
        "https://",
        "http://",
        "https:///",
        "//a.com/x",
        "a.com/x",
        "/x",
        "?x",
        "#x",
        "https://a:b@",
        "https://%",
        "https://a.com:8080:90/",
        "https://a<b.com/",
        "https://a^b.com/",
        "https://a|b.com/",
        "https://a%00b.com/",
        "https://www.douyin.com%00.evil.例子/x", // a NUL must not cut a non-ASCII domain short
        "https://例子.com%00.evil.org/",
        "https://qq.com%00ü/",
        "https://a%20b.com/",
        "复制打开抖音，看看【作品】",
        // share-text fragments as the extractor leaves them
        "https://v.douyin.com/iRNBho6u/",
        "https://www.xiaohongshu.com/explore/"
        "64f0a1b2000000001f03a7c1?xsec_token=ABCdef==&xsec_source=pc_share",
        "https://weixin.qq.com/sph/A1b2C3",
        "https://b23.tv/BV1xx411c7mD?share_source=copy_web&vd_source=0123abcd",
        "https://www.youtube.com/watch?v=dQw4w9WgXcQ&t=42s#t=1",
        "https://m.bilibili.com/video/BV1xx411c7mD?p=2&share_medium=android",
        "http://www.kuaishou.com/short-video/3x?authorId=3x&streamSource=profile&area=profilexxnull",
        "https://www.douyin.com/user/MS4wLjABAAAA?modal_id=7300000000000000000&vid=7300000000000000000",
    };

    // The same tails on a range of hosts, so that every host form meets queries, fragments and ports.
    std::vector<std::string> const hosts = {
        "A.com",
        "例子.测试",
        "127.0.0.1",
        "[::1]",
        "xn--bcher-kva.DE",
        "sub.EXAMPLE.org.",
        "0x7f.1",
        "b%C3%BCcher.de",
    };
    std::vector<std::string> const tails = {
        "",
        ":443",
        ":8080/p",
        "/a/../b?x=1&y=%20#f",
        "?token=t%2B1&sign=s",
        "#x?y",
        "/视频？x",
    };
    for (auto const& host : hosts)
    {
        for (auto const& tail : tails)
        {
            links.push_back("https://" + host + tail);
        }
    }
    return links;
}

nlohmann::json pairs_json(url::FormPairs const& pairs)
{
    auto out = nlohmann::json::array();
    for (auto const& [name, value] : pairs)
    {
        out.push_back({name, value});
    }
    return out;
}

TEST(Url, AgreesWithTheRuntimeUrlAndFormParsers)
{
    auto const links = messy_links();
    ASSERT_GE(links.size(), 200U);

    std::string table;
    for (auto const& link : links)
    {
        table += nlohmann::json(link).dump() + '\n';
    }
    auto const oracle =
        test_support::run_program({"node", test_support::fixtures_dir() + "/url_oracle.js", "-"}, table);
    ASSERT_EQ(0, oracle.exit_code) << "node could not be started or failed";

    std::istringstream in(oracle.out);
    std::vector<nlohmann::json> rows;
    for (std::string line; std::getline(in, line);)
    {
        rows.push_back(nlohmann::json::parse(line));
    }
    ASSERT_EQ(links.size(), rows.size());

    for (std::size_t i = 0; i < links.size(); ++i)
    {
        auto const& link = links[i];
        auto const& expected = rows[i];
        SCOPED_TRACE("link: " + nlohmann::json(link).dump());
        ASSERT_EQ(expected.at("input").get<std::string>(), link);

        std::string_view raw = link;
        if (raw.starts_with('?'))
        {
            raw.remove_prefix(1);
        }
        auto const raw_pairs = url::parse_form(raw);
        EXPECT_EQ(expected.at("rawPairs"), pairs_json(raw_pairs));
        EXPECT_EQ(expected.at("rawForm").get<std::string>(), url::serialize_form(raw_pairs));

        auto parsed = url::parse(link);
        ASSERT_EQ(expected.at("ok").get<bool>(), parsed.has_value());
        if (!parsed)
        {
            continue;
        }
        EXPECT_EQ(expected.at("href").get<std::string>(), parsed->href());
        EXPECT_EQ(expected.at("protocol").get<std::string>(), parsed->scheme + ":");
        EXPECT_EQ(expected.at("host").get<std::string>(), parsed->host_and_port());
        EXPECT_EQ(expected.at("pathname").get<std::string>(), parsed->pathname());
        EXPECT_EQ(expected.at("search").get<std::string>(), parsed->search());
        EXPECT_EQ(expected.at("hash").get<std::string>(), parsed->hash());

        auto const pairs = url::parse_form(parsed->query.value_or(""));
        EXPECT_EQ(expected.at("pairs"), pairs_json(pairs));
        auto const form = url::serialize_form(pairs);
        EXPECT_EQ(expected.at("form").get<std::string>(), form);
        parsed->query = pairs.empty() ? std::nullopt : std::optional<std::string>(form);
        EXPECT_EQ(expected.at("rewritten").get<std::string>(), parsed->href());
    }
}

} // namespace

namespace
{

// libidn2 applies IDNA2008's rules on top of UTS 46, so these hosts, which the standard accepts, are
// refused. The rows pin that departure down so that a libidn2 upgrade that changes it is noticed.
TEST(Url, RefusesHostsThatIdna2008Disallows)
{
    std::vector<std::string> const links = {
        "https://🍕.com/",     // symbol outside IDNA2008
        "https://-ü.com/",    // hyphen at the start of a label
        "https://ü-.com/",    // hyphen at the end of a label
        "https://ab--ü.com/", // "--" in third and fourth place
        "https://٣.com/",     // Arabic digit alone fails the bidi rule
    };
    for (auto const& link : links)
    {
        SCOPED_TRACE(link);
        EXPECT_FALSE(url::parse(link).has_value());
    }
}

TEST(Url, PercentDecodingIsLossyOnlyWhereBytesAreInvalid)
{
    struct Row
    {
        std::string input;
        std::string expected;
    };
    std::vector<Row> const rows = {
        {"%E4%B8%AD", "中"},
        {"%C3", "\xEF\xBF\xBD"},
        {"%C3%28", "\xEF\xBF\xBD("},
        {"%E4%B8", "\xEF\xBF\xBD"},
        {"%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"%F0%9F%98%80", "😀"},
        {"%", "%"},
        {"%4", "%4"},
        {"%zz", "%zz"},
        {"%%41", "%A"},
        {"a+b", "a+b"},
        {"%中", "%中"},
        // Long ASCII runs around bad bytes: the runs are copied whole, the bad bytes still replaced.
        {"abcdefgh%FFijklmnopq", "abcdefgh\xEF\xBF\xBDijklmnopq"},
        {"%E4%B8%ADabcdefghijklmnop%E4%B8", "中abcdefghijklmnop\xEF\xBF\xBD"},
        {"0123456789abcdef%C3%280123456", "0123456789abcdef\xEF\xBF\xBD(0123456"},
        {"/tmp/movuna-%E8%A7%86%E9%A2%91/cache/Thumbnails/x.jpg", "/tmp/movuna-视频/cache/Thumbnails/x.jpg"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.input);
        EXPECT_EQ(row.expected, url::percent_decode_lossy(row.input));
    }
}

// The form a link takes as an encoded query value of another link: what the log masking looks for.
TEST(Url, ComponentEncodingKeepsOnlyTheUnreservedMarks)
{
    std::string const text = "https://a.com/p?x=1&y=a b#f-_.!~*'()中%";
    std::string const encoded = url::percent_encode_component(text);
    EXPECT_EQ("https%3A%2F%2Fa.com%2Fp%3Fx%3D1%26y%3Da%20b%23f-_.!~*'()%E4%B8%AD%25", encoded);
    EXPECT_EQ(text, url::percent_decode_lossy(encoded));
}

} // namespace
