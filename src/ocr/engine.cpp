#include "ocr/engine.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>

#include "base/url.hpp"
#include "media/image_codec.hpp"
#include "ocr/frame_watch.hpp"
#include "ocr/grouping.hpp"
#include "ocr/lookahead.hpp"
#include "ocr/text.hpp"
#include "repository/fs_utils.hpp"
#include "state/error_text.hpp"
#include "state/task_record.hpp"

namespace ocr
{

namespace
{

namespace fs = std::filesystem;
namespace ts = state::task_state;

constexpr std::size_t ErrorTailLimit = 2000;

std::string trimmed(std::string_view text)
{
    auto const is_space = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && is_space(static_cast<unsigned char>(text.front())))
    {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_space(static_cast<unsigned char>(text.back())))
    {
        text.remove_suffix(1);
    }
    return std::string(text);
}

// The last `limit` characters of a decoded error output.
std::string tail_characters(std::string const& text, std::size_t limit)
{
    auto const points = code_points(text);
    if (points.size() <= limit)
    {
        return text;
    }
    return to_utf8(std::u32string_view(points).substr(points.size() - limit));
}

std::vector<std::string> split_lines(std::string const& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= text.size())
    {
        auto end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!line.empty() && line.back() == '\r')
        {
            line.pop_back();
        }
        lines.push_back(std::move(line));
        if (end == std::string::npos)
        {
            break;
        }
        start = end + 1;
    }
    return lines;
}

std::vector<std::string_view> split_tabs(std::string_view line)
{
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    while (true)
    {
        auto const end = line.find('\t', start);
        fields.push_back(line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos)
        {
            return fields;
        }
        start = end + 1;
    }
}

std::optional<double> read_decimal(std::string_view text)
{
    std::string const copy = trimmed(text);
    double value = 0;
    auto const [end, error] = std::from_chars(copy.data(), copy.data() + copy.size(), value);
    if (error != std::errc() || end != copy.data() + copy.size() || copy.empty() || !std::isfinite(value))
    {
        return std::nullopt;
    }
    return value;
}

std::int32_t read_int(std::string_view text)
{
    std::int32_t value = 0;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && !text.empty() ? value : 0;
}

std::string fixed(double value, int decimals)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return buffer;
}

double median(std::vector<double> values)
{
    if (values.empty())
    {
        return 0;
    }
    auto const middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    if (values.size() % 2 == 1)
    {
        return *middle;
    }
    return (*middle + *std::max_element(values.begin(), middle)) / 2;
}

// The height a line's text stands: its words' median, else its box.
double text_height(RecognizedLine const& line)
{
    return line.word_height > 0 ? line.word_height : line.height;
}

// For each frame, the position of the first frame with the same bytes: itself when no earlier one has
// them, or when it cannot be read (its run reports why). The same bytes through the same command give
// the same lines, so only the first of equal frames is recognised; a still picture (a slide, a paused
// scene, a plain background between subtitles) makes long runs of equal frames.
std::vector<std::size_t> first_equal_frames(std::vector<fs::path> const& frames)
{
    std::vector<std::size_t> first;
    first.reserve(frames.size());
    std::unordered_map<std::size_t, std::vector<std::size_t>> by_hash; // hash of the bytes -> distinct frames
    for (std::size_t i = 0; i < frames.size(); ++i)
    {
        first.push_back(i);
        auto bytes = repository::fs_utils::read_whole_file(frames[i]);
        if (!bytes)
        {
            continue;
        }
        auto& same_hash = by_hash[std::hash<std::string>{}(*bytes)];
        for (std::size_t const earlier : same_hash)
        {
            // Hashes may collide: equal only byte for byte.
            if (auto other = repository::fs_utils::read_whole_file(frames[earlier]); other && *other == *bytes)
            {
                first[i] = earlier;
                break;
            }
        }
        if (first[i] == i)
        {
            same_hash.push_back(i);
        }
    }
    return first;
}

fs::path absolute_path(fs::path const& path)
{
    std::error_code ec;
    fs::path out = fs::absolute(path, ec);
    return ec ? path : out;
}

} // namespace

std::vector<std::pair<std::string, std::string>> child_environment()
{
    return {{"OMP_THREAD_LIMIT", "1"}, {"GLIBC_TUNABLES", "glibc.malloc.hugetlb=1:glibc.malloc.top_pad=67108864"}};
}

bool stop_requested(OcrHost const& host, uuid::Uuid const& task_id)
{
    return state::download_stop_requested(*host.backend.registries, task_id) ||
           host.backend.registries->exit_requested();
}

bool run_is_over(OcrHost const& host, state::DownloadTaskSnapshot const& task)
{
    return (task.state_raw != ts::Queued && task.state_raw != ts::Downloading) || stop_requested(host, task.id);
}

namespace
{

bool task_stopping(state::TaskRegistries& registries, uuid::Uuid const& task_id)
{
    return state::download_stop_requested(registries, task_id) || registries.exit_requested();
}

// A tracked child, started: the first half of run_tracked_ocr_command, for a child that is given its
// input while it runs.
Result<child_process::ChildProcess> start_tracked_ocr_child(state::TaskRegistries& registries,
                                                            uuid::Uuid const& task_id,
                                                            child_process::Command const& command,
                                                            std::string_view start_failure,
                                                            std::atomic<bool> const* abandon)
{
    // Runs queued ahead of a stopped task start no child only to stop it again.
    if (task_stopping(registries, task_id) || (abandon != nullptr && abandon->load()))
    {
        return make_error(ErrorKind::Cancelled, std::string(CancelledText));
    }
    auto child = child_process::ChildProcess::start(command, child_process::TaskLink{&registries, task_id, true});
    if (!child)
    {
        return make_error(ErrorKind::Tool, std::string(start_failure) + "：" + child.error().message);
    }
    return child;
}

// The second half: waits for a started child to end.
Result<TrackedOutput> finish_tracked_ocr_child(child_process::ChildProcess& child,
                                               state::TaskRegistries& registries,
                                               uuid::Uuid const& task_id,
                                               std::chrono::milliseconds limit,
                                               std::string_view timeout_text,
                                               std::atomic<bool> const* abandon)
{
    child_process::WaitOptions options;
    options.time_limit = limit;
    options.stop_requested = [&] { return task_stopping(registries, task_id) || (abandon != nullptr && abandon->load()); };
    auto finished = child.wait(options);
    if (!finished)
    {
        return make_error(ErrorKind::Io, "OCR 子进程等待失败：" + finished.error().message);
    }
    if (task_stopping(registries, task_id) || finished->ending == child_process::Ending::Stopped)
    {
        return make_error(ErrorKind::Cancelled, std::string(CancelledText));
    }
    if (finished->ending == child_process::Ending::TimedOut)
    {
        return make_error(ErrorKind::Tool, std::string(timeout_text));
    }
    return TrackedOutput{finished->exit_code, std::move(finished->standard_output), std::move(finished->standard_error)};
}

} // namespace

Result<TrackedOutput> run_tracked_ocr_command(state::TaskRegistries& registries,
                                              uuid::Uuid const& task_id,
                                              child_process::Command command,
                                              std::string_view start_failure,
                                              std::chrono::milliseconds limit,
                                              std::string_view timeout_text,
                                              std::atomic<bool> const* abandon)
{
    auto child = start_tracked_ocr_child(registries, task_id, command, start_failure, abandon);
    if (!child)
    {
        return std::move(child).error();
    }
    return finish_tracked_ocr_child(*child, registries, task_id, limit, timeout_text, abandon);
}

std::vector<RecognizedLine> parse_tesseract_tsv(std::string_view tsv, double min_confidence)
{
    struct Accumulator
    {
        std::vector<std::pair<std::int32_t, std::string>> words;
        double confidence_sum = 0;
        std::size_t count = 0;
        double left = 0;
        double top = 0;
        double right = 0;
        double bottom = 0;
        std::vector<double> heights;
    };
    std::map<std::tuple<std::int32_t, std::int32_t, std::int32_t>, Accumulator> lines;
    struct Uncertain
    {
        std::tuple<std::int32_t, std::int32_t, std::int32_t> key;
        std::int32_t number = 0;
        std::string text;
        double confidence = 0;
        double left = 0;
        double top = 0;
        double width = 0;
        double height = 0;
    };
    std::vector<Uncertain> uncertain;
    auto const add = [&](Accumulator& line, bool fresh, double left, double top, double width, double height)
    {
        if (fresh)
        {
            line.left = left;
            line.top = top;
            line.right = left + width;
            line.bottom = top + height;
        }
        else
        {
            line.left = std::min(line.left, left);
            line.top = std::min(line.top, top);
            line.right = std::max(line.right, left + width);
            line.bottom = std::max(line.bottom, top + height);
        }
        line.heights.push_back(height);
    };
    auto const ideographs_only = [](std::string const& text)
    {
        auto const points = code_points(text);
        return !points.empty() && std::all_of(points.begin(), points.end(), [](char32_t c) { return is_cjk_ideograph(c); });
    };
    // The height of tesseract's own box of each line, from its ink: it may give most ideographs of a
    // line word boxes half as tall again as the line's text (real: six words of 58 px in a line box of
    // 37 px, beside lines of 37 px words), which would make that line look taller than its neighbours.
    std::map<std::tuple<std::int32_t, std::int32_t, std::int32_t>, double> row_heights;
    auto const rows = split_lines(url::utf8_lossy(tsv));
    for (std::size_t r = 1; r < rows.size(); ++r)
    {
        auto const fields = split_tabs(rows[r]);
        if (fields.size() >= 10 && fields[0] == "4")
        {
            if (double const height = read_decimal(fields[9]).value_or(0); height > 1)
            {
                row_heights[std::make_tuple(read_int(fields[2]), read_int(fields[3]), read_int(fields[4]))] = height;
            }
            continue;
        }
        if (fields.size() < 12 || fields[0] != "5")
        {
            continue;
        }
        double const confidence = read_decimal(fields[10]).value_or(-1.0) / 100.0;
        std::string text = normalize_ocr_text(fields[11]);
        if (text.empty())
        {
            continue;
        }
        double const left = read_decimal(fields[6]).value_or(0);
        double const top = read_decimal(fields[7]).value_or(0);
        double const width = read_decimal(fields[8]).value_or(0);
        double const height = read_decimal(fields[9]).value_or(0);
        if (!(width > 1 && height > 1))
        {
            continue;
        }
        auto const key = std::make_tuple(read_int(fields[2]), read_int(fields[3]), read_int(fields[4]));
        if (confidence < min_confidence)
        {
            if (confidence >= 0 && ideographs_only(text))
            {
                uncertain.push_back(Uncertain{key, read_int(fields[5]), std::move(text), confidence, left, top, width, height});
            }
            continue;
        }
        auto [found, fresh] = lines.try_emplace(key);
        Accumulator& line = found->second;
        add(line, fresh, left, top, width, height);
        line.words.emplace_back(read_int(fields[5]), std::move(text));
        line.confidence_sum += confidence;
        ++line.count;
    }
    // Tesseract sometimes scores a plainly drawn ideograph near 0 inside a line it reads with
    // confidence (on clean subtitle text, one word in a few lines); dropping it would cut the
    // line's text apart. Such a word between two kept words of its line stays.
    for (auto& word : uncertain)
    {
        auto const found = lines.find(word.key);
        if (found == lines.end())
        {
            continue;
        }
        Accumulator& line = found->second;
        bool before = false;
        bool after = false;
        for (auto const& [number, text] : line.words)
        {
            before = before || number < word.number;
            after = after || number > word.number;
        }
        if (before && after)
        {
            add(line, false, word.left, word.top, word.width, word.height);
            line.words.emplace_back(word.number, std::move(word.text));
            line.confidence_sum += word.confidence;
            ++line.count;
        }
    }
    std::vector<RecognizedLine> out;
    for (auto& [key, line] : lines)
    {
        std::stable_sort(line.words.begin(), line.words.end(), [](auto const& a, auto const& b) { return a.first < b.first; });
        std::string joined;
        for (auto const& [number, word] : line.words)
        {
            joined += (joined.empty() ? "" : " ") + word;
        }
        std::string text = normalize_ocr_text(joined);
        if (text.empty())
        {
            continue;
        }
        double word_height = median(std::move(line.heights));
        if (auto const row = row_heights.find(key); row != row_heights.end())
        {
            word_height = std::min(word_height, row->second);
        }
        out.push_back(RecognizedLine{std::move(text),
                                     line.confidence_sum / static_cast<double>(std::max<std::size_t>(line.count, 1)),
                                     line.left,
                                     line.top,
                                     line.right - line.left,
                                     line.bottom - line.top,
                                     word_height});
    }
    std::stable_sort(out.begin(),
                     out.end(),
                     [](RecognizedLine const& a, RecognizedLine const& b)
                     {
                         if (std::abs(a.y - b.y) > 3)
                         {
                             return a.y < b.y;
                         }
                         return a.x < b.x;
                     });
    return out;
}

std::vector<std::string> language_pieces(std::string_view languages)
{
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (true)
    {
        auto const end = languages.find('+', start);
        std::string piece = trimmed(languages.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (!piece.empty())
        {
            pieces.push_back(std::move(piece));
        }
        if (end == std::string_view::npos)
        {
            return pieces;
        }
        start = end + 1;
    }
}

Result<WindowsOcrPipeline> WindowsOcrPipeline::create(std::string_view language_setting,
                                                      std::optional<fs::path> tesseract)
{
    WindowsOcrPipeline pipeline;
    pipeline.languages = trimmed(language_setting);
    if (pipeline.languages.empty())
    {
        pipeline.languages = std::string(DefaultLanguages);
    }
    if (!tesseract)
    {
        return make_error(ErrorKind::Tool, "未找到可用的 Tesseract OCR 引擎");
    }
    auto check = child_process::run(child_process::Command{*tesseract, {"--list-langs"}, std::nullopt, {}},
                                    std::chrono::duration_cast<std::chrono::milliseconds>(LanguageCheckLimit));
    if (!check)
    {
        return make_error(ErrorKind::Tool, "无法检测 tesseract 语言包：" + check.error().message);
    }
    // A check that times out or fails says nothing about the packs; recognition will tell.
    if (check->ending == child_process::Ending::Exited && check->exit_code == 0)
    {
        std::vector<std::string> installed;
        for (auto const& line : split_lines(url::utf8_lossy(check->standard_output)))
        {
            installed.push_back(trimmed(line));
        }
        for (auto const& piece : language_pieces(pipeline.languages))
        {
            if (std::find(installed.begin(), installed.end(), piece) == installed.end())
            {
                return make_error(ErrorKind::Tool,
                                  "tesseract 缺少语言包 " + piece +
                                      "。请安装对应 traineddata，或把设置中的 OCR 语言改成已安装语言（例如 chi_sim+eng）");
            }
        }
    }
    pipeline.tesseract_path = std::move(tesseract);
    pipeline.native_engine_note = std::string(NativeEngineNote);
    return pipeline;
}

Result<std::vector<RecognizedLine>> WindowsOcrPipeline::recognize_lines(state::TaskRegistries& registries,
                                                                        uuid::Uuid const& task_id,
                                                                        fs::path const& frame,
                                                                        std::string_view mode,
                                                                        double min_confidence,
                                                                        std::atomic<bool> const* abandon,
                                                                        std::vector<std::string> const& settings) const
{
    auto tsv = recognize_tsv(registries, task_id, frame, mode, abandon, settings);
    if (!tsv)
    {
        return tsv.error();
    }
    return parse_tesseract_tsv(*tsv, min_confidence);
}

Result<std::string> WindowsOcrPipeline::recognize_tsv(state::TaskRegistries& registries,
                                                      uuid::Uuid const& task_id,
                                                      fs::path const& frame,
                                                      std::string_view mode,
                                                      std::atomic<bool> const* abandon,
                                                      std::vector<std::string> const& settings) const
{
    if (!tesseract_path)
    {
        return make_error(ErrorKind::Tool, native_engine_note ? *native_engine_note : std::string("没有可用的 OCR 引擎"));
    }
    if (!frame.has_parent_path())
    {
        return make_error(ErrorKind::Invalid, "无法确定 OCR 临时帧目录");
    }
    if (!frame.has_filename())
    {
        return make_error(ErrorKind::Invalid, "OCR 临时帧路径无效");
    }
    child_process::Command command{*tesseract_path,
                                   {frame.filename().string(), "stdout", "-l", languages, "--psm", std::string(mode), "-c",
                                    "tessedit_create_tsv=1"},
                                   frame.parent_path(),
                                   child_environment()};
    command.niceness = niceness;
    for (auto const& setting : settings)
    {
        command.arguments.insert(command.arguments.end(), {"-c", setting});
    }
    auto ran = run_tracked_ocr_command(registries,
                                       task_id,
                                       std::move(command),
                                       "无法启动 tesseract",
                                       std::chrono::duration_cast<std::chrono::milliseconds>(TesseractLimit),
                                       "tesseract 识别超时",
                                       abandon);
    if (!ran)
    {
        return ran.error();
    }
    if (ran->exit_code != 0)
    {
        return make_error(ErrorKind::Tool,
                          "tesseract 识别失败：" + tail_characters(trimmed(url::utf8_lossy(ran->standard_error)), ErrorTailLimit));
    }
    return std::move(ran->standard_output);
}

std::vector<std::string> split_tesseract_pages(std::string_view tsv, std::size_t pages)
{
    auto const rows = split_lines(url::utf8_lossy(tsv));
    std::string const header = rows.empty() || rows.front().empty() ? std::string() : rows.front() + "\n";
    std::vector<std::string> out(pages, header);
    for (std::size_t r = 1; r < rows.size(); ++r)
    {
        auto const fields = split_tabs(rows[r]);
        if (fields.size() < 2)
        {
            continue;
        }
        std::int32_t const page = read_int(fields[1]);
        if (page >= 1 && static_cast<std::size_t>(page) <= pages)
        {
            out[static_cast<std::size_t>(page) - 1] += rows[r] + "\n";
        }
    }
    return out;
}

Result<std::vector<std::vector<RecognizedLine>>> WindowsOcrPipeline::recognize_pages(state::TaskRegistries& registries,
                                                                                  uuid::Uuid const& task_id,
                                                                                  std::vector<fs::path> const& frames,
                                                                                  std::string_view mode,
                                                                                  double min_confidence,
                                                                                  std::atomic<bool> const* abandon) const
{
    if (frames.empty())
    {
        return std::vector<std::vector<RecognizedLine>>{};
    }
    return recognize_pages_made(
        registries, task_id, frames.front().parent_path(), [&](PageReady const&) { return frames; }, mode, min_confidence, abandon);
}

Result<std::vector<std::vector<RecognizedLine>>>
WindowsOcrPipeline::recognize_pages_made(state::TaskRegistries& registries,
                                         uuid::Uuid const& task_id,
                                         fs::path const& folder,
                                         std::function<std::vector<fs::path>(PageReady const& ready)> const& make,
                                         std::string_view mode,
                                         double min_confidence,
                                         std::atomic<bool> const* abandon) const
{
    using Pages = Result<std::vector<std::vector<RecognizedLine>>>;
    auto const one_by_one = [&](std::vector<fs::path> const& frames) -> Pages
    {
        std::vector<std::vector<RecognizedLine>> pages;
        for (auto const& frame : frames)
        {
            auto lines = recognize_lines(registries, task_id, frame, mode, min_confidence, abandon);
            if (!lines)
            {
                return lines.error();
            }
            pages.push_back(std::move(*lines));
        }
        return pages;
    };
    // The page list holds one name a line.
    auto const listable = [&](fs::path const& frame)
    { return frame.has_filename() && frame.filename().string().find_first_of("\r\n") == std::string::npos; };
    // Tesseract reads the page names one a line from its standard input once its models are loaded, and
    // reads each page as its name arrives, so the loading goes on while `make` makes the pages and a page
    // is read while the next ones are made. The pages and their command are the same as with a list
    // file; only where the list comes from, and when, differs.
    auto const start = [&]() -> std::optional<child_process::ChildProcess>
    {
        if (!tesseract_path || folder.empty())
        {
            return std::nullopt;
        }
        child_process::Command command{*tesseract_path,
                                       {"stdin", "stdout", "-l", languages, "--psm", std::string(mode), "-c",
                                        "tessedit_create_tsv=1", "-c", "stream_filelist=1"},
                                       folder,
                                       child_environment()};
        command.piped_input = true;
        // Not started (a stop, or no process to be had): the pages are read one by one, which tells why.
        auto started = start_tracked_ocr_child(registries, task_id, command, "无法启动 tesseract", abandon);
        if (!started)
        {
            return std::nullopt;
        }
        return std::move(*started);
    };
    std::optional<child_process::ChildProcess> child = start();
    // The names given to the run while `make` runs, in order (guarded by told_mutex: `ready` may be
    // called from a thread of `make`'s own; the child is touched by nothing else meanwhile).
    std::mutex told_mutex;
    std::vector<fs::path> told;
    bool telling = child.has_value();
    std::vector<fs::path> const frames = make(
        [&](fs::path const& frame)
        {
            std::scoped_lock lock(told_mutex);
            if (!telling || frame.parent_path() != folder || !listable(frame))
            {
                telling = false;
                return;
            }
            // A child that is gone by now tells why when it is waited for.
            if (!child->write_input(frame.filename().string() + "\n"))
            {
                telling = false;
            }
            told.push_back(frame);
        });
    {
        // `make` has returned, and with it every call of `ready`.
        std::scoped_lock lock(told_mutex);
        telling = false;
    }
    for (auto const& frame : frames)
    {
        if (frame.parent_path() != folder)
        {
            return make_error(ErrorKind::Invalid, "OCR 临时帧不在同一目录");
        }
        if (!listable(frame))
        {
            child.reset();
        }
    }
    if (frames.empty() || !child)
    {
        child.reset();
        return one_by_one(frames);
    }
    // Pages told that are not the answer's first (a frame made again after it was told): the run has
    // read them as its first pages, so a new run reads the answer's.
    if (told.size() > frames.size() || !std::equal(told.begin(), told.end(), frames.begin()))
    {
        child.reset();
        told.clear();
        auto again = start();
        if (!again)
        {
            return one_by_one(frames);
        }
        child.emplace(std::move(*again));
    }
    std::string names;
    for (std::size_t i = told.size(); i < frames.size(); ++i)
    {
        names += frames[i].filename().string() + "\n";
    }
    // A child that is gone by now tells why when it is waited for.
    if (!names.empty())
    {
        (void)child->write_input(names);
    }
    auto ran = finish_tracked_ocr_child(*child,
                                        registries,
                                        task_id,
                                        std::chrono::duration_cast<std::chrono::milliseconds>(TesseractLimit * frames.size()),
                                        "tesseract 识别超时",
                                        abandon);
    // A stop, the limit or a failed wait is no page's fault: it is the answer as it would be the first
    // page's. A failing page stops the whole run, so it is found by reading the pages one by one.
    if (!ran)
    {
        return ran.error();
    }
    if (ran->exit_code != 0)
    {
        return one_by_one(frames);
    }
    std::vector<std::vector<RecognizedLine>> pages;
    for (auto const& page : split_tesseract_pages(ran->standard_output, frames.size()))
    {
        pages.push_back(parse_tesseract_tsv(page, min_confidence));
    }
    return pages;
}

namespace
{

// The yellow isolation (see YellowTextIsolationFilter): the lightness of red, green and 335 − blue, the
// opening's text marks, and the light pixels flooded from the opening's light part, one 3 × 3 step
// within the light pixels at a time; a mark the flood reached is not text.
std::string yellow_text_isolation()
{
    std::string filter =
        "format=gbrp,lutrgb=b='clip(335-val,0,255)',extractplanes=g+r+b[green][red][blue];[green][red]lut2=c0='min(x,y)'[lighter];"
        "[lighter][blue]lut2=c0='min(x,y)',split=3[light][around][lit];"
        "[around]erosion,erosion,erosion,erosion,erosion,dilation,dilation,dilation,dilation,dilation,split[opened][wide];"
        "[wide]lut=c0='if(gt(val,170),255,0)'[flood0];[lit]lut=c0='if(gt(val,170),255,0)',split=" +
        std::to_string(YellowFloodSteps);
    for (int i = 0; i < YellowFloodSteps; ++i)
    {
        filter += "[lit" + std::to_string(i) + "]";
    }
    filter += ";";
    for (int i = 0; i < YellowFloodSteps; ++i)
    {
        std::string const step = std::to_string(i);
        filter += "[flood" + step + "]dilation[grown" + step + "];[grown" + step + "][lit" + step + "]lut2=c0='min(x,y)'[flood" +
                  std::to_string(i + 1) + "];";
    }
    return filter + "[light][opened]lut2=c0='if(gt(x,170)*gt(x-y,90),0,255)'[marks];[marks][flood" + std::to_string(YellowFloodSteps) +
           "]lut2=c0='if(lt(x,128)*lt(y,128),0,255)'";
}

// The factor that brings the whole picture to its reading scale (see ReadingScaleFilter), for a filter
// that sees only the crop `rect` of it, `width` × `height` pixels (the names a filter gives them).
std::string reading_scale_of_crop(NormalizedRect const& rect, std::string_view width = "iw", std::string_view height = "ih")
{
    return "min(2,720/min(" + std::string(width) + "/" + fixed(std::max(rect.width, 1e-6), 6) + "," + std::string(height) + "/" +
           fixed(std::max(rect.height, 1e-6), 6) + "))";
}

// A scale by `factor` (an expression of iw and ih) to even sizes.
std::string scale_by(std::string const& factor, std::string_view flags)
{
    return "scale='trunc(iw*" + factor + "/2)*2':'trunc(ih*" + factor + "/2)*2':flags=" + std::string(flags);
}

// The crop `rect` of the picture.
std::string crop_to(NormalizedRect const& rect)
{
    return "crop=iw*" + fixed(rect.width, 6) + ":ih*" + fixed(rect.height, 6) + ":iw*" + fixed(rect.x, 6) + ":ih*" + fixed(rect.y, 6);
}

// The factor that brings a crop's lines to `height` pixels (an expression): a line stands
// line_height / rect.height of the crop's height; within 0.5–2 so that a misjudged line never shrinks
// text to specks.
std::string line_height_factor(std::string const& height, NormalizedRect const& rect, double line_height)
{
    return "min(2,max(0.5," + height + "*" + fixed(rect.height / line_height, 6) + "/ih))";
}

// White text is isolated at the video's own size (see white_text_isolation), or at the reading scale
// when that is larger (a picture under 720 pixels is enlarged first, as the other readings enlarge it:
// its strokes are too few pixels wide to be told at their own size). That scale also turns the picture
// to RGB with its own filter, as the other readings' scale does, so that a 720-p picture is isolated
// pixel for pixel as they would isolate it. Then the crop is brought to its reading line height, or to
// the reading scale when no line height is known.
std::string white_frame_filter(double interval, NormalizedRect const& rect, double line_height)
{
    std::string factor = reading_scale_of_crop(rect);
    if (line_height > 0 && std::isfinite(line_height) && rect.height > 0)
    {
        // Text told at a larger size than it is read at is read larger (see WhiteShrunkLineHeight).
        std::string const height = "if(lt(" + factor + ",1)," + fixed(WhiteShrunkLineHeight, 1) + "," + fixed(ReadingLineHeight, 1) + ")";
        factor = line_height_factor(height, rect, line_height);
    }
    return "fps=1/" + fixed(interval, 3) + "," + scale_by("max(1,min(2,720/min(iw,ih)))", "lanczos") + "," + crop_to(rect) + "," +
           white_text_isolation(rect) + "," + scale_by(factor, "bicubic");
}

} // namespace

std::string const YellowTextIsolationFilter = yellow_text_isolation();

std::string white_text_isolation(NormalizedRect const& rect)
{
    return "format=gbrp,extractplanes=g+r+b[green][red][blue];[green][red]lut2=c0='min(x,y)'[lighter];[lighter][blue]lut2=c0='min(x,y)',"
           "split[light][around];[around]" +
           scale_by(reading_scale_of_crop(rect), "lanczos") +
           ",erosion,erosion,erosion,erosion,erosion,dilation,dilation,dilation,dilation,dilation[small];"
           "[small][light]scale2ref=w=iw:h=ih:flags=bicubic[opened][fine];"
           "[fine][opened]lut2=c0='if(gt(x,if(lt(" +
           reading_scale_of_crop(rect, "w", "h") + ",1)," + std::to_string(WhiteShrunkTextLightness) + "," + std::to_string(WhiteTextLightness) +
           "))*gt(x-y,90),0,255)'";
}

std::string frame_filter(double interval, NormalizedRect const& rect, FrameReading const& reading)
{
    if (reading.isolate_text && reading.colour == TextColour::White)
    {
        return white_frame_filter(interval, rect, reading.line_height);
    }
    std::string filter = "fps=1/" + fixed(interval, 3) + "," + std::string(ReadingScaleFilter) + "," + crop_to(rect);
    if (!reading.isolate_text)
    {
        return filter + ",unsharp=5:5:0.8:5:5:0.0";
    }
    filter += "," + std::string(reading.colour == TextColour::Yellow ? YellowTextIsolationFilter : TextIsolationFilter);
    if (reading.line_height > 0 && std::isfinite(reading.line_height) && rect.height > 0)
    {
        filter += "," + scale_by(line_height_factor(fixed(ReadingLineHeight, 1), rect, reading.line_height), "bicubic");
    }
    return filter;
}

std::chrono::milliseconds extraction_time_limit(std::optional<double> duration_seconds)
{
    if (!duration_seconds || !(*duration_seconds > 0) || !std::isfinite(*duration_seconds))
    {
        return std::chrono::hours(6);
    }
    return std::chrono::seconds(60) +
           std::chrono::milliseconds(static_cast<std::int64_t>(std::min(*duration_seconds, 1e7) * 3000.0));
}

Result<std::vector<fs::path>> extract_formal_frames(state::TaskRegistries& registries,
                                                    uuid::Uuid const& task_id,
                                                    fs::path const& ffmpeg,
                                                    fs::path const& video,
                                                    fs::path const& folder,
                                                    double interval,
                                                    NormalizedRect const& rect,
                                                    std::chrono::milliseconds time_limit,
                                                    FrameReading const& reading,
                                                    std::function<void(fs::path const&)> const& on_frame)
{
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec)
    {
        return make_error(ErrorKind::Io, state::display_error(ec));
    }
    std::optional<FrameWatch> watch;
    if (on_frame)
    {
        watch.emplace(folder, ".jpg", on_frame);
    }
    interval = std::max(interval, 0.2);
    // An absolute path never reads as an ffmpeg option or protocol, whatever the record holds.
    child_process::Command command{ffmpeg,
                                   {"-y", "-loglevel", "error", "-i", absolute_path(video).string(), "-vf",
                                    frame_filter(interval, rect, reading), "-q:v", "1", (folder / "frame-%06d.jpg").string()},
                                   std::nullopt,
                                   child_environment()};
    // With the frames read as they are written, every processor is busy with a reading: the filter's
    // default of one thread a processor, each waited for by every filter of every frame, then leaves the
    // chain waiting on whichever thread is not running (twice as slow). The chain is the extraction's
    // pace, so it keeps to a few threads; the frames are the same bytes.
    if (on_frame)
    {
        command.arguments.insert(command.arguments.begin() + 3, {"-filter_threads", std::to_string(ExtractionFilterThreads)});
    }
    auto ran = run_tracked_ocr_command(registries, task_id, std::move(command), "无法启动 ffmpeg", time_limit, "ffmpeg 抽帧超时");
    watch.reset();
    if (!ran)
    {
        return ran.error();
    }
    if (ran->exit_code != 0)
    {
        return make_error(ErrorKind::Tool,
                          "ffmpeg 抽帧失败：" + tail_characters(trimmed(url::utf8_lossy(ran->standard_error)), ErrorTailLimit));
    }
    std::vector<fs::path> frames;
    fs::directory_iterator it(folder, ec);
    if (ec)
    {
        return make_error(ErrorKind::Io, state::display_error(ec));
    }
    // A failed step ends the iteration with the error set: the frames read so far are not the video's.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec))
    {
        std::string extension = it->path().extension().string();
        std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (extension == ".jpg")
        {
            frames.push_back(it->path());
        }
    }
    if (ec)
    {
        return make_error(ErrorKind::Io, state::display_error(ec));
    }
    std::sort(frames.begin(), frames.end());
    return frames;
}

namespace
{

bool has_ideograph(std::string_view text)
{
    auto const points = code_points(text);
    return std::any_of(points.begin(), points.end(), [](char32_t c) { return is_cjk_ideograph(c); });
}

// How tall a line's text stands, as far as setting the bar for the other lines goes. Light specks of a
// fractal stuck to a line make tesseract box its words two or more times as tall as its glyphs (real:
// words of 56–69 px beside 28-px lines), and the lines below would be dropped as smaller text. Specks
// above and below a line leave its width alone, and an ideograph is about as wide as it is tall (a Latin
// letter or a digit about half that), so the line's width over its characters bounds its height.
double bar_height(RecognizedLine const& line)
{
    double advances = 0;
    for (char32_t c : code_points(line.text))
    {
        if (!is_unicode_white_space(c))
        {
            advances += is_cjk_ideograph(c) ? 1.0 : 0.5;
        }
    }
    double const height = text_height(line);
    return advances > 0 ? std::min(height, line.width / advances) : height;
}

} // namespace

std::vector<std::string> accepted_frame_texts(std::vector<RecognizedLine> const& lines,
                                              double frame_width,
                                              double frame_height,
                                              double latin_line_confidence)
{
    double const min_height = frame_height < 351 ? std::max(0.09 * frame_height, 16.0) : std::max(0.045 * frame_height, 14.0);
    std::vector<RecognizedLine> sized;
    for (auto const& line : lines)
    {
        if (text_height(line) >= min_height && line.width >= 0.01 * frame_width && meaningful_character_count(line.text) >= 2)
        {
            sized.push_back(line);
        }
    }
    double tallest = 0;
    for (auto const& line : sized)
    {
        tallest = std::max(tallest, bar_height(line));
    }
    double const threshold = std::max(0.68 * tallest, min_height);
    std::erase_if(sized, [&](RecognizedLine const& line) { return text_height(line) < threshold; });
    std::vector<RecognizedLine> centred;
    for (auto const& line : sized)
    {
        double const centre = (line.x + line.width / 2) / std::max(frame_width, 1.0);
        if (centre >= 0.15 && centre <= 0.85)
        {
            centred.push_back(line);
        }
    }
    std::vector<std::string> out;
    for (auto const& line : centred.empty() ? sized : centred)
    {
        std::string text = normalize_ocr_text(line.text);
        if (is_plausible_ocr_line(text) && (line.confidence >= latin_line_confidence || has_ideograph(text)))
        {
            out.push_back(std::move(text));
        }
    }
    return out;
}

Result<FrameSequenceOutcome> stop_outcome(OcrHost const& host, uuid::Uuid const& task_id)
{
    auto locked = state_store::lock_and_load(host.backend, *host.store);
    if (!locked)
    {
        return std::move(locked).error();
    }
    auto const& tasks = locked->state.download_task_history;
    auto const found = std::find_if(tasks.begin(), tasks.end(), [&](auto const& t) { return t.id == task_id; });
    if (found != tasks.end() && found->state_raw == ts::Paused)
    {
        return FrameSequenceOutcome{Paused{}};
    }
    return FrameSequenceOutcome{Cancelled{}};
}

namespace
{

// One frame's reading in a pass: the main reading and, when it is in doubt, the second (see
// SequenceRun).
Result<std::vector<RecognizedLine>> read_frame(OcrHost const& host,
                                               uuid::Uuid const& task_id,
                                               WindowsOcrPipeline const& pipeline,
                                               fs::path const& frame,
                                               SequenceRun const& run,
                                               std::atomic<bool> const& abandon)
{
    auto tsv = pipeline.recognize_tsv(*host.backend.registries, task_id, frame, "6", &abandon);
    if (!tsv)
    {
        return tsv.error();
    }
    std::vector<RecognizedLine> taken = parse_tesseract_tsv(*tsv, run.min_confidence);
    bool const noise_in_doubt = !run.second_reading.empty() && reading_in_doubt(taken);
    bool const latin_doubt =
        !run.latin_free_languages.empty() && latin_in_doubt(parse_tesseract_tsv(*tsv, 0), run.latin_line_confidence);
    if (!noise_in_doubt && !latin_doubt)
    {
        return taken;
    }
    auto header = image_codec::read_header(frame);
    if (!header)
    {
        return taken;
    }
    // A second opinion that cannot be had leaves the reading as it is; a stop is seen by the consumer
    // before its next frame. Of several readings the surest is taken, the earlier on a tie.
    if (noise_in_doubt)
    {
        if (auto second = pipeline.recognize_lines(
                *host.backend.registries, task_id, frame, "6", run.min_confidence, &abandon, run.second_reading))
        {
            taken = surer_reading(taken, *second, header->width, header->height, run.latin_line_confidence);
        }
    }
    if (latin_doubt)
    {
        WindowsOcrPipeline without_latin = pipeline;
        without_latin.languages = run.latin_free_languages;
        if (auto other = without_latin.recognize_lines(*host.backend.registries, task_id, frame, "6", run.min_confidence, &abandon))
        {
            taken = surer_reading(taken, *other, header->width, header->height, run.latin_line_confidence);
        }
    }
    return taken;
}

WindowsOcrPipeline early_reading_pipeline(WindowsOcrPipeline pipeline)
{
    pipeline.niceness += EarlyReadingNiceness;
    return pipeline;
}

} // namespace

EarlyReadings::EarlyReadings(OcrHost const& host,
                             uuid::Uuid const& task_id,
                             WindowsOcrPipeline const& pipeline,
                             SequenceRun const& run)
    : host_(host), task_id_(task_id), pipeline_(early_reading_pipeline(pipeline)), run_(run)
{
    for (std::size_t i = 0; i < host.slots->count(); ++i)
    {
        try
        {
            threads_.emplace_back([this] { work(); });
        }
        catch (std::system_error const&)
        {
            break; // fewer threads, or none: the consumer reads what is not started here
        }
    }
}

EarlyReadings::~EarlyReadings()
{
    abandon_.store(true);
    {
        std::scoped_lock lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    for (auto& thread : threads_)
    {
        thread.join();
    }
}

void EarlyReadings::offer(fs::path const& frame)
{
    if (threads_.empty())
    {
        return;
    }
    auto bytes = repository::fs_utils::read_whole_file(frame);
    if (!bytes)
    {
        return;
    }
    // As recognize_frame_sequence tells equal frames apart: byte for byte, the hash only narrows.
    auto& same_hash = distinct_by_hash_[std::hash<std::string>{}(*bytes)];
    for (auto const& earlier : same_hash)
    {
        if (auto other = repository::fs_utils::read_whole_file(earlier); other && *other == *bytes)
        {
            return;
        }
    }
    same_hash.push_back(frame);
    {
        std::scoped_lock lock(mutex_);
        if (!readings_.try_emplace(frame).second)
        {
            return;
        }
        queue_.push_back(frame);
    }
    changed_.notify_all();
}

void EarlyReadings::extraction_ended()
{
    {
        std::scoped_lock lock(mutex_);
        extraction_ended_ = true;
    }
    changed_.notify_all();
}

std::optional<Result<std::vector<RecognizedLine>>> EarlyReadings::take(fs::path const& frame)
{
    std::unique_lock lock(mutex_);
    auto const found = readings_.find(frame);
    if (found == readings_.end())
    {
        return std::nullopt;
    }
    if (!found->second.started)
    {
        std::erase(queue_, frame);
        readings_.erase(found);
        return std::nullopt;
    }
    // A started reading holds its slot until it ends, so this wait never waits for a slot.
    changed_.wait(lock, [&] { return found->second.result.has_value(); });
    auto out = std::move(*found->second.result);
    readings_.erase(found);
    return out;
}

void EarlyReadings::work()
{
    while (true)
    {
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return stopping_ || extraction_ended_ || !queue_.empty(); });
            if (stopping_ || extraction_ended_)
            {
                return;
            }
        }
        // The slot first: a reading counted as started always has one, so take() never waits on a
        // reading that waits for a slot the taker holds.
        host_.slots->acquire();
        fs::path frame;
        {
            std::scoped_lock lock(mutex_);
            if (!stopping_ && !extraction_ended_ && !queue_.empty())
            {
                frame = queue_.front();
                queue_.pop_front();
                readings_[frame].started = true;
            }
        }
        if (frame.empty())
        {
            host_.slots->release();
            continue;
        }
        auto lines = read_frame(host_, task_id_, pipeline_, frame, run_, abandon_);
        host_.slots->release();
        {
            std::scoped_lock lock(mutex_);
            readings_[frame].result.emplace(std::move(lines));
        }
        changed_.notify_all();
    }
}

Result<FrameSequenceOutcome> recognize_frame_sequence(OcrHost const& host,
                                                      uuid::Uuid const& task_id,
                                                      WindowsOcrPipeline const& pipeline,
                                                      std::vector<fs::path> const& frames,
                                                      SequenceRun const& run,
                                                      EarlyReadings* early)
{
    std::size_t const n = frames.size();
    if (n == 0)
    {
        return FrameSequenceOutcome{Lines{}};
    }
    std::size_t const step = std::max<std::size_t>((n + 11) / 12, 1);
    // Runs go over the distinct frames, in the order they first appear.
    std::vector<std::size_t> const first = first_equal_frames(frames);
    std::vector<std::size_t> distinct;
    std::vector<std::size_t> run_of(n);
    for (std::size_t i = 0; i < n; ++i)
    {
        if (first[i] == i)
        {
            distinct.push_back(i);
        }
        run_of[i] = first[i] == i ? distinct.size() - 1 : run_of[first[i]];
    }
    using Recognised = Result<std::vector<RecognizedLine>>;
    Lookahead<Recognised> ahead(*host.slots,
                                distinct.size(),
                                [&](std::size_t k, std::atomic<bool> const& abandon) -> Recognised
                                {
                                    if (early != nullptr)
                                    {
                                        if (auto taken = early->take(frames[distinct[k]]))
                                        {
                                            return std::move(*taken);
                                        }
                                    }
                                    return read_frame(host, task_id, pipeline, frames[distinct[k]], run, abandon);
                                });
    // The lines of each distinct frame once taken, for its later equals.
    std::vector<std::vector<RecognizedLine>> lines_of_run;
    lines_of_run.reserve(distinct.size());
    std::vector<std::vector<std::string>> entries;
    entries.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
    {
        if (stop_requested(host, task_id))
        {
            return stop_outcome(host, task_id);
        }
        if (i % step == 0 || i + 1 == n)
        {
            auto locked = state_store::lock_and_load(host.backend, *host.store);
            if (!locked)
            {
                return std::move(locked).error();
            }
            auto& state = locked->state;
            auto task = state.download_task_history.find_if([&](auto const& t) { return t.id == task_id; });
            if (task == state.download_task_history.end() || !run_is_over(host, *task))
            {
                if (task != state.download_task_history.end())
                {
                    task->progress = std::min(run.progress_base + run.progress_span * static_cast<double>(i) / static_cast<double>(n), 0.98);
                    task->message = std::string(run.label) + " " + std::to_string(i + 1) + "/" + std::to_string(n);
                }
                if (auto saved = host.store->save_state(state); !saved)
                {
                    return saved.error();
                }
            }
        }
        auto header = image_codec::read_header(frames[i]);
        if (!header)
        {
            return header.error();
        }
        if (run_of[i] == lines_of_run.size())
        {
            auto lines = ahead.take(run_of[i]);
            if (!lines)
            {
                // A pause or cancel that ended the running child is a stop like one between frames.
                if (stop_requested(host, task_id))
                {
                    return stop_outcome(host, task_id);
                }
                return lines.error();
            }
            lines_of_run.push_back(std::move(*lines));
        }
        entries.push_back(accepted_frame_texts(lines_of_run[run_of[i]], header->width, header->height, run.latin_line_confidence));
    }
    return FrameSequenceOutcome{Lines{stabilize_ocr_frames(entries)}};
}

bool reading_in_doubt(std::vector<RecognizedLine> const& lines)
{
    return std::any_of(lines.begin(),
                       lines.end(),
                       [](RecognizedLine const& line)
                       { return meaningful_character_count(line.text) >= 2 && line.confidence < DoubtfulLineConfidence; });
}

bool latin_in_doubt(std::vector<RecognizedLine> const& lines, double latin_line_confidence)
{
    return std::any_of(lines.begin(),
                       lines.end(),
                       [&](RecognizedLine const& line)
                       {
                           return meaningful_character_count(line.text) >= 2 && line.confidence < latin_line_confidence &&
                                  !has_ideograph(line.text);
                       });
}

std::string latin_free_languages(std::string_view languages)
{
    std::string out;
    bool dropped = false;
    for (auto const& piece : language_pieces(languages))
    {
        if (piece == "eng")
        {
            dropped = true;
            continue;
        }
        out += (out.empty() ? "" : "+") + piece;
    }
    return dropped ? out : std::string();
}

std::vector<RecognizedLine> const& surer_reading(std::vector<RecognizedLine> const& first,
                                                 std::vector<RecognizedLine> const& second,
                                                 double frame_width,
                                                 double frame_height,
                                                 double latin_line_confidence)
{
    auto const sureness = [&](std::vector<RecognizedLine> const& lines)
    {
        double total = 0;
        for (auto const& text : accepted_frame_texts(lines, frame_width, frame_height, latin_line_confidence))
        {
            auto const line = std::find_if(lines.begin(), lines.end(), [&](RecognizedLine const& l) { return normalize_ocr_text(l.text) == text; });
            double const confidence = line == lines.end() ? 0.0 : line->confidence;
            auto const points = code_points(text);
            total += confidence * static_cast<double>(std::count_if(points.begin(), points.end(), is_cjk_ideograph));
        }
        return total;
    };
    return sureness(second) > sureness(first) ? second : first;
}

std::size_t processor_count() noexcept
{
    return std::max<std::size_t>(std::thread::hardware_concurrency(), 1);
}

} // namespace ocr
