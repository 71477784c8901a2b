// The command table: each name once, each row with a body; everything else is
// recorded as a problem and changes nothing.
#include "app/command_table.h"

#include <gtest/gtest.h>

namespace vorlisk {
namespace {

// Fills one CommandTable with two good rows, then adds a duplicate name and a row with a null
// body, and checks that each bad row leaves a problem text and no other change.
CommandReply answer_one(const AppHandle&, const CommandArgs&) { return std::string("1"); }
CommandReply answer_two(const AppHandle&, const CommandArgs&) { return std::string("2"); }

TEST(CommandTable, EachNameOnceWithABody) {
  CommandTable table;
  table.add({"first", RunMode::Main, answer_one});
  table.add({"second", RunMode::Task, answer_two});
  EXPECT_TRUE(table.problems().empty());
  ASSERT_EQ(table.specs().size(), 2u);
  EXPECT_EQ(table.specs()[0].name, "first") << "rows keep their registration order";
  EXPECT_EQ(table.find("second")->mode, RunMode::Task);
  EXPECT_EQ(table.find("First"), nullptr) << "names compare byte for byte";

  // This row differs from the stored one in both mode and body, so a table that let the later row
  // win would fail the two checks on "first" below. The null body comes under a fresh name, which
  // keeps its problem apart from the duplicate's.
  table.add({"first", RunMode::Task, answer_two});
  table.add({"third", RunMode::Main, nullptr});
  EXPECT_EQ(table.problems(), (std::vector<std::string>{"command first registered twice",
                                                        "command third registered without a body"}));
  EXPECT_EQ(table.find("first")->body, &answer_one) << "the first row stays";
  EXPECT_EQ(table.find("first")->mode, RunMode::Main);
  EXPECT_EQ(table.find("third"), nullptr);
  EXPECT_EQ(table.specs().size(), 2u);
}

}  // namespace
}  // namespace vorlisk
