# shellcheck shell=sh
# Shared by the scripts that run the real engine headless on disk-image
# files. Sourced right at the start:
#   . "$(dirname "$0")/engine_lib.sh"
# It defines:
#   need_engine PATH       $ENGINE (absolute) or exit 1; /sbin and /usr/sbin on PATH
#   need_tools TOOL...     skips the test (exit 77) when a tool is missing
#   need_root              skips the test (exit 77) when not run as root
#   make_work NAME         $WORK, $HOME_DIR ($WORK/home), $BLOCK (the status
#                          block's name), $FAILURES; at the end (also on a
#                          signal) $MOUNTED is unmounted, $LOOP detached, the
#                          folder and the status block removed
#   fail TEXT              counts a failure
#   finish TEXT            prints the failure count and exits 1, or prints
#                          TEXT and exits 0
#   engine_run DISKS [NAME=VALUE...] ARGS...
#                          the engine headless in $WORK on the images DISKS
#                          (ZT_DISKS), with the NAME=VALUE words in its
#                          environment and ARGS as its command line, for at
#                          most $RUN_TIMEOUT seconds (120 unless set): $RC,
#                          $OUT (console text, then the log of -debugRV),
#                          $READY (the result file's ERRORLEVEL line) and
#                          $RESULT (the whole result file), both "none"
#                          without a result file
#   write_job TEXT         TEXT as $WORK/job.job, every line ended in CR LF
#   job_text TASKS SOURCE TARGET [LINE...]
#                          the text of a job without questions: the TASKS
#                          (printf %b escapes, so 'COPY=1\nCOMPARE=1' is two
#                          lines), DRIVE=SOURCE, DRIVE=TARGET and the LINEs
#                          for the target
#   run_job DISKS TEXT ARGS...
#                          write_job TEXT, then engine_run DISKS with
#                          -LGE -debugRV ARGS -HDFunctions $WORK/job.job
#   sanitizer_check        fails when the last run's console text holds a
#                          report of a sanitizer build (memory or undefined
#                          behaviour)
#   show                   the last $SHOW_LINES (25 unless set) lines of $OUT
#   sectors FILE FIRST COUNT    COUNT 512-byte sectors of FILE from FIRST
#   field FILE OFFSET BYTES     an unsigned little-endian field of FILE
#   part IMAGE N                "start size type" of partition N in the
#                               sfdisk --dump of IMAGE
#   two_entries IMAGE           $DUMP (the entry lines of the sfdisk --dump
#                               of IMAGE), $S1 $L1 and $S2 $L2 (start and
#                               size of its first and second line, empty
#                               where there is none)
#   label IMAGE START           the file-system label blkid -p finds at START
#   files IMAGE OFFSET_BYTES DIR every file of the FAT volume at the offset
#                               copied into DIR
#   same_files DIR_A DIR_B      DIR_A holds files, and DIR_B the same ones
#   fat_clean IMAGE START LENGTH
#                               fsck.fat -n on the range cut out (its text
#                               in $WORK/fsck.out)
#   new_disk IMAGE SIZE [TABLE] a fresh sparse image of SIZE (truncate -s),
#                               partitioned by sfdisk from TABLE (printf %b
#                               escapes) when given; exit 1 when sfdisk fails
#   own_fat_disk IMAGE SIZE LABEL NAME
#                          a fresh image with a FAT16 partition of its own
#                          (20480 sectors at 2048, labelled LABEL) that holds
#                          $WORK/numbers.txt as NAME
#   make_fat IMAGE START KIB MKFS_OPTION...
#                          mkfs.fat on the KIB KiB from sector START; exit 1
#                          when it fails
#   put_files IMAGE START FILE...
#                          copies $WORK/FILE into the root of the FAT volume
#                          at sector START; exit 1 when mcopy fails
#   attach_loop IMAGE      $LOOP, a loop device over IMAGE whose first
#                          partition node is there, or the test is skipped
#   detach_loop            detaches $LOOP
# The scripts take the engine's path as their first argument.
# The variables these functions set are for the scripts that source them.
# shellcheck disable=SC2034

need_engine() {
    ENGINE=$1
    [ -x "$ENGINE" ] || { echo "no engine at '$ENGINE'"; exit 1; }
    # The engine runs in the work folder: its path must hold from there.
    case $ENGINE in /*) ;; *) ENGINE=$(pwd)/$ENGINE ;; esac
    PATH=$PATH:/sbin:/usr/sbin
}

need_tools() {
    for tool in "$@"; do
        command -v "$tool" >/dev/null 2>&1 || { echo "$tool is not installed"; exit 77; }
    done
}

need_root() {
    [ "$(id -u)" -eq 0 ] || { echo "skipped: loop devices need root"; exit 77; }
}

engine_cleanup() {
    if [ -n "$MOUNTED" ]; then
        umount "$MOUNTED" 2>/dev/null || umount -l "$MOUNTED" 2>/dev/null
    fi
    [ -n "$LOOP" ] && losetup -d "$LOOP" 2>/dev/null
    rm -rf "$WORK"
    rm -f "/dev/shm$BLOCK"
}

make_work() {
    WORK=$(mktemp -d) || { echo "no work folder"; exit 1; }
    BLOCK="/zt-$1-test-$$"
    MOUNTED=""
    LOOP=""
    FAILURES=0
    trap engine_cleanup EXIT
    # A signal ends the script through its EXIT trap, so nothing is left.
    trap 'exit 1' INT TERM HUP
    HOME_DIR="$WORK/home"
    mkdir -p "$HOME_DIR"
}

fail() { echo "FAIL: $1"; FAILURES=$((FAILURES + 1)); }

finish() {
    if [ "$FAILURES" -ne 0 ]; then
        echo "$FAILURES check(s) failed"
        exit 1
    fi
    echo "$1"
    exit 0
}

engine_run() {
    run_disks=$1
    shift
    OUT="$WORK/out"
    rm -f "$HOME_DIR/@READYFL.ZT@" "$WORK/@LOGFILE.ZT@"
    (
        cd "$WORK" || exit 1
        while [ $# -gt 0 ]; do
            case $1 in
                [A-Za-z_]*=*) export "${1?}"; shift ;;
                *) break ;;
            esac
        done
        ZT_DISKS="$run_disks" ZT_HOME="$HOME_DIR" ZT_STATUS_BLOCK="$BLOCK" DISPLAY='' \
            timeout "${RUN_TIMEOUT:-120}" "$ENGINE" "$@" </dev/null >"$OUT.run" 2>&1
    )
    RC=$?
    { cat "$OUT.run"; (tr -d '\r' <"$WORK/@LOGFILE.ZT@") 2>/dev/null; } >"$OUT"
    RESULT=$( (tr -d '\r' <"$HOME_DIR/@READYFL.ZT@") 2>/dev/null || echo "none")
    READY=$( (tr -d '\r' <"$HOME_DIR/@READYFL.ZT@") 2>/dev/null | grep '^ERRORLEVEL=' || echo "none")
}

write_job() { printf '%s' "$1" | awk '{ printf "%s\r\n", $0 }' >"$WORK/job.job"; }

job_text() {
    printf '[HDTASKFLAGS]\n%b\nNOUSERINPUT=1\n[SOURCEHD]\nDRIVE=%s\n[DESTHD1]\nDRIVE=%s\n' "$1" "$2" "$3"
    shift 3
    for job_line in "$@"; do
        printf '%s\n' "$job_line"
    done
}

run_job() {
    job_disks=$1
    write_job "$2"
    shift 2
    engine_run "$job_disks" -LGE -debugRV "$@" -HDFunctions "$WORK/job.job"
}

sanitizer_check() {
    if grep -qE 'ERROR: (Address|Leak)Sanitizer|runtime error:' "$OUT.run"; then
        fail "the engine's sanitizer reports: $(grep -m 1 -E 'Sanitizer|runtime error:' "$OUT.run")"
    fi
}

show() { sed 's/^/    /' "$OUT" | tail -"${SHOW_LINES:-25}"; }

sectors() { dd if="$1" bs=512 skip="$2" count="$3" 2>/dev/null; }

field() { od -An -t u"$3" -j "$2" -N "$3" "$1" | tr -d ' '; }

part() {
    sfdisk -d "$1" 2>/dev/null | grep -E "^[^ ]*[^0-9]$2 :" |
        sed -n 's/.*start= *\([0-9]*\), *size= *\([0-9]*\), *type=\([0-9a-f]*\).*/\1 \2 \3/p'
}

two_entries() {
    DUMP=$(sfdisk -d "$1" 2>/dev/null | grep 'start=')
    S1=$(printf '%s\n' "$DUMP" | sed -n '1s/.*start= *\([0-9]*\),.*/\1/p')
    L1=$(printf '%s\n' "$DUMP" | sed -n '1s/.*size= *\([0-9]*\),.*/\1/p')
    S2=$(printf '%s\n' "$DUMP" | sed -n '2s/.*start= *\([0-9]*\),.*/\1/p')
    L2=$(printf '%s\n' "$DUMP" | sed -n '2s/.*size= *\([0-9]*\),.*/\1/p')
}

label() { blkid -p -o value -s LABEL -O $(($2 * 512)) "$1" 2>/dev/null; }

files() {
    rm -rf "$3"; mkdir -p "$3"
    mcopy -n -i "$1@@$2" '::*' "$3/" >/dev/null 2>&1
}

same_files() {
    (cd "$1" && md5sum -- * 2>/dev/null | sort) >"$WORK/sums.a"
    (cd "$2" && md5sum -- * 2>/dev/null | sort) >"$WORK/sums.b"
    [ -s "$WORK/sums.a" ] && cmp -s "$WORK/sums.a" "$WORK/sums.b"
}

fat_clean() {
    sectors "$1" "$2" "$3" >"$WORK/cut.img"
    fsck.fat -n "$WORK/cut.img" >"$WORK/fsck.out" 2>&1
}

new_disk() {
    rm -f "$1"
    truncate -s "$2" "$1" || { echo "truncate failed"; exit 1; }
    if [ -n "${3:-}" ]; then
        printf '%b\n' "$3" | sfdisk -q "$1" >/dev/null 2>&1 || { echo "sfdisk failed"; exit 1; }
    fi
}

make_fat() {
    fat_image=$1; fat_start=$2; fat_kib=$3
    shift 3
    mkfs.fat "$@" --offset "$fat_start" "$fat_image" "$fat_kib" >/dev/null 2>&1 || { echo "mkfs.fat failed"; exit 1; }
}

own_fat_disk() {
    new_disk "$1" "$2" 'label: dos\nstart=2048, size=20480, type=6'
    make_fat "$1" 2048 10240 -F 16 -n "$3"
    mcopy -i "$1@@$((2048 * 512))" "$WORK/numbers.txt" "::$4" || { echo "mcopy failed"; exit 1; }
}

put_files() {
    put_image=$1; put_start=$2
    shift 2
    for put_file in "$@"; do
        mcopy -i "$put_image@@$((put_start * 512))" "$WORK/$put_file" "::$put_file" || { echo "mcopy failed"; exit 1; }
    done
}

attach_loop() {
    LOOP=$(losetup -f --show -P "$1" 2>/dev/null) || { LOOP=""; echo "skipped: no loop device"; exit 77; }
    # A kernel that does not read the table by itself is told about it.
    [ -b "${LOOP}p1" ] || partx -a "$LOOP" >/dev/null 2>&1
    [ -b "${LOOP}p1" ] || { echo "skipped: the loop device shows no partition"; exit 77; }
}

detach_loop() {
    if [ -n "$LOOP" ]; then
        losetup -d "$LOOP" 2>/dev/null && LOOP=""
    fi
}
