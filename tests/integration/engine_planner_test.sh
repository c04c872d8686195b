#!/bin/sh
# The real ZT32 lists a disk's partitions through its partition planner when
# a job runs: the drive shield of an INFO job put on a disk (one type-da
# partition from sector 1, the real MBR parked) and taken off again (the disk
# byte for byte as before), the backup of a logical drive named by its slot
# and extended table (the image set holds exactly that partition's range),
# and a job naming a partition the disk does not hold, which must fail
# without writing anything.
# Usage: engine_planner_test.sh <ZT32>
set -u
. "$(dirname "$0")/engine_lib.sh"
need_engine "$1"
need_tools sfdisk mkfs.fat cmp strings
make_work planner
SHOW_LINES=15

# A FAT32 primary, and an extended partition with two logical drives.
DISK="$WORK/disk.img"
new_disk "$DISK" 64M 'label: dos\nstart=2048, size=40960, type=c, bootable\nstart=43008, size=80000, type=5\nstart=45056, size=20480, type=83\nstart=67584, size=30000, type=7'
make_fat "$DISK" 2048 20480 -F 32 -n ZTPLAN
cp "$DISK" "$WORK/original.img"

# run JOBTEXT ARGS...: the job run on the disk; $RC and $OUT (console text).
run() { run_job "$DISK" "$@"; }

# The shield goes on: the information function ends with 7 (the function
# choice again), the disk shows one type-da partition from sector 1.
run '[HDTASKFLAGS]
INFO=1
SHIELD=2
NOUSERINPUT=1
[SOURCEHD]
DRIVE=0x80
'
[ "$RC" -eq 7 ] || { fail "shield on: exit $RC, not 7"; show; }
grep -q "is now protected against logical access" "$OUT" || { fail "shield on: no message"; show; }
DUMP=$(sfdisk -d "$DISK" 2>/dev/null | grep 'start=')
[ "$(printf '%s\n' "$DUMP" | wc -l)" -eq 1 ] || fail "shield on: not one entry: $DUMP"
printf '%s\n' "$DUMP" | grep -q 'start= *1, size= *131071, type=da' || fail "shield on: entry is '$DUMP'"

# Putting it on again writes nothing.
cp "$DISK" "$WORK/shielded.img"
run '[HDTASKFLAGS]
INFO=1
SHIELD=2
NOUSERINPUT=1
[SOURCEHD]
DRIVE=0x80
'
cmp -s "$DISK" "$WORK/shielded.img" || fail "shield on twice changed the disk"

# Off again: the disk is exactly the original.
run '[HDTASKFLAGS]
INFO=1
SHIELD=3
NOUSERINPUT=1
[SOURCEHD]
DRIVE=0x80
'
[ "$RC" -eq 7 ] || { fail "shield off: exit $RC, not 7"; show; }
grep -q "protection of the selected drive has been removed" "$OUT" || { fail "shield off: no message"; show; }
cmp "$DISK" "$WORK/original.img" || fail "shield off: the disk differs from the original"

# The first logical drive (slot 2, first extended table) into an image set:
# the set's header names its first and last sector.
run '[HDTASKFLAGS]
COPY=1
NOUSERINPUT=1
[SOURCEHD]
DRIVE=0x80
PI=2
PXI=1
[DESTHD1]
DRIVE=0xA0
' -ImgF "$WORK/img/logical.000"
[ "$RC" -eq 0 ] || { fail "logical backup: exit $RC"; show; }
HEADER=$(head -c 512 "$WORK/img/logical.000" 2>/dev/null | strings)
printf '%s' "$HEADER" | grep -q '@ISL:0000B000@' || fail "logical backup: first sector is not 45056: $HEADER"
printf '%s' "$HEADER" | grep -q '@ILL:0000FFFF@' || fail "logical backup: last sector is not 65535: $HEADER"
cmp -s "$DISK" "$WORK/original.img" || fail "logical backup changed the source"

# A partition the disk does not hold (slot 4 is empty) is refused.
run '[HDTASKFLAGS]
COPY=1
NOUSERINPUT=1
[SOURCEHD]
DRIVE=0x80
PI=4
[DESTHD1]
DRIVE=0xA0
' -ImgF "$WORK/img/none.000"
[ "$RC" -eq 21 ] || { fail "missing partition: exit $RC, not 21"; show; }
[ ! -e "$WORK/img/none.000" ] || fail "missing partition: an image set was written"

finish "planner runs: all checks passed"
