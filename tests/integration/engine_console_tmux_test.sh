#!/bin/sh
# The engine's console layers on a real terminal: runs engine_console_demo in
# an 80 x 50 tmux window, reads the views, the message box and the list box
# back from the screen, answers them with keys as a terminal sends them, and
# checks the answers and that the shell's screen and modes come back.
# Usage: engine_console_tmux_test.sh <engine_console_demo> <catalogue source>
DEMO=$1
CATALOGUE=$2
[ -x "$DEMO" ] || { echo "no demo program at '$DEMO'"; exit 1; }
SESSION=console
. "$(dirname "$0")/tmux_lib.sh"
start_shell

$TMUX_CMD send-keys -t "$SESSION" "$DEMO '$CATALOGUE' '$WORK/result'; echo DEMO-EXIT=\$?" Enter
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
$TMUX_CMD send-keys -t "$SESSION" j
expect "Ziel wählen:" "the list box after the box"
expect "Festplatte 2" "the list box entries"
# Down from the first entry, then Enter: the second entry.
$TMUX_CMD send-keys -t "$SESSION" -l "$(printf '\033[B')"
$TMUX_CMD send-keys -t "$SESSION" Enter
expect "DEMO-EXIT=0" "the demo ends"
expect "SHELL-SCREEN-MARK" "the shell screen is back"
if [ -f "$WORK/result" ]; then
    grep -qx "button=1" "$WORK/result" || fail "box answer: $(cat "$WORK/result")"
    grep -qx "list=2" "$WORK/result" || fail "list answer: $(cat "$WORK/result")"
else
    fail "no result file"
fi
check_terminal_modes
finish "engine console"
