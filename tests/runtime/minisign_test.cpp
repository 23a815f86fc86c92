/*
 * Checks minisign signature verification with keys and signatures made at run time. The fixture
 * prepares two key pairs once. The tests sign with them, parse the first pair's public key and
 * pass both to the verifier. One test covers the forms that must be accepted, the other ties each
 * refusal to its exact message.
 */
#include "runtime/minisign.hpp"

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "support/minisign_keys.hpp"
#include "support/temp_dir.hpp"

namespace
{

class MinisignTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        dir = new test_support::TempDir();
        keys = new test_support::MinisignKeys(dir->path(), "release");
        other = new test_support::MinisignKeys(dir->path(), "other");
    }
    static void TearDownTestSuite()
    {
        // Both key objects were built on the directory's path, so the directory goes last.
        delete other;
        delete keys;
        delete dir;
    }

    static minisign::PublicKey key()
    {
        // A helper that returns a value cannot use ASSERT, so a failed parse is recorded and an
        // empty key is returned in place of dereferencing nothing.
        auto parsed = minisign::parse_public_key(keys->public_key_file());
        EXPECT_TRUE(parsed);
        return parsed ? *parsed : minisign::PublicKey{};
    }

    static inline test_support::TempDir* dir = nullptr;
    static inline test_support::MinisignKeys* keys = nullptr;
    static inline test_support::MinisignKeys* other = nullptr;
};

TEST_F(MinisignTest, AcceptsBothSignatureFormsAsFileOrBase64)
{
    // The explicit length of 13 (7 + 1 + 5) keeps the NUL byte and what follows it; without it the
    // string would end at "package".
    std::string const data = std::string("package\0bytes", 13) + std::string(70000, 'x');
    for (bool const legacy : {false, true})
    {
        SCOPED_TRACE(legacy ? "legacy" : "pre-hashed");
        std::string const signature = keys->sign(data, legacy);
        EXPECT_TRUE(minisign::verify(key(), signature, data));
        auto const encoded = minisign::verify(key(), base64::encode(signature), data);
        EXPECT_TRUE(encoded) << encoded.error().message;
    }
    // The key as the program carries it: the base64 of the whole key file.
    auto const encoded_key = minisign::parse_public_key(base64::encode(keys->public_key_file()));
    ASSERT_TRUE(encoded_key);
    EXPECT_TRUE(minisign::verify(*encoded_key, keys->sign(data), data));
}

TEST_F(MinisignTest, RefusesWhatDoesNotMatch)
{
    std::string const data = "the package";
    std::string const signature = keys->sign(data);
    std::string changed_comment = signature;
    // Both texts are 11 characters long, so one digit changes and the layout of the signature file
    // stays intact.
    changed_comment.replace(changed_comment.find("timestamp:1"), 11, "timestamp:2");
    struct Row
    {
        std::string name;
        std::string signature;
        std::string data;
        std::string expected;
    };
    std::vector<Row> const rows = {
        {"one byte changed", signature, "the packagE", "签名与安装包内容不匹配"},
        {"legacy, one byte changed", keys->sign(data, true), "the packagE", "签名与安装包内容不匹配"},
        {"another key", other->sign(data), data, "签名密钥与可信公钥不匹配"},
        {"trusted comment changed", changed_comment, data, "签名的可信注释校验失败"},
        {"not a signature", "hello", data, "签名数据格式无效"},
        {"cut short", signature.substr(0, signature.find("trusted comment:")), data, "签名数据格式无效"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        auto const result = minisign::verify(key(), row.signature, row.data);
        ASSERT_FALSE(result);
        EXPECT_EQ(row.expected, result.error().message);
    }
    // "AAAA" is well-formed base64 but holds only three bytes, far too few for a public key.
    EXPECT_FALSE(minisign::parse_public_key("untrusted comment: x\nAAAA\n"));
}

} // namespace
