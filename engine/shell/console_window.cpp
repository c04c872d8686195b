// Console windows, frame boxes, screen files, the HTML dump and the fixed
// views (see console_window.h).
#include "engine/shell/console_window.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/shell/console_input.h"
#include "engine/shell/message_catalogue.h"
#include "engine/shell/messages.h"
#include "engine/shell/msg_string.h"
#include "engine/shell/timing.h"
#include "platform/cp850.h"
#include "platform/desktop_user.h"
#include "platform/file_io.h"

// Saves rectangles of the text screen and puts them back, and builds framed boxes, a one-line
// editor and the fixed views around that. A region copies its cells into memory when constructed;
// if memory is refused and its flags allow it, it writes them to a numbered file in the work
// folder instead. Restoring happens once, from whichever copy exists, on request or in the
// destructor. A box derives from such a region, so the background is saved before the box draws
// itself. The same file writer also makes the HTML page of a screen.
const char* const kScreenFileSuffix = ".ZT@";
const char* const kHtmlFileSuffix = ".htm";

// Next number for a screen or HTML file, shared by the regions and SaveScreenAsHtml. Being a byte
// it goes from 255 to 0 and round again, so a number alone does not prove a name is free; callers
// test whether the file exists.
uint8_t g_windowCounter = 1;
CScreenCell g_defaultCell;

ScreenLayout g_screenLayout;

CTextView g_headerView;
CTextView g_titleView;
CTextView g_infoView;
CTextView g_infoCaption;
CTextView g_mainView;
CTextView g_mainMargin;
CTextView g_statusView;
CTextView g_statusCaption;

namespace
{

DumpAnnouncer g_dumpAnnouncer = nullptr;
bool g_cellAllocationFails = false;

// Left, top, width and height at one byte each plus the five-byte record of the saved cursor cell:
// 4 + 5 = 9. WriteToFile lays the header out this way and RestoreFromFile takes the cells from
// offset 9, so both must change with it.
constexpr size_t kScreenFileHeaderSize = 9;
constexpr size_t kCellRecordSize = 5;
constexpr size_t kMaxFileCells = 65535;
constexpr size_t kMaxPrintLine = 250;

// HTML colours by foreground index.
const char* const kHtmlColours[16] = {"000000", "0000CC", "00CC00", "33CCFF", "CC0000", "CC33CC",
                                      "CC6600", "999999", "333333", "3333FF", "33FF33", "33CCFF",
                                      "FF3333", "CC66CC", "FFFF00", "FFFFFF"};

// Sets one cell of the engine's buffer; positions outside it are dropped.
void PutCell(int x, int y, uint8_t attribute, uint8_t character)
{
    ConsoleHandle screen = g_consoleHandle;
    // Coordinates come in as int sums such as left + width - 1, which can pass the edge of the
    // screen or 255. A box that hangs over the edge simply loses the cells outside.
    if (screen == nullptr || x < 0 || y < 0 || x >= screen->Columns() || y >= screen->Rows())
    {
        return;
    }
    screen->FillCharacter(x, y, 1, character);
    screen->FillAttribute(x, y, 1, attribute);
}

// Changes only the attribute of one cell of the engine's buffer.
void PutAttribute(int x, int y, uint8_t attribute)
{
    ConsoleHandle screen = g_consoleHandle;
    if (screen == nullptr || x < 0 || y < 0 || x >= screen->Columns() || y >= screen->Rows())
    {
        return;
    }
    screen->FillAttribute(x, y, 1, attribute);
}

// Record layout: attribute word low byte first, then character, x and y. The word 0x801F with 'A'
// at (3, 4) becomes 1F 80 41 03 04. GetCellRecord reads the same order back.
void PutCellRecord(std::string& out, const CScreenCell& cell)
{
    const uint16_t word = cell.AttributeWord();
    out += char(word & 0xFF);
    out += char(word >> 8);
    out += char(cell.Character());
    out += char(cell.X());
    out += char(cell.Y());
}

CScreenCell GetCellRecord(const unsigned char* bytes)
{
    CScreenCell cell;
    const uint16_t word = uint16_t(bytes[0] | (bytes[1] << 8));
    cell.Set(bytes[3], bytes[4], word, bytes[2]);
    // Set forces bit 15 on whatever the word holds, so the bit from the record has to be put back
    // afterwards; in the other order a cell of the second buffer would come back as one of the
    // main buffer.
    cell.SetMainBuffer((word & kCellMainBufferBit) != 0);
    return cell;
}

// write may take only part of the data or be interrupted by a signal, so it goes on from `done`
// until all bytes are out. False means an error, possibly with part of the data already in the
// file.
bool WriteAll(int fd, const std::string& data)
{
    size_t done = 0;
    while (done < data.size())
    {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            return false;
        }
        done += size_t(n);
    }
    return true;
}

using platform::HandToDesktopUser;


// Opens a new file exclusively (never through a link), mode 0600.
int CreateExclusive(const std::string& path)
{
    return open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// lstat looks at the name itself, so a symbolic link whose target is gone still counts as taken.
// That agrees with CreateExclusive, which fails on any existing name.
bool PathExists(const std::string& path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

void ReportFileNotCreated()
{
    PrintError(g_mainView, "%s", GetMessageTextByNumber(kMsgScreenFileNotCreated));
}

// One screen character as page text: markup characters as entities, blanks
// and control codes as non-breaking spaces, the rest as it is (the page is
// converted to UTF-8 as a whole).
void AppendHtmlCharacter(std::string& out, uint8_t character)
{
    switch (character)
    {
    case '<': out += "&lt;"; break;
    case '>': out += "&gt;"; break;
    case '&': out += "&amp;"; break;
    case '"': out += "&quot;"; break;
    default:
        if (character <= ' ' || character == 0x7F || character == 0xFF)
        {
            out += "&nbsp;";
        }
        else
        {
            out += char(character);
        }
        break;
    }
}

// The page head, declaring UTF-8 when the catalogue's text does not.
std::string HtmlPageHead()
{
    std::string head = GetMessageTextByNumber(kMsgHtmlPageHead);
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    if (lower.find("charset") == std::string::npos)
    {
        const std::string meta = "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">";
        // Lower-casing keeps the length, so a position found in `lower` is valid in `head` too.
        // The tag goes in 6 characters further on, the length of "<head>"; without such a tag it
        // goes in front of the whole text.
        const size_t at = lower.find("<head>");
        if (at != std::string::npos)
        {
            head.insert(at + 6, meta);
        }
        else
        {
            head.insert(0, meta);
        }
    }
    return head;
}

// Columns a piece of view text takes (colour escapes and the characters
// below 13 take none, 0xBD 0xBD takes one).
size_t VisibleColumns(std::string_view text)
{
    // Counts by the same rules as CutToColumns. PrintInBox places text by this count and cuts it
    // by the other, so a change to one without the other would misplace centred and right-aligned
    // lines.
    size_t columns = 0;
    for (size_t i = 0; i < text.size(); ++i)
    {
        const uint8_t c = uint8_t(text[i]);
        if (c == kColourEscape)
        {
            ++i;  // the attribute byte (a trailing 0xDA is ignored)
            continue;
        }
        if (c == kEscapedDa && i + 1 < text.size() && uint8_t(text[i + 1]) == kEscapedDa)
        {
            ++i;
        }
        else if (c < 13)
        {
            continue;
        }
        ++columns;
    }
    return columns;
}

// The longest start of `text` that takes at most `columns` columns; colour
// escapes right behind the cut are kept (they take no column).
std::string CutToColumns(std::string_view text, size_t columns)
{
    size_t used = 0;
    size_t i = 0;
    while (i < text.size())
    {
        const uint8_t c = uint8_t(text[i]);
        if (c == kColourEscape)
        {
            // The escape and its attribute byte are taken together; the minimum keeps i inside the
            // text when the escape is its last byte.
            i = std::min(text.size(), i + 2);
            continue;
        }
        size_t length = 1;
        size_t width = c < 13 ? 0 : 1;
        if (c == kEscapedDa && i + 1 < text.size() && uint8_t(text[i + 1]) == kEscapedDa)
        {
            // The doubled character is one unit of two bytes and one column, so the cut falls
            // before or after the pair and leaves no half of it behind.
            length = 2;
        }
        if (used + width > columns)
        {
            break;
        }
        used += width;
        i += length;
    }
    return std::string(text.substr(0, i));
}

}  // namespace

uint8_t TakeWindowNumber()
{
    return g_windowCounter++;
}

// The number is written as four hex digits: folder "./" and number 26 give "./@SCR001a". The
// caller adds the suffix, so a screen file and a page of the same number share this base.
std::string ScreenFileBaseName(uint8_t number)
{
    CMsgString name;
    name.Format("%s@SCR%4.4x", g_programFolder, unsigned(number));
    return name.Str();
}

void SetDumpAnnouncer(DumpAnnouncer announcer)
{
    g_dumpAnnouncer = announcer;
}

void SetRegionCellAllocationFailsForTest(bool fails)
{
    // Makes Init act as if memory had run out, which sends a region down the file path without a
    // real shortage.
    g_cellAllocationFails = fails;
}

// ---------------------------------------------------------------------------
// CScreenRegion

CScreenRegion::CScreenRegion(ConsoleHandle handle, uint8_t left, uint8_t top, uint8_t width, uint8_t height,
                             uint8_t flags)
    : m_flags(flags), m_console(handle)
{
    // Taken before anything is drawn: for a box this still sees the screen without it. The cell is
    // a default one, so it reads the cursor of g_consoleHandle even when the region itself is on
    // another buffer.
    m_savedCursor.ReadAtCursor();
    // Corners stay on the byte grid of the cell positions.
    const unsigned right = std::min(255u, unsigned(left) + (width > 0 ? width - 1u : 0u));
    // Top 250 with height 10 would end at 259; it is cut to 255, and Init then works out a height
    // of 6 from the two corners.
    const unsigned bottom = std::min(255u, unsigned(top) + (height > 0 ? height - 1u : 0u));
    m_topLeft.Set(left, top, kDefaultCellAttribute, ' ');
    m_bottomRight.Set(uint8_t(right), uint8_t(bottom), kDefaultCellAttribute, ' ');
    if (width == 0 || height == 0)
    {
        // An empty region keeps and restores nothing.
        m_left = left;
        m_top = top;
        // Marked as restored already, so the destructor skips Restore; it still redraws the saved
        // cursor cell.
        m_restored = 1;
        return;
    }
    CScreenRegion::Init(m_topLeft, m_bottomRight);
}

CScreenRegion::~CScreenRegion()
{
    if (m_restored == 0)
    {
        CScreenRegion::Restore();
    }
    m_cells.clear();
    m_cells.shrink_to_fit();
    // Comes after Restore so that the cell under the old cursor is the last one written. This also
    // makes its attribute the buffer's current one again.
    m_savedCursor.Draw();
}

platform::CConsoleScreen* CScreenRegion::SourceScreen() const
{
    // A region made with a null handle reads from g_consoleHandle as it is at the time of the
    // call. The result is null too before ConsInit and after ConsClose, so callers test it.
    return m_console != nullptr ? m_console : g_consoleHandle;
}

void CScreenRegion::Init(const CScreenCell& topLeft, const CScreenCell& bottomRight)
{
    m_left = topLeft.X();
    m_top = topLeft.Y();
    // Both corners belong to the region, hence the + 1. The constructor's widths stop at 255, so
    // columns 0 to 254 give 255, the most the byte holds; corners 0 and 255 would wrap to 0.
    m_width = uint8_t(bottomRight.X() - topLeft.X() + 1);
    m_height = uint8_t(bottomRight.Y() - topLeft.Y() + 1);
    m_cellCount = size_t(m_width) * m_height;
    m_byteSize = m_cellCount * kCellRecordSize;
    m_cells.clear();
    m_hasCells = false;
    // m_hasCells decides everything later: true means Restore draws from m_cells, false means it
    // looks for a screen file. It is raised only after resize has succeeded.
    if (!g_cellAllocationFails)
    {
        try
        {
            m_cells.resize(m_cellCount);
            m_hasCells = true;
        }
        catch (const std::bad_alloc&)
        {
            m_cells.clear();
        }
    }
    Save();
}

void CScreenRegion::Save()
{
    if (m_hasCells)
    {
        platform::CConsoleScreen* screen = SourceScreen();
        const bool mainBuffer = screen == g_consoleHandle;
        std::vector<platform::ConsoleCell> cells;
        if (screen != nullptr)
        {
            cells = screen->ReadRect(platform::ConsoleRect{int16_t(m_left), int16_t(m_top),
                                                           int16_t(m_left + m_width - 1),
                                                           int16_t(m_top + m_height - 1)});
        }
        // Cells are laid out row by row, and Restore and GetCellAt rely on that. With left 10, top
        // 5 and width 4, index 6 is x = 10 + 2 and y = 5 + 1. Where the screen gave no cell, a
        // blank in attribute 0 stands in.
        for (size_t i = 0; i < m_cellCount; ++i)
        {
            const uint8_t x = uint8_t(m_left + i % m_width);
            const uint8_t y = uint8_t(m_top + i / m_width);
            const platform::ConsoleCell source = i < cells.size() ? cells[i] : platform::ConsoleCell{' ', 0};
            m_cells[i].Set(x, y, source.attribute, source.character);
            m_cells[i].SetMainBuffer(mainBuffer);
        }
        return;
    }
    // With neither memory nor leave to write a file, nothing is kept. Restore then finds no file
    // name and draws nothing.
    if ((m_flags & kRegionScreenFile) == 0)
    {
        return;
    }
    // A number whose file is there already (left by an earlier run) is passed
    // over: that file is not ours and is never drawn or deleted.
    for (int attempt = 0; attempt < 256; ++attempt)
    {
        // The byte counter wraps, so 256 attempts try each number once. The existence test only
        // picks a likely free name; the exclusive open in WriteToFile is what keeps an existing
        // file from being overwritten.
        m_windowNumber = TakeWindowNumber();
        const std::string name = ScreenFileBaseName(m_windowNumber);
        if (!PathExists(name + kScreenFileSuffix))
        {
            WriteToFile(name);
            return;
        }
    }
    ReportFileNotCreated();
}

// Writes the screen file, the HTML page or both, as the flags say, and returns 0, or 3 on failure.
// The cells are read from the screen at the time of the call, not from m_cells, so it works when
// memory was refused. Both files are opened before the cells are read, and each is built whole in
// memory before it is written.
int CScreenRegion::WriteToFile(const std::string& name)
{
    // A name on drive A: is refused (such a name never occurs here).
    if (name.size() >= 3 && (name[0] == 'a' || name[0] == 'A') && name[1] == ':' && name[2] == '\\')
    {
        return 3;
    }
    platform::CFileDescriptor screenFile;
    platform::CFileDescriptor htmlFile;
    const std::string screenName = name + kScreenFileSuffix;
    const std::string htmlName = name + kHtmlFileSuffix;
    if ((m_flags & kRegionScreenFile) != 0)
    {
        screenFile = platform::CFileDescriptor(CreateExclusive(screenName));
        if (!screenFile.IsOpen())
        {
            ReportFileNotCreated();
            return 3;
        }
        HandToDesktopUser(screenFile.Get());
    }
    if ((m_flags & kRegionHtmlDump) != 0)
    {
        htmlFile = platform::CFileDescriptor(CreateExclusive(htmlName));
        if (!htmlFile.IsOpen())
        {
            if (screenFile.IsOpen())
            {
                // The screen file was made a moment ago and is still empty; without this a failed
                // page would leave it behind under a name that m_screenFile does not know.
                unlink(screenName.c_str());
            }
            ReportFileNotCreated();
            return 3;
        }
        HandToDesktopUser(htmlFile.Get());
    }

    std::string screenData;
    std::string page;
    if (screenFile.IsOpen())
    {
        screenData += char(m_left);
        screenData += char(m_top);
        screenData += char(m_width);
        screenData += char(m_height);
        PutCellRecord(screenData, m_savedCursor);
    }
    if (htmlFile.IsOpen())
    {
        page = HtmlPageHead();
    }
    platform::CConsoleScreen* screen = SourceScreen();
    const bool mainBuffer = screen == g_consoleHandle;
    const std::string colourFormat = GetMessageTextByNumber(kMsgHtmlColourChange);
    // No colour index is -1, so the first cell of the page writes a colour change, with no text
    // collected yet.
    int previousColour = -1;
    std::string collected;
    for (unsigned row = 0; row < m_height; ++row)
    {
        for (unsigned column = 0; column < m_width; ++column)
        {
            const int x = m_left + int(column);
            const int y = m_top + int(row);
            const platform::ConsoleCell source =
                screen != nullptr ? screen->Cell(x, y) : platform::ConsoleCell{' ', 0};
            if (screenFile.IsOpen())
            {
                CScreenCell cell;
                cell.Set(uint8_t(x), uint8_t(y), source.attribute, source.character);
                cell.SetMainBuffer(mainBuffer);
                PutCellRecord(screenData, cell);
            }
            if (htmlFile.IsOpen())
            {
                const int colour = source.attribute & 0x0F;
                if (colour != previousColour)
                {
                    CMsgString change;
                    // Text is gathered in `collected` while the colour stays the same and goes out
                    // through the format together with the code of the next colour. For "AB" in
                    // colour 7 followed by "C" in colour 15, the change at "C" carries "AB" and
                    // FFFFFF, and "C" starts the next run.
                    change.FormatV(collected.size() + colourFormat.size() + 64, colourFormat, collected,
                                   kHtmlColours[colour]);
                    page += change.Str();
                    collected.clear();
                    previousColour = colour;
                }
                AppendHtmlCharacter(collected, source.character);
            }
        }
        if (htmlFile.IsOpen())
        {
            // The rest of the row goes out before the line break. previousColour is kept, so a
            // next row that starts in the same colour writes no new change.
            page += collected;
            page += "\n<br>";
            collected.clear();
        }
    }
    bool written = true;
    if (screenFile.IsOpen())
    {
        written = WriteAll(screenFile.Get(), screenData) && written;
        // The name is recorded even when the write failed, so that RestoreFromFile still deletes
        // the file and draws the complete records that reached it.
        m_screenFile = screenName;
    }
    if (htmlFile.IsOpen())
    {
        page += GetMessageTextByNumber(kMsgHtmlPageEnd);
        // Screen characters and catalogue text are joined as code page 850 and converted once,
        // here; the page end must therefore be appended before this step.
        written = WriteAll(htmlFile.Get(), Cp850ToUtf8(page)) && written;
        m_htmlFile = htmlName;
    }
    if (!written)
    {
        ReportFileNotCreated();
        return 3;
    }
    // Reached only after the page was written in full, so the announcer is not told of a page that
    // failed.
    if (htmlFile.IsOpen() && (m_flags & kRegionAnnounceDump) != 0 && g_dumpAnnouncer != nullptr)
    {
        g_dumpAnnouncer(htmlName);
    }
    return 0;
}

void CScreenRegion::RestoreFromFile()
{
    // Restore and RestoreFromFile hand over to each other, but on opposite values of m_hasCells,
    // so the call passes on at most once.
    if (m_hasCells)
    {
        Restore();
        return;
    }
    if (m_restored != 0)
    {
        return;
    }
    m_restored = 1;
    if (m_screenFile.empty())
    {
        return;  // this region wrote no file: there is nothing of ours to draw
    }
    const std::string fileName = m_screenFile;
    m_screenFile.clear();
    std::string data;
    {
        platform::CFileDescriptor file(open(fileName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        struct stat info;
        if (file.IsOpen() && fstat(file.Get(), &info) == 0 && S_ISREG(info.st_mode))
        {
            // Reads no more than a file of this region can hold: 80 x 50 cells give 9 + 4000 * 5 =
            // 20,009 bytes. Anything longer is left unread.
            const size_t limit = kScreenFileHeaderSize + std::min(m_cellCount, kMaxFileCells) * kCellRecordSize;
            data.resize(limit);
            const ssize_t got = platform::ReadFully(file.Get(), &data[0], limit);
            data.resize(got > 0 ? size_t(got) : 0);
        }
    }
    // The file serves one restore and is deleted even if it could not be read or its header turns
    // out not to fit.
    unlink(fileName.c_str());
    // Only the file this region wrote is drawn: its header must describe
    // this region, and every cell must lie inside it and on the screen.
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    if (data.size() < kScreenFileHeaderSize || bytes[0] != m_left || bytes[1] != m_top || bytes[2] != m_width ||
        bytes[3] != m_height)
    {
        return;
    }
    const unsigned right = unsigned(m_left) + m_width - 1;
    const unsigned bottom = unsigned(m_top) + m_height - 1;
    // The division drops an incomplete record at the end: 12 bytes behind the header make two
    // cells, and the other two bytes are ignored.
    const size_t count = (data.size() - kScreenFileHeaderSize) / kCellRecordSize;
    bool haveLast = false;
    CScreenCell last;
    for (size_t i = 0; i < count; ++i)
    {
        const CScreenCell cell = GetCellRecord(bytes + kScreenFileHeaderSize + i * kCellRecordSize);
        if (cell.X() < m_left || cell.X() > right || cell.Y() < m_top || cell.Y() > bottom)
        {
            continue;
        }
        // GotoXY clamps the cursor into the buffer, so a cell beyond the edge would otherwise be
        // drawn over a different cell at the border.
        if (g_consoleHandle == nullptr || cell.X() >= g_consoleHandle->Columns() ||
            cell.Y() >= g_consoleHandle->Rows())
        {
            continue;
        }
        // Looks for the lowest, right-most non-blank cell by its coordinates, since the order of
        // records in a file is not taken for granted.
        if (cell.Character() != ' ' &&
            (!haveLast || cell.Y() > last.Y() || (cell.Y() == last.Y() && cell.X() >= last.X())))
        {
            last = cell;
            haveLast = true;
        }
        cell.Draw();
    }
    if (haveLast)
    {
        m_lastCell = last;
        // Drawing the last non-blank cell a second time leaves the cursor just behind the restored
        // text instead of behind the region's last corner.
        last.Draw();
    }
}

void CScreenRegion::Restore()
{
    if (!m_hasCells)
    {
        RestoreFromFile();
        return;
    }
    if (m_restored != 0)
    {
        return;
    }
    // Set before drawing, so later calls, the destructor's included, do not paint the old
    // background over what has been drawn since.
    m_restored = 1;
    bool haveLast = false;
    size_t lastIndex = 0;
    for (size_t i = 0; i < m_cells.size(); ++i)
    {
        const CScreenCell& cell = m_cells[i];
        // Cells are stored row by row, so the last non-blank one met is the
        // lowest, right-most.
        if (cell.Character() != ' ')
        {
            lastIndex = i;
            haveLast = true;
        }
        cell.Draw();
    }
    if (haveLast)
    {
        m_lastCell = m_cells[lastIndex];
        m_lastCell.Draw();
    }
}

void CScreenRegion::Close()
{
    // Puts the background back before the object goes away; the destructor then finds m_restored
    // set and only redraws the saved cursor cell.
    Restore();
}

// x and y count from the region's own corner, unlike GetCellAt, which takes screen positions.
// Style 0 fills the area, any other style draws only its outline. The cell gives character and
// attribute; its own position is ignored.
void CScreenRegion::DrawArea(const CScreenCell& cell, uint8_t x, uint8_t y, uint8_t width, uint8_t height,
                             uint8_t style)
{
    unsigned w = width;
    unsigned h = height;
    // Three zeros stand for the whole region, whatever the height says. A width of 0 at any other
    // position draws nothing.
    if (x == 0 && y == 0 && width == 0)
    {
        w = m_width;
        h = m_height;
    }
    if (x >= m_width || y >= m_height)
    {
        return;
    }
    // Cut to what is left of the region: in a width of 10, x = 8 with width 5 leaves 2 columns.
    // The test above ensures the subtraction stays positive.
    w = std::min(w, unsigned(m_width - x));
    h = std::min(h, unsigned(m_height - y));
    if (w == 0 || h == 0)
    {
        return;
    }
    const int left = m_left + x;
    const int top = m_top + y;
    for (unsigned row = 0; row < h; ++row)
    {
        const bool fullRow = style == 0 || row == 0 || row == h - 1;
        for (unsigned column = 0; column < w; ++column)
        {
            if (fullRow || column == 0 || column == w - 1)
            {
                PutCell(left + int(column), top + int(row), cell.Attr(), cell.Character());
            }
        }
    }
}

uint16_t CScreenRegion::GetWidthWord() const
{
    return m_width;
}

CScreenCell CScreenRegion::GetCellAt(uint8_t x, uint8_t y) const
{
    if (!m_hasCells || x < m_left || y < m_top || x >= m_left + m_width || y >= m_top + m_height)
    {
        return g_defaultCell;
    }
    // For a region at (10, 5) with width 20, the position (12, 6) is index 1 * 20 + 2 = 22. A
    // region without cells in memory gives g_defaultCell for any position.
    return GetCell(size_t(y - m_top) * m_width + size_t(x - m_left));
}

CScreenCell CScreenRegion::GetCell(size_t index) const
{
    return index < m_cells.size() ? m_cells[index] : g_defaultCell;
}

CScreenCell CScreenRegion::GetCellAtAndDelay(uint8_t x, uint8_t y, uint16_t microseconds)
{
    const CScreenCell cell = GetCellAt(x, y);
    DelayMicro(microseconds);
    return cell;
}

uint8_t CScreenRegion::GetLeft() const { return m_left; }
uint8_t CScreenRegion::GetTop() const { return m_top; }
uint8_t CScreenRegion::GetWidth() const { return m_width; }
uint8_t CScreenRegion::GetHeight() const { return m_height; }
// The setters change the one field only. m_cells keeps the layout Init gave it, while GetCellAt
// and DrawArea work with the new value at once.
void CScreenRegion::SetWidth(uint8_t width) { m_width = width; }
void CScreenRegion::SetHeight(uint8_t height) { m_height = height; }
void CScreenRegion::SetLeft(uint8_t left) { m_left = left; }
void CScreenRegion::SetTop(uint8_t top) { m_top = top; }

// ---------------------------------------------------------------------------
// CFrameBox

namespace
{

constexpr unsigned kLastColumn = platform::kScreenColumns - 1;
constexpr unsigned kLastRow = platform::kScreenRows - 1;

uint8_t SavedLeft(uint8_t left) { return left > 0 ? uint8_t(left - 1) : 0; }
uint8_t SavedTop(uint8_t top) { return top > 0 ? uint8_t(top - 1) : 0; }

// Length of the saved strip along one axis: one cell before the box, the box, and one cell of
// shadow, cut at the screen's last column or row. Start 10, size 20, last 79 gives 9 to 30, so 22.
// Start 90 gives 0, because 89 lies beyond 79, and the region is then empty.
uint8_t SavedExtent(uint8_t start, uint8_t size, unsigned last)
{
    const unsigned first = start > 0 ? start - 1u : 0u;
    const unsigned end = std::min(last, unsigned(start) + std::max<unsigned>(size, 1));  // + shadow
    return end >= first ? uint8_t(end - first + 1) : 0;
}

}  // namespace

// The base constructor runs first and saves the background, margin and shadow included, before the
// body draws over it. kRegionScreenFile lets it fall back to a file, so the box can be taken away
// again even when memory is short.
CFrameBox::CFrameBox(ConsoleHandle handle, uint8_t left, uint8_t top, uint8_t width, uint8_t height,
                     const CScreenCell& frame, const CScreenCell& fill)
    : CScreenRegion(handle, SavedLeft(left), SavedTop(top), SavedExtent(left, width, kLastColumn),
                    SavedExtent(top, height, kLastRow), kRegionScreenFile),
      m_textAttribute(frame.Attr()),
      m_boxLeft(left),
      m_boxTop(top),
      m_boxWidth(width),
      m_boxHeight(height)
{
    if (width == 0 || height == 0)
    {
        // m_view stays undefined for a box without size; PrintInBox tests for the same case before
        // it uses the view.
        return;
    }
    const int right = int(left) + width - 1;
    const int bottom = int(top) + height - 1;
    for (int x = left; x <= right; ++x)
    {
        PutCell(x, top, frame.Attr(), frame.Character());
        if (bottom != top)
        {
            PutCell(x, bottom, frame.Attr(), frame.Character());
        }
    }
    for (int y = top + 1; y < bottom; ++y)
    {
        // Inner rows are filled from edge to edge, so the frame character shows in the top and
        // bottom rows only.
        for (int x = left; x <= right; ++x)
        {
            PutCell(x, y, fill.Attr(), fill.Character());
        }
    }
    // The shadow: the column right of the box and the row below it, one
    // cell down and to the right, keep their characters in the shadow colour.
    for (int y = top + 1; y <= bottom + 1; ++y)
    {
        // For a box over columns 10 to 29 and rows 5 to 9 this shades column 30 in rows 6 to 10,
        // and the next loop shades row 10 in columns 11 to 29. The limits are those given to
        // SavedExtent, so the shaded column lies inside the saved region.
        if (right + 1 <= int(kLastColumn) && y <= int(kLastRow))
        {
            PutAttribute(right + 1, y, m_shadowAttribute);
        }
    }
    for (int x = left + 1; x <= right; ++x)
    {
        if (bottom + 1 <= int(kLastRow))
        {
            PutAttribute(x, bottom + 1, m_shadowAttribute);
        }
    }
    // The view's column `right` is never written, so one more column makes
    // the box's last column writable.
    m_view.Define(left, top, uint16_t(width + 1), height, fill.Attr());
}

// Column and row count from 1 at the box's corner. Column 254 centres each line, 253 sets it
// against the right edge, and any other value beyond the width means column 1. Line feeds start a
// new row at the same column setting; text below the last row is dropped.
void CFrameBox::PrintInBox(uint8_t column, uint8_t row, uint8_t attribute, const std::string& text)
{
    if (column == 0 || row == 0 || m_boxWidth == 0 || m_boxHeight == 0)
    {
        return;
    }
    const unsigned height = m_boxHeight;
    const unsigned width = m_boxWidth;
    unsigned firstRow = 0;
    if (row <= height)
    {
        firstRow = row;
    }
    else if (unsigned(row) >= 256 - height)
    {
        // High values count from the bottom: in a box of 10 rows, 255 is row 10, 254 is row 9 and
        // 246 is row 1. Values between 11 and 245 name no row and print nothing.
        firstRow = height - (255u - row);
    }
    else
    {
        return;
    }
    size_t start = 0;
    for (unsigned line = firstRow; line <= height && start <= text.size(); ++line)
    {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
        {
            end = text.size();
        }
        const std::string_view whole(text.data() + start, std::min(end - start, kMaxPrintLine));
        const size_t visible = VisibleColumns(whole);
        unsigned col = column;
        if (column == 254)
        {
            // With width 20 and 6 visible columns this gives 14 / 2 + 1 = 8; the right-aligned
            // case gives 14 + 1 = 15, which fills columns 15 to 20. A line as wide as the box or
            // wider starts at column 1.
            col = visible >= width ? 1 : unsigned(width - visible) / 2 + 1;
        }
        else if (column == 253)
        {
            col = visible >= width ? 1 : unsigned(width - visible) + 1;
        }
        else if (column > width)
        {
            col = 1;
        }
        // Columns from col to the last one, both included; col is between 1 and the width here, so
        // at least one column remains.
        const std::string cut = CutToColumns(whole, width - col + 1);
        // The column is passed as a screen position, the row counted from 0 at the top of the box.
        m_view.WriteViewText(uint8_t(m_boxLeft + col - 1), uint16_t(line - 1), attribute, cut);
        if (end >= text.size())
        {
            break;
        }
        start = end + 1;
    }
}

void CFrameBox::PrintTitle(const std::string& text)
{
    PrintInBox(3, 1, m_textAttribute, text);
}

void CFrameBox::DrawEditField(uint8_t x, uint8_t y, const std::string& value, uint8_t maxLength)
{
    const int boxRight = int(m_boxLeft) + m_boxWidth - 1;
    // Draws one cell more than maxLength, so the cursor has a place behind a full value. Cells
    // past the end of the value are blanked, which wipes characters just deleted.
    for (unsigned i = 0; i <= maxLength; ++i)
    {
        const int cx = x + int(i);
        if (cx > boxRight)
        {
            break;
        }
        const uint8_t character = i < value.size() ? uint8_t(value[i]) : uint8_t(' ');
        PutCell(cx, y, i == m_editCursor ? 0xE0 : 0x0E, character);
    }
}

// One step of editing: draws the field, waits up to 20 ms for a key, applies it and draws again.
// The caller repeats the call while it returns kEditGoing. Cursor, first-key flag and mouse
// position live in the box between the steps, the text in `value`. Escape clears the text; Enter
// leaves it as edited.
int CFrameBox::EditLine(uint8_t column, uint8_t row, std::string& value, uint8_t maxLength)
{
    if (m_boxWidth < 4 || column == 0 || row == 0)
    {
        return kEditGoing;
    }
    // The field keeps three columns of the box free. The width test above guarantees at least 4 -
    // 3 = 1 character; a longer value is shortened to fit.
    maxLength = uint8_t(std::min<unsigned>(maxLength, m_boxWidth - 3u));
    if (value.size() > maxLength)
    {
        value.resize(maxLength);
    }
    const unsigned col = column > m_boxWidth ? 1 : column;
    unsigned line = row;
    if (row > m_boxHeight)
    {
        if (unsigned(row) < 256u - m_boxHeight)
        {
            return kEditGoing;
        }
        // Counts from the bottom as PrintInBox does: in 10 rows, 254 is row 9.
        line = m_boxHeight - (255u - row);
    }
    const uint8_t x = uint8_t(m_boxLeft + col - 1);
    const uint8_t y = uint8_t(m_boxTop + line - 1);
    if (m_keySeen == 0 || m_editCursor > value.size())
    {
        // Until the first key the cursor follows the end of the value. It is also pulled back when
        // the value has become shorter than the cursor position, which the erase and insert below
        // rely on.
        m_editCursor = uint8_t(value.size());
    }
    if (m_keySeen == 0)
    {
        // Records where the mouse was before any key arrives, column in the low byte and row in
        // the high byte, so that the position of an earlier click does not count as movement.
        m_lastMouse = uint16_t(g_consoleInput.MouseColumn() | (g_consoleInput.MouseRow() << 8));
    }
    DrawEditField(x, y, value, maxLength);

    const uint16_t key = g_consoleInput.WaitKeyTimeout(20);
    if (key == 0)
    {
        return kEditGoing;
    }
    m_keySeen = 1;
    const uint8_t low = uint8_t(key & 0xFF);
    const uint8_t high = uint8_t(key >> 8);
    int result = kEditGoing;
    // A left click and Ctrl+A both come as 1: it is a click when the mouse
    // position changed since the last step and lies on a button's hot-key
    // letter (found from the click leftwards over the button's 0x8F cells).
    const uint16_t mouse = uint16_t(g_consoleInput.MouseColumn() | (g_consoleInput.MouseRow() << 8));
    const bool mouseMoved = mouse != m_lastMouse;
    m_lastMouse = mouse;
    bool clickedButton = false;
    if (key == kKeyMouseLeft && mouseMoved && g_consoleHandle != nullptr)
    {
        ConsoleHandle screen = g_consoleHandle;
        int cx = g_consoleInput.MouseColumn();
        const int cy = g_consoleInput.MouseRow();
        // Walks left from the clicked cell over the button's text to its letter: with the letter
        // in column 20 and 0x8F cells behind it, a click on column 23 ends at 20. A click on the
        // letter itself stops at once.
        while (cx > 0 && screen->Cell(cx, cy).attribute == kButtonAttribute)
        {
            --cx;
        }
        const platform::ConsoleCell letter = screen->Cell(cx, cy);
        // Needs a 0x8F cell right of the letter and another attribute on the letter, so a run of
        // 0x8F cells reaching column 0 or a click on plain text is no button. The letter O then
        // means Enter, any other letter Escape.
        const bool isButton = screen->Cell(cx + 1, cy).attribute == kButtonAttribute &&
                              letter.attribute != kButtonAttribute;
        const uint8_t c = letter.character;
        if (isButton && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')))
        {
            clickedButton = true;
            if (c == 'O' || c == 'o')
            {
                result = kEditEnter;
            }
            else
            {
                value.clear();
                m_editCursor = 0;
                result = kEditEscape;
            }
        }
    }
    if (clickedButton)
    {
        // Decided above.
    }
    else if (key == 0x0D)
    {
        result = kEditEnter;
    }
    else if (key == kKeyEsc || key == kKeyEscScan)
    {
        value.clear();
        m_editCursor = 0;
        result = kEditEscape;
    }
    else if (key == 0x08)
    {
        if (m_editCursor > 0)
        {
            value.erase(m_editCursor - 1u, 1);
            --m_editCursor;
        }
    }
    else if (key == 0x09 || key == 0x01 || key == 0x4FE0)  // Tab, Ctrl+A (not a click), End
    {
        m_editCursor = uint8_t(value.size());
    }
    else if (key == 0x47E0)
    {
        m_editCursor = 0;
    }
    else if (key == 0x4BE0)
    {
        if (m_editCursor > 0)
        {
            --m_editCursor;
        }
    }
    else if (key == 0x4DE0)
    {
        if (m_editCursor < value.size())
        {
            ++m_editCursor;
        }
    }
    else if (key == 0x53E0)
    {
        if (m_editCursor < value.size())
        {
            value.erase(m_editCursor, 1);
        }
    }
    else if (high == 0 && low >= 0x20 && low != 0x7F && low != kColourEscape && low != 0xFF)
    {
        // The test above keeps out control codes and kColourEscape, which the text routines would
        // read as the start of a colour change. A full field ignores the key.
        if (value.size() < maxLength)
        {
            value.insert(value.begin() + m_editCursor, char(low));
            ++m_editCursor;
        }
    }
    DrawEditField(x, y, value, maxLength);
    return result;
}

// ---------------------------------------------------------------------------

int SaveScreenAsHtml(uint8_t flags, std::string* fileName)
{
    // kRegionScreenFile is taken out so that neither the constructor nor WriteToFile makes a
    // screen file. A page is made only if the flags hold kRegionHtmlDump; without it WriteToFile
    // opens nothing and returns 0. The region also holds a copy of the screen, which its
    // destructor draws back on return.
    CScreenRegion region(nullptr, 0, 0, uint8_t(platform::kScreenColumns), uint8_t(platform::kScreenRows),
                         uint8_t(flags & ~kRegionScreenFile));
    std::string name;
    for (int attempt = 0; attempt < 256; ++attempt)
    {
        // If all 256 numbers are taken, the last name tried is used; its exclusive open fails and
        // the function returns 3 with an empty file name.
        name = ScreenFileBaseName(TakeWindowNumber());
        if (!PathExists(name + kHtmlFileSuffix))
        {
            break;
        }
    }
    const int result = region.WriteToFile(name);
    if (fileName != nullptr)
    {
        *fileName = result == 0 ? region.HtmlFileName() : std::string();
    }
    return result;
}

void DefineStartFrame(const ScreenLayout& layout)
{
    // The header view is first laid over all rows of the layout so that one Clear wipes the whole
    // frame, and only then gets its own place. The width of 81 serves the same end as the extra
    // column in CFrameBox.
    g_headerView.Define(0, 0, 81, layout.rows, 0x8F);
    g_headerView.Clear();
    g_headerView.Define(1, 0, 79, layout.headerHeight, 0x8F);
    g_titleView.Define(1, layout.titleTop, 79, layout.titleHeight, 0xE1);
    g_infoView.Define(2, layout.infoTop, 78, layout.infoHeight, 0x17);
    g_infoCaption.Define(0, layout.infoTop, 1, layout.infoHeight, 0x17);
    g_mainView.Define(0, layout.mainTop, 81, layout.mainHeight, 0xF0);
    g_mainMargin.Define(0, layout.mainTop, 1, layout.mainHeight, 0x07);
    g_statusView.Define(2, layout.statusTop, 79, layout.statusHeight, 0x17);
    g_statusCaption.Define(0, layout.statusTop, 1, layout.statusHeight, 0x17);
    g_mainView.Clear();
}

namespace
{

// Writes `text` down the caption view's column from its top row.
void WriteCaption(const CTextView& view, const char* text)
{
    // One character per row, cut at the view's height: with a height of 4, "Status" shows as
    // "Stat".
    const size_t length = std::strlen(text);
    for (size_t i = 0; i < length && i < view.m_height; ++i)
    {
        PutCell(view.m_left, int(view.m_top + i), 0x1F, uint8_t(text[i]));
    }
}

}  // namespace

void InitStartViews()
{
    // A width of 0 means the views have no places yet. A layout set up earlier with
    // DefineStartFrame is kept, and the views are only cleared and captioned again.
    if (g_mainView.m_width == 0)
    {
        DefineStartFrame(g_screenLayout);
    }
    g_headerView.Clear();
    g_titleView.Clear();
    g_infoView.Clear();
    g_mainView.Clear();
    g_statusView.Clear();
    WriteCaption(g_infoCaption, "|Info|");
    WriteCaption(g_statusCaption, "Status");
}
