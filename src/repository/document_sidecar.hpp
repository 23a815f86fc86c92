#pragma once

// The link between a record and its document sidecar (the file that holds its creative documents and
// their backups), for the commands that change those members on purpose. Defined with the sidecar's
// reader and writer in repository/transcript.cpp.
//
// Threading: plain function on a record the caller owns. Errors: none.

#include "state/video_record.hpp"

namespace repository::transcript
{

// For a record whose document members were changed on purpose (some removed): forgets its link to the
// document sidecar, so the next save writes the members as they are now instead of first merging the
// sidecar's older members back (which would bring removed documents and backups back).
void forget_document_sidecar(state::VideoItem& record);

} // namespace repository::transcript
