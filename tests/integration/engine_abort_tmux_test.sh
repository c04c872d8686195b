#!/bin/sh
# Ctrl+C during a countdown, on a real terminal: a disk-list run (which
# writes the result file) that also shows the help-topic box with its
# countdown (a transfer mode makes the run unattended, so the countdown
# runs). Ctrl+C reaches the engine as the abort key, the box ends, the run
# ends through the exit path, and the result file is complete; the key FIFO
# is gone and the shell gets its screen and terminal modes back.
# Usage: engine_abort_tmux_test.sh <ZT32>
ENGINE=$1
if ! command -v tmux >/dev/null 2>&1; then
    echo "tmux is not installed: skipped"
    exit 77
fi
[ -x "$ENGINE" ] || { echo "no engine at '$ENGINE'"; exit 1; }
WORK=$(mktemp -d)
SOCKET="zt-engine-abort-$$"
BLOCK="/zt-abort-tmux-$$"
TMUX_CMD="tmux -L $SOCKET -f /dev/null"
cleanup() {
    $TMUX_CMD kill-server >/dev/null 2>&1
    rm -rf "$WORK"
    rm -f "/dev/shm$BLOCK"
}
trap cleanup EXIT
FAILURES=0
screen_text() { $TMUX_CMD capture-pane -t zt -p; }
fail() {
    echo "FAIL: $1"; echo "---- screen ----"; screen_text; echo "----------------"
    FAILURES=$((FAILURES + 1))
}
expect() {
    tries=0
    while [ $tries -lt 150 ]; do
        screen_text | grep -qF -- "$1" && return 0
        sleep 0.1; tries=$((tries + 1))
    done
    fail "'$1' did not appear ($2)"
}

$TMUX_CMD new-session -d -x 80 -y 50 -s zt "env PS1='$ ' LANG=C.UTF-8 sh" || { echo "tmux did not start"; exit 1; }
$TMUX_CMD set-option -t zt status off >/dev/null
$TMUX_CMD resize-window -t zt -x 80 -y 50 >/dev/null 2>&1
$TMUX_CMD send-keys -t zt "clear; echo SHELL-SCREEN-MARK" Enter
expect "SHELL-SCREEN-MARK" "the shell prints"

mkdir -p "$WORK/home"
$TMUX_CMD send-keys -t zt "cd '$WORK' && ZT_HOME='$WORK/home' ZT_STATUS_BLOCK='$BLOCK' '$ENGINE' -LGE -HDFunctions @ListDisk -T x -?; echo ZT-EXIT=\$?" Enter
expect "Select Help topic:" "the topic box"
expect "< after 2" "the countdown runs"
$TMUX_CMD send-keys -t zt C-c
expect "ZT-EXIT=21" "the run ends through the exit path (disk functions not available)"
expect "SHELL-SCREEN-MARK" "the shell screen is back"

ready="$WORK/home/@READYFL.ZT@"
if [ -f "$ready" ]; then
    printf '[ZANTORIUM]\r\nERRORLEVEL=0x15\r\nEXITTEXT=Task HD: disk functions not available\r\n' > "$WORK/want"
    cmp -s "$ready" "$WORK/want" || { fail "the result file is not complete"; od -c "$ready"; }
else
    fail "no result file"
fi
ls "$WORK/home" | grep -q '^@KEYS\.' && fail "the key FIFO was left behind"

$TMUX_CMD send-keys -t zt "stty -a > '$WORK/stty.new'; mv '$WORK/stty.new' '$WORK/stty'" Enter
tries=0
while [ ! -f "$WORK/stty" ] && [ $tries -lt 100 ]; do sleep 0.1; tries=$((tries + 1)); done
for mode in icanon echo; do
    tr ' ' '\n' < "$WORK/stty" 2>/dev/null | grep -qx -- "$mode" || fail "terminal mode $mode not restored"
done

if [ $FAILURES -ne 0 ]; then
    echo "$FAILURES check(s) failed"
    exit 1
fi
echo "abort checks passed"
exit 0
