#!/bin/sh
# After the real ZT32 writes a new partition table onto a block device, the
# kernel knows it without any help: a disk with two partitions is copied
# onto a loop device whose disk held one, and afterwards the loop device's
# partition nodes have the new places and sizes (no partprobe, partx or
# blockdev --rereadpt by this test). The run asks for no restart and starts
# no power command (ZT_POWER_CMD is a recorder). Done with the loop device
# as the target, and with the image file under it as the target.
# Needs root and losetup; skipped (77) where loop devices cannot be made.
# Usage: engine_kernel_reread_test.sh <ZT32>
set -u
ENGINE=$1
[ -x "$ENGINE" ] || { echo "no engine at '$ENGINE'"; exit 1; }
PATH=$PATH:/sbin:/usr/sbin
for tool in sfdisk losetup blockdev partx cmp; do
    command -v "$tool" >/dev/null 2>&1 || { echo "$tool is not installed"; exit 77; }
done
[ "$(id -u)" -eq 0 ] || { echo "skipped: loop devices need root"; exit 77; }
WORK=$(mktemp -d)
BLOCK="/zt-reread-test-$$"
LOOP=""
cleanup() {
    [ -n "$LOOP" ] && losetup -d "$LOOP" 2>/dev/null
    rm -rf "$WORK"
    rm -f "/dev/shm$BLOCK"
}
trap cleanup EXIT
FAILURES=0
fail() { echo "FAIL: $1"; FAILURES=$((FAILURES + 1)); }

# The source: 64 MiB, two partitions.
SRC="$WORK/src.img"
truncate -s 64M "$SRC"
printf 'label: dos\nstart=2048, size=40000, type=83\nstart=43008, size=60000, type=c\n' |
    sfdisk -q "$SRC" >/dev/null 2>&1 || { echo "sfdisk failed"; exit 1; }

RECORDER="$WORK/power.sh"
POWER_LOG="$WORK/power.log"
printf '#!/bin/sh\necho "$@" >> "%s"\n' "$POWER_LOG" >"$RECORDER"
chmod 755 "$RECORDER"
HOME_DIR="$WORK/home"
mkdir -p "$HOME_DIR"

# attach: a fresh 64 MiB target file with one partition on a loop device,
# the partition known to the kernel ($LOOP, $NAME).
attach() {
    [ -n "$LOOP" ] && losetup -d "$LOOP" 2>/dev/null
    LOOP=""
    TGT="$WORK/tgt.img"
    rm -f "$TGT"
    truncate -s 64M "$TGT"
    printf 'label: dos\nstart=2048, size=100000, type=83\n' | sfdisk -q "$TGT" >/dev/null 2>&1 ||
        { echo "sfdisk failed"; exit 1; }
    LOOP=$(losetup -f --show -P "$TGT" 2>/dev/null) || { LOOP=""; echo "skipped: no loop device"; exit 77; }
    NAME=${LOOP#/dev/}
    # A kernel that does not read the table by itself is given the old
    # partition, so that the run starts from a layout the kernel knows.
    [ -b "${LOOP}p1" ] || partx -a "$LOOP" >/dev/null 2>&1
    [ -b "${LOOP}p1" ] || { echo "skipped: the loop device shows no partition"; exit 77; }
    [ "$(blockdev --getsz "${LOOP}p1")" -eq 100000 ] || { echo "the old partition is not as made"; exit 1; }
}

# run: the whole disk SRC copied by a job onto $TARGET_DRIVE (the loop
# device or the file under it).
run() {
    printf '[HDTASKFLAGS]\r\nCOPY=1\r\nNOUSERINPUT=1\r\n[SOURCEHD]\r\nDRIVE=0x80\r\n[DESTHD1]\r\nDRIVE=0x81\r\nPARTLOC=0x80\r\n' \
        >"$WORK/job.job"
    rm -f "$POWER_LOG" "$WORK/@LOGFILE.ZT@"
    (cd "$WORK" && ZT_DISKS="$SRC:$TARGET_DRIVE" ZT_HOME="$HOME_DIR" ZT_STATUS_BLOCK="$BLOCK" ZT_POWER_CMD="$RECORDER" \
        DISPLAY='' timeout 120 "$ENGINE" -LGE -debugRV -HDFunctions "$WORK/job.job" </dev/null >"$WORK/out" 2>&1)
    RC=$?
    tr -d '\r' <"$WORK/@LOGFILE.ZT@" >>"$WORK/out" 2>/dev/null
}
show() { sed 's/^/    /' "$WORK/out" | tail -20; }

# check WHAT: the kernel's view of the loop device is the new table.
check() {
    [ "$RC" -eq 0 ] || { fail "$1: exit code $RC"; show; }
    cmp -s -n 512 "$SRC" "$LOOP" || fail "$1: the target's sector 0 is not the source's"
    if [ -b "${LOOP}p2" ]; then
        [ "$(blockdev --getsz "${LOOP}p2")" -eq 60000 ] || fail "$1: ${LOOP}p2 has $(blockdev --getsz "${LOOP}p2") sectors"
        [ "$(cat "/sys/block/$NAME/${NAME}p2/start")" -eq 43008 ] || fail "$1: ${LOOP}p2 does not start at 43008"
    else
        fail "$1: no ${LOOP}p2 after the run"
    fi
    [ -b "${LOOP}p1" ] && [ "$(blockdev --getsz "${LOOP}p1")" -eq 40000 ] ||
        fail "$1: ${LOOP}p1 does not have the new size"
    [ ! -e "$POWER_LOG" ] || fail "$1: the power command was started: $(cat "$POWER_LOG")"
    ! grep -q "restart was NOT done\|power-off was NOT done" "$WORK/out" ||
        fail "$1: the run says a restart or power-off is still needed"
}

# 1. The loop device itself is the target.
attach
TARGET_DRIVE=$LOOP
run
check "re-read"

# 2. The target named by its image file, with the loop device over it: the
# loop device is told about the table written through the file.
attach
TARGET_DRIVE=$TGT
run
check "image file under a loop device"

[ "$FAILURES" -eq 0 ] || { echo "$FAILURES failed"; exit 1; }
echo "all passed"
