/*
 * Turns command arguments into calls of the view functions and writes their results as JSON text.
 * A handler that takes arguments reads them all through an ArgReader and checks reader.error()
 * once, before it touches shared state or starts work. A failed call's error is moved out as the
 * reply, so the JSON writers see only successful results. The state the commands share lives in
 * the app's volumes and in the SpaceViewState and QueryState areas.
 */
#include "views/commands/views_commands.h"

#include "app/runtime.h"
#include "json/json_writer.h"
#include "query/query_state.h"
#include "query/result_rows.h"
#include "views/dir_listing.h"
#include "views/listing_space.h"
#include "views/locate.h"
#include "views/result_map.h"
#include "views/size_tree.h"
#include "views/space_view_state.h"
#include "views/top_files.h"
#include "views/trash_delete.h"

namespace vorlisk {
namespace {

// Bundles what the folder listing and the size tree need. The space query keeps the platform's
// address, not a copy, so the context must not outlive the platform. It calls volumes() anew on
// each use, so its answer is not fixed when the context is built.
ViewContext view_context(const AppHandle& app) {
  AppState& state = app.state();
  SpaceViewState& views = state.areas.get<SpaceViewState>();
  SpaceQuery space = [platform = &app.platform()](std::string_view root) { return listing_space(platform->volumes(), root); };
  return ViewContext{state.volumes, views.slots(), views.space_gen, app.clock(), std::move(space)};
}

// The three optional filters and the two view switches that list_dir and dir_tree share.
struct ViewArgs {
  SpaceFilter filter;
  bool by_age = false;
  // Stays empty when the request names no generation, which is distinct from generation 0.
  std::optional<uint64_t> gen;
};

ViewArgs read_view_args(ArgReader& reader) {
  // The filter is filled by position, so the order here must match the fields of SpaceFilter. An
  // absent byAge reads as false, while absent filters and gen stay empty.
  return ViewArgs{SpaceFilter{reader.opt_u32("olderDays"), reader.opt_u32("youngerDays"), reader.opt_u64("minBytes")},
                  reader.opt_boolean("byAge").value_or(false), reader.opt_u64("gen")};
}

CommandReply cmd_set_space_gen(const AppHandle& app, const CommandArgs& args) {
  ArgReader reader("set_space_gen", args);
  const uint64_t gen = reader.u64("gen");
  if (auto err = reader.error()) return *err;
  // This is the same counter that view_context hands to the walks, which watch it beside the gen
  // of their own request. A request without a readable gen has returned by now and leaves it
  // untouched.
  raise_space_gen(app.state().areas.get<SpaceViewState>().space_gen, gen);
  return std::string("null");
}

CommandReply cmd_list_dir(const AppHandle& app, const CommandArgs& args) {
  ArgReader reader("list_dir", args);
  const uint32_t vol = reader.u32("vol");
  // A request without frn means the root folder of the volume.
  const Frn frn = reader.opt_u64("frn").value_or(ROOT_FRN);
  const ViewArgs view = read_view_args(reader);
  if (auto err = reader.error()) return *err;
  ViewContext ctx = view_context(app);
  Result<DirListing> listing = list_dir(ctx, ListDirRequest{vol, frn, view.filter, view.by_age, view.gen});
  if (!listing) return std::move(listing).take_error();
  return write_dir_listing_json(*listing);
}

CommandReply cmd_dir_tree(const AppHandle& app, const CommandArgs& args) {
  ArgReader reader("dir_tree", args);
  const uint32_t vol = reader.u32("vol");
  const Frn frn = reader.opt_u64("frn").value_or(ROOT_FRN);
  const uint64_t depth = reader.u64("depth");
  const uint64_t per_node = reader.u64("perNode");
  const ViewArgs view = read_view_args(reader);
  if (auto err = reader.error()) return *err;
  ViewContext ctx = view_context(app);
  Result<SizeTreeNode> tree =
      dir_tree(ctx, SizeTreeRequest{vol, frn, depth, per_node, view.filter, view.by_age, view.gen});
  if (!tree) return std::move(tree).take_error();
  std::string out;
  write_tree_node_json(out, *tree);
  return out;
}

CommandReply cmd_top_files(const AppHandle& app, const CommandArgs& args) {
  ArgReader reader("top_files", args);
  const uint32_t vol = reader.u32("vol");
  const uint64_t count = reader.u64("count");
  const Frn folder = reader.opt_u64("frn").value_or(ROOT_FRN);
  if (auto err = reader.error()) return *err;
  // Works from the volumes alone, without a ViewContext, so neither the filters nor a generation
  // apply to this command.
  Result<std::vector<ResultRow>> rows = top_files(app.state().volumes, vol, count, folder);
  if (!rows) return std::move(rows).take_error();
  return write_result_rows_json(std::move(rows).value());
}

CommandReply cmd_result_map(const AppHandle& app, const CommandArgs&) {
  AppState& state = app.state();
  // A placeholder that lets the map outlive the lock scope below; it is overwritten there before
  // anything reads it.
  Result<ResultMap> map = make_error("");
  {
    // The volumes lock comes before the results lock, and code that needs both must keep that
    // order or risk a deadlock. Both stay held while the map is built from the hits and are
    // released before the JSON is written.
    auto volumes = state.volumes.lock();
    auto results = state.areas.get<QueryState>().results.lock();
    map = result_map(*volumes, results->hits);
  }
  if (!map) return std::move(map).take_error();
  return write_result_map_json(*map);
}

CommandReply cmd_locate_path(const AppHandle& app, const CommandArgs& args) {
  ArgReader reader("locate_path", args);
  const std::string path = reader.path("path");
  if (auto err = reader.error()) return *err;
  Result<LocatedPath> located = locate_path(app.state().volumes, path);
  if (!located) return std::move(located).take_error();
  return write_located_path_json(*located);
}

CommandReply cmd_find_empty_dirs(const AppHandle& app, const CommandArgs& args) {
  ArgReader reader("find_empty_dirs", args);
  const std::string path = reader.path("path");
  if (auto err = reader.error()) return *err;
  AppState& state = app.state();
  Result<std::vector<std::string>> found =
      find_empty_dirs(state.volumes, state.areas.get<SpaceViewState>().parent_index, path, app.platform());
  if (!found) return std::move(found).take_error();
  std::string out;
  JsonArrayWriter list(out);
  for (const std::string& p : *found) append_json_string(list.next(), p);
  list.end();
  return out;
}

CommandReply cmd_delete_paths(const AppHandle& app, const CommandArgs& args) {
  ArgReader reader("delete_paths", args);
  const std::vector<std::string> paths = reader.text_list("paths");
  if (auto err = reader.error()) return *err;
  AppState& state = app.state();
  // The notice that locations changed goes in as a callback, so delete_paths decides whether and
  // when it is given. The handler sends none itself, not even when the call fails.
  Result<uint64_t> count = delete_paths(state.volumes, paths, app.platform(),
                                        [&state] { state.areas.locations_changed(); });
  if (!count) return std::move(count).take_error();
  std::string out;
  append_u64(out, *count);
  return out;
}

}  // namespace

// Where a handler also passes its name to an ArgReader, that string equals the one registered
// here, so rename both together.
void register_views_commands(CommandTable& table) {
  table.add({"set_space_gen", RunMode::Main, cmd_set_space_gen});
  table.add({"list_dir", RunMode::Task, cmd_list_dir});
  table.add({"dir_tree", RunMode::Task, cmd_dir_tree});
  table.add({"top_files", RunMode::Task, cmd_top_files});
  table.add({"result_map", RunMode::Task, cmd_result_map});
  table.add({"locate_path", RunMode::Main, cmd_locate_path});
  table.add({"find_empty_dirs", RunMode::Main, cmd_find_empty_dirs});
  table.add({"delete_paths", RunMode::Main, cmd_delete_paths});
}

}  // namespace vorlisk
