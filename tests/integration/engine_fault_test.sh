#!/bin/sh
# Read and write faults injected into the real ZT32 through a preloaded
# library (fault_preload.c): a few sectors of one file fail with EIO while
# the engine copies disk-image files from job files. Every faulted run must
# end as failed: exit code not 0, the result file's ERRORLEVEL not 0x0, a
# failure named in the engine's text and no success line. The same run with
# the library loaded but no fault set must succeed and give a target equal
# to the source, so it is the fault that fails the run.
# Cases: a read fault in the middle of the source during a disk-to-disk copy
# and during a copy into an image set, a write fault on the first volume of
# an image set being made, a write fault on the target disk, a read fault on
# the image set's first volume during a restore. Beyond failing, a faulted
# run must say where it failed, lose no other sector of a disk target, leave
# no partition table on it and no image set that looks complete.
# Usage: engine_fault_test.sh <ZT32> <fault preload library>
set -u
. "$(dirname "$0")/engine_lib.sh"
need_engine "$1"
PRELOAD=$2
[ -f "$PRELOAD" ] || { echo "no fault library at '$PRELOAD'"; exit 1; }
# The engine runs in the work folder: the library's path must hold from there.
PRELOAD=$(realpath "$PRELOAD")
need_tools sfdisk mkfs.fat mcopy mshowfat cmp od dd nm
# An AddressSanitizer runtime must be the first library of the process, so
# the engine of a sanitizer build cannot start with a preloaded library.
if nm -D "$ENGINE" 2>/dev/null | grep -q '__asan_init' || ldd "$ENGINE" 2>/dev/null | grep -q 'libasan'; then
    echo "skipped: the engine is built with AddressSanitizer, which does not allow a preloaded library"
    exit 77
fi
make_work fault
RUN_TIMEOUT=300
FAULT_SECTORS=4

# The source: 48 MiB, one FAT32 partition at 2048 with two files.
SRC="$WORK/src.img"
PART_START=2048
new_disk "$SRC" 48M "label: dos\nstart=$PART_START, size=90000, type=c, bootable"
make_fat "$SRC" "$PART_START" 45000 -F 32 -n ZTFAULT
head -c 3000000 /dev/urandom >"$WORK/random.bin"
seq 1 200000 >"$WORK/numbers.txt"
put_files "$SRC" "$PART_START" random.bin numbers.txt
SIZE=$(stat -c %s "$SRC")

# The faulted sectors lie in the middle of random.bin's clusters, so every
# way of copying (all sectors or only the used ones) has to read them. The
# sector comes from the boot sector's layout and the file's cluster chain.
boot_field() {  # boot_field OFFSET BYTES: a little-endian field of the boot sector
    field "$SRC" $((PART_START * 512 + $1)) "$2"
}
RESERVED=$(boot_field 14 2)
FATS=$(boot_field 16 1)
FAT_SECTORS=$(boot_field 36 4)
CLUSTER_SECTORS=$(boot_field 13 1)
CHAIN=$(mshowfat -i "$SRC@@$((PART_START * 512))" ::random.bin 2>/dev/null | sed -n 's/.*<\([0-9]*\)-\([0-9]*\)>.*/\1 \2/p')
set -- $CHAIN
[ $# -eq 2 ] || { echo "random.bin is not one cluster run: '$CHAIN'"; exit 1; }
MID_CLUSTER=$((($1 + $2) / 2))
FAULT_LBA=$((PART_START + RESERVED + FATS * FAT_SECTORS + (MID_CLUSTER - 2) * CLUSTER_SECTORS))
FAULT_OFFSET=$((FAULT_LBA * 512))
FAULT_LENGTH=$((FAULT_SECTORS * 512))
echo "faulted sectors: $FAULT_LBA to $((FAULT_LBA + FAULT_SECTORS - 1)) (cluster $MID_CLUSTER of random.bin)"

# The library itself: inside the range a read fails with EIO, next to it
# it does not, and nothing fails without the settings.
faulted_dd() {  # faulted_dd SECTOR KIND: dd of one sector under the library
    LD_PRELOAD="$PRELOAD" ZT_FAULT_PATH="$SRC" ZT_FAULT_KIND="$2" ZT_FAULT_OFFSET="$FAULT_OFFSET" \
        ZT_FAULT_LENGTH="$FAULT_LENGTH" dd if="$SRC" of=/dev/null bs=512 skip="$1" count=1 2>&1
}
faulted_dd "$FAULT_LBA" read | grep -q 'Input/output error' || fail "the library does not fail a read of the first faulted sector"
faulted_dd $((FAULT_LBA + FAULT_SECTORS - 1)) read | grep -q 'Input/output error' ||
    fail "the library does not fail a read of the last faulted sector"
for sector in $((FAULT_LBA - 1)) $((FAULT_LBA + FAULT_SECTORS)); do
    faulted_dd "$sector" read | grep -q 'Input/output error' && fail "the library fails a read of sector $sector"
done
faulted_dd "$FAULT_LBA" write | grep -q 'Input/output error' && fail "a write fault fails a read"
LD_PRELOAD="$PRELOAD" dd if="$SRC" of=/dev/null bs=512 skip="$FAULT_LBA" count=1 2>/dev/null ||
    fail "the library fails a read without any fault set"

DST="$WORK/dst.img"
# run DISKS JOBTEXT FAULTPATH KIND OFFSET LENGTH ARGS...: the engine headless
# with the library loaded (FAULTPATH '-' sets no fault); $RC, $OUT and $READY
# (the result file's ERRORLEVEL line).
run() {
    disks=$1; write_job "$2"; fpath=$3; fkind=$4; foffset=$5; flength=$6
    shift 6
    [ "$fpath" = "-" ] && { fpath=""; fkind=""; foffset=""; flength=""; }
    rm -f "$HOME_DIR/BadSecs.txt"
    engine_run "$disks" LD_PRELOAD="$PRELOAD" ZT_FAULT_PATH="$fpath" ZT_FAULT_KIND="$fkind" ZT_FAULT_OFFSET="$foffset" \
        ZT_FAULT_LENGTH="$flength" -LGE -debugRV "$@" -HDFunctions "$WORK/job.job"
}
show() { sed 's/^/    /' "$OUT" | grep -v '^ *$' | tail -12; }
blank() { rm -f "$1"; truncate -s 48M "$1"; }
# The sectors BadSecs.txt lists, as decimal numbers one a line.
bad_sectors() {
    tr -d '\r' 2>/dev/null <"$HOME_DIR/BadSecs.txt" | while read -r hex; do
        [ -n "$hex" ] && echo $((0x$hex))
    done
}
expected_bad_sectors() { seq "$FAULT_LBA" $((FAULT_LBA + FAULT_SECTORS - 1)); }

dir=""                   # the image folder of the current case
SET="$WORK/set"          # the good image set, made by the backup control run
FAILED_SET="$WORK/failed-set"
# The first volume is streamed: its faulted bytes sit in the middle of the
# data records, away from the volume header.
volume_fault_offset() { echo $(($(stat -c %s "$SET/disk.000") / 2 / 512 * 512)); }

# Sectors 1 and up (sector 0 is written apart, see below) of the target
# that differ from the source, one a line.
differing_sectors() {
    cmp -l -n "$SIZE" "$SRC" "$DST" 2>/dev/null | awk '{ s = int(($1 - 1) / 512); if (s > 0 && s != last) print s; last = s }'
}
# all_within FIRST END: every differing sector is in [FIRST, END).
all_within() {
    differing_sectors | awk -v first="$1" -v end="$2" '$1 < first || $1 >= end { bad = 1 } END { exit bad }'
}
# The LBA (decimal) that the engine's access error names for DRIVE (hex as
# the engine prints it), or nothing.
error_lba() {
    lba=$(sed -n "s/.*(Hard Disk-$1\/[0-9a-f]*-LBA:\([0-9a-f]*\)).*access error!!.*/\1/p" "$OUT" | head -1)
    [ -n "$lba" ] && echo $((0x$lba))
}

# name | source | target | image folder ('-': none) | faulted file | kind | failure text (ERE) in the engine's output
# The image folder of a backup is emptied first; that of a restore is the good set.
DRIVE_ERROR='-LBA:[0-9a-f]+\) .*access error!!'
CASES="disk copy, source read fault|0x80|0x81|-|SRC|read|\(Hard Disk-0x80/[0-9a-f]+$DRIVE_ERROR
backup into an image set, source read fault|0x80|0xA0|FAILED_SET|SRC|read|\(Hard Disk-0x80/[0-9a-f]+$DRIVE_ERROR
backup into an image set, first volume write fault|0x80|0xA0|FAILED_SET|NEW_VOLUME|write|Image write access error
disk copy, target write fault|0x80|0x81|-|DST|write|\(Hard Disk-0x81/[0-9a-f]+$DRIVE_ERROR
restore from an image set, first volume read fault|0xA0|0x81|SET|VOLUME|read|\(Hard Disk-0xa0/[0-9a-f]+$DRIVE_ERROR"

# The controls run first, in order: the backup control makes the good set
# the restore cases read.
echo "$CASES" >"$WORK/cases"
while IFS='|' read -r name source target folder faulted kind text; do
    blank "$DST"
    imgargs=""
    if [ "$folder" != "-" ]; then
        [ "$folder" = "FAILED_SET" ] && folder=SET   # the control of a backup makes the good set
        eval "dir=\$$folder"
        [ "$source" = "0x80" ] && { rm -rf "$dir"; mkdir -p "$dir"; }
        imgargs="$dir/disk.000"
    fi
    if [ -n "$imgargs" ]; then
        run "$SRC:$DST" "$(job_text COPY=1 "$source" "$target")" - - - - -ImgF "$imgargs"
    else
        run "$SRC:$DST" "$(job_text COPY=1 "$source" "$target")" - - - -
    fi
    echo "control, $name: exit $RC, $READY"
    [ "$RC" -eq 0 ] || { fail "control, $name: exit code $RC, expected 0"; show; }
    [ "$READY" = "ERRORLEVEL=0x0" ] || fail "control, $name: result file says '$READY'"
    grep -q "succesfully done" "$OUT" || fail "control, $name: no success line"
    grep -q "access error" "$OUT" && fail "control, $name: an access error without a fault"
    if [ "$target" = "0x81" ]; then
        cmp -s -n "$SIZE" "$SRC" "$DST" || fail "control, $name: the target differs from the source"
    else
        [ -s "$dir/disk.000" ] || fail "control, $name: no first volume"
    fi
done <"$WORK/cases"
[ -s "$SET/disk.000" ] || { echo "no good image set to restore from"; exit 1; }

FAULT_END=$((FAULT_LBA + FAULT_SECTORS))
while IFS='|' read -r name source target folder faulted kind text; do
    blank "$DST"
    cp "$SET/disk.000" "$WORK/set.before"
    case $faulted in
        SRC) fpath=$SRC; foffset=$FAULT_OFFSET ;;
        DST) fpath=$DST; foffset=$FAULT_OFFSET ;;
        VOLUME) fpath=$SET/disk.000; foffset=$(volume_fault_offset) ;;
        NEW_VOLUME) fpath=$FAILED_SET/disk.000; foffset=$((1024 * 1024)) ;;
    esac
    if [ "$folder" != "-" ]; then
        eval "dir=\$$folder"
        [ "$source" = "0x80" ] && { rm -rf "$dir"; mkdir -p "$dir"; }
        run "$SRC:$DST" "$(job_text COPY=1 "$source" "$target")" "$fpath" "$kind" "$foffset" "$FAULT_LENGTH" -ImgF "$dir/disk.000"
    else
        run "$SRC:$DST" "$(job_text COPY=1 "$source" "$target")" "$fpath" "$kind" "$foffset" "$FAULT_LENGTH"
    fi
    echo "fault, $name: exit $RC, $READY, bad sectors listed: $(bad_sectors | tr '\n' ' ')"
    grep -E "access error|could not be read|not written|succesfully" "$OUT" | sort -u | sed 's/^/    /'
    [ "$RC" -ne 0 ] || { fail "$name: exit code 0"; show; }
    [ "$READY" != "ERRORLEVEL=0x0" ] && [ "$READY" != "none" ] || fail "$name: result file says '$READY'"
    grep -q "succesfully done" "$OUT" && fail "$name: the engine reports success"
    # The engine names the failed access (for a drive: which, where, what).
    grep -qE -- "$text" "$OUT" || { fail "$name: the engine's text names no failure ('$text')"; show; }
    grep -qE -- "$kind access error" "$OUT" || fail "$name: the failure is not a $kind access error"
    case $faulted in
        SRC) lba=$(error_lba 0x80) ;;
        DST) lba=$(error_lba 0x81) ;;
        *) lba="" ;;
    esac
    case $faulted in SRC | DST)
        # The failed block holds the faulted sectors (a block is at most
        # 1 MiB).
        [ -n "$lba" ] && [ "$lba" -lt "$FAULT_END" ] && [ "$lba" -gt $((FAULT_LBA - 2048)) ] ||
            fail "$name: the access error names LBA '$lba', not the block of sector $FAULT_LBA" ;;
    esac
    case $faulted in
    SRC)
        # Read sector by sector, exactly the faulted sectors stay unread:
        # they alone are listed, counted, and missing on a disk target.
        [ "$(bad_sectors)" = "$(expected_bad_sectors)" ] ||
            fail "$name: BadSecs.txt lists '$(bad_sectors | tr '\n' ' ')'"
        grep -q "^$FAULT_SECTORS sector(s) could not be read and 0 write request(s) failed" "$OUT" ||
            fail "$name: no count of $FAULT_SECTORS unread sectors"
        if [ "$target" = "0x81" ]; then
            all_within "$FAULT_LBA" "$FAULT_END" ||
                fail "$name: target sectors outside the faulted ones differ: $(differing_sectors | head -5 | tr '\n' ' ')"
        fi ;;
    DST)
        # The failed write request is counted with its size; every other
        # sector reached the target.
        grep -qE "^0 sector\(s\) could not be read and [1-9][0-9]* write request\(s\) failed" "$OUT" ||
            fail "$name: no count of failed write requests"
        unwritten=$(sed -n 's/^ *\([0-9][0-9]*\) sectors were not written (error.*/\1/p' "$OUT" | head -1)
        [ -n "$unwritten" ] && [ -n "$lba" ] && [ $((lba + unwritten)) -ge "$FAULT_END" ] ||
            fail "$name: the unwritten sectors ($unwritten from '$lba') do not cover the faulted ones"
        [ -n "$unwritten" ] && [ -n "$lba" ] && all_within "$lba" $((lba + unwritten)) ||
            fail "$name: target sectors outside the failed request differ: $(differing_sectors | head -5 | tr '\n' ' ')"
        ;;
    esac
    # A failed backup leaves no volume that ends in the end record, so no
    # set looks complete.
    if [ "$target" = "0xA0" ]; then
        for volume in "$dir"/disk.*; do
            [ -f "$volume" ] || continue
            tail -c 12 "$volume" | od -An -tx1 | tr -d ' \n' | grep -qx '010101010101010101010101' &&
                fail "$name: the failed backup left $(basename "$volume") marked complete"
        done
    fi
    # A failed copy onto a disk leaves no partition table there.
    if [ "$target" = "0x81" ] && sfdisk -d "$DST" 2>/dev/null | grep -q 'start='; then
        fail "$name: the failed copy left a partition table on the target"
    fi
    cmp -s "$SET/disk.000" "$WORK/set.before" || fail "$name: the good image set changed"
done <"$WORK/cases"

finish "all passed"
