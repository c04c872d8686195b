// Shared helpers of the disk tests: a temporary folder per test, sparse disk
// images, sectors read and written without the code under test, and the real
// tools (sfdisk, mkfs.fat, blkid, ...) run on the images.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace disk_test
{

using Sector = std::array<uint8_t, 512>;

// What a shell command printed on standard output and how it ended.
struct CommandResult
{
    int exitCode = -1;
    std::string output;
};

inline CommandResult RunCommand(const std::string& command)
{
    CommandResult result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return result;
    char buffer[4096];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        result.output.append(buffer, got);
    const int status = ::pclose(pipe);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// True when `tool` is on the PATH (or in /sbin, /usr/sbin).
inline bool HaveTool(const std::string& tool)
{
    return RunCommand("PATH=$PATH:/sbin:/usr/sbin command -v " + tool + " >/dev/null 2>&1")
               .exitCode == 0;
}

// A path quoted for the shell.
inline std::string Quoted(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

inline void WriteFileBytes(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string ReadFileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Sector `lba` of an image file, read with the standard library.
inline Sector ReadImageSector(const std::string& path, uint64_t lba)
{
    Sector sector{};
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(lba * 512));
    in.read(reinterpret_cast<char*>(sector.data()), 512);
    EXPECT_EQ(in.gcount(), 512) << path << " sector " << lba;
    return sector;
}

inline void WriteImageSector(const std::string& path, uint64_t lba, const Sector& sector)
{
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(lba * 512));
    out.write(reinterpret_cast<const char*>(sector.data()), 512);
    EXPECT_TRUE(out.good()) << path << " sector " << lba;
}

// A fresh folder under /tmp for each test, removed afterwards.
class CDiskImageTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/zt_disk_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_folder = std::string(pattern) + "/";
    }
    void TearDown() override
    {
        if (!m_folder.empty())
            RunCommand("rm -rf " + Quoted(m_folder));
    }

    // A sparse image of `sectors` 512-byte sectors, all zero.
    std::string MakeImage(const std::string& name, uint64_t sectors)
    {
        const std::string path = m_folder + name;
        std::ofstream(path, std::ios::binary | std::ios::trunc).close();
        EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(sectors * 512)), 0) << path;
        return path;
    }

    // Runs sfdisk on an image with `script` as its input; the test fails when
    // sfdisk does.
    void Partition(const std::string& image, const std::string& script,
                   const std::string& options = "")
    {
        const std::string command = "printf '%s' " + Quoted(script) + " | sfdisk -q " + options +
                                    " " + Quoted(image) + " >/dev/null 2>&1";
        ASSERT_EQ(RunCommand("PATH=$PATH:/sbin:/usr/sbin; " + command).exitCode, 0) << script;
    }

    std::string m_folder;
};

// A loop device over an image file (with its partitions scanned), detached
// again when it goes; `node` (/dev/loopN) and `name` (loopN) stay empty when
// none could be attached (that needs root).
struct CLoopDevice
{
    explicit CLoopDevice(const std::string& image)
    {
        const CommandResult attached =
            RunCommand("PATH=$PATH:/sbin:/usr/sbin losetup -f --show -P " + Quoted(image) + " 2>/dev/null");
        if (attached.exitCode != 0 || attached.output.size() < 6)
            return;
        node = attached.output.substr(0, attached.output.size() - 1);
        name = node.substr(node.find_last_of('/') + 1);
    }
    ~CLoopDevice()
    {
        if (!node.empty())
            RunCommand("PATH=$PATH:/sbin:/usr/sbin losetup -d " + Quoted(node));
    }
    CLoopDevice(const CLoopDevice&) = delete;
    CLoopDevice& operator=(const CLoopDevice&) = delete;

    std::string node;
    std::string name;
};

// Whether the kernel lists the first partition of the loop device `device`
// (a whole-disk node such as /dev/loop3) whose image holds a table. A kernel
// that reads no table of this kind by itself is given the partitions one by
// one (partx, BLKPG), as the engine gives them.
inline bool KernelListsLoopPartition(const std::string& device)
{
    const std::string name = device.substr(device.find_last_of('/') + 1);
    const std::string partition = "/sys/class/block/" + name + "/" + name + "p1";
    struct stat info = {};
    if (::stat(partition.c_str(), &info) == 0)
        return true;
    RunCommand("PATH=$PATH:/sbin:/usr/sbin partx -a " + Quoted(device) + " >/dev/null 2>&1");
    return ::stat(partition.c_str(), &info) == 0;
}

// Skips the test when a tool is missing.
#define ZT_REQUIRE_TOOL(tool)                                             \
    do {                                                                  \
        if (!disk_test::HaveTool(tool))                                   \
            GTEST_SKIP() << tool << " is not installed";                  \
    } while (0)

}  // namespace disk_test
