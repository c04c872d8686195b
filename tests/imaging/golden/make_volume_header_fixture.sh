#!/bin/sh
# Writes volume_header_vol1.bin by hand, field by field, without the engine:
# volume 1 of a three-volume partition image of a 0xEE7C2F-sector disk,
# partition 1 of the first table (C:, type 0x07, active, sectors 0x3F to
# 0x3FFFFF), begun on Tue Mar  4 09:05:07 2008 with the largest split size.
set -eu
out=${1:-volume_header_vol1.bin}
text='@Zantoz:BackupValue@TM:Tue Mar  4 09:05:07 2008@SpS:7FFE0000@'
text="$text@FN:/media/backup/PC1-DISK/20080304.001@FI:1"
text="$text@II:(WORKSTATION-D80-Part-C:-2047MB-080304)-weekly@AI:"
text="$text@TF:3@FSH:00000001@FSL:23456789@ISL:0000003F@ILH:00000000@ILL:003FFFFF"
text="$text@HDH:00000000@HDL:00EE7C2F@BLH:00000000@BLL:00012345@WPT:E7E7E7E7"
text="$text@AMH:00000000@AML:00200000@"
printf '%s' "$text" > "$out"
truncate -s 480 "$out"
# id 0x04, type 0x07, boot flag 0x80, letter 'C', twelve zero bytes, then the
# table entry: 80 | CHS 01 01 00 | 07 | CHS FE FF FF | LBA 0x3F | 0x3FFFC1 sectors.
printf '\004\007\200C\000\000\000\000\000\000\000\000\000\000\000\000' >> "$out"
printf '\200\001\001\000\007\376\377\377\077\000\000\000\301\377\077\000' >> "$out"
