/*
 * Builds a throwaway library on disk, a state store and an OCR host that share one temporary
 * folder and one fixed clock. A test calls seed first, since it sets the task_id that the save
 * hook and saved_task match on, and then runs OCR code with host. Results come back in two ways:
 * the final state is read from state.json on disk, and the sequence of saved progress and messages
 * is in writes, which the store's after_save hook fills.
 */
#pragma once

// The library most OCR tests start from: an open library with one record whose video lies inside the
// library root, a queued OCR task for it, a state store that records every save of that task's progress
// and message, and an OcrHost with the real ffmpeg, ffprobe and tesseract.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ocr/host.hpp"
#include "ocr/ocr.hpp"
#include "ocr/worker.hpp"
#include "state/state_store.hpp"
#include "support/fixed_clock.hpp"
#include "support/subtitle_clip.hpp"
#include "support/temp_dir.hpp"

namespace ocr_test
{

namespace fs = std::filesystem;

class OcrFixture : public ::testing::Test
{
  protected:
    OcrFixture()
    {
        fs::create_directories(dir / "data");
        fs::create_directories(root());
        fs::create_directories(dir / "tmp");
        test_support::write_file(root() / "lib.mvlb", "{}");
        state_store::Services services;
        services.resolve_user_data_root = [this]() -> Result<fs::path> { return dir / "data"; };
        // Adds an entry only for the seeded task, with -1 for absent progress and empty text for
        // an absent message: progress 0.5 without a message gives 0.5 and "".
        services.after_save = [this](state::AppState const& saved)
        {
            for (auto const& task : saved.download_task_history)
            {
                if (task.id == task_id)
                {
                    // Stays locked while on_save runs, so on_save must not lock writes_mutex or
                    // call save(): std::mutex is not recursive.
                    std::scoped_lock lock(writes_mutex);
                    writes.emplace_back(task.progress.value_or(-1), task.message.value_or(""));
                    if (on_save)
                    {
                        on_save(task);
                    }
                }
            }
        };
        services.clock = &clock;
        // The services are moved away here, so the hooks and the clock have to be set above.
        store = std::make_unique<state_store::StateStore>(std::move(services));
        host.store = store.get();
        host.backend = holder;
        host.clock = &clock;
        host.update.store = store.get();
        host.update.clock = &clock;
        host.update.refresh_ocr_batch_summary = ocr::refresh_ocr_batch_summary;
        host.find_ffmpeg = [](state::AppSettings const&) { return std::optional<fs::path>("/usr/bin/ffmpeg"); };
        host.find_ffprobe = [](state::AppSettings const&) { return std::optional<fs::path>("/usr/bin/ffprobe"); };
        host.find_tesseract = [](state::AppSettings const&) { return std::optional<fs::path>("/usr/bin/tesseract"); };
        host.temp_folder = dir / "tmp";
    }

    [[nodiscard]] fs::path root() const { return dir / "library"; }

    // A record of `video` (inside the root) and its queued OCR task, saved.
    void seed(fs::path const& video, std::optional<std::int64_t> duration = std::nullopt)
    {
        state::AppState state = state::AppState::defaults(clock);
        state.active_library = state::ActiveLibrary{"lib", root().string(), (root() / "lib.mvlb").string(), "已打开", false};
        state::VideoItem record;
        record.id = video_id;
        record.downloaded_video_path = video.string();
        record.duration_seconds = duration;
        record.sequence_date = "20240101";
        state.videos.push_back(record);
        auto queued = ocr::queue_ocr_task_for_video(state, *state.active_library, record, true, clock);
        ASSERT_TRUE(queued && queued.value()) << (queued ? "" : queued.error().message);
        task_id = state.download_task_history.front().id;
        save(state);
    }

    void save(state::AppState state)
    {
        auto guard = holder.lock_state();
        ASSERT_TRUE(guard);
        ASSERT_TRUE(store->save_library_and_state(state));
        // Locked only after the save, because the after_save hook takes the same mutex. Clearing
        // drops what this save recorded, so a test sees later saves only.
        std::scoped_lock lock(writes_mutex);
        writes.clear();
    }

    // Reads the file, not the store's memory, so it shows what was really persisted. A failed read
    // fails the test but still returns an empty state.
    [[nodiscard]] state::AppState saved() const
    {
        auto read = state_store::read_state_file(dir / "data" / "state.json");
        EXPECT_TRUE(read) << (read ? "" : read.error().message);
        return read ? read.value() : state::AppState{};
    }

    [[nodiscard]] state::DownloadTaskSnapshot saved_task() const
    {
        // The loop binds to a data member of the returned temporary, which keeps the whole state
        // alive until the loop ends.
        for (auto const& task : saved().download_task_history)
        {
            if (task.id == task_id)
            {
                return task;
            }
        }
        ADD_FAILURE() << "task gone";
        return {};
    }

    [[nodiscard]] state::VideoItem saved_video() const
    {
        auto const state = saved();
        return state.videos.empty() ? state::VideoItem{} : state.videos.front();
    }

    [[nodiscard]] bool temp_folders_left() const
    {
        // An iterator unequal to the end one means at least one entry, plain files included.
        return fs::directory_iterator(dir / "tmp") != fs::directory_iterator();
    }

    // Declared first and so destroyed last: the folder outlives the store and host that work in
    // it.
    test_support::TempDir dir;
    test_support::FixedClock clock{1'700'000'000};
    movuna_backend::MovunaBackend holder;
    std::unique_ptr<state_store::StateStore> store;
    ocr::OcrHost host;
    uuid::Uuid video_id = uuid::new_v4();
    uuid::Uuid task_id;
    std::mutex writes_mutex;
    std::vector<std::pair<double, std::string>> writes;
    std::function<void(state::DownloadTaskSnapshot const&)> on_save;
};

} // namespace ocr_test
