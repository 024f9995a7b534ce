#include <gtest/gtest.h>

#include "title_command.h"

TEST(TitleCommand, VersionIsAnswered) {
  std::u16string program = u"asftitle", option = u"--version";
  WCHAR* argv[] = {program.data(), option.data(), nullptr};
  EXPECT_EQ(TitleCommand(2, argv), S_OK);
}
