// The end request: what a run leaves for the very end of the program. A
// written partition table that the kernel could not be made to read asks
// for a restart; a clone that will replace its source asks for the machine
// to be switched off, so that source and clone never run together.
//
// The exit asks after every drive is finished: by then the kernel was told
// about each new table (a re-read of the whole disk, else partition by
// partition), and only a table it still does not know leaves the restart
// request standing.
//
// Main thread only.
#pragma once

// What the end request did.
constexpr int kEndRequestNone = 0;      // nothing was asked for
constexpr int kEndRequestReboot = 1;    // the reboot prompt ran
constexpr int kEndRequestPowerOff = 2;  // the power-off prompt ran

// The end request of the run: with a power-off requested the power-off
// prompt (it also covers a restart), else with a layout written and not yet
// read by the kernel (layout-change state 1) the reboot prompt.
int RunEndRequest();

// Installs the exit's end request and, unless one is installed, the layout
// refresh that finishing a written drive runs (the kernel re-reads the
// table; the layout-change state says whether it could).
void InstallEndRequest();
