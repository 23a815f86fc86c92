#include "runtime/updater.hpp"

#include <gtest/gtest.h>

#include "support/fixed_clock.hpp"
#include "support/temp_dir.hpp"

namespace
{

namespace fs = std::filesystem;

app_context::package_information::SemanticVersion version(std::string_view text)
{
    auto parsed = app_context::package_information::parse_semantic_version(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? parsed.value() : app_context::package_information::SemanticVersion{};
}

TEST(UpdaterVersionOrder, PrecedenceThenBuildMetadata)
{
    struct Row
    {
        std::string_view lower;
        std::string_view higher;
    };
    Row const rows[] = {
        {"1.2.3", "1.2.4"},
        {"1.2.3-beta", "1.2.3"},
        {"1.9.0", "1.10.0"},
        {"1.0.0-alpha", "1.0.0-alpha.1"},
        {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
        {"1.0.0-beta.2", "1.0.0-beta.11"},
        {"1.0.0-rc.1", "1.0.0"},
        {"1.2.3", "1.2.3+1"},
        {"1.2.3+2", "1.2.3+10"},
        {"1.2.3+2", "1.2.3+a"},
        {"1.2.3+1", "1.2.3+1.0"},
        {"1.2.3+1", "1.2.3+01"},
        {"1.2.3+99999999999999999999", "1.2.3+100000000000000000000"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(std::string(row.lower) + " < " + std::string(row.higher));
        EXPECT_EQ(std::strong_ordering::less,
                  updater::compare_versions(version(row.lower), version(row.higher)));
        EXPECT_EQ(std::strong_ordering::greater,
                  updater::compare_versions(version(row.higher), version(row.lower)));
    }
    EXPECT_EQ(std::strong_ordering::equal, updater::compare_versions(version("2.0.0+7"), version("2.0.0+7")));
}

// An update state part-way through an update, as the last run left it.
state::AppState in_phase(std::string phase)
{
    state::AppState state = state::AppState::defaults(test_support::FixedClock());
    state.update_phase = std::move(phase);
    state.update_status = "正在下载 Movuna 1.5.0…";
    state.status_text = "正在下载";
    state.latest_version = " 1.5.0 ";
    state.update_release_notes = "修复若干问题";
    state.update_error = "上一次的错误";
    state.update_progress = 0.4;
    state.update_downloaded_bytes = 4096;
    state.update_total_bytes = 10240;
    state.update_can_install = true;
    state.update_target_build_number = 42;
    state.update_previous_version = "1.4.0";
    state.update_skipped_version = "1.3.0";
    return state;
}

// `before` with the final status written over its update fields.
state::AppState settled(state::AppState before, std::string status, std::string error)
{
    before.update_phase = "idle";
    before.update_can_install = false;
    before.update_total_bytes = std::nullopt;
    before.latest_version.clear();
    before.update_release_notes.clear();
    before.update_progress = 0.0;
    before.update_downloaded_bytes = 0;
    before.update_target_build_number = 0;
    before.update_previous_version.clear();
    before.update_status = status;
    before.update_error = std::move(error);
    before.status_text = std::move(status);
    return before;
}

TEST(UpdaterStartup, SettlesEveryUnfinishedStatusAndLeavesTheOthers)
{
    std::string const unfinished = "上次更新未完成，请重新检查更新";
    std::string const installed = "更新已安装并完成重启，可再次检查更新";
    std::string const not_installed = "上次安装未完成，当前旧版本仍可使用，请重新检查更新";
    std::string const not_installed_error = "安装或重启未完成，当前旧版本和用户数据保持不变";
    struct Row
    {
        std::string name;
        state::AppState before;
        updater::RunningBuild running;
        std::optional<std::pair<std::string, std::string>> final_status; // status, error; none: unchanged
    };
    auto installing = [](std::string latest, std::uint64_t target)
    {
        state::AppState state = in_phase("installing");
        state.latest_version = std::move(latest);
        state.update_target_build_number = target;
        return state;
    };
    std::vector<Row> const rows{
        {"downloading", in_phase("downloading"), {"1.5.0", 42}, std::pair{unfinished, std::string()}},
        {"downloaded", in_phase("downloaded"), {"1.5.0", 42}, std::pair{unfinished, std::string()}},
        {"verified", in_phase("verified"), {"1.5.0", 42}, std::pair{unfinished, std::string()}},
        {"preparing", in_phase("preparing"), {"1.5.0", 42}, std::pair{unfinished, std::string()}},
        {"installing, offered release running",
         in_phase("installing"),
         {"1.5.0", 42},
         std::pair{installed, std::string()}},
        {"installing, newer release running",
         in_phase("installing"),
         {"1.6.0", 50},
         std::pair{installed, std::string()}},
        {"installing, old version still running",
         in_phase("installing"),
         {"1.4.0", 42},
         std::pair{not_installed, not_installed_error}},
        {"installing, old build still running",
         in_phase("installing"),
         {"1.5.0", 41},
         std::pair{not_installed, not_installed_error}},
        {"installing without a target build",
         installing("1.5.0", 0),
         {"1.5.0", 42},
         std::pair{not_installed, not_installed_error}},
        {"installing, offered version unreadable",
         installing("v1.5", 42),
         {"1.5.0", 42},
         std::pair{not_installed, not_installed_error}},
        {"installing, running version unreadable",
         in_phase("installing"),
         {"dev", 42},
         std::pair{not_installed, not_installed_error}},
        {"Installing in capitals", in_phase("Installing"), {"1.5.0", 42}, std::nullopt},
        {"idle", in_phase("idle"), {"1.5.0", 42}, std::nullopt},
        {"checking", in_phase("checking"), {"1.5.0", 42}, std::nullopt},
        {"retrying", in_phase("retrying"), {"1.5.0", 42}, std::nullopt},
        {"available", in_phase("available"), {"1.5.0", 42}, std::nullopt},
        {"interrupted", in_phase("interrupted"), {"1.5.0", 42}, std::nullopt},
        {"failed", in_phase("failed"), {"1.5.0", 42}, std::nullopt},
        {"cancelled", in_phase("cancelled"), {"1.5.0", 42}, std::nullopt},
        {"skipped", in_phase("skipped"), {"1.5.0", 42}, std::nullopt},
        {"noUpdate", in_phase("noUpdate"), {"1.5.0", 42}, std::nullopt},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        state::AppState after = row.before;
        bool const changed = updater::settle_interrupted_update(after, row.running);
        EXPECT_EQ(row.final_status.has_value(), changed);
        state::AppState const expected =
            row.final_status ? settled(row.before, row.final_status->first, row.final_status->second)
                             : row.before;
        EXPECT_EQ(state::app_state_file_text(expected), state::app_state_file_text(after));
    }
}

class UpdaterStartupStore : public ::testing::Test
{
  protected:
    UpdaterStartupStore()
    {
        state_store::Services services;
        services.resolve_user_data_root = [this]() -> Result<fs::path> { return dir.path(); };
        services.after_save = [this](state::AppState const&) { ++saves; };
        store = std::make_unique<state_store::StateStore>(std::move(services));
    }

    void save(state::AppState const& state)
    {
        auto guard = holder.lock_state();
        ASSERT_TRUE(guard);
        ASSERT_TRUE(store->save_state(state));
        saves = 0;
    }

    test_support::TempDir dir;
    movuna_backend::MovunaBackend holder;
    std::unique_ptr<state_store::StateStore> store;
    int saves = 0;
};

TEST_F(UpdaterStartupStore, SavesTheSettledStatusAndNothingWhenThereIsNothingToSettle)
{
    save(in_phase("failed"));
    ASSERT_TRUE(updater::normalize_app_update_state_on_startup(holder, *store, {"1.5.0", 42}));
    EXPECT_EQ(0, saves);

    save(in_phase("downloading"));
    auto settled_now = updater::normalize_app_update_state_on_startup(holder, *store, {"1.5.0", 42});
    ASSERT_TRUE(settled_now) << settled_now.error().message;
    EXPECT_EQ(1, saves);
    auto read = state_store::read_state_file(dir / "state.json");
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ("idle", read.value().update_phase);
    EXPECT_EQ("上次更新未完成，请重新检查更新", read.value().update_status);
    EXPECT_EQ("上次更新未完成，请重新检查更新", read.value().status_text);
}

TEST_F(UpdaterStartupStore, BrokenStateLockChangesNothing)
{
    save(in_phase("installing"));
    {
        auto guard = holder.lock_state();
        ASSERT_TRUE(guard);
        guard.value().mark_broken();
    }
    auto result = updater::normalize_app_update_state_on_startup(holder, *store, {"1.5.0", 42});
    ASSERT_FALSE(result);
    EXPECT_EQ("更新状态锁已损坏", result.error().message);
    EXPECT_EQ(0, saves);
    auto read = state_store::read_state_file(dir / "state.json");
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ("installing", read.value().update_phase);
}

} // namespace
