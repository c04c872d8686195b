// The letter map over fixture mount tables, fixture sysfs trees and FAT /
// NTFS images made with the real tools.
#include "platform/drive_map.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "tests/disk/disk_image_fixture.h"

namespace
{

using disk_test::Quoted;
using disk_test::RunCommand;
using platform::CDriveMap;
using platform::DriveKind;
using platform::DriveMapEntry;
using platform::DriveMapSources;

// Stands in for the machine's mount table and sysfs with files under m_folder. A test adds its
// disks with AddSysDisk, joins Line results into a table, and hands the paths from Sources to
// CDriveMap::Scan. The device numbers in the table must match those given to AddSysDisk, because
// they are the link between the two.
class CDriveMapTest : public disk_test::CDiskImageTest
{
protected:
    void SetUp() override
    {
        CDiskImageTest::SetUp();
        m_sys = m_folder + "sys";
        ::mkdir(m_sys.c_str(), 0755);
        Mkdirs(m_sys + "/dev/block");
    }

    // A failed ASSERT leaves only this helper: the failure is recorded, but the calling test runs
    // on.
    static void Mkdirs(const std::string& path)
    {
        ASSERT_EQ(RunCommand("mkdir -p " + Quoted(path)).exitCode, 0) << path;
    }

    static void WriteText(const std::string& path, const std::string& text)
    {
        disk_test::WriteFileBytes(path, text);
    }

    // A disk folder under sys/devices/<parents>/block/<name> with one
    // partition <name>1, both linked from sys/dev/block.
    void AddSysDisk(const std::string& parents, const std::string& name, unsigned major, unsigned minor,
                    const std::string& removable, const std::string& scsiType = std::string())
    {
        // With parents "pci0/ata2", name "sdb" and numbers 8:16 this builds
        // devices/pci0/ata2/block/sdb with "8:16" in its dev file, and sdb/sdb1 below it with
        // "8:17". The partition's minor is the disk's plus one, so a mount line for it has to say
        // 8:17.
        const std::string disk = m_sys + "/devices/" + parents + "/block/" + name;
        const std::string part = disk + "/" + name + "1";
        Mkdirs(part);
        WriteText(disk + "/dev", std::to_string(major) + ":" + std::to_string(minor) + "\n");
        WriteText(disk + "/removable", removable + "\n");
        // Without a SCSI type there is no device/type file at all, rather than an empty one.
        if (!scsiType.empty()) {
            Mkdirs(disk + "/device");
            WriteText(disk + "/device/type", scsiType + "\n");
        }
        WriteText(part + "/dev", std::to_string(major) + ":" + std::to_string(minor + 1) + "\n");
        // Only the partition's folder gets this file; as in real sysfs, the disk's folder has
        // none.
        WriteText(part + "/partition", "1\n");
        Link(disk, major, minor);
        Link(part, major, minor + 1);
    }

    void Link(const std::string& target, unsigned major, unsigned minor)
    {
        const std::string link = m_sys + "/dev/block/" + std::to_string(major) + ":" + std::to_string(minor);
        // symlink fails if the name exists, so a test may use each major:minor pair only once.
        ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
    }

    // A partition image formatted with mkfs.fat.
    std::string MakeFat(const std::string& name, const std::string& bits, const std::string& serial,
                        const std::string& label)
    {
        // The FAT width is bound to the number of clusters, so the FAT12 volume gets a smaller
        // image than the other two.
        const std::string image = MakeImage(name, bits == "12" ? 8192 : 70000);
        // The serial and the label go to the shell unquoted and must be single plain words, the
        // serial in hexadecimal. The sbin folders are added because an ordinary user's PATH often
        // lacks them.
        const std::string command = "PATH=$PATH:/sbin:/usr/sbin mkfs.fat -F " + bits + " -i " + serial + " -n " +
                                    label + " " + Quoted(image) + " >/dev/null 2>&1";
        // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a
        // value.
        EXPECT_EQ(RunCommand(command).exitCode, 0) << command;
        return image;
    }

    std::string MountPoint(const std::string& name)
    {
        const std::string path = m_folder + "mnt/" + name;
        Mkdirs(path);
        return path;
    }

    // One mountinfo line.
    static std::string Line(unsigned id, unsigned major, unsigned minor, const std::string& mountPoint,
                            const std::string& fsType, const std::string& source)
    {
        // Line(2, 8, 17, "/m/usb", "vfat", "/dev/sdb1") gives "2 1 8:17 / /m/usb rw,relatime
        // shared:1 - vfat /dev/sdb1 rw". Nothing is escaped here, so a caller must write a space
        // in the mount point as \040, the way the kernel does.
        return std::to_string(id) + " 1 " + std::to_string(major) + ":" + std::to_string(minor) + " / " +
               mountPoint + " rw,relatime shared:1 - " + fsType + " " + source + " rw\n";
    }

    // Each call rewrites the one mountinfo file in m_folder, so sources made earlier in the same
    // test see the new table too. The work folder, where the letter list lies, is set only on
    // request.
    DriveMapSources Sources(const std::string& mountInfo, bool withList = false)
    {
        DriveMapSources sources;
        sources.mountInfo = m_folder + "mountinfo";
        WriteText(sources.mountInfo, mountInfo);
        sources.sysRoot = m_sys;
        if (withList)
            sources.workFolder = m_folder;
        return sources;
    }

    std::string m_sys;
};

// The serial blkid reports for a FAT volume ("1234-ABCD") as a number.
uint32_t BlkidFatSerial(const std::string& image)
{
    // With -p blkid probes the image itself instead of answering from its cache.
    const std::string uuid =
        RunCommand("PATH=$PATH:/sbin:/usr/sbin blkid -p -o value -s UUID " + Quoted(image)).output;
    unsigned high = 0, low = 0;
    EXPECT_EQ(std::sscanf(uuid.c_str(), "%4x-%4x", &high, &low), 2) << uuid;
    // The first group is the high half: "3333-ABCD" becomes 0x3333ABCD.
    return high << 16 | low;
}

TEST_F(CDriveMapTest, RootIsCAndTheOthersFollowTheirMountPoints)
{
    ZT_REQUIRE_TOOL("mkfs.fat");
    AddSysDisk("pci0/ata1", "sda", 8, 0, "0");
    AddSysDisk("pci0/ata2", "sdb", 8, 16, "0");
    AddSysDisk("pci0/ata3", "sdc", 8, 32, "0");
    const std::string root = MakeFat("root.img", "16", "11111111", "ROOTVOL");
    const std::string beta = MakeFat("beta.img", "12", "22222222", "BETA");
    const std::string alpha = MakeFat("alpha.img", "32", "3333ABCD", "ALPHA");
    const std::string mntBeta = MountPoint("beta");
    const std::string mntAlpha = MountPoint("alpha");
    // Listed out of order, with virtual file systems between them and the
    // alpha device mounted a second time further down.
    const std::string table = Line(20, 0, 21, "/proc", "proc", "proc") + Line(21, 8, 17, mntBeta, "vfat", beta) +
                              Line(22, 0, 30, "/tmp", "tmpfs", "tmpfs") + Line(23, 8, 1, "/", "vfat", root) +
                              Line(24, 8, 33, mntAlpha + "/deeper/still", "vfat", alpha) +
                              Line(25, 8, 33, mntAlpha, "vfat", alpha);
    CDriveMap map;
    ASSERT_EQ(map.Scan(Sources(table)), CDriveMap::kScanOk);
    // Six lines leave three entries: proc and tmpfs have no block device, and the two lines for
    // 8:33 fold into one. The source column names ordinary image files, which lets the scan read
    // real boot sectors without any mount.
    ASSERT_EQ(map.Entries().size(), 3u);

    const DriveMapEntry* c = map.FindLetter('C');
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->mountPoint, "/");
    EXPECT_EQ(c->devicePath, root);
    EXPECT_EQ(c->device, makedev(8, 1));
    // The disk is the partition's parent folder in the fixture tree, 8:0 for the mounted 8:1.
    EXPECT_EQ(c->diskDevice, makedev(8, 0));
    EXPECT_EQ(c->serial, BlkidFatSerial(root));
    EXPECT_EQ(c->label, "ROOTVOL");
    EXPECT_EQ(c->bootFsName, "FAT16");

    const DriveMapEntry* d = map.FindLetter('D');
    ASSERT_NE(d, nullptr);
    // Apart from the root, letters follow the sorted mount points, not the table: mnt/alpha sorts
    // before mnt/beta and gets D, although beta is listed first.
    EXPECT_EQ(d->mountPoint, mntAlpha) << "one letter per device, at its shortest mount point";
    EXPECT_EQ(d->serial, BlkidFatSerial(alpha));
    EXPECT_EQ(d->bootFsName, "FAT32");
    EXPECT_EQ(d->label, "ALPHA");

    // Asked for in lower case on purpose: the lookup ignores case.
    const DriveMapEntry* e = map.FindLetter('e');
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->mountPoint, mntBeta);
    EXPECT_EQ(e->bootFsName, "FAT12");
    EXPECT_EQ(e->serial, BlkidFatSerial(beta));

    EXPECT_EQ(map.FindLetter('F'), nullptr);
    EXPECT_EQ(map.FindDevice(makedev(8, 33)), d);
    EXPECT_EQ(map.FindDevice(makedev(8, 0)), nullptr) << "the whole disk is not mounted";
    // A trailing slash makes no difference, but the folder above a mount point is not a match, as
    // the next line checks.
    EXPECT_EQ(map.FindMountPoint(mntBeta + "/"), e);
    EXPECT_EQ(map.FindMountPoint(m_folder + "mnt"), nullptr);
    // Bit 0 stands for A, so C, D and E are bits 2, 3 and 4.
    EXPECT_EQ(map.LetterMask(), (1u << 2) | (1u << 3) | (1u << 4));
}

TEST_F(CDriveMapTest, RecordedLettersComeFirst)
{
    ZT_REQUIRE_TOOL("mkfs.fat");
    AddSysDisk("pci0/ata1", "sda", 8, 0, "0");
    AddSysDisk("pci0/ata2", "sdb", 8, 16, "0");
    AddSysDisk("pci0/ata3", "sdc", 8, 32, "0");
    AddSysDisk("pci0/ata4", "sdd", 8, 48, "0");
    const std::string a = MakeFat("a.img", "16", "AAAA0001", "A");
    const std::string b = MakeFat("b.img", "16", "BBBB0002", "B");
    const std::string c = MakeFat("c.img", "16", "CCCC0003", "C");
    const std::string table = Line(1, 8, 1, "/", "ext4", "/dev/root-not-a-file") +
                              Line(2, 8, 17, MountPoint("a"), "vfat", a) +
                              Line(3, 8, 33, MountPoint("b"), "vfat", b) +
                              Line(4, 8, 49, MountPoint("c"), "vfat", c);
    // b keeps K; c's entry carries another serial but names c's device, so
    // c gets M; a's wants the letter K that b took first.
    WriteText(m_folder + "ZTDRVLTR.LST", "[other]\r\nBBBB0002=\"Q|x|y|" + b +
                                             "\"\r\n[ZTDRVLTR.LST]\r\nBBBB0002=\"K|B|FAT16|" + b +
                                             "\"\r\n12345678=\"M|C|FAT16|" + c + "\"\r\nAAAA0001=\"K|A|FAT16|" + a +
                                             "\"\r\n");
    // The Q entry for b stands in the [other] section and must have no effect. With K taken, a's
    // record is of no use, so a is treated like an unrecorded device and gets D, the first free
    // letter after C.
    CDriveMap map;
    ASSERT_EQ(map.Scan(Sources(table, true)), CDriveMap::kScanOk);
    ASSERT_NE(map.FindLetter('C'), nullptr);
    EXPECT_EQ(map.FindLetter('C')->mountPoint, "/");
    EXPECT_FALSE(map.FindLetter('C')->serialKnown) << "a boot sector that cannot be read gives no serial";
    ASSERT_NE(map.FindLetter('K'), nullptr);
    EXPECT_EQ(map.FindLetter('K')->devicePath, b);
    EXPECT_TRUE(map.FindLetter('K')->fromList);
    ASSERT_NE(map.FindLetter('M'), nullptr);
    EXPECT_EQ(map.FindLetter('M')->devicePath, c);
    ASSERT_NE(map.FindLetter('D'), nullptr);
    EXPECT_EQ(map.FindLetter('D')->devicePath, a);
    EXPECT_FALSE(map.FindLetter('D')->fromList);
    EXPECT_EQ(map.FindLetter('E'), nullptr);
    // The map's entries run in letter order.
    std::string order;
    for (const DriveMapEntry& entry : map.Entries())
        order += entry.letter;
    // The full string also shows that no fifth letter, such as the Q from the wrong section, was
    // handed out.
    EXPECT_EQ(order, "CDKM");

    // The front-end computes the same map from the same sources, even
    // when it cannot read the boot sectors.
    CDriveMap other;
    DriveMapSources blind = Sources(table, true);
    // Without boot sectors there are no serials to compare. The list entries also name their
    // devices, and that is enough to give b and c the same letters again.
    blind.readVolumes = false;
    ASSERT_EQ(other.Scan(blind), CDriveMap::kScanOk);
    ASSERT_EQ(other.Entries().size(), map.Entries().size());
    for (size_t i = 0; i < map.Entries().size(); ++i) {
        EXPECT_EQ(other.Entries()[i].letter, map.Entries()[i].letter);
        EXPECT_EQ(other.Entries()[i].device, map.Entries()[i].device);
        EXPECT_EQ(other.Entries()[i].mountPoint, map.Entries()[i].mountPoint);
    }
}

TEST_F(CDriveMapTest, ARecordedDeviceMayBeAnotherNameOfTheMountedNode)
{
    // Any block device node of this machine will do: only its number is used.
    std::string node;
    // Declared outside the loop because the break leaves the data of the node that was found in
    // it, and the device number is taken from there.
    struct stat st;
    const std::string names = RunCommand("ls /sys/class/block 2>/dev/null").output;
    size_t start = 0;
    while (start < names.size()) {
        const size_t end = names.find('\n', start);
        const std::string name = names.substr(start, end - start);
        // When the last line has no newline, end is npos: substr stops at the end of the text by
        // itself, and start is set to the size so that the loop ends.
        start = end == std::string::npos ? names.size() : end + 1;
        if (!name.empty() && ::stat(("/dev/" + name).c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
            node = "/dev/" + name;
            break;
        }
    }
    if (node.empty())
        GTEST_SKIP() << "no block device node here";
    // st_rdev is the number the node stands for; st_dev would be that of the file system holding
    // the node. The fixture tree below has to carry this same number, because the alias leads to
    // the real node.
    const unsigned major = ::major(st.st_rdev), minor = ::minor(st.st_rdev);
    Mkdirs(m_sys + "/devices/x/block/disk");
    WriteText(m_sys + "/devices/x/block/disk/dev", std::to_string(major) + ":" + std::to_string(minor) + "\n");
    Link(m_sys + "/devices/x/block/disk", major, minor);
    const std::string alias = m_folder + "by-label-link";
    ASSERT_EQ(::symlink(node.c_str(), alias.c_str()), 0);
    WriteText(m_folder + "ZTDRVLTR.LST", "[ZTDRVLTR.LST]\n00000000=\"P|x|y|" + alias + "\"\n");
    DriveMapSources sources = Sources(Line(1, major, minor, "/media/x", "vfat", node), true);
    // Turning off volume reading leaves the serial out of play, so P can come only from the
    // recorded path, whose text differs from the mounted one.
    sources.readVolumes = false;
    CDriveMap map;
    ASSERT_EQ(map.Scan(sources), CDriveMap::kScanOk);
    ASSERT_NE(map.FindLetter('P'), nullptr);
    EXPECT_EQ(map.FindLetter('P')->devicePath, node);
    // The device has its recorded letter and must not get an ordinary one as well.
    EXPECT_EQ(map.FindLetter('D'), nullptr);
}

TEST_F(CDriveMapTest, DriveKindsFromSysfsAndTheFileSystemType)
{
    // The disks differ in the clues they offer. sdb is not flagged removable but sits below a usb
    // folder; sdc has only the flag; sr0 carries the same flag and must still come out as optical;
    // sdd has SCSI type 5.
    AddSysDisk("pci0/ata1", "sda", 8, 0, "0");
    AddSysDisk("pci0/usb2/2-1/host6/target6", "sdb", 8, 16, "0");
    AddSysDisk("pci0/ata2", "sdc", 8, 32, "1");
    AddSysDisk("pci0/ata3", "sr0", 11, 0, "1");
    AddSysDisk("pci0/ata4", "sdd", 8, 48, "0", "5");
    AddSysDisk("virtual", "ram0", 1, 0, "0");
    const std::string table = Line(1, 8, 1, "/", "ext4", "/dev/sda1") + Line(2, 8, 17, "/m/usb", "vfat", "/dev/sdb1") +
                              Line(3, 8, 33, "/m/rem", "vfat", "/dev/sdc1") +
                              Line(4, 11, 1, "/m/cd", "iso9660", "/dev/sr0p1") +
                              Line(5, 8, 49, "/m/scsicd", "udf", "/dev/sdd1") +
                              Line(6, 1, 1, "/m/ram", "ext2", "/dev/ram0p1") +
                              Line(7, 0, 55, "/m/net", "nfs4", "server:/export") +
                              Line(8, 0, 56, "/m/share", "cifs", "//server/share") +
                              Line(9, 0, 57, "/m/fuse", "fuse.sshfs", "me@server:");
    // The network mounts have major number 0 and no sysfs folder, so their kind has to come from
    // the file system type.
    DriveMapSources sources = Sources(table);
    sources.readVolumes = false;
    CDriveMap map;
    ASSERT_EQ(map.Scan(sources), CDriveMap::kScanOk);
    const struct
    {
        const char* mountPoint;
        DriveKind kind;
    } cases[] = {
        {"/", DriveKind::Fixed},          {"/m/usb", DriveKind::Removable}, {"/m/rem", DriveKind::Removable},
        {"/m/cd", DriveKind::Optical},    {"/m/scsicd", DriveKind::Optical}, {"/m/ram", DriveKind::Ram},
        {"/m/net", DriveKind::Network},   {"/m/share", DriveKind::Network},
    };
    for (const auto& item : cases) {
        const DriveMapEntry* entry = map.FindMountPoint(item.mountPoint);
        ASSERT_NE(entry, nullptr) << item.mountPoint;
        // The scoped enum is cast to int so that a failure prints readable numbers.
        EXPECT_EQ(int(entry->kind), int(item.kind)) << item.mountPoint;
    }
    EXPECT_EQ(map.FindMountPoint("/m/fuse"), nullptr) << "no block device and no network file system";
    // Nine lines were given; only the fuse mount is left out.
    EXPECT_EQ(map.Entries().size(), 8u);
}

TEST_F(CDriveMapTest, MountsHiddenByALaterMountAndEscapedNames)
{
    AddSysDisk("pci0/ata1", "sda", 8, 0, "0");
    AddSysDisk("pci0/ata2", "sdb", 8, 16, "0");
    // sda1 is mounted on "/m/my disk" and then hidden by sdb1 on the same
    // point.
    const std::string table = Line(1, 8, 1, "/m/my\\040disk", "vfat", "/dev/sda1") +
                              Line(2, 8, 17, "/m/my\\040disk", "vfat", "/dev/sdb1") + "garbage line\n" +
                              "3 1 8:x / /m/bad rw - vfat /dev/sdz rw\n";
    // The doubled backslash puts a literal \040 into the table, which the scan must turn back into
    // a space. The two broken lines at the end, one of them with "8:x" as its device number, must
    // be skipped without losing the good ones.
    DriveMapSources sources = Sources(table);
    sources.readVolumes = false;
    CDriveMap map;
    ASSERT_EQ(map.Scan(sources), CDriveMap::kScanOk);
    ASSERT_EQ(map.Entries().size(), 1u);
    // Of two mounts on one point the later line wins, because it covers the earlier one.
    EXPECT_EQ(map.Entries()[0].devicePath, "/dev/sdb1");
    EXPECT_EQ(map.Entries()[0].mountPoint, "/m/my disk");
    EXPECT_EQ(map.Entries()[0].letter, 'D') << "no file system at '/': C stays free";
}

TEST_F(CDriveMapTest, NoMountTableGivesAnEmptyMap)
{
    DriveMapSources sources;
    sources.mountInfo = m_folder + "missing";
    CDriveMap map;
    // A missing table has its own result code, so a caller can tell it from a table that has no
    // usable mounts.
    EXPECT_EQ(map.Scan(sources), CDriveMap::kScanNoMountTable);
    EXPECT_TRUE(map.Entries().empty());
    EXPECT_EQ(map.LetterMask(), 0u);
}

TEST_F(CDriveMapTest, LettersEndAtZ)
{
    std::string table;
    for (unsigned i = 0; i < 30; ++i) {
        // Names run from sdaa to sdaz and on to sdba for i = 26, so the 30 disks do not collide.
        const std::string name = "sd" + std::string(1, char('a' + i / 26)) + std::string(1, char('a' + i % 26));
        AddSysDisk("pci0/host" + std::to_string(i), name, 65, i * 16, "0");
        char mountPoint[16];
        // Two digits keep the text order equal to the number order; with "/m/9" and "/m/10" the
        // letters would follow another sequence.
        std::snprintf(mountPoint, sizeof mountPoint, "/m/%02u", i);
        table += Line(i + 1, 65, i * 16 + 1, i == 0 ? "/" : mountPoint, "ext4", "/dev/" + name + "1");
    }
    DriveMapSources sources = Sources(table);
    sources.readVolumes = false;
    CDriveMap map;
    ASSERT_EQ(map.Scan(sources), CDriveMap::kScanOk);
    EXPECT_EQ(map.Entries().size(), 30u);
    // C to Z are 24 letters, bits 2 to 25. The other six devices keep their entries but add no
    // bit.
    EXPECT_EQ(map.LetterMask(), 0x3FFFFFCu) << "C..Z";
    ASSERT_NE(map.FindLetter('Z'), nullptr);
    // The root takes C and /m/01 takes D, so the letter for disk i is 'C' + i, and Z falls to i =
    // 23.
    EXPECT_EQ(map.FindLetter('Z')->mountPoint, "/m/23");
    ASSERT_NE(map.FindMountPoint("/m/29"), nullptr);
    EXPECT_EQ(map.FindMountPoint("/m/29")->letter, 0) << "no letter left, but the device is still known";
}

TEST_F(CDriveMapTest, SizesAndMarkerFolderOfTheMount)
{
    ZT_REQUIRE_TOOL("df");
    AddSysDisk("pci0/ata1", "sda", 8, 0, "0");
    AddSysDisk("pci0/ata2", "sdb", 8, 16, "0");
    const std::string marked = MountPoint("marked");
    const std::string plain = MountPoint("plain");
    Mkdirs(marked + "/ZantExt");
    // The name alone is not enough: a plain file called ZantExt must not count as the marker.
    WriteText(plain + "/ZantExt", "a file, not the folder");
    const std::string table = Line(1, 8, 1, marked, "ext4", "/dev/none1") + Line(2, 8, 17, plain, "ext4", "/dev/none2");
    CDriveMap map;
    ASSERT_EQ(map.Scan(Sources(table)), CDriveMap::kScanOk);
    const DriveMapEntry* first = map.FindMountPoint(marked);
    const DriveMapEntry* second = map.FindMountPoint(plain);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(first->markerFolder);
    EXPECT_FALSE(second->markerFolder);
    ASSERT_TRUE(first->sizesKnown);
    // Nothing is really mounted on the two folders, so the sizes are those of the file system that
    // holds m_folder, and df is asked about the same folder. Its avail column is the space open to
    // ordinary users, which can be less than all free blocks.
    const std::string df = RunCommand("df -B1 --output=size,avail " + Quoted(marked) + " | tail -1").output;
    unsigned long long size = 0, avail = 0;
    ASSERT_EQ(std::sscanf(df.c_str(), "%llu %llu", &size, &avail), 2) << df;
    EXPECT_EQ(first->totalBytes, size);
    // Other tests may write meanwhile: allow a little movement.
    const long long difference = (long long)first->freeBytes - (long long)avail;
    // The limit is 64 MiB. The total size is compared exactly, since writing files does not change
    // it.
    EXPECT_LT(std::llabs(difference), 64ll << 20);
}

TEST_F(CDriveMapTest, NtfsSerialFromTheBootSector)
{
    ZT_REQUIRE_TOOL("mkntfs");
    AddSysDisk("pci0/ata1", "sda", 8, 0, "0");
    const std::string image = MakeImage("ntfs.img", 16384);
    // -F makes mkntfs accept an ordinary file in place of a block device.
    ASSERT_EQ(RunCommand("PATH=$PATH:/sbin:/usr/sbin mkntfs -F -Q -q " + Quoted(image) + " >/dev/null 2>&1").exitCode,
              0);
    const std::string uuid =
        RunCommand("PATH=$PATH:/sbin:/usr/sbin blkid -p -o value -s UUID " + Quoted(image)).output;
    // Needed before the substr below, which would throw if the text were shorter than its start
    // position.
    ASSERT_GE(uuid.size(), 16u) << uuid;
    // An NTFS serial has 64 bits, shown as 16 hex digits, and the map keeps the low 32:
    // "0123456789ABCDEF" would give 0x89ABCDEF.
    const uint32_t expected = uint32_t(std::stoul(uuid.substr(8, 8), nullptr, 16));
    CDriveMap map;
    ASSERT_EQ(map.Scan(Sources(Line(1, 8, 1, "/", "ntfs3", image))), CDriveMap::kScanOk);
    ASSERT_NE(map.FindLetter('C'), nullptr);
    // The name comes from the boot sector, not from the mount table, which says "ntfs3" here.
    EXPECT_EQ(map.FindLetter('C')->bootFsName, "NTFS");
    EXPECT_TRUE(map.FindLetter('C')->serialKnown);
    EXPECT_EQ(map.FindLetter('C')->serial, expected);
}

TEST(DriveLetterList, ParsesOnlyWellFormedEntriesOfItsSection)
{
    const std::string text =
        "[ZTDRVLTR.LST]\n"
        "0000ABCD=\"d|My Label|FAT32|/dev/sdb1\"\n"
        "  1234 = \"E|||/dev/sdc1\"  \r\n"
        "XYZ=\"F|a|b|/dev/x\"\n"
        "12345678=\"G|only|three\"\n"
        "23456789=\"HH|a|b|c\"\n"
        "3456789A=\"1|a|b|c\"\n"
        "; a comment\n"
        "[zt32]\n"
        "87654321=\"J|a|b|/dev/y\"\n"
        "[ztdrvltr.lst]\n"
        "0BADF00D=\"K|a|b|/dev/with|bar\"\n";
    const auto entries = platform::ParseDriveLetterList(text);
    // The first two entries and the last survive. Dropped are the key XYZ, which is not
    // hexadecimal, the value with three fields, the letters "HH" and "1", and the J entry of
    // another section. Spaces, a CR, empty label and type fields and short serials are accepted,
    // and the section name is matched without regard to case.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].serial, 0xABCDu);
    // Given as 'd' in the list: letters are stored in upper case.
    EXPECT_EQ(entries[0].letter, 'D');
    EXPECT_EQ(entries[0].label, "My Label");
    EXPECT_EQ(entries[0].fsName, "FAT32");
    EXPECT_EQ(entries[0].device, "/dev/sdb1");
    EXPECT_EQ(entries[1].serial, 0x1234u);
    EXPECT_EQ(entries[1].letter, 'E');
    EXPECT_EQ(entries[1].device, "/dev/sdc1");
    EXPECT_EQ(entries[2].letter, 'K');
    // Only the first three bars separate fields.
    EXPECT_EQ(entries[2].device, "/dev/with|bar") << "the device is the rest of the value";
}

TEST(DriveLetterList, BootSectorIdentityRefusesOtherSectors)
{
    uint8_t sector[512] = {};
    std::string fs, label;
    // Starts at a value other than zero so that the check after the refused sector proves the
    // serial was cleared.
    uint32_t serial = 7;
    EXPECT_FALSE(platform::ReadBootSectorIdentity(sector, fs, serial, label));
    EXPECT_EQ(serial, 0u);
    EXPECT_TRUE(fs.empty());
    // The type field is eight bytes padded with spaces, which the expected "FAT16" no longer has.
    // The copies leave out the terminating NUL, as the fields are of fixed width.
    std::memcpy(sector + 0x36, "FAT16   ", 8);
    std::memcpy(sector + 0x2B, "NO NAME    ", 11);
    // The serial is stored low byte first, so 78 56 34 12 reads as 0x12345678.
    sector[0x27] = 0x78;
    sector[0x28] = 0x56;
    sector[0x29] = 0x34;
    sector[0x2A] = 0x12;
    // The last two bytes of the sector are still zero, so the identity does not depend on a boot
    // signature there.
    EXPECT_TRUE(platform::ReadBootSectorIdentity(sector, fs, serial, label));
    EXPECT_EQ(fs, "FAT16");
    EXPECT_EQ(serial, 0x12345678u);
    EXPECT_EQ(label, "") << "NO NAME is no label";
}

TEST(DriveMapOfThisMachine, CIsTheRootFileSystem)
{
    struct stat root;
    ASSERT_EQ(::stat("/", &root), 0);
    CDriveMap map;
    DriveMapSources sources;
    // The remaining sources keep their defaults, which point at the running system; leaving
    // volumes unread avoids the need for rights on its devices.
    sources.readVolumes = false;
    ASSERT_EQ(map.Scan(sources), CDriveMap::kScanOk);
    const DriveMapEntry* c = map.FindLetter('C');
    if (c == nullptr)
        GTEST_SKIP() << "'/' is no block-device file system here (an overlay or similar)";
    EXPECT_EQ(c->mountPoint, "/");
    // Some file systems, btrfs for one, report a made-up device with major number 0 in st_dev,
    // which cannot be compared with a block device.
    if (::major(root.st_dev) != 0) {
        EXPECT_EQ(c->device, root.st_dev);
    }
    const std::string findmnt =
        RunCommand("findmnt -n -o SOURCE / 2>/dev/null | head -1").output;
    if (!findmnt.empty()) {
        // The newline matches the one that ends the command's output. If findmnt is missing the
        // output is empty and this check is left out.
        EXPECT_EQ(c->devicePath + "\n", findmnt);
    }
}

}  // namespace
