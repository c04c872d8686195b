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
ENGINE=$1
[ -x "$ENGINE" ] || { echo "no engine at '$ENGINE'"; exit 1; }
PATH=$PATH:/sbin:/usr/sbin
for tool in sfdisk mkfs.fat mcopy fsck.fat losetup partx cmp; do
    command -v "$tool" >/dev/null 2>&1 || { echo "$tool is not installed"; exit 77; }
done
[ "$(id -u)" -eq 0 ] || { echo "skipped: loop devices need root"; exit 77; }
WORK=$(mktemp -d)
BLOCK="/zt-cluster-test-$$"
LOOP=""
cleanup() {
    [ -n "$LOOP" ] && losetup -d "$LOOP" 2>/dev/null
    rm -rf "$WORK"
    rm -f "/dev/shm$BLOCK"
}
trap cleanup EXIT
FAILURES=0
fail() { echo "FAIL: $1"; FAILURES=$((FAILURES + 1)); }

SRC="$WORK/src.img"
head -c 33554432 /dev/urandom >"$SRC"
printf 'label: dos\nstart=2048, size=60000, type=6\n' | sfdisk -q "$SRC" >/dev/null 2>&1 || { echo "sfdisk failed"; exit 1; }
mkfs.fat -F 16 --offset 2048 "$SRC" 30000 >/dev/null 2>&1 || { echo "mkfs.fat failed"; exit 1; }
seq 1 100000 >"$WORK/numbers.txt"
mcopy -i "$SRC@@1048576" "$WORK/numbers.txt" ::numbers.txt || { echo "mcopy failed"; exit 1; }

LOOP=$(losetup -f --show -P "$SRC" 2>/dev/null) || { LOOP=""; echo "skipped: no loop device"; exit 77; }
[ -b "${LOOP}p1" ] || partx -a "$LOOP" >/dev/null 2>&1
[ -b "${LOOP}p1" ] || { echo "skipped: the loop device shows no partition"; exit 77; }

BLANK="$WORK/blank.img"
truncate -s 32M "$BLANK"
HOME_DIR="$WORK/home"
mkdir -p "$HOME_DIR"
run() {  # run DISKS TASKS SOURCE TARGET
    printf '[HDTASKFLAGS]\r\n%b\r\nNOUSERINPUT=1\r\n[SOURCEHD]\r\nDRIVE=%s\r\n[DESTHD1]\r\nDRIVE=%s\r\n' "$2" "$3" "$4" \
        >"$WORK/job.job"
    rm -f "$WORK/@LOGFILE.ZT@"
    (cd "$WORK" && ZT_DISKS="$1" ZT_HOME="$HOME_DIR" ZT_STATUS_BLOCK="$BLOCK" DISPLAY='' \
        timeout 300 "$ENGINE" -LGE -debugRV -ImgF "$WORK/set/disk.000" -HDFunctions "$WORK/job.job" \
        </dev/null >"$WORK/out" 2>&1)
    RC=$?
    tr -d '\r' <"$WORK/@LOGFILE.ZT@" >>"$WORK/out" 2>/dev/null
}

run "$LOOP:$BLANK" 'COPY=1\r\nINTELLICOPY=2' 0x80 0xA0
[ "$RC" -eq 0 ] || { fail "used-clusters backup: exit code $RC"; tail -15 "$WORK/out"; }
grep -q "Locked volume" "$WORK/out" || fail "the partition was not locked"
set_bytes=$(du -cb "$WORK/set" | tail -1 | cut -f1)
# 30 MiB of random free space would not pack; the used clusters, the table
# sector area and the sectors behind the partition are about 3 MiB.
[ "$set_bytes" -lt 8000000 ] || fail "the set holds $set_bytes bytes: free clusters were copied"
losetup -d "$LOOP" && LOOP=""

run "$SRC:$BLANK" 'COPY=1' 0xA0 0x81
[ "$RC" -eq 0 ] || { fail "restore: exit code $RC"; tail -15 "$WORK/out"; }
dd if="$BLANK" of="$WORK/part.img" bs=512 skip=2048 count=60000 2>/dev/null
fsck.fat -n "$WORK/part.img" >/dev/null 2>&1 || fail "fsck.fat finds the restored file system damaged"
mcopy -n -i "$WORK/part.img" ::numbers.txt "$WORK/numbers.back" 2>/dev/null
cmp -s "$WORK/numbers.txt" "$WORK/numbers.back" || fail "the restored file differs"

[ "$FAILURES" -eq 0 ] || { echo "$FAILURES failed"; exit 1; }
echo "all passed ($set_bytes bytes in the set)"
