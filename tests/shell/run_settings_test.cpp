/*
 * Runs IsBatchOutputMode over a table of values for the two globals it depends on, g_jobMode and
 * g_modeFlags.
 */
#include "engine/shell/run_settings.h"

#include <gtest/gtest.h>

namespace {

TEST(RunSettings, BatchOutputModeIsAJobRunOrAModeOtherThan0x10)
{
    struct Case
    {
        uint8_t jobMode;
        uint8_t modeFlags;
        bool batch;
    };
    // With job mode 0, 0x11 counts as batch and 0x10 does not, so the whole byte matters, not one
    // bit.
    const Case cases[] = {
        {0, 0x00, false}, {1, 0x00, true},  {2, 0x00, false},  // an image file given alone is no job run
        {0, 0x10, false}, {0, 0x11, true},  {0, 0x04, true},  {0, 0x80, true}, {2, 0x10, false},
        {1, 0x10, true},
    };
    const uint8_t savedJob = g_jobMode;
    const uint8_t savedFlags = g_modeFlags;
    for (const Case& c : cases) {
        g_jobMode = c.jobMode;
        g_modeFlags = c.modeFlags;
        EXPECT_EQ(IsBatchOutputMode(), c.batch) << int(c.jobMode) << " " << int(c.modeFlags);
    }
    g_jobMode = savedJob;
    g_modeFlags = savedFlags;
}

}  // namespace
