/*
 * Follows attachment lists from their stored string to the files on disk: entries are normalised
 * and parsed, lists are merged between records and their tasks, and files are resolved, named,
 * copied, imported and packaged. The list tests work on a state in memory, the file tests in a
 * temporary folder. The pass over a whole state is held against a plain rule applied record by
 * record, and the pass over a few changed items against the whole pass. The library tests share a
 * fixture that sets up an open library with its records and files together.
 */
#include "repository/attachments.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace
{

namespace fs = std::filesystem;

// One table serves both outcomes: an accepted row compares the normalised entry, a refused row the
// exact error message.
TEST(AttachmentPaths, NormalFormAndRefusals)
{
    struct Row
    {
        std::string input;
        std::string expected; // the entry, or the refusal sentence
        bool ok;
    };
    // The first row loses its outer spaces, its backslash turns into a slash, and the empty and
    // "." parts drop out, which leaves 附件/a/b.pdf. Among the refusals, 视频下载与文稿/../../x.txt gets
    // the sentence about jumps and not the one about the wrong folder, so the jump is reported
    // first. The row with the null byte passes its length of 10 because a string built from the
    // bare literal would end at that byte.
    std::vector<Row> const rows = {
        {"  附件\\a//./b.pdf  ", "附件/a/b.pdf", true},
        {"附件/合同/报价单.pdf", "附件/合同/报价单.pdf", true},
        {"   ", "附件相对路径不能为空。", false},
        {"/附件/a", "附件路径必须是视频库内的相对路径。", false},
        {"\\附件\\a", "附件路径必须是视频库内的相对路径。", false},
        {"附件/../a", "附件路径包含不安全的目录跳转或盘符。", false},
        {"附件/C:x", "附件路径包含不安全的目录跳转或盘符。", false},
        {"视频下载与文稿/../../x.txt", "附件路径包含不安全的目录跳转或盘符。", false},
        {std::string("附件/a\0b", 10), "附件路径包含不安全的目录跳转或盘符。", false},
        {"附件", "附件路径必须位于视频库的“附件”文件夹。", false},
        {"附件/", "附件路径必须位于视频库的“附件”文件夹。", false},
        {"其他/a.pdf", "附件路径必须位于视频库的“附件”文件夹。", false},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.input);
        auto const got = attachments::normalize_relative_attachment_path(row.input);
        ASSERT_EQ(row.ok, got.has_value());
        EXPECT_EQ(row.expected, row.ok ? *got : got.error().message);
    }
}

// Reading a stored list has no error result: what can't be used is left out, down to an empty
// list.
TEST(AttachmentPaths, StoredListsReadLeniently)
{
    struct Row
    {
        std::optional<std::string> stored;
        std::vector<std::string> expected;
    };
    // An element that isn't a string discards the whole list, even the good entry before it, while
    // a string that is no valid path discards only itself. In the last row the second entry reads
    // 附件\a once the JSON is decoded, becomes 附件/a and drops out as a repeat.
    std::vector<Row> const rows = {
        {std::nullopt, {}},
        {"not json", {}},
        {"{\"a\":1}", {}},
        {"[\"附件/a\", 3]", {}},
        {"[]", {}},
        {"[\"附件/a\", \"附件\\\\a\", \"bad\", \"附件/../../x.txt\", \"附件/b\"]", {"附件/a", "附件/b"}},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.stored.value_or("(none)"));
        // The view borrows the row's string, which lives longer than the call. An absent value has
        // to stay absent and not turn into an empty string.
        auto const view = row.stored ? std::optional<std::string_view>(*row.stored) : std::nullopt;
        EXPECT_EQ(row.expected, attachments::parse_attachment_paths(view));
    }
    // An empty list is stored as "[]", and quotes inside a file name are escaped so that the
    // result remains valid JSON.
    EXPECT_EQ("[]", attachments::serialized_attachment_paths({}));
    EXPECT_EQ("[\"附件/a\",\"附件/引号\\\".pdf\"]",
              attachments::serialized_attachment_paths({"附件/a", "附件/引号\".pdf"}));
}

// Date and number together form the sequence by which a task without a named record finds its
// record, so tests choose them to create or avoid a link.
state::VideoItem record(std::string_view date, std::uint32_t number)
{
    state::VideoItem video;
    video.id = uuid::new_v4();
    video.sequence_date = std::string(date);
    video.sequence_number = number;
    return video;
}

// The task starts with no link but its sequence. Tests add a record's id, either as the task's own
// id or in a custom field, to link it in another way.
state::DownloadTaskSnapshot task_of(std::string_view date, std::uint32_t number)
{
    auto task = state::new_download_task();
    task.sequence_date = std::string(date);
    task.sequence_number = number;
    return task;
}

// Every record's list gathers its tasks' entries (history, then trash), normalised and without
// repeats, and goes back onto the record and each of its tasks; a task that names another record by
// id keeps out, and a task of no record is left alone.
TEST(AttachmentFields, NormalisationMergesAndMirrorsTheLists)
{
    state::AppState s;
    auto first = record("20250101", 1);
    first.custom_field_values["__repositoryRelativeAttachmentPaths"] = "[\"附件\\\\甲.pdf\"]";
    auto second = record("20250101", 2);

    // Linked to the first record by sequence alone. Its first entry repeats the record's own in
    // another spelling, and its last one is unsafe, so only 乙.pdf is new.
    auto by_sequence = task_of("20250101", 1);
    by_sequence.custom_field_values["__repositoryRelativeAttachmentPaths"] =
        "[\"附件/甲.pdf\", \"附件/乙.pdf\", \"附件/../../x.txt\"]";
    // The sequence points to the first record but the named id to the second. The id wins, so
    // 丙.pdf must not show up in the first list.
    auto named_elsewhere = task_of("20250101", 1);
    named_elsewhere.custom_field_values["__taskVideoId"] = uuid::to_string(second.id);
    named_elsewhere.custom_field_values["__repositoryRelativeAttachmentPaths"] = "[\"附件/丙.pdf\"]";
    // No record has this sequence; the link is the id that the task shares with the first record.
    auto trashed = task_of("19990101", 9);
    trashed.id = first.id;
    trashed.custom_field_values["__repositoryRelativeAttachmentPaths"] = "[\"附件/丁.pdf\"]";
    auto unrelated = task_of("20250102", 5);

    s.videos = {first, second};
    s.download_task_history = {by_sequence, named_elsewhere, unrelated};
    s.deleted_task_history = {trashed};

    attachments::normalize_attachment_fields(s);

    // The order is part of the result: 甲.pdf from the record itself, 乙.pdf from the history, then
    // 丁.pdf from the trash.
    std::string const first_list = "[\"附件/甲.pdf\",\"附件/乙.pdf\",\"附件/丁.pdf\"]";
    std::string const second_list = "[\"附件/丙.pdf\"]";
    auto const key = std::string(attachments::AttachmentPathsKey);
    EXPECT_EQ(first_list, s.videos[0].custom_field_values.at(key));
    EXPECT_EQ(second_list, s.videos[1].custom_field_values.at(key));
    EXPECT_EQ(first_list, s.download_task_history[0].custom_field_values.at(key));
    EXPECT_EQ(second_list, s.download_task_history[1].custom_field_values.at(key));
    // A task without a record doesn't even get an empty list; the key stays absent.
    EXPECT_EQ(0u, s.download_task_history[2].custom_field_values.count(key));
    EXPECT_EQ(first_list, s.deleted_task_history[0].custom_field_values.at(key));

    // A record without attachments and without tasks still carries the empty list.
    state::AppState lone;
    lone.videos = {record("20250103", 3)};
    attachments::normalize_attachment_fields(lone);
    EXPECT_EQ("[]", lone.videos[0].custom_field_values.at(key));

    // The indexed pass agrees with the plain rule.
    for (auto const& video : s.videos)
    {
        // The state is already normalised here, so this also shows that applying the rule to its
        // own output changes nothing.
        EXPECT_EQ(attachments::parse_attachment_paths(video.custom_field_values.at(key)),
                  attachments::merged_attachment_paths(s, video));
    }
}

// A library large enough for the effective lists to be made in several runs at once: every record's
// list is still the plain rule's, each run's records get their own lists (not a neighbour's), and the
// tasks mirror the record they belong to.
TEST(AttachmentFields, ALargeLibraryGetsEachRecordsOwnListFromTheRunsMadeSideBySide)
{
    constexpr std::uint32_t Records = 6'000;
    auto const key = std::string(attachments::AttachmentPathsKey);
    // Makes the stored form of a list with one entry. The names carry their kind and index, so an
    // entry that reaches the wrong record shows up in the comparison.
    auto const list_of = [](std::string const& name) { return "[\"附件/" + name + ".pdf\"]"; };
    state::AppState s;
    for (std::uint32_t i = 0; i < Records; ++i)
    {
        auto video = record("20250101", i + 1);
        // Only every third record starts with a list. The others have no key at all, so the pass
        // has to add one as well as extend those that exist.
        if (i % 3 == 0)
        {
            video.custom_field_values[key] = list_of("own-" + std::to_string(i));
        }
        s.videos.push_back(video);
    }
    // Tasks spread over the whole list (every run has some): by sequence, by the record's id in the
    // trash, and one naming its record, so every index of the links is asked.
    for (std::uint32_t i = 0; i < Records; i += 37)
    {
        // The record at index i has number i + 1. For i = 37 this task belongs to index 37, the
        // named one to index 42 and the trashed one to index 48.
        auto by_sequence = task_of("20250101", i + 1);
        by_sequence.custom_field_values[key] = list_of("task-" + std::to_string(i));
        s.download_task_history.push_back(by_sequence);
        auto named = task_of("19990101", 1);
        // The remainder keeps the index in range near the end. In the last round i is 5994, so the
        // named record is 5999 and the trashed task wraps from 6005 to 5. Record 5 thereby gathers
        // named-0 from the history and trash-5994 from the trash.
        named.custom_field_values["__taskVideoId"] = uuid::to_string(std::as_const(s.videos)[(i + 5) % Records].id);
        named.custom_field_values[key] = list_of("named-" + std::to_string(i));
        s.download_task_history.push_back(named);
        auto trashed = task_of("19990102", 2);
        trashed.id = std::as_const(s.videos)[(i + 11) % Records].id;
        trashed.custom_field_values[key] = list_of("trash-" + std::to_string(i));
        s.deleted_task_history.push_back(trashed);
    }
    // The plain rule must see the lists as they were before the pass, because the pass writes
    // merged lists back onto both records and tasks.
    auto const before = s;
    attachments::AttachmentChanges changed;
    attachments::normalize_attachment_fields(s, &changed);
    std::vector<std::size_t> differing; // the records whose stored list is not the rule's
    for (std::uint32_t i = 0; i < Records; ++i)
    {
        auto const& was = std::as_const(before.videos)[i];
        auto const want = attachments::serialized_attachment_paths(attachments::merged_attachment_paths(before, was));
        ASSERT_EQ(want, std::as_const(s.videos)[i].custom_field_values.at(key)) << "record " << i;
        // A record counts as changed when its key was absent or its text differs. One without any
        // attachment is thus reported too, since it goes from no key to "[]".
        if (auto const stored = was.custom_field_values.find(key); stored == was.custom_field_values.end() || stored->second != want)
        {
            differing.push_back(i);
        }
    }
    // Comparing whole vectors also demands that the changed indexes are reported in ascending
    // order and without repeats.
    EXPECT_EQ(differing, changed.videos);
    for (auto const* tasks : {&s.download_task_history, &s.deleted_task_history})
    {
        for (auto const& task : *tasks)
        {
            // Each task here was made for an existing record, so a failed search is an error and
            // not a task without an owner.
            auto const owner = std::find_if(s.videos.begin(),
                                            s.videos.end(),
                                            [&task](state::VideoItem const& video)
                                            { return attachments::task_matches_attachment_video(task, video); });
            ASSERT_NE(s.videos.end(), owner);
            EXPECT_EQ(owner->custom_field_values.at(key), task.custom_field_values.at(key));
        }
    }
    // Once normal, a second pass writes nothing.
    attachments::normalize_attachment_fields(s, &changed);
    // The same object already holds the first pass's indexes, so this also requires the pass to
    // clear old results before it reports.
    EXPECT_TRUE(changed.videos.empty());
    EXPECT_TRUE(changed.tasks.empty());
}

// Normalising again what is normal writes nothing: the records and tasks stay the ones the store's
// cache shares. A task given a new entry changes its record and the record's other tasks, no more.
TEST(AttachmentFields, OnlyWhatTheNormalisationChangesIsWritten)
{
    state::AppState kept;
    kept.videos = {record("20250101", 1), record("20250101", 2)};
    // The first two tasks belong to the first record and the third to the second, which gives one
    // group to disturb and one that must stay untouched.
    kept.download_task_history = {task_of("20250101", 1), task_of("20250101", 1), task_of("20250101", 2)};
    attachments::normalize_attachment_fields(kept);
    state::seal_lists(kept);

    auto again = kept;
    attachments::normalize_attachment_fields(again);
    for (std::size_t i = 0; i < kept.videos.size(); ++i)
    {
        // Equal content wouldn't be enough here: same_item is asked whether the copy still holds
        // the same item, which a needless write of an equal list would break.
        EXPECT_TRUE(again.videos.same_item(i, kept.videos, i)) << i;
    }
    for (std::size_t j = 0; j < kept.download_task_history.size(); ++j)
    {
        EXPECT_TRUE(again.download_task_history.same_item(j, kept.download_task_history, j)) << j;
    }

    auto changed = kept;
    // The new entry goes from this task to the first record and from there to the second task. The
    // second record and the third task have no link to it and must still be shared with the
    // settled state.
    changed.download_task_history[0].custom_field_values[std::string(attachments::AttachmentPathsKey)] =
        "[\"附件/新.pdf\"]";
    attachments::normalize_attachment_fields(changed);
    EXPECT_FALSE(changed.videos.same_item(0, kept.videos, 0));
    EXPECT_TRUE(changed.videos.same_item(1, kept.videos, 1));
    EXPECT_FALSE(changed.download_task_history.same_item(1, kept.download_task_history, 1));
    EXPECT_TRUE(changed.download_task_history.same_item(2, kept.download_task_history, 2));
    EXPECT_EQ("[\"附件/新.pdf\"]", changed.download_task_history[1].custom_field_values.at(
                                         std::string(attachments::AttachmentPathsKey)));
}

// The pass over the few records and tasks unlike those of a settled state stores what the whole pass
// stores, or declines and writes nothing. Random states over few sequence keys, so that records and
// tasks share keys, lists and named records in every way; each is settled by the whole pass, changed a
// little, and both passes are run on copies.
TEST(AttachmentFields, ThePassOverTheChangedFewAgreesWithTheWholePass)
{
    // The fixed seed makes the rounds of a build repeat, so the round number in a failure message
    // is enough to find the case again.
    std::mt19937 random(20261220);
    // Gives an index from 0 to n - 1. The argument must not be zero because of the remainder,
    // which is why callers check a list for emptiness before they pick from it.
    auto const pick = [&random](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    // Besides proper lists there is a rejected path and a text that isn't JSON, so that the passes
    // also have stored values to clean up.
    std::vector<std::string> const lists = {
        "[]", "[\"附件/甲.pdf\"]", "[\"附件/乙.pdf\"]", "[\"附件/甲.pdf\",\"附件/乙.pdf\"]", "[\"bad\"]", "not json"};
    auto const key = std::string(attachments::AttachmentPathsKey);
    // Two dates and three numbers allow six sequences in all, so that records and tasks often meet
    // on the same one.
    auto const date = [&] { return std::string(pick(2) == 0 ? "20250101" : "20250102"); };
    auto const maybe_list = [&](state::TextMap& custom)
    {
        // Of the eight possible draws six choose a list and two remove the key, so an absent value
        // is tried as well as an empty one.
        if (auto const which = pick(lists.size() + 2); which < lists.size())
        {
            custom[key] = lists[which];
        }
        else
        {
            custom.erase(key);
        }
    };
    auto const new_record = [&]
    {
        auto video = record(date(), static_cast<std::uint32_t>(pick(3)));
        maybe_list(video.custom_field_values);
        return video;
    };
    auto const new_task = [&](state::AppState const& s)
    {
        auto task = task_of(date(), static_cast<std::uint32_t>(pick(3)));
        // As soon as there are records, about a third of the tasks name one in a custom field, a
        // sixth carry a record's id as their own, and the remaining half rely on the sequence. A
        // link by sequence may then find no record or several.
        if (!s.videos.empty() && pick(3) == 0)
        {
            task.custom_field_values[std::string(state::task_key::VideoId)] =
                uuid::to_string(s.videos[pick(s.videos.size())].id);
        }
        else if (!s.videos.empty() && pick(4) == 0)
        {
            task.id = s.videos[pick(s.videos.size())].id;
        }
        maybe_list(task.custom_field_values);
        return task;
    };
    // Takes the state by value, so that asking the question doesn't normalise the caller's state.
    auto const unchanged_by_whole_pass = [](state::AppState s)
    {
        attachments::AttachmentChanges changed;
        attachments::normalize_attachment_fields(s, &changed);
        return changed.videos.empty() && changed.tasks.empty();
    };
    // Each record's and task's attachment part, in list order.
    auto const parts_of = [](state::AppState& s)
    {
        // Prints are compared between two states, so both must be made with the same seed.
        constexpr std::uint64_t Seed = 7;
        std::pair<std::vector<std::uint64_t>, std::vector<std::uint64_t>> parts;
        for (auto const& video : std::as_const(s).videos)
        {
            parts.first.push_back(attachments::attachment_video_print(video, Seed));
        }
        // The position in this walk is the index by which the pass over the few is told of a task,
        // so history and trash have to be numbered in this order.
        for (auto const& place : state::every_task(s))
        {
            parts.second.push_back(attachments::attachment_task_print(place.read(), Seed));
        }
        return parts;
    };
    std::size_t decided = 0;
    for (int round = 0; round < 600; ++round)
    {
        SCOPED_TRACE(round);
        state::AppState settled;
        // One to six records come first and up to five tasks after them, because a task can only
        // be linked to a record that exists.
        for (std::size_t i = 0, n = 1 + pick(6); i < n; ++i)
        {
            settled.videos.push_back(new_record());
        }
        for (std::size_t j = 0, n = pick(6); j < n; ++j)
        {
            (pick(4) == 0 ? settled.deleted_task_history : settled.download_task_history).push_back(new_task(settled));
        }
        // One pass may not be enough: when records share a task, the list written for one of them
        // can change what another gathers next time. After four attempts the round is given up.
        for (int again = 0; again < 4 && !unchanged_by_whole_pass(settled); ++again)
        {
            attachments::normalize_attachment_fields(settled);
        }
        if (!unchanged_by_whole_pass(settled))
        {
            continue; // two records that keep storing different lists on one task: nothing settles
        }
        // Taken before the changes, as the picture of the settled state that the later prints are
        // held against.
        auto const [video_parts, task_parts] = parts_of(settled);

        auto changed = settled;
        // One to three changes are stacked, so a later one can hit an item that an earlier one has
        // just added or altered.
        for (std::size_t step = 0, n = 1 + pick(3); step < n; ++step)
        {
            switch (pick(6))
            {
            case 0:
                // Inserting at the front shifts the index of every old record, so unchanged
                // records can't be recognised by their position.
                changed.videos.insert(changed.videos.begin(), new_record());
                break;
            case 1:
                changed.download_task_history.push_back(new_task(changed));
                break;
            case 2:
                if (!changed.videos.empty())
                {
                    maybe_list(changed.videos[pick(changed.videos.size())].custom_field_values);
                }
                break;
            case 3:
                if (!changed.download_task_history.empty())
                {
                    maybe_list(changed.download_task_history[pick(changed.download_task_history.size())].custom_field_values);
                }
                break;
            case 4:
                if (!changed.download_task_history.empty() && !changed.videos.empty())
                {
                    // Giving a task another record's id moves it between owners without touching
                    // its stored list.
                    changed.download_task_history[pick(changed.download_task_history.size())]
                        .custom_field_values[std::string(state::task_key::VideoId)] =
                        uuid::to_string(changed.videos[pick(changed.videos.size())].id);
                }
                break;
            default:
                // At least one record is kept. A removal leaves no item of its own to report,
                // since only items still present are looked at; the pass must agree with the whole
                // one or decline even then.
                if (changed.videos.size() > 1)
                {
                    changed.videos.erase(changed.videos.begin() + static_cast<std::ptrdiff_t>(pick(changed.videos.size())));
                }
                break;
            }
        }
        // Returns the positions in the new list whose print occurs nowhere in the old one. Items
        // that merely moved are left out, and so is a new item whose print equals an old one's.
        auto const unlike = [](std::vector<std::uint64_t> const& now, std::vector<std::uint64_t> const& then)
        {
            std::vector<std::size_t> out;
            for (std::size_t i = 0; i < now.size(); ++i)
            {
                if (std::find(then.begin(), then.end(), now[i]) == then.end())
                {
                    out.push_back(i);
                }
            }
            return out;
        };
        auto const [video_now, task_now] = parts_of(changed);

        // Both passes start from copies of the same changed state, so any difference between the
        // results comes from the passes.
        auto whole = changed;
        attachments::AttachmentChanges whole_changes;
        attachments::normalize_attachment_fields(whole, &whole_changes);
        auto few = changed;
        auto const few_changes =
            attachments::normalize_attachment_fields_of(few, unlike(video_now, video_parts), unlike(task_now, task_parts));
        // Declining is a valid answer, but only if nothing was written before the pass gave up.
        if (!few_changes)
        {
            EXPECT_EQ(changed, few) << "declined, yet written";
            continue;
        }
        ++decided;
        EXPECT_EQ(whole, few);
        // The reports must match as well as the states, or a caller that relies on the changed
        // indexes would treat the two passes differently.
        EXPECT_EQ(whole_changes.videos, few_changes->videos);
        EXPECT_EQ(whole_changes.tasks, few_changes->tasks);
        // The result must also be settled, so that a following pass over the few may start from
        // it.
        EXPECT_TRUE(unchanged_by_whole_pass(few));
    }
    // Most changes are decided by the few; a test that only saw declines would prove nothing.
    EXPECT_GT(decided, 300u);

    // A new task that shares its sequence keys with hundreds of records is left to the whole pass.
    state::AppState many;
    for (int i = 0; i < 300; ++i)
    {
        // All 300 records have the same date and number, so the one new task below matches every
        // one of them.
        many.videos.push_back(record("20250101", 1));
    }
    attachments::normalize_attachment_fields(many);
    many.download_task_history.push_back(task_of("20250101", 1));
    auto const before = many;
    // The braces make a list with the single index 0, the place of the only task, and not a list
    // of zero elements.
    std::vector<std::size_t> const added_task{0};
    EXPECT_FALSE(attachments::normalize_attachment_fields_of(many, {}, added_task));
    EXPECT_EQ(before, many);
}

TEST(AttachmentFiles, ResolutionStaysInsideTheAttachmentFolder)
{
    test_support::TempDir dir;
    // The temporary folder may itself be reached through a link. Resolving it first lets the
    // expected paths match the resolved ones the code returns.
    auto const root = fs::canonical(dir.path()) / "lib";
    auto const outside = fs::canonical(dir.path()) / "outside";
    fs::create_directories(root / "附件" / "sub");
    fs::create_directories(outside);
    test_support::write_file(root / "附件" / "sub" / "a.pdf", "a");
    test_support::write_file(outside / "secret.txt", "s");
    // The link lies inside the attachment folder and leads out of it, so an entry can look well
    // formed and still end up outside.
    fs::create_symlink(outside, root / "附件" / "out");

    auto const found = attachments::resolve_attachment_path(root, "附件/sub/a.pdf");
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(root / "附件" / "sub" / "a.pdf", *found);

    struct Row
    {
        std::string entry;
        std::string sentence;
    };
    // The first entry is given away only by where its link leads, the second already by its
    // spelling. The third stays inside the folder but has no file, and its message shows the full
    // path so that the user can find the place.
    std::vector<Row> const rows = {
        {"附件/out/secret.txt", "附件路径越过了视频库的“附件”文件夹边界。"},
        {"附件/../outside/secret.txt", "附件路径包含不安全的目录跳转或盘符。"},
        {"附件/missing.pdf", "附件不存在或不是普通文件：" + (root / "附件" / "missing.pdf").string()},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.entry);
        auto const refused = attachments::resolve_attachment_path(root, row.entry);
        ASSERT_FALSE(refused);
        EXPECT_EQ(row.sentence, refused.error().message);
    }

    // An attachment folder that is itself a link out of the library refuses every entry.
    auto const other = fs::canonical(dir.path()) / "other";
    fs::create_directories(other);
    fs::create_symlink(outside, other / "附件");
    // The file behind the link does exist, so the refusal is due to the boundary and not to an
    // absent file.
    auto const escaped = attachments::recorded_attachment_path(other, "附件/secret.txt");
    ASSERT_FALSE(escaped);
    EXPECT_EQ("附件文件夹通过符号链接越过了视频库边界。", escaped.error().message);
}

TEST(AttachmentFiles, UniqueNamesCountUpAndKeepTheExtension)
{
    test_support::TempDir dir;
    auto const folder = dir / "附件";
    struct Row
    {
        std::string name;
        std::vector<std::string> expected; // three names in a row, each then taken
    };
    // Counting starts at 2 and the number goes before the extension. A name such as .pdf counts as
    // a stem without extension, so its number comes last. The space in "report .pdf" is cut off,
    // and "  .txt" has nothing left before the extension, so "attachment" steps in.
    std::vector<Row> const rows = {
        {"report.pdf", {"report.pdf", "report-2.pdf", "report-3.pdf"}},
        {".pdf", {".pdf", ".pdf-2", ".pdf-3"}},
        {"report .pdf", {"report.pdf", "report-2.pdf", "report-3.pdf"}},
        {"  .txt", {"attachment.txt", "attachment-2.txt", "attachment-3.txt"}},
        {"noext", {"noext", "noext-2", "noext-3"}},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        // Two rows expect report.pdf first, so the files of an earlier row must not hold the names
        // of a later one.
        fs::remove_all(folder);
        for (auto const& expected : row.expected)
        {
            auto const path = attachments::unique_attachment_path(folder, row.name);
            ASSERT_TRUE(path.has_value());
            EXPECT_EQ(folder / expected, *path);
            // A name counts as taken once a file holds it, so the file is written before the next
            // name is asked for.
            test_support::write_file(*path, "x");
        }
    }
}

TEST(AttachmentFiles, EqualityComparesBytes)
{
    test_support::TempDir dir;
    test_support::write_file(dir / "a", "abcdef");
    test_support::write_file(dir / "b", "abcdef");
    // The same length with a different last byte: comparing sizes or only the beginning wouldn't
    // tell the two apart.
    test_support::write_file(dir / "c", "abcdeg");
    test_support::write_file(dir / "e1", "");
    test_support::write_file(dir / "e2", "");
    fs::create_directory(dir / "folder");
    EXPECT_TRUE(attachments::files_equal(dir / "a", dir / "b"));
    EXPECT_FALSE(attachments::files_equal(dir / "a", dir / "c"));
    EXPECT_TRUE(attachments::files_equal(dir / "e1", dir / "e2"));
    // Only regular files can be equal, so a folder doesn't even equal itself. An absent file gives
    // false as well and no exception.
    EXPECT_FALSE(attachments::files_equal(dir / "folder", dir / "folder"));
    EXPECT_FALSE(attachments::files_equal(dir / "a", dir / "missing"));
}

TEST(AttachmentFiles, AtomicCopyLeavesNoTemporaryFileAndNeverReplaces)
{
    test_support::TempDir dir;
    std::string const content(200'000, 'z');
    test_support::write_file(dir / "src.bin", content);
    // The old file occupies the target name for the second copy below, and its content shows
    // whether it was touched.
    test_support::write_file(dir / "out" / "dst.bin", "old");
    ASSERT_TRUE(attachments::copy_regular_file_atomically(dir / "src.bin", dir / "out" / "new.bin").has_value());
    EXPECT_EQ(content, test_support::read_file(dir / "out" / "new.bin"));
    // A name that is taken keeps its file: the copy fails instead of replacing it.
    EXPECT_FALSE(attachments::copy_regular_file_atomically(dir / "src.bin", dir / "out" / "dst.bin").has_value());
    EXPECT_EQ("old", test_support::read_file(dir / "out" / "dst.bin"));
    // With an absent source the copy must report failure and leave neither the target nor a
    // partial file.
    auto const failed = attachments::copy_regular_file_atomically(dir / "absent.bin", dir / "out" / "x.bin");
    EXPECT_FALSE(failed.has_value());
    std::set<std::string> names;
    for (auto const& entry : fs::directory_iterator(dir / "out"))
    {
        names.insert(entry.path().filename().string());
    }
    // The folder is listed after one success and two failures. Any temporary file left by one of
    // the three calls would appear as an extra name.
    EXPECT_EQ((std::set<std::string>{"dst.bin", "new.bin"}), names);
}

TEST(AttachmentFiles, CopyToAFreeNameMovesPastTakenNames)
{
    test_support::TempDir dir;
    test_support::write_file(dir / "src.pdf", "new");
    test_support::write_file(dir / "附件" / "report.pdf", "one");
    test_support::write_file(dir / "附件" / "report-2.pdf", "two");
    // A link that points nowhere holds its name as much as a file does.
    fs::create_symlink(dir / "gone.pdf", dir / "附件" / "report-3.pdf");
    // The plain name, -2 and -3 are taken, so the copy lands on report-4.pdf. A check that follows
    // links would see the dangling report-3.pdf as free.
    auto const landed = attachments::copy_into_free_attachment_path(dir / "src.pdf", dir / "附件", "report.pdf");
    ASSERT_TRUE(landed.has_value()) << landed.error().message;
    EXPECT_EQ(dir / "附件" / "report-4.pdf", *landed);
    // The link must still be a link, neither replaced by the copy nor written through to its
    // target.
    EXPECT_TRUE(fs::is_symlink(dir / "附件" / "report-3.pdf"));
    EXPECT_EQ("one", test_support::read_file(dir / "附件" / "report.pdf"));
    EXPECT_EQ("two", test_support::read_file(dir / "附件" / "report-2.pdf"));
    EXPECT_EQ("new", test_support::read_file(*landed));
}

// An open library under a temporary folder with three records, the first two sharing one attachment.
class AttachmentLibraryTest : public ::testing::Test
{
  protected:
    AttachmentLibraryTest()
    {
        root = dir / "lib";
        fs::create_directories(root / "附件");
        // The state has to name an open library, because the attachment functions take the root
        // folder from it and not from an argument.
        state.active_library = state::ActiveLibrary{"lib", root.string(), (root / "lib.mvlb").string(), "", false};
        test_support::write_file(root / "lib.mvlb", "{}");
        for (std::uint32_t i = 1; i <= 3; ++i)
        {
            state.videos.push_back(record("20250101", i));
        }
    }

    // Stores the list on the record and makes sure each entry has a file. The content is the
    // entry's own text, so a later copy shows which file it came from. The reference must point
    // into the fixture's state for the list to count there.
    void attach(state::VideoItem& video, std::vector<std::string> const& entries)
    {
        video.custom_field_values[std::string(attachments::AttachmentPathsKey)] =
            attachments::serialized_attachment_paths(entries);
        for (auto const& entry : entries)
        {
            // A shared entry is attached more than once; the file made the first time is kept.
            if (!fs::exists(root / entry))
            {
                test_support::write_file(root / entry, entry);
            }
        }
    }

    // Turns the result into a set because the order of the paths doesn't matter. EXPECT is used
    // since ASSERT needs a function that returns nothing; after a failure the empty set lets the
    // caller's comparison go on.
    [[nodiscard]] std::set<fs::path> as_set(Result<std::vector<fs::path>> const& paths) const
    {
        EXPECT_TRUE(paths.has_value());
        return paths ? std::set<fs::path>(paths->begin(), paths->end()) : std::set<fs::path>{};
    }

    // Declared first, so the folder exists before the constructor's body fills it and is removed
    // after the other members are gone.
    test_support::TempDir dir;
    fs::path root;
    state::AppState state;
};

TEST_F(AttachmentLibraryTest, UnsharedListsLeaveOutWhatOthersStillName)
{
    attach(state.videos[0], {"附件/共享.pdf", "附件/甲.pdf"});
    attach(state.videos[1], {"附件/共享.pdf"});
    attach(state.videos[2], {"附件/丙.pdf"});
    // A trash entry of a record not in the set protects its entry; a task of a chosen record does not.
    auto trashed = task_of("20240101", 9);
    // No record has this task's sequence, so the task stands on its own and still keeps 丙.pdf in
    // use.
    trashed.custom_field_values[std::string(attachments::AttachmentPathsKey)] = "[\"附件/丙.pdf\"]";
    state.deleted_task_history.push_back(trashed);
    auto own_task = task_of("20250101", 1);
    // The state isn't normalised in this test, so 任务.pdf is named by the task alone. It can only
    // appear in the result if the lists of a chosen record's tasks are read too.
    own_task.custom_field_values[std::string(attachments::AttachmentPathsKey)] = "[\"附件/任务.pdf\"]";
    test_support::write_file(root / "附件" / "任务.pdf", "t");
    state.download_task_history.push_back(own_task);

    struct Row
    {
        std::string name;
        std::set<uuid::Uuid> ids;
        std::set<fs::path> expected;
    };
    auto const a = state.videos[0].id;
    auto const b = state.videos[1].id;
    auto const c = state.videos[2].id;
    // With only the first record chosen, the second still names 共享.pdf, so just 甲.pdf and 任务.pdf
    // come out. With both chosen nobody else names the shared file and it joins them. 丙.pdf is
    // kept by the trash entry.
    std::vector<Row> const rows{
        {"one of two sharers", {a}, {root / "附件" / "甲.pdf", root / "附件" / "任务.pdf"}},
        {"both sharers", {a, b}, {root / "附件" / "共享.pdf", root / "附件" / "甲.pdf", root / "附件" / "任务.pdf"}},
        {"entry a trash entry names", {c}, {}},
        {"nothing chosen", {}, {}},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.expected, as_set(attachments::unshared_attachment_paths_for_video_ids(state, row.ids)));
    }

    // Trash entries: only the chosen entries' lists are candidates, everything else protects.
    auto lone = task_of("20240101", 10);
    lone.custom_field_values[std::string(attachments::AttachmentPathsKey)] = "[\"附件/独有.pdf\",\"附件/甲.pdf\"]";
    test_support::write_file(root / "附件" / "独有.pdf", "x");
    // Added only after the table has run: its claim on 甲.pdf would have kept that file out of the
    // first two results.
    state.deleted_task_history.push_back(lone);
    // The entry names two files, but 甲.pdf still belongs to the first record, so only 独有.pdf is
    // free. The other trash entry names only 丙.pdf, which the third record uses, and yields
    // nothing.
    EXPECT_EQ((std::set<fs::path>{root / "附件" / "独有.pdf"}),
              as_set(attachments::unshared_attachment_paths_for_deleted_task_ids(state, {lone.id})));
    EXPECT_EQ(std::set<fs::path>{},
              as_set(attachments::unshared_attachment_paths_for_deleted_task_ids(state, {trashed.id})));

    // Without an open library the answer is an error and not an empty set, so a caller can't
    // mistake it for "nothing to remove".
    state.active_library.reset();
    auto const none = attachments::unshared_attachment_paths_for_video_ids(state, {a});
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(attachments::NoLibraryText, none.error().message);
}

TEST_F(AttachmentLibraryTest, ImportEdgeCases)
{
    // Two sources with the same file name and different content, to tell reuse of an equal file
    // from a clash of names.
    test_support::write_file(dir / "in" / "report.pdf", "A");
    test_support::write_file(dir / "in2" / "report.pdf", "B");
    test_support::write_file(dir / "outside" / "target.pdf", "T");
    fs::create_symlink(dir / "outside" / "target.pdf", dir / "in" / "link.pdf");
    fs::create_directories(dir / "in" / "folder");
    test_support::write_file(root / "附件" / "sub" / "a.pdf", "S");
    auto const id = state.videos[0].id;
    auto const key = std::string(attachments::AttachmentPathsKey);

    struct Row
    {
        std::string name;
        std::vector<fs::path> sources;
        std::string expected_error; // empty: success
        std::vector<std::string> expected_entries; // the record's list afterwards
        std::uint64_t copied = 0;
    };
    // The rows build on each other: record and folder are not reset, so each expected list
    // contains what earlier rows added. The second row copies nothing and adds no repeat, because
    // the equal file is already recorded. A file that already lies below 附件 is recorded where it
    // is, with its subfolder and without a copy.
    std::vector<Row> const rows{
        {"first copy", {dir / "in" / "report.pdf"}, "", {"附件/report.pdf"}, 1},
        {"equal file reused", {dir / "in" / "report.pdf"}, "", {"附件/report.pdf"}, 0},
        {"different file of that name", {dir / "in2" / "report.pdf"}, "", {"附件/report.pdf", "附件/report-2.pdf"}, 1},
        {"link to a file outside: copy under the target's name",
         {dir / "in" / "link.pdf"},
         "",
         {"附件/report.pdf", "附件/report-2.pdf", "附件/target.pdf"},
         1},
        {"file already in a subfolder of 附件",
         {root / "附件" / "sub" / "a.pdf"},
         "",
         {"附件/report.pdf", "附件/report-2.pdf", "附件/target.pdf", "附件/sub/a.pdf"},
         0},
        {"a folder third among three rolls back",
         {dir / "outside" / "target.pdf", dir / "in2" / "report.pdf", dir / "in" / "folder"},
         "附件源不是普通文件：" + (dir / "in" / "folder").string(),
         {"附件/report.pdf", "附件/report-2.pdf", "附件/target.pdf", "附件/sub/a.pdf"},
         0},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        // Taken before each import, so that a failed one can be shown to leave the same set of
        // paths behind.
        std::set<fs::path> before;
        for (auto const& entry : fs::recursive_directory_iterator(root / "附件"))
        {
            before.insert(entry.path());
        }
        auto const imported = attachments::import_repository_video_attachments(state, id, row.sources);
        if (!row.expected_error.empty())
        {
            ASSERT_FALSE(imported.has_value());
            EXPECT_EQ(row.expected_error, imported.error().message);
            std::set<fs::path> after;
            for (auto const& entry : fs::recursive_directory_iterator(root / "附件"))
            {
                after.insert(entry.path());
            }
            EXPECT_EQ(before, after); // the two files copied before the folder are gone again
        }
        else
        {
            ASSERT_TRUE(imported.has_value()) << imported.error().message;
            EXPECT_EQ(row.copied, imported->copied_count);
        }
        // Checked after failures too: a refused import must not leave part of its sources on the
        // record.
        EXPECT_EQ(row.expected_entries, attachments::parse_attachment_paths(state.videos[0].custom_field_values[key]));
    }
    // The import through the link must bring the target's bytes into the library as a file of its
    // own; a copied link would break as soon as the outside file moved.
    EXPECT_EQ("T", test_support::read_file(root / "附件" / "target.pdf"));
    EXPECT_FALSE(fs::is_symlink(root / "附件" / "target.pdf"));
}

TEST_F(AttachmentLibraryTest, PackageCopyReusesEqualFilesAndRefusesMissingOnes)
{
    // Both source files are created here with their own entry as content, which is what the equal
    // file in the package has to match.
    attach(state.videos[0], {"附件/a.pdf", "附件/sub/b.pdf"});
    auto const package = dir / "pkg";
    test_support::write_file(package / "附件" / "a.pdf", "附件/a.pdf"); // equal: reused
    test_support::write_file(package / "附件" / "b.pdf", "other");      // clash: b-2.pdf
    auto const copied = attachments::copy_video_attachments_for_package(state, state.videos[0], package);
    ASSERT_TRUE(copied.has_value()) << copied.error().message;
    // The list describes the package and not the library: the subfolder is dropped, so sub/b.pdf
    // arrives as b.pdf, meets a file with other content and becomes b-2.pdf.
    EXPECT_EQ((std::vector<std::string>{"附件/a.pdf", "附件/b-2.pdf"}), *copied);
    EXPECT_EQ("附件/sub/b.pdf", test_support::read_file(package / "附件" / "b-2.pdf"));
    // The first and the last entry are the same path once the backslash is normalised, so three
    // inputs give two entries, in order of first appearance.
    EXPECT_EQ("[\"附件/a.pdf\",\"附件/b-2.pdf\"]", attachments::attachment_paths_json({"附件\\a.pdf", "附件/b-2.pdf", "附件/a.pdf"}).value());

    // The list still names the file after it is gone. One absent attachment fails the whole call
    // and is named in the message, although a.pdf could still be copied.
    fs::remove(root / "附件" / "sub" / "b.pdf");
    auto const missing = attachments::copy_video_attachments_for_package(state, state.videos[0], package);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ("打包失败：已记录附件缺失或不可安全读取：附件/sub/b.pdf", missing.error().message);
}

} // namespace
