#include "state/same_stem_srt.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.hpp"

namespace
{

namespace fs = std::filesystem;
using test_support::TempDir;

void write_file(fs::path const& path, std::string const& content)
{
    std::ofstream out(path, std::ios::binary);
    out << content;
}

TEST(SameStemSrt, RefusesWhatIsNotAPlainFileWithinBounds)
{
    TempDir folder;
    fs::create_directories(folder.path() / "sub.srt");
    write_file(folder.path() / "bad.srt", std::string("\xff\xfe", 2));
    write_file(folder.path() / "big.srt", "");
    fs::resize_file(folder.path() / "big.srt", state::SrtReadLimitBytes + 1);

    auto const path = state::secure_same_stem_srt_path(folder.path() / "sub.mp4");
    ASSERT_FALSE(path);
    EXPECT_EQ("同名 SRT 字幕必须是普通文件，不能是符号链接", path.error().message);
    auto const no_folder = state::secure_same_stem_srt_path("clip.mp4");
    ASSERT_FALSE(no_folder);
    EXPECT_EQ("无法确定视频所在目录", no_folder.error().message);

    auto const bad = state::read_srt_text_bounded(folder.path() / "bad.srt");
    ASSERT_FALSE(bad);
    EXPECT_EQ(0U, bad.error().message.rfind("无法读取 SRT 字幕：", 0));
    auto const big = state::read_srt_text_bounded(folder.path() / "big.srt");
    ASSERT_FALSE(big);
    EXPECT_EQ(0U, big.error().message.rfind("SRT 字幕超过安全读取上限（", 0));
}

} // namespace
