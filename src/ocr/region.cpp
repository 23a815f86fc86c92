#include "ocr/region.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <set>

#include "media/image_codec.hpp"
#include "ocr/frame_watch.hpp"
#include "ocr/grouping.hpp"
#include "ocr/lookahead.hpp"
#include "ocr/text.hpp"

namespace ocr
{

namespace
{

namespace fs = std::filesystem;

// Probe images made by one ffmpeg run and read by one tesseract run. Loading the language models costs
// about as much as reading one probe image; four pages a run spend a fifth of that on loading while the
// runs still go side by side. The loading goes on while the run's ffmpeg decodes; two pages a run were
// slower even so on a loaded machine (each run seeks and decodes from a keyframe of its own).
constexpr std::size_t ProbePagesPerRun = 4;

// How far apart, in line heights, the centres of two lines of one subtitle may be.
constexpr double NeighbourLinePitch = 1.4;

// The text isolation finds outlined and boxed subtitles over moving pictures, which the sharpened
// picture hides among the picture's own edges.
std::string probe_filter()
{
    return std::string(ReadingScaleFilter) + ",crop=iw:ih*0.59:0:ih*0.40," + std::string(ProbeIsolationFilter);
}

double clamp01(double value)
{
    return std::clamp(value, 0.0, 1.0);
}

double centre_y(SubtitleObservation const& o)
{
    return o.rect.y + o.rect.height / 2;
}

struct Band
{
    std::vector<SubtitleObservation> observations;
    double center_y = 0;
    double center_x = 0;
    double height = 0;
    double left = 0;
    double right = 0;
    double score = 0;
};

std::size_t distinct_probes(std::vector<SubtitleObservation> const& observations)
{
    std::set<std::size_t> probes;
    for (auto const& o : observations)
    {
        probes.insert(o.probe_index);
    }
    return probes.size();
}

std::optional<Band> score_band(std::vector<SubtitleObservation> const& kept, double centre, std::size_t n)
{
    Band band;
    for (auto const& o : kept)
    {
        double const tolerance = std::clamp(0.75 * o.rect.height, 0.032, 0.052);
        if (std::abs(centre_y(o) - centre) <= tolerance)
        {
            band.observations.push_back(o);
        }
    }
    std::size_t const support = distinct_probes(band.observations);
    auto const minimum = std::max<std::size_t>(static_cast<std::size_t>(std::ceil(0.12 * static_cast<double>(n))), 2);
    if (support < minimum)
    {
        return std::nullopt;
    }
    std::vector<double> cys;
    std::vector<double> cxs;
    std::vector<double> hs;
    std::vector<double> ws;
    double confidence = 0;
    band.left = 1e300;
    band.right = -1e300;
    std::set<std::string> keys;
    for (auto const& o : band.observations)
    {
        cys.push_back(centre_y(o));
        cxs.push_back(o.rect.x + o.rect.width / 2);
        hs.push_back(o.rect.height);
        ws.push_back(o.rect.width);
        confidence += o.confidence;
        band.left = std::min(band.left, o.rect.x);
        band.right = std::max(band.right, o.rect.x + o.rect.width);
        if (auto key = compact_ocr_key(o.text); !key.empty())
        {
            keys.insert(std::move(key));
        }
    }
    double const cy = quantile(cys, 0.5);
    double const cx = quantile(cxs, 0.5);
    double const h = quantile(hs, 0.5);
    double const w = quantile(ws, 0.5);
    double const mean_confidence = confidence / static_cast<double>(band.observations.size());
    auto const t = static_cast<double>(keys.size());
    auto const s = static_cast<double>(support);
    double const variety = std::min(t / std::max(s, 1.0), 1.0);
    double score = 0.28 * std::min(s / static_cast<double>(n), 1.0) + 0.22 * variety + 0.20 * clamp01((cy - 0.48) / 0.42) +
                   0.12 * clamp01((h - 0.014) / 0.055) * clamp01((0.15 - h) / 0.07) + 0.08 * clamp01(mean_confidence) +
                   0.05 * clamp01(1 - std::abs(cx - 0.5) / 0.48) + 0.05 * clamp01((w - 0.04) / 0.28);
    if (support >= 3)
    {
        if (keys.size() == 1)
        {
            score -= 0.55;
        }
        else if (variety < 0.34)
        {
            score -= 0.9 * (0.34 - variety);
        }
    }
    if (cy < 0.58)
    {
        score -= 0.1;
    }
    if (h < 0.025 && cy < 0.76)
    {
        score -= 0.4;
    }
    band.center_y = cy;
    band.center_x = cx;
    band.height = h;
    band.score = score;
    return band;
}

std::string fixed3(double value)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.3f", value);
    return buffer;
}

std::string fixed4(double value)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.4f", value);
    return buffer;
}

// The first channel of a probe image (the isolation leaves it grey, so one channel tells its marks),
// decoded once; empty when the image cannot be read.
struct ProbeInk
{
    std::size_t width = 0;
    std::size_t height = 0;
    std::vector<std::uint8_t> values;
};

ProbeInk probe_ink(fs::path const& image)
{
    ProbeInk ink;
    auto picture = image_codec::decode_rgba(image);
    if (!picture || picture->width == 0 || picture->height == 0)
    {
        return ink;
    }
    ink.width = picture->width;
    ink.height = picture->height;
    ink.values.resize(ink.width * ink.height);
    for (std::size_t i = 0; i < ink.values.size(); ++i)
    {
        ink.values[i] = picture->pixels[i * 4];
    }
    return ink;
}

TextColour ink_colour(std::vector<ProbeInk> const& inks, NormalizedRect const& rect)
{
    std::uint64_t white = 0;
    std::uint64_t yellow = 0;
    for (auto const& ink : inks)
    {
        if (ink.width == 0 || ink.height == 0)
        {
            continue;
        }
        double const w = static_cast<double>(ink.width);
        double const h = static_cast<double>(ink.height);
        auto const column = [&](double x) { return static_cast<std::size_t>(std::clamp(x, 0.0, 1.0) * w); };
        auto const row = [&](double y) { return static_cast<std::size_t>(std::clamp((y - 0.40) / 0.59, 0.0, 1.0) * h); };
        std::size_t const left = column(rect.x);
        std::size_t const right = column(rect.x + rect.width);
        std::size_t const top = row(rect.y);
        std::size_t const bottom = row(rect.y + rect.height);
        for (std::size_t y = top; y < bottom; ++y)
        {
            for (std::size_t x = left; x < right; ++x)
            {
                std::uint8_t const value = ink.values[y * ink.width + x];
                if (value < ProbeYellowInk / 2)
                {
                    ++white;
                }
                else if (value < (ProbeYellowInk + 255) / 2)
                {
                    ++yellow;
                }
            }
        }
    }
    if (yellow > 3 * white)
    {
        return TextColour::Yellow;
    }
    return white > 0 ? TextColour::White : TextColour::Unknown;
}

} // namespace

double quantile(std::vector<double> values, double q)
{
    if (values.empty())
    {
        return 0;
    }
    std::sort(values.begin(), values.end(), [](double a, double b) { return std::strong_order(a, b) < 0; });
    double const p = std::clamp(q, 0.0, 1.0) * static_cast<double>(values.size() - 1);
    auto const low = static_cast<std::size_t>(std::floor(p));
    auto const high = static_cast<std::size_t>(std::ceil(p));
    if (low == high)
    {
        return values[low];
    }
    return values[low] + (values[high] - values[low]) * (p - static_cast<double>(low));
}

std::size_t probe_count(double duration_seconds)
{
    double const raw = std::floor(duration_seconds / 1.5);
    return static_cast<std::size_t>(std::clamp(std::isfinite(raw) ? raw : 6.0, 6.0, 20.0));
}

std::vector<double> probe_times(double duration_seconds)
{
    std::size_t const n = probe_count(duration_seconds);
    std::vector<double> times;
    for (std::size_t k = 0; k < n; ++k)
    {
        double const t = duration_seconds * (0.05 + 0.9 * static_cast<double>(k) / static_cast<double>(n - 1));
        times.push_back(std::min(std::max(t, std::min(duration_seconds, 0.5)), duration_seconds));
    }
    return times;
}

std::optional<DetectedSubtitleRegion> detect_subtitle_region(std::vector<SubtitleObservation> observations,
                                                             std::size_t probe_total)
{
    std::vector<SubtitleObservation> kept;
    for (auto& o : observations)
    {
        double const left = clamp01(o.rect.x);
        double const top = clamp01(o.rect.y);
        double const right = clamp01(o.rect.x + o.rect.width);
        double const bottom = clamp01(o.rect.y + o.rect.height);
        o.rect = NormalizedRect{left, top, std::max(right - left, 0.0), std::max(bottom - top, 0.0)};
        double const cy = centre_y(o);
        if (cy >= 0.45 && cy <= 0.985 && o.rect.width >= 0.035 && o.rect.height >= 0.012 && o.rect.height <= 0.16 &&
            meaningful_character_count(o.text) >= 2)
        {
            kept.push_back(std::move(o));
        }
    }
    if (kept.empty())
    {
        return std::nullopt;
    }
    std::set<long long> band_keys;
    for (auto const& o : kept)
    {
        band_keys.insert(std::llround(centre_y(o) * 50));
    }
    std::vector<Band> candidates;
    // Every band scored, also those a near band with a higher score replaced among the candidates: the
    // lines of small text stand closer than a band's reach, so a band over one line is often replaced by
    // one that straddles it and its neighbour, and the line would be lost to the subtitle's rectangle.
    std::vector<Band> scored;
    for (long long key : band_keys)
    {
        auto band = score_band(kept, static_cast<double>(key) / 50.0, probe_total);
        if (!band)
        {
            continue;
        }
        scored.push_back(*band);
        auto near = std::find_if(candidates.begin(), candidates.end(), [&](Band const& c) { return std::abs(c.center_y - band->center_y) < 0.025; });
        if (near == candidates.end())
        {
            candidates.push_back(std::move(*band));
        }
        else if (band->score > near->score)
        {
            *near = std::move(*band);
        }
    }
    if (candidates.empty())
    {
        return std::nullopt;
    }
    std::size_t best_index = 0;
    for (std::size_t i = 1; i < candidates.size(); ++i)
    {
        if (candidates[i].score >= candidates[best_index].score)
        {
            best_index = i;
        }
    }
    Band const best = candidates[best_index];
    if (best.score < 0.48)
    {
        return std::nullopt;
    }
    std::vector<Band> others;
    for (auto const& c : scored)
    {
        if (std::abs(c.center_y - best.center_y) >= 0.025)
        {
            others.push_back(c);
        }
    }
    std::stable_sort(others.begin(), others.end(), [](Band const& a, Band const& b) { return a.score > b.score; });
    std::vector<Band const*> selected{&best};
    // A subtitle of three large lines has its outer lines further apart than neighbours may be: a
    // candidate may sit next to any selected band, so the scan repeats while bands join.
    // Neighbours are at most 0.09 apart, or 1.4 line heights for large text: two lines of 72-pixel text
    // in a 1280-pixel picture are 0.082 apart, and a misread box or two move a band's centre further.
    auto const next_to_selected = [&](Band const& c)
    {
        return std::any_of(selected.begin(), selected.end(),
                           [&](Band const* b)
                           { return std::abs(c.center_y - b->center_y) <= std::max(0.09, NeighbourLinePitch * std::max(c.height, b->height)); });
    };
    std::vector<bool> joined(others.size(), false);
    for (bool grew = true; grew && selected.size() < 3;)
    {
        grew = false;
        for (std::size_t i = 0; i < others.size() && selected.size() < 3; ++i)
        {
            auto const& c = others[i];
            // A band near one already selected adds no line of its own.
            bool const near_selected =
                std::any_of(selected.begin(), selected.end(), [&](Band const* b) { return std::abs(c.center_y - b->center_y) < 0.025; });
            if (joined[i] || near_selected || c.score < std::max(0.58 * best.score, 0.3) || !next_to_selected(c))
            {
                continue;
            }
            if (std::abs(c.center_x - best.center_x) > 0.18)
            {
                double const overlap = std::max(std::min(c.right, best.right) - std::max(c.left, best.left), 0.0);
                double const narrower = std::min(c.right - c.left, best.right - best.left);
                if (overlap / std::max(narrower, 0.001) < 0.25)
                {
                    continue;
                }
            }
            if (std::min(c.height, best.height) / std::max(std::max(c.height, best.height), 0.001) < 0.45)
            {
                continue;
            }
            // The lines' span is measured as the rectangle below measures it, by the 0.05- and
            // 0.95-quantiles of their edges: one box that tesseract drew over two lines of a large
            // subtitle would otherwise make its lines seem too far apart to be one subtitle.
            std::vector<double> tops;
            std::vector<double> bottoms;
            auto const add_edges = [&](Band const& band)
            {
                for (auto const& o : band.observations)
                {
                    tops.push_back(o.rect.y);
                    bottoms.push_back(o.rect.y + o.rect.height);
                }
            };
            for (auto const* band : selected)
            {
                add_edges(*band);
            }
            add_edges(c);
            if (quantile(bottoms, 0.95) - quantile(tops, 0.05) > 0.24)
            {
                continue;
            }
            selected.push_back(&c);
            joined[i] = true;
            grew = true;
        }
    }
    std::vector<SubtitleObservation> collected;
    std::set<std::string> seen;
    for (auto const* band : selected)
    {
        for (auto const& o : band->observations)
        {
            std::string const key = std::to_string(o.probe_index) + "-" +
                                    std::to_string(static_cast<long long>(std::trunc(o.rect.x * 1000))) + "-" +
                                    std::to_string(static_cast<long long>(std::trunc(o.rect.y * 1000))) + "-" +
                                    compact_ocr_key(o.text);
            if (seen.insert(key).second)
            {
                collected.push_back(o);
            }
        }
    }
    std::vector<double> heights;
    std::vector<double> lefts;
    std::vector<double> rights;
    std::vector<double> tops;
    std::vector<double> bottoms;
    for (auto const& o : collected)
    {
        heights.push_back(o.rect.height);
        lefts.push_back(o.rect.x);
        rights.push_back(o.rect.x + o.rect.width);
        tops.push_back(o.rect.y);
        bottoms.push_back(o.rect.y + o.rect.height);
    }
    double const mh = quantile(heights, 0.5);
    double const l = quantile(lefts, 0.05);
    double const r = quantile(rights, 0.95);
    double const t = quantile(tops, 0.05);
    double const b = quantile(bottoms, 0.95);
    double const px = std::max(0.75 * mh, 0.045);
    double const py = std::max(0.55 * mh, 0.025);
    double const width = std::clamp((r + px) - (l - px), 0.36, 0.96);
    double const height = std::clamp((b + py) - (t - py), 0.10, 0.30);
    double const x = std::clamp(((l - px) + (r + px)) / 2 - width / 2, 0.0, 1 - width);
    double const y = std::clamp(((t - py) + (b + py)) / 2 - height / 2, 0.40, 0.99 - height);
    // The score says how subtitle-like the band's place and rhythm are, not how well its text was read:
    // a band of misread lines must not claim a high confidence, so the lines' own mean confidence caps it.
    double read_confidence = 0;
    for (auto const& o : collected)
    {
        read_confidence += o.confidence;
    }
    read_confidence /= static_cast<double>(std::max<std::size_t>(collected.size(), 1));
    return DetectedSubtitleRegion{NormalizedRect{x, y, width, height}, clamp01(std::min(best.score, read_confidence)),
                                  distinct_probes(collected), mh};
}

TextColour probe_text_colour(std::vector<fs::path> const& images, NormalizedRect const& rect)
{
    std::vector<ProbeInk> inks;
    inks.reserve(images.size());
    for (auto const& image : images)
    {
        inks.push_back(probe_ink(image));
    }
    return ink_colour(inks, rect);
}

Result<std::optional<DetectedSubtitleRegion>> detect_subtitle_region_from_video(OcrHost const& host,
                                                                                fs::path const& ffmpeg,
                                                                                WindowsOcrPipeline const& pipeline,
                                                                                uuid::Uuid const& task_id,
                                                                                fs::path const& video,
                                                                                fs::path const& probe_folder,
                                                                                double duration_seconds)
{
    auto const times = probe_times(duration_seconds);
    std::error_code ec;
    fs::path const input = fs::absolute(video, ec);
    // A probe image that could not be made or read is an empty optional (the probe is skipped).
    struct ProbeImage
    {
        fs::path path;
        double width = 0;
        double height = 0;
    };
    using Pages = Result<std::vector<std::vector<RecognizedLine>>>;
    // One run's probes: images[i] is probe first + i; pages holds the read images' lines, in order.
    struct ProbeRun
    {
        std::vector<std::optional<ProbeImage>> images;
        Pages pages = std::vector<std::vector<RecognizedLine>>{};
        // The read images' first channels, in order, for the text colour once the band is known.
        std::vector<ProbeInk> inks;
    };
    std::size_t const run_count = (times.size() + ProbePagesPerRun - 1) / ProbePagesPerRun;
    // Each job makes ProbePagesPerRun neighbouring probe images with one ffmpeg run and reads them with one
    // tesseract run, the jobs side by side. A seek decodes from the keyframe before its time, often
    // seconds of video; one run seeks once and decodes on to its later probes, about half the decoding
    // of a seek per probe, and its images are read while other runs still decode.
    Lookahead<ProbeRun> ahead(
        *host.slots,
        run_count,
        [&](std::size_t r, std::atomic<bool> const& abandon) -> ProbeRun
        {
            std::size_t const first = r * ProbePagesPerRun;
            std::size_t const count = std::min(ProbePagesPerRun, times.size() - first);
            ProbeRun run;
            run.images.resize(count);
            auto const image_of = [&](std::size_t k)
            {
                char name[32];
                std::snprintf(name, sizeof name, "probe-%03zu.png", k);
                return probe_folder / name;
            };
            // Single-threaded runs: the runs go side by side, one per slot, and ffmpeg's own decoding and
            // filter threads would spend nearly half as much CPU time again for the same images.
            auto const extract = [&](double seek, std::vector<std::string> const& output)
            {
                std::vector<std::string> args{"-y", "-loglevel", "error", "-threads", "1", "-ss", fixed3(seek), "-i",
                                              (ec ? video : input).string()};
                args.insert(args.end(), output.begin(), output.end());
                auto ran = run_tracked_ocr_command(*host.backend.registries,
                                                   task_id,
                                                   child_process::Command{ffmpeg, std::move(args), std::nullopt, child_environment()},
                                                   "无法启动 ffmpeg",
                                                   ProbeFfmpegLimit,
                                                   "ffmpeg 抽帧超时",
                                                   &abandon);
                return ran && ran->exit_code == 0;
            };
            // The probes' images, made while the run's tesseract loads its models; each is read as soon as
            // ffmpeg has written it, while ffmpeg decodes on to the next.
            auto const make = [&](WindowsOcrPipeline::PageReady const& ready) -> std::vector<fs::path>
            {
                // Each later probe takes the first frame at or after its time, as a seek to it would; the
                // times are relative to the run's seek, less half a millisecond for the printed seek time.
                std::string select = "select='isnan(prev_selected_t)";
                for (std::size_t i = 1; i < count; ++i)
                {
                    std::string const at = fixed4(times[first + i] - times[first] - 0.0005);
                    select += "+gte(t," + at + ")*lt(prev_selected_t," + at + ")";
                }
                select += "'";
                bool together = false;
                {
                    // The folder is shared with the other runs: only this run's images, in order.
                    std::size_t next_told = 0;
                    auto const told = [&](fs::path const& image)
                    {
                        if (next_told < count && image == image_of(first + next_told))
                        {
                            ++next_told;
                            ready(image);
                        }
                    };
                    FrameWatch const watch(probe_folder, ".png", told);
                    together = extract(times[first],
                                       {"-frames:v", std::to_string(count), "-filter_threads", "1", "-vf",
                                        select + "," + probe_filter(), "-vsync", "passthrough", "-start_number",
                                        std::to_string(first), (probe_folder / "probe-%03d.png").string()});
                }
                std::size_t made = 0;
                for (std::size_t i = 0; together && i < count; ++i)
                {
                    std::error_code exists_error;
                    made += fs::exists(image_of(first + i), exists_error) ? 1 : 0;
                }
                // Fewer images than probes: two probes met the same frame, the video ended or the run failed,
                // so an image's number need not be its probe's. Each probe of the run then seeks on its own.
                if (made < count)
                {
                    if (abandon.load() || stop_requested(host, task_id))
                    {
                        return {};
                    }
                    for (std::size_t i = 0; i < count; ++i)
                    {
                        std::error_code ignored;
                        fs::remove(image_of(first + i), ignored);
                        if (!extract(times[first + i],
                                     {"-frames:v", "1", "-filter_threads", "1", "-vf", probe_filter(), image_of(first + i).string()}))
                        {
                            fs::remove(image_of(first + i), ignored);
                        }
                        // Told as made: one told above as well is told twice, so the run starts over on these.
                        else if (fs::exists(image_of(first + i), ignored))
                        {
                            ready(image_of(first + i));
                        }
                    }
                }
                std::vector<fs::path> pages;
                for (std::size_t i = 0; i < count; ++i)
                {
                    fs::path const image = image_of(first + i);
                    std::error_code exists_error;
                    if (!fs::exists(image, exists_error))
                    {
                        continue;
                    }
                    auto header = image_codec::read_header(image);
                    if (!header || header->width == 0 || header->height == 0)
                    {
                        continue;
                    }
                    run.images[i] = ProbeImage{image, static_cast<double>(header->width), static_cast<double>(header->height)};
                    pages.push_back(image);
                }
                return pages;
            };
            std::vector<fs::path> pages;
            run.pages = pipeline.recognize_pages_made(
                *host.backend.registries,
                task_id,
                probe_folder,
                [&](WindowsOcrPipeline::PageReady const& ready)
                {
                    pages = make(ready);
                    return pages;
                },
                "11",
                0.2,
                &abandon);
            // Decoded here, side by side like the runs, rather than all after the last run.
            for (std::size_t i = 0; run.pages && i < pages.size() && !abandon.load(); ++i)
            {
                run.inks.push_back(probe_ink(pages[i]));
            }
            return run;
        });
    std::vector<SubtitleObservation> observations;
    std::vector<ProbeInk> inks;
    for (std::size_t r = 0; r < run_count; ++r)
    {
        if (stop_requested(host, task_id))
        {
            return make_error(ErrorKind::Cancelled, std::string(CancelledText));
        }
        ProbeRun run = ahead.take(r);
        if (!run.pages)
        {
            return run.pages.error();
        }
        std::move(run.inks.begin(), run.inks.end(), std::back_inserter(inks));
        std::size_t page = 0;
        for (std::size_t i = 0; i < run.images.size(); ++i)
        {
            if (!run.images[i])
            {
                continue;
            }
            ProbeImage const& probe = *run.images[i];
            for (auto& line : run.pages->at(page++))
            {
                observations.push_back(SubtitleObservation{std::move(line.text),
                                                           r * ProbePagesPerRun + i,
                                                           line.confidence,
                                                           NormalizedRect{line.x / probe.width,
                                                                          line.y / probe.height * 0.59 + 0.40,
                                                                          line.width / probe.width,
                                                                          line.height / probe.height * 0.59}});
            }
        }
    }
    auto region = detect_subtitle_region(std::move(observations), times.size());
    if (region)
    {
        region->text_colour = ink_colour(inks, region->rect);
    }
    return region;
}

} // namespace ocr
