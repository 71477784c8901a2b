// The command table: bodies fill in declared names only, each once; everything
// else is recorded as a problem and changes nothing.
#include "app/command_table.h"

#include <gtest/gtest.h>

namespace vorlisk {
namespace {

CommandReply answer_one(const AppHandle&, const CommandArgs&) { return std::string("1"); }
CommandReply answer_two(const AppHandle&, const CommandArgs&) { return std::string("2"); }

const CommandSpec DECLARED[] = {{"first", RunMode::Main, answer_two}, {"second", RunMode::Task}};

TEST(CommandTable, RegistrationFillsDeclaredNamesOnce) {
  CommandTable table(DECLARED);
  ASSERT_EQ(table.specs().size(), 2u);
  EXPECT_EQ(table.find("first")->body, nullptr) << "a declaration brings no body";
  EXPECT_EQ(table.find("second")->mode, RunMode::Task);
  EXPECT_EQ(table.find("First"), nullptr) << "names compare byte for byte";

  table.add("first", answer_one);
  EXPECT_TRUE(table.problems().empty());
  table.add("first", answer_two);
  table.add("third", answer_one);
  table.add("second", nullptr);
  EXPECT_EQ(table.problems(), (std::vector<std::string>{"command first registered twice",
                                                        "command third is not in the command table",
                                                        "command second registered without a body"}));
  EXPECT_EQ(table.find("first")->body, &answer_one) << "the first body stays";
  EXPECT_EQ(table.find("second")->body, nullptr);
  EXPECT_EQ(table.find("third"), nullptr);
}

}  // namespace
}  // namespace vorlisk
