// The set-up the console tests share: the catalogue (the real one in English,
// or a lookup of the test's own), a console on the memory back end with the
// start frame, a time source, and a temporary work folder standing in for the
// program folder. CConsoleTestEnvironment opens them in that order and puts
// everything back when it closes (at the latest when it is destroyed).
#pragma once

#include "engine/shell/console_input.h"
#include "engine/shell/console_screen.h"
#include "engine/shell/console_window.h"
#include "engine/shell/message_catalogue.h"
#include "engine/shell/msg_string.h"
#include "platform/clock.h"
#include "platform/console.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace console_test
{

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const std::string& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

// The characters of screen row y, columns x .. x + width - 1.
inline std::string RowText(const platform::CConsoleScreen& screen, int y, int x = 0, int width = 80)
{
    std::string text;
    for (int i = 0; i < width; ++i)
        text += char(screen.Cell(x + i, y).character);
    return text;
}

// True when some row of the screen holds text.
inline bool ScreenHolds(const platform::CConsoleScreen& screen, const std::string& text)
{
    for (int y = 0; y < screen.Rows(); ++y)
        if (RowText(screen, y).find(text) != std::string::npos)
            return true;
    return false;
}

// A fake clock: it stands still until a sleep or the test moves it on, at
// once and from any thread. Reset() puts it back to 1000 ms with no observer.
class CFakeClock
{
public:
    static int32_t Now() { return s_now.load(); }
    // Moves the clock on by ms (or back, when negative) without a sleep.
    static void Advance(int32_t ms) { s_now.fetch_add(ms); }
    // Puts the clock at ms, for instance just before it wraps.
    static void Set(int32_t ms) { s_now.store(ms); }
    static void Reset()
    {
        s_now.store(1000);
        s_sleepObserver.store(nullptr);
    }
    // Called on the sleeping thread before a sleep moves the clock on.
    static void SetSleepObserver(void (*observer)(uint32_t ms)) { s_sleepObserver.store(observer); }
    static const platform::TimeSource* Source() { return &s_source; }

private:
    static int32_t ClockMs() { return s_now.load(); }
    static void SleepMs(uint32_t ms)
    {
        if (void (*observer)(uint32_t) = s_sleepObserver.load())
            observer(ms);
        s_now.fetch_add(int32_t(ms));
    }

    static inline std::atomic<int32_t> s_now{1000};
    static inline std::atomic<void (*)(uint32_t)> s_sleepObserver{nullptr};
    static inline const platform::TimeSource s_source{&ClockMs, &SleepMs, nullptr, nullptr};
};

// What differs between the test files.
struct ConsoleTestOptions
{
    // The real catalogue (resources/ZT32.msp of the source tree) in English;
    // otherwise lookup, when given, answers the message tokens.
    bool realCatalogue = true;
    MessageTextLookup lookup = nullptr;
    // CFakeClock (reset), or else time (nullptr: the real time services).
    bool fakeClock = false;
    const platform::TimeSource* time = nullptr;
    // Open the console on a memory back end of that size at once; false: the
    // test calls OpenConsole itself.
    bool openConsole = true;
    platform::ConsoleSize largestWindow{platform::kScreenColumns, platform::kScreenRows};
    bool interactive = true;
    // DefineStartFrame(g_screenLayout) after the console opens.
    bool startFrame = true;
    // Given: a fresh folder /tmp/<prefix>_XXXXXX/ becomes g_programFolder.
    const char* folderPrefix = nullptr;
};

class CConsoleTestEnvironment
{
public:
    CConsoleTestEnvironment() = default;
    ~CConsoleTestEnvironment() { Close(); }
    CConsoleTestEnvironment(const CConsoleTestEnvironment&) = delete;
    CConsoleTestEnvironment& operator=(const CConsoleTestEnvironment&) = delete;

    // Sets up what the options ask for. Fails the test (fatally) when the
    // source tree is not named or no folder can be made.
    void Open(const ConsoleTestOptions& options)
    {
        Close();
        m_options = options;
        m_open = true;
        if (options.realCatalogue)
        {
            m_savedLanguage = g_languageLetter;
            m_languageSaved = true;
            g_languageLetter = 'E';
            const char* root = std::getenv("ZT_TEST_SOURCE_DIR");
            ASSERT_NE(root, nullptr) << "ZT_TEST_SOURCE_DIR names the source tree";
            SetMessageSource(ReadFile(std::string(root) + "/resources/ZT32.msp"));
        }
        else if (options.lookup != nullptr)
        {
            SetMessageTextLookup(options.lookup);
        }

        if (options.fakeClock)
        {
            CFakeClock::Reset();
            m_time = std::make_unique<platform::CScopedTimeSource>(CFakeClock::Source());
        }
        else if (options.time != nullptr)
        {
            m_time = std::make_unique<platform::CScopedTimeSource>(options.time);
        }

        if (options.openConsole)
        {
            ASSERT_EQ(OpenConsole(), 0);
        }

        if (options.folderPrefix != nullptr)
        {
            std::string pattern = std::string("/tmp/") + options.folderPrefix + "_XXXXXX";
            ASSERT_NE(::mkdtemp(&pattern[0]), nullptr);
            m_folder = pattern + "/";
            m_savedFolder = g_programFolder;
            m_folderSet = true;
            g_programFolder = m_folder;
        }
    }

    // Opens the console on backend (nullptr: a fresh memory back end of the
    // options' size), draws the start frame when asked and clears the key
    // state. Returns ConsInitWith's result.
    int OpenConsole(std::unique_ptr<platform::CMemoryConsoleBackend> backend = nullptr)
    {
        if (backend == nullptr)
            backend = std::make_unique<platform::CMemoryConsoleBackend>(m_options.largestWindow,
                                                                        m_options.interactive);
        m_backend = backend.get();
        const int result = ConsInitWith(std::move(backend));
        if (m_options.startFrame)
            DefineStartFrame(g_screenLayout);
        g_consoleInput.Reset();
        return result;
    }

    // Closes the console and opens it again on a fresh memory back end of
    // the options' size, with or without a person at it. Returns
    // ConsInitWith's result.
    int ReopenConsole(bool interactive)
    {
        ConsClose();
        return OpenConsole(std::make_unique<platform::CMemoryConsoleBackend>(m_options.largestWindow, interactive));
    }

    // Closes the console and puts back all that Open changed: the time
    // source, the program folder (the work folder and all below it are deleted),
    // the language and the catalogue. Does nothing when not open.
    void Close()
    {
        if (!m_open)
            return;
        m_open = false;
        if (m_options.fakeClock)
            CFakeClock::SetSleepObserver(nullptr);
        SetDumpAnnouncer(nullptr);
        g_consoleInput.Reset();
        ConsClose();
        m_backend = nullptr;
        m_time.reset();
        if (m_folderSet)
        {
            g_programFolder = m_savedFolder;
            std::error_code error;
            std::filesystem::remove_all(m_folder, error);
            EXPECT_FALSE(error) << "removing " << m_folder << ": " << error.message();
            m_folder.clear();
            m_folderSet = false;
        }
        if (m_languageSaved)
        {
            g_languageLetter = m_savedLanguage;
            m_languageSaved = false;
        }
        if (m_options.realCatalogue)
            SetMessageSource(std::string());
        else if (m_options.lookup != nullptr)
            SetMessageTextLookup(nullptr);
    }

    // The back end the console was last opened on (nullptr once closed).
    platform::CMemoryConsoleBackend* Backend() const { return m_backend; }
    // The work folder with a trailing '/', empty without one.
    const std::string& Folder() const { return m_folder; }

    // The names of the files in the work folder.
    std::vector<std::string> FolderFiles() const
    {
        std::vector<std::string> names;
        if (DIR* dir = ::opendir(m_folder.c_str()))
        {
            while (dirent* entry = ::readdir(dir))
            {
                const std::string name = entry->d_name;
                if (name != "." && name != "..")
                    names.push_back(name);
            }
            ::closedir(dir);
        }
        return names;
    }

private:
    ConsoleTestOptions m_options;
    bool m_open = false;
    platform::CMemoryConsoleBackend* m_backend = nullptr;
    std::unique_ptr<platform::CScopedTimeSource> m_time;
    std::string m_folder;
    std::string m_savedFolder;
    bool m_folderSet = false;
    char m_savedLanguage = 'E';
    bool m_languageSaved = false;
};

}  // namespace console_test
