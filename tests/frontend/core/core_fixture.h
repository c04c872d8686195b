// Shared pieces of the front-end core tests: a temporary folder per test (the
// disk tests' fixture), and a hand-made mount table with a matching sysfs
// tree, so that the drive-letter map of a test holds exactly the volumes the
// test mounts there, at folders of its own.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "frontend/core/system_helpers.h"
#include "platform/drive_map.h"
#include "tests/disk/disk_image_fixture.h"

namespace core_test
{

using disk_test::Quoted;
using disk_test::RunCommand;

// Builds `<folder>mountinfo` and `<folder>sys/` for the drive map and points
// g_driveMapSources at them while it lives.
class CFakeMounts
{
public:
    explicit CFakeMounts(const std::string& folder) : m_folder(folder), m_saved(g_driveMapSources)
    {
        ::mkdir((m_folder + "sys").c_str(), 0755);
        ::mkdir((m_folder + "sys/dev").c_str(), 0755);
        ::mkdir((m_folder + "sys/dev/block").c_str(), 0755);
        ::mkdir((m_folder + "sys/devices").c_str(), 0755);
        Write();
    }
    ~CFakeMounts() { g_driveMapSources = m_saved; }
    CFakeMounts(const CFakeMounts&) = delete;
    CFakeMounts& operator=(const CFakeMounts&) = delete;

    // A whole disk `name` with number major:diskMinor in sysfs.
    void AddDisk(const std::string& name, uint32_t major, uint32_t diskMinor)
    {
        const std::string folder = m_folder + "sys/devices/" + name;
        ::mkdir(folder.c_str(), 0755);
        WriteText(folder + "/dev", std::to_string(major) + ":" + std::to_string(diskMinor) + "\n");
        Link(folder, major, diskMinor);
    }

    // Partition `part` (major:minor) of disk `disk` (added before), mounted
    // at `mountPoint` (created when missing) when that is not empty.
    void AddPartition(const std::string& disk, const std::string& part, uint32_t major, uint32_t minor,
                      const std::string& mountPoint, const std::string& fsType = "ext4")
    {
        const std::string folder = m_folder + "sys/devices/" + disk + "/" + part;
        ::mkdir(folder.c_str(), 0755);
        WriteText(folder + "/dev", std::to_string(major) + ":" + std::to_string(minor) + "\n");
        WriteText(folder + "/partition", "1\n");
        Link(folder, major, minor);
        if (!mountPoint.empty())
            Mount(major, minor, mountPoint, fsType, "/dev/" + part);
    }

    // A mount table line.
    void Mount(uint32_t major, uint32_t minor, const std::string& mountPoint, const std::string& fsType,
               const std::string& source)
    {
        if (mountPoint != "/")
            ::mkdir(mountPoint.c_str(), 0755);
        m_lines.push_back(std::to_string(100 + m_lines.size()) + " 1 " + std::to_string(major) + ":" +
                          std::to_string(minor) + " / " + mountPoint + " rw,relatime - " + fsType + " " +
                          source + " rw");
        Write();
    }

    // The letter the map gives `mountPoint`, 0 when none.
    char LetterOf(const std::string& mountPoint) const
    {
        platform::CDriveMap map;
        platform::DriveMapSources sources = g_driveMapSources;
        sources.readVolumes = false;
        map.Scan(sources);
        const platform::DriveMapEntry* entry = map.FindMountPoint(mountPoint);
        return entry != nullptr ? entry->letter : char(0);
    }

    const std::string& Folder() const { return m_folder; }

private:
    static void WriteText(const std::string& path, const std::string& text)
    {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }

    void Link(const std::string& target, uint32_t major, uint32_t minor)
    {
        const std::string link =
            m_folder + "sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor);
        ::unlink(link.c_str());
        EXPECT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
    }

    void Write()
    {
        std::string text;
        for (const std::string& line : m_lines)
            text += line + "\n";
        WriteText(m_folder + "mountinfo", text);
        g_driveMapSources.mountInfo = m_folder + "mountinfo";
        g_driveMapSources.sysRoot = m_folder + "sys";
        g_driveMapSources.workFolder.clear();
        g_driveMapSources.readVolumes = false;
    }

    std::string m_folder;
    platform::DriveMapSources m_saved;
    std::vector<std::string> m_lines;
};

// Free space of `path` as the system's own tool reports it: available blocks
// times the fundamental block size, in 512-byte sectors. -1 on failure.
inline long long StatFreeSectors(const std::string& path)
{
    const disk_test::CommandResult result = RunCommand("stat -f -c '%a %S' " + Quoted(path));
    unsigned long long available = 0, size = 0;
    if (result.exitCode != 0 || std::sscanf(result.output.c_str(), "%llu %llu", &available, &size) != 2)
        return -1;
    return static_cast<long long>(available * size / 512);
}

}  // namespace core_test
