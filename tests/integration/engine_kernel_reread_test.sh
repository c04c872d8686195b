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
. "$(dirname "$0")/engine_lib.sh"
need_engine "$1"
need_tools sfdisk losetup blockdev partx cmp
need_root
make_work reread
SHOW_LINES=20

# The source: 64 MiB, two partitions.
SRC="$WORK/src.img"
new_disk "$SRC" 64M 'label: dos\nstart=2048, size=40000, type=83\nstart=43008, size=60000, type=c'

RECORDER="$WORK/power.sh"
POWER_LOG="$WORK/power.log"
printf '#!/bin/sh\necho "$@" >> "%s"\n' "$POWER_LOG" >"$RECORDER"
chmod 755 "$RECORDER"

# attach: a fresh 64 MiB target file with one partition on a loop device,
# the partition known to the kernel ($LOOP, $NAME). A kernel that does not
# read the table by itself is given the old partition, so that the run
# starts from a layout the kernel knows.
attach() {
    detach_loop
    TGT="$WORK/tgt.img"
    new_disk "$TGT" 64M 'label: dos\nstart=2048, size=100000, type=83'
    attach_loop "$TGT"
    NAME=${LOOP#/dev/}
    [ "$(blockdev --getsz "${LOOP}p1")" -eq 100000 ] || { echo "the old partition is not as made"; exit 1; }
}

# run: the whole disk SRC copied by a job onto $TARGET_DRIVE (the loop
# device or the file under it).
run() {
    rm -f "$POWER_LOG"
    write_job "$(job_text COPY=1 0x80 0x81 PARTLOC=0x80)"
    engine_run "$SRC:$TARGET_DRIVE" ZT_POWER_CMD="$RECORDER" -LGE -debugRV -HDFunctions "$WORK/job.job"
}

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
    ! grep -q "restart was NOT done\|power-off was NOT done" "$OUT" ||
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

finish "all passed"
