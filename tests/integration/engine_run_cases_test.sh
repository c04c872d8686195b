#!/bin/sh
# The real ZT32 runs copies, clones, backups and restores from job files on
# disk-image files given in ZT_DISKS, each result checked with the system's
# own tools:
#  - logical drives in a clone: a disk with a primary FAT16 partition and an
#    extended one that holds two logical FAT16 drives is easy-cloned onto a
#    disk twice its size: the chain of extended boot records is sound, both
#    logicals lie inside the extended partition, their file systems are
#    clean and their files the same; a plain clone onto a disk of the same
#    size is identical to the source;
#  - one partition restored onto two targets in one run: both get it at the
#    same planned start; when the targets would need different places the
#    run is refused and neither target is written;
#  - simulation: a backup leaves no volume file behind (a partition job
#    still writes its set, as a job has nobody to ask); restores and a copy
#    leave their target as it was;
#  - a full image folder (a small tmpfs, root only): the run fails, the
#    result file says why and no volume file of the set is left.
# Usage: engine_run_cases_test.sh <ZT32>
set -u
. "$(dirname "$0")/engine_lib.sh"
need_engine "$1"
need_tools sfdisk mkfs.fat mcopy mdir fsck.fat blkid cmp md5sum od
make_work run-cases

# run DISKS JOBTEXT ARGS...: the job run on the images of DISKS; $RC, $OUT
# (console text and log) and $RESULT (the whole result file).
run() {
    run_job "$@"
    sanitizer_check
}
# job SOURCE TARGET [PARTLOC [PI [TARGET2]]]: the text of a COPY job without questions.
job() {
    printf '[HDTASKFLAGS]\nCOPY=1\nNOUSERINPUT=1\n[SOURCEHD]\nDRIVE=%s\n' "$1"
    [ -n "${4:-}" ] && printf 'PI=%s\n' "$4"
    printf '[DESTHD1]\nDRIVE=%s\n' "$2"
    [ -n "${3:-}" ] && printf 'PARTLOC=%s\n' "$3"
    if [ -n "${5:-}" ]; then
        printf '[DESTHD2]\nDRIVE=%s\n' "$5"
        [ -n "${3:-}" ] && printf 'PARTLOC=%s\n' "$3"
    fi
}
# no_volumes DIR: DIR holds no file of an image set.
no_volumes() { [ -z "$(ls -A "$1" 2>/dev/null)" ]; }

# The source: a primary FAT16 partition, then an extended partition with
# two logical FAT16 drives; each volume holds files of its own.
SRC="$WORK/src.img"
logicals_disk "$SRC"
cp "$SRC" "$WORK/src.orig"

# ---- 1. Logical drives in a clone ---------------------------------------------------
BIG="$WORK/big.img"
truncate -s 128M "$BIG"
# COPY 0x94: easy clone (4) keeping the FAT volumes (0x10, nothing converts
# here) with the gap handling 0x80.
run "$SRC:$BIG" '[HDTASKFLAGS]
COPY=0x94
NOUSERINPUT=1
[SOURCEHD]
DRIVE=0x80
[DESTHD1]
DRIVE=0x81
PARTLOC=0x80
'
[ "$RC" -eq 0 ] || { fail "easy clone with logicals: exit $RC"; show; }
check_grown_logicals "easy clone with logicals" "$BIG"
cmp -s "$SRC" "$WORK/src.orig" || fail "the easy clone changed its source"

# A plain whole-disk clone onto a disk of the same size: sector for sector.
EQUAL="$WORK/equal.img"
truncate -s 64M "$EQUAL"
run "$SRC:$EQUAL" "$(job 0x80 0x81)"
[ "$RC" -eq 0 ] || { fail "clone onto an equal disk: exit $RC"; show; }
cmp -s "$SRC" "$EQUAL" || fail "clone onto an equal disk: the clone differs from the source"

# ---- 2. One partition restored onto two targets at once -----------------------------
IMG="$WORK/img"
run "$SRC:$EQUAL" "$(job 0x80 0xA0 '' 1)" -ImgF "$IMG/prim.000"
[ "$RC" -eq 0 ] || { fail "backup of the primary partition: exit $RC"; show; }
[ -s "$IMG/prim.000" ] || fail "backup of the primary partition: no volume file"
T1="$WORK/t1.img"
T2="$WORK/t2.img"
new_disk "$T1" 64M; new_disk "$T2" 64M
run "$SRC:$T1:$T2" "$(job 0xA0 0x81 1 '' 0x82)" -ImgF "$IMG/prim.000"
[ "$RC" -eq 0 ] || { fail "restore onto two targets: exit $RC"; show; }
P1=$(part "$T1" 1)
P2=$(part "$T2" 1)
PLANNED=$(sed -n 's/.*starts at \([0-9]*\).*/\1/p' "$OUT" | sort -u)
if [ -z "$P1" ] || [ -z "$P2" ]; then
    fail "restore onto two targets: an entry is missing: '$P1' '$P2'"
else
    [ "$P1" = "$P2" ] || fail "restore onto two targets: the entries differ: '$P1' and '$P2'"
    set -- $P1; S=$1; L=$2
    [ "$PLANNED" = "$S" ] || fail "restore onto two targets: planned '$PLANNED', the entry starts at $S"
    [ "$L" -eq 30720 ] && [ "$3" = 6 ] || fail "restore onto two targets: the entry is '$P1'"
    for t in "$T1" "$T2"; do
        sfdisk --verify "$t" >/dev/null 2>&1 || fail "restore onto two targets: sfdisk --verify complains on ${t##*/}"
        [ "$(field "$t" $((S * 512 + 0x1C)) 4)" = "$S" ] || fail "restore onto two targets: hidden sectors on ${t##*/} are not $S"
        fat_clean "$t" "$S" "$L" || { fail "restore onto two targets: fsck.fat finds ${t##*/} damaged"; cat "$WORK/fsck.out"; }
        # Behind its boot sector the partition is the source's, sector for sector.
        sectors "$t" $((S + 1)) $((L - 1)) | cmp -s - "$(sectors "$SRC" 2049 30719 >"$WORK/p.bin"; echo "$WORK/p.bin")" ||
            fail "restore onto two targets: the partition on ${t##*/} differs from the source's"
        files "$t" $((S * 512)) "$WORK/back"
        same_files "$WORK/files.2048" "$WORK/back" || fail "restore onto two targets: the files on ${t##*/} differ"
    done
fi

# The second target holds a partition where the first gets it: the places
# differ, the run is refused and neither disk is written.
new_disk "$T1" 64M
own_fat_disk "$T2" 64M ZTOWN own.txt
cp "$T1" "$WORK/t1.orig"; cp "$T2" "$WORK/t2.orig"
run "$SRC:$T1:$T2" "$(job 0xA0 0x81 1 '' 0x82)" -ImgF "$IMG/prim.000"
[ "$RC" -ne 0 ] || fail "restore onto two targets in different places: exit 0"
printf '%s\n' "$RESULT" | grep -q '^ERRORLEVEL=0x0$' && fail "restore onto two targets in different places: the result file says success"
DIFFER="The partition does not lie at the same sector on every target disk (#81: sector ${S:-?}, #82: sector "
grep -qF "$DIFFER" "$OUT" || { fail "restore onto two targets in different places: no message 2240 for #81 at ${S:-?}"; show; }
printf '%s\n' "$RESULT" | grep -qF "$DIFFER" || fail "restore onto two targets in different places: the result file does not say why: $RESULT"
AT2=$(sed -n 's/.*#82: sector \([0-9]*\)).*/\1/p' "$OUT" | head -n 1)
[ -n "$AT2" ] && [ "$AT2" -ge 22528 ] || fail "restore onto two targets in different places: #82 planned at '$AT2', over its own partition"
cmp -s "$T1" "$WORK/t1.orig" || fail "restore onto two targets in different places: the first target was written"
cmp -s "$T2" "$WORK/t2.orig" || fail "restore onto two targets in different places: the second target was written"

# ---- 3. Simulation ----------------------------------------------------------------------
# A real backup of the whole disk first: the set the restores read.
run "$SRC:$EQUAL" "$(job 0x80 0xA0)" -ImgF "$IMG/whole.000"
[ "$RC" -eq 0 ] || { fail "backup of the whole disk: exit $RC"; show; }
[ -s "$IMG/whole.000" ] || fail "backup of the whole disk: no volume file"

# Backups in simulation. what | PI | volume file expected
while IFS='|' read -r what pi kept; do
    SIM="$WORK/sim"
    rm -rf "$SIM"; mkdir -p "$SIM"
    run "$SRC:$EQUAL" "$(job 0x80 0xA0 '' "$pi")" -simulate -ImgF "$SIM/sim.000"
    [ "$RC" -eq 0 ] || { fail "$what: exit $RC"; show; }
    if [ "$kept" = no ]; then
        no_volumes "$SIM" || fail "$what: volume files are left: $(ls -A "$SIM")"
    else
        [ -s "$SIM/sim.000" ] || fail "$what: the set was not written: $(ls -A "$SIM")"
    fi
done <<'EOF'
simulated backup of the whole disk||no
simulated backup of a partition in a job (simulation off)|1|yes
EOF
cmp -s "$SRC" "$WORK/src.orig" || fail "the simulated backups changed their source"

# Restores and a copy in simulation onto a disk that holds a partition of
# its own. what | source | image | PARTLOC
TGT="$WORK/target.img"
own_fat_disk "$TGT" 64M ZTKEEP keep.txt
cp "$TGT" "$WORK/target.orig"
while IFS='|' read -r what source image partloc; do
    cp "$WORK/target.orig" "$TGT"
    if [ -n "$image" ]; then
        run "$SRC:$TGT" "$(job "$source" 0x81 "$partloc")" -simulate -ImgF "$IMG/$image"
    else
        run "$SRC:$TGT" "$(job "$source" 0x81 "$partloc")" -simulate
    fi
    [ "$RC" -eq 0 ] || { fail "$what: exit $RC"; show; }
    cmp -s "$TGT" "$WORK/target.orig" ||
        fail "$what: the target was written ($(cmp -l "$TGT" "$WORK/target.orig" 2>/dev/null | wc -l) bytes differ; table now: $(sfdisk -d "$TGT" 2>/dev/null | grep -c 'start=') entries)"
done <<'EOF'
simulated restore of the whole-disk set|0xA0|whole.000|0x80
simulated restore of the partition set into free space|0xA0|prim.000|1
simulated disk-to-disk copy|0x80||0x80
EOF

# ---- 4. A full image folder -----------------------------------------------------------
FULL_DIR="$WORK/full"
mkdir -p "$FULL_DIR"
if mount -t tmpfs -o size=8m zt-full-test "$FULL_DIR" 2>/dev/null; then
    MOUNTED=$FULL_DIR
    # 30 MiB of random files that no packing makes smaller.
    FSRC="$WORK/fullsrc.img"
    new_disk "$FSRC" 48M 'label: dos\nstart=2048, type=c'
    make_fat "$FSRC" 2048 $(((98304 - 2048) / 2)) -F 32
    for i in 1 2 3; do
        head -c 10485760 /dev/urandom >"$WORK/rnd.bin"
        mcopy -i "$FSRC@@$((2048 * 512))" "$WORK/rnd.bin" "::rnd$i.bin" || fail "mcopy of the random files failed"
    done
    rm -f "$WORK/rnd.bin"
    run "$FSRC:$EQUAL" "$(job 0x80 0xA0)" -ImgF "$FULL_DIR/full.000"
    [ "$RC" -ne 0 ] || fail "backup into a full folder: exit 0"
    printf '%s\n' "$RESULT" | grep -q '^ERRORLEVEL=0x0$' && fail "backup into a full folder: the result file says success"
    printf '%s\n' "$RESULT" | grep -qF " The image couldn't be created entirly. Check: Destination drive full? Other file/network access error?" ||
        { fail "backup into a full folder: the result file does not say why: $RESULT"; show; }
    no_volumes "$FULL_DIR" || fail "backup into a full folder: volume files are left: $(ls -A "$FULL_DIR")"
    umount "$FULL_DIR" 2>/dev/null && MOUNTED=""
else
    echo "mounting a tmpfs failed (not root?): the full-folder case is left out"
fi

finish "run cases: all checks passed"
