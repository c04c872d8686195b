#!/bin/sh
# Ctrl+C during a countdown, on a real terminal: a disk-list run (which
# writes the result file) that also shows the help-topic box with its
# countdown (a transfer mode makes the run unattended, so the countdown
# runs). Ctrl+C reaches the engine as the abort key, the box ends, the disk
# list is written, the run ends through the exit path, and the result file is
# complete; the key FIFO is gone and the shell gets its screen and terminal
# modes back.
# Usage: engine_abort_tmux_test.sh <ZT32>
ENGINE=$1
[ -x "$ENGINE" ] || { echo "no engine at '$ENGINE'"; exit 1; }
SESSION=abort
. "$(dirname "$0")/tmux_lib.sh"
start_shell

mkdir -p "$WORK/home"
# One empty disk image is the only drive, so no disk of this machine is read.
truncate -s 8M "$WORK/disk.img"
$TMUX_CMD send-keys -t "$SESSION" "cd '$WORK' && ZT_DISKS='$WORK/disk.img' ZT_HOME='$WORK/home' ZT_STATUS_BLOCK='$BLOCK' '$ENGINE' -LGE -HDFunctions @ListDisk -T x -?; echo ZT-EXIT=\$?" Enter
expect "Select Help topic:" "the topic box"
expect "< after 2" "the countdown runs"
$TMUX_CMD send-keys -t "$SESSION" C-c
expect "ZT-EXIT=0" "the run ends through the exit path after the disk list"
expect "SHELL-SCREEN-MARK" "the shell screen is back"

ready="$WORK/home/@READYFL.ZT@"
if [ -f "$ready" ]; then
    printf '[ZANTORIUM]\r\nERRORLEVEL=0x0\r\nEXITTEXT=Exit Zantorium\r\n' > "$WORK/want"
    cmp -s "$ready" "$WORK/want" || { fail "the result file is not complete"; od -c "$ready"; }
else
    fail "no result file"
fi
[ -f "$WORK/home/@DISKLIST.ZT@" ] || fail "no disk list after the box"
for fifo in "$WORK"/home/@KEYS.*; do
    [ -e "$fifo" ] && fail "the key FIFO was left behind: $fifo"
done

check_terminal_modes
finish abort
