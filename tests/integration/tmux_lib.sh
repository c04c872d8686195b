# Shared by the tmux tests: sourced after the test has set SESSION (the tmux
# session's name). Skips the test (exit 77) when tmux is missing, makes
# $WORK and a private tmux server ($TMUX_CMD), removes both at the end (and
# the status block $BLOCK when one is named), and defines:
#   screen_text            the pane's text
#   fail TEXT              counts a failure and shows the screen
#   expect TEXT WHY        waits up to 15 s for TEXT on the screen, else fails;
#                          a message token on that screen is a failure too
#   start_shell            an 80 x 50 pane with a plain shell that printed
#                          SHELL-SCREEN-MARK (so its screen can be seen to come back)
#   check_terminal_modes   icanon and echo are on in the pane's terminal
#   finish NAME            prints the summary and exits with the failure count
if ! command -v tmux >/dev/null 2>&1; then
    echo "tmux is not installed: skipped"
    exit 77
fi
WORK=$(mktemp -d)
TMUX_CMD="tmux -L zt-$SESSION-$$ -f /dev/null"
BLOCK="/zt-$SESSION-$$"
FAILURES=0
cleanup() {
    $TMUX_CMD kill-server >/dev/null 2>&1
    rm -rf "$WORK"
    rm -f "/dev/shm$BLOCK"
}
trap cleanup EXIT

screen_text() { $TMUX_CMD capture-pane -t "$SESSION" -p; }
fail() {
    echo "FAIL: $1"; echo "---- screen ----"; screen_text; echo "----------------"
    FAILURES=$((FAILURES + 1))
}
# A message token that reached the screen as it stands shows as its lead
# byte (code page 850's 0xF9).
TOKEN_LEAD=$(printf '\302\250')
expect() {
    tries=0
    while [ $tries -lt 150 ]; do
        if screen_text | grep -qF -- "$1"; then
            screen_text | grep -qF -- "$TOKEN_LEAD" && fail "a message token shows instead of its text ($2)"
            return 0
        fi
        sleep 0.1; tries=$((tries + 1))
    done
    fail "'$1' did not appear ($2)"
}
start_shell() {
    $TMUX_CMD new-session -d -x 80 -y 50 -s "$SESSION" "env PS1='$ ' LANG=C.UTF-8 sh" || { echo "tmux did not start"; exit 1; }
    $TMUX_CMD set-option -t "$SESSION" status off >/dev/null
    $TMUX_CMD resize-window -t "$SESSION" -x 80 -y 50 >/dev/null 2>&1
    $TMUX_CMD send-keys -t "$SESSION" "clear; echo SHELL-SCREEN-MARK" Enter
    expect "SHELL-SCREEN-MARK" "the shell prints"
}
check_terminal_modes() {
    rm -f "$WORK/stty"
    $TMUX_CMD send-keys -t "$SESSION" "stty -a > '$WORK/stty.new'; mv '$WORK/stty.new' '$WORK/stty'" Enter
    tries=0
    while [ ! -f "$WORK/stty" ] && [ $tries -lt 100 ]; do sleep 0.1; tries=$((tries + 1)); done
    for mode in icanon echo; do
        tr ' ' '\n' < "$WORK/stty" 2>/dev/null | grep -qx -- "$mode" || fail "terminal mode $mode not restored"
    done
}
finish() {
    if [ $FAILURES -ne 0 ]; then
        echo "$FAILURES check(s) failed"
        exit 1
    fi
    echo "$1 checks passed"
    exit 0
}
