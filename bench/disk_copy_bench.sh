#!/bin/sh
# End-to-end disk copy benchmark.
#
# Builds a 2 GiB sparse disk-image file (MBR, one FAT32 partition filling it)
# about half full of mixed files in four roughly equal parts: text (seq output
# and base64), program binaries (copies of /usr/bin files), runs of zeros and
# random data. Then it times, side by side in one run:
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
PATH=$PATH:/sbin:/usr/sbin
LC_ALL=C
export LC_ALL

ENGINE=${1:-}
PARENT=${2:-/var/tmp}
KEEP=${KEEP:-0}
if [ -z "$ENGINE" ] || [ ! -x "$ENGINE" ]; then
    echo "usage: $0 <ZT32> [work-folder]   (no executable engine at '${ENGINE}')" >&2
    exit 2
fi
case $ENGINE in /*) ;; *) ENGINE=$(pwd)/$ENGINE ;; esac
for tool in sfdisk mkfs.fat mcopy lz4 dd cmp du df awk seq base64 truncate stat; do
    command -v "$tool" >/dev/null 2>&1 || { echo "$tool is not installed" >&2; exit 2; }
done
mkdir -p "$PARENT" || { echo "cannot make the work folder '$PARENT'" >&2; exit 2; }

# A real disk, not memory: tmpfs would measure the RAM, and 5 GiB of it.
fstype=$(stat -f -c %T "$PARENT" 2>/dev/null || echo unknown)
case $fstype in
    tmpfs | ramfs)
        echo "'$PARENT' is on $fstype; give a work folder on a real disk" >&2
        exit 2
        ;;
esac
need_kib=$((5 * 1024 * 1024))
[ "$KEEP" = 1 ] && need_kib=$((7 * 1024 * 1024))
free_kib=$(df -Pk "$PARENT" | awk 'NR == 2 { print $4 }')
if [ -z "$free_kib" ] || [ "$free_kib" -lt "$need_kib" ]; then
    echo "not enough free space in '$PARENT': ${free_kib:-?} KiB free, $need_kib KiB needed" >&2
    exit 2
fi

WORK=$(mktemp -d "$PARENT/zt-bench.XXXXXX") || { echo "mktemp failed in '$PARENT'" >&2; exit 2; }
BLOCK="/zt-bench-$$"
cleanup() {
    rm -f "/dev/shm$BLOCK"
    if [ "$KEEP" = 1 ]; then
        echo "kept: $WORK"
    else
        rm -rf "$WORK"
    fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

DISK_SIZE=$((2 * 1024 * 1024 * 1024))
SECTORS=$((DISK_SIZE / 512))
PART_START=2048
PART_SECTORS=$((SECTORS - PART_START))
DISK="$WORK/disk.img"
BLANK_A="$WORK/restored-zt.img"
BLANK_B="$WORK/restored-lz4.img"
SET_DIR="$WORK/img"
LZ4_FILE="$WORK/disk.img.lz4"
HOME_DIR="$WORK/home"
STAGE="$WORK/stage"
FAILED=0

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
say() { printf '%s\n' "$*"; }

# --- The disk ---------------------------------------------------------------
say "building the ${DISK_SIZE}-byte disk image in $WORK ..."
truncate -s "$DISK_SIZE" "$DISK" || exit 1
printf 'label: dos\nstart=%s, size=%s, type=c, bootable\n' "$PART_START" "$PART_SECTORS" |
    sfdisk -q "$DISK" >/dev/null 2>&1 || { echo "sfdisk failed" >&2; exit 1; }
# mkfs.fat counts 1 KiB blocks.
mkfs.fat -F 32 -n ZTBENCH --offset "$PART_START" "$DISK" $((PART_SECTORS / 2)) >/dev/null 2>&1 ||
    { echo "mkfs.fat failed" >&2; exit 1; }
FS="$DISK@@$((PART_START * 512))"

# The four parts, each about a quarter of half the file system.
PART_BYTES=$((DISK_SIZE / 8))
CHUNK=$((16 * 1024 * 1024))
PIECES=$((PART_BYTES / CHUNK))
mkdir -p "$STAGE" "$HOME_DIR" "$SET_DIR" || exit 1

# put DIR: the staged files into ::DIR, then the stage emptied.
put() {
    mmd -i "$FS" "::$1" 2>/dev/null
    mcopy -i "$FS" "$STAGE"/* "::$1/" || { echo "mcopy into ::$1 failed" >&2; exit 1; }
    rm -f "$STAGE"/*
}

# Text: numbers from seq, and base64 of program files (seen as text, less
# repetitive), half each.
i=0
while [ "$i" -lt "$PIECES" ]; do
    if [ $((i % 2)) -eq 0 ]; then
        seq "$((i * 3000000 + 1))" "$((i * 3000000 + 3000000))" | head -c "$CHUNK" >"$STAGE/numbers$i.txt"
    else
        find /usr/bin -type f -size +100k 2>/dev/null | sort | xargs cat 2>/dev/null |
            tail -c +$((i * 12 * 1024 * 1024 + 1)) | base64 | head -c "$CHUNK" >"$STAGE/encoded$i.txt"
    fi
    i=$((i + 1))
done
put text
# Binaries: copies of /usr/bin files, largest first, until the part is full.
total=0
n=0
for entry in $(find /usr/bin -type f -size +100k -printf '%s:%p\n' 2>/dev/null | sort -t: -k1,1rn); do
    [ "$total" -ge "$PART_BYTES" ] && break
    size=${entry%%:*}
    f=${entry#*:}
    [ $((total + size)) -gt $((PART_BYTES + CHUNK)) ] && continue
    cp "$f" "$STAGE/prog$n.bin" 2>/dev/null || continue
    total=$((total + size))
    n=$((n + 1))
done
[ "$n" -gt 0 ] || { echo "no program files found under /usr/bin" >&2; exit 1; }
put bin
say "  binaries: $n files, $total bytes"
# Runs of zeros.
i=0
while [ "$i" -lt "$PIECES" ]; do
    head -c "$CHUNK" /dev/zero >"$STAGE/zeros$i.bin"
    i=$((i + 1))
done
put zeros
# Random data.
i=0
while [ "$i" -lt "$PIECES" ]; do
    head -c "$CHUNK" /dev/urandom >"$STAGE/random$i.bin"
    i=$((i + 1))
done
put random
rmdir "$STAGE"
say "  file system filled; disk blocks in use: $(du -B1 "$DISK" | cut -f1) bytes"

# --- The runs ---------------------------------------------------------------
warm() { cat "$@" >/dev/null; }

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
rate() { [ -n "$1" ] && awk -v t="$1" -v s="$DISK_SIZE" 'BEGIN { if (t > 0) printf "%.1f", s / 1e6 / t; else print "-" }' || echo "-"; }
ratio() { [ -n "$1" ] && [ -n "$2" ] && awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }' || echo "-"; }
row() { printf '%-34s %10s %10s %16s %9s\n' "$1" "${2:--}" "$(rate "$2")" "${3:--}" "$4"; }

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
