// The program's commands called as a page calls them (the arguments through
// their JSON text), for the end-to-end tests of the commands.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatcher.h"
#include "app/runtime.h"
#include "main/program_commands.h"

namespace vorlisk::testing {

inline CommandReply call_program(const AppHandle& app, std::string_view name, const nlohmann::json& args) {
  Result<CommandArgs> parsed = CommandArgs::parse(args.dump());
  EXPECT_TRUE(parsed.ok());
  return invoke_command(app, program_commands(), "main", name, std::move(parsed).value());
}

// The reply of a call that must succeed, parsed (null when it failed).
inline nlohmann::json program_ok(const AppHandle& app, std::string_view name, const nlohmann::json& args) {
  CommandReply reply = call_program(app, name, args);
  EXPECT_TRUE(reply.ok()) << name << ": " << reply.error();
  return reply.ok() ? nlohmann::json::parse(*reply) : nlohmann::json();
}

// The paths of every hit of `query`, in the reply's order.
inline std::vector<std::string> searched_paths(const AppHandle& app, const std::string& query) {
  program_ok(app, "search", {{"query", query}});
  std::vector<std::string> paths;
  for (const nlohmann::json& row : program_ok(app, "fetch_results", {{"offset", 0}, {"count", 500}, {"useAlloc", false}}))
    paths.push_back(row["path"].get<std::string>());
  return paths;
}

}  // namespace vorlisk::testing
