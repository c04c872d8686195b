#!/bin/sh
# ZT32 on a real terminal: in an 80 x 50 tmux window the engine draws its
# start frame (the header line, the caption columns) and gives the shell its
# screen back when it ends.
# Usage: engine_start_tmux_test.sh <ZT32>
ENGINE=$1
[ -x "$ENGINE" ] || { echo "no engine at '$ENGINE'"; exit 1; }
SESSION=zt
. "$(dirname "$0")/tmux_lib.sh"
start_shell

mkdir -p "$WORK/home" "$WORK/target"
# -md without ZTDSTAT asks before it writes the shell function: the box waits
# on the start frame.
$TMUX_CMD send-keys -t zt "env -u ZTDSTAT ZT_HOME='$WORK/home' ZT_STATUS_BLOCK='$BLOCK' '$ENGINE' -LGE -md '$WORK/target'; echo ZT-EXIT=\$?" Enter
expect "will be created now!" "the question before ztd.sh is written"
ROWS=$(screen_text | wc -l)
[ "$ROWS" -eq 50 ] || fail "the screen has $ROWS rows, not 50"
# The header line: the version text from column 3 of row 0.
screen_text | sed -n 1p | grep -q '^   Zantorium V5X Jul 19 2008' || fail "row 0 is not the header line"
screen_text | sed -n 2p | grep -qF -- "- Edition for use with" || fail "row 1 is not the edition line"
# The caption columns: "Info" down column 0 from row 7, "Status" from row 44.
CAPTION=$(screen_text | sed -n '8,13p' | cut -c1 | tr -d '\n')
[ "$CAPTION" = "|Info|" ] || fail "info caption reads '$CAPTION'"
STATUS=$(screen_text | sed -n '45,50p' | cut -c1 | tr -d '\n')
[ "$STATUS" = "Status" ] || fail "status caption reads '$STATUS'"
$TMUX_CMD send-keys -t zt Enter
expect "ZT-EXIT=0" "the engine ends with 0"
expect "SHELL-SCREEN-MARK" "the shell's screen comes back"
[ -f "$WORK/home/ztd.sh" ] || fail "OK wrote no ztd.sh"

finish "engine start frame"
