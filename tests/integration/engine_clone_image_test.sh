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
#    source nor the set changed.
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
run "$SRC" '[HDTASKFLAGS]
COPY=1
NOUSERINPUT=1
[SOURCEHD]
DRIVE=0x80
[DESTHD1]
DRIVE=0xA0
' -ImgF "$WORK/img/disk.000"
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
# A primary FAT16 partition, then an extended partition with two logical
# FAT16 drives; each volume holds files of its own.
LSRC="$WORK/lsrc.img"
new_disk "$LSRC" 64M 'label: dos\nstart=2048, size=30720, type=6\nstart=32768, type=5\nstart=34816, size=40960, type=6\nstart=77824, size=40960, type=6'
for p in 2048:30720:ZTPRIM 34816:40960:ZTLOGA 77824:40960:ZTLOGB; do
    st=${p%%:*}; rest=${p#*:}; ln=${rest%%:*}; nm=${rest#*:}
    make_fat "$LSRC" "$st" $((ln / 2)) -F 16 -n "$nm"
    head -c 700000 /dev/urandom >"$WORK/$nm.bin"
    { mcopy -i "$LSRC@@$((st * 512))" "$WORK/$nm.bin" ::data.bin &&
      mcopy -i "$LSRC@@$((st * 512))" "$WORK/numbers.txt" ::numbers.txt; } || { echo "mcopy failed"; exit 1; }
    files "$LSRC" $((st * 512)) "$WORK/files.$st"
done
sfdisk --verify "$LSRC" >/dev/null 2>&1 || { echo "the logical-drive fixture is not sound"; exit 1; }
cp "$LSRC" "$WORK/lsrc.orig"

run "$LSRC" '[HDTASKFLAGS]
COPY=1
NOUSERINPUT=1
[SOURCEHD]
DRIVE=0x80
[DESTHD1]
DRIVE=0xA0
' -ImgF "$WORK/limg/disk.000"
[ "$RC" -eq 0 ] || { fail "backup with logicals: exit $RC"; show; }
(cd "$WORK/limg" && md5sum -- *) >"$WORK/limg.sums" 2>/dev/null
[ -s "$WORK/limg.sums" ] || fail "backup with logicals: no set"

LBIG="$WORK/lbig.img"
truncate -s 128M "$LBIG"
# COPY 0x94: easy clone (4) keeping the FAT volumes (0x10, nothing converts
# here) with the gap handling 0x80, which lets them count for the growth.
run "$LSRC:$LBIG" '[HDTASKFLAGS]
COPY=0x94
NOUSERINPUT=1
[SOURCEHD]
DRIVE=0xA0
[DESTHD1]
DRIVE=0x81
' -ImgF "$WORK/limg/disk.000"
[ "$RC" -eq 0 ] || { fail "restore with logicals: exit $RC"; show; }
sfdisk --verify "$LBIG" >"$WORK/verify.out" 2>&1 ||
    { fail "restore with logicals: sfdisk --verify complains"; cat "$WORK/verify.out"; }
echo "restored layout with logicals: $(sfdisk -d "$LBIG" 2>/dev/null | grep -c 'start=') entries"
EXT=$(part "$LBIG" 2)
PRIM=$(part "$LBIG" 1)
if [ -z "$EXT" ] || [ -z "$PRIM" ]; then
    fail "restore with logicals: no primary or extended entry: $(sfdisk -d "$LBIG" 2>&1)"
else
    set -- $EXT; ES=$1; EL=$2; ET=$3
    [ "$ET" = 5 ] || fail "restore with logicals: entry 2 has type $ET, not extended"
    [ "$EL" -gt 98304 ] || fail "restore with logicals: the extended partition did not grow: $EXT"
    [ $((ES + EL)) -le 262144 ] || fail "restore with logicals: the extended partition ends past the disk"
    set -- $PRIM
    [ "$1" -eq 2048 ] && [ "$2" -eq 30720 ] && [ "$3" = 6 ] || fail "restore with logicals: the primary is '$PRIM'"
    [ $(($1 + $2)) -le "$ES" ] || fail "restore with logicals: the primary overlaps the extended partition"
    fat_clean "$LBIG" 2048 30720 || { fail "restore with logicals: fsck.fat finds the primary damaged"; cat "$WORK/fsck.out"; }
    files "$LBIG" $((2048 * 512)) "$WORK/back"
    same_files "$WORK/files.2048" "$WORK/back" || fail "restore with logicals: the files of the primary differ"
    # source start, label, entry number on the target
    PREV_END=$ES
    for p in 34816:ZTLOGA:5 77824:ZTLOGB:6; do
        st=${p%%:*}; rest=${p#*:}; nm=${rest%%:*}; n=${rest#*:}
        E=$(part "$LBIG" "$n")
        if [ -z "$E" ]; then
            fail "restore with logicals: no logical $n: $(sfdisk -d "$LBIG" 2>&1)"
            continue
        fi
        set -- $E; LS=$1; LL=$2
        [ "$3" = 6 ] || fail "restore with logicals: logical $n has type $3"
        # A FAT volume keeps its size; each logical lies behind its own
        # extended boot record, inside the extended partition, in order.
        [ "$LL" -eq 40960 ] || fail "restore with logicals: logical $n has $LL sectors, not 40960"
        [ "$LS" -gt "$PREV_END" ] && [ $((LS + LL)) -le $((ES + EL)) ] ||
            fail "restore with logicals: logical $n ($E) is not inside the extended partition ($EXT) in order"
        PREV_END=$((LS + LL))
        [ "$(label "$LBIG" "$LS")" = "$nm" ] || fail "restore with logicals: logical $n at $LS is not $nm"
        [ "$(field "$LBIG" $((LS * 512 + 0x1C)) 4)" = "$LS" ] || fail "restore with logicals: hidden sectors of logical $n are not $LS"
        fat_clean "$LBIG" "$LS" "$LL" || { fail "restore with logicals: fsck.fat finds logical $n damaged"; cat "$WORK/fsck.out"; }
        files "$LBIG" $((LS * 512)) "$WORK/back"
        same_files "$WORK/files.$st" "$WORK/back" || fail "restore with logicals: the files of logical $n differ"
    done
fi
cmp -s "$LSRC" "$WORK/lsrc.orig" || fail "the runs with logicals changed the source"
(cd "$WORK/limg" && md5sum -- *) 2>/dev/null | cmp -s - "$WORK/limg.sums" || fail "the restore changed the set"

finish "clone through an image: all checks passed"
