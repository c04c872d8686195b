#!/bin/sh
# The real ZT32 writes the disk list for the front-end: two disk-image files
# given in ZT_DISKS (one partitioned by sfdisk with a FAT32 file system made
# by mkfs.fat, one empty), "-HDFunctions @ListDisk", and the file checked line
# by line against values computed here from the images and from sfdisk.
# Usage: engine_disk_list_test.sh <ZT32>
set -u
. "$(dirname "$0")/engine_lib.sh"
need_engine "$1"
need_tools sfdisk mkfs.fat
make_work disklist

# Disk a: 64 MiB, one FAT32 partition from sector 2048 with the boot flag.
A="$WORK/a.img"; B="$WORK/b.img"
new_disk "$A" 64M 'label: dos\nstart=2048, size=100000, type=c, bootable'
new_disk "$B" 8M
make_fat "$A" 2048 50000 -F 32 -n ZTLIST

# run ARGS...: the engine headless on the two images; $RC and $OUT.
run() { engine_run "$A:$B" "$@"; }

run -LGE -HDFunctions @ListDisk
[ "$RC" -eq 0 ] || { fail "@ListDisk: exit code $RC, expected 0"; sed 's/^/    /' "$OUT"; }
LIST="$HOME_DIR/@DISKLIST.ZT@"
[ -f "$LIST" ] || { fail "no @DISKLIST.ZT@"; echo "$FAILURES failed"; exit 1; }

# Every line ends in CR LF.
lines=$(wc -l <"$LIST")
crlf=$(grep -c "$(printf '\r')\$" "$LIST")
[ "$lines" -eq "$crlf" ] || fail "$crlf of $lines lines end in CR LF"

text=$(tr -d '\r' <"$LIST")
expect_line() { printf '%s\n' "$text" | grep -qxF -- "$1" || fail "no line '$1' in the disk list"; }
hex8() { printf '%08X' "$1"; }

expect_line "[TIME]"
expect_line "[DISKLIST]"
comments=$(printf '%s\n' "$text" | grep -c '^;')
[ "$comments" -eq 17 ] || fail "$comments comment lines, expected 17"

sectors_a=$(( $(stat -c %s "$A") / 512 ))
sectors_b=$(( $(stat -c %s "$B") / 512 ))
expect_line "#80=@Sl:$(hex8 $sectors_a)@Sh:00000000"
expect_line "#81=@Sl:$(hex8 $sectors_b)@Sh:00000000"
# The boot partition's start as sfdisk reports it.
boot_start=$(sfdisk -d "$A" | sed -n 's/.*start= *\([0-9]*\),.*bootable.*/\1/p')
expect_line "#80x=@T:incl.MBR@C:$(printf '%04x' $((sectors_a / 16065)))@H:ff@S:3f@B:$(printf '%08x' "$boot_start")@I:"
expect_line "#81x=@T: may be free?@C:$(printf '%04x' $((sectors_b / 16065)))@H:ff@S:3f@B:00000000@I:"
# Nothing but the two images is listed.
others=$(printf '%s\n' "$text" | grep -c '^#8[2-9A-F]')
[ "$others" -eq 0 ] || fail "$others lines of drives that were not given"

ready="$HOME_DIR/@READYFL.ZT@"
if [ -f "$ready" ]; then
    printf '[ZANTORIUM]\r\nERRORLEVEL=0x0\r\n' > "$WORK/want"
    head -c "$(wc -c <"$WORK/want")" "$ready" | od -c > "$WORK/got"
    od -c "$WORK/want" > "$WORK/want.od"
    mv "$WORK/want.od" "$WORK/want"
    cmp -s "$WORK/got" "$WORK/want" || { fail "the result file does not report 0"; cat "$ready"; }
else
    fail "no result file"
fi

# A second listing into the same file is appended: two [TIME] blocks.
run -LGE -HDFunctions @ListDisk
[ "$RC" -eq 0 ] || fail "second @ListDisk: exit code $RC"
blocks=$(tr -d '\r' <"$LIST" | grep -cx '\[TIME\]')
[ "$blocks" -eq 2 ] || fail "$blocks [TIME] blocks after the second listing, expected 2"

# The partition listing of drive 0x80: its section holds the partition as
# sfdisk made it (type, boot flag, start, length) and the FAT32's label.
run -LGE -HDFunctions @ListDisk:80
[ "$RC" -eq 0 ] || { fail "@ListDisk:80: exit code $RC, expected 0"; sed 's/^/    /' "$OUT"; }
text=$(tr -d '\r' <"$LIST")
expect_line "[PARTITIONSONDISK#80]"
signature=$(sfdisk --disk-id "$A" | sed 's/^0x//' | tr 'a-f' 'A-F')
size=$(sfdisk -d "$A" | sed -n 's/.*start= *[0-9]*, *size= *\([0-9]*\),.*/\1/p')
expect_line "#00I=@Pat:0C@Akt:80@Sdl:$(printf '%08X' "0x$signature")@Sdh:00000000@Dsl:$(hex8 $sectors_a)@Dsh:00000000@Stl:$(hex8 "$boot_start")@Sth:00000000@Lel:$(hex8 "$size")@Leh:00000000"
expect_line '#00V="ZTLIST"'

# The images were only read.
sfdisk --verify "$A" >/dev/null 2>&1 || fail "disk a no longer verifies"

finish "disk list: all checks passed"
