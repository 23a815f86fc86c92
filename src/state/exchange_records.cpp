#include "state/exchange_records.hpp"

#include "state/path_mapper.hpp"
#include "state/text.hpp"

namespace state
{

MovunaOpenContext invalid_open_context()
{
    MovunaOpenContext out;
    out.suggested_mode = "invalid";
    out.message = "请选择 .mvlb 或 .movunadb 文件";
    return out;
}

OpenSuggestion suggest_open_mode(OpenContextFacts const& facts)
{
    if (facts.recovered_from_last_good)
    {
        return {"recoveredLastGoodReadOnly",
                "主 .mvlb 文件已损坏，当前从 last-good 备份只读恢复（" + facts.recovery_path +
                    "）。原文件未被覆盖；请核对数据后另存为新的 .mvlb 文件。"};
    }
    if (facts.is_v21_candidate)
    {
        return {"v21CandidateReadOnly",
                "这是 .mvlb v2.1 candidate。当前只允许独立只读查看，不能转为视频库、原位保存或另存，以免未知字段丢失。"};
    }
    OpenSuggestion out;
    out.suggested_mode =
        facts.missing_video_count == 0 || facts.is_inside_known_repository ? "repository" : "standaloneNeedsChoice";
    if (facts.is_inside_known_repository)
    {
        out.message = "这个 Movuna 文件位于标准或已知视频库中，可直接按视频库模式打开。";
    }
    else if (facts.missing_video_count > 0)
    {
        out.message = "这是一个独立 Movuna 文件，共 " + std::to_string(facts.total_count) + " 条记录，已链接 " +
                      std::to_string(facts.linked_video_count) + " 条，缺失视频 " +
                      std::to_string(facts.missing_video_count) + " 条。";
    }
    else
    {
        out.message = "全部本地视频均可用，可将所在文件夹直接配置为可编辑视频库。";
    }
    return out;
}

bool is_inside_known_repository(std::optional<ActiveLibrary> const& active,
                                std::vector<RecentRepository> const& recent,
                                std::string_view folder,
                                std::string_view path,
                                bool folder_is_standard_root)
{
    if (folder_is_standard_root)
    {
        return true;
    }
    auto const folder_key = path_mapper::normalize_compare_text(folder);
    auto const path_key = path_mapper::normalize_compare_text(path);
    auto const matches = [&](std::string_view root, std::string_view database)
    {
        return path_mapper::normalize_compare_text(root) == folder_key ||
               path_mapper::normalize_compare_text(database) == path_key;
    };
    if (active && matches(active->root_path, active->database_path))
    {
        return true;
    }
    for (auto const& entry : recent)
    {
        if (matches(entry.root_path, entry.database_path))
        {
            return true;
        }
    }
    return false;
}

std::string open_context_database_name(std::string_view package_database_name,
                                       std::optional<std::string> const& file_stem)
{
    if (!is_blank(package_database_name))
    {
        return std::string(package_database_name);
    }
    if (file_stem && !file_stem->empty())
    {
        return *file_stem;
    }
    return "Movuna文件";
}

} // namespace state
