#!/bin/sh
# The real ZT32 without a terminal: start-up, the command line as the engine
# is given it, the exit codes and the result file, the folder change and its
# shell function, and the hand-over to the front-end.
# Usage: engine_start_test.sh <ZT32>
set -u
. "$(dirname "$0")/engine_lib.sh"
need_engine "$1"
make_work start

# run NAME ARGS...: runs the engine headless with a work folder of its own
# ($WORK/NAME/home) from $WORK/NAME/cwd; $RC, $OUT (stdout and stderr), $HOME_DIR.
run() {
    name=$1; shift
    HOME_DIR="$WORK/$name/home"
    mkdir -p "$WORK/$name/cwd"
    OUT="$WORK/$name/out"
    (cd "$WORK/$name/cwd" && ZT_HOME="$HOME_DIR" ZT_STATUS_BLOCK="$BLOCK" ZTDSTAT=1 DISPLAY='' \
        timeout 60 "$ENGINE" "$@" </dev/null >"$OUT" 2>&1)
    RC=$?
}
# The text of the screen files a run left, one screen row a line.
screens() { cat "$HOME_DIR"/@SCR*.htm 2>/dev/null | sed -e 's/<[^>]*>//g' -e 's/&nbsp;/ /g' -e 's/&amp;/\&/g' -e 's/&lt;/</g' -e 's/&gt;/>/g'; }
expect_rc() { [ "$RC" -eq "$2" ] || { fail "$1: exit code $RC, expected $2"; sed 's/^/    /' "$OUT"; }; }
expect_out() { grep -qF -- "$2" "$OUT" || fail "$1: no '$2' in the output"; }
expect_screen() { screens | grep -qF -- "$2" || fail "$1: no '$2' on the screen"; }

# -? shows the usage screen (headless its pages go into the screen file).
run usage -LGE -?
expect_screen "-?" "Usage: ZT32 [options]"
[ "$RC" -ne 0 ] || fail "-?: a run that did nothing ended with 0"

# An unknown option: the usage error, 254, and in disk-list mode the result
# file with exactly ERRORLEVEL 0xfe.
run unknown -LGE -HDFunctions @ListDisk -xyz
expect_rc "unknown option" 254
expect_out "unknown option" "Command or argument parse error: ZT32 '-xyz'"
if [ -f "$HOME_DIR/@READYFL.ZT@" ]; then
    head -c 30 "$HOME_DIR/@READYFL.ZT@" | od -c > "$WORK/got"
    printf '[ZANTORIUM]\r\nERRORLEVEL=0xfe\r\n' | od -c > "$WORK/want"
    cmp -s "$WORK/got" "$WORK/want" || { fail "unknown option: result file starts wrong"; cat "$WORK/got"; }
else
    fail "unknown option: no result file"
fi

# The pre-scan chooses the language of the first messages (the hint printed
# before the full reading of the command line); a lower-case letter waits
# for the full reading.
run german -lgG -md "$WORK/german/cwd"
expect_screen "-lgG" "Hinweis: Für die Maus den QuickEdit-Modus"
run english -LGE -md "$WORK/english/cwd"
expect_screen "-LGE" "Hint: switch the QuickEdit mode of the console off"

# -debugRV opens RV.LOG in the current folder and leaves it empty.
run debug -LGE -debugRV -md "$WORK/debug/cwd"
expect_rc "-debugRV" 0
[ -f "$WORK/debug/cwd/RV.LOG" ] || fail "-debugRV: no RV.LOG in the current folder"
[ -s "$WORK/debug/cwd/RV.LOG" ] && fail "-debugRV: RV.LOG is not empty"

# An argument file with CR LF lines: a value with blanks and '/' arrives whole.
mkdir -p "$WORK/argfile"
printf 'ZT32\r\n-LGE\r\n-md %s/argfile/new dir/with blanks/x y\r\n' "$WORK" > "$WORK/argfile/args.ini"
run argfile -Ini "$WORK/argfile/args.ini"
expect_rc "argument file" 0
[ -d "$WORK/argfile/new dir/with blanks/x y" ] || fail "argument file: the folder with blanks was not made"

# The folder passes.
mkdir -p "$WORK/tree/have"
run md_existing -LGE -md "$WORK/tree/have"
expect_rc "-md existing" 0
[ "$(cat "$HOME_DIR/CD_ZT@.DIR")" = "$WORK/tree/have/" ] || fail "-md existing: target file '$(cat "$HOME_DIR/CD_ZT@.DIR")'"
run md_missing -LGE -md "$WORK/tree/have/new"
expect_rc "-md missing last" 0
[ -d "$WORK/tree/have/new" ] || fail "-md missing last: not created"
run cd_missing -LGE -cd "$WORK/tree/none/deeper"
expect_rc "-cd missing" 228
expect_out "-cd missing" "No matching directory found/selected!"
[ -d "$WORK/tree/none" ] && fail "-cd missing: created a folder"
run ml_bad -LGE -ML "$WORK/tree/none/list"
expect_rc "-ML bad path" 254
expect_out "-ML bad path" "Illegal path specification($WORK/tree/none/list)"

# The shell function, written by the engine, follows it into a folder whose
# name a shell would split, expand or run; the canaries never run.
NASTY="$WORK/tree/a b&c;\$HOME'q\"*\`touch $WORK/CANARY1\`\$(touch $WORK/CANARY2)^%x"
mkdir -p "$NASTY"
FUNCTIONS="$WORK/wrap/home/ztd.sh"
mkdir -p "$WORK/wrap/home"
(cd "$WORK" && ZT_HOME="$WORK/wrap/home" ZT_STATUS_BLOCK="$BLOCK" DISPLAY='' timeout 60 "$ENGINE" -LGE -cd "$WORK" \
    </dev/null >"$WORK/wrap/out" 2>&1)
if [ -f "$FUNCTIONS" ]; then
    sh -n "$FUNCTIONS" || fail "ztd.sh: sh -n fails"
    (cd "$WORK" && ZT_STATUS_BLOCK="$BLOCK" DISPLAY='' sh -c '. "$1" && ztd "$2" >/dev/null 2>&1 && pwd' sh "$FUNCTIONS" "$NASTY" \
        </dev/null >"$WORK/wrap/pwd")
    [ "$(cat "$WORK/wrap/pwd")" = "$NASTY" ] || fail "ztd: ended in '$(cat "$WORK/wrap/pwd")'"
    (cd "$WORK" && ZT_STATUS_BLOCK="$BLOCK" DISPLAY='' sh -c '. "$1"; ztd "$2" >/dev/null 2>&1; echo "rc=$?"; pwd' sh "$FUNCTIONS" "$WORK/tree/gone" \
        </dev/null >"$WORK/wrap/pwd2")
    [ "$(cat "$WORK/wrap/pwd2")" = "rc=228
$WORK" ] || fail "ztd to a missing folder: '$(cat "$WORK/wrap/pwd2")'"
else
    fail "the engine wrote no ztd.sh"; sed 's/^/    /' "$WORK/wrap/out"
fi
[ -e "$WORK/CANARY1" ] || [ -e "$WORK/CANARY2" ] && fail "a folder name ran as a command"

# Started without arguments beside a front-end (a recorder named Vandrel):
# with a display and not as root, the front-end starts once and the engine
# ends with 0 and no result file. Without a display it goes on itself.
PROG="$WORK/prog"
mkdir -p "$PROG"
cp "$ENGINE" "$PROG/ZT32"
printf '#!/bin/sh\necho started >> "%s/recorded"\n' "$PROG" > "$PROG/Vandrel"
chmod 755 "$PROG/Vandrel" "$PROG/ZT32"
chmod 777 "$PROG"
AS_USER=""
if [ "$(id -u)" -eq 0 ]; then
    chmod 755 "$WORK"
    AS_USER="setpriv --reuid=65534 --regid=65534 --clear-groups"
fi
# shellcheck disable=SC2086 # $AS_USER is a command prefix of several words
(cd "$PROG" && env -u ZT_HOME DISPLAY=:77 ZT_STATUS_BLOCK="$BLOCK-u" $AS_USER timeout 60 "$PROG/ZT32" \
    </dev/null >"$WORK/prog.out" 2>&1)
RC=$?
[ "$RC" -eq 0 ] || { fail "front-end start: exit code $RC"; cat "$WORK/prog.out"; }
for _ in 1 2 3 4 5 6 7 8 9 10; do [ -f "$PROG/recorded" ] && break; sleep 0.2; done
[ "$(cat "$PROG/recorded" 2>/dev/null)" = "started" ] || fail "front-end start: the recorder ran '$(cat "$PROG/recorded" 2>/dev/null)'"
[ -e "$PROG/@READYFL.ZT@" ] && fail "front-end start: a result file was written"
rm -f "$PROG/recorded"
# shellcheck disable=SC2086 # $AS_USER is a command prefix of several words
(cd "$PROG" && env -u ZT_HOME DISPLAY='' ZT_STATUS_BLOCK="$BLOCK-u" $AS_USER timeout 60 "$PROG/ZT32" \
    </dev/null >"$WORK/prog2.out" 2>&1)
RC=$?
[ -e "$PROG/recorded" ] && fail "no display: the front-end was started"
# The engine went on into its own start-up and a pass of its own.
grep -qF "Zantorium V5X Jul 19 2008" "$WORK/prog2.out" || fail "no display: the engine did not go on"
[ "$RC" -ne 0 ] || fail "no display: a run that did nothing ended with 0"
# Handing over, the engine never got as far as its catalogue check.
grep -qF "Zantorium V5X Jul 19 2008" "$WORK/prog.out" && fail "front-end start: the engine went on"
rm -f "/dev/shm$BLOCK-u"

finish "engine start-up checks passed"
