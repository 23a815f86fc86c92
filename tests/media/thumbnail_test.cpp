/*
 * Pins down the thumbnail cache: how names are built, when a cached JPEG may be reused, and what a
 * task's removal deletes. A thumbnail is a JPEG with a JSON sidecar that records the source's
 * path, time and size; metadata_text writes that record and valid_thumbnail_cache compares it with
 * a fresh stat of the source. The validity and removal tests work on real files in a temporary
 * directory, while the others only compare returned values.
 */
#include "media/thumbnail.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"

namespace
{
namespace fs = std::filesystem;

// Canonical lower-case form: every accepted spelling of the id must fold to exactly this text in
// the name.
constexpr std::string_view Id = "0f8fad5b-d9cb-469f-a165-70867728950e";

TEST(ThumbnailNameTest, BaseNamesFoldAliasesCaseAndSizes)
{
    struct Row
    {
        std::string id;
        std::string kind;
        std::uint32_t w;
        std::uint32_t h;
        std::string expected; // base name, or the error text
    };
    // Ids lose outer spaces, braces and upper case. Kinds are trimmed but stay case-sensitive:
    // "postCover" becomes cover, "PostCover" is refused. Sides are held to 1..1024, so 0 by 5000
    // gives 1x1024.
    std::vector<Row> const rows = {
        {std::string(Id), "postCover", 240, 320, std::string(Id) + "_cover_v4_240x320"},
        {std::string(Id), "cover", 240, 320, std::string(Id) + "_cover_v4_240x320"},
        {" 0F8FAD5B-D9CB-469F-A165-70867728950E ", "videoFirstFrame", 0, 5000, std::string(Id) + "_firstframe_v4_1x1024"},
        {"{0f8fad5b-d9cb-469f-a165-70867728950e}", " firstframe ", 1024, 1, std::string(Id) + "_firstframe_v4_1024x1"},
        {std::string(Id), "PostCover", 10, 10, "缩略图类型无效"},
        {std::string(Id), "image", 10, 10, "缩略图类型无效"},
        {"unknown", "cover", 10, 10, "缩略图任务 ID 无效"},
        {"", "cover", 10, 10, "缩略图任务 ID 无效"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.id + " " + row.kind);
        auto const name = thumbnail::thumbnail_cache_base_name(row.id, row.kind, row.w, row.h);
        EXPECT_EQ(row.expected, name ? *name : name.error().message);
    }
}

// One source picture and a thumbnail beside it whose sidecar each row writes anew.
class ThumbnailValidityTest : public ::testing::Test
{
  protected:
    // The source has to be written before the stat, which records its 12 bytes and its time for
    // the tests.
    ThumbnailValidityTest()
    {
        test_support::write_file(source, "source bytes");
        test_support::write_file(jpeg, "jpeg");
        EXPECT_EQ(0, ::stat(source.c_str(), &info));
    }

    // Declared before the paths because members are initialised in this order and both paths are
    // built from it.
    test_support::TempDir dir;
    fs::path source = dir / "cover.jpg";
    fs::path jpeg = dir / "thumbs" / "x.jpg";
    struct stat info{};
};

TEST_F(ThumbnailValidityTest, SidecarDecidesValidity)
{
    // Comes from the same stat result that valid_thumbnail_cache gets, so the offsets in the rows
    // are the whole time difference.
    auto const mtime = *thumbnail::source_modified_at(info);
    auto const size = static_cast<std::uint64_t>(info.st_size);
    auto const sidecar = [&](int version, std::string const& value, std::optional<double> at, std::optional<std::uint64_t> bytes)
    {
        thumbnail::ThumbnailCacheMetadata m;
        m.cache_version = static_cast<std::uint8_t>(version);
        m.source_value = value;
        m.source_modified_at = at;
        m.source_file_size = bytes;
        return thumbnail::metadata_text(m);
    };
    struct Row
    {
        std::string what;
        std::optional<std::string> sidecar; // none: no sidecar file
        bool valid;
    };
    auto const src = source.string();
    // Each time difference must stay under one second: 0.999 passes, 1.0 does not. std::to_string
    // keeps six decimals, so the hand-written time may be off by less than a microsecond, well
    // within that. The row without sourceValue gives the true size, 12, so the size is not what
    // refuses it.
    std::vector<Row> const rows = {
        {"matching", sidecar(4, src, mtime, size), true},
        {"time 0.5 s later", sidecar(4, src, mtime + 0.5, size), true},
        {"time 0.999 s earlier", sidecar(4, src, mtime - 0.999, size), true},
        {"time 1 s later", sidecar(4, src, mtime + 1.0, size), false},
        {"time unknown", sidecar(4, src, std::nullopt, size), false},
        {"version 3", sidecar(3, src, mtime, size), false},
        {"other source", sidecar(4, src + "x", mtime, size), false},
        {"size one byte off", sidecar(4, src, mtime, size + 1), false},
        {"no size", sidecar(4, src, mtime, std::nullopt), false},
        {"missing sidecar", std::nullopt, false},
        {"not json", std::string("{"), false},
        {"without sourceValue", std::string(R"({"cacheVersion":4,"sourceFileSize":12})"), false},
        {"unknown keys ignored",
         "{\"cacheVersion\":4,\"extra\":[1],\"sourceValue\":" + nlohmann::json(src).dump() +
             ",\"sourceModifiedAt\":" + std::to_string(mtime) + ",\"sourceFileSize\":" + std::to_string(size) + "}",
         true},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.what);
        // Without this, the "missing sidecar" row would find the file of the row before it.
        fs::remove(thumbnail::sidecar_path(jpeg));
        if (row.sidecar)
        {
            test_support::write_file(thumbnail::sidecar_path(jpeg), *row.sidecar);
        }
        EXPECT_EQ(row.valid, thumbnail::valid_thumbnail_cache(jpeg, src, info));
    }
    // The sidecar matches in every field here, so only the absent JPEG can make the entry invalid.
    fs::remove(jpeg);
    test_support::write_file(thumbnail::sidecar_path(jpeg), sidecar(4, src, mtime, size));
    EXPECT_FALSE(thumbnail::valid_thumbnail_cache(jpeg, src, info)) << "a sidecar without its JPEG";
}

TEST(ThumbnailMetadataTest, SidecarIsPrettyJsonInDeclarationOrder)
{
    // cache_version is left alone, so the 4 in the expected text is the struct's default.
    thumbnail::ThumbnailCacheMetadata m;
    // A lone 0xFF byte is not valid UTF-8; it must come out as U+FFFD (EF BF BD) instead of
    // failing the write.
    m.source_value = std::string("/p/\xff.jpg");
    m.source_modified_at = 1700000000.25;
    m.source_file_size = 12;
    EXPECT_EQ("{\n  \"cacheVersion\": 4,\n  \"sourceValue\": \"/p/\xEF\xBF\xBD.jpg\",\n  \"sourceModifiedAt\": "
              "1700000000.25,\n  \"sourceFileSize\": 12\n}",
              thumbnail::metadata_text(m));
}

TEST(ThumbnailFailureKeyTest, EqualInputsShareAKeyAndAnyDifferenceSeparates)
{
    // The first variant moves the digit 1 from the end of the path into the number, turning "/a|1"
    // and 2 into "/a" and 12; the key must still tell them apart.
    auto const key = thumbnail::failure_key("b", "/a|1", 2, 3.5);
    EXPECT_EQ(key, thumbnail::failure_key("b", "/a|1", 2, 3.5));
    for (auto const& other : {thumbnail::failure_key("b", "/a", 12, 3.5), thumbnail::failure_key("b", "/a|1", 2, 3.25),
                              thumbnail::failure_key("b", "/a|1", 2, std::nullopt),
                              thumbnail::failure_key("c", "/a|1", 2, 3.5)})
    {
        EXPECT_NE(key, other);
    }
}

TEST(ThumbnailRemovalTest, RemovesEveryFileOfOneRecordAndNothingElse)
{
    test_support::TempDir dir;
    // The lambda holds dir by reference, so root must not be called after dir is gone.
    thumbnail::UserDataRoot const root = [&]() -> Result<fs::path> { return dir.path(); };
    auto const cache = thumbnail::thumbnail_cache_dir(root);
    ASSERT_TRUE(cache.has_value());
    EXPECT_EQ(dir / "cache" / "Thumbnails", *cache);
    auto const id = *uuid::parse(Id);
    std::string const own = std::string(Id);
    std::string const upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
    std::string const other = "11111111-2222-4333-8444-555555555555";
    // The first four names belong to the record, one of them with its id in upper case. The last
    // two contain the same id but lie in subfolders, which the removal must leave alone.
    for (auto const& name : {own + "_cover_v4_240x320.jpg", own + "_cover_v4_240x320.json",
                             own + "_firstframe_v4_640x640.jpg", upper + "_cover_v4_1x1.jpg",
                             other + "_cover_v4_240x320.jpg", "timeline/timeline-" + own + "-1-2-0.jpg",
                             "attachment-previews/" + own + "_x/a.png"})
    {
        test_support::write_file(*cache / name, "x");
    }
    auto const removed = thumbnail::delete_cached_thumbnails_for_task(root, id);
    ASSERT_TRUE(removed.has_value()) << removed.error().message;
    // A JPEG and its sidecar count as two files.
    EXPECT_EQ(4u, *removed);
    std::vector<std::string> left;
    for (auto const& entry : fs::recursive_directory_iterator(*cache))
    {
        if (entry.is_regular_file())
        {
            left.push_back(fs::relative(entry.path(), *cache).string());
        }
    }
    // Directory iteration has no fixed order, so the list is sorted before it is compared.
    std::sort(left.begin(), left.end());
    EXPECT_EQ((std::vector<std::string>{other + "_cover_v4_240x320.jpg", "attachment-previews/" + own + "_x/a.png",
                                        "timeline/timeline-" + own + "-1-2-0.jpg"}),
              left);
}

} // namespace
