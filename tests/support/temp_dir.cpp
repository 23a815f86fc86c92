/*
 * Makes a unique folder for each TempDir object and clears it in the destructor, where file errors
 * are passed as codes so that none is thrown. The free functions read, write and list files by
 * path, inside such a folder or elsewhere.
 */
#include "support/temp_dir.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace test_support
{

TempDir::TempDir()
{
    // A writable array, because mkdtemp replaces the six X characters in place; path_ is taken
    // from it afterwards.
    char pattern[] = "/tmp/movuna-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
    {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempDir::~TempDir()
{
    std::error_code error;
    // Tests may leave read-only folders behind; make them writable so that removal cannot fail.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, error);
         !error && it != std::filesystem::recursive_directory_iterator();
         it.increment(error))
    {
        // permissions follows links, so a linked folder is skipped to leave its target, perhaps
        // outside the tree, unchanged.
        if (it->is_directory(error) && !it->is_symlink(error))
        {
            std::filesystem::permissions(
                it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, error);
        }
    }
    std::filesystem::remove_all(path_, error);
}

std::string read_file(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(std::filesystem::path const& path, std::string_view content)
{
    // A bare file name such as a.txt has an empty parent, which create_directories cannot make.
    if (path.has_parent_path())
    {
        std::filesystem::create_directories(path.parent_path());
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::vector<std::string> entry_names(std::filesystem::path const& folder)
{
    std::vector<std::string> names;
    for (auto const& entry : std::filesystem::directory_iterator(folder))
    {
        names.push_back(entry.path().filename().string());
    }
    // directory_iterator gives no fixed order.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace test_support
