// The disk-space commands: set_space_gen, locate_path, find_empty_dirs and
// delete_paths on the main thread; list_dir, dir_tree, top_files and result_map
// as tasks. Each reads its arguments, hands the members of AppState it needs to
// the views (volumes first, then the results or the view caches), and writes the
// reply after the locks are released.
#pragma once

#include "app/command_table.h"

namespace vorlisk {

void register_views_commands(CommandTable& table);

}  // namespace vorlisk
