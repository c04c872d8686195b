// The ground of the image-set tests: a folder of their own (CDiskImageTest),
// the engine's catalogue in English, and the run settings the image set
// reads, put back after every test. Each test starts with no questions
// allowed, no leave to overwrite, no simulation and no image-info text; the
// task flags are the fixture's choice.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "engine/disk/disk_settings.h"
#include "engine/shell/message_catalogue.h"
#include "engine/shell/options.h"
#include "engine/shell/run_settings.h"
#include "tests/disk/disk_image_fixture.h"

namespace imaging_test
{

class CImagingTest : public disk_test::CDiskImageTest
{
protected:
    explicit CImagingTest(uint32_t taskFlags = 0x2) : m_taskFlags(taskFlags) {}

    static void SetUpTestSuite() { ASSERT_EQ(LoadMessageFileFrom(ZT_BUILT_ENGINE, "/nonexistent"), 0); }

    void SetUp() override
    {
        disk_test::CDiskImageTest::SetUp();
        m_language = g_languageLetter;
        g_languageLetter = 'E';
        GetMessageText(nullptr);
        m_task = g_hdTaskFlags;
        m_questions = g_questionMode;
        m_overwrite = g_overwriteMode;
        m_simulation = g_simulation;
        m_info = g_imageInfoText;
        m_source = g_diskRun.sourceDrive;
        g_hdTaskFlags = m_taskFlags;
        g_questionMode = 0;
        g_overwriteMode = 0;
        g_simulation = 0;
        g_imageInfoText.clear();
    }
    void TearDown() override
    {
        g_hdTaskFlags = m_task;
        g_questionMode = m_questions;
        g_overwriteMode = m_overwrite;
        g_simulation = m_simulation;
        g_imageInfoText = m_info;
        g_diskRun.sourceDrive = m_source;
        g_languageLetter = m_language;
        GetMessageText(nullptr);
        disk_test::CDiskImageTest::TearDown();
    }

private:
    uint32_t m_taskFlags;
    char m_language = 'E';
    uint32_t m_task = 0;
    uint8_t m_questions = 0;
    uint8_t m_overwrite = 0;
    uint8_t m_simulation = 0;
    std::string m_info;
    uint8_t m_source = 0;
};

}  // namespace imaging_test
