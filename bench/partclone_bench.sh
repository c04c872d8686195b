#!/bin/bash
# Used-clusters backup and restore benchmark: ZT32 against partclone + lz4.
#
# Builds the 2 GiB FAT32 fixture of bench_fixture.sh (MBR, one FAT32
# partition from sector 2048 filling the disk, about half full of text,
# program binaries, zeros and random data) and times, side by side in one run:
#   (a)  ZT32 backing the disk up into an image set in the used-clusters mode
#        (job: COPY, INTELLICOPY=2, NOUSERINPUT=1, 0x80 -> 0xA0): only the
#        clusters the volume bitmap marks as used are read and packed
#   (b)  partclone.fat32 -c -s <partition> -o - piped into lz4 -1, then sync
#        of the file
#   (c)  cat of the partition to /dev/null (the read limit)
# and the restores:
#   (a') ZT32 from the image set onto a blank 2 GiB sparse file
#        (job: COPY, 0xA0 -> 0x81)
#   (b') lz4 -d piped into partclone.restore -s - -O <blank partition file>
#        (-O: the blank target file exists already), then sync of the file
# ZT32 makes what it writes durable before it ends, so (b) and (b') do too.
# Both tools hold their finished progress about two seconds, which the times
# include.
#
# The used-clusters mode needs the partition as a volume the run can lock,
# and partclone wants a partition: as root the disk is attached as a loop
# device with its partitions (losetup -P), both backups read from it. Without
# root (or without loop devices) partclone reads the partition cut out with
# dd into its own file, and ZT32 reads the disk-image file, where it cannot
# lock the volume and copies every sector; the output says which.
#
# Each restore is checked: fsck.fat -n of the restored partition is clean,
# the SHA-256 of every file read back through mtools equals the original's,
# and cmp of the restored partition with the original one. The fixture's free
# clusters are zero and the blank targets are zero, so copying the used
# clusters alone restores the partition exactly.
#
# Every source is read once with cat before it is timed, so all runs start
# from the page cache alike; nothing is dropped from the cache. Each run is
# timed once, wall clock, from date +%s.%N.
#
# partclone is installed through apt when it is missing (scripts/deps.sh).
#
# Usage:   bench/partclone_bench.sh <ZT32> [work-folder]
# Example: bench/partclone_bench.sh /work/build/engine/ZT32
#          KEEP=1 bench/partclone_bench.sh ./ZT32 /var/tmp
# The files go into a new folder made under work-folder (default /var/tmp),
# which must be on a real disk (not tmpfs) with about 7 GiB free. The folder
# is removed at the end unless KEEP=1.
# Exit code: 0 when every run worked and both restores passed every check,
# else 1; 2 when it cannot start.
set -u
BENCH_DIR=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=SCRIPTDIR/../scripts/deps.sh
. "$BENCH_DIR/../scripts/deps.sh"
# shellcheck source=SCRIPTDIR/bench_fixture.sh
. "$BENCH_DIR/bench_fixture.sh"

ENGINE=${1:-}
PARENT=${2:-/var/tmp}
KEEP=${KEEP:-0}
if [ -z "$ENGINE" ] || [ ! -x "$ENGINE" ]; then
    echo "usage: $0 <ZT32> [work-folder]   (no executable engine at '${ENGINE}')" >&2
    exit 2
fi
case $ENGINE in /*) ;; *) ENGINE=$(pwd)/$ENGINE ;; esac
if ! command -v partclone.fat32 >/dev/null 2>&1 || ! command -v partclone.restore >/dev/null 2>&1; then
    zt_ensure_packages partclone || { echo "partclone cannot be installed" >&2; exit 2; }
fi
bench_need_tools sfdisk mkfs.fat fsck.fat mcopy mdir lz4 dd cmp du df awk seq base64 truncate stat \
    sha256sum partclone.fat32 partclone.restore
bench_check_folder "$PARENT" $((7 * 1024 * 1024))

bench_make_work "$PARENT" pcbench

DISK="$WORK/disk.img"
BLANK_A="$WORK/restored-zt.img"
BLANK_B="$WORK/restored-partclone.part"
SET_DIR="$WORK/img"
PC_FILE="$WORK/partition.pcl.lz4"
HOME_DIR="$WORK/home"
SUMS="$WORK/original.sha256"
PART_OFFSET=$((PART_START * 512))
FAILED=0

# --- The disk ---------------------------------------------------------------
mkdir -p "$HOME_DIR" "$SET_DIR" || exit 1
bench_build_fixture "$DISK" "$WORK/stage"
bench_checksums "$DISK@@$PART_OFFSET" >"$SUMS"
say "  $(wc -l <"$SUMS") files checksummed"

# The partition partclone reads, and the disk ZT32 reads.
ZT_SOURCE="$DISK"
if [ "$(id -u)" -eq 0 ] && LOOP=$(losetup -f --show -P "$DISK" 2>/dev/null); then
    [ -b "${LOOP}p1" ] || partx -a "$LOOP" >/dev/null 2>&1
    if [ -b "${LOOP}p1" ]; then
        PC_SOURCE="${LOOP}p1"
        ZT_SOURCE="$LOOP"
        SOURCE_KIND="loop device $LOOP (losetup -P); both backups read from it"
    else
        losetup -d "$LOOP" 2>/dev/null
        LOOP=""
    fi
else
    LOOP=""
fi
if [ -z "$LOOP" ]; then
    PC_SOURCE="$WORK/partition.img"
    say "no loop device: cutting the partition out with dd ..."
    dd if="$DISK" of="$PC_SOURCE" bs=1M skip=$((PART_OFFSET / 1048576)) conv=sparse status=none ||
        { echo "dd of the partition failed" >&2; exit 1; }
    SOURCE_KIND="partition cut out with dd into $PC_SOURCE; ZT32 reads the disk-image file (no volume lock: every sector)"
fi
say "source: $SOURCE_KIND"

# --- The runs ---------------------------------------------------------------
# zt LABEL SOURCE TARGET DISKS TASKS: ZT32 headless with a job on the image
# set (TASKS: the task lines, joined by \r\n); sets ZT_TIME and ZT_RC, the
# console text and the run's log in $WORK/LABEL.out.
zt() {
    printf '[HDTASKFLAGS]\r\n%b\r\nNOUSERINPUT=1\r\n[SOURCEHD]\r\nDRIVE=%s\r\n[DESTHD1]\r\nDRIVE=%s\r\n' \
        "$5" "$2" "$3" >"$WORK/$1.job"
    rm -f "$WORK/@LOGFILE.ZT@"
    # -debugRV: the log names the volumes the run locked (a few lines).
    t0=$(now)
    (cd "$WORK" && ZT_DISKS="$4" ZT_HOME="$HOME_DIR" ZT_STATUS_BLOCK="$BLOCK" DISPLAY='' \
        "$ENGINE" -LGE -debugRV -ImgF "$SET_DIR/disk.000" -HDFunctions "$WORK/$1.job" </dev/null >"$WORK/$1.out" 2>&1)
    ZT_RC=$?
    t1=$(now)
    ZT_TIME=$(elapsed "$t0" "$t1")
    tr -d '\r' <"$WORK/@LOGFILE.ZT@" >>"$WORK/$1.out" 2>/dev/null
    if [ "$ZT_RC" -ne 0 ]; then
        say "FAILED: ZT32 $1 ended with exit code $ZT_RC; its last lines:"
        tail -15 "$WORK/$1.out" | tr -d '\r' | sed 's/^/    /'
        FAILED=1
    fi
}

# check LABEL PARTITION-FILE IMAGE: fsck.fat -n of the restored partition,
# every file's checksum through mtools (IMAGE as mtools takes it) and cmp with
# the original partition; sets CHECK to ok or the failed checks.
check() {
    CHECK=""
    if ! fsck.fat -n "$2" >"$WORK/fsck-$1.out" 2>&1; then
        say "!!!!!!!! $1: fsck.fat -n finds the restored file system damaged !!!!!!!!"
        sed 's/^/    /' "$WORK/fsck-$1.out" | head -20
        CHECK="$CHECK fsck"
    fi
    bench_checksums "$3" >"$WORK/sums-$1.sha256"
    if ! cmp -s "$SUMS" "$WORK/sums-$1.sha256"; then
        say "!!!!!!!! $1: FILES DIFFER FROM THE ORIGINAL !!!!!!!!"
        diff "$SUMS" "$WORK/sums-$1.sha256" | head -20 | sed 's/^/    /'
        CHECK="$CHECK files"
    fi
    if ! cmp -n "$PART_BYTES_ALL" -i "$PART_OFFSET:0" "$DISK" "$2" >"$WORK/cmp-$1.out" 2>&1; then
        say "!!!!!!!! $1: THE RESTORED PARTITION DIFFERS FROM THE ORIGINAL !!!!!!!!"
        sed 's/^/    /' "$WORK/cmp-$1.out"
        CHECK="$CHECK cmp"
    fi
    if [ -z "$CHECK" ]; then
        CHECK=ok
        say "  $1: fsck.fat clean, $(wc -l <"$SUMS") files equal, partition identical"
    else
        CHECK="FAILED:$CHECK"
        FAILED=1
    fi
}

T_A=""; T_B=""; T_C=""; T_RA=""; T_RB=""; CHECK_A="-"; CHECK_B="-"; SCAN="-"

say "(a) ZT32 disk -> image set, INTELLICOPY=2 ..."
warm "$ZT_SOURCE"
zt backup 0x80 0xA0 "$ZT_SOURCE:$BLANK_A" 'COPY=1\r\nINTELLICOPY=2'
if [ "$ZT_RC" -eq 0 ]; then
    if [ -s "$SET_DIR/disk.000" ]; then
        T_A=$ZT_TIME
    else
        say "FAILED: ZT32 backup ended with exit code 0 but wrote no $SET_DIR/disk.000"
        FAILED=1
    fi
fi

say "(b) partclone.fat32 -c | lz4 -1 ..."
warm "$PC_SOURCE"
t0=$(now)
partclone.fat32 -c -s "$PC_SOURCE" -o - -L "$WORK/partclone-backup.log" 2>"$WORK/partclone-backup.out" |
    lz4 -1 -q >"$PC_FILE" && sync "$PC_FILE"
rc=$?
t1=$(now)
if [ "$rc" -eq 0 ] && grep -q "Cloned successfully" "$WORK/partclone-backup.out"; then
    T_B=$(elapsed "$t0" "$t1")
else
    say "FAILED: partclone.fat32 | lz4 ended with $rc; its last lines:"
    tail -5 "$WORK/partclone-backup.out" | tr '\r' '\n' | tail -5 | sed 's/^/    /'
    FAILED=1
fi

say "(c) cat of the partition > /dev/null ..."
warm "$PC_SOURCE"
t0=$(now)
cat "$PC_SOURCE" >/dev/null
rc=$?
t1=$(now)
if [ "$rc" -eq 0 ]; then T_C=$(elapsed "$t0" "$t1"); else say "FAILED: cat ended with $rc"; FAILED=1; fi

if [ -n "$LOOP" ]; then
    losetup -d "$LOOP" 2>/dev/null
    LOOP=""
fi

# The set's size: the bytes of its volume files (not the folder's own entry).
SET_FILES=$(find "$SET_DIR" -type f | wc -l)
SET_BYTES=$(find "$SET_DIR" -type f -exec du -cb {} + | awk 'END { print ($1 == "" ? 0 : $1) }')
[ -n "$T_A" ] && say "  image set: $SET_FILES file(s), $SET_BYTES bytes"
PC_BYTES=$(du -b "$PC_FILE" 2>/dev/null | cut -f1)
# The used clusters alone are copied from a volume the run locked; without
# the lock the copy goes sector by sector.
if [ -n "$T_A" ]; then
    if grep -q "Locked volume" "$WORK/backup.out"; then
        SCAN="used clusters (the partition was locked)"
    else
        SCAN="every sector (the partition was not locked)"
    fi
fi

if [ -n "$T_A" ]; then
    say "(a') ZT32 image set -> blank disk ..."
    rm -f "$BLANK_A"
    truncate -s "$DISK_SIZE" "$BLANK_A" || exit 1
    warm "$SET_DIR"/*
    zt restore 0xA0 0x81 "$DISK:$BLANK_A" 'COPY=1'
    if [ "$ZT_RC" -eq 0 ]; then
        T_RA=$ZT_TIME
        # fsck.fat takes no offset: the partition is cut out for it.
        dd if="$BLANK_A" of="$WORK/check-zt.part" bs=1M skip=$((PART_OFFSET / 1048576)) conv=sparse status=none
        check "ZT32 restore" "$WORK/check-zt.part" "$BLANK_A@@$PART_OFFSET"
        CHECK_A=$CHECK
        rm -f "$WORK/check-zt.part"
    fi
else
    say "(a') skipped: there is no image set"
fi
[ "$KEEP" = 1 ] || rm -f "$BLANK_A"

if [ -n "$T_B" ]; then
    say "(b') lz4 -d | partclone.restore ..."
    truncate -s "$PART_BYTES_ALL" "$BLANK_B" || exit 1
    warm "$PC_FILE"
    t0=$(now)
    lz4 -d -q -c "$PC_FILE" |
        partclone.restore -s - -O "$BLANK_B" -L "$WORK/partclone-restore.log" >"$WORK/partclone-restore.out" 2>&1 &&
        sync "$BLANK_B"
    rc=$?
    t1=$(now)
    if [ "$rc" -eq 0 ]; then
        T_RB=$(elapsed "$t0" "$t1")
        check "partclone restore" "$BLANK_B" "$BLANK_B"
        CHECK_B=$CHECK
    else
        say "FAILED: lz4 -d | partclone.restore ended with $rc; its last lines:"
        tail -5 "$WORK/partclone-restore.out" | tr '\r' '\n' | tail -5 | sed 's/^/    /'
        FAILED=1
    fi
    [ "$KEEP" = 1 ] || rm -f "$BLANK_B"
else
    say "(b') skipped: there is no partclone image"
fi

# --- The table --------------------------------------------------------------
row() { printf '%-40s %9s %9s %14s %s\n' "$1" "${2:--}" "$(rate "$2" "$PART_BYTES_ALL")" "${3:--}" "$4"; }

echo
say "source: $SOURCE_KIND"
say "ZT32 backup mode: $SCAN"
printf 'partition: %s bytes (MB/s = 10^6 bytes per second over the whole partition)\n' "$PART_BYTES_ALL"
printf '%-40s %9s %9s %14s %s\n' "run" "seconds" "MB/s" "image bytes" "checks"
row "(a)  ZT32 INTELLICOPY=2 -> image set" "$T_A" "$SET_BYTES" ""
row "(b)  partclone.fat32 -c | lz4 -1" "$T_B" "$PC_BYTES" ""
row "(c)  cat partition > /dev/null" "$T_C" "" ""
row "(a') ZT32 image set -> disk" "$T_RA" "" "$CHECK_A"
row "(b') lz4 -d | partclone.restore" "$T_RB" "" "$CHECK_B"
echo
printf 'ratios ours / partclone+lz4: backup time %s   restore time %s   image size %s\n' \
    "$(ratio "$T_A" "$T_B")" "$(ratio "$T_RA" "$T_RB")" "$(ratio "$SET_BYTES" "$PC_BYTES")"
printf 'backup time / read limit: ZT32 %s   partclone+lz4 %s\n' "$(ratio "$T_A" "$T_C")" "$(ratio "$T_B" "$T_C")"

[ "$FAILED" -eq 0 ] || { echo "some runs or checks failed (see above)"; exit 1; }
exit 0
