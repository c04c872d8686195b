// The run settings that the console layer reads: the option table and the
// job file set them, the boxes, lists and pager decide by them whether a
// person is there to answer.
#pragma once

#include <cstdint>

// Mode flags of the command line: 0x01 receive, 0x02 command transfer,
// 0x04 transfer, 0x20 file compare, 0x40 make folder, 0x80 change folder.
extern uint8_t g_modeFlags;

// Simulation: sector writes are skipped and the boxes say so.
extern uint8_t g_simulation;

// Job mode: 1 while a job file runs, 2 for an image file given alone.
extern uint8_t g_jobMode;

// Question mode: bit 0 set = questions may be asked; bit 7 set while the job
// summary is shown (F1 in a box then shows its help). Starts as 3.
extern uint8_t g_questionMode;

// Output runs unattended: a job file runs (job mode 1), or the mode flags
// hold a bit other than 0x10. Countdowns of boxes and lists run only then.
bool IsBatchOutputMode();
