#!/bin/sh
# The real ZT32 clones a disk through an image set onto a larger disk (the
# easy clone of a restore), from job files on disk-image files in ZT_DISKS:
#  - a 64 MiB disk with a FAT32 and an NTFS partition holding files is
#    backed up whole into an image set;
#  - the set is restored with expansion onto a 128 MiB disk: the table is
#    valid, the FAT32 partition keeps its size (FAT is never stretched), the
#    NTFS one moves up by the room the first got and grows in proportion,
#    both file systems are clean at their new places and every file reads
#    back the same;
#  - an expansion onto an image set is refused with its own message, and
#    no set is left behind;
#  - a 64 MiB disk with a primary FAT16 partition and an extended one that
#    holds two logical FAT16 drives is backed up whole into a set and
#    restored with expansion onto a 128 MiB disk: the table is valid, the
#    extended partition grew, both logicals lie inside it in order, each
#    volume is clean at its new place with its own files, and neither the
#    source nor the set changed;
#  - the abort key, in the key FIFO before the run reads the set, stops the
#    sweep for the set's tables: the run ends as stopped by the user and the
#    target stays blank.
# Usage: engine_clone_image_test.sh <ZT32>
set -u
. "$(dirname "$0")/engine_lib.sh"
need_engine "$1"
need_tools sfdisk mkfs.fat mcopy fsck.fat mkntfs ntfscp ntfscat ntfsfix md5sum od blkid cmp
make_work clone-image

# run DISKS JOBTEXT ARGS...: the job run on the images of DISKS; $RC and $OUT
# (console text).
run() {
    run_job "$@"
    sanitizer_check
}

head -c 3000000 /dev/urandom >"$WORK/random.bin"
seq 1 150000 >"$WORK/numbers.txt"
(cd "$WORK" && md5sum random.bin numbers.txt) >"$WORK/sums"

# The source: FAT32 at 2048 (34 MiB), NTFS behind it (28 MiB).
FAT_START=2048
FAT_LEN=69632
NT_START=71680
NT_LEN=57344
SRC="$WORK/src.img"
new_disk "$SRC" 64M "label: dos\nstart=$FAT_START, size=$FAT_LEN, type=c\nstart=$NT_START, size=$NT_LEN, type=7"
make_fat "$SRC" $FAT_START $((FAT_LEN / 2)) -F 32 -n ZTFAT32
put_files "$SRC" $FAT_START random.bin numbers.txt
truncate -s $((NT_LEN * 512)) "$WORK/nt.img"
mkntfs -q -F -f -p $NT_START -H 255 -S 63 "$WORK/nt.img" >/dev/null 2>&1 || { echo "mkntfs failed"; exit 1; }
for f in random.bin numbers.txt; do
    ntfscp -f "$WORK/nt.img" "$WORK/$f" "$f" >/dev/null 2>&1 || { echo "ntfscp failed"; exit 1; }
done
dd if="$WORK/nt.img" of="$SRC" bs=512 seek=$NT_START conv=notrunc 2>/dev/null
rm -f "$WORK/nt.img"
cp "$SRC" "$WORK/src.orig"

# ---- 1. The whole disk into an image set ---------------------------------------
run "$SRC" "$(job_text COPY=1 0x80 0xA0)" -ImgF "$WORK/img/disk.000"
[ "$RC" -eq 0 ] || { fail "backup into the set: exit $RC"; show; }
[ -s "$WORK/img/disk.000" ] || fail "backup into the set: no set"

# ---- 2. Restored with expansion onto a disk twice the size ------------------------
BIG="$WORK/big.img"
truncate -s 128M "$BIG"
run "$SRC:$BIG" '[HDTASKFLAGS]
COPY=0x94
NOUSERINPUT=1
[SOURCEHD]
DRIVE=0xA0
[DESTHD1]
DRIVE=0x81
' -ImgF "$WORK/img/disk.000"
[ "$RC" -eq 0 ] || { fail "restore with expansion: exit $RC"; show; }
sfdisk --verify "$BIG" >"$WORK/verify.out" 2>&1 || { fail "restore with expansion: sfdisk --verify"; cat "$WORK/verify.out"; }
two_entries "$BIG"
echo "restored layout: $DUMP"
if [ -z "$L1" ] || [ -z "$L2" ] || [ "$(printf '%s\n' "$DUMP" | wc -l)" -ne 2 ]; then
    fail "restore with expansion: not two entries: $DUMP"
else
    printf '%s\n' "$DUMP" | sed -n 1p | grep -q 'type=c' && printf '%s\n' "$DUMP" | sed -n 2p | grep -q 'type=7' ||
        fail "restore with expansion: the types changed: $DUMP"
    [ "$S1" -eq $FAT_START ] && [ "$L1" -eq $FAT_LEN ] || fail "restore with expansion: FAT32 not kept: $DUMP"
    [ "$S2" -gt $NT_START ] && [ "$L2" -gt $NT_LEN ] || fail "restore with expansion: NTFS did not grow: $DUMP"
    [ $((S1 + L1)) -le "$S2" ] && [ $((S2 + L2)) -le 262144 ] || fail "restore with expansion: bad layout: $DUMP"
    # In proportion: the room the first partition got and the growth of the
    # second agree with their sizes within a cylinder.
    D=$(( (S2 - NT_START) * NT_LEN - (L2 - NT_LEN) * FAT_LEN ))
    [ "${D#-}" -le $((16065 * FAT_LEN)) ] || fail "restore with expansion: not in proportion: $DUMP"

    # FAT32 at its place, clean, with the files.
    sectors "$BIG" "$S1" "$L1" >"$WORK/fat.cut"
    fsck.fat -n "$WORK/fat.cut" >"$WORK/fsck.out" 2>&1 || { fail "restore with expansion: fsck.fat"; cat "$WORK/fsck.out"; }
    mkdir -p "$WORK/fat"
    mcopy -n -i "$WORK/fat.cut" '::*' "$WORK/fat/" >/dev/null 2>&1
    (cd "$WORK/fat" && md5sum -c "$WORK/sums" >/dev/null 2>&1) || fail "restore with expansion: the FAT32 files differ"

    # NTFS at its new place and size: the boot sector says so, the copy of
    # the boot sector at its end is there, it is clean, the files the same.
    [ "$(field "$BIG" $((S2 * 512 + 0x1C)) 4)" = "$S2" ] || fail "restore with expansion: NTFS hidden sectors not $S2"
    [ "$(field "$BIG" $((S2 * 512 + 0x28)) 8)" = $((L2 - 1)) ] || fail "restore with expansion: NTFS size field not $((L2 - 1))"
    sectors "$BIG" "$S2" "$L2" >"$WORK/nt.cut"
    cmp -s -n 512 "$WORK/nt.cut" "$(sectors "$BIG" $((S2 + L2 - 1)) 1 >"$WORK/nt.end"; echo "$WORK/nt.end")" ||
        fail "restore with expansion: no NTFS boot sector copy at the end"
    ntfsfix -n "$WORK/nt.cut" >"$WORK/ntfsfix.out" 2>&1 || { fail "restore with expansion: ntfsfix -n"; cat "$WORK/ntfsfix.out"; }
    for f in random.bin numbers.txt; do
        ntfscat "$WORK/nt.cut" "$f" 2>/dev/null | cmp -s - "$WORK/$f" || fail "restore with expansion: NTFS $f differs"
    done
fi
cmp -s "$SRC" "$WORK/src.orig" || fail "the runs changed the source"

# ---- 3. No expansion onto an image set -----------------------------------------------
run "$SRC" '[HDTASKFLAGS]
COPY=0x94
NOUSERINPUT=1
[SOURCEHD]
DRIVE=0x80
[DESTHD1]
DRIVE=0xA0
' -ImgF "$WORK/img2/grow.000"
[ "$RC" -ne 0 ] || fail "expansion onto an image: exit 0"
grep -q "cannot be expanded into an image file" "$OUT" || { fail "expansion onto an image: no reason given"; show; }
[ -z "$(ls "$WORK/img2" 2>/dev/null)" ] || fail "expansion onto an image: volumes left: $(ls "$WORK/img2")"

# ---- 4. Logical drives restored with expansion from a whole-disk set -----------------
LSRC="$WORK/lsrc.img"
logicals_disk "$LSRC"
cp "$LSRC" "$WORK/lsrc.orig"

run "$LSRC" "$(job_text COPY=1 0x80 0xA0)" -ImgF "$WORK/limg/disk.000"
[ "$RC" -eq 0 ] || { fail "backup with logicals: exit $RC"; show; }
(cd "$WORK/limg" && md5sum -- *) >"$WORK/limg.sums" 2>/dev/null
[ -s "$WORK/limg.sums" ] || fail "backup with logicals: no set"

# clone_from_set TARGET: the set restored onto TARGET with expansion. COPY
# 0x94: easy clone (4) keeping the FAT volumes (0x10, nothing converts here)
# with the gap handling 0x80, which lets them count for the growth.
clone_from_set() {
    run "$LSRC:$1" "$(job_text COPY=0x94 0xA0 0x81)" -ImgF "$WORK/limg/disk.000"
}

LBIG="$WORK/lbig.img"
truncate -s 128M "$LBIG"
clone_from_set "$LBIG"
[ "$RC" -eq 0 ] || { fail "restore with logicals: exit $RC"; show; }
echo "restored layout with logicals: $(sfdisk -d "$LBIG" 2>/dev/null | grep -c 'start=') entries"
check_grown_logicals "restore with logicals" "$LBIG"
cmp -s "$LSRC" "$WORK/lsrc.orig" || fail "the runs with logicals changed the source"
(cd "$WORK/limg" && md5sum -- *) 2>/dev/null | cmp -s - "$WORK/limg.sums" || fail "the restore changed the set"

# ---- 5. The abort key stops the sweep for the set's tables ---------------------------
# The logicals' tables lie about 37 MiB into the set: the sweep reads more
# than 32 blocks, so it looks at the key before it finds them.
LSTOP="$WORK/lstop.img"
truncate -s 128M "$LSTOP"
cp "$LSTOP" "$WORK/lstop.orig"
abort_keys_start
clone_from_set "$LSTOP"
abort_keys_stop
if [ ! -s "$WORK/keys.posted" ]; then
    fail "stopped sweep: no key could be posted"
else
    [ "$RC" -ne 0 ] || { fail "stopped sweep: exit 0"; show; }
    printf '%s\n' "$READY" | grep -q '^ERRORLEVEL=0x0$' && fail "stopped sweep: the result file says success"
    printf '%s\n' "$RESULT" | grep -q 'Task terminated by user' || { fail "stopped sweep: the result file does not say the user stopped it"; printf '%s\n' "$RESULT"; }
    grep -q "Reading the partition tables from the image file" "$OUT" || { fail "stopped sweep: the run never swept the set"; show; }
    cmp -s "$LSTOP" "$WORK/lstop.orig" || fail "stopped sweep: the target was written"
fi

finish "clone through an image: all checks passed"
