// The live monitor of a folder location through the helper, for a process
// that may not mark a file system itself: it asks the helper to follow the
// location (FeedFolder), takes the helper's reading of the location, which is
// what this account could list, in the place of its index, and applies the
// helper's changes as the direct feed applies its own (apply_monitor_batch).
// A later reading (after the helper's feed overflowed) replaces the index
// again.
#pragma once

#include "common/result.h"
#include "monitor/folder_feed.h"

namespace vorlisk {

// The thread body. Answers an error when the feed could not start (the
// helper is not reachable, refuses this account or the location, or cannot
// mark its file system): the caller keeps the location current otherwise.
// Once it has started it reports the mode "feed", runs until the stop flag is
// seen raised, the helper goes away (events.lost, when set, hears of it) or the
// location is gone, and answers ok.
Status helper_feed_monitor(MonitoredVolume& volume, const FolderFeedJob& job, const FolderFeedEnvironment& env);

}  // namespace vorlisk
