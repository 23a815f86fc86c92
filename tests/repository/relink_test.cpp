#include "repository/relink.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace
{

TEST(Relink, NormalisesLocalPathInput)
{
    struct Row
    {
        std::string input;
        std::string expected;
    };
    std::vector<Row> const rows = {
        {"  file:///home/user/a%20b.mp4  ", "/home/user/a b.mp4"},
        {"file://localhost/home/user/x.mp4", "/home/user/x.mp4"},
        {"file://server/share/x.mp4", "file://server/share/x.mp4"},
        {"FILE:///home/user/x.mp4", "FILE:///home/user/x.mp4"},
        {" /home/user/x.mp4 ", "/home/user/x.mp4"},
        {"视频下载与文稿/a.mp4", "视频下载与文稿/a.mp4"},
        {"file:///%E8%A7%86%E9%A2%91/%E6%96%87.mp4", "/视频/文.mp4"},
        {"file:///tmp/a%2Fb", "/tmp/a/b"},
        {"file:///tmp/%FF", "/tmp/\xff"},
        {"file:///", "/"},
        {"file://", "/"},
        {"file:///tmp/x/../y", "/tmp/y"},
        {"file://[::1]/x", "file://[::1]/x"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.input);
        EXPECT_EQ(row.expected, repository::relink::normalize_local_path_input(row.input).string());
    }
}

} // namespace

#include <filesystem>

#include "repository/records.hpp"
#include "support/temp_dir.hpp"

namespace
{

namespace fs = std::filesystem;
using repository::relink::set_video_extra_field;
using repository::relink::video_extra_field;

TEST(RelinkHiddenKeys, ReadCustomFieldsFirstThenStringUnknownKeys)
{
    state::VideoItem record;
    record.custom_field_values["__repositoryOriginalVideoPath"] = "";
    record.extra_fields["__repositoryOriginalVideoPath"] = "/old/a.mp4";
    record.extra_fields["__number"] = 3;
    record.extra_fields["__object"] = json::Object{};
    record.extra_fields["__text"] = "t";
    EXPECT_EQ(std::optional<std::string>(""), video_extra_field(record, "__repositoryOriginalVideoPath"));
    EXPECT_EQ(std::nullopt, video_extra_field(record, "__number"));
    EXPECT_EQ(std::nullopt, video_extra_field(record, "__object"));
    EXPECT_EQ(std::optional<std::string>("t"), video_extra_field(record, "__text"));
    EXPECT_EQ("", repository::records::extra_field_text(record, "__number"));
    EXPECT_EQ("", repository::records::extra_field_text(record, "__object"));
    EXPECT_EQ("/old/a.mp4", repository::records::extra_field_text(record, "__repositoryOriginalVideoPath"));
}

TEST(RelinkHiddenKeys, WritingBlankRemovesFromBothMaps)
{
    state::VideoItem record;
    record.custom_field_values["__k"] = "x";
    record.extra_fields["__k"] = "y";
    set_video_extra_field(record, "__k", "   ");
    EXPECT_EQ(state::TextMap{}, record.custom_field_values);
    EXPECT_EQ(json::Object{}, record.extra_fields);

    record.extra_fields["__k"] = "y";
    set_video_extra_field(record, "__k", " /no/such/file.mp4 ");
    EXPECT_EQ((state::TextMap{{"__k", " /no/such/file.mp4 "}}), record.custom_field_values);
    EXPECT_EQ(json::Object{}, record.extra_fields);

    state::DownloadTaskSnapshot task;
    task.custom_field_values["__a"] = "  ";
    task.custom_field_values["__b"] = " v ";
    EXPECT_EQ(std::nullopt, repository::relink::task_path_field(task, "__a"));
    EXPECT_EQ(std::optional<std::string>(" v "), repository::relink::task_path_field(task, "__b"));
}

TEST(RelinkPaths, PortableNamesRelativePathsAndForeignPaths)
{
    EXPECT_EQ("a.mp4", repository::relink::portable_file_name(" C:\\Videos\\a.mp4 "));
    EXPECT_EQ("b.mp4", repository::relink::portable_file_name("/x/b.mp4//"));
    EXPECT_EQ("", repository::relink::portable_file_name("/\\/"));

    fs::path const root = "/库";
    EXPECT_EQ(std::optional<fs::path>("/库/视频下载与文稿/a.mp4"),
              repository::relink::portable_relative_path(root, "视频下载与文稿\\a.mp4"));
    EXPECT_EQ(std::optional<fs::path>("/库/a.mp4"), repository::relink::portable_relative_path(root, "/./a.mp4"));
    EXPECT_EQ(std::nullopt, repository::relink::portable_relative_path(root, "../a.mp4"));
    EXPECT_EQ(std::nullopt, repository::relink::portable_relative_path(root, "C:a.mp4"));

    EXPECT_EQ(std::optional<std::string>(""), repository::relink::repository_relative_path(root, root));
    EXPECT_EQ(std::optional<std::string>("视频下载与文稿/a.mp4"),
              repository::relink::repository_relative_path(root, "/库/视频下载与文稿/a.mp4"));
    EXPECT_EQ(std::nullopt, repository::relink::repository_relative_path(root, "/库2/a.mp4"));

    struct Row
    {
        std::string text;
        bool foreign;
    };
    for (auto const& row : std::vector<Row>{{"C:\\Videos\\a.mp4", true},
                                            {"//server/share/a.mp4", true},
                                            {"\\\\server\\a.mp4", true},
                                            {"file:///C:/x.mp4", true},
                                            {"file:///D:/x.mp4", false},
                                            {"/home/a.mp4", false},
                                            {"", false},
                                            {"C:", false}})
    {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(row.foreign, repository::relink::is_foreign_video_path(row.text));
    }
}

TEST(RelinkPaths, ResolvesInOrderOfTrust)
{
    test_support::TempDir temp;
    auto const root = temp / "库";
    auto const material = root / "视频下载与文稿";
    test_support::write_file(material / "a.mp4", "v");
    test_support::write_file(material / "webm.webm", "v");

    state::VideoItem foreign;
    foreign.downloaded_video_path = "C:\\Videos\\a.mp4";
    EXPECT_EQ(std::optional<fs::path>(material / "a.mp4"), repository::relink::resolve_video_item_path(foreign, root));

    state::VideoItem relative;
    relative.custom_field_values["__repositoryRelativeVideoPath"] = "视频下载与文稿\\a.mp4";
    EXPECT_EQ(std::optional<fs::path>(material / "a.mp4"), repository::relink::resolve_video_item_path(relative, root));

    state::VideoItem climbing;
    climbing.custom_field_values["__repositoryRelativeVideoPath"] = "../库/视频下载与文稿/a.mp4";
    EXPECT_EQ(std::nullopt, repository::relink::resolve_video_item_path(climbing, root));

    state::VideoItem loose;
    loose.file_name = "My Clip_01.MP4";
    repository::relink::VideoPathIndex index;
    index.by_loose_name["myclip01mp4"] = {"/elsewhere/my-clip-01.mp4"};
    EXPECT_EQ(std::nullopt, repository::relink::resolve_video_item_path(loose, root));
    EXPECT_EQ(std::optional<fs::path>("/elsewhere/my-clip-01.mp4"),
              repository::relink::resolve_video_item_path(loose, root, &index));
    EXPECT_EQ("myclip01mp4", repository::relink::loose_name("My Clip_01.MP4"));
    // Full lower-case mapping: U+0130 becomes "i" followed by U+0307.
    EXPECT_EQ("i\u0307x", repository::relink::loose_name("\u0130 X"));
}

TEST(Records, VideoPathsKeysAndFreeNames)
{
    EXPECT_TRUE(repository::records::is_video_path("A.MP4"));
    EXPECT_TRUE(repository::records::is_video_path("/x/b.M4V"));
    EXPECT_FALSE(repository::records::is_video_path("c.webm"));
    EXPECT_FALSE(repository::records::is_video_path("mp4"));

    test_support::TempDir temp;
    test_support::write_file(temp / "a.mp4", "v");
    EXPECT_EQ(repository::records::path_key((temp / "a.mp4").string()),
              repository::records::path_key("file://" + (temp / "sub" / ".." / "a.mp4").string()));

    test_support::write_file(temp / "out" / "clip.mp4", "1");
    test_support::write_file(temp / "out" / "clip-2.mp4", "2");
    EXPECT_EQ(temp / "out" / "clip-3.mp4", *repository::records::unique_file_path(temp / "out", "clip.mp4"));
    EXPECT_EQ(temp / "new" / "a-b.mp4", *repository::records::unique_file_path(temp / "new", "a:b"));
    EXPECT_EQ(temp / "new" / "---.mov", *repository::records::unique_file_path(temp / "new", "???.mov"));
    EXPECT_EQ(temp / "new" / "video.mov", *repository::records::unique_file_path(temp / "new", "  .mov"));
}

} // namespace
