/*
 * These tests pin how stored paths of videos, covers, first frames and transcripts are cleaned,
 * compared and found again on disk after a library has moved or its files were renamed. The early
 * cases feed single helpers from tables of text; the later ones build a folder tree in a temporary
 * directory, put records and tasks into an AppState, and run normalize_repository_paths over it.
 * That pass rewrites the state in place, so the assertions read the same object again by index.
 * Its results depend on what the disk holds, so files must be written before it runs.
 */
#include "repository/relink.hpp"
#include "repository/state_library.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fixed_clock.hpp"
#include "support/temp_dir.hpp"

namespace
{

TEST(Relink, NormalisesLocalPathInput)
{
    struct Row
    {
        std::string input;
        std::string expected;
    };
    // Escapes are decoded to raw bytes: %2F turns into a real separator, so "a%2Fb" becomes two
    // path parts, and %FF stays the single byte 0xFF although that is not valid UTF-8. Dot parts
    // are folded by text, so "/tmp/x/../y" gives "/tmp/y" without the test creating "x". An
    // address with nothing after the scheme means the root.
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
        EXPECT_EQ(row.expected, repository::relink::normalize_local_path_text(row.input));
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

// The lookup order is the custom map first, then the unknown keys, and from the latter a value
// counts only if it is a string. A number or an object reads as absent and is not turned into
// text.
TEST(RelinkHiddenKeys, ReadCustomFieldsFirstThenStringUnknownKeys)
{
    state::VideoItem record;
    // A present but empty custom value still wins: the result is an optional holding "", and the
    // "/old/a.mp4" under the same key in the other map stays hidden.
    record.custom_field_values["__repositoryOriginalVideoPath"] = "";
    record.extra_fields["__repositoryOriginalVideoPath"] = "/old/a.mp4";
    record.extra_fields["__number"] = 3;
    record.extra_fields["__object"] = json::Object{};
    record.extra_fields["__text"] = "t";
    EXPECT_EQ(std::optional<std::string>(""), video_extra_field(record, "__repositoryOriginalVideoPath"));
    EXPECT_EQ(std::nullopt, video_extra_field(record, "__number"));
    EXPECT_EQ(std::nullopt, video_extra_field(record, "__object"));
    EXPECT_EQ(std::optional<std::string>("t"), video_extra_field(record, "__text"));
    // This reader differs in two ways: a value that is not a string gives "" and not nullopt, and
    // the custom map is not consulted, so the path hidden above shows up here.
    EXPECT_EQ("", repository::records::extra_field_text(record, "__number"));
    EXPECT_EQ("", repository::records::extra_field_text(record, "__object"));
    EXPECT_EQ("/old/a.mp4", repository::records::extra_field_text(record, "__repositoryOriginalVideoPath"));
}

// A write leaves a key in at most one map. Otherwise an old copy among the unknown keys would come
// back once the custom value was removed, because reading falls through to it.
TEST(RelinkHiddenKeys, WritingBlankRemovesFromBothMaps)
{
    state::VideoItem record;
    record.custom_field_values["__k"] = "x";
    record.extra_fields["__k"] = "y";
    // White space alone counts as blank, so this write erases the key and does not store three
    // spaces.
    set_video_extra_field(record, "__k", "   ");
    EXPECT_EQ(state::TextMap{}, record.custom_field_values);
    EXPECT_EQ(json::Object{}, record.extra_fields);

    // The old copy is put back to show that a write with real text also clears it. The text is
    // stored with its outer spaces, and the file it names need not exist.
    record.extra_fields["__k"] = "y";
    set_video_extra_field(record, "__k", " /no/such/file.mp4 ");
    EXPECT_EQ((state::TextMap{{"__k", " /no/such/file.mp4 "}}), record.custom_field_values);
    EXPECT_EQ(json::Object{}, record.extra_fields);

    state::DownloadTaskSnapshot task;
    task.custom_field_values["__a"] = "  ";
    task.custom_field_values["__b"] = " v ";
    // For tasks a value of only white space reads as absent, unlike the record lookup, which
    // returns a stored "" as a value. Text that is not blank comes back untrimmed, so callers must
    // expect outer spaces.
    EXPECT_EQ(std::nullopt, repository::relink::task_path_field(task, "__a"));
    EXPECT_EQ(std::optional<std::string>(" v "), repository::relink::task_path_field(task, "__b"));
}

TEST(RelinkPaths, PortableNamesRelativePathsAndForeignPaths)
{
    // Both slash kinds separate parts whatever the platform, so a Windows path yields its last
    // name on Linux too. Trailing separators are skipped before the name is taken, and text made
    // up only of separators has no name and gives "".
    EXPECT_EQ("a.mp4", repository::relink::portable_file_name(" C:\\Videos\\a.mp4 "));
    EXPECT_EQ("b.mp4", repository::relink::portable_file_name("/x/b.mp4//"));
    EXPECT_EQ("", repository::relink::portable_file_name("/\\/"));

    fs::path const root = "/库";
    // Stored relative text is joined to the root after its backslashes become slashes. No file is
    // created here, so the function works on text alone and a result does not mean that the file
    // exists.
    EXPECT_EQ(std::optional<fs::path>("/库/视频下载与文稿/a.mp4"),
              repository::relink::portable_relative_path(root, "视频下载与文稿\\a.mp4"));
    // A leading slash and a "." part are dropped, so "/./a.mp4" lands inside the root and is not
    // taken as an absolute path.
    EXPECT_EQ(std::optional<fs::path>("/库/a.mp4"),
              repository::relink::portable_relative_path(root, "/./a.mp4"));
    // A ".." part could leave the root, and a drive prefix such as "C:" has no meaning below it;
    // both reject the whole text, with no attempt to repair it.
    EXPECT_EQ(std::nullopt, repository::relink::portable_relative_path(root, "../a.mp4"));
    EXPECT_EQ(std::nullopt, repository::relink::portable_relative_path(root, "C:a.mp4"));

    // The root relative to itself is a present empty string. Callers must tell it from nullopt,
    // which means that the path is outside the root.
    EXPECT_EQ(std::optional<std::string>(""), repository::relink::repository_relative_path(root, root));
    EXPECT_EQ(std::optional<std::string>("视频下载与文稿/a.mp4"),
              repository::relink::repository_relative_path(root, "/库/视频下载与文稿/a.mp4"));
    // Containment is judged by whole path parts. "/库2" begins with the same characters as "/库" but
    // is a sibling folder, so a plain text prefix check would fail here.
    EXPECT_EQ(std::nullopt, repository::relink::repository_relative_path(root, "/库2/a.mp4"));

    struct Row
    {
        std::string text;
        bool foreign;
    };
    // Foreign covers a drive path with a separator after the colon and network paths written with
    // either slash. A bare "C:" is not enough. Of the two file addresses with a drive, the C: row
    // counts as foreign and the D: row does not.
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

// Each record carries only one kind of hint, so a success or failure can be put down to that hint
// alone.
TEST(RelinkPaths, ResolvesInOrderOfTrust)
{
    test_support::TempDir temp;
    auto const root = temp / "库";
    auto const material = root / "视频下载与文稿";
    test_support::write_file(material / "a.mp4", "v");
    test_support::write_file(material / "webm.webm", "v");

    state::VideoItem foreign;
    // The Windows path cannot be opened as it stands, but its last name, a.mp4, is found in the
    // material folder below the root.
    foreign.downloaded_video_path = "C:\\Videos\\a.mp4";
    EXPECT_EQ(std::optional<fs::path>(material / "a.mp4"),
              repository::relink::resolve_video_item_path(foreign, root));

    state::VideoItem relative;
    relative.custom_field_values["__repositoryRelativeVideoPath"] = "视频下载与文稿\\a.mp4";
    EXPECT_EQ(std::optional<fs::path>(material / "a.mp4"),
              repository::relink::resolve_video_item_path(relative, root));

    state::VideoItem climbing;
    // Followed literally, this text leads back to the existing a.mp4. It is refused all the same
    // for its "..", and the record has no other hint to fall back on, so nothing is found.
    climbing.custom_field_values["__repositoryRelativeVideoPath"] = "../库/视频下载与文稿/a.mp4";
    EXPECT_EQ(std::nullopt, repository::relink::resolve_video_item_path(climbing, root));

    state::VideoItem loose;
    // A loose match needs an index. Without one the record stays unresolved; with one, "My
    // Clip_01.MP4" and "my-clip-01.mp4" both reduce to "myclip01mp4" and meet there.
    loose.file_name = "My Clip_01.MP4";
    // The index is built from a given list, not from a folder scan. The test does not create this
    // file, so the match rests on the list alone.
    auto const index = repository::relink::VideoPathIndex::of_files({"/elsewhere/my-clip-01.mp4"});
    EXPECT_EQ(std::nullopt, repository::relink::resolve_video_item_path(loose, root));
    EXPECT_EQ(std::optional<fs::path>("/elsewhere/my-clip-01.mp4"),
              repository::relink::resolve_video_item_path(loose, root, &index));
    EXPECT_EQ("myclip01mp4", repository::relink::loose_name("My Clip_01.MP4"));
    // Full lower-case mapping: U+0130 becomes "i" followed by U+0307.
    EXPECT_EQ("i\u0307x", repository::relink::loose_name("\u0130 X"));
}

// A loose name loses its white space, hyphens, underscores and dots and is then lower-cased, which
// leaves the extension joined to the stem: "视频 1-2_3.MP4" becomes "视频123mp4". Characters without
// case, such as Chinese ones, pass through unchanged.
TEST(Relink, LooseNamesLowerCaseOnlyWhatHasCase)
{
    struct Row
    {
        char const* name;
        char const* loose;
    };
    // The results can be longer than the inputs: U+0130 becomes two code points, and the stray
    // byte 0xFF becomes the three bytes of U+FFFD. In the literals a hex escape swallows any hex
    // digits that follow it, so the character after \xFF or \xBD must not be 0-9 or a-f; here "."
    // and "m" end them.
    Row const rows[] = {
        {"视频 1-2_3.MP4", "视频123mp4"},
        {"视频\u3000片段.mp4", "视频片段mp4"}, // an ideographic space is white space
        {"Ärger Ω.MOV", "ärgerωmov"},
        {"中文ÉCOLE.mkv", "中文écolemkv"},
        {"\u03A3\u0391\u03A3.mp4", "\u03C3\u03B1\u03C3mp4"}, // no final form before more letters
        {"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2"}, // the final sigma needs the full mapping
        {"\u0130 X", "i\u0307x"},
        {"a\xFF.mp4", "a\xEF\xBF\xBDmp4"}, // not UTF-8: the mapping's replacement character
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.loose, repository::relink::loose_name(row.name));
    }
}

TEST(Records, VideoFileNamesAsThePathLibrarySplitsThem)
{
    struct Row
    {
        char const* name;
        bool video;
    };
    // A leading dot starts a hidden name, not an extension, so ".mp4" has a stem and no extension.
    // In "..mp4" the stem is "." and the extension ".mp4", so it counts. A trailing dot makes the
    // extension just ".", which is why "a.mp4." fails.
    Row const rows[] = {{"a.mp4", true},   {"B.MkV", true},   {"..mp4", true},  {"a.b.avi", true},
                        {".mp4", false},   {"..", false},     {".", false},     {"a.mp4.", false},
                        {"a.mpeg", false}, {"amp4", false},   {"a.mp", false},  {"", false}};
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.video, repository::records::is_video_file_name(row.name));
        // The name check and the path check must agree on the same name below a folder. The empty
        // name gives "/x/", whose last part is empty, so it fails in both.
        EXPECT_EQ(row.video, repository::records::is_video_path(fs::path("/x") / row.name));
    }
}

TEST(Records, VideoPathsKeysAndFreeNames)
{
    EXPECT_TRUE(repository::records::is_video_path("A.MP4"));
    EXPECT_TRUE(repository::records::is_video_path("/x/b.M4V"));
    EXPECT_FALSE(repository::records::is_video_path("c.webm"));
    EXPECT_FALSE(repository::records::is_video_path("mp4"));

    test_support::TempDir temp;
    test_support::write_file(temp / "a.mp4", "v");
    // One file must have one key however it is spelled. The second spelling adds a scheme and a
    // detour through "sub", which is not created, so resolving it cannot depend on that folder
    // being there.
    EXPECT_EQ(repository::records::path_key((temp / "a.mp4").string()),
              repository::records::path_key("file://" + (temp / "sub" / ".." / "a.mp4").string()));

    test_support::write_file(temp / "out" / "clip.mp4", "1");
    test_support::write_file(temp / "out" / "clip-2.mp4", "2");
    // Numbering starts at 2: clip.mp4 and clip-2.mp4 are taken, so the first free name is
    // clip-3.mp4.
    EXPECT_EQ(temp / "out" / "clip-3.mp4", *repository::records::unique_file_path(temp / "out", "clip.mp4"));
    // The colon becomes a hyphen, and a name without an extension gets ".mp4". The "new" folder
    // does not have to exist beforehand.
    EXPECT_EQ(temp / "new" / "a-b.mp4", *repository::records::unique_file_path(temp / "new", "a:b"));
    // Each forbidden character becomes its own hyphen, so three question marks give three hyphens
    // and runs are not merged.
    EXPECT_EQ(temp / "new" / "---.mov", *repository::records::unique_file_path(temp / "new", "???.mov"));
    // When only white space stands before the extension, the stem falls back to "video" and the
    // extension is kept.
    EXPECT_EQ(temp / "new" / "video.mov", *repository::records::unique_file_path(temp / "new", "  .mov"));
}

} // namespace

namespace
{

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

// Members are initialised in the order they are declared, and each path is derived from one above
// it. temp must therefore stay first and root must stay ahead of the three folders.
struct LibraryDirs
{
    test_support::TempDir temp;
    fs::path root = temp / "库";
    fs::path material = root / "视频下载与文稿";
    fs::path covers = root / "封面图";
    fs::path frames = root / "视频首帧";

    // Creating the three folders also creates the root as their parent. Tests can then list a
    // folder that holds no files yet.
    LibraryDirs()
    {
        fs::create_directories(material);
        fs::create_directories(covers);
        fs::create_directories(frames);
    }
};

// For the video "ab" both images match, a.jpg because its stem is part of the video's name. The
// expected value is images.front() and not a fixed name, so the test relies on the listing order
// without saying what that order is.
TEST(RelinkAssets, CoverMatchTakesTheFirstListedOfSeveral)
{
    LibraryDirs lib;
    write_file(lib.covers / "a.jpg", "1");
    write_file(lib.covers / "ab.jpg", "2");
    write_file(lib.covers / "notes.txt", "3");
    // This folder carries an image extension and the text file does not; both must be left out,
    // which brings the four entries down to two images.
    fs::create_directories(lib.covers / "ab-folder.jpg");
    auto const images = repository::relink::repository_image_paths(lib.covers);
    // The check has to stop the test on failure, because front() on an empty vector is undefined.
    ASSERT_EQ(2U, images.size());
    EXPECT_EQ(images.front(),
              repository::relink::find_repository_cover_for_video_in_paths(images, "/x/ab.mp4"));
    // The folder form makes its own listing and must pick the same entry as the list form above.
    EXPECT_EQ(images.front(), repository::relink::find_repository_cover_for_video(lib.covers, "ab.mp4"));
    EXPECT_EQ(std::nullopt, repository::relink::find_repository_cover_for_video(lib.covers, "zz.mp4"));
    EXPECT_EQ(std::nullopt, repository::relink::find_repository_cover_for_video_in_paths({}, "ab.mp4"));
}

TEST(RelinkAssets, AFolderOrANamelessFileIsNeverACover)
{
    LibraryDirs lib;
    fs::create_directories(lib.covers / "clip.jpg");
    write_file(lib.covers / ".jpg", "x");
    EXPECT_TRUE(repository::relink::repository_image_paths(lib.covers).empty());
    // The full path, the relative path and the video's name all lead to the folder clip.jpg. A
    // check for mere existence would accept it, so each route has to ask for a regular file.
    EXPECT_EQ(std::nullopt,
              repository::relink::resolve_repository_cover_path((lib.covers / "clip.jpg").string(),
                                                                "封面图/clip.jpg",
                                                                std::nullopt,
                                                                lib.root,
                                                                lib.covers,
                                                                "clip.jpg"));
    EXPECT_FALSE(repository::relink::is_image_path(".jpg"));
    EXPECT_TRUE(repository::relink::is_image_path("a.WEBP"));
}

// An image is a name with a stem and one of the image extensions, in any letter case; folder listings
// ask the same of every entry's name.
TEST(RelinkAssets, ImagesAreKnownByTheirExtensionInAnyCase)
{
    // The extension is split off at the last dot, so "...jpg" has the stem ".." and counts, while
    // "h.jpg.txt" is a text file. "x.jpg/" ends in a separator, which leaves an empty last name.
    std::vector<std::pair<char const*, bool>> const rows = {
        {"a.jpg", true},      {"a.JPG", true},        {"b.Jpeg", true},  {"c.png", true},     {"d.webp", true},
        {"e.gif", false},     {".jpg", false},        {"f.", false},     {"g", false},        {"h.jpg.txt", false},
        {"...jpg", true},     {".i.png", true},       {"x/y/z.PNG", true}, {"x.jpg/", false}, {"..", false},
        {"j.jpgx", false},    {"封面.webp", true},    {"k.jp", false},
    };
    for (auto const& [name, image] : rows)
    {
        EXPECT_EQ(image, repository::relink::is_image_path(name)) << name;
    }
}

// Declared ahead because the next test needs it before its definition further down.
state::VideoItem record_of(std::string file_name, std::optional<std::string> path);

// The single lookup and the whole-library pass (which reads the folder once) must agree.
TEST(RelinkAssets, FirstFrameNamesAreTriedInOrder)
{
    struct Row
    {
        char const* name;
        std::vector<char const*> files; // a trailing "/" makes a folder
        char const* expected;
    };
    // An exact name with a 首帧 or frame suffix wins over a plain image of the same stem, and the
    // looser stem match steps in when no exact name fits. A folder that blocks a name does not end
    // the search: with "clip-首帧.jpg/" present, clip.png is still reached.
    std::vector<Row> const rows = {
        {"首帧 png before plain jpg", {"clip.jpg", "clip-首帧.png"}, "clip-首帧.png"},
        {"frame webp before plain jpeg", {"clip.jpeg", "clip-frame.webp"}, "clip-frame.webp"},
        {"stem match of a numbered first frame", {"clip-首帧-2.jpg"}, "clip-首帧-2.jpg"},
        {"an upper-case extension only by the stem match", {"clip-首帧.JPG"}, "clip-首帧.JPG"},
        {"a folder with a frame's name is skipped", {"clip-首帧.jpg/", "clip.png"}, "clip.png"},
        {"nothing", {"other.jpg"}, ""},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        LibraryDirs lib;
        for (std::string file : row.files)
        {
            if (file.ends_with('/'))
            {
                std::filesystem::create_directories(lib.frames / file);
            }
            else
            {
                write_file(lib.frames / file, "x");
            }
        }
        // Only the video's name matters to this lookup; /v/clip.mp4 does not exist.
        auto const found =
            repository::relink::find_repository_first_frame_for_video(lib.frames, "/v/clip.mp4");
        // A missing result is folded into "" so that the row which expects nothing can share this
        // comparison.
        EXPECT_EQ(std::string(row.expected), found ? found->filename().string() : std::string());

        // The pass needs a real video for its record. It is written only now because the single
        // lookup above does without it.
        write_file(lib.material / "clip.mp4", "v");
        auto state = state::AppState::reading_defaults();
        state.videos.push_back(record_of("clip.mp4", (lib.material / "clip.mp4").string()));
        repository::relink::normalize_repository_paths(state, lib.root);
        auto const& frame = state.videos[0].video_first_frame_path;
        EXPECT_EQ(std::string(row.expected),
                  frame ? std::filesystem::path(*frame).filename().string() : std::string());
    }
}

TEST(RelinkAssets, PackagedFilesSkipAddressesAndInlineData)
{
    LibraryDirs lib;
    write_file(lib.covers / "x.jpg", "x");
    // The end of this address matches an existing cover below the root, yet an address must not be
    // read as a local path.
    EXPECT_EQ(std::nullopt,
              repository::relink::existing_packaged_file_path(lib.root, "https://a/封面图/x.jpg"));
    EXPECT_EQ(std::nullopt,
              repository::relink::existing_packaged_file_path(lib.root, "data:image/png;base64,AA"));
    // The text resolves to the existing cover, but the ".." part is refused here too, as for
    // stored video paths.
    EXPECT_EQ(std::nullopt,
              repository::relink::existing_packaged_file_path(lib.root, "封面图/../封面图/x.jpg"));
    // Outer spaces, backslashes and a full path below the root all lead to the same file. The last
    // lookup in this test shows that a well-formed path still gives nothing when its file is
    // missing.
    EXPECT_EQ(lib.covers / "x.jpg",
              repository::relink::existing_packaged_file_path(lib.root, " 封面图/x.jpg "));
    EXPECT_EQ(lib.covers / "x.jpg",
              repository::relink::existing_packaged_file_path(lib.root, "封面图\\x.jpg"));
    EXPECT_EQ(lib.covers / "x.jpg",
              repository::relink::existing_packaged_file_path(lib.root, (lib.covers / "x.jpg").string()));
    EXPECT_EQ(std::nullopt, repository::relink::existing_packaged_file_path(lib.root, "封面图/y.jpg"));
}

TEST(RelinkAssets, SubtitlesTravelWithAPackagedVideoWhenThereAreAny)
{
    LibraryDirs lib;
    write_file(lib.material / "a.mp4", "v");
    // The packaged name differs from the source name on purpose: the subtitle must follow the
    // packaged video, so a.srt has to arrive as a-2.srt. The package folder does not exist yet, so
    // the copy has to create it.
    auto const packaged = lib.temp / "pkg" / "视频下载与文稿" / "a-2.mp4";
    // The result has two layers: the outer one tells success from failure, the inner one whether
    // there was a subtitle to copy. Having none is a success that holds nullopt, not an error.
    auto const none = repository::relink::copy_subtitle_sidecar_for_package(lib.material / "a.mp4", packaged);
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(std::nullopt, *none);

    write_file(lib.material / "a.srt", "1\n00:00:00,000 --> 00:00:01,000\n字幕\n");
    auto const copied =
        repository::relink::copy_subtitle_sidecar_for_package(lib.material / "a.mp4", packaged);
    ASSERT_TRUE(copied.has_value());
    EXPECT_EQ(lib.temp / "pkg" / "视频下载与文稿" / "a-2.srt", *copied);
    EXPECT_EQ("1\n00:00:00,000 --> 00:00:01,000\n字幕\n", read_file(**copied));
}

TEST(RelinkAssets, TranscriptBesideAVideo)
{
    LibraryDirs lib;
    auto const video = lib.material / "clip.mp4";
    // A file of only white space counts as having no text, so the search moves on to the next name
    // and finds the older transcript, which is returned trimmed.
    write_file(lib.material / "clip.txt", " \n\t ");
    write_file(lib.material / "clip-转写.txt", "  旧文稿 \n");
    EXPECT_EQ((repository::relink::SidecarText{"旧文稿", lib.material / "clip-转写.txt"}),
              repository::relink::transcript_text_from_sidecar(video));

    // These bytes are not valid UTF-8. Unlike a blank file, an unreadable one ends the search:
    // nothing is returned even though clip-转写.txt still holds good text.
    write_file(lib.material / "clip.txt", "\xff\xfe bad");
    EXPECT_EQ(std::nullopt, repository::relink::transcript_text_from_sidecar(video));

    // With usable text in both files, the plain name comes first.
    write_file(lib.material / "clip.txt", "新文稿");
    EXPECT_EQ((repository::relink::SidecarText{"新文稿", lib.material / "clip.txt"}),
              repository::relink::transcript_text_from_sidecar(video));
}

TEST(RelinkDatabaseRepair, SeveralFilesPauseNamingAndOneFileIsTaken)
{
    test_support::TempDir temp;
    test_support::FixedClock const clock(1'700'000'000);
    auto state = state::AppState::reading_defaults();
    // gone.mvlb is not created, so the recorded library file counts as missing and the repair has
    // work to do.
    state.active_library =
        state::ActiveLibrary{"库", temp.path().string(), (temp / "gone.mvlb").string(), "", false};
    // It starts as true so that the switch to a manual name is visible below.
    state.settings.active_movuna_file_auto_name_enabled = true;
    // a.mvlb is this library's file renamed: it holds the library's record.
    state::VideoItem kept;
    kept.id = uuid::new_v4();
    state.videos.push_back(kept);
    write_file(temp / "a.mvlb", R"({"videos":[{"id":")" + uuid::to_string(kept.id) + R"("}]})");
    write_file(temp / "b.movunadb", "{}");

    // With two candidates the repair does not guess. It keeps the recorded path, turns automatic
    // naming off, and tells the user through the status text and one warning.
    repository::state_library::repair_active_database_path_if_needed(state, clock);
    EXPECT_EQ((temp / "gone.mvlb").string(), state.active_library->database_path);
    EXPECT_FALSE(state.settings.active_movuna_file_auto_name_enabled);
    EXPECT_TRUE(state.settings.active_movuna_file_manual_name);
    EXPECT_EQ("当前 Movuna 文件已丢失，视频库内存在多个 Movuna 文件，请重新选择要打开的文件。",
              state.status_text);
    ASSERT_EQ(1U, state.runtime_logs.size());
    EXPECT_EQ("Movuna 文件路径需要重新选择", state.runtime_logs[0].title);
    EXPECT_EQ("warning", state.runtime_logs[0].level);
    EXPECT_EQ("当前记录的 Movuna 文件不存在，视频库目录内存在多个候选文件。", state.runtime_logs[0].message);
    // The detail lists the candidates one per line, a.mvlb before b.movunadb, so their order is
    // part of what is checked.
    EXPECT_EQ((temp / "a.mvlb").string() + "\n" + (temp / "b.movunadb").string(),
              state.runtime_logs[0].detail);

    // With one candidate left, the same call adopts it. The path is held in three places, the
    // active library, the settings and the recent list, and they must change together.
    fs::remove(temp / "b.movunadb");
    repository::state_library::repair_active_database_path_if_needed(state, clock);
    EXPECT_EQ((temp / "a.mvlb").string(), state.active_library->database_path);
    EXPECT_EQ((temp / "a.mvlb").string(), state.settings.active_repository_database_path);
    ASSERT_FALSE(state.recent_repositories.empty());
    EXPECT_EQ((temp / "a.mvlb").string(), state.recent_repositories.front().database_path);
}

// ---------------------------------------------------------------------------------------------------
// Repository path normalisation

state::VideoItem record_of(std::string file_name, std::optional<std::string> path)
{
    // Each call makes a new id, so two records with the same file name stay distinct. Passing
    // nullopt gives a record without a video path.
    state::VideoItem record;
    record.id = uuid::new_v4();
    record.file_name = std::move(file_name);
    record.downloaded_video_path = std::move(path);
    return record;
}

// This goes through the production lookup, so a key is found in either map.
std::optional<std::string> key(state::VideoItem const& record, std::string_view name)
{
    return repository::relink::video_extra_field(record, name);
}

// The map is read directly, so a blank value is returned as it is and a key held only in
// extra_fields reads as absent.
std::optional<std::string> task_key(state::DownloadTaskSnapshot const& task, std::string_view name)
{
    auto const it = task.custom_field_values.find(name);
    return it == task.custom_field_values.end() ? std::nullopt : std::optional<std::string>(it->second);
}

TEST(RepositoryPaths, ForeignPathIsFoundAgainThroughTheRelativeKey)
{
    LibraryDirs lib;
    // The content is five bytes long, which is where the size 5 and the text "5 B" below come
    // from.
    write_file(lib.material / "a.mp4", "video");
    auto state = state::AppState::reading_defaults();
    auto record = record_of("a.mp4", "C:\\Users\\x\\a.mp4");
    record.custom_field_values["__repositoryRelativeVideoPath"] = "视频下载与文稿\\a.mp4";
    record.custom_field_values["__repositoryOriginalVideoPath"] = "C:\\Users\\x\\a.mp4";
    // A marker left from an earlier run; it must go once the file is found again.
    record.custom_field_values["__localVideoMissing"] = "true";
    state.videos.push_back(record);

    repository::relink::normalize_repository_paths(state, lib.root);
    auto const& out = state.videos[0];
    EXPECT_EQ((lib.material / "a.mp4").string(), out.downloaded_video_path);
    EXPECT_EQ("repositoryAsset", key(out, "__repositoryMaterialMode"));
    // The original path is a record of where the video came from, so the new location does not
    // replace it. The relative key, by contrast, is rewritten with forward slashes.
    EXPECT_EQ("C:\\Users\\x\\a.mp4", key(out, "__repositoryOriginalVideoPath"));
    EXPECT_EQ("视频下载与文稿/a.mp4", key(out, "__repositoryRelativeVideoPath"));
    EXPECT_EQ(std::nullopt, key(out, "__localVideoMissing"));
    EXPECT_EQ(5, out.file_size_bytes);
    EXPECT_EQ("5 B", out.file_size_text);

    // A full copy is compared after a second run. The pass must settle at once: if it took its own
    // output for a new original path, for example, the two states would differ.
    auto const once = state;
    repository::relink::normalize_repository_paths(state, lib.root);
    EXPECT_EQ(once, state);
}

TEST(RepositoryPaths, OutsideFilesAreLinksAndTasksGetAMaterialName)
{
    LibraryDirs lib;
    // The folder lies beside the library root inside the temporary directory, so the file exists
    // but is not part of the library.
    auto const outside = lib.temp / "别处" / "b.mp4";
    write_file(outside, "v");
    auto state = state::AppState::reading_defaults();
    auto record = record_of("b.mp4", outside.string());
    // An outdated key: no b.mp4 lies in the material folder. For a record that links outside it
    // must be removed.
    record.custom_field_values["__repositoryRelativeVideoPath"] = "视频下载与文稿/b.mp4";
    state.videos.push_back(record);
    auto task = state::new_download_task();
    task.downloaded_video_path = outside.string();
    state.download_task_history.push_back(task);

    repository::relink::normalize_repository_paths(state, lib.root);
    EXPECT_EQ("externalLink", key(state.videos[0], "__repositoryMaterialMode"));
    EXPECT_EQ(std::nullopt, key(state.videos[0], "__repositoryRelativeVideoPath"));
    EXPECT_EQ(outside.string(), key(state.videos[0], "__repositoryOriginalVideoPath"));
    auto const& t = state.download_task_history[0];
    EXPECT_EQ("externalLink", task_key(t, "__repositoryMaterialMode"));
    // Tasks differ from records here. A task still gets a relative path, made from the material
    // folder's name and the file's own name, although no such file exists.
    EXPECT_EQ("视频下载与文稿/b.mp4", task_key(t, "__repositoryRelativeVideoPath"));
    EXPECT_EQ(outside.string(), task_key(t, "__repositoryOriginalVideoPath"));
}

TEST(RepositoryPaths, MissingFilesAreMarkedAndKeepTheirTexts)
{
    LibraryDirs lib;
    auto state = state::AppState::reading_defaults();
    // Neither the video nor its frame exists. The frame path is cleared, while the video path
    // stays so that the user can still see what is missing, and text already stored in the record
    // survives.
    auto record = record_of("gone.mp4", "/nowhere/gone.mp4");
    record.transcript_text = "文稿";
    record.video_first_frame_path = "/nowhere/gone-首帧.jpg";
    state.videos.push_back(record);
    auto task = state::new_download_task();
    task.downloaded_video_path = "/nowhere/gone.mp4";
    state.download_task_history.push_back(task);

    repository::relink::normalize_repository_paths(state, lib.root);
    auto const& out = state.videos[0];
    EXPECT_EQ("true", key(out, "__localVideoMissing"));
    EXPECT_EQ("missing", key(out, "__repositoryMaterialMode"));
    EXPECT_EQ("/nowhere/gone.mp4", out.downloaded_video_path);
    EXPECT_EQ("文稿", out.transcript_text);
    EXPECT_EQ(std::nullopt, out.video_first_frame_path);
    EXPECT_EQ("missing", task_key(state.download_task_history[0], "__repositoryMaterialMode"));
    EXPECT_EQ("/nowhere/gone.mp4", state.download_task_history[0].downloaded_video_path);
}

TEST(RepositoryPaths, TranscriptBesideTheVideoLoadsOnlyForAKnownLayout)
{
    for (bool const known : {true, false})
    {
        SCOPED_TRACE(known ? "known layout" : "unknown layout");
        LibraryDirs lib;
        write_file(lib.material / "c.mp4", "v");
        write_file(lib.material / "c.txt", "\n 旁边的文稿 \n");
        auto state = state::AppState::reading_defaults();
        auto record = record_of("c.mp4", (lib.material / "c.mp4").string());
        // A single space counts as blank, so the file beside the video may fill the text; the
        // space also lets the second round show that the value was left untouched.
        record.transcript_text = " ";
        if (!known)
        {
            // With an unknown storage schema the pass must not touch the transcript fields, since
            // it cannot know how they relate. Both the schema name and the OCR path have to come
            // through unchanged.
            record.custom_field_values["__transcriptStorageSchema"] = "futureV9";
            record.custom_field_values["__ocrTranscriptSrtPath"] = "/x.srt";
        }
        state.videos.push_back(record);
        repository::relink::normalize_repository_paths(state, lib.root);
        auto const& out = state.videos[0];
        if (known)
        {
            EXPECT_EQ("旁边的文稿", out.transcript_text);
            // The path is stored in the field and in the hidden key, and both must name the file
            // that the text was read from.
            EXPECT_EQ((lib.material / "c.txt").string(), out.transcript_path);
            EXPECT_EQ((lib.material / "c.txt").string(), key(out, "__transcriptTextPath"));
        }
        else
        {
            EXPECT_EQ(" ", out.transcript_text);
            EXPECT_EQ(std::nullopt, out.transcript_path);
            EXPECT_EQ("futureV9", key(out, "__transcriptStorageSchema"));
            EXPECT_EQ("/x.srt", key(out, "__ocrTranscriptSrtPath"));
        }
    }
}

TEST(RepositoryPaths, OcrSidecarsOfRecordsAndTasks)
{
    struct Row
    {
        char const* name;
        char const* sidecar;
        std::optional<std::string> ocr_before;
        std::optional<std::string> ocr_after;
        bool paths_set;
    };
    // The sidecar's trimmed text goes into the hidden key, while ocr_text takes it only when it
    // has none of its own. In the last row the key holds "字幕" and ocr_text stays "我自己的". A sidecar
    // of only white space sets neither the text nor the paths.
    std::vector<Row> const rows = {
        {"only white space changes nothing", " \n ", std::nullopt, std::nullopt, false},
        {"fills a blank OCR text", " 字幕 \n", std::nullopt, "字幕", true},
        {"keeps a different OCR text but sets the keys", "字幕", "我自己的", "我自己的", true},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        LibraryDirs lib;
        write_file(lib.material / "d.mp4", "v");
        write_file(lib.material / "d.ocr.txt", row.sidecar);
        auto state = state::AppState::reading_defaults();
        auto record = record_of("d.mp4", (lib.material / "d.mp4").string());
        record.ocr_text = row.ocr_before;
        state.videos.push_back(record);
        auto task = state::new_download_task();
        task.downloaded_video_path = (lib.material / "d.mp4").string();
        task.custom_field_values["__transcriptStorageSchema"] = "futureV9"; // keeps the mirror pass away
        state.download_task_history.push_back(task);
        auto plain_task = state::new_download_task();
        // This task has no video path, only the relative key, so the OCR file has to be found
        // through the video which that key names. It is pushed second and is therefore read at
        // index 1.
        plain_task.custom_field_values["__repositoryRelativeVideoPath"] = "视频下载与文稿/d.mp4";
        state.download_task_history.push_back(plain_task);

        repository::relink::normalize_repository_paths(state, lib.root);
        auto const& out = state.videos[0];
        EXPECT_EQ(row.ocr_after, out.ocr_text);
        auto const ocr_path = (lib.material / "d.ocr.txt").string();
        EXPECT_EQ(row.paths_set ? std::optional<std::string>(ocr_path) : std::nullopt,
                  out.ocr_transcript_path);
        EXPECT_EQ(row.paths_set ? std::optional<std::string>(ocr_path) : std::nullopt,
                  key(out, "__ocrSubtitleTextPath"));
        EXPECT_EQ(row.paths_set ? std::optional<std::string>("字幕") : std::nullopt,
                  key(out, "__ocrSubtitleText"));
        // A task takes the OCR file's path whatever it holds.
        EXPECT_EQ(ocr_path, task_key(state.download_task_history[1], "__ocrSubtitleTextPath"));
    }
}

TEST(RepositoryPaths, AFirstFrameThatIsTheCoverDoesNotCount)
{
    struct Row
    {
        char const* name;
        char const* cover_folder_frame;
        std::optional<std::string> expected_name;
    };
    // A null file name means that the cover folder holds only e.jpg. The second row adds an image
    // whose 首帧 suffix marks it as a frame even though it lies among the covers.
    std::vector<Row> const rows = {
        {"a plain cover is not a first frame", nullptr, std::nullopt},
        {"a 首帧 image in the cover folder is", "e-首帧.png", "e-首帧.png"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        LibraryDirs lib;
        write_file(lib.material / "e.mp4", "v");
        write_file(lib.covers / "e.jpg", "cover");
        if (row.cover_folder_frame != nullptr)
        {
            write_file(lib.covers / row.cover_folder_frame, "frame");
        }
        auto state = state::AppState::reading_defaults();
        auto record = record_of("e.mp4", (lib.material / "e.mp4").string());
        // Cover and first frame name the same file. The frame is then dropped and searched for
        // again, while the cover must stay as it is.
        record.post_cover_path = (lib.covers / "e.jpg").string();
        record.video_first_frame_path = (lib.covers / "e.jpg").string();
        state.videos.push_back(record);
        repository::relink::normalize_repository_paths(state, lib.root);
        auto const expected = row.expected_name
                                  ? std::optional<std::string>((lib.covers / *row.expected_name).string())
                                  : std::nullopt;
        EXPECT_EQ(expected, state.videos[0].video_first_frame_path);
        EXPECT_EQ((lib.covers / "e.jpg").string(), state.videos[0].post_cover_path);
    }
}

TEST(RepositoryPaths, ACoverFoundAgainKeepsTheOldPathAsItsAddress)
{
    LibraryDirs lib;
    write_file(lib.material / "f.mp4", "v");
    write_file(lib.covers / "f-cover.jpg", "c");
    auto state = state::AppState::reading_defaults();
    auto record = record_of("f.mp4", (lib.material / "f.mp4").string());
    // The old folder is gone, but an image with this name lies in the cover folder, so the path is
    // moved there.
    record.post_cover_path = "/old/place/f-cover.jpg";
    // The address is blank, so the old cover path is kept in it and is not lost when
    // post_cover_path is overwritten.
    record.post_cover_url = "";
    state.videos.push_back(record);
    repository::relink::normalize_repository_paths(state, lib.root);
    auto const& out = state.videos[0];
    EXPECT_EQ((lib.covers / "f-cover.jpg").string(), out.post_cover_path);
    EXPECT_EQ("/old/place/f-cover.jpg", out.post_cover_url);
    EXPECT_EQ("封面图/f-cover.jpg", key(out, "__repositoryRelativeCoverPath"));
    EXPECT_EQ("/old/place/f-cover.jpg", key(out, "__repositoryOriginalCoverPath"));
}

TEST(RepositoryPaths, TasksOfARecordMirrorItsTranscriptState)
{
    LibraryDirs lib;
    write_file(lib.material / "g.mp4", "v");
    auto state = state::AppState::reading_defaults();
    auto record = record_of("g.mp4", (lib.material / "g.mp4").string());
    record.transcript_text = "记录的文稿";
    // g.txt is not written, so the path that reaches the tasks comes from the record and not from
    // a file found on disk.
    record.transcript_path = (lib.material / "g.txt").string();
    record.custom_field_values["__transcriptSource"] = "manual";
    state.videos.push_back(record);
    // One task goes to the history and one to the deleted list, since both lists must be mirrored.
    for (int i = 0; i < 2; ++i)
    {
        auto task = state::new_download_task();
        task.downloaded_video_path = (lib.material / "g.mp4").string();
        task.transcript_text = "任务自己的";
        // The record has neither of these two values. Mirroring must therefore remove them from
        // the task as well as copy what is set, and it has to clear both maps, since each value
        // sits in a different one.
        task.custom_field_values["__transcriptRichHTML"] = "<p>旧</p>";
        task.extra_fields["__ocrTranscriptSrtPath"] = "/x.srt";
        (i == 0 ? state.download_task_history : state.deleted_task_history).push_back(task);
    }
    // A task and a record that both lack a path are added. Comparing two empty optionals gives
    // equal, so a match without a check for presence would copy "另一条" into this task.
    auto pathless = state::new_download_task();
    pathless.transcript_text = "无路径";
    state.download_task_history.push_back(pathless);
    auto pathless_record = record_of("h.mp4", std::nullopt);
    pathless_record.transcript_text = "另一条";
    state.videos.push_back(pathless_record);

    repository::relink::normalize_repository_paths(state, lib.root);
    for (auto const* task : {&state.download_task_history[0], &state.deleted_task_history[0]})
    {
        EXPECT_EQ("记录的文稿", task->transcript_text);
        EXPECT_EQ((lib.material / "g.txt").string(), task_key(*task, "__transcriptTextPath"));
        EXPECT_EQ("manual", task_key(*task, "__transcriptSource"));
        EXPECT_EQ(std::nullopt, task_key(*task, "__transcriptRichHTML"));
        EXPECT_EQ(0U, task->extra_fields.count("__ocrTranscriptSrtPath"));
    }
    // Tasks and records match by path only when both have one.
    EXPECT_EQ("无路径", state.download_task_history[1].transcript_text);
}

TEST(RepositoryPaths, ATaskWithAWebCoverTakesTheCoverNamedAfterItsVideo)
{
    LibraryDirs lib;
    write_file(lib.material / "k.mp4", "v");
    write_file(lib.covers / "k.jpg", "c");
    auto state = state::AppState::reading_defaults();
    auto task = state::new_download_task();
    task.downloaded_video_path = (lib.material / "k.mp4").string();
    // The address is on the web, so its name abc.jpeg says nothing about the library. The cover is
    // found by the video's stem: k.mp4 leads to k.jpg.
    task.post_cover_url = "https://cdn.example.com/p/abc.jpeg";
    state.download_task_history.push_back(task);
    repository::relink::normalize_repository_paths(state, lib.root);
    auto const& t = state.download_task_history[0];
    EXPECT_EQ((lib.covers / "k.jpg").string(), t.post_cover_path);
    // The local file replaces the web address, and the original-path key also gets the local path,
    // so the web address is no longer held in these fields.
    EXPECT_EQ((lib.covers / "k.jpg").string(), t.post_cover_url);
    EXPECT_EQ("封面图/k.jpg", task_key(t, "__repositoryRelativeCoverPath"));
    EXPECT_EQ((lib.covers / "k.jpg").string(), task_key(t, "__repositoryOriginalCoverPath"));
}

// Both videos derive the same sidecar names, m.txt and m.ocr.txt, from their stem. A file that
// another record already names as its own must not be taken.
TEST(RepositoryPaths, SameStemVideosDoNotShareATranscriptFile)
{
    LibraryDirs lib;
    write_file(lib.material / "m.mp4", "v1");
    write_file(lib.material / "m.mov", "v2");
    write_file(lib.material / "m.txt", "属于 mp4 的文稿");
    write_file(lib.material / "m.ocr.txt", "属于 mp4 的字幕");
    auto state = state::AppState::reading_defaults();
    auto mov = record_of("m.mov", (lib.material / "m.mov").string());
    // The record without claims comes first in the list. The pass must therefore know the claims
    // of later records before it fills this one, or m.mov would take the texts.
    state.videos.push_back(mov);
    auto mp4 = record_of("m.mp4", (lib.material / "m.mp4").string());
    mp4.transcript_path = (lib.material / "m.txt").string();
    mp4.ocr_transcript_path = (lib.material / "m.ocr.txt").string();
    state.videos.push_back(mp4);

    repository::relink::normalize_repository_paths(state, lib.root);
    EXPECT_EQ(std::nullopt, state.videos[0].transcript_text);
    EXPECT_EQ(std::nullopt, state.videos[0].ocr_text);
    EXPECT_EQ(std::nullopt, state.videos[0].transcript_path);
    // The owner had only the paths; its texts are loaded from the files during the pass.
    EXPECT_EQ("属于 mp4 的文稿", state.videos[1].transcript_text);
    EXPECT_EQ("属于 mp4 的字幕", state.videos[1].ocr_text);
}

} // namespace
