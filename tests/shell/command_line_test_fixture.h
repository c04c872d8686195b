// The fixture of the option and command-line tests: the catalogue from
// resources/ZT32.msp, a scratch folder as work and current folder, a usage
// sink that records instead of ending the process, hooks that record, and
// every setting back as it was afterwards.
#pragma once

#include "engine/shell/command_line.h"
#include "engine/shell/console_screen.h"
#include "engine/shell/message_catalogue.h"
#include "engine/shell/options.h"
#include "engine/shell/path_helpers.h"
#include "engine/shell/text_view.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace zt_test {

// The count tells "sink not called" apart from a call with code 0.
struct CRecordedExit
{
    int count = 0;
    uint32_t code = 0;
    std::string text;
};

// These are inline variables, so test sources that include this header share one set of them.
// SetUp resets them before each test.
inline CRecordedExit g_recordedExit;
inline std::string g_printed;  // everything the printers wrote
inline std::vector<std::string> g_jobFiles;
inline std::vector<int> g_placements;
inline int g_usageShown = 0;

// Returns to its caller, so the code under test carries on and hands back its result. A second
// call overwrites code and text, and only the count shows that there were two.
inline void RecordExit(uint32_t code, const std::string& text)
{
    ++g_recordedExit.count;
    g_recordedExit.code = code;
    g_recordedExit.text = text;
}

inline void RecordPrint(const std::string& text)
{
    g_printed += text;
}

// A file that cannot be opened gives an empty string and no error; callers have to check the size.
inline std::string ReadWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The mode is set by chmod after writing, so it is exact whatever the umask is and also applies to
// a file that already existed. The inner block closes the stream first, so the bytes are written
// out by then.
inline void WriteWholeFile(const std::string& path, const std::string& bytes, mode_t mode = 0600)
{
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    ::chmod(path.c_str(), mode);
}

// SetUp replaces process-wide state (current folder, program folder, language, sinks, hooks and
// settings) and TearDown puts it back, so tests built on this class must not run in parallel
// within one process.
class CCommandLineTest : public testing::Test
{
protected:
    void SetUp() override
    {
        const char* root = std::getenv("ZT_TEST_SOURCE_DIR");
        ASSERT_NE(root, nullptr);
        const std::string source = ReadWholeFile(std::string(root) + "/resources/ZT32.msp");
        ASSERT_GT(source.size(), 10000u);
        SetMessageSource(source);
        m_language = g_languageLetter;
        g_languageLetter = 'E';

        // mkdtemp writes the unique name into this array, so it has to be a writable buffer and
        // not a pointer to a literal.
        char pattern[] = "/tmp/zt_cmdline_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        // The trailing slash lets Path() simply append a file name.
        m_folder = std::string(pattern) + "/";
        char cwd[PATH_MAX];
        ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
        m_savedCwd = cwd;
        ASSERT_EQ(::chdir(m_folder.c_str()), 0);
        m_savedProgramFolder = g_programFolder;
        // Program folder and current folder are both the scratch folder, so fixed-name files such
        // as ZT__OVWR.INI are found only if the test wrote them there.
        g_programFolder = m_folder;

        g_recordedExit = CRecordedExit();
        g_printed.clear();
        g_jobFiles.clear();
        g_placements.clear();
        g_usageShown = 0;
        SetUsageExitSink(RecordExit);
        SetProtocolLogSink(RecordPrint);
        m_savedHooks = g_optionHooks;
        // Starting from an empty hook set keeps hooks of an earlier test out. The sleep hook does
        // nothing, so waits cost no time.
        g_optionHooks = COptionHooks();
        g_optionHooks.sleepMs = [](uint32_t) {};
        g_optionHooks.showUsage = [] { ++g_usageShown; };
        g_optionHooks.readHdJobIni = [](const std::string& job) { g_jobFiles.push_back(job); };
        g_optionHooks.placeConsoleWindow = [](int placement) { g_placements.push_back(placement); };

        // The current values must be saved before InitOptionSettings and the assignments below
        // change settings.
        SaveKept();
        InitOptionSettings();
        g_jobMode = 0;
        g_screenFileFlag = 1;
        g_longFileNames = 1;
    }

    void TearDown() override
    {
        RestoreKept();
        InitOptionSettings();
        g_optionHooks = m_savedHooks;
        SetUsageExitSink(nullptr);
        SetProtocolLogSink(nullptr);
        g_programFolder = m_savedProgramFolder;
        g_languageLetter = m_language;
        // Both strings stay empty if SetUp stopped early, and the matching step is then skipped.
        // The process leaves the scratch folder before it is deleted.
        if (!m_savedCwd.empty()) {
            EXPECT_EQ(::chdir(m_savedCwd.c_str()), 0);
        }
        if (!m_folder.empty()) {
            const std::string command = "rm -rf '" + m_folder + "'";
            EXPECT_EQ(std::system(command.c_str()), 0);
        }
    }

    std::string Path(const std::string& name) const { return m_folder + name; }

    // Runs the full-mode command line over "ZT32" and `arguments`.
    uint8_t RunFull(const std::vector<std::string>& arguments)
    {
        // The pointers borrow from `arguments`, which outlives the call. No null pointer ends the
        // array, so the count passed along is its only bound.
        std::vector<const char*> argv = {"ZT32"};
        for (const std::string& a : arguments)
            argv.push_back(a.c_str());
        return ProcessCommandLine(0, int(argv.size()), argv.data());
    }

    // Same as RunFull, but with 1 as the first argument, which selects display mode.
    uint8_t RunDisplay(const std::vector<std::string>& arguments)
    {
        std::vector<const char*> argv = {"ZT32"};
        for (const std::string& a : arguments)
            argv.push_back(a.c_str());
        return ProcessCommandLine(1, int(argv.size()), argv.data());
    }

    // Builds the list alone.
    int Build(const std::vector<std::string>& arguments, std::vector<std::string>& list)
    {
        std::vector<const char*> argv = {"ZT32"};
        for (const std::string& a : arguments)
            argv.push_back(a.c_str());
        // Tests pass the same `list` to several calls and expect only the latest content, so a
        // build replaces the list rather than adding to it.
        return BuildArgumentList(0, int(argv.size()), argv.data(), list);
    }

    // Empty until the scratch folder exists, then its path with a trailing slash.
    std::string m_folder;

private:
    // SaveKept and RestoreKept must cover the same settings. A new one needs a member and a line
    // in both, or its value leaks into later tests.
    void SaveKept()
    {
        m_imageFileName = g_imageFileName;
        m_diskCopyLimit = g_diskCopyLimit;
        m_imageVolumeSize = g_imageVolumeSize;
        m_washRequested = g_washRequested;
        m_searchText = g_searchText;
        m_portOptions = g_portOptions;
        m_ecpBase = g_ecpBase;
        m_pciCardPort = g_pciCardPort;
        m_pciCardValue2 = g_pciCardValue2;
        m_dmaThreshold = g_dmaThreshold;
        m_eppHandshake = g_eppHandshake;
        m_byteInBufferCheck = g_byteInBufferCheck;
        m_imageInfoText = g_imageInfoText;
        m_screenFileFlag = g_screenFileFlag;
        m_simulation = g_simulation;
        m_jobMode = g_jobMode;
        m_longFileNames = g_longFileNames;
    }

    void RestoreKept()
    {
        g_imageFileName = m_imageFileName;
        g_diskCopyLimit = m_diskCopyLimit;
        g_imageVolumeSize = m_imageVolumeSize;
        g_washRequested = m_washRequested;
        g_searchText = m_searchText;
        g_portOptions = m_portOptions;
        g_ecpBase = m_ecpBase;
        g_pciCardPort = m_pciCardPort;
        g_pciCardValue2 = m_pciCardValue2;
        g_dmaThreshold = m_dmaThreshold;
        g_eppHandshake = m_eppHandshake;
        g_byteInBufferCheck = m_byteInBufferCheck;
        g_imageInfoText = m_imageInfoText;
        g_screenFileFlag = m_screenFileFlag;
        g_simulation = m_simulation;
        g_jobMode = m_jobMode;
        g_longFileNames = m_longFileNames;
    }

    char m_language = 'E';
    std::string m_savedCwd;
    std::string m_savedProgramFolder;
    // A copy of the whole hook set as it was before the test, so a test may replace single hooks
    // without undoing it.
    COptionHooks m_savedHooks;
    std::string m_imageFileName;
    uint32_t m_diskCopyLimit = 0;
    uint32_t m_imageVolumeSize = 0;
    uint8_t m_washRequested = 0;
    std::string m_searchText;
    uint8_t m_portOptions = 0;
    uint16_t m_ecpBase = 0;
    uint32_t m_pciCardPort = 0;
    uint32_t m_pciCardValue2 = 0;
    uint32_t m_dmaThreshold = 0;
    uint8_t m_eppHandshake = 0;
    uint8_t m_byteInBufferCheck = 0;
    std::string m_imageInfoText;
    uint8_t m_screenFileFlag = 1;
    uint8_t m_simulation = 0;
    uint8_t m_jobMode = 0;
    uint8_t m_longFileNames = 1;
};

}  // namespace zt_test
