#include "repository/export.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace
{

struct Row
{
    std::string name;
    std::string input;
    std::string expected;
};

TEST(Export, MasksCredentialsInText)
{
    std::vector<Row> const rows = {
        {"authorization header keeps only the marker",
         "Authorization: Bearer abc.def\nnext line",
         "Authorization: [REDACTED]\nnext line"},
        {"authorization in lower case",
         "authorization: Basic dXNlcg==\r\nx",
         "authorization: [REDACTED]\r\nx"},
        {"cookie header line", "Cookie: a=1; b=2; c=3\nnext", "Cookie: [REDACTED]\nnext"},
        {"cookie pair stops at the semicolon", "cookie=abc; other=1", "cookie=[REDACTED]; other=1"},
        {"upper-case marker kept", "TOKEN=abc def", "TOKEN=[REDACTED] def"},
        {"blanks after the marker stay", "password:   hunter2 x", "password:   [REDACTED] x"},
        {"marker at the end", "token=", "token=[REDACTED]"},
        {"marker before a line feed", "token=\nnext", "token=[REDACTED]\nnext"},
        {"empty value before an ampersand", "token=&x=1", "token=[REDACTED]&x=1"},
        {"marker inside a word", "mytoken=abc", "mytoken=[REDACTED]"},
        {"unicode blank ends the value", "token=abc\u3000下一个", "token=[REDACTED]\u3000下一个"},
        {"comma ends the value", "secret=s1,other", "secret=[REDACTED],other"},
        {"bearer alone", "use bearer xyz now", "use bearer [REDACTED] now"},
        {"x-api-key header", "X-Api-Key: k-1 rest", "X-Api-Key: [REDACTED] rest"},
        {"every occurrence", "token=a token=b", "token=[REDACTED] token=[REDACTED]"},
        {"nothing to mask", "普通的一行文字", "普通的一行文字"},
        {"empty", "", ""},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.expected, repository::export_::sanitize_export_text(row.input));
    }
}

TEST(Export, RewritesSecretQueryParametersOfLinks)
{
    std::vector<Row> const rows = {
        {"sign replaced in encoded form",
         "见 https://a.com/p?id=5&Sign=abc 结束",
         "见 https://a.com/p?id=5&Sign=%5BREDACTED%5D 结束"},
        {"access_token replaced in plain form by the marker stage",
         "https://a.com/p?access_token=abc&page=2",
         "https://a.com/p?access_token=[REDACTED]&page=2"},
        {"percent-encoded blank becomes plus", "https://a.com/p?q=a%20b", "https://a.com/p?q=a+b"},
        {"same link twice",
         "https://a.com/?sign=1 and https://a.com/?sign=1",
         "https://a.com/?sign=%5BREDACTED%5D and https://a.com/?sign=%5BREDACTED%5D"},
        {"prefix link does not spoil the longer one",
         "https://example.com and https://example.com?sign=abc",
         "https://example.com/ and https://example.com/?sign=%5BREDACTED%5D"},
        {"normalised without secrets", "https://A.COM:443?#frag", "https://a.com/#frag"},
        {"names of secrets (markers of the second stage leave plain brackets)",
         "https://a.com/?X-Api-Key=1&passwordHash=2&x_signature=3&SessionCookie=4&apisecret=5",
         "https://a.com/"
         "?X-Api-Key=[REDACTED]&passwordHash=%5BREDACTED%5D&x_signature=[REDACTED]&SessionCookie=[REDACTED]&"
         "apisecret=[REDACTED]"},
        {"signed is not sign", "https://a.com/?signed=1&sign_in=2", "https://a.com/?signed=1&sign_in=2"},
        {"query without pairs dropped", "https://a.com/x?&&", "https://a.com/x"},
        {"unparsable link left to the marker stage",
         "https://a.com:99999/?token=1&sign=2",
         "https://a.com:99999/?token=[REDACTED]&sign=2"},
        {"fragment kept", "https://a.com/?sign=1#sec", "https://a.com/?sign=%5BREDACTED%5D#sec"},
        {"no link only markers", "token=abc no links", "token=[REDACTED] no links"},
        {"http link before an https link is not rewritten",
         "http://a.com/?sign=1 https://b.com/?sign=2",
         "http://a.com/?sign=1 https://b.com/?sign=%5BREDACTED%5D"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.expected, repository::export_::sanitize_export_text(row.input));
    }
}

} // namespace
