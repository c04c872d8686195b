#!/bin/sh
# A used-clusters backup by the real ZT32: a FAT16 partition on a disk full of
# random bytes, attached as a loop device (so the run can lock the partition
# and read its cluster map), is backed up with INTELLICOPY=2. The free
# clusters' random bytes must not go into the set (it stays far smaller than
# the random data), and the set restored onto a blank disk gives a file
# system that fsck.fat finds clean with the file unchanged.
# Needs root, losetup and partx; skipped (77) where loop devices cannot be
# made.
# Usage: engine_cluster_scan_test.sh <ZT32>
set -u
. "$(dirname "$0")/engine_lib.sh"
need_engine "$1"
need_tools sfdisk mkfs.fat mcopy fsck.fat losetup partx cmp
need_root
make_work cluster
RUN_TIMEOUT=300

SRC="$WORK/src.img"
head -c 33554432 /dev/urandom >"$SRC"
printf 'label: dos\nstart=2048, size=60000, type=6\n' | sfdisk -q "$SRC" >/dev/null 2>&1 || { echo "sfdisk failed"; exit 1; }
make_fat "$SRC" 2048 30000 -F 16
seq 1 100000 >"$WORK/numbers.txt"
put_files "$SRC" 2048 numbers.txt

attach_loop "$SRC"

BLANK="$WORK/blank.img"
truncate -s 32M "$BLANK"
run() {  # run DISKS TASKS SOURCE TARGET
    write_job "$(job_text "$2" "$3" "$4")"
    engine_run "$1" -LGE -debugRV -ImgF "$WORK/set/disk.000" -HDFunctions "$WORK/job.job"
}

run "$LOOP:$BLANK" 'COPY=1\nINTELLICOPY=2' 0x80 0xA0
[ "$RC" -eq 0 ] || { fail "used-clusters backup: exit code $RC"; tail -15 "$OUT"; }
grep -q "Locked volume" "$OUT" || fail "the partition was not locked"
set_bytes=$(du -cb "$WORK/set" | tail -1 | cut -f1)
# 30 MiB of random free space would not pack; the used clusters, the table
# sector area and the sectors behind the partition are about 3 MiB.
[ "$set_bytes" -lt 8000000 ] || fail "the set holds $set_bytes bytes: free clusters were copied"
detach_loop

run "$SRC:$BLANK" 'COPY=1' 0xA0 0x81
[ "$RC" -eq 0 ] || { fail "restore: exit code $RC"; tail -15 "$OUT"; }
dd if="$BLANK" of="$WORK/part.img" bs=512 skip=2048 count=60000 2>/dev/null
fsck.fat -n "$WORK/part.img" >/dev/null 2>&1 || fail "fsck.fat finds the restored file system damaged"
mcopy -n -i "$WORK/part.img" ::numbers.txt "$WORK/numbers.back" 2>/dev/null
cmp -s "$WORK/numbers.txt" "$WORK/numbers.back" || fail "the restored file differs"

finish "all passed ($set_bytes bytes in the set)"
