#!/bin/sh
# Ctrl+C during a countdown, on a real terminal: a disk-list run (which
# writes the result file) that also shows the help-topic box with its
# countdown (a transfer mode makes the run unattended, so the countdown
# runs). Ctrl+C reaches the engine as the abort key, the box ends, the run
# ends through the exit path, and the result file is complete; the key FIFO
# is gone and the shell gets its screen and terminal modes back.
# Usage: engine_abort_tmux_test.sh <ZT32>
ENGINE=$1
[ -x "$ENGINE" ] || { echo "no engine at '$ENGINE'"; exit 1; }
SESSION=abort
. "$(dirname "$0")/tmux_lib.sh"
start_shell

mkdir -p "$WORK/home"
$TMUX_CMD send-keys -t "$SESSION" "cd '$WORK' && ZT_HOME='$WORK/home' ZT_STATUS_BLOCK='$BLOCK' '$ENGINE' -LGE -HDFunctions @ListDisk -T x -?; echo ZT-EXIT=\$?" Enter
expect "Select Help topic:" "the topic box"
expect "< after 2" "the countdown runs"
$TMUX_CMD send-keys -t "$SESSION" C-c
expect "ZT-EXIT=21" "the run ends through the exit path (disk functions not available)"
expect "SHELL-SCREEN-MARK" "the shell screen is back"

ready="$WORK/home/@READYFL.ZT@"
if [ -f "$ready" ]; then
    printf '[ZANTORIUM]\r\nERRORLEVEL=0x15\r\nEXITTEXT=Task HD: disk functions not available\r\n' > "$WORK/want"
    cmp -s "$ready" "$WORK/want" || { fail "the result file is not complete"; od -c "$ready"; }
else
    fail "no result file"
fi
for fifo in "$WORK"/home/@KEYS.*; do
    [ -e "$fifo" ] && fail "the key FIFO was left behind: $fifo"
done

check_terminal_modes
finish abort
