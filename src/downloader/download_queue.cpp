#include "downloader/download_queue.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "downloader/platform.hpp"
#include "state/runtime_log.hpp"
#include "state/task_record.hpp"

namespace downloader::download_queue
{

namespace
{

constexpr double ScheduleSlack = 0.05;

void keep_earliest(std::optional<double>& wait, double candidate)
{
    wait = wait ? std::min(*wait, candidate) : candidate;
}

void set_message(state::DownloadTaskSnapshot& task, std::string text)
{
    if (task.message != text)
    {
        task.message = std::move(text);
    }
}

void log_throttle(QueueHost const& host,
                  std::optional<std::string> status,
                  std::string_view level,
                  std::string_view message)
{
    auto locked = state_store::lock_and_load(host.backend, *host.store);
    if (!locked)
    {
        return;
    }
    auto state = std::move(locked->state);
    if (status)
    {
        state.status_text = *status;
    }
    state::push_runtime_log(
        state.runtime_logs, "下载", level, nullptr, "抖音防限流", message, std::nullopt, *host.clock);
    (void)host.store->save_library_and_state(state);
}

} // namespace

std::string cooldown_wait_text(double remaining_seconds)
{
    auto const seconds = static_cast<long long>(std::ceil(std::max(remaining_seconds, 0.0)));
    return "等待防限流冷却（剩余 " + std::to_string(seconds) + " 秒）";
}

std::string interval_wait_text(double remaining_seconds)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.1f", std::max(remaining_seconds, 0.0));
    return std::string("等待防限流冷却（启动间隔剩余 ") + buffer + " 秒）";
}

double unix_seconds(state::Clock const& clock)
{
    auto const since = std::chrono::duration<double>(clock.now().time_since_epoch()).count();
    return since > 0 ? since : 0.0;
}

DrainPlan plan_drain(state::AppState& state,
                     std::set<uuid::Uuid> const& running,
                     std::optional<double> cooldown_until,
                     std::optional<double> last_douyin_start,
                     double now)
{
    DrainPlan plan;
    plan.last_douyin_start = last_douyin_start;
    auto const& settings = state.settings;
    std::size_t running_downloads = 0;
    std::size_t running_douyin = 0;
    for (auto const& task : std::as_const(state.download_task_history))
    {
        if (running.contains(task.id))
        {
            running_downloads += state::is_download_task(task) ? 1 : 0;
            running_douyin += platform::is_douyin_link(task.link) ? 1 : 0;
        }
    }
    std::size_t const limit = std::max<std::size_t>(1, settings.max_concurrent_download_tasks);
    if (running_downloads >= limit)
    {
        return plan;
    }
    plan.slot_free = true;
    std::size_t const slots = limit - running_downloads;
    bool const cooldown_active = cooldown_until && *cooldown_until > now;
    for (std::size_t i = 0; i < state.download_task_history.size(); ++i)
    {
        // Only the queued tasks are reached for writing: the others stay shared with the cache.
        auto const& seen = std::as_const(state.download_task_history)[i];
        if (seen.state_raw != state::task_state::Queued || running.contains(seen.id) || !state::is_download_task(seen))
        {
            continue;
        }
        auto& task = state.download_task_history[i];
        if (plan.start.size() >= slots)
        {
            break;
        }
        if (settings.douyin_anti_throttle_enabled && platform::is_douyin_link(task.link))
        {
            if (cooldown_active)
            {
                set_message(task, cooldown_wait_text(*cooldown_until - now));
                keep_earliest(plan.wait, *cooldown_until - now);
                continue;
            }
            if (running_douyin >= settings.douyin_anti_throttle_max_concurrent)
            {
                set_message(task, std::string(DouyinSlotText));
                keep_earliest(plan.wait, DouyinSlotRecheckSeconds);
                continue;
            }
            double const interval = settings.douyin_anti_throttle_min_start_interval_seconds;
            if (plan.last_douyin_start && now - *plan.last_douyin_start < interval)
            {
                double const remaining = interval - (now - *plan.last_douyin_start);
                set_message(task, interval_wait_text(remaining));
                keep_earliest(plan.wait, remaining);
                continue;
            }
            ++running_douyin;
            plan.last_douyin_start = now;
        }
        set_message(task, std::string(StartingText));
        plan.start.push_back(task.id);
    }
    return plan;
}

Result<void> drain_download_queue(QueueHost const& host)
{
    std::optional<double> wait;
    state_store::QueueDrain drain;
    drain.pick = [&](state::AppState& state,
                     std::set<uuid::Uuid> const& running) -> std::optional<std::vector<uuid::Uuid>>
    {
        double const now = unix_seconds(*host.clock);
        std::optional<double> cooldown_until;
        std::optional<double> last_start;
        if (auto throttle = host.backend.douyin_throttle_state->mutex.lock())
        {
            cooldown_until = host.backend.douyin_throttle_state->value.cooldown_until;
            last_start = host.backend.douyin_throttle_state->value.last_start;
        }
        auto plan = plan_drain(state, running, cooldown_until, last_start, now);
        if (!plan.slot_free)
        {
            return std::nullopt;
        }
        if (auto throttle = host.backend.douyin_throttle_state->mutex.lock())
        {
            host.backend.douyin_throttle_state->value.last_start = plan.last_douyin_start;
        }
        wait = plan.wait;
        return std::move(plan.start);
    };
    drain.start = [&](uuid::Uuid const& id)
    {
        if (!host.start_worker)
        {
            state::finish_running_task(*host.registries, id);
            return;
        }
        host.start_worker(id);
    };
    drain.registries = host.registries;
    drain.running_lock_broken_text = state::RunningLockBrokenText;
    if (auto drained = state_store::drain_queue(host.backend, *host.store, drain); !drained)
    {
        return drained;
    }
    if (wait)
    {
        schedule_queue_drain(host, *wait);
    }
    return {};
}

void schedule_queue_drain(QueueHost const& host, double delay_seconds)
{
    if (delay_seconds <= 0)
    {
        (void)drain_download_queue(host);
        return;
    }
    double const due = unix_seconds(*host.clock) + delay_seconds;
    auto& slot = *host.backend.scheduled_drain_at;
    if (auto guard = slot.mutex.lock())
    {
        if (slot.value && *slot.value <= due + ScheduleSlack)
        {
            return;
        }
        slot.value = due;
    }
    if (!host.spawn)
    {
        return;
    }
    QueueHost copy = host;
    bool const started = host.spawn(
        [copy, delay_seconds]
        {
            bool const waited = copy.sleep_for ? copy.sleep_for(std::max(delay_seconds, 0.1)) : true;
            if (auto guard = copy.backend.scheduled_drain_at->mutex.lock())
            {
                copy.backend.scheduled_drain_at->value.reset();
            }
            if (waited)
            {
                (void)drain_download_queue(copy);
            }
        });
    if (!started)
    {
        if (auto guard = slot.mutex.lock())
        {
            slot.value.reset();
        }
    }
}

void record_douyin_download_failure(QueueHost const& host, state::AppSettings const& settings)
{
    double const now = unix_seconds(*host.clock);
    bool cooldown_started = false;
    {
        auto& throttle = *host.backend.douyin_throttle_state;
        auto guard = throttle.mutex.lock();
        if (!guard)
        {
            return;
        }
        auto& failures = throttle.value.recent_failures;
        double const window = settings.douyin_anti_throttle_failure_window_seconds;
        std::erase_if(failures, [&](double at) { return now - at > window; });
        failures.push_back(now);
        if (settings.douyin_anti_throttle_enabled &&
            failures.size() >= settings.douyin_anti_throttle_failure_threshold)
        {
            failures.clear();
            throttle.value.cooldown_until = now + settings.douyin_anti_throttle_cooldown_seconds;
            cooldown_started = true;
        }
    }
    if (!cooldown_started)
    {
        return;
    }
    auto const seconds = std::to_string(settings.douyin_anti_throttle_cooldown_seconds);
    log_throttle(host,
                 "抖音限流，已自动冷却 " + seconds + " 秒后重试",
                 "warning",
                 "连续失败较多，进入 " + seconds + " 秒冷却");
    schedule_queue_drain(host, settings.douyin_anti_throttle_cooldown_seconds);
}

void record_douyin_download_success(QueueHost const& host)
{
    if (auto guard = host.backend.douyin_throttle_state->mutex.lock())
    {
        host.backend.douyin_throttle_state->value.recent_failures.clear();
        host.backend.douyin_throttle_state->value.cooldown_until.reset();
    }
    log_throttle(host, std::nullopt, "info", "抖音下载成功，防限流状态已恢复正常");
}

} // namespace downloader::download_queue
