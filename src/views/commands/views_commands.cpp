#include "views/commands/views_commands.h"

#include "app/runtime.h"
#include "json/json_writer.h"
#include "query/result_rows.h"
#include "scan/scan_root.h"
#include "views/dir_listing.h"
#include "views/locate.h"
#include "views/result_map.h"
#include "views/size_tree.h"
#include "views/top_files.h"
#include "views/trash_delete.h"

namespace vorlisk {
namespace {

ViewContext view_context(const AppHandle& app) {
  AppState& state = app.state();
  SpaceQuery space = [platform = &app.platform()](std::string_view root) { return listing_space(*platform, root); };
  return ViewContext{state.volumes, SpaceViewSlots{state.filtered_view, state.parent_index}, state.space_gen,
                     system_now_ms, std::move(space)};
}

// The three optional filters and the two view switches that list_dir and dir_tree share.
struct ViewArgs {
  SpaceFilter filter;
  bool by_age = false;
  std::optional<uint64_t> gen;
};

Result<ViewArgs> read_view_args(const ArgReader& reader) {
  ViewArgs out;
  auto older = reader.opt_u32("olderDays");
  if (!older) return std::move(older).take_error();
  auto younger = reader.opt_u32("youngerDays");
  if (!younger) return std::move(younger).take_error();
  auto min_bytes = reader.opt_u64("minBytes");
  if (!min_bytes) return std::move(min_bytes).take_error();
  auto by_age = reader.opt_boolean("byAge");
  if (!by_age) return std::move(by_age).take_error();
  auto gen = reader.opt_u64("gen");
  if (!gen) return std::move(gen).take_error();
  out.filter = SpaceFilter{*older, *younger, *min_bytes};
  out.by_age = by_age->value_or(false);
  out.gen = *gen;
  return out;
}

CommandReply cmd_set_space_gen(const AppHandle& app, const CommandArgs& args) {
  auto gen = ArgReader("set_space_gen", args).u64("gen");
  if (!gen) return std::move(gen).take_error();
  raise_space_gen(app.state().space_gen, *gen);
  return std::string("null");
}

CommandReply cmd_list_dir(const AppHandle& app, const CommandArgs& args) {
  ArgReader reader("list_dir", args);
  auto vol = reader.u32("vol");
  if (!vol) return std::move(vol).take_error();
  auto frn = reader.opt_u64("frn");
  if (!frn) return std::move(frn).take_error();
  auto view = read_view_args(reader);
  if (!view) return std::move(view).take_error();
  ViewContext ctx = view_context(app);
  Result<DirListing> listing =
      list_dir(ctx, ListDirRequest{*vol, frn->value_or(ROOT_FRN), view->filter, view->by_age, view->gen});
  if (!listing) return std::move(listing).take_error();
  return write_dir_listing_json(*listing);
}

CommandReply cmd_dir_tree(const AppHandle& app, const CommandArgs& args) {
  ArgReader reader("dir_tree", args);
  auto vol = reader.u32("vol");
  if (!vol) return std::move(vol).take_error();
  auto frn = reader.opt_u64("frn");
  if (!frn) return std::move(frn).take_error();
  auto depth = reader.u64("depth");
  if (!depth) return std::move(depth).take_error();
  auto per_node = reader.u64("perNode");
  if (!per_node) return std::move(per_node).take_error();
  auto view = read_view_args(reader);
  if (!view) return std::move(view).take_error();
  ViewContext ctx = view_context(app);
  Result<SizeTreeNode> tree = dir_tree(
      ctx, SizeTreeRequest{*vol, frn->value_or(ROOT_FRN), *depth, *per_node, view->filter, view->by_age, view->gen});
  if (!tree) return std::move(tree).take_error();
  std::string out;
  write_tree_node_json(out, *tree);
  return out;
}

CommandReply cmd_top_files(const AppHandle& app, const CommandArgs& args) {
  ArgReader reader("top_files", args);
  auto vol = reader.u32("vol");
  if (!vol) return std::move(vol).take_error();
  auto count = reader.u64("count");
  if (!count) return std::move(count).take_error();
  Result<std::vector<ResultRow>> rows = top_files(app.state().volumes, *vol, *count);
  if (!rows) return std::move(rows).take_error();
  return write_result_rows_json(std::move(rows).value());
}

CommandReply cmd_result_map(const AppHandle& app, const CommandArgs&) {
  AppState& state = app.state();
  Result<ResultMap> map = make_error("");
  {
    auto volumes = state.volumes.lock();
    auto results = state.results.lock();
    map = result_map(*volumes, results->hits);
  }
  if (!map) return std::move(map).take_error();
  return write_result_map_json(*map);
}

CommandReply cmd_locate_path(const AppHandle& app, const CommandArgs& args) {
  auto path = ArgReader("locate_path", args).path("path");
  if (!path) return std::move(path).take_error();
  Result<LocatedPath> located = locate_path(app.state().volumes, *path);
  if (!located) return std::move(located).take_error();
  return write_located_path_json(*located);
}

CommandReply cmd_find_empty_dirs(const AppHandle& app, const CommandArgs& args) {
  auto path = ArgReader("find_empty_dirs", args).path("path");
  if (!path) return std::move(path).take_error();
  Result<std::vector<std::string>> found = find_empty_dirs(app.state().volumes, app.state().parent_index, *path);
  if (!found) return std::move(found).take_error();
  std::string out;
  JsonArrayWriter list(out);
  for (const std::string& p : *found) append_json_string(list.next(), p);
  list.end();
  return out;
}

CommandReply cmd_delete_paths(const AppHandle& app, const CommandArgs& args) {
  auto paths = ArgReader("delete_paths", args).text_list("paths");
  if (!paths) return std::move(paths).take_error();
  AppState& state = app.state();
  Result<uint64_t> count = delete_paths(state.volumes, *paths, app.platform(),
                                        [&state] { state.results.lock()->clear(); });
  if (!count) return std::move(count).take_error();
  std::string out;
  append_u64(out, *count);
  return out;
}

}  // namespace

void register_views_commands(CommandTable& table) {
  table.add("set_space_gen", cmd_set_space_gen);
  table.add("list_dir", cmd_list_dir);
  table.add("dir_tree", cmd_dir_tree);
  table.add("top_files", cmd_top_files);
  table.add("result_map", cmd_result_map);
  table.add("locate_path", cmd_locate_path);
  table.add("find_empty_dirs", cmd_find_empty_dirs);
  table.add("delete_paths", cmd_delete_paths);
}

}  // namespace vorlisk
