// ExitProgram ends the process with the exit code's low byte and shows the
// exit text, converted from code page 850 for the terminal.
#include "engine/shell/exit_program.h"

#include <gtest/gtest.h>

TEST(ExitProgramDeathTest, EndsWithTheLowByteAndShowsTheTextAsUtf8)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // 0x81 is u-umlaut in code page 850.
    EXPECT_EXIT(ExitProgram(0x115, "Pr\x81" "fung"), ::testing::ExitedWithCode(0x15), "Pr\xC3\xBC" "fung");
    EXPECT_EXIT(ExitProgram(255, "FUE #3"), ::testing::ExitedWithCode(255), "FUE #3");
}
