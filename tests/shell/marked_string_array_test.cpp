// CMarkedStringArray: entry states, marking, finding the next selectable
// entry and sorting.
#include "engine/shell/marked_string_array.h"

#include <algorithm>
#include <cctype>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

const std::string kMark = "\xFE\xFD";
const std::string kHeading = "\xC8";

CMarkedStringArray MakeArray(const std::vector<std::string>& entries)
{
    CMarkedStringArray array;
    for (const std::string& entry : entries)
        array.Add(entry);
    return array;
}

TEST(MarkedStringArrayTest, EntryStates)
{
    struct Case {
        std::string entry;
        int state;
    };
    const Case cases[] = {
        {"X", 0},                           // shorter than two bytes: plain
        {"", 0},
        {kHeading, 0},                      // a lone 0xC8 is shorter than two bytes
        {kHeading + "Title", 1},            // heading by its first byte
        {"-" + kHeading + "Title", 1},      // heading by its second byte
        {"ab" + kHeading, 0},               // 0xC8 further on does not count
        {kHeading + "Title" + kMark, 3},    // marked wins over heading
        {kMark, 3},
        {"entry" + kMark, 3},
        {"entry\xFE", 0},
        {"plain entry", 0},
    };
    CMarkedStringArray array;
    for (const Case& c : cases)
        array.Add(c.entry);
    for (size_t i = 0; i < array.GetSize(); ++i)
        EXPECT_EQ(array.EntryState(uint16_t(i)), cases[i].state) << "entry " << i;
    EXPECT_EQ(array.EntryState(uint16_t(array.GetSize())), 1); // one past the end
    EXPECT_EQ(array.EntryState(0xFFFF), 1);
}

TEST(MarkedStringArrayTest, AddMarkedChangesTheCallersTextAndReturnsTheIndex)
{
    CMarkedStringArray array(7);
    EXPECT_EQ(array.OwnerFlag(), 7);
    array.Add("first");
    std::string text = "second";
    EXPECT_EQ(array.AddMarked(text), 1u);
    EXPECT_EQ(text, "second" + kMark);
    EXPECT_EQ(array.GetAt(1), "second" + kMark);
    EXPECT_EQ(array.EntryState(1), 3);
    EXPECT_EQ(array.Mark(), kMark);
}

TEST(MarkedStringArrayTest, MarkEntryMarksTheFirstPlainOfTwo)
{
    CMarkedStringArray array =
        MakeArray({kHeading + "Disks", "Disk 1", "a" + kMark, "b" + kMark, "c", kHeading + "End"});
    // A heading followed by a plain entry: the plain entry is marked.
    EXPECT_TRUE(array.MarkEntry(0));
    EXPECT_EQ(array.GetAt(0), kHeading + "Disks");
    EXPECT_EQ(array.GetAt(1), "Disk 1" + kMark);
    // Two marked entries: nothing to mark.
    EXPECT_FALSE(array.MarkEntry(2));
    EXPECT_EQ(array.GetAt(2), "a" + kMark);
    EXPECT_EQ(array.GetAt(3), "b" + kMark);
    // A plain entry at the index is marked itself, not the next one.
    EXPECT_TRUE(array.MarkEntry(4));
    EXPECT_EQ(array.GetAt(4), "c" + kMark);
    EXPECT_EQ(array.GetAt(5), kHeading + "End");
    // The last entry, a heading, has no next entry.
    EXPECT_FALSE(array.MarkEntry(5));
    EXPECT_FALSE(array.MarkEntry(6));
    EXPECT_EQ(array.GetSize(), 6u);
}

TEST(MarkedStringArrayTest, MarkAndUnmarkUseTheWholeIndexInALongList)
{
    CMarkedStringArray array;
    for (int i = 0; i < 300; ++i)
        array.Add("entry " + std::to_string(i));
    EXPECT_TRUE(array.MarkEntry(260));
    EXPECT_EQ(array.GetAt(260), "entry 260" + kMark);
    EXPECT_EQ(array.GetAt(4), "entry 4"); // 260 mod 256 stays as it was
    EXPECT_EQ(array.EntryState(260), 3);
    EXPECT_EQ(array.EntryState(4), 0);

    std::string text;
    array.UnmarkEntry(260, &text);
    EXPECT_EQ(text, "entry 260");
    EXPECT_EQ(array.GetAt(260), "entry 260" + kMark); // a given text leaves the entry
    array.UnmarkEntry(260);
    EXPECT_EQ(array.GetAt(260), "entry 260");
    EXPECT_EQ(array.GetAt(4), "entry 4");
}

TEST(MarkedStringArrayTest, UnmarkEntryByState)
{
    CMarkedStringArray array = MakeArray({"m" + kMark, kHeading + "Head", "plain"});
    std::string text = "untouched";
    array.UnmarkEntry(2, &text); // plain: nothing changes
    EXPECT_EQ(text, "untouched");
    EXPECT_EQ(array.GetAt(2), "plain");
    array.UnmarkEntry(3, &text); // outside
    EXPECT_EQ(text, "untouched");
    array.UnmarkEntry(1, &text); // heading: copied unchanged
    EXPECT_EQ(text, kHeading + "Head");
    array.UnmarkEntry(1);
    EXPECT_EQ(array.GetAt(1), kHeading + "Head");
    array.UnmarkEntry(0, &text);
    EXPECT_EQ(text, "m");
    array.UnmarkEntry(0);
    EXPECT_EQ(array.GetAt(0), "m");
    array.UnmarkEntry(0); // now plain: stays
    EXPECT_EQ(array.GetAt(0), "m");
}

TEST(MarkedStringArrayTest, FindEntryWrapsAndSkipsUnselectableEntries)
{
    EXPECT_EQ(CMarkedStringArray().FindEntry(0, false, 1), CMarkedStringArray::kNoEntry);

    // 0 marked, 1 plain, 2 separator, 3 plain, 4 heading.
    CMarkedStringArray array = MakeArray({"a" + kMark, "b", "  \t-----", "c", kHeading + "H"});
    // Forwards from the last entry, a heading: goes on at entry 0 (marked), then 1.
    EXPECT_EQ(array.FindEntry(4, false, 1), 1);
    // Backwards from entry 0, marked: goes on at the last entry (heading), then 3.
    EXPECT_EQ(array.FindEntry(0, true, 1), 3);
    // The separator line is passed over in both directions.
    EXPECT_EQ(array.FindEntry(2, false, 1), 3);
    EXPECT_EQ(array.FindEntry(2, true, 1), 1);
    EXPECT_EQ(array.FindEntry(1, false, 1), 1);
    // Step 2 backwards from 0: 0 - 2 is beyond the end and wraps to
    // last - step + 1 = 3.
    EXPECT_EQ(array.FindEntry(0, true, 2), 3);
    // A start beyond the end wraps forwards to 0 before the first test.
    EXPECT_EQ(array.FindEntry(900, false, 1), 1);

    CMarkedStringArray none = MakeArray({"a" + kMark, " - x", kHeading + "H", "-"});
    EXPECT_EQ(none.FindEntry(0, false, 1), CMarkedStringArray::kNoEntry);
    EXPECT_EQ(none.FindEntry(3, true, 1), CMarkedStringArray::kNoEntry);

    // A short entry ("X") and an empty one are plain and selectable.
    CMarkedStringArray shortOnes = MakeArray({kHeading + "H", "X"});
    EXPECT_EQ(shortOnes.FindEntry(0, false, 1), 1);
}

TEST(MarkedStringArrayTest, SortEntriesCp850CaseAndStability)
{
    // 0x84 is a-umlaut, 0x8E its upper case: keys "\x8E" "B" and "\x8E" "A".
    CMarkedStringArray array = MakeArray({"\x84" "b", "\x8E" "a", "zeta", "  Alpha", "alpha ", "ALPHA"});
    array.SortEntries();
    const std::vector<std::string> expected = {"  Alpha", "alpha ", "ALPHA", "zeta", "\x8E" "a", "\x84" "b"};
    ASSERT_EQ(array.GetSize(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(array.GetAt(i), expected[i]) << i;
}

// Reference: the same key built with the C library's ASCII toupper, ordered
// by std::stable_sort.
std::string ReferenceKey(const std::string& text)
{
    size_t b = 0;
    size_t e = text.size();
    while (b < e && static_cast<unsigned char>(text[b]) <= ' ')
        ++b;
    while (e > b && static_cast<unsigned char>(text[e - 1]) <= ' ')
        --e;
    std::string key;
    for (size_t i = b; i < e; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        key.push_back(c < 0x80 ? static_cast<char>(std::toupper(c)) : static_cast<char>(c));
    }
    return key;
}

TEST(MarkedStringArrayTest, SortEntriesAgreesWithAStableSortOnRandomLists)
{
    std::mt19937 random(1234);
    const std::string alphabet = std::string("aAbB  -\t") + kMark + kHeading;
    for (int round = 0; round < 200; ++round) {
        std::vector<std::string> entries(random() % 40);
        for (std::string& entry : entries) {
            size_t length = random() % 5;
            for (size_t i = 0; i < length; ++i)
                entry.push_back(alphabet[random() % alphabet.size()]);
        }
        CMarkedStringArray array = MakeArray(entries);
        array.SortEntries();
        std::vector<std::string> expected = entries;
        std::stable_sort(expected.begin(), expected.end(), [](const std::string& a, const std::string& b) {
            std::string ka = ReferenceKey(a);
            std::string kb = ReferenceKey(b);
            return std::lexicographical_compare(ka.begin(), ka.end(), kb.begin(), kb.end(),
                                                [](char x, char y) {
                                                    return static_cast<unsigned char>(x) <
                                                           static_cast<unsigned char>(y);
                                                });
        });
        ASSERT_EQ(array.GetSize(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i)
            ASSERT_EQ(array.GetAt(i), expected[i]) << "round " << round << " index " << i;
    }
}

TEST(MarkedStringArrayTest, ArrayAccessors)
{
    CMarkedStringArray array;
    EXPECT_TRUE(array.IsEmpty());
    EXPECT_EQ(array.Add("b"), 0u);
    array.InsertAt(0, "a");
    array.InsertAt(2, "c");
    array.InsertAt(9, "ignored");
    ASSERT_EQ(array.GetSize(), 3u);
    EXPECT_EQ(array.GetAt(0), "a");
    EXPECT_EQ(array.GetAt(2), "c");
    array.RemoveAt(1);
    array.RemoveAt(5);
    ASSERT_EQ(array.GetSize(), 2u);
    EXPECT_EQ(array.GetAt(1), "c");
    array.SetAt(1, "d");
    EXPECT_EQ(array.GetAt(1), "d");
    array.RemoveAll();
    EXPECT_TRUE(array.IsEmpty());
}

} // namespace
