#pragma once

// What a hard kill of the application leaves of its child processes, and how the next start stops it.
// Every child dies with the process (child_process sets a death signal before it runs the program),
// but what a child started (ffmpeg under yt-dlp, a shell's commands) lives on in the child's process
// group. So the groups of the running children are kept in a record file under the user-data root
// (rewritten at every start and reap of a child), and every child's environment carries this run's
// mark, which its own children inherit. At the next start a process is stopped only when it is in a
// recorded group and carries the recorded mark, or is the recorded leader itself with its recorded
// start time and program: a pid reused by another program is never touched. A record from before a
// restart of the system (another boot id) or of a run that still runs is left alone.
//
// The record is written through a temporary file and a rename but not flushed to the disk: it matters
// only while the processes it names run, that is while the system that caches the file runs.
//
// Threading: any thread; the state is process-wide (children are), behind one leaf lock that is never
// held around a wait. Errors: none; a record that cannot be read or written stops nothing.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace child_groups
{

// Kills what the record of an earlier run names and still runs (see above); returns how many processes
// were stopped, after waiting up to 5 s for them to end. Call it at start, before record_children_in()
// replaces the record and before anything sweeps what those processes wrote into.
std::size_t stop_leftover_children(std::filesystem::path const& record_file);
// From now on keeps this run's child groups in `record_file` and marks every child started after it.
void record_children_in(std::filesystem::path const& record_file);

// For child_process: the "NAME=token" entry every child's environment gets (empty while nothing is
// recorded), and the start and reap of a child.
[[nodiscard]] std::string run_mark();
void note_started(std::uint32_t pid);
void note_reaped(std::uint32_t pid);

} // namespace child_groups
