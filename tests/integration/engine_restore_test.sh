#!/bin/sh
# The real ZT32 backs up single partitions into image sets and puts them
# back in chosen places of other disks, copies whole disks onto prepared
# backup disks and back, and clones disks, from job files on disk-image
# files given in ZT_DISKS:
#  - a FAT16 partition at sector 63: the set holds the disk's sector 0 and
#    the partition; restored at its own place onto a blank disk, the target
#    holds the source's boot code and the partition sector for sector;
#  - a FAT32 partition restored (and copied straight from its disk) into
#    the free space of a disk that already holds a partition, and into a
#    larger place (PRESIZE): the table shows
#    both partitions, the file system is clean at its new place, the boot
#    sector names its new start, every file reads back the same, the other
#    partition is untouched; the same for NTFS when mkntfs is there;
#  - BACKUP onto a disk without the free-disk mark, also when only the
#    second target lacks it: refused, nothing written; onto a marked disk
#    and back with REVBACKUP: the restored disk equals the source;
#  - REVBACKUP from a disk that holds no backup: refused;
#  - a clone onto two targets at once, and an easy clone onto a disk twice
#    the size: the partitions grow in proportion, the file systems stay
#    clean, the files the same;
#  - the abort key posted through the key FIFO during a restore: the run
#    ends as aborted, never as a success, and the result file says so.
# Usage: engine_restore_test.sh <ZT32> <ZT32.msp>
set -u
. "$(dirname "$0")/engine_lib.sh"
need_engine "$1"
MSP=${2:-}
need_tools sfdisk mkfs.fat mcopy mdir fsck.fat cmp md5sum python3 od perl
make_work restore
RUN_TIMEOUT=300

# run DISKS JOBTEXT ARGS...: the job run on the images of DISKS; $RC, $OUT
# (console text) and $READY (the result file's ERRORLEVEL line).
run() { run_job "$@"; }
# entry FILE START: the sfdisk --dump line of the partition that starts at START.
entry() { sfdisk -d "$1" 2>/dev/null | grep -E "start= *$2," ; }
# typed_entry FILE TYPE: $START and $SIZE of the sfdisk --dump line of type TYPE.
typed_entry() {
    LINE=$(sfdisk -d "$1" 2>/dev/null | grep "type=$2")
    START=$(printf '%s' "$LINE" | sed -n 's/.*start= *\([0-9]*\),.*/\1/p')
    SIZE=$(printf '%s' "$LINE" | sed -n 's/.*size= *\([0-9]*\),.*/\1/p')
}

# Files of every kind for the file systems.
head -c 1500000 /dev/urandom >"$WORK/random.bin"
seq 1 100000 >"$WORK/numbers.txt"
head -c 700000 /dev/zero >"$WORK/zeros.bin"

# The source: a FAT16 partition at sector 63, a FAT32 one behind it, and
# boot code of its own in sector 0.
SRC="$WORK/src.img"
new_disk "$SRC" 96M 'label: dos\nstart=63, size=32000, type=6, bootable\nstart=34816, size=90000, type=c'
make_fat "$SRC" 63 16000 -F 16 -n ZTFAT16
make_fat "$SRC" 34816 45000 -F 32 -n ZTFAT32
put_files "$SRC" 63 random.bin numbers.txt zeros.bin
put_files "$SRC" 34816 random.bin numbers.txt zeros.bin
python3 -c 'import sys; sys.stdout.buffer.write(bytes((i * 7 + 3) & 0xFF for i in range(440)))' |
    dd of="$SRC" conv=notrunc bs=1 count=440 2>/dev/null
files "$SRC" $((63 * 512)) "$WORK/files16"
files "$SRC" $((34816 * 512)) "$WORK/files32"
cp "$SRC" "$WORK/src.orig"
OTHER="$WORK/other.img"
new_disk "$OTHER" 96M

# ---- 1. The partition at 63 into a set and back at its own place ----------
run "$SRC:$OTHER" '[HDTASKFLAGS]
COPY=1
NOUSERINPUT=1
[SOURCEHD]
DRIVE=0x80
PI=1
[DESTHD1]
DRIVE=0xA0
' -ImgF "$WORK/img/p63.000"
[ "$RC" -eq 0 ] || { fail "backup of the partition at 63: exit $RC"; show; }
HEADER=$(head -c 512 "$WORK/img/p63.000" 2>/dev/null | tr -c '[:print:]' '.')
printf '%s' "$HEADER" | grep -q '@ISL:0000003F@' || fail "the set does not start at sector 63: $HEADER"
cmp -s "$SRC" "$WORK/src.orig" || fail "the backup changed its source"

BLANK="$WORK/blank.img"
new_disk "$BLANK" 96M
run "$SRC:$BLANK" '[HDTASKFLAGS]
COPY=1
NOUSERINPUT=1
[SOURCEHD]
DRIVE=0xA0
[DESTHD1]
DRIVE=0x81
PARTLOC=4
' -ImgF "$WORK/img/p63.000"
[ "$RC" -eq 0 ] || { fail "restore at the own place: exit $RC"; show; }
[ "$READY" = "ERRORLEVEL=0x0" ] || fail "restore at the own place: result file says '$READY'"
# Image sector 0 was the disk's sector 0: the blank disk got its boot code.
cmp -s -n 440 "$SRC" "$BLANK" || fail "restore at the own place: the boot code is not the source's"
entry "$BLANK" 63 | grep -q 'size= *32000, type=6, bootable' ||
    { fail "restore at the own place: no entry at 63: $(sfdisk -d "$BLANK" 2>&1)"; }
# Image sector 1 was the disk's sector 63: the partition lies there unchanged
# (only the geometry fields of its boot sector may take the target's).
sectors "$SRC" 64 31999 >"$WORK/a.bin"; sectors "$BLANK" 64 31999 >"$WORK/b.bin"
cmp -s "$WORK/a.bin" "$WORK/b.bin" || fail "restore at the own place: the partition differs behind its boot sector"
sectors "$SRC" 63 1 | head -c 24 >"$WORK/a.bin"; sectors "$BLANK" 63 1 | head -c 24 >"$WORK/b.bin"
cmp -s "$WORK/a.bin" "$WORK/b.bin" || fail "restore at the own place: the boot sector's head differs"
[ "$(field "$BLANK" $((63 * 512 + 0x1C)) 4)" = 63 ] || fail "restore at the own place: hidden sectors not 63"
fat_clean "$BLANK" 63 32000 || { fail "restore at the own place: fsck.fat finds damage"; cat "$WORK/fsck.out"; }
files "$BLANK" $((63 * 512)) "$WORK/back16"
same_files "$WORK/files16" "$WORK/back16" || fail "restore at the own place: the files differ"

# ---- 2. A FAT32 partition into the free space of another disk ---------------
run "$SRC:$OTHER" '[HDTASKFLAGS]
COPY=1
NOUSERINPUT=1
[SOURCEHD]
DRIVE=0x80
PI=2
[DESTHD1]
DRIVE=0xA0
' -ImgF "$WORK/img/fat32.000"
[ "$RC" -eq 0 ] || { fail "backup of the FAT32 partition: exit $RC"; show; }

# The target holds a FAT16 partition of its own at 2048.
TGT="$WORK/target.img"
make_target() {
    own_fat_disk "$TGT" 128M ZTOWN own.txt
    sectors "$TGT" 2048 20480 | md5sum >"$WORK/own.sum"
}
# restored START SIZE WHAT: the checks of a FAT32 partition restored at START
# with an entry of SIZE sectors.
restored() {
    entry "$TGT" "$1" | grep -q "size= *$2, type=c" || fail "$3: the entry is '$(entry "$TGT" "$1")'"
    entry "$TGT" 2048 | grep -q 'size= *20480, type=6' || fail "$3: the target's own entry is gone"
    sectors "$TGT" 2048 20480 | md5sum | cmp -s - "$WORK/own.sum" || fail "$3: the target's own partition changed"
    [ "$(field "$TGT" $(($1 * 512 + 0x1C)) 4)" = "$1" ] || fail "$3: hidden sectors are not $1"
    [ "$(field "$TGT" $((($1 + 6) * 512 + 0x1C)) 4)" = "$1" ] || fail "$3: the backup boot sector is not adjusted"
    fat_clean "$TGT" "$1" "$2" || { fail "$3: fsck.fat finds damage"; cat "$WORK/fsck.out"; }
    files "$TGT" $(($1 * 512)) "$WORK/back32"
    same_files "$WORK/files32" "$WORK/back32" || fail "$3: the files differ"
}
make_target
run "$SRC:$TGT" '[HDTASKFLAGS]
COPY=1
NOUSERINPUT=1
[SOURCEHD]
DRIVE=0xA0
[DESTHD1]
DRIVE=0x81
PARTLOC=1
' -ImgF "$WORK/img/fat32.000"
[ "$RC" -eq 0 ] || { fail "restore into free space: exit $RC"; show; }
START=$(sfdisk -d "$TGT" 2>/dev/null | grep 'type=c' | sed -n 's/.*start= *\([0-9]*\),.*/\1/p')
if [ -z "$START" ]; then
    fail "restore into free space: no FAT32 entry: $(sfdisk -d "$TGT" 2>&1)"
else
    [ "$START" -ge 22528 ] || fail "restore into free space: placed at $START, over the own partition"
    grep -q "$START" "$OUT" || fail "restore into free space: the planned start $START is not in the output"
    restored "$START" 90000 "restore into free space"
fi

# The same partition copied straight from the source disk.
make_target
run "$SRC:$TGT" '[HDTASKFLAGS]
COPY=1
NOUSERINPUT=1
[SOURCEHD]
DRIVE=0x80
PI=2
[DESTHD1]
DRIVE=0x81
PARTLOC=1
'
[ "$RC" -eq 0 ] || { fail "partition copy disk to disk: exit $RC"; show; }
START=$(sfdisk -d "$TGT" 2>/dev/null | grep 'type=c' | sed -n 's/.*start= *\([0-9]*\),.*/\1/p')
if [ -z "$START" ]; then
    fail "partition copy disk to disk: no FAT32 entry: $(sfdisk -d "$TGT" 2>&1)"
else
    restored "$START" 90000 "partition copy disk to disk"
fi

# Into a larger place: PRESIZE gives the entry more sectors; the FAT keeps
# its size (it is never stretched past what its tables address).
make_target
run "$SRC:$TGT" '[HDTASKFLAGS]
COPY=1
NOUSERINPUT=1
[SOURCEHD]
DRIVE=0xA0
[DESTHD1]
DRIVE=0x81
PARTLOC=1
PRESIZE=150000
' -ImgF "$WORK/img/fat32.000"
[ "$RC" -eq 0 ] || { fail "restore into a larger place: exit $RC"; show; }
typed_entry "$TGT" c
if [ -z "$START" ] || [ -z "$SIZE" ]; then
    fail "restore into a larger place: no FAT32 entry: $(sfdisk -d "$TGT" 2>&1)"
else
    [ "$SIZE" -gt 90000 ] || { fail "restore into a larger place: size $SIZE is not larger"; show; }
    [ $((START + SIZE)) -le 262144 ] || fail "restore into a larger place: ends past the disk"
    restored "$START" "$SIZE" "restore into a larger place"
    [ "$(field "$TGT" $((START * 512 + 0x20)) 4)" = "$(field "$SRC" $((34816 * 512 + 0x20)) 4)" ] ||
        fail "restore into a larger place: the FAT size changed to $(field "$TGT" $((START * 512 + 0x20)) 4)"
fi
sfdisk --verify "$TGT" >/dev/null 2>&1 || fail "restore into a larger place: sfdisk --verify complains"

# ---- 3. NTFS into a larger place -------------------------------------------------
if command -v mkntfs >/dev/null 2>&1 && command -v ntfscat >/dev/null 2>&1; then
    NT="$WORK/ntfs.img"
    new_disk "$NT" 64M 'label: dos\nstart=2048, size=40960, type=7'
    truncate -s $((40960 * 512)) "$WORK/ntpart.img"
    mkntfs -q -F -f -L ZTNTFS -p 2048 -H 255 -S 63 "$WORK/ntpart.img" >/dev/null 2>&1 ||
        { fail "mkntfs failed"; }
    HAVE_NTFSCP=0
    if command -v ntfscp >/dev/null 2>&1 && ntfscp -f "$WORK/ntpart.img" "$WORK/random.bin" random.bin >/dev/null 2>&1; then
        HAVE_NTFSCP=1
    fi
    dd if="$WORK/ntpart.img" of="$NT" bs=512 seek=2048 conv=notrunc 2>/dev/null
    run "$NT:$OTHER" '[HDTASKFLAGS]
COPY=1
NOUSERINPUT=1
[SOURCEHD]
DRIVE=0x80
PI=1
[DESTHD1]
DRIVE=0xA0
' -ImgF "$WORK/img/ntfs.000"
    [ "$RC" -eq 0 ] || { fail "backup of the NTFS partition: exit $RC"; show; }
    new_disk "$BLANK" 128M
    run "$NT:$BLANK" '[HDTASKFLAGS]
COPY=1
NOUSERINPUT=1
[SOURCEHD]
DRIVE=0xA0
[DESTHD1]
DRIVE=0x81
PARTLOC=1
PRESIZE=80000
' -ImgF "$WORK/img/ntfs.000"
    [ "$RC" -eq 0 ] || { fail "NTFS restore into a larger place: exit $RC"; show; }
    typed_entry "$BLANK" 7
    if [ -z "$START" ] || [ -z "$SIZE" ]; then
        fail "NTFS restore: no NTFS entry: $(sfdisk -d "$BLANK" 2>&1)"
    else
        [ "$SIZE" -gt 40960 ] || fail "NTFS restore: size $SIZE is not larger"
        [ "$(field "$BLANK" $((START * 512 + 0x28)) 8)" = $((SIZE - 1)) ] || fail "NTFS restore: size field is not $((SIZE - 1))"
        [ "$(field "$BLANK" $((START * 512 + 0x1C)) 4)" = "$START" ] || fail "NTFS restore: hidden sectors are not $START"
        sectors "$BLANK" "$START" "$SIZE" >"$WORK/nt.cut"
        # The copy of the boot sector at the volume's end matches the first.
        sectors "$WORK/nt.cut" 0 1 >"$WORK/nt.boot"
        sectors "$WORK/nt.cut" $((SIZE - 1)) 1 | cmp -s - "$WORK/nt.boot" ||
            fail "NTFS restore: the boot sector copy at the end differs"
        if [ "$HAVE_NTFSCP" -eq 1 ]; then
            ntfscat "$WORK/nt.cut" random.bin 2>/dev/null | cmp -s - "$WORK/random.bin" ||
                fail "NTFS restore: the file reads back different"
        fi
        if command -v ntfsfix >/dev/null 2>&1; then
            ntfsfix -n "$WORK/nt.cut" >"$WORK/ntfsfix.out" 2>&1 || { fail "NTFS restore: ntfsfix -n complains"; cat "$WORK/ntfsfix.out"; }
        fi
    fi
else
    echo "mkntfs or ntfscat is missing: the NTFS cases are left out"
fi

# ---- 4. The backup-disk format -----------------------------------------------------
# A disk prepared to receive a backup begins with the free-disk mark: the
# pattern bytes with the product line of the catalogue from byte 16.
mark() {
    python3 - "$1" "$MSP" <<'EOF'
import sys
disk, msp = sys.argv[1], sys.argv[2]
lines = open(msp, 'rb').read().split(b'\r\n')
n = 776
text = lines[lines.index(bytes([0xF9, 0x80 + n // 120, 0x80 + n % 120])) + 1]
product = text[2:].split(b'|')[0].rstrip(b'"')
sector = bytearray(((16 * i // (i % 14 + 1)) + 0x4F) & 0xFF for i in range(512))
sector[16:16 + len(product) + 1] = product + b'\0'
with open(disk, 'r+b') as f:
    f.write(bytes(sector))
EOF
}
BK1="$WORK/backup1.img"
BK2="$WORK/backup2.img"
new_disk "$BK1" 100M; new_disk "$BK2" 100M
head -c 4096 /dev/urandom | dd of="$BK2" conv=notrunc 2>/dev/null
md5sum <"$BK2" >"$WORK/bk2.sum"
run "$SRC:$BK2" '[HDTASKFLAGS]
BACKUP=1
NOUSERINPUT=1
[SOURCEHD]
DRIVE=0x80
[DESTHD1]
DRIVE=0x81
'
[ "$RC" -ne 0 ] || fail "BACKUP onto an unmarked disk: exit 0"
grep -q "not prepared to be a BACKUP HD" "$OUT" || { fail "BACKUP onto an unmarked disk: no message"; show; }
md5sum <"$BK2" | cmp -s - "$WORK/bk2.sum" || fail "BACKUP onto an unmarked disk: the disk was written"

if [ -n "$MSP" ] && [ -r "$MSP" ]; then
    mark "$BK1"
    md5sum <"$BK1" >"$WORK/bk1.sum"
    run "$SRC:$BK1:$BK2" '[HDTASKFLAGS]
BACKUP=1
NOUSERINPUT=1
[SOURCEHD]
DRIVE=0x80
[DESTHD1]
DRIVE=0x81
[DESTHD2]
DRIVE=0x82
'
    [ "$RC" -ne 0 ] || fail "BACKUP with an unmarked second target: exit 0"
    grep -q "not prepared to be a BACKUP HD" "$OUT" || { fail "BACKUP with an unmarked second target: no message"; show; }
    md5sum <"$BK1" | cmp -s - "$WORK/bk1.sum" || fail "BACKUP with an unmarked second target: the first target was written"
    md5sum <"$BK2" | cmp -s - "$WORK/bk2.sum" || fail "BACKUP with an unmarked second target: the second target was written"

    run "$SRC:$BK1" '[HDTASKFLAGS]
BACKUP=1
NOUSERINPUT=1
[SOURCEHD]
DRIVE=0x80
[DESTHD1]
DRIVE=0x81
'
    [ "$RC" -eq 0 ] || { fail "BACKUP onto a marked disk: exit $RC"; show; }
    SECTORS=$(( $(stat -c %s "$SRC") / 512 ))
    truncate -s 512 "$WORK/mark.bin"
    mark "$WORK/mark.bin"
    head -c 64 "$BK1" | cmp -s - "$(head -c 64 "$WORK/mark.bin" >"$WORK/mark64.bin"; echo "$WORK/mark64.bin")" ||
        fail "BACKUP: sector 0 lost the mark"
    sectors "$BK1" 1 1 | cmp -s - "$(sectors "$SRC" 0 1 >"$WORK/s0.bin"; echo "$WORK/s0.bin")" ||
        fail "BACKUP: sector 1 is not the source's sector 0"
    entry "$BK1" 1 | grep -q "size= *$SECTORS, type=da" || fail "BACKUP: the backup entry is '$(sfdisk -d "$BK1" 2>&1)'"
    head -c 512 "$BK1" | tr -c '[:print:]' '.' | grep -q "@TS:00000000\.$(printf '%08x' $((SECTORS - 1)))@BD:" ||
        fail "BACKUP: no stamp in sector 0"
    # The data is stored scrambled.
    sectors "$BK1" $((4 + 34816)) 64 | cmp -s - "$(sectors "$SRC" 34816 64 >"$WORK/plain.bin"; echo "$WORK/plain.bin")" &&
        fail "BACKUP: the data is stored as it is"

    RESTORED="$WORK/restored.img"
    new_disk "$RESTORED" 96M
    run "$BK1:$RESTORED" '[HDTASKFLAGS]
REVBACKUP=1
NOUSERINPUT=1
[SOURCEHD]
DRIVE=0x80
[DESTHD1]
DRIVE=0x81
'
    [ "$RC" -eq 0 ] || { fail "REVBACKUP: exit $RC"; show; }
    cmp -s "$SRC" "$RESTORED" || fail "REVBACKUP: the restored disk differs from the source"
else
    echo "no message catalogue given: the marked-disk cases are left out"
fi

new_disk "$BK2" 100M
md5sum <"$BK2" >"$WORK/bk2.sum"
run "$BK2:$OTHER" '[HDTASKFLAGS]
REVBACKUP=1
NOUSERINPUT=1
[SOURCEHD]
DRIVE=0x80
[DESTHD1]
DRIVE=0x81
'
[ "$RC" -ne 0 ] || fail "REVBACKUP without a stamp: exit 0"
grep -q "Source HD #80 is not of type BACKUP." "$OUT" || { fail "REVBACKUP without a stamp: no message"; show; }

# ---- 5. Clones -----------------------------------------------------------------------
C1="$WORK/clone1.img"
C2="$WORK/clone2.img"
new_disk "$C1" 96M; new_disk "$C2" 128M
run "$SRC:$C1:$C2" '[HDTASKFLAGS]
COPY=1
NOUSERINPUT=1
[SOURCEHD]
DRIVE=0x80
[DESTHD1]
DRIVE=0x81
[DESTHD2]
DRIVE=0x82
'
[ "$RC" -eq 0 ] || { fail "clone onto two targets: exit $RC"; show; }
cmp -s "$SRC" "$C1" || fail "clone onto two targets: the first differs from the source"
cmp -s -n "$(stat -c %s "$SRC")" "$SRC" "$C2" || fail "clone onto two targets: the second differs from the source"

BIG="$WORK/big.img"
new_disk "$BIG" 192M
# A job that asks to convert FAT to NTFS (COPY bit 0x20) is refused, as
# nothing converts here, and nothing is written.
run "$SRC:$BIG" '[HDTASKFLAGS]
COPY=0xA4
NOUSERINPUT=1
[SOURCEHD]
DRIVE=0x80
[DESTHD1]
DRIVE=0x81
'
[ "$RC" -ne 0 ] || fail "easy clone with a FAT conversion: exit 0"
grep -q "^EXITTEXT=.*NTFS" "$HOME_DIR/@READYFL.ZT@" 2>/dev/null ||
    fail "easy clone with a FAT conversion: the result file does not say why: $(cat "$HOME_DIR/@READYFL.ZT@" 2>&1)"
[ "$(du -k "$BIG" | cut -f1)" -eq 0 ] || fail "easy clone with a FAT conversion: the target was written"

# fat_clone LABEL: the clone on $BIG kept both FAT partitions as they are
# (FAT partitions keep their size; the growth the first one gets stays free
# behind it, so the second moves up), clean, with the source's files.
fat_clone() {
    sfdisk --verify "$BIG" >/dev/null 2>&1 || fail "$1: sfdisk --verify complains"
    two_entries "$BIG"
    [ "$(printf '%s\n' "$DUMP" | wc -l)" -eq 2 ] || fail "$1: not two entries: $DUMP"
    if [ -z "$L1" ] || [ -z "$L2" ]; then
        fail "$1: no entries: $DUMP"
        return
    fi
    [ "$S1" -eq 63 ] && [ "$L1" -eq 32000 ] && [ "$L2" -eq 90000 ] || fail "$1: FAT sizes changed: $DUMP"
    printf '%s\n' "$DUMP" | grep -q 'type=6' && printf '%s\n' "$DUMP" | grep -q 'type=c' ||
        fail "$1: the FAT types changed: $DUMP"
    [ "$S2" -gt 34816 ] || fail "$1: the second partition did not move up: $DUMP"
    [ $((S1 + L1)) -le "$S2" ] || fail "$1: the partitions overlap: $DUMP"
    [ "$(field "$BIG" $((S2 * 512 + 0x1C)) 4)" = "$S2" ] || fail "$1: hidden sectors of the second are not $S2"
    [ "$(field "$BIG" $(((S2 + 6) * 512 + 0x1C)) 4)" = "$S2" ] || fail "$1: its backup boot sector is not adjusted"
    fat_clean "$BIG" "$S1" "$L1" || { fail "$1: fsck.fat finds the first damaged"; cat "$WORK/fsck.out"; }
    fat_clean "$BIG" "$S2" "$L2" || { fail "$1: fsck.fat finds the second damaged"; cat "$WORK/fsck.out"; }
    files "$BIG" $((S1 * 512)) "$WORK/clone16"
    same_files "$WORK/files16" "$WORK/clone16" || fail "$1: the files of the first differ"
    files "$BIG" $((S2 * 512)) "$WORK/clone32"
    same_files "$WORK/files32" "$WORK/clone32" || fail "$1: the files of the second differ"
}

# Without the FAT bits the enlargement asks about converting FAT; the
# answer a job gets is the default, No: the FAT partitions are kept.
run "$SRC:$BIG" '[HDTASKFLAGS]
COPY=0x84
NOUSERINPUT=1
[SOURCEHD]
DRIVE=0x80
[DESTHD1]
DRIVE=0x81
'
[ "$RC" -eq 0 ] || { fail "easy clone, FAT question answered by default: exit $RC"; show; }
fat_clone "easy clone, FAT question answered by default"

# With COPY bit 0x10 (keep FAT) nothing is asked; the same layout.
run "$SRC:$BIG" '[HDTASKFLAGS]
COPY=0x94
NOUSERINPUT=1
[SOURCEHD]
DRIVE=0x80
[DESTHD1]
DRIVE=0x81
PARTLOC=0x80
'
[ "$RC" -eq 0 ] || { fail "easy clone: exit $RC"; show; }
fat_clone "easy clone"
cmp -s -n 440 "$SRC" "$BIG" || fail "easy clone: the boot code is not the source's"
cmp -s "$SRC" "$WORK/src.orig" || fail "the runs changed the source"

# Two NTFS partitions grow in proportion onto a disk twice the size.
if command -v mkntfs >/dev/null 2>&1 && command -v ntfscat >/dev/null 2>&1; then
    NT2="$WORK/ntfs2.img"
    new_disk "$NT2" 64M 'label: dos\nstart=2048, size=40960, type=7\nstart=45056, size=61440, type=7'
    for p in 2048:40960 45056:61440; do
        rm -f "$WORK/ntp.img"; truncate -s $((${p#*:} * 512)) "$WORK/ntp.img"
        mkntfs -q -F -f -p "${p%:*}" -H 255 -S 63 "$WORK/ntp.img" >/dev/null 2>&1 || fail "mkntfs failed"
        ntfscp -f "$WORK/ntp.img" "$WORK/random.bin" random.bin >/dev/null 2>&1
        dd if="$WORK/ntp.img" of="$NT2" bs=512 seek="${p%:*}" conv=notrunc 2>/dev/null
    done
    new_disk "$BIG" 128M
    run "$NT2:$BIG" '[HDTASKFLAGS]
COPY=4
NOUSERINPUT=1
[SOURCEHD]
DRIVE=0x80
[DESTHD1]
DRIVE=0x81
'
    [ "$RC" -eq 0 ] || { fail "NTFS easy clone: exit $RC"; show; }
    two_entries "$BIG"
    if [ -n "$L1" ] && [ -n "$L2" ]; then
        [ "$L1" -gt 40960 ] && [ "$L2" -gt 61440 ] || fail "NTFS easy clone: the partitions did not grow: $DUMP"
        # In proportion: L1 / 40960 and L2 / 61440 agree within a cylinder.
        D=$(( L1 * 61440 - L2 * 40960 ))
        [ "${D#-}" -le $((16065 * 61440)) ] || fail "NTFS easy clone: not in proportion: $DUMP"
        [ $((S1 + L1)) -le "$S2" ] && [ $((S2 + L2)) -le 262144 ] || fail "NTFS easy clone: bad layout: $DUMP"
        for p in "$S1:$L1" "$S2:$L2"; do
            st=${p%:*}; ln=${p#*:}
            [ "$(field "$BIG" $((st * 512 + 0x28)) 8)" = $((ln - 1)) ] || fail "NTFS easy clone: size field at $st is not $((ln - 1))"
            [ "$(field "$BIG" $((st * 512 + 0x1C)) 4)" = "$st" ] || fail "NTFS easy clone: hidden sectors at $st"
            sectors "$BIG" "$st" "$ln" >"$WORK/nt.cut"
            ntfscat "$WORK/nt.cut" random.bin 2>/dev/null | cmp -s - "$WORK/random.bin" ||
                fail "NTFS easy clone: the file at $st reads back different"
            if command -v ntfsfix >/dev/null 2>&1; then
                ntfsfix -n "$WORK/nt.cut" >"$WORK/ntfsfix.out" 2>&1 || { fail "NTFS easy clone: ntfsfix -n at $st"; cat "$WORK/ntfsfix.out"; }
            fi
        done
    else
        fail "NTFS easy clone: no entries: $DUMP"
    fi
fi

# ---- 6. The abort key through the key FIFO stops a restore ---------------------------
BULK="$WORK/bulk.img"
# Data that does not pack, enough for the loop to look at the keys a few
# times on the way.
new_disk "$BULK" 1100M
head -c $((1024 * 1024 * 1024)) /dev/urandom | dd of="$BULK" bs=1M seek=1 conv=notrunc 2>/dev/null
run "$BULK:$OTHER" "$(job_text COPY=1 0x80 0xA0)" -ImgF "$WORK/img/bulk.000"
[ "$RC" -eq 0 ] || { fail "backup of the bulk disk: exit $RC"; show; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }

# One restore of the set onto a blank disk with the abort key posted while
# it runs; WHEN is "progress" (once the engine has posted the first progress
# of its copy, so that the key reaches the copy halfway) or "start" (as soon
# as the engine's key FIFO is there, so that the copy finds it at its first
# look). The engine posts into the status block its process id (which names
# its key FIFO), the megabytes done and in all. The key goes in again and
# again while the run lasts. Sets RC, READY, POSTED, FIRST_DONE, DONE and
# TOTAL (the last progress seen), FIRST_MS (when the first key went in) and
# END_MS (when the copy was seen at its end, empty when it was not).
abort_restore() {
    when=$1
    rm -f "$BLANK"
    new_disk "$BLANK" 1100M
    write_job "$(job_text COPY=1 0xA0 0x81)"
    rm -f "$HOME_DIR/@READYFL.ZT@" "/dev/shm$BLOCK"
    (cd "$WORK" && ZT_DISKS="$BULK:$BLANK" ZT_HOME="$HOME_DIR" ZT_STATUS_BLOCK="$BLOCK" DISPLAY='' \
        exec timeout 300 "$ENGINE" -LGE -ImgF "$WORK/img/bulk.000" -HDFunctions "$WORK/job.job" </dev/null >"$WORK/abort.out" 2>&1) &
    runner=$!
    POSTED=0
    FIRST_DONE=
    FIRST_MS=
    END_MS=
    DONE=
    TOTAL=
    for _ in $(seq 1 6000); do
        kill -0 "$runner" 2>/dev/null || break
        # shellcheck disable=SC2046
        set -- $(status_words)
        if [ $# -ge 13 ] && [ "$6" -gt 0 ]; then
            DONE=$5
            TOTAL=$6
            [ -n "$END_MS" ] || [ "$DONE" -lt "$TOTAL" ] || END_MS=$(now_ms)
        fi
        fifo=
        if [ "$when" = start ]; then
            for fifo in "$HOME_DIR"/@KEYS.*; do :; done
        elif [ -n "$TOTAL" ]; then
            fifo="$HOME_DIR/@KEYS.${13}"
        fi
        if [ -n "$fifo" ] && post_abort_key "$fifo"; then
            POSTED=$((POSTED + 1))
            [ -n "$FIRST_MS" ] || { FIRST_MS=$(now_ms); FIRST_DONE=${DONE:-0}; }
        fi
        sleep 0.05
    done
    wait "$runner"
    RC=$?
    READY=$( (tr -d '\r' <"$HOME_DIR/@READYFL.ZT@") 2>/dev/null || echo "none")
}

# An aborted restore: never a success, the result file names the break, the
# target is not whole and no key FIFO is left behind.
check_aborted() {
    what="aborted restore (keys from the $1)"
    if [ "$POSTED" -eq 0 ]; then
        fail "$what: no key could be posted (progress ${DONE:-none} of ${TOTAL:-none} MB)"
        tail -n 15 "$WORK/abort.out"
        return
    fi
    echo "$what: $POSTED keys, the first at $FIRST_DONE MB, the last progress ${DONE:-0} of ${TOTAL:-?} MB, exit $RC"
    [ "$RC" -ne 0 ] || { fail "$what: exit 0 after $POSTED keys, the first at $FIRST_DONE of $TOTAL MB"
                         tail -n 15 "$WORK/abort.out"; }
    [ -z "$END_MS" ] || fail "$what: the copy went on to its end ($DONE of $TOTAL MB)"
    printf '%s\n' "$READY" | grep -q '^ERRORLEVEL=0x0$' && fail "$what: the result file says success"
    printf '%s\n' "$READY" | grep -q 'User break' || { fail "$what: the result file does not name the break"; printf '%s\n' "$READY"; }
    cmp -s "$BULK" "$BLANK" && fail "$what: the target holds the whole source"
    for fifo in "$HOME_DIR"/@KEYS.*; do
        [ -e "$fifo" ] && fail "$what: a key file was left behind: $fifo"
    done
}

# The copy looks at the keys when it shows its progress, at most once a
# second. A copy that ends within that second of the first key (a machine
# that restores the gigabyte that fast) has done its job and rightly ends as
# a success; the key then goes in before the copy starts, which it must
# take at its first look.
abort_restore progress
if [ "$RC" -eq 0 ] && [ -n "$END_MS" ] && [ -n "$FIRST_MS" ] && [ $((END_MS - FIRST_MS)) -lt 1500 ]; then
    echo "the restore ended $((END_MS - FIRST_MS)) ms after the first key: the key goes in from the start"
    abort_restore start
    check_aborted start
else
    check_aborted progress
fi

finish "restore runs: all checks passed"
