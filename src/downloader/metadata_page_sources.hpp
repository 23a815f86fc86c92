#pragma once

// The metadata refresh's platform page readers: the Douyin canonical link and pages, and the
// Xiaohongshu note page, fetched at the given origins with the given address filter and every child
// registered with the refresh task.
//
// Threading: the readers run on the metadata worker's thread. Errors: those of the readers.

#include "downloader/metadata_refresh.hpp"
#include "downloader/resolver_fetch.hpp"

namespace metadata_page_sources
{

void install(metadata_refresh::Sources& sources,
             state::TaskRegistries* registries,
             downloader::resolver_fetch::Origins origins = {},
             downloader::media_enrichment::AddressFilter filter = {});

} // namespace metadata_page_sources
