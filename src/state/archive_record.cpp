/*
 * Fills in only a random id and both times; other members keep their declared defaults.
 */
#include "state/archive_record.hpp"

namespace state
{

TaskCenterArchiveRecord new_archive_record(Clock const& clock)
{
    TaskCenterArchiveRecord record;
    record.id = uuid::new_v4();
    record.updated_at = now_text(clock);
    record.archived_at = now_text(clock);
    return record;
}

} // namespace state
