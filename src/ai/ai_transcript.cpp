/*
 * Tracks AI requests by id in two separately locked containers: a map of running requests and a
 * set of cancelled ids. A request enters the map at begin() and leaves it at finish() or on a
 * cancel, which also puts its id in the set. The worker sees that mark only by polling
 * is_cancelled().
 */
#include "ai/ai_transcript.hpp"

#include <utility>

namespace ai_transcript
{

AiTranscriptRuntime::AiTranscriptRuntime(state::Clock const& clock)
    : cancelled_(std::make_shared<Guarded<std::set<std::string, std::less<>>>>("AI 请求取消登记锁已损坏")),
      active_(std::make_shared<Guarded<std::map<std::string, AiTranscriptRuntimeActivity, std::less<>>>>(
          "AI 请求登记锁已损坏")),
      clock_(&clock)
{
}

void AiTranscriptRuntime::begin(std::string const& request_id, std::string const& title)
{
    // The old mark goes before the request is registered; in the reverse order, a cancel arriving
    // between the two steps would have its mark wiped.
    if (auto guard = cancelled_->mutex.lock())
    {
        cancelled_->value.erase(request_id);
    }
    // Built before the lock is taken, so the clock read and string copies do not lengthen the
    // hold.
    AiTranscriptRuntimeActivity activity{
        request_id, title, std::string(ActivityMessage), state::now_text(*clock_)};
    if (auto guard = active_->mutex.lock())
    {
        active_->value.insert_or_assign(request_id, std::move(activity));
    }
}

void AiTranscriptRuntime::finish(std::string const& request_id)
{
    if (auto guard = active_->mutex.lock())
    {
        active_->value.erase(request_id);
    }
    // Coming second, this also removes a mark left by a cancel that slips in after the map entry
    // is gone.
    if (auto guard = cancelled_->mutex.lock())
    {
        cancelled_->value.erase(request_id);
    }
}

bool AiTranscriptRuntime::cancel(std::string const& request_id)
{
    bool was_active = false;
    if (auto guard = active_->mutex.lock())
    {
        // erase() returns 0 or 1 here, since map keys are unique.
        was_active = active_->value.erase(request_id) > 0;
    }
    if (auto guard = cancelled_->mutex.lock())
    {
        cancelled_->value.insert(request_id);
    }
    return was_active;
}

std::size_t AiTranscriptRuntime::cancel_all()
{
    std::vector<std::string> ids;
    {
        auto guard = active_->mutex.lock();
        if (!guard)
        {
            return 0;
        }
        // The ids are copied out first because clear() destroys the keys, and the scope's end
        // releases this lock before the other is taken.
        for (auto const& entry : active_->value)
        {
            ids.push_back(entry.first);
        }
        active_->value.clear();
    }
    if (auto guard = cancelled_->mutex.lock())
    {
        cancelled_->value.insert(ids.begin(), ids.end());
    }
    return ids.size();
}

bool AiTranscriptRuntime::is_cancelled(std::string const& request_id) const
{
    auto guard = cancelled_->mutex.lock();
    // A registry that cannot answer stops the request rather than letting it run on unchecked.
    return !guard || cancelled_->value.contains(request_id);
}

std::optional<AiTranscriptRuntimeActivity>
AiTranscriptRuntime::active_activity(std::string const& request_id) const
{
    auto guard = active_->mutex.lock();
    if (!guard)
    {
        return std::nullopt;
    }
    auto const found = active_->value.find(request_id);
    if (found == active_->value.end())
    {
        return std::nullopt;
    }
    // The copy is made while the guard is still held, so a later finish() cannot invalidate it.
    return found->second;
}

std::vector<AiTranscriptRuntimeActivity> AiTranscriptRuntime::active_activities() const
{
    std::vector<AiTranscriptRuntimeActivity> out;
    auto guard = active_->mutex.lock();
    if (!guard)
    {
        return out;
    }
    for (auto const& entry : active_->value)
    {
        out.push_back(entry.second);
    }
    return out;
}

void AiTranscriptRuntime::mark_broken(RuntimeLock which)
{
    auto& mutex = which == RuntimeLock::Cancelled ? cancelled_->mutex : active_->mutex;
    if (auto guard = mutex.lock())
    {
        guard.value().mark_broken();
    }
}

} // namespace ai_transcript
