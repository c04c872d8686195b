#!/bin/sh
# End to end on a real terminal: runs the console demo in an 80 x 50 tmux
# window, sends keys as a terminal sends them and reads the screen back.
# Checks the frame is drawn with box-drawing characters, the umlauts are
# right, the keys decode to the right virtual key / character / control
# state, and that after Esc and after kill -TERM the shell's screen and
# terminal modes (icanon echo) are back.
# Usage: console_tmux_test.sh <console_demo>
DEMO=$1
[ -x "$DEMO" ] || { echo "no demo program at '$DEMO'"; exit 1; }
SESSION=demo
. "$(dirname "$0")/tmux_lib.sh"

send_raw() {
    $TMUX_CMD send-keys -t demo -l "$(printf "$1")"
}

# The pane runs a plain shell, so that its own screen can be seen to come back.
start_shell

start_demo() {
    rm -f "$WORK/pid"
    $TMUX_CMD send-keys -t demo "sh -c 'echo \$\$ > $WORK/pid; exec $DEMO'; echo DEMO-EXIT=\$?" Enter
    expect "ready" "the demo starts"
}

check_shell_back() {
    # The alternate screen is left: the shell's screen shows again.
    expect "SHELL-SCREEN-MARK" "the shell screen is back $1"
    rm -f "$WORK/stty"
    $TMUX_CMD send-keys -t demo "clear; echo SHELL-SCREEN-MARK; stty -a > $WORK/stty.new; mv $WORK/stty.new $WORK/stty" Enter
    tries=0
    while [ ! -f "$WORK/stty" ] && [ $tries -lt 100 ]; do
        sleep 0.1
        tries=$((tries + 1))
    done
    [ -f "$WORK/stty" ] || { fail "stty did not answer $1"; return; }
    for mode in icanon echo; do
        tr ' ' '\n' < "$WORK/stty" | grep -qx -- "$mode" || fail "terminal mode $mode not restored $1"
    done
}

# --- First run: drawing and keys, ended by Esc ---------------------------------
start_demo
screen_text > "$WORK/screen1"
first_line=$(head -n 1 "$WORK/screen1")
case "$first_line" in
    "╔══"*"══╗") ;;
    *) fail "the frame's top line is not box drawing: '$first_line'" ;;
esac
grep -q "^║ .*║$" "$WORK/screen1" || fail "the frame's sides are not box drawing"
grep -q "^╚══*╝$" "$WORK/screen1" || fail "the frame's bottom line is not box drawing"
if head -n 6 "$WORK/screen1" | grep -qF "?"; then
    fail "the frame holds '?' characters"
fi
grep -qF "Umlaut: Grüße März Öl ÄÜö" "$WORK/screen1" || fail "the umlaut line is wrong"
grep -qF "Arrows: ▲ ▼" "$WORK/screen1" || fail "the arrow glyphs are wrong"

# Each line: what to send, what the demo must report (vk, character, control state).
$TMUX_CMD send-keys -t demo a
expect "key vk=0041 ch=61 ctl=0000" "plain a"
$TMUX_CMD send-keys -t demo B
expect "key vk=0042 ch=42 ctl=0010" "Shift+B"
send_raw '\033[1;3S'
expect "key vk=0073 ch=00 ctl=0002" "Alt+F4 from ESC[1;3S"
send_raw '\033[1;5A'
expect "key vk=0026 ch=00 ctl=0008" "Ctrl+Up from ESC[1;5A"
send_raw '\033OP'
expect "key vk=0070 ch=00 ctl=0000" "F1 from ESCOP"
send_raw '\033[15;5~'
expect "key vk=0074 ch=00 ctl=0008" "Ctrl+F5 from ESC[15;5~"
send_raw '\033[1;2Q'
expect "key vk=0071 ch=00 ctl=0010" "Shift+F2"
send_raw '\033[5~'
expect "key vk=0021 ch=00 ctl=0000" "PgUp"
send_raw '\033x'
expect "key vk=0058 ch=78 ctl=0002" "ESC x as Alt+x"
$TMUX_CMD send-keys -t demo -l "ü"
expect "key vk=0000 ch=81 ctl=0000" "u umlaut as code page 850"
$TMUX_CMD send-keys -t demo Enter
expect "key vk=000D ch=0D ctl=0000" "Enter"
$TMUX_CMD send-keys -t demo Tab
expect "key vk=0009 ch=09 ctl=0000" "Tab"
$TMUX_CMD send-keys -t demo BSpace
expect "key vk=0008 ch=08 ctl=0000" "Backspace"
# Ctrl+C reaches the program as the control event, not as a key.
$TMUX_CMD send-keys -t demo C-c
expect "control event 0" "Ctrl+C"
# A left click at column 10, row 20 (SGR report, 1-based).
send_raw '\033[<0;11;21M\033[<0;11;21m'
expect "mouse x=10 y=20 buttons=00000001 flags=0" "left click"
$TMUX_CMD send-keys -t demo Escape
expect "console demo ended" "Esc ends the demo"
expect "DEMO-EXIT=0" "the demo's exit code after Esc"
check_shell_back "after Esc"

# --- Second run: ended by SIGTERM ------------------------------------------------
start_demo
pid=$(cat "$WORK/pid" 2>/dev/null)
if [ -n "$pid" ]; then
    kill -TERM "$pid"
    expect "DEMO-EXIT=134" "the demo ends on SIGTERM from its signal thread (128 + event 6)"
    check_shell_back "after kill -TERM"
else
    fail "the demo's pid is unknown"
fi

# --- A fatal signal: the terminal is given back before the default action ------------
start_demo
pid=$(cat "$WORK/pid" 2>/dev/null)
if [ -n "$pid" ]; then
    kill -SEGV "$pid"
    expect "DEMO-EXIT=" "the demo ends on SIGSEGV"
    check_shell_back "after SIGSEGV"
else
    fail "the demo's pid is unknown"
fi

# --- Third run: a terminal smaller than 80 x 50 ----------------------------------
# The demo asks for 80 x 50 (tmux ignores that), shows the top-left part with a
# notice on the last row, and redraws in full when the terminal grows.
$TMUX_CMD send-keys -t demo "clear" Enter
$TMUX_CMD resize-window -t demo -x 60 -y 20 >/dev/null
start_demo
expect "Terminal 60x20 < 80x50: top-left part shown" "the notice of a small terminal"
screen_text > "$WORK/screen3"
first_line=$(head -n 1 "$WORK/screen3")
[ "$first_line" = "╔$(printf '%59s' '' | sed 's/ /═/g')" ] || fail "the small terminal's top line: '$first_line'"
[ "$(wc -l < "$WORK/screen3")" -le 20 ] || fail "more rows than the terminal has"
$TMUX_CMD resize-window -t demo -x 80 -y 50 >/dev/null
expect "size 80x50" "the resize reaches the program"
if screen_text | grep -qF "top-left part shown"; then
    fail "the notice stays after the terminal grew"
fi
screen_text | head -n 1 | grep -q "^╔══*╗$" || fail "the frame is not redrawn whole after the terminal grew"
$TMUX_CMD send-keys -t demo Escape
expect "DEMO-EXIT=0" "the demo's exit code after the small terminal"

finish "all console"
