#!/bin/sh
# The real ZT32 runs the disk functions headless from job files on disk-image
# files given in ZT_DISKS: a whole-disk copy (cmp finds the target identical
# over the source's size, sfdisk and fsck.fat read it as the source), a copy
# into an image set and back onto a blank disk, a compare that finds nothing
# on identical disks and result 2 (exit 21, "HD-Compare") after one changed
# sector, the refusal of a copy onto its own source, and a copy whose target
# file system fills up, which must fail in the exit code and the result file.
# A second process samples the status block during a copy.
# Usage: engine_copy_test.sh <ZT32>
set -u
. "$(dirname "$0")/engine_lib.sh"
need_engine "$1"
need_tools sfdisk mkfs.fat mcopy fsck.fat cmp od
make_work copy
RUN_TIMEOUT=300
SHOW_LINES=20

# The source: 48 MiB, one FAT32 partition with files of every kind.
SRC="$WORK/src.img"
new_disk "$SRC" 48M 'label: dos\nstart=2048, size=90000, type=c, bootable'
make_fat "$SRC" 2048 45000 -F 32 -n ZTCOPY
head -c 3000000 /dev/urandom >"$WORK/random.bin"
seq 1 200000 >"$WORK/numbers.txt"
head -c 2000000 /dev/zero >"$WORK/zeros.bin"
put_files "$SRC" 2048 random.bin numbers.txt zeros.bin
SECTORS=$(( $(stat -c %s "$SRC") / 512 ))

# run JOBTEXT ARGS...: the job run on the images of $DISKS; $RC, $OUT and
# $READY (the result file's ERRORLEVEL line).
run() { run_job "$DISKS" "$@"; }
same_over_source() {  # same_over_source FILE: cmp over the source's size
    cmp -n "$(stat -c %s "$SRC")" "$SRC" "$1" >/dev/null 2>&1
}

# 1. Whole-disk copy onto a blank disk of the same size, with compare.
DST="$WORK/dst.img"
truncate -s 48M "$DST"
DISKS="$SRC:$DST"
run "$(job_text 'COPY=1\nCOMPARE=1' 0x80 0x81)"
[ "$RC" -eq 0 ] || { fail "copy+compare: exit code $RC, expected 0"; show; }
[ "$READY" = "ERRORLEVEL=0x0" ] || fail "copy+compare: result file says '$READY'"
grep -qF "/HD... HD- copy  -compare succesfully done" "$OUT" || fail "copy+compare: no success line"
same_over_source "$DST" || fail "copy: the target differs from the source"
sfdisk -d "$DST" 2>/dev/null | grep -q 'start= *2048, size= *90000, type=c, bootable' ||
    fail "copy: sfdisk does not find the copied partition"
dd if="$DST" of="$WORK/part.img" bs=512 skip=2048 count=90000 2>/dev/null
fsck.fat -n "$WORK/part.img" >/dev/null 2>&1 || fail "copy: fsck.fat finds the copied file system damaged"
mcopy -n -i "$WORK/part.img" ::random.bin "$WORK/random.back" 2>/dev/null
cmp -s "$WORK/random.bin" "$WORK/random.back" || fail "copy: a file of the copy differs"

# 1b. A second process samples the status block during a copy: in the
# records of a running operation (value 3, u32 5 of the payload behind the
# u32 header, not 0) the percentage (value 6, u32 8) only rises and reaches
# 100.
truncate -s 0 "$DST"; truncate -s 48M "$DST"
write_job "$(job_text 'COPY=1' 0x80 0x81)"
rm -f "/dev/shm$BLOCK"
(cd "$WORK" && ZT_DISKS="$SRC:$DST" ZT_HOME="$HOME_DIR" ZT_STATUS_BLOCK="$BLOCK" DISPLAY='' \
    timeout 300 "$ENGINE" -LGE -HDFunctions "$WORK/job.job" </dev/null >"$OUT" 2>&1) &
ENGINE_PID=$!
: >"$WORK/percent"
while kill -0 "$ENGINE_PID" 2>/dev/null; do
    # kind, value 3 and value 6 of one read of the payload
    set -- $(od -An -tu4 -j4 -N36 "/dev/shm$BLOCK" 2>/dev/null)
    [ "${1:-}" = "5" ] && [ "${6:-0}" != "0" ] && echo "$9" >>"$WORK/percent"
done
wait "$ENGINE_PID"; RC=$?
[ "$RC" -eq 0 ] || { fail "sampled copy: exit code $RC"; show; }
uniq "$WORK/percent" | grep -v '^$' >"$WORK/percent.seen"
awk 'BEGIN { last = -1; ok = 1 } { if ($1 < last) ok = 0; last = $1 }
     END { exit !(ok && last == 100 && NR >= 1) }' "$WORK/percent.seen" ||
    fail "the status block did not rise to 100 % during the copy: $(tr '\n' ' ' <"$WORK/percent.seen")"

# 2. Compare after one changed sector: result 2, exit 21, "HD-Compare".
printf 'X' | dd of="$DST" bs=1 seek=$((5000 * 512 + 17)) conv=notrunc 2>/dev/null
run "$(job_text 'COMPARE=1' 0x80 0x81)"
[ "$RC" -eq 21 ] || { fail "compare of a changed disk: exit code $RC, expected 21"; show; }
grep -q "HD-Compare" "$OUT" || fail "compare of a changed disk: no 'HD-Compare' text"
[ "$READY" != "ERRORLEVEL=0x0" ] || fail "compare of a changed disk: result file says success"

# 3. A copy onto its own source is refused before anything is written.
cp "$SRC" "$WORK/src.before"
DISKS="$SRC:$DST"
for tasks in 'COPY=1' 'COMPARE=1'; do
    run "$(job_text "$tasks" 0x80 0x80)"
    [ "$RC" -eq 21 ] || { fail "$tasks onto its source: exit code $RC, expected 21"; show; }
    grep -q "identical" "$OUT" || fail "$tasks onto its source: no refusal text"
done
cmp -s "$SRC" "$WORK/src.before" || fail "the refused copy changed the source"

# 4. Into an image set and back onto a blank disk.
BLANK="$WORK/blank.img"
truncate -s 48M "$BLANK"
mkdir -p "$WORK/images"
DISKS="$SRC:$BLANK"
run "$(job_text 'COPY=1' 0x80 0xA0)" -ImgF "$WORK/images/disk.000"
[ "$RC" -eq 0 ] || { fail "backup into an image set: exit code $RC, expected 0"; show; }
[ -f "$WORK/images/disk.000" ] || fail "backup: no first volume"
tail -c 12 "$WORK/images/disk.000" | od -An -tx1 | tr -d ' \n' | grep -qx '010101010101010101010101' ||
    fail "backup: the set does not end in its end record"
image_bytes=$(du -cb "$WORK/images" | tail -1 | cut -f1)
run "$(job_text 'COPY=1' 0xA0 0x81)" -ImgF "$WORK/images/disk.000"
[ "$RC" -eq 0 ] || { fail "restore from the image set: exit code $RC, expected 0"; show; }
same_over_source "$BLANK" || fail "restore: the disk differs from the source"
echo "image set: $image_bytes bytes for $SECTORS sectors"

# 5. A target file system that fills up during the copy: the run fails.
if [ "$(id -u)" -eq 0 ] && mkdir -p "$WORK/small" && mount -t tmpfs -o size=4M tmpfs "$WORK/small" 2>/dev/null; then
    MOUNTED="$WORK/small"
    truncate -s 48M "$WORK/small/full.img"
    DISKS="$SRC:$WORK/small/full.img"
    run "$(job_text 'COPY=1' 0x80 0x81)"
    [ "$RC" -ne 0 ] || { fail "copy onto a full file system: exit code 0"; show; }
    [ "$READY" != "ERRORLEVEL=0x0" ] || fail "copy onto a full file system: result file says success"
    umount "$WORK/small" && MOUNTED=""
else
    echo "skipped: the full-target case needs root to mount a small tmpfs"
fi

finish "all passed"
