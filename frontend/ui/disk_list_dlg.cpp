/*
 * Shows the disks and partitions that the engine finds, by running the engine several times in a
 * row without blocking the window. The first run lists the disks; its end starts a run for the
 * first disk found, and each further end starts the next, until StartNextPartitionListing has
 * passed the last slot and calls Finish. m_stage tells which run has ended: 0 for the disks,
 * otherwise the disk's number counted from 1. The runs share g_sourceMap, whose partition records
 * are copied into m_partitions after each successful run. Closing is possible only after Finish,
 * while a failed first run leads there directly.
 */
#include "frontend/ui/disk_list_dlg.h"

#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>

#include "frontend/core/program_paths.h"
#include "frontend/core/string_helpers.h"
#include "frontend/core/system_helpers.h"

namespace
{

std::string DiskListPathOfWorkFolder()
{
    // The parts are joined as they are, so g_workFolder must end with its separator.
    return g_workFolder + kDiskListFileName;
}

wxString Decimal(uint64_t value)
{
    return wxString::Format("%" PRIu64, value);
}

wxString Hex2(unsigned value)
{
    return wxString::Format("%02X", value);
}

}  // namespace

CDiskListDlg::CDiskListDlg(bool partitionMode)
    : CWizardDialog(partitionMode ? ToWx("Vandrel - Partition sichern: Festplatten und Partitionen")
                                  : ToWx("Vandrel - Systemsicherung: Festplatten und Partitionen"),
                    wxSize(760, 500))
{
    m_wizardMode = partitionMode ? 1 : 0;
    m_list = new wxListCtrl(this, wxID_ANY, wxPoint(10, 10), wxSize(740, 290), wxLC_REPORT | wxLC_SINGLE_SEL);
    // The literals are split after \x9F because a hexadecimal escape takes in every hex digit that
    // follows, and the "e" of the next part is one.
    const char* columns[] = {"Festplatte", "Partition", "Typ", "Aktiv", "Start", "Sektoren", "Gr\xC3\xB6\xC3\x9F" "e",
                             "Kennung / Bezeichnung"};
    const int widths[] = {80, 70, 45, 50, 90, 100, 90, 210};
    // The 8 is the length of both arrays, and FillList addresses the columns by their position
    // here. The widths add up to 735, which fits the list's 740.
    for (int i = 0; i < 8; ++i)
        m_list->InsertColumn(i, ToWx(columns[i]), wxLIST_FORMAT_LEFT, widths[i]);
    m_hintBox = new CHintBox(this, wxPoint(10, 308), wxSize(560, 130));
    m_progress = new CProgressBar(this, wxPoint(10, 446), wxSize(560, 18));
    m_closeButton = new wxButton(this, wxID_OK, ToWx("Schlie\xC3\x9F" "en"), wxPoint(590, 360), wxSize(160, 34));
    m_closeButton->Disable();
    m_cancelButton = new wxButton(this, wxID_CANCEL, ToWx("Abbrechen"), wxPoint(590, 404), wxSize(160, 34));
    // The handler doesn't skip the event, so the dialog's own treatment of wxID_OK doesn't run and
    // OnClose alone decides about closing.
    Bind(wxEVT_BUTTON, &CDiskListDlg::OnClose, this, wxID_OK);
    SetEscapeId(wxID_CANCEL);

    if (CTestScript::Instance().Active())
    {
        m_player = std::make_unique<CScriptPlayer>([this](const TestAction& action) { return PerformTestAction(action); });
        // A script that begins with "listing" plays while the engine works; other scripts are
        // started by Finish.
        if (CTestScript::Instance().PeekVerb() == "listing")
            m_player->Play();
    }

    SetHint(kEngineWaitHint);
    // The listing starts once the window is up, so that a refusal's box
    // stands over it.
    CallAfter(&CDiskListDlg::StartListing);
}

void CDiskListDlg::StartListing()
{
    // Done before the engine starts, so that it can't touch the list which the new run writes.
    DeleteDiskList(g_workFolder);
    // Launch argument 0 asks for the disks, a number from 1 up for that disk's partitions. If the
    // start fails, no run will end and report back, so the dialog has to be finished here.
    if (!StartEngine(WithRootWhenNeeded(EngineListingLaunch(0)), kListingTimerId))
        Finish("Zantorium konnte nicht gestartet werden: die Festplatten sind nicht ermittelt.");
}

CDiskListDlg::~CDiskListDlg() = default;

void CDiskListDlg::OnEngineRunEnded(EEngineRunState state)
{
    // A run counts only when it finished and its exit level is 0; Finished alone can still carry
    // an engine error.
    const bool listed = state == EEngineRunState::Finished && Run().ExitLevel() == 0;
    if (m_stage == 0)
    {
        if (!listed)
        {
            std::string hint;
            if (state == EEngineRunState::Failed)
                hint = "Zantorium wurde beendet, ohne ein Ergebnis zu melden: die Festplatten sind nicht ermittelt.";
            else
                FormatString(hint, "Zantorium meldete den Fehler %u: die Festplatten sind nicht ermittelt.",
                             static_cast<unsigned>(Run().ExitLevel()));
            std::string engineHint;
            // The engine's own explanation is added only when CheckEngineError returns false and
            // has filled in a text.
            if (!::CheckEngineError(Run().ExitLevel(), engineHint) && !engineHint.empty())
                hint += "\r\n" + engineHint;
            Finish(hint);
            return;
        }
        ReadDiskList(DiskListPathOfWorkFolder(), g_sourceMap, false);
    }
    else
    {
        // A failed partition run doesn't stop the listing. m_partitionsRead stays false for this
        // disk, which then appears without partitions, and the next disk follows.
        if (listed)
        {
            g_sourceMap.m_selectedDisk = static_cast<uint8_t>(m_stage);
            ReadDiskList(DiskListPathOfWorkFolder(), g_sourceMap, true);
            // Copied out at once, because the next disk's run reads into the same
            // g_sourceMap.m_partitions. Stages count from 1 and the arrays from 0, hence the - 1.
            m_partitions[m_stage - 1] = g_sourceMap.m_partitions;
            m_partitionsRead[m_stage - 1] = true;
        }
    }
    StartNextPartitionListing();
}

void CDiskListDlg::StartNextPartitionListing()
{
    // The stage moves on before the slot is looked at. With disks in slots 1 and 3, the first call
    // starts 1, the next skips the empty slot 2 and starts 3, and the one after that runs past
    // kMapDisks to the summary.
    while (++m_stage <= kMapDisks)
    {
        if (g_sourceMap.m_disks[m_stage - 1].driveNumber == 0)
            continue;
        // Shows the partitions of the previous disk while the next run is still working.
        FillList();
        std::string hint;
        FormatString(hint, "Die Partitionen der Festplatte # %u werden ermittelt...", m_stage);
        SetHint(hint);
        // After a successful start, OnEngineRunEnded continues the chain. After a failed one no
        // such call would come, so the loop goes on to the next disk itself.
        if (StartEngine(WithRootWhenNeeded(EngineListingLaunch(static_cast<uint8_t>(m_stage))), kListingTimerId))
            return;
    }
    // Takes back the selection that the partition runs left behind.
    g_sourceMap.m_selectedDisk = 0;
    unsigned disks = 0;
    for (const DiskRecord& disk : g_sourceMap.m_disks)
        if (disk.driveNumber != 0)
            ++disks;
    std::string hint;
    FormatString(hint,
                 "Gefundene Festplatten: %u.\r\n\r\n"
                 "Die %s selbst ist in dieser Version von Vandrel noch nicht verf\xC3\xBCgbar.",
                 disks, m_wizardMode != 0 ? "Partitionssicherung" : "Systemsicherung");
    Finish(hint);
}

void CDiskListDlg::Finish(const std::string& hint)
{
    // OnClose and the script's "close" both test this flag, so it must be set before the button is
    // enabled and the player starts.
    m_done = true;
    FillList();
    SetHint(hint);
    if (m_progress != nullptr)
        m_progress->SetPosition(100);
    m_closeButton->Enable();
    m_closeButton->SetDefault();
    m_cancelButton->Disable();
    Update();
    // The dump reads the hint box, so it comes after SetHint; it comes before the player, whose
    // next action may close the dialog.
    WriteTestDump();
    if (m_player)
        m_player->Play();
}

void CDiskListDlg::FillList()
{
    // The list is rebuilt from the start on each call. `row` runs on across disks and partitions,
    // and a row must be inserted before its other columns can be set.
    m_list->DeleteAllItems();
    long row = 0;
    for (unsigned d = 0; d < kMapDisks; ++d)
    {
        const DiskRecord& disk = g_sourceMap.m_disks[d];
        if (disk.driveNumber == 0)
            continue;
        m_list->InsertItem(row, wxString::Format("# %u", d + 1));
        m_list->SetItem(row, 5, Decimal(disk.sectors));
        m_list->SetItem(row, 6, ToWx(FormatSizeText(disk.sectors)));
        m_list->SetItem(row, 7, ToWx(EngineTextToDisplay(disk.identification + " " + disk.accessType)));
        ++row;
        if (!m_partitionsRead[d])
            continue;
        unsigned number = 0;
        for (const PartitionRecord& partition : m_partitions[d])
        {
            if (partition.lengthSectors == 0)
                continue;
            m_list->InsertItem(row, wxString());
            // Counts the used records, not the slots: if slots 0 and 2 are filled, they show as 1
            // and 2.
            m_list->SetItem(row, 1, wxString::Format("%u", ++number));
            m_list->SetItem(row, 2, Hex2(partition.type));
            // 0x80 is the active mark of a partition table entry.
            m_list->SetItem(row, 3, partition.bootFlag == 0x80 ? wxString("*") : wxString());
            m_list->SetItem(row, 4, Decimal(partition.startSector));
            m_list->SetItem(row, 5, Decimal(partition.lengthSectors));
            m_list->SetItem(row, 6, ToWx(FormatSizeText(partition.lengthSectors)));
            m_list->SetItem(row, 7, ToWx(EngineTextToDisplay(partition.label)));
            ++row;
        }
    }
}

void CDiskListDlg::WriteTestDump() const
{
    const std::string& path = CTestScript::Instance().DumpPath();
    if (path.empty())
        return;
    std::string text;
    for (unsigned d = 0; d < kMapDisks; ++d)
    {
        const DiskRecord& disk = g_sourceMap.m_disks[d];
        if (disk.driveNumber == 0)
            continue;
        std::string line;
        // Identification and label go into the dump as the engine's raw bytes, without the
        // conversion that FillList makes.
        FormatString(line, "disk %u drive=%02X sectors=%" PRIu64 " id=%s\n", d + 1, disk.driveNumber, disk.sectors,
                     disk.identification.c_str());
        text += line;
        if (!m_partitionsRead[d])
            continue;
        for (const PartitionRecord& partition : m_partitions[d])
        {
            if (partition.lengthSectors == 0)
                continue;
            // The number is that of the disk, so every partition of disk 2 starts with "partition
            // 2".
            FormatString(line, "partition %u type=%02X boot=%02X start=%" PRIu64 " length=%" PRIu64 " label=%s\n",
                         d + 1, partition.type, partition.bootFlag, partition.startSector, partition.lengthSectors,
                         partition.label.c_str());
            text += line;
        }
    }
    std::string hint = m_hintBox != nullptr ? m_hintBox->Hint() : std::string();
    // Keeps the hint on one line of the dump; the empty line in the summary becomes two blanks.
    ReplaceAll(hint, "\r\n", " ");
    text += "hint " + hint + "\n";
    text += "end\n";
    // The text goes to a temporary file that is renamed over the target only after a complete
    // write, so a reader waiting for the dump doesn't find half of it. O_NOFOLLOW makes the open
    // fail if the temporary name is a symbolic link.
    const std::string temporary = path + ".tmp";
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    if (written)
        rename(temporary.c_str(), path.c_str());
}

bool CDiskListDlg::PerformTestAction(const TestAction& action)
{
    // A "close" that comes before Finish fails this test, is logged as ignored below and returns
    // false. "cancel" has no such condition.
    if (action.verb == "close" && m_done)
    {
        EndModal(wxID_OK);
        return true;
    }
    if (action.verb == "listing")
        return false;
    if (action.verb == "cancel")
    {
        CancelWizard();
        return true;
    }
    CTestScript::Instance().Log("ignored " + action.verb + " in the disk listing");
    return false;
}

void CDiskListDlg::OnClose(wxCommandEvent&)
{
    if (m_done)
        EndModal(wxID_OK);
}
