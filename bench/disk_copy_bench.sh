#!/bin/sh
# End-to-end disk copy benchmark.
#
# Builds a 2 GiB sparse disk-image file (MBR, one FAT32 partition filling it)
# about half full of mixed files in four roughly equal parts: text (seq output
# and base64), program binaries (copies of /usr/bin files), runs of zeros and
# random data (bench_fixture.sh, shared with partclone_bench.sh). Then it
# times, side by side in one run:
#   (a)  ZT32 copying the disk into an image set (job: COPY, 0x80 -> 0xA0)
#   (b)  dd bs=1M of the disk piped into lz4 -1, then sync of the file
#   (c)  cat of the disk to /dev/null (the read limit)
# and the restore of each onto a blank 2 GiB sparse file:
#   (a') ZT32 from the image set onto the blank disk (job: COPY, 0xA0 -> 0x81)
#   (b') lz4 -d piped into dd conv=notrunc,fsync
# ZT32 makes what it writes durable before it ends, so (b) and (b') do too.
# Its times include the two seconds the finished progress stays shown.
# Each restored disk is compared with the original by cmp.
#
# Every source is read once with cat before it is timed, so all runs start
# from the page cache alike; nothing is dropped from the cache (that needs
# root). Each run is timed once, wall clock, from date +%s.%N.
#
# Usage:   bench/disk_copy_bench.sh <ZT32> [work-folder]
# Example: bench/disk_copy_bench.sh /work/build/engine/ZT32
#          KEEP=1 bench/disk_copy_bench.sh ./ZT32 /var/tmp
# The files go into a new folder made under work-folder (default /var/tmp),
# which must be on a real disk (not tmpfs) with about 5 GiB free (7 GiB with
# KEEP=1). The folder is removed at the end unless KEEP=1.
# Exit code: 0 when every run worked and both restores are identical, else 1.
set -u
BENCH_DIR=$(cd "$(dirname "$0")" && pwd)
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
bench_need_tools sfdisk mkfs.fat mcopy lz4 dd cmp du df awk seq base64 truncate stat
need_kib=$((5 * 1024 * 1024))
[ "$KEEP" = 1 ] && need_kib=$((7 * 1024 * 1024))
bench_check_folder "$PARENT" "$need_kib"

bench_make_work "$PARENT" bench

DISK="$WORK/disk.img"
BLANK_A="$WORK/restored-zt.img"
BLANK_B="$WORK/restored-lz4.img"
SET_DIR="$WORK/img"
LZ4_FILE="$WORK/disk.img.lz4"
HOME_DIR="$WORK/home"
FAILED=0

# --- The disk ---------------------------------------------------------------
mkdir -p "$HOME_DIR" "$SET_DIR" || exit 1
bench_build_fixture "$DISK" "$WORK/stage"

# --- The runs ---------------------------------------------------------------
# zt LABEL SOURCE TARGET DISKS: ZT32 headless with a COPY job on the image set;
# sets ZT_TIME and ZT_RC, the console text in $WORK/LABEL.out.
zt() {
    printf '[HDTASKFLAGS]\r\nCOPY=1\r\nNOUSERINPUT=1\r\n[SOURCEHD]\r\nDRIVE=%s\r\n[DESTHD1]\r\nDRIVE=%s\r\n' \
        "$2" "$3" >"$WORK/$1.job"
    t0=$(now)
    (cd "$WORK" && ZT_DISKS="$4" ZT_HOME="$HOME_DIR" ZT_STATUS_BLOCK="$BLOCK" DISPLAY='' \
        "$ENGINE" -LGE -ImgF "$SET_DIR/disk.000" -HDFunctions "$WORK/$1.job" </dev/null >"$WORK/$1.out" 2>&1)
    ZT_RC=$?
    t1=$(now)
    ZT_TIME=$(elapsed "$t0" "$t1")
    if [ "$ZT_RC" -ne 0 ]; then
        say "FAILED: ZT32 $1 ended with exit code $ZT_RC; its last lines:"
        tail -15 "$WORK/$1.out" | tr -d '\r' | sed 's/^/    /'
        FAILED=1
    fi
}

# same LABEL FILE: cmp of a restored disk with the original, said loudly;
# SAME is yes or NO.
same() {
    if cmp "$DISK" "$2" >"$WORK/cmp.out" 2>&1; then
        say "  $1: the restored disk is identical to the original"
        SAME=yes
    else
        say "!!!!!!!! $1: THE RESTORED DISK DIFFERS FROM THE ORIGINAL !!!!!!!!"
        sed 's/^/    /' "$WORK/cmp.out"
        FAILED=1
        SAME=NO
    fi
}

T_A=""; T_B=""; T_C=""; T_RA=""; T_RB=""; SAME_A="-"; SAME_B="-"

say "(a) ZT32 disk -> image set ..."
truncate -s "$DISK_SIZE" "$BLANK_A" || exit 1
warm "$DISK"
zt backup 0x80 0xA0 "$DISK:$BLANK_A"
if [ "$ZT_RC" -eq 0 ]; then
    if [ -s "$SET_DIR/disk.000" ]; then
        T_A=$ZT_TIME
    else
        say "FAILED: ZT32 backup ended with exit code 0 but wrote no $SET_DIR/disk.000"
        FAILED=1
    fi
fi

say "(b) dd | lz4 -1 ..."
warm "$DISK"
t0=$(now)
# ZT32 makes its image set durable (fdatasync) before it reports it
# finished; the comparison does the same with sync of the file.
dd if="$DISK" bs=1M status=none | lz4 -1 -q >"$LZ4_FILE" && sync "$LZ4_FILE"
rc=$?
t1=$(now)
if [ "$rc" -eq 0 ]; then T_B=$(elapsed "$t0" "$t1"); else say "FAILED: dd | lz4 ended with $rc"; FAILED=1; fi

say "(c) cat > /dev/null ..."
warm "$DISK"
t0=$(now)
cat "$DISK" >/dev/null
rc=$?
t1=$(now)
if [ "$rc" -eq 0 ]; then T_C=$(elapsed "$t0" "$t1"); else say "FAILED: cat ended with $rc"; FAILED=1; fi

# The set's size: the bytes of its volume files (not the folder's own entry).
SET_FILES=$(find "$SET_DIR" -type f | wc -l)
SET_BYTES=$(find "$SET_DIR" -type f -exec du -cb {} + | awk 'END { print ($1 == "" ? 0 : $1) }')
[ -n "$T_A" ] && say "  image set: $SET_FILES file(s), $SET_BYTES bytes"
LZ4_BYTES=$(du -b "$LZ4_FILE" 2>/dev/null | cut -f1)

if [ -n "$T_A" ]; then
    say "(a') ZT32 image set -> blank disk ..."
    warm "$SET_DIR"/*
    zt restore 0xA0 0x81 "$DISK:$BLANK_A"
    if [ "$ZT_RC" -eq 0 ]; then
        T_RA=$ZT_TIME
        same "ZT32 restore" "$BLANK_A"
        SAME_A=$SAME
    fi
else
    say "(a') skipped: there is no image set"
fi
[ "$KEEP" = 1 ] || rm -f "$BLANK_A"

if [ -n "$T_B" ]; then
    say "(b') lz4 -d | dd ..."
    truncate -s "$DISK_SIZE" "$BLANK_B" || exit 1
    warm "$LZ4_FILE"
    t0=$(now)
    lz4 -d -q -c "$LZ4_FILE" | dd of="$BLANK_B" bs=1M conv=notrunc,fsync status=none
    rc=$?
    t1=$(now)
    if [ "$rc" -eq 0 ]; then
        T_RB=$(elapsed "$t0" "$t1")
        same "lz4 restore" "$BLANK_B"
        SAME_B=$SAME
    else
        say "FAILED: lz4 -d | dd ended with $rc"
        FAILED=1
    fi
    [ "$KEEP" = 1 ] || rm -f "$BLANK_B"
else
    say "(b') skipped: there is no .lz4 file"
fi

# --- The table --------------------------------------------------------------
row() { printf '%-34s %10s %10s %16s %9s\n' "$1" "${2:--}" "$(rate "$2" "$DISK_SIZE")" "${3:--}" "$4"; }

echo
printf 'disk: %s bytes (MB/s = 10^6 bytes per second over the whole disk)\n' "$DISK_SIZE"
printf '%-34s %10s %10s %16s %9s\n' "run" "seconds" "MB/s" "image bytes" "cmp"
row "(a)  ZT32 disk -> image set" "$T_A" "$SET_BYTES" ""
row "(b)  dd bs=1M | lz4 -1" "$T_B" "$LZ4_BYTES" ""
row "(c)  cat > /dev/null" "$T_C" "" ""
row "(a') ZT32 image set -> disk" "$T_RA" "" "$SAME_A"
row "(b') lz4 -d | dd" "$T_RB" "" "$SAME_B"
echo
printf 'ratios: (a)/(b) = %s   (a)/(c) = %s   (a'"'"')/(b'"'"') = %s\n' \
    "$(ratio "$T_A" "$T_B")" "$(ratio "$T_A" "$T_C")" "$(ratio "$T_RA" "$T_RB")"
printf 'image size / disk: set %s   lz4 %s\n' \
    "$(ratio "$SET_BYTES" "$DISK_SIZE")" "$(ratio "$LZ4_BYTES" "$DISK_SIZE")"

[ "$FAILED" -eq 0 ] || { echo "some runs failed (see above)"; exit 1; }
exit 0
