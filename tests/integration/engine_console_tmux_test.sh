#!/bin/sh
# The engine's console layers on a real terminal: runs engine_console_demo in
# an 80 x 50 tmux window, reads the views, the message box and the list box
# back from the screen, answers them with keys as a terminal sends them, and
# checks the answers and that the shell's screen and modes come back.
# Usage: engine_console_tmux_test.sh <engine_console_demo> <catalogue source>
DEMO=$1
CATALOGUE=$2
if ! command -v tmux >/dev/null 2>&1; then
    echo "tmux is not installed: skipped"
    exit 77
fi
[ -x "$DEMO" ] || { echo "no demo program at '$DEMO'"; exit 1; }

WORK=$(mktemp -d)
SOCKET="zt-engine-console-$$"
TMUX_CMD="tmux -L $SOCKET -f /dev/null"
cleanup() {
    $TMUX_CMD kill-server >/dev/null 2>&1
    rm -rf "$WORK"
}
trap cleanup EXIT
FAILURES=0

screen_text() {
    $TMUX_CMD capture-pane -t demo -p
}
fail() {
    echo "FAIL: $1"
    echo "---- screen ----"
    screen_text
    echo "----------------"
    FAILURES=$((FAILURES + 1))
}
# Waits up to 10 s for a fixed string on the screen.
expect() {
    tries=0
    while [ $tries -lt 100 ]; do
        screen_text | grep -qF -- "$1" && return 0
        sleep 0.1
        tries=$((tries + 1))
    done
    fail "'$1' did not appear ($2)"
}

$TMUX_CMD new-session -d -x 80 -y 50 -s demo "env PS1='$ ' LANG=C.UTF-8 sh" || { echo "tmux did not start"; exit 1; }
$TMUX_CMD set-option -t demo status off >/dev/null
$TMUX_CMD resize-window -t demo -x 80 -y 50 >/dev/null 2>&1
$TMUX_CMD send-keys -t demo "clear; echo SHELL-SCREEN-MARK" Enter
expect "SHELL-SCREEN-MARK" "the shell prints"

$TMUX_CMD send-keys -t demo "$DEMO '$CATALOGUE' '$WORK/result'; echo DEMO-EXIT=\$?" Enter
# The main view with its colour escapes taken out, the umlaut from code page 850.
expect "Geräte: gefunden und bereit" "the coloured line in the main view"
# Outside text is printed as it stands, never as markup or a format.
expect "Fehler <nicht> ernst & kurz" "the error line"
expect "Weiter mit dem Klonen?" "the message box text"
# A colour escape (0xDA) shown as a character would be its box corner.
if screen_text | grep -qF "┌"; then
    fail "a colour escape byte shows on the screen"
fi
# 'j' is the box's first button (key set NJJN).
$TMUX_CMD send-keys -t demo j
expect "Ziel wählen:" "the list box after the box"
expect "Festplatte 2" "the list box entries"
# Down from the first entry, then Enter: the second entry.
$TMUX_CMD send-keys -t demo -l "$(printf '\033[B')"
$TMUX_CMD send-keys -t demo Enter
expect "DEMO-EXIT=0" "the demo ends"
expect "SHELL-SCREEN-MARK" "the shell screen is back"
if [ -f "$WORK/result" ]; then
    grep -qx "button=1" "$WORK/result" || fail "box answer: $(cat "$WORK/result")"
    grep -qx "list=2" "$WORK/result" || fail "list answer: $(cat "$WORK/result")"
else
    fail "no result file"
fi
$TMUX_CMD send-keys -t demo "stty -a > $WORK/stty.new; mv $WORK/stty.new $WORK/stty" Enter
tries=0
while [ ! -f "$WORK/stty" ] && [ $tries -lt 100 ]; do sleep 0.1; tries=$((tries + 1)); done
for mode in icanon echo; do
    tr ' ' '\n' < "$WORK/stty" 2>/dev/null | grep -qx -- "$mode" || fail "terminal mode $mode not restored"
done

if [ $FAILURES -ne 0 ]; then
    echo "$FAILURES check(s) failed"
    exit 1
fi
echo "engine console checks passed"
exit 0
