// The image set on real files: split sizes and volume names, the write path
// (every piece that reaches a volume ends on a 32,768-byte boundary, and the
// bytes come back exactly, checked with tail, cmp and xxd), the end of a set
// under injected write faults, the 4,096-volume limit, deleting a set's
// volumes and nothing else, and the name checks that must end at once when
// no questions may be asked.
#include "engine/imaging/image_file.h"

#include <gtest/gtest.h>

#include "engine/shell/message_box.h"
#include "engine/shell/message_catalogue.h"
#include "engine/shell/options.h"
#include "engine/shell/run_settings.h"
#include "tests/disk/disk_image_fixture.h"
#include "tests/imaging/imaging_test_fixture.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

using disk_test::Quoted;
using disk_test::ReadFileBytes;
using disk_test::RunCommand;
using disk_test::WriteFileBytes;

// The file calls with every write recorded (volume offset and length), and
// writes that fail on demand.
class CRecordingIo : public CPosixVolumeFileIo
{
public:
    // One attempted write: the file position at which it began and the length asked for. The sum
    // of the two is where the piece would end in the volume, which the boundary checks rely on.
    struct CWrite
    {
        off_t offset;
        size_t length;
    };

    ssize_t Write(int fd, const uint8_t* data, size_t length) override
    {
        // Recorded before the outcome is decided, so a write that fails or is only pretended is in
        // the list too; the failed end record is found that way. The position comes from lseek
        // because write() takes no offset.
        writes.push_back({lseek(fd, 0, SEEK_CUR), length});
        if (failWrites)
        {
            // A failing write returns -1 with errno set, as the system call does on a full drive,
            // so the code above it sees an ordinary I/O error.
            errno = ENOSPC;
            return -1;
        }
        // The full length is reported but the file position does not move, so offsets recorded in
        // this mode do not add up as they do for real writes.
        if (pretend)
            return static_cast<ssize_t>(length);
        return CPosixVolumeFileIo::Write(fd, data, length);
    }
    uint64_t FreeBytes(const std::string& folder) override
    {
        // Zero means "ask the real drive", so a test that wants a nearly full drive must give a
        // small number other than 0.
        return freeBytes != 0 ? freeBytes : CPosixVolumeFileIo::FreeBytes(folder);
    }

    std::vector<CWrite> writes;
    bool failWrites = false;
    // Writes succeed without storing anything (for sets too large to keep).
    bool pretend = false;
    uint64_t freeBytes = 0;
};

// The fixed seed makes the bytes the same on every run, so a failure can be repeated; a different
// seed for each block shows up blocks that are swapped or written twice. The low byte of each
// generator value is used.
std::vector<uint8_t> RandomBytes(size_t count, unsigned seed)
{
    std::mt19937 generator(seed);
    std::vector<uint8_t> bytes(count);
    for (uint8_t& byte : bytes)
        byte = static_cast<uint8_t>(generator());
    return bytes;
}

class ImageFileTest : public imaging_test::CImagingTest
{
protected:
    // Marks the last message box, so a test can see that no box came.
    static void MarkMessageBox()
    {
        (void)ShowMessageBox("no box since", "marker", kMbOk);
        // ASSERT leaves this helper only, not the calling test, which goes on and then fails at
        // its own comparison with the marker text.
        ASSERT_EQ(LastMessageBoxText(), "no box since");
    }

    std::string Volume(const std::string& base, unsigned index)
    {
        std::string name;
        // EXPECT is used because ASSERT needs a function that returns void. When the index is too
        // large the name comes back empty and the failure is already noted.
        EXPECT_TRUE(ImageVolumeName(m_folder, base, index, name));
        return name;
    }

    // access() follows symbolic links, so a link counts as present only when its target exists.
    static bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }
};

// ---------------------------------------------------------------------------
// Sizes and names

TEST_F(ImageFileTest, SplitSizeTable)
{
    // The split is the request less 65,536, and requests below 1,440,000 count as 1,440,000:
    // 1,439,999 and 1,440,000 both give 1,374,464, while 1,440,001 gives 1,374,465. The last row
    // shows that a request above 2^31 is handled as unsigned.
    struct
    {
        uint32_t request;
        uint32_t split;
    } const cases[] = {
        {0, 1374464},
        {1439999, 1374464},
        {1440000, 1374464},
        {1440001, 1374465},
        {0x7FFF0000, 0x7FFE0000},
        {0xFFFFFFFF, 0xFFFEFFFF},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ImageSplitSize(c.request), c.split) << c.request;
}

TEST_F(ImageFileTest, VolumeNameTable)
{
    // The index becomes three lower-case hexadecimal digits padded with zeros, so 10 is .00a and
    // 16 is .010. The folder is given with its closing slash, as the name is simply put behind it.
    struct
    {
        unsigned index;
        const char* name;
    } const cases[] = {
        {0, "/Img/Back Up.000"}, {9, "/Img/Back Up.009"}, {10, "/Img/Back Up.00a"},
        {16, "/Img/Back Up.010"}, {0xABC, "/Img/Back Up.abc"}, {0xFFF, "/Img/Back Up.fff"},
    };
    for (const auto& c : cases)
    {
        std::string name;
        ASSERT_TRUE(ImageVolumeName("/Img/", "Back Up", c.index, name)) << c.index;
        EXPECT_EQ(name, c.name);
    }
    // An index of 0x1000 would need a fourth digit. It is refused, and the caller's string must
    // stay as it was, not be emptied or half built.
    std::string untouched = "kept";
    EXPECT_FALSE(ImageVolumeName("/Img/", "Back Up", 0x1000, untouched));
    EXPECT_FALSE(ImageVolumeName("/Img/", "Back Up", 0xFFFF, untouched));
    EXPECT_EQ(untouched, "kept");
}

TEST_F(ImageFileTest, VolumeOfASetTable)
{
    // The base must match whole and in its case, so x.000 and XX.000 do not belong to X, while the
    // three hexadecimal digits may be in either case. Deleting a set depends on this strictness,
    // since a looser match would take other files along.
    struct
    {
        const char* name;
        bool volume;
    } const cases[] = {
        {"X.000", true},  {"X.00a", true},  {"X.FFF", true},  {"X.fff", true},
        {"X.TXT", false}, {"X.00", false},  {"X.0000", false}, {"x.000", false},
        {"XX.000", false}, {"X.00g", false}, {"X_000", false}, {"X.000 ", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsImageVolumeOf(c.name, "X"), c.volume) << c.name;
}

TEST_F(ImageFileTest, SpaceBudgetIsEightyPercentOfCappedFreeBytesInWholeWords)
{
    // The budget is a multiple of four: 80% of 0x7FFFFFFF is 1,717,986,917.6, and the result is
    // 1,717,986,916. The cap keeps a drive of 2^40 free bytes at the same figure.
    struct
    {
        uint64_t free;
        uint32_t budget;
    } const cases[] = {
        {0, 0},
        {10, 8},
        {15, 12},
        {1000000, 800000},
        {0x7FFFFFFFull, 1717986916},
        {1ull << 40, 1717986916},  // more than 2^31 - 1 free counts as 2^31 - 1
    };
    for (const auto& c : cases)
        EXPECT_EQ(ImageSpaceBudget(c.free), c.budget) << c.free;
}

TEST_F(ImageFileTest, DefaultNameIsTheDateOrScanOnly)
{
    // Month and day are padded to two digits, so March 4 gives 0304 and names sort by date. With
    // the last argument set, the date plays no part.
    EXPECT_EQ(DefaultImageName(2026, 3, 4, false), "20260304.000");
    EXPECT_EQ(DefaultImageName(2026, 12, 31, false), "20261231.000");
    EXPECT_EQ(DefaultImageName(2026, 12, 31, true), "SCANONLY.000");
}

// ---------------------------------------------------------------------------
// The write path

TEST_F(ImageFileTest, WritesReachTheVolumeOnlyInPiecesEndingOnBoundaries)
{
    // Declared ahead of the image, so it is destroyed after it: the image works through this
    // object for as long as it lives.
    CRecordingIo io;
    std::vector<uint8_t> written;
    {
        CImageFile image(&io);
        std::string name = m_folder + "Rec";
        ASSERT_EQ(image.OpenImageSet(0x21, 0x7FFF0000, name, kImageOpenCreate | kImageOpenWrite,
                                     kImageMarkerNew),
                  kImageSetOpen);
        // The name is passed by reference and comes back completed; a base without an extension
        // gets .000.
        EXPECT_EQ(name, m_folder + "Rec.000");
        EXPECT_EQ(image.SetState(), kSetWriting);
        // These 512 bytes hold the header's place. The payload therefore starts at offset 512, and
        // the first piece that ends on a boundary has 32,768 - 512 = 32,256 bytes.
        ASSERT_EQ(io.writes.size(), 1u);  // the placeholder
        EXPECT_EQ(io.writes[0].offset, 0);
        EXPECT_EQ(io.writes[0].length, 512u);
        // Without this the placeholder would shift the indices below, and it would fail the
        // boundary check in the loop, as it ends at 512.
        io.writes.clear();

        // 40,000 bytes behind the header, buffer empty: 32,256 go out up to
        // the first boundary, 7,744 stay.
        const std::vector<uint8_t> first = RandomBytes(40000, 1);
        ASSERT_EQ(image.WriteSpanning(first.data(), 40000, nullptr), kSpanOk);
        ASSERT_EQ(io.writes.size(), 1u);
        EXPECT_EQ(io.writes[0].offset, 512);
        EXPECT_EQ(io.writes[0].length, 32256u);
        EXPECT_EQ(image.BufferFill(), 7744u);
        written.insert(written.end(), first.begin(), first.end());

        // Buffer and data end exactly on the next boundary.
        const std::vector<uint8_t> second = RandomBytes(32768 - 7744, 2);
        ASSERT_EQ(image.WriteSpanning(second.data(), static_cast<uint32_t>(second.size()), nullptr), kSpanOk);
        ASSERT_EQ(io.writes.size(), 2u);
        EXPECT_EQ(io.writes[1].offset, 32768);
        EXPECT_EQ(io.writes[1].length, 32768u);
        EXPECT_EQ(image.BufferFill(), 0u);
        written.insert(written.end(), second.begin(), second.end());

        // Small writes only collect; a large one goes out in whole blocks.
        const std::vector<uint8_t> third = RandomBytes(100000, 3);
        ASSERT_EQ(image.WriteSpanning(third.data(), 1000, nullptr), kSpanOk);
        EXPECT_EQ(io.writes.size(), 2u);
        // The volume stands at 65,536 with 1,000 bytes buffered. Adding 99,000 reaches 165,536, so
        // 98,304 bytes, three whole blocks, go out up to 163,840 and 1,696 stay in the buffer.
        ASSERT_EQ(image.WriteSpanning(third.data() + 1000, 99000, nullptr), kSpanOk);
        written.insert(written.end(), third.begin(), third.end());
        // The number of writes is left open; what counts is that whichever pieces were sent end on
        // a boundary.
        for (const auto& write : io.writes)
            EXPECT_EQ((write.offset + static_cast<off_t>(write.length)) % 32768, 0)
                << write.offset << "+" << write.length;
        EXPECT_EQ(image.BufferFill(), (512 + written.size()) % 32768);
        ASSERT_EQ(image.FinishSet(), kImageSetOpen);
    }
    const std::string volume = ReadFileBytes(m_folder + "Rec.000");
    // The header, 165,024 payload bytes and the end record make 165,548 bytes. FinishSet has to
    // flush the 1,696 buffered bytes before the end record, or the two comparisons below would
    // fail.
    ASSERT_EQ(volume.size(), 512 + written.size() + 12);
    EXPECT_EQ(volume.compare(0, 7, "@Zantoz"), 0);
    EXPECT_EQ(std::memcmp(volume.data() + 512, written.data(), written.size()), 0);
    EXPECT_EQ(volume.substr(512 + written.size()), std::string(12, '\x01'));
}

TEST_F(ImageFileTest, FiveMegabytesSplitOverVolumesComeBackExactly)
{
    // 5,243,657 bytes: three volumes of at most 1,374,464 payload bytes hold 4,123,392, so a
    // fourth is needed. The odd 777 keeps the end away from a block boundary.
    const std::vector<uint8_t> data = RandomBytes(5 * 1024 * 1024 + 777, 7);
    {
        CImageFile image;
        std::string name = m_folder + "Big.000";
        ASSERT_EQ(image.OpenImageSet(0x21, 1440000, name, kImageOpenCreate | kImageOpenWrite, kImageMarkerNew),
                  kImageSetOpen);
        std::mt19937 generator(11);
        size_t at = 0;
        uint64_t sector = 0;
        while (at < data.size())
        {
            // Pieces of 1 to 40,000 bytes make the volume changes fall at uneven places in the
            // buffer, with pieces both smaller and larger than a 32,768-byte block.
            const size_t count = std::min<size_t>(1 + generator() % 40000, data.size() - at);
            ASSERT_EQ(image.WriteSpanning(data.data() + at, static_cast<uint32_t>(count), &sector), kSpanOk);
            at += count;
            sector += 1;
        }
        ASSERT_EQ(image.FinishSet(), kImageSetOpen);
        // A successful finish leaves the set open for reading, so the same object can be read
        // below without another OpenImageSet.
        EXPECT_EQ(image.SetState(), kSetReading);
        EXPECT_EQ(image.VolumesFound(), 4u);
        // The end record counts towards the total, so a reader that wants payload alone must leave
        // off the last twelve bytes.
        EXPECT_EQ(image.SetTotal(), data.size() + 12);
        EXPECT_FALSE(image.MediaPrompt());

        // The reopened set reads back across its volumes.
        std::vector<uint8_t> back(data.size());
        size_t got = 0;
        while (got < back.size())
        {
            // Reads of 30,000 bytes match neither the pieces written nor the volume sizes, so some
            // of them must be put together from two volumes.
            const uint32_t count = static_cast<uint32_t>(std::min<size_t>(30000, back.size() - got));
            ASSERT_EQ(image.ReadSpanning(back.data() + got, count, nullptr), 0) << got;
            got += count;
        }
        EXPECT_TRUE(back == data);
    }
    // The shell tools below compare the volumes with this copy without using the image code, so an
    // error that writing and reading share would still show.
    WriteFileBytes(m_folder + "source", std::string(data.begin(), data.end()));
    for (unsigned index = 0; index < 4; ++index)
    {
        struct stat status {};
        ASSERT_EQ(stat(Volume("Big", index).c_str(), &status), 0) << index;
        EXPECT_LT(static_cast<uint64_t>(status.st_size) - 512, 1374464u) << index;
        EXPECT_EQ(ReadFileBytes(Volume("Big", index)).compare(0, 7, "@Zantoz"), 0) << index;
    }
    EXPECT_FALSE(Exists(Volume("Big", 4)));
    const std::string folder = Quoted(m_folder);
    // tail -c +513 starts behind each 512-byte header, and head cuts the end record off the joined
    // payload before cmp sees it.
    EXPECT_EQ(RunCommand("cd " + folder + " && for f in Big.000 Big.001 Big.002 Big.003; do tail -c +513 \"$f\"; "
                         "done > joined && head -c " + std::to_string(data.size()) + " joined | cmp - source")
                  .exitCode,
              0);
    EXPECT_EQ(RunCommand("tail -c 12 " + Quoted(Volume("Big", 3)) + " | xxd -p").output,
              "010101010101010101010101\n");
    // head would also hide surplus bytes, so the joined size is checked as well: payload and
    // twelve bytes, nothing more.
    EXPECT_EQ(RunCommand("stat -c %s " + Quoted(m_folder + "joined")).output,
              std::to_string(data.size() + 12) + "\n");
}

TEST_F(ImageFileTest, FailedEndRecordMakesTheFinishFail)
{
    CRecordingIo io;
    CImageFile image(&io);
    std::string name = m_folder + "End";
    // A split request of 0 gives the smallest split, 1,374,464 bytes, which is far more than this
    // test writes.
    ASSERT_EQ(image.OpenImageSet(0x21, 0, name, kImageOpenCreate | kImageOpenWrite, kImageMarkerNew),
              kImageSetOpen);
    // Exactly up to the first boundary: nothing stays in the buffer, so the
    // end record is the last write.
    const std::vector<uint8_t> data = RandomBytes(32768 - 512, 4);
    ASSERT_EQ(image.WriteSpanning(data.data(), static_cast<uint32_t>(data.size()), nullptr), kSpanOk);
    ASSERT_EQ(image.BufferFill(), 0u);
    // Set only now, since the placeholder and the first piece have to reach the file for the end
    // record to be the write that fails.
    io.failWrites = true;
    EXPECT_EQ(image.FinishSet(), kImageSetFinishFailed);
    EXPECT_FALSE(image.ErrorText().empty());
    EXPECT_EQ(image.SetState(), kSetClosed);
    EXPECT_EQ(io.writes.back().length, 12u);

    // The set keeps its placeholder and is refused when read.
    io.failWrites = false;
    std::string again = m_folder + "End.000";
    // Built without the recorder, so it uses the ordinary file calls and sees what is really on
    // the drive.
    CImageFile reader;
    EXPECT_EQ(reader.OpenImageSet(0x16, 0, again, kImageOpenRead, kImageMarkerNew), kImageSetBadImage);
}

TEST_F(ImageFileTest, FailedLastFlushMakesTheFinishFail)
{
    CRecordingIo io;
    CImageFile image(&io);
    std::string name = m_folder + "Tail";
    ASSERT_EQ(image.OpenImageSet(0x21, 0, name, kImageOpenCreate | kImageOpenWrite, kImageMarkerNew),
              kImageSetOpen);
    // Header and data end at 5,512, short of the first boundary, so all 5,000 bytes are still in
    // the buffer and the flush in FinishSet is the first write to fail.
    const std::vector<uint8_t> data = RandomBytes(5000, 5);
    ASSERT_EQ(image.WriteSpanning(data.data(), 5000, nullptr), kSpanOk);
    io.failWrites = true;
    const uint8_t result = image.FinishSet();
    EXPECT_NE(result, kImageSetOpen);
    EXPECT_EQ(image.SetState(), kSetClosed);
    // Whatever is left of the set does not read as an image.
    io.failWrites = false;
    std::string again = m_folder + "Tail.000";
    CImageFile reader;
    EXPECT_NE(reader.OpenImageSet(0x16, 0, again, kImageOpenRead, kImageMarkerNew), kImageSetOpen);
}

TEST_F(ImageFileTest, NoVolumeBeyondFffAndTheFirstIsNeverReused)
{
    CRecordingIo io;
    io.pretend = true;
    // A fixed figure makes the test independent of the real drive. It leaves ample room for a 1
    // MiB block, so the volume limit is what ends the loop.
    io.freeBytes = 16 * 1024 * 1024;
    CImageFile image(&io);
    std::string name = m_folder + "Many";
    ASSERT_EQ(image.OpenImageSet(0x21, 0, name, kImageOpenCreate | kImageOpenWrite, kImageMarkerNew),
              kImageSetOpen);
    // Two such blocks exceed the split of 1,374,464 bytes, so each call fills a volume of its own
    // and the limit comes after about 4,096 calls. The 8,000 in the loop merely stops a run that
    // would not end.
    const std::vector<uint8_t> block(1 << 20, 0x5A);
    int result = kSpanOk;
    unsigned calls = 0;
    while (result == kSpanOk && calls < 8000)
    {
        result = image.WriteSpanning(block.data(), static_cast<uint32_t>(block.size()), nullptr);
        ++calls;
    }
    EXPECT_EQ(result, kSpanNoSpace);
    // The index has moved one past the last valid volume, 0xFFF, and no file was made for it.
    EXPECT_EQ(image.VolumeIndex(), 0x1000);
    EXPECT_TRUE(Exists(Volume("Many", 0xFFF)));
    EXPECT_FALSE(Exists(m_folder + "Many.1000"));
    EXPECT_EQ(RunCommand("ls " + Quoted(m_folder) + " | wc -l").output, "4096\n");
    // Every volume got one placeholder, .000 among them only once: it was
    // never created again.
    size_t placeholders = 0;
    // Pretended writes leave the file position where it was, so a payload piece may be recorded at
    // offset 0 too. The length of 512 is what marks a placeholder.
    for (const auto& write : io.writes)
        if (write.offset == 0 && write.length == 512)
            ++placeholders;
    EXPECT_EQ(placeholders, 4096u);
    io.pretend = false;
    // The set is still unfinished when the image is destroyed; a write tried then fails instead of
    // storing data in the 4,096 files.
    io.failWrites = true;
}

// ---------------------------------------------------------------------------
// Deleting

TEST_F(ImageFileTest, DeleteRemovesOnlyWritableVolumesOfTheSet)
{
    // X.000 and x.000 are meant to be two files, so the test folder must be on a file system that
    // tells case apart.
    for (const char* file : {"X.000", "X.001", "X.TXT", "X.002", "X.00", "X.0001", "x.000", "Y.000", "X.00a"})
        WriteFileBytes(m_folder + file, "old");
    // unlink() goes by the folder's permissions, not the file's, so a read-only volume stays only
    // because the deleting code looks at it first.
    ASSERT_EQ(chmod((m_folder + "X.002").c_str(), 0444), 0);

    CImageFile image;
    std::string name = m_folder + "X.000";
    // One volume that cannot go makes the whole call fail, yet the deletion does not stop there:
    // X.00a, which follows the read-only X.002, is gone as well.
    EXPECT_EQ(image.OpenImageSet(0x21, 0, name, kImageOpenDelete, kImageMarkerNew), kImageSetNotOpened);
    EXPECT_EQ(LastMessageBoxText().find("could not be deleted") != std::string::npos, true)
        << LastMessageBoxText();
    for (const char* gone : {"X.000", "X.001", "X.00a"})
        EXPECT_FALSE(Exists(m_folder + gone)) << gone;
    for (const char* kept : {"X.TXT", "X.002", "X.00", "X.0001", "x.000", "Y.000"})
        EXPECT_TRUE(Exists(m_folder + kept)) << kept;
    EXPECT_EQ(ReadFileBytes(m_folder + "Y.000"), "old");

    // A new backup over the read-only volume is refused, and keeps it.
    g_overwriteMode = 2;
    // The deletion above took X.000 away; it is put back so that the new backup meets an existing
    // set and has to go through the overwrite path.
    WriteFileBytes(m_folder + "X.000", "old");
    CImageFile writer;
    std::string again = m_folder + "X";
    EXPECT_EQ(writer.OpenImageSet(0x21, 0, again, kImageOpenCreate | kImageOpenWrite, kImageMarkerNew),
              kImageSetNotOpened);
    EXPECT_TRUE(Exists(m_folder + "X.002"));
    EXPECT_EQ(ReadFileBytes(m_folder + "X.TXT"), "old");

    // A folder or a link under a volume's name also stops a new set, so
    // nothing is written through the link.
    ASSERT_EQ(chmod((m_folder + "X.002").c_str(), 0644), 0);
    ASSERT_EQ(mkdir((m_folder + "X.003").c_str(), 0777), 0);
    // Opening X.004 for writing would follow the link and overwrite Y.000, a file of another set,
    // whose content is checked below.
    ASSERT_EQ(symlink((m_folder + "Y.000").c_str(), (m_folder + "X.004").c_str()), 0);
    CImageFile blocked;
    std::string blockedName = m_folder + "X";
    EXPECT_EQ(blocked.OpenImageSet(0x21, 0, blockedName, kImageOpenCreate | kImageOpenWrite, kImageMarkerNew),
              kImageSetNotOpened);
    EXPECT_EQ(ReadFileBytes(m_folder + "Y.000"), "old");
    // A refused set is not left untouched: now that X.002 is writable it is deleted, although the
    // folder X.003 and the link X.004 still stop the new set.
    EXPECT_FALSE(Exists(m_folder + "X.002"));
    EXPECT_TRUE(Exists(m_folder + "X.003"));
    ASSERT_EQ(unlink((m_folder + "X.004").c_str()), 0);
    ASSERT_EQ(rmdir((m_folder + "X.003").c_str()), 0);

    // Once only volumes are left, the set goes and the delete mode reports it.
    WriteFileBytes(m_folder + "X.002", "old");
    CImageFile deleter;
    std::string third = m_folder + "X.000";
    EXPECT_EQ(deleter.OpenImageSet(0x21, 0, third, kImageOpenDelete, kImageMarkerNew), kImageSetDeleted);
    EXPECT_FALSE(Exists(m_folder + "X.002"));
    EXPECT_TRUE(Exists(m_folder + "X.TXT"));
}

// ---------------------------------------------------------------------------
// Names without questions

TEST_F(ImageFileTest, MissingImageEndsAtOnceWithoutQuestions)
{
    MarkMessageBox();
    CImageFile image;
    std::string name = m_folder + "Missing";
    EXPECT_EQ(image.OpenImageSet(0x16, 0, name, kImageOpenRead, kImageMarkerNew), kImageSetNotOpened);
    // The caller's name is replaced even on failure: it comes back as the folder with "*", not as
    // the name that was tried.
    EXPECT_EQ(name, m_folder + "*");
    EXPECT_EQ(LastMessageBoxText(), "no box since");
    EXPECT_EQ(image.SetState(), kSetClosed);
}

TEST_F(ImageFileTest, EmptyNameEndsAtOnceWithoutQuestions)
{
    MarkMessageBox();
    // Writing and reading both report a cancelled choice here, unlike a missing file, which is
    // reported as not opened.
    for (uint32_t flags : {kImageOpenCreate | kImageOpenWrite, kImageOpenRead})
    {
        CImageFile image;
        std::string name;
        EXPECT_EQ(image.OpenImageSet(0x21, 0, name, flags, kImageMarkerNew), kImageSetCancelled) << flags;
        EXPECT_EQ(LastMessageBoxText(), "no box since");
    }
}

TEST_F(ImageFileTest, ExistingSetIsNotOverwrittenWithoutLeave)
{
    // The contents are no image at all, so the refusal rests on the file being there and not on a
    // valid header.
    WriteFileBytes(m_folder + "Old.000", "first");
    WriteFileBytes(m_folder + "Old.001", "second");
    MarkMessageBox();
    {
        CImageFile image;
        std::string name = m_folder + "Old.000";
        EXPECT_EQ(image.OpenImageSet(0x21, 0, name, kImageOpenCreate | kImageOpenWrite, kImageMarkerNew),
                  kImageSetCancelled);
        EXPECT_EQ(LastMessageBoxText(), "no box since");
    }
    EXPECT_EQ(ReadFileBytes(m_folder + "Old.000"), "first");
    EXPECT_EQ(ReadFileBytes(m_folder + "Old.001"), "second");

    // With questions the overwrite question comes, once; its default No goes
    // to the prompt for another name, which nobody answers here, instead of
    // asking again.
    g_questionMode = 1;
    {
        CImageFile image;
        std::string name = m_folder + "Old.000";
        EXPECT_EQ(image.OpenImageSet(0x21, 0, name, kImageOpenCreate | kImageOpenWrite, kImageMarkerNew),
                  kImageSetCancelled);
        EXPECT_EQ(LastMessageBoxText(), m_folder + "Old.000\nOverwrite?");
        EXPECT_EQ(name, m_folder + "*");
    }
    g_questionMode = 0;
    EXPECT_EQ(ReadFileBytes(m_folder + "Old.000"), "first");
    EXPECT_EQ(ReadFileBytes(m_folder + "Old.001"), "second");

    // With leave to overwrite, the old volumes go and a new set begins.
    g_overwriteMode = 2;
    {
        CImageFile image;
        std::string name = m_folder + "Old.000";
        ASSERT_EQ(image.OpenImageSet(0x21, 0, name, kImageOpenCreate | kImageOpenWrite, kImageMarkerNew),
                  kImageSetOpen);
        const std::vector<uint8_t> data = RandomBytes(100, 9);
        ASSERT_EQ(image.WriteSpanning(data.data(), 100, nullptr), kSpanOk);
        ASSERT_EQ(image.FinishSet(), kImageSetOpen);
    }
    // The new set needs a single volume; an old .001 left beside it would look like its second
    // one.
    EXPECT_FALSE(Exists(m_folder + "Old.001"));
    // 512 + 100 + 12 = 624 bytes, so nothing of the old file is left behind the new end record.
    EXPECT_EQ(ReadFileBytes(m_folder + "Old.000").size(), 512u + 100 + 12);
}

TEST_F(ImageFileTest, WritingNeedsATaskThatWrites)
{
    g_hdTaskFlags = 0x4;  // a compare only reads
    WriteFileBytes(m_folder + "Ro.000", "not an image");
    CImageFile image;
    std::string name = m_folder + "Ro.000";
    // The request asks to create, but the result is the one a foreign first volume gives on
    // reading, and the file keeps its content.
    EXPECT_EQ(image.OpenImageSet(0x21, 0, name, kImageOpenCreate | kImageOpenWrite, kImageMarkerNew),
              kImageSetBadImage);
    EXPECT_EQ(ReadFileBytes(m_folder + "Ro.000"), "not an image");
}

// ---------------------------------------------------------------------------
// Reading

TEST_F(ImageFileTest, SetWithAMissingVolumeOpensWithTheMediaPrompt)
{
    // 41 blocks are 1,343,488 bytes, and a 42nd would make 1,376,256, over the split of 1,374,464.
    // The 125 blocks thus fill three volumes and put two blocks into a fourth.
    const std::vector<uint8_t> data = RandomBytes(125 * 32768, 13);  // 41 writes fill a volume
    {
        CImageFile image;
        std::string name = m_folder + "Part";
        ASSERT_EQ(image.OpenImageSet(0x21, 0, name, kImageOpenCreate | kImageOpenWrite, kImageMarkerNew),
                  kImageSetOpen);
        for (size_t at = 0; at < data.size(); at += 32768)
            ASSERT_EQ(image.WriteSpanning(data.data() + at, 32768, nullptr), kSpanOk);
        ASSERT_EQ(image.FinishSet(), kImageSetOpen);
        EXPECT_FALSE(image.MediaPrompt());
        EXPECT_EQ(image.VolumesFound(), 4u);
    }
    ASSERT_EQ(unlink(Volume("Part", 2).c_str()), 0);
    // With questions the missing volume is asked for; nobody answers here,
    // so the box must end the read rather than repeat.
    for (uint8_t questions : {0, 1})
    {
        SCOPED_TRACE(questions);
        g_questionMode = questions;
        MarkMessageBox();
        CImageFile reader;
        std::string name = m_folder + "Part.000";
        // A gap in the set does not stop the open; it shows in MediaPrompt, and the read fails
        // later, when it gets there.
        ASSERT_EQ(reader.OpenImageSet(0x2C, 0, name, kImageOpenRead, kImageMarkerNew), kImageSetOpen);
        EXPECT_TRUE(reader.MediaPrompt());
        // Volumes are counted up to the gap, so 2 is right although volume 3 is still in the
        // folder. The total stays 0 because the end of the set was not reached.
        EXPECT_EQ(reader.VolumesFound(), 2u);
        EXPECT_EQ(reader.SetTotal(), 0u);

        // Reading runs into the gap and fails instead of taking volume 3 early.
        std::vector<uint8_t> back(data.size());
        int result = 0;
        size_t got = 0;
        while (result == 0 && got < back.size())
        {
            // Reading in the size used for writing puts the gap exactly between two reads: 82 of
            // them succeed and the 83rd fails, with no partly filled block to allow for.
            result = reader.ReadSpanning(back.data() + got, 32768, nullptr);
            if (result == 0)
                got += 32768;
        }
        EXPECT_EQ(result, 1);
        EXPECT_EQ(got, 2 * 41 * 32768u);
        EXPECT_EQ(std::memcmp(back.data(), data.data(), got), 0);
        EXPECT_EQ(LastMessageBoxText(), questions != 0 ? "File missing! Please insert media!" : "no box since");
    }
}

TEST_F(ImageFileTest, ForeignFirstVolumeIsABadImage)
{
    // 2,048 bytes are more than a whole header, so the file is refused for its content and not for
    // being too short.
    WriteFileBytes(m_folder + "Bad.000", std::string(2048, 'Q'));
    CImageFile image;
    std::string name = m_folder + "Bad";
    EXPECT_EQ(image.OpenImageSet(0x16, 0, name, kImageOpenRead, kImageMarkerNew), kImageSetBadImage);
    EXPECT_EQ(image.SetState(), kSetClosed);
}



TEST_F(ImageFileTest, ExistingSetOpenedForWritingIsLeftAsItWas)
{
    const std::vector<uint8_t> data = RandomBytes(3 * 32768 + 100, 17);
    {
        CImageFile image;
        std::string name = m_folder + "Keep";
        ASSERT_EQ(image.OpenImageSet(0x21, 0, name, kImageOpenCreate | kImageOpenWrite, kImageMarkerNew),
                  kImageSetOpen);
        ASSERT_EQ(image.WriteSpanning(data.data(), static_cast<uint32_t>(data.size()), nullptr), kSpanOk);
        ASSERT_EQ(image.FinishSet(), kImageSetOpen);
    }
    ASSERT_EQ(RunCommand("cp " + Quoted(m_folder + "Keep.000") + " " + Quoted(m_folder + "copy")).exitCode, 0);
    {
        CImageFile image;
        std::string name = m_folder + "Keep.000";
        ASSERT_EQ(image.OpenImageSet(0x37, 0, name, kImageOpenReadWrite, kImageMarkerReopen), kImageSetOpen);
        EXPECT_EQ(image.SetState(), kSetWriting);
        std::vector<uint8_t> part(1000);
        // The first read starts at the payload behind the header, even though the set is in the
        // writing state.
        ASSERT_EQ(image.ReadSpanning(part.data(), 1000, nullptr), 0);
        EXPECT_TRUE(std::equal(part.begin(), part.end(), data.begin()));
        // Nothing was written, so finishing must add no second end record and no new header; cmp
        // below would show a change of even one byte.
        EXPECT_EQ(image.FinishSet(), kImageSetOpen);
    }
    EXPECT_EQ(RunCommand("cmp " + Quoted(m_folder + "Keep.000") + " " + Quoted(m_folder + "copy")).exitCode, 0);
}

TEST_F(ImageFileTest, WashEndsAtAFullDriveAndLeavesNoFile)
{
    const uint8_t wash = g_washRequested;
    g_washRequested = 1;
    CRecordingIo io;
    // The first 300 bytes fit into the 1,000 that are free; the next 1,000 would make 1,300 and do
    // not.
    io.freeBytes = 1000;
    MarkMessageBox();
    {
        CImageFile image(&io);
        std::string name = m_folder + "Wash";
        ASSERT_EQ(image.OpenImageSet(0x2C, 0, name, kImageOpenCreate | kImageOpenWrite, kImageMarkerNew),
                  kImageSetOpen);
        const std::vector<uint8_t> data(1000, 0xE7);
        EXPECT_EQ(image.WriteSpanning(data.data(), 300, nullptr), kSpanOk);
        EXPECT_EQ(image.WriteSpanning(data.data(), 1000, nullptr), kSpanNoSpace);
        EXPECT_EQ(LastMessageBoxText(), "no box since");
        // For a wash the full drive is the normal end, so finishing removes the set and says so,
        // and no box is shown on the way.
        EXPECT_EQ(image.FinishSet(), kImageSetDeleted);
    }
    g_washRequested = wash;
    EXPECT_FALSE(Exists(m_folder + "Wash.000"));
}

// ---------------------------------------------------------------------------
// The stream's view of a set

TEST_F(ImageFileTest, ByteSourceAndSinkCarryThePayloadAndStopAtItsEnd)
{
    const std::vector<uint8_t> data = RandomBytes(2 * 1000 * 1000 + 3, 21);
    CImageFile image;
    // One adapter serves as both sink and source of the same image, so writing must be finished
    // before the source's length and data mean anything. The image is declared first because the
    // adapter refers to it.
    CImageSetByteIo bytes(image);
    std::string name = m_folder + "Io";
    ASSERT_EQ(image.OpenImageSet(0x2C, 0, name, kImageOpenCreate | kImageOpenWrite, kImageMarkerNew),
              kImageSetOpen);
    IImageByteSink& sink = bytes;
    ASSERT_EQ(sink.Rewind(), 0);
    for (size_t at = 0; at < data.size(); at += 12345)
    {
        const uint32_t count = static_cast<uint32_t>(std::min<size_t>(12345, data.size() - at));
        // The last two arguments are a sector position and count, rounded down here because 12,345
        // is not a multiple of 512. The payload still comes back byte for byte.
        ASSERT_EQ(sink.Write(data.data() + at, count, at / 512, count / 512), 0) << at;
    }
    ASSERT_EQ(image.FinishSet(), kImageSetOpen);
    EXPECT_EQ(image.VolumesFound(), 2u);

    IImageByteSource& source = bytes;
    EXPECT_EQ(source.Length(), data.size() + 12);
    ASSERT_EQ(source.Rewind(), 0);
    std::vector<uint8_t> back;
    std::vector<uint8_t> chunk(50000);
    // The end is a successful read of 0 bytes, not an error. The total of 2,000,015 is forty
    // chunks and 15 bytes, so at least one read returns less than asked for and the count in got
    // must be used.
    for (;;)
    {
        uint32_t got = 0;
        ASSERT_EQ(source.Read(chunk.data(), static_cast<uint32_t>(chunk.size()), &got), 0);
        if (got == 0)
            break;
        back.insert(back.end(), chunk.begin(), chunk.begin() + got);
    }
    ASSERT_EQ(back.size(), data.size() + 12);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
    // The source hands out the end record like any other data, so whoever reads the stream has to
    // recognise the twelve bytes itself.
    EXPECT_EQ(std::string(back.end() - 12, back.end()), std::string(12, '\x01'));
}

}  // namespace
