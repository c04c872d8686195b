/*
 * Keeps the entries of a selection list together with their selection, which is stored as two
 * extra bytes at the end of an entry's own text. EntryState reads those bytes and decides what an
 * entry is; marking in place, unmarking and searching ask it first and act on its answer. Sorting
 * and the separator test work on a trimmed, upper-cased copy, so the stored bytes stay as they
 * were. Indexes are plain positions in the vector, so an insertion, removal or sort can make a
 * remembered index stale.
 */
#include "engine/shell/marked_string_array.h"

#include "engine/shell/text_helpers.h"

#include <utility>


namespace {


// Byte order, as unsigned bytes (std::string compares char, which may be signed).
bool KeyLess(const std::string& a, const std::string& b)
{
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x != y)
            return x < y;
    }
    // The shared part is equal here, so the shorter key comes first: "AB" sorts before "ABC".
    return a.size() < b.size();
}

} // namespace

CMarkedStringArray::CMarkedStringArray(uint8_t ownerFlag)
    : m_mark{static_cast<char>(kMarkByte1), static_cast<char>(kMarkByte2), 0}, m_ownerFlag(ownerFlag)
{
}

size_t CMarkedStringArray::Add(std::string text)
{
    m_entries.push_back(std::move(text));
    return m_entries.size() - 1;
}

void CMarkedStringArray::InsertAt(size_t index, std::string text)
{
    if (index > m_entries.size())
        return;
    m_entries.insert(m_entries.begin() + static_cast<std::ptrdiff_t>(index), std::move(text));
}

void CMarkedStringArray::RemoveAt(size_t index)
{
    if (index >= m_entries.size())
        return;
    m_entries.erase(m_entries.begin() + static_cast<std::ptrdiff_t>(index));
}

bool CMarkedStringArray::IsMarked(const std::string& entry) const
{
    size_t n = entry.size();
    return n >= 2 && entry[n - 2] == m_mark[0] && entry[n - 1] == m_mark[1];
}

size_t CMarkedStringArray::AddMarked(std::string& text)
{
    text.append(m_mark, 2);
    return Add(text);
}

int CMarkedStringArray::EntryState(uint16_t index) const
{
    if (index >= m_entries.size())
        return kStateNotSelectable;
    const std::string& entry = m_entries[index];
    // The mark is tested before the heading byte, so an entry that starts with 0xC8 but ends in
    // the mark counts as marked.
    if (IsMarked(entry))
        return kStateMarked;
    // The heading test below reads bytes 0 and 1, so shorter entries must leave here; a lone 0xC8
    // byte is therefore plain.
    if (entry.size() < 2)
        return kStatePlain;
    if (static_cast<unsigned char>(entry[0]) == kHeadingByte || static_cast<unsigned char>(entry[1]) == kHeadingByte)
        return kStateNotSelectable;
    return kStatePlain;
}

bool CMarkedStringArray::MarkEntry(uint16_t index)
{
    if (index >= m_entries.size())
        return false;
    // The whole 16-bit index is used, so entry n of a long list is entry n.
    for (size_t i = index; i <= size_t(index) + 1 && i < m_entries.size(); ++i) {
        if (EntryState(static_cast<uint16_t>(i)) == kStatePlain) {
            m_entries[i].append(m_mark, 2);
            return true;
        }
    }
    return false;
}

void CMarkedStringArray::UnmarkEntry(uint16_t index, std::string* text)
{
    int state = EntryState(index);
    // EntryState gives the same value for a heading and for an index past the end, so the index is
    // tested on its own before the entry is touched.
    if (index >= m_entries.size() || state == kStatePlain)
        return;
    std::string& entry = m_entries[index];
    if (state == kStateMarked) {
        if (text)
            *text = entry.substr(0, entry.size() - 2);
        else
            entry.resize(entry.size() - 2);
    } else if (text) {
        *text = entry; // a heading
    }
}

uint16_t CMarkedStringArray::FindEntry(uint16_t start, bool backwards, uint16_t step) const
{
    if (m_entries.empty())
        return kNoEntry;
    const uint16_t last = static_cast<uint16_t>(m_entries.size() - 1);
    uint16_t i = start;
    // At most one round per entry, so the search ends even when nothing can be selected or the
    // step keeps landing on the same positions.
    for (size_t round = 0; round < m_entries.size(); ++round) {
        // Stepping back below 0 wraps the 16-bit index to a large value, which this test catches:
        // with 5 entries and step 1, 0 - 1 gives 65535, which becomes 4 - 1 + 1 = 4.
        if (i > last)
            i = backwards ? static_cast<uint16_t>(last - step + 1) : uint16_t(0);
        if (EntryState(i) == kStatePlain) {
            std::string key = TrimmedAndCased(m_entries[i], 1);
            if (key.empty() || key[0] != '-')
                return i;
        }
        i = backwards ? static_cast<uint16_t>(i - step) : static_cast<uint16_t>(i + step);
    }
    return kNoEntry;
}

void CMarkedStringArray::SortEntries()
{
    const size_t n = m_entries.size();
    if (n < 2)
        return;
    std::vector<std::string> keys;
    keys.reserve(n);
    for (const std::string& entry : m_entries)
        keys.push_back(TrimmedAndCased(entry, 1));

    // Binary insertion: entries 0..i-1 are in order; entry i goes after the
    // last entry whose key is not greater than its own, so equal keys keep
    // their order.
    for (size_t i = 1; i < n; ++i) {
        size_t low = 0;
        size_t high = i;
        while (low < high) {
            size_t mid = low + (high - low) / 2;
            if (KeyLess(keys[i], keys[mid]))
                high = mid;
            else
                low = mid + 1;
        }
        if (low == i)
            continue; // already in place
        std::string entry = std::move(m_entries[i]);
        std::string key = std::move(keys[i]);
        // low is below i here, so erasing at i leaves the insertion position valid. The keys move
        // with the entries because later rounds compare by the same indexes.
        m_entries.erase(m_entries.begin() + static_cast<std::ptrdiff_t>(i));
        keys.erase(keys.begin() + static_cast<std::ptrdiff_t>(i));
        m_entries.insert(m_entries.begin() + static_cast<std::ptrdiff_t>(low), std::move(entry));
        keys.insert(keys.begin() + static_cast<std::ptrdiff_t>(low), std::move(key));
    }
}
