// The string array behind every selection list.
//
// An entry carries its selection in band: a marked entry ends in the two bytes
// 0xFE 0xFD. An entry whose first or second byte is 0xC8 is a heading, and an
// entry whose trimmed text begins with '-' is a separator line; neither can be
// selected. Entries are engine text (code page 850).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class CMarkedStringArray {
public:
    // What EntryState reports.
    static constexpr int kStatePlain = 0;
    static constexpr int kStateNotSelectable = 1; // heading, or an index beyond the end
    static constexpr int kStateMarked = 3;
    // FindEntry's result when no entry can be selected.
    static constexpr uint16_t kNoEntry = 0xF000;
    static constexpr unsigned char kMarkByte1 = 0xFE;
    static constexpr unsigned char kMarkByte2 = 0xFD;
    static constexpr unsigned char kHeadingByte = 0xC8;

    // An empty array; the owner flag is kept for the owner and read by no
    // operation of the array.
    explicit CMarkedStringArray(uint8_t ownerFlag = 0);

    // Plain array access.
    size_t GetSize() const { return m_entries.size(); }
    bool IsEmpty() const { return m_entries.empty(); }
    const std::string& GetAt(size_t index) const { return m_entries.at(index); }
    std::string& ElementAt(size_t index) { return m_entries.at(index); }
    void SetAt(size_t index, std::string text) { m_entries.at(index) = std::move(text); }
    // Appends an entry and returns its index.
    size_t Add(std::string text);
    // Inserts before `index` (index == GetSize() appends); an index beyond the
    // end is ignored.
    void InsertAt(size_t index, std::string text);
    // Removes the entry at `index`; an index beyond the end is ignored.
    void RemoveAt(size_t index);
    void RemoveAll() { m_entries.clear(); }
    uint8_t OwnerFlag() const { return m_ownerFlag; }
    void SetOwnerFlag(uint8_t flag) { m_ownerFlag = flag; }
    // The mark as text (two bytes, 0xFE 0xFD).
    std::string Mark() const { return std::string(m_mark, 2); }

    // Appends the mark to the caller's `text` (the caller's string changes),
    // adds the result at the end and returns its index.
    size_t AddMarked(std::string& text);
    // Marks the first plain entry among the entry at `index` and the one after
    // it. False when the index is outside or neither entry is plain.
    bool MarkEntry(uint16_t index);
    // For a marked entry: its text without the mark goes into `*text`, or,
    // when `text` is null, replaces the entry. A heading is copied unchanged
    // into `*text`. A plain entry or an index outside changes nothing.
    void UnmarkEntry(uint16_t index, std::string* text = nullptr);
    // 1 for an index at or beyond the end, 3 for a marked entry, 0 for an
    // entry shorter than two bytes, 1 for a heading, 0 for anything else.
    int EntryState(uint16_t index) const;
    // The next selectable entry from `start` on, stepping by `step` forwards
    // or backwards and wrapping at the ends; kNoEntry when there is none.
    // Selectable: plain, and its text (upper case, trimmed of blanks and
    // control characters) does not begin with '-'.
    uint16_t FindEntry(uint16_t start, bool backwards, uint16_t step) const;
    // Sorts the entries by their upper-cased text trimmed of blanks and
    // control characters at both ends, comparing bytes. Entries with equal
    // keys keep their order. The entries themselves are not changed.
    void SortEntries();

private:
    bool IsMarked(const std::string& entry) const;

    std::vector<std::string> m_entries;
    char m_mark[3];
    uint8_t m_ownerFlag;
};
