/*
 * Serves one lock-guarded status to all copies of a runtime; a read returns its own copy, and a
 * write replaces the snapshot whole.
 */
#include "yuanbao.hpp"

namespace yuanbao
{

YuanbaoRuntime::YuanbaoRuntime() : shared_(std::make_shared<Shared>()) {}

YuanbaoSessionStatusSnapshot YuanbaoRuntime::status() const
{
    auto guard = shared_->mutex.lock();
    if (!guard)
    {
        YuanbaoSessionStatusSnapshot broken;
        broken.status_text = StatusLockBrokenText;
        return broken;
    }
    return shared_->status;
}

void YuanbaoRuntime::set_status(YuanbaoSessionStatusSnapshot status)
{
    // On a broken lock the new status is dropped without a report.
    if (auto guard = shared_->mutex.lock())
    {
        shared_->status = std::move(status);
    }
}

void YuanbaoRuntime::mark_broken()
{
    if (auto guard = shared_->mutex.lock())
    {
        guard->mark_broken();
    }
}

} // namespace yuanbao
