// embed_assets: turns the front end's build output into the program's asset table.
//
//   embed_assets --input DIR --output-cpp FILE --output-hpp FILE --function ns::name [--depfile FILE]
//
// Every regular file under DIR becomes one row keyed by its path ("/index.html", "/assets/x.js"),
// stored as one brotli stream; the rows are laid out in a perfect hash. The pages' content-security
// hashes are the SHA-256 digests of the folder's module scripts (.js, .mjs), in key order. The output
// files are rewritten only when their content changes, so an unchanged front end recompiles nothing.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "app_context/perfect_hash.hpp"

namespace fs = std::filesystem;

namespace
{

struct Options
{
    fs::path input;
    fs::path output_cpp;
    fs::path output_hpp;
    std::string function;
    fs::path depfile;
};

struct Row
{
    std::string key;
    fs::path file;
    std::string content;
    std::string stored;
};

[[noreturn]] void fail(std::string const& message)
{
    std::cerr << "embed_assets: " << message << '\n';
    std::exit(1);
}

Options parse_options(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i)
    {
        std::string_view const flag = argv[i];
        if (i + 1 >= argc)
        {
            fail("missing value after " + std::string(flag));
        }
        std::string const value = argv[++i];
        if (flag == "--input")
        {
            options.input = value;
        }
        else if (flag == "--output-cpp")
        {
            options.output_cpp = value;
        }
        else if (flag == "--output-hpp")
        {
            options.output_hpp = value;
        }
        else if (flag == "--function")
        {
            options.function = value;
        }
        else if (flag == "--depfile")
        {
            options.depfile = value;
        }
        else
        {
            fail("unknown option " + std::string(flag));
        }
    }
    if (options.input.empty() || options.output_cpp.empty() || options.output_hpp.empty() ||
        options.function.empty())
    {
        fail("usage: embed_assets --input DIR --output-cpp FILE --output-hpp FILE --function ns::name "
             "[--depfile FILE]");
    }
    return options;
}

std::string read_file(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
    {
        fail("cannot read " + path.string());
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_if_changed(fs::path const& path, std::string const& text)
{
    std::error_code ec;
    if (fs::exists(path, ec))
    {
        std::ifstream in(path, std::ios::binary);
        std::string const old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (old == text)
        {
            return;
        }
    }
    fs::create_directories(path.parent_path(), ec);
    fs::path const temp = path.string() + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush())
        {
            fail("cannot write " + temp.string());
        }
    }
    fs::rename(temp, path, ec);
    if (ec)
    {
        fail("cannot replace " + path.string() + ": " + ec.message());
    }
}

std::string compress(std::string const& content)
{
    std::string out(BrotliEncoderMaxCompressedSize(content.size()) + 16, '\0');
    std::size_t out_size = out.size();
    if (BrotliEncoderCompress(BROTLI_MAX_QUALITY,
                              BROTLI_DEFAULT_WINDOW,
                              BROTLI_MODE_GENERIC,
                              content.size(),
                              reinterpret_cast<std::uint8_t const*>(content.data()),
                              &out_size,
                              reinterpret_cast<std::uint8_t*>(out.data())) == BROTLI_FALSE)
    {
        fail("brotli compression failed");
    }
    out.resize(out_size);
    return out;
}

std::string sha256_source(std::string const& content)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<unsigned char const*>(content.data()), content.size(), digest);
    unsigned char base64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
    int const length = EVP_EncodeBlock(base64, digest, SHA256_DIGEST_LENGTH);
    return "'sha256-" + std::string(reinterpret_cast<char const*>(base64), static_cast<std::size_t>(length)) +
           "'";
}

// A C++ string literal for arbitrary bytes. Octal escapes always take three digits, so a digit that
// follows one can never be read as part of it.
std::string byte_literal(std::string_view bytes)
{
    std::string out = "\n        \"";
    std::size_t line = 0;
    for (char const c : bytes)
    {
        auto const b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\' && b != '?')
        {
            out.push_back(static_cast<char>(b));
            line += 1;
        }
        else
        {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\%03o", b);
            out += escaped;
            line += 4;
        }
        if (line >= 100)
        {
            out += "\"\n        \"";
            line = 0;
        }
    }
    out += "\"";
    return out;
}

std::string text_literal(std::string_view text)
{
    std::string out = "\"";
    for (char const c : text)
    {
        if (c == '"' || c == '\\')
        {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    out += "\"";
    return out;
}

// "a::b::name" -> namespace "a::b" and function "name".
std::pair<std::string, std::string> split_function(std::string const& qualified)
{
    std::size_t const at = qualified.rfind("::");
    if (at == std::string::npos)
    {
        return {"", qualified};
    }
    return {qualified.substr(0, at), qualified.substr(at + 2)};
}

std::string escape_depfile_path(std::string const& path)
{
    std::string out;
    for (char const c : path)
    {
        if (c == ' ' || c == '#' || c == '\\')
        {
            out.push_back('\\');
        }
        if (c == '$')
        {
            out.push_back('$');
        }
        out.push_back(c);
    }
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    Options const options = parse_options(argc, argv);
    if (!fs::is_directory(options.input))
    {
        fail("not a folder: " + options.input.string());
    }

    std::vector<Row> rows;
    for (auto const& item : fs::recursive_directory_iterator(options.input))
    {
        if (!item.is_regular_file())
        {
            continue;
        }
        Row row;
        row.file = item.path();
        row.key = "/" + fs::relative(item.path(), options.input).generic_string();
        rows.push_back(std::move(row));
    }
    std::sort(rows.begin(), rows.end(), [](Row const& l, Row const& r) { return l.key < r.key; });
    // Every path that names no file is answered with the page, so a folder without it is no front end.
    if (std::none_of(rows.begin(), rows.end(), [](Row const& r) { return r.key == "/index.html"; }))
    {
        fail("no index.html in " + options.input.string());
    }

    std::vector<std::string> script_hashes;
    for (Row& row : rows)
    {
        row.content = read_file(row.file);
        row.stored = compress(row.content);
        if (row.key.ends_with(".js") || row.key.ends_with(".mjs"))
        {
            script_hashes.push_back(sha256_source(row.content));
        }
    }

    std::vector<std::string_view> keys;
    keys.reserve(rows.size());
    for (Row const& row : rows)
    {
        keys.push_back(row.key);
    }
    auto const layout = app_context::perfect_hash::build_layout(keys);
    if (!layout)
    {
        fail("duplicate keys in " + options.input.string());
    }

    auto const [name_space, function] = split_function(options.function);
    std::string const header_name = options.output_hpp.filename().string();

    std::ostringstream hpp;
    hpp << "#pragma once\n\n// Generated by embed_assets. Do not edit.\n\n"
        << "#include \"app_context/asset_table.hpp\"\n\n";
    if (!name_space.empty())
    {
        hpp << "namespace " << name_space << "\n{\n\n";
    }
    hpp << "// The embedded front end of " << options.input.filename().string() << ".\n"
        << "[[nodiscard]] app_context::asset_table::FrontEndAssetTable " << function << "() noexcept;\n";
    if (!name_space.empty())
    {
        hpp << "\n} // namespace " << name_space << "\n";
    }

    std::ostringstream cpp;
    cpp << "// Generated by embed_assets. Do not edit.\n\n#include \"" << header_name << "\"\n\n"
        << "namespace\n{\n\nusing namespace app_context::asset_table;\nusing app_context::perfect_hash::"
           "Displacement;\n\n";
    for (std::size_t r = 0; r < layout->order.size(); ++r)
    {
        Row const& row = rows[layout->order[r]];
        cpp << "// " << row.key << ": " << row.content.size() << " bytes, stored " << row.stored.size()
            << "\n"
            << "constexpr unsigned char Row" << r << "[] =" << byte_literal(row.stored) << ";\n\n";
    }
    cpp << "constexpr std::uint64_t Seed = " << layout->seed << "U;\n\n";
    if (!layout->order.empty())
    {
        cpp << "constexpr Displacement Displacements[] = {\n";
        for (auto const& d : layout->displacements)
        {
            cpp << "    {" << d.d1 << "U, " << d.d2 << "U},\n";
        }
        cpp << "};\n\nconstexpr AssetEntry Rows[] = {\n";
        for (std::size_t r = 0; r < layout->order.size(); ++r)
        {
            cpp << "    {" << text_literal(rows[layout->order[r]].key) << ", {Row" << r << ", sizeof(Row" << r
                << ") - 1}},\n";
        }
        cpp << "};\n\n";
    }
    if (!script_hashes.empty())
    {
        cpp << "constexpr ContentSecurityHash AllPageHashes[] = {\n";
        for (std::string const& source : script_hashes)
        {
            cpp << "    {HashKind::Script, " << text_literal(source) << "},\n";
        }
        cpp << "};\n\n";
    }
    cpp << "} // namespace\n\n";
    if (!name_space.empty())
    {
        cpp << "namespace " << name_space << "\n{\n\n";
    }
    cpp << "app_context::asset_table::FrontEndAssetTable " << function << "() noexcept\n{\n"
        << "    app_context::asset_table::FrontEndAssetTable table;\n"
        << "    table.entries.seed = Seed;\n";
    if (!layout->order.empty())
    {
        cpp << "    table.entries.displacements = Displacements;\n    table.entries.rows = Rows;\n";
    }
    if (!script_hashes.empty())
    {
        cpp << "    table.all_page_hashes = AllPageHashes;\n";
    }
    cpp << "    // No page has hashes of its own.\n    return table;\n}\n";
    if (!name_space.empty())
    {
        cpp << "\n} // namespace " << name_space << "\n";
    }

    write_if_changed(options.output_hpp, hpp.str());
    write_if_changed(options.output_cpp, cpp.str());

    if (!options.depfile.empty())
    {
        std::string dep = escape_depfile_path(fs::absolute(options.output_cpp).string()) + ":";
        for (Row const& row : rows)
        {
            dep += " \\\n  " + escape_depfile_path(fs::absolute(row.file).string());
        }
        dep += "\n";
        write_if_changed(options.depfile, dep);
    }
    return 0;
}
