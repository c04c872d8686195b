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
#                          without a result file; a message token left in
#                          $OUT (not turned into its text) is a failure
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
#   status_words           the words 0 to 15 of the record in the engine's
#                          status block $BLOCK, on one line (nothing before
#                          the engine posted): 2 the sector reached, 4 the
#                          megabytes done, 5 the megabytes in all, 12 the
#                          engine's process id
#   post_abort_key FIFO    writes the abort key's record into FIFO, as the
#                          front-end does: only into a FIFO somebody reads,
#                          never creating a file, never waiting; 1 when it
#                          could not
#   abort_keys_start       from now on the abort key goes into every key FIFO
#                          of $HOME_DIR about every 0.05 s, each key posted
#                          counted as a line of $WORK/keys.posted
#   abort_keys_stop        ends that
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
    abort_keys_stop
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
    ABORT_POSTER=""
    FAILURES=0
    trap engine_cleanup EXIT
    # A signal ends the script through its EXIT trap, so nothing is left.
    trap 'exit 1' INT TERM HUP
    HOME_DIR="$WORK/home"
    mkdir -p "$HOME_DIR"
}

fail() { echo "FAIL: $1"; FAILURES=$((FAILURES + 1)); }

status_words() {
    # The block is a 4-byte header and the 512-byte record.
    [ -f "/dev/shm$BLOCK" ] || return 0
    od -An -tu4 -v -j 4 -N 64 "/dev/shm$BLOCK" 2>/dev/null | tr -s ' \n' '  '
}

post_abort_key() {
    # Alt+F4 as a key-down record: message 0x100, key code 0x2073. A shell
    # redirection would create a plain file when the FIFO has just gone.
    perl -e 'use Fcntl;
             sysopen(my $fifo, $ARGV[0], O_WRONLY | O_NONBLOCK | O_NOFOLLOW) or exit 1;
             -p $fifo or exit 1;
             my $record = pack("VV", 0x100, 0x2073);
             (syswrite($fifo, $record) // 0) == length($record) or exit 1;' "$1"
}

abort_keys_start() {
    : >"$WORK/keys.posted"
    (
        while :; do
            for fifo in "$HOME_DIR"/@KEYS.*; do
                [ -p "$fifo" ] && post_abort_key "$fifo" && echo "$fifo" >>"$WORK/keys.posted"
            done
            sleep 0.05
        done
    ) &
    ABORT_POSTER=$!
}

abort_keys_stop() {
    [ -n "${ABORT_POSTER:-}" ] || return 0
    kill "$ABORT_POSTER" 2>/dev/null
    wait "$ABORT_POSTER" 2>/dev/null
    ABORT_POSTER=""
}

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
    # A message token that reached the text as it stands shows as its lead
    # byte (code page 850's 0xF9): every message must come out as its words.
    token_lead=$(printf '\302\250')
    if grep -q "$token_lead" "$OUT"; then
        fail "the engine printed a message token instead of its text: $(grep -m 1 "$token_lead" "$OUT")"
    fi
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

# logicals_disk IMG: a 64 MiB disk with a primary FAT16 partition at 2048,
# then an extended partition holding two logical FAT16 drives (at 34816 and
# 77824); each volume holds a random file and $WORK/numbers.txt (made when
# missing), whose checksums go into $WORK/files.<start>.
logicals_disk() {
    new_disk "$1" 64M 'label: dos\nstart=2048, size=30720, type=6\nstart=32768, type=5\nstart=34816, size=40960, type=6\nstart=77824, size=40960, type=6'
    [ -f "$WORK/numbers.txt" ] || seq 1 60000 >"$WORK/numbers.txt"
    for p in 2048:30720:ZTPRIM 34816:40960:ZTLOGA 77824:40960:ZTLOGB; do
        st=${p%%:*}; rest=${p#*:}; ln=${rest%%:*}; nm=${rest#*:}
        make_fat "$1" "$st" $((ln / 2)) -F 16 -n "$nm"
        head -c 700000 /dev/urandom >"$WORK/$nm.bin"
        { mcopy -i "$1@@$((st * 512))" "$WORK/$nm.bin" ::data.bin &&
          mcopy -i "$1@@$((st * 512))" "$WORK/numbers.txt" ::numbers.txt; } || { echo "mcopy failed"; exit 1; }
        files "$1" $((st * 512)) "$WORK/files.$st"
    done
    sfdisk --verify "$1" >/dev/null 2>&1 || { echo "the logical-drive fixture is not sound"; exit 1; }
}

# check_grown_logicals WHAT IMG: IMG holds the disk of logicals_disk grown
# onto 128 MiB. The table is sound, the primary keeps its place and size, the
# extended partition grew and ends inside the disk, each logical keeps its
# size and lies inside it in order with its label and hidden sectors, and
# every volume is clean and holds its files.
check_grown_logicals() {
    what=$1; img=$2
    sfdisk --verify "$img" >"$WORK/verify.out" 2>&1 ||
        { fail "$what: sfdisk --verify complains"; cat "$WORK/verify.out"; }
    EXT=$(part "$img" 2)
    PRIM=$(part "$img" 1)
    if [ -z "$EXT" ] || [ -z "$PRIM" ]; then
        fail "$what: no primary or extended entry: $(sfdisk -d "$img" 2>&1)"
        return
    fi
    # shellcheck disable=SC2086
    set -- $EXT; ES=$1; EL=$2; ET=$3
    [ "$ET" = 5 ] || fail "$what: entry 2 has type $ET, not extended"
    [ "$EL" -gt 98304 ] || fail "$what: the extended partition did not grow: $EXT"
    [ $((ES + EL)) -le 262144 ] || fail "$what: the extended partition ends past the disk"
    # shellcheck disable=SC2086
    set -- $PRIM
    [ "$1" -eq 2048 ] && [ "$2" -eq 30720 ] && [ "$3" = 6 ] || fail "$what: the primary is '$PRIM'"
    [ $(($1 + $2)) -le "$ES" ] || fail "$what: the primary overlaps the extended partition"
    fat_clean "$img" 2048 30720 || { fail "$what: fsck.fat finds the primary damaged"; cat "$WORK/fsck.out"; }
    files "$img" $((2048 * 512)) "$WORK/back"
    same_files "$WORK/files.2048" "$WORK/back" || fail "$what: the files of the primary differ"
    # source start, label, entry number on the target
    PREV_END=$ES
    for p in 34816:ZTLOGA:5 77824:ZTLOGB:6; do
        st=${p%%:*}; rest=${p#*:}; nm=${rest%%:*}; n=${rest#*:}
        E=$(part "$img" "$n")
        if [ -z "$E" ]; then
            fail "$what: no logical $n: $(sfdisk -d "$img" 2>&1)"
            continue
        fi
        # shellcheck disable=SC2086
        set -- $E; LS=$1; LL=$2
        [ "$3" = 6 ] || fail "$what: logical $n has type $3"
        # A FAT volume keeps its size; each logical lies behind its own
        # extended boot record, inside the extended partition, in order.
        [ "$LL" -eq 40960 ] || fail "$what: logical $n has $LL sectors, not 40960"
        [ "$LS" -gt "$PREV_END" ] && [ $((LS + LL)) -le $((ES + EL)) ] ||
            fail "$what: logical $n ($E) is not inside the extended partition ($EXT) in order"
        PREV_END=$((LS + LL))
        [ "$(label "$img" "$LS")" = "$nm" ] || fail "$what: logical $n at $LS is not $nm: '$(label "$img" "$LS")'"
        [ "$(field "$img" $((LS * 512 + 0x1C)) 4)" = "$LS" ] || fail "$what: hidden sectors of logical $n are not $LS"
        fat_clean "$img" "$LS" "$LL" || { fail "$what: fsck.fat finds logical $n damaged"; cat "$WORK/fsck.out"; }
        files "$img" $((LS * 512)) "$WORK/back"
        same_files "$WORK/files.$st" "$WORK/back" || fail "$what: the files of logical $n differ"
    done
}
