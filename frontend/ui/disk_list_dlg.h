// The disk listing: the engine lists the disks and then the partitions of each
// disk; the lists go into the source disk map and are shown in a list. The
// first step of the backup tasks, whose further steps are not part of this
// version (the window says so).
#pragma once

#include <array>

#include "frontend/core/disk_map.h"
#include "frontend/ui/test_script.h"
#include "frontend/ui/wizard_dialog.h"

class CDiskListDlg : public CWizardDialog
{
public:
    // `partitionMode`: started from "Partition sichern".
    explicit CDiskListDlg(bool partitionMode);
    ~CDiskListDlg() override;

protected:
    void OnEngineRunEnded(EEngineRunState state) override;

private:
    void StartListing();
    void StartNextPartitionListing();
    void Finish(const std::string& hint);
    void FillList();
    void WriteTestDump() const;
    bool PerformTestAction(const TestAction& action);
    void OnClose(wxCommandEvent& event);

    // 0 while the disks are listed; else the disk (1-based) whose partitions
    // are being listed.
    unsigned m_stage = 0;
    bool m_done = false;
    std::array<std::array<PartitionRecord, kMapPartitions>, kMapDisks> m_partitions{};
    std::array<bool, kMapDisks> m_partitionsRead{};
    wxListCtrl* m_list = nullptr;
    wxButton* m_closeButton = nullptr;
    std::unique_ptr<CScriptPlayer> m_player;
};
