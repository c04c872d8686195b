# shellcheck shell=sh
# The fixture and helpers the end-to-end benchmarks share; sourced (POSIX sh)
# by disk_copy_bench.sh and partclone_bench.sh, never run on its own.
#
# The fixture: a 2 GiB sparse disk-image file (MBR, one FAT32 partition
# filling it from sector 2048) about half full of mixed files in four roughly
# equal parts, each in its own folder: text (seq output and base64 of program
# files), program binaries (copies of /usr/bin files), runs of zeros and
# random data. Its free clusters stay zero, as mkfs.fat leaves them.
#
# Set by sourcing: DISK_SIZE SECTORS PART_START PART_SECTORS PART_BYTES_ALL.
# Functions:
#   bench_need_tools TOOL...            exit 2 when one is missing
#   bench_check_folder FOLDER KIB       exit 2 on tmpfs or with too little room
#   bench_make_work FOLDER NAME         $WORK (a new folder in FOLDER), $BLOCK
#                                       (the status block's name) and $LOOP
#                                       (empty); at the end (also on a signal)
#                                       $LOOP is detached, the block removed
#                                       and $WORK removed unless KEEP=1
#   bench_build_fixture DISK STAGE      builds the disk; STAGE is a scratch folder
#   bench_checksums IMAGE               "sha256 path" of every file, sorted;
#                                       IMAGE as mtools takes it (file@@offset)
#   now, elapsed T0 T1, say TEXT, warm FILE...

# shellcheck disable=SC2034  # the settings are for the scripts that source this
PATH=$PATH:/sbin:/usr/sbin
LC_ALL=C
export LC_ALL

DISK_SIZE=$((2 * 1024 * 1024 * 1024))
SECTORS=$((DISK_SIZE / 512))
PART_START=2048
PART_SECTORS=$((SECTORS - PART_START))
PART_BYTES_ALL=$((PART_SECTORS * 512))

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
say() { printf '%s\n' "$*"; }
# rate SECONDS BYTES: MB/s (10^6 bytes per second), "-" without a time.
rate() { [ -n "$1" ] && awk -v t="$1" -v s="$2" 'BEGIN { if (t > 0) printf "%.1f", s / 1e6 / t; else print "-" }' || echo "-"; }
# ratio A B: A / B to two places, "-" when either is missing or B is 0.
ratio() { [ -n "$1" ] && [ -n "$2" ] && awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }' || echo "-"; }
# Every source is read once before it is timed, so all runs start from the
# page cache alike.
warm() { cat "$@" >/dev/null; }

bench_need_tools() {
    for tool in "$@"; do
        command -v "$tool" >/dev/null 2>&1 || { echo "$tool is not installed" >&2; exit 2; }
    done
}

# A real disk, not memory: tmpfs would measure the RAM.
bench_check_folder() {
    mkdir -p "$1" || { echo "cannot make the work folder '$1'" >&2; exit 2; }
    fstype=$(stat -f -c %T "$1" 2>/dev/null || echo unknown)
    case $fstype in
        tmpfs | ramfs)
            echo "'$1' is on $fstype; give a work folder on a real disk" >&2
            exit 2
            ;;
    esac
    free_kib=$(df -Pk "$1" | awk 'NR == 2 { print $4 }')
    if [ -z "$free_kib" ] || [ "$free_kib" -lt "$2" ]; then
        echo "not enough free space in '$1': ${free_kib:-?} KiB free, $2 KiB needed" >&2
        exit 2
    fi
}

# bench_put IMAGE DIR STAGE: the staged files into ::DIR, then the stage
# emptied.
bench_make_work() {
    WORK=$(mktemp -d "$1/zt-$2.XXXXXX") || { echo "mktemp failed in '$1'" >&2; exit 2; }
    BLOCK="/zt-$2-$$"
    LOOP=""
    trap bench_cleanup EXIT
    trap 'exit 130' INT TERM HUP
}

# shellcheck disable=SC2317  # called by the EXIT trap
bench_cleanup() {
    [ -n "$LOOP" ] && losetup -d "$LOOP" 2>/dev/null
    rm -f "/dev/shm$BLOCK"
    if [ "${KEEP:-0}" = 1 ]; then
        echo "kept: $WORK"
    else
        rm -rf "$WORK"
    fi
}

bench_put() {
    mmd -i "$1" "::$2" 2>/dev/null
    mcopy -i "$1" "$3"/* "::$2/" || { echo "mcopy into ::$2 failed" >&2; exit 1; }
    rm -f "$3"/*
}

bench_build_fixture() {
    bf_disk=$1
    bf_stage=$2
    say "building the ${DISK_SIZE}-byte disk image $bf_disk ..."
    truncate -s "$DISK_SIZE" "$bf_disk" || exit 1
    printf 'label: dos\nstart=%s, size=%s, type=c, bootable\n' "$PART_START" "$PART_SECTORS" |
        sfdisk -q "$bf_disk" >/dev/null 2>&1 || { echo "sfdisk failed" >&2; exit 1; }
    # mkfs.fat counts 1 KiB blocks.
    mkfs.fat -F 32 -n ZTBENCH --offset "$PART_START" "$bf_disk" $((PART_SECTORS / 2)) >/dev/null 2>&1 ||
        { echo "mkfs.fat failed" >&2; exit 1; }
    bf_fs="$bf_disk@@$((PART_START * 512))"

    # The four parts, each about a quarter of half the file system.
    bf_part=$((DISK_SIZE / 8))
    bf_chunk=$((16 * 1024 * 1024))
    bf_pieces=$((bf_part / bf_chunk))
    mkdir -p "$bf_stage" || exit 1

    # Text: numbers from seq, and base64 of program files (seen as text, less
    # repetitive), half each.
    i=0
    while [ "$i" -lt "$bf_pieces" ]; do
        if [ $((i % 2)) -eq 0 ]; then
            seq "$((i * 3000000 + 1))" "$((i * 3000000 + 3000000))" | head -c "$bf_chunk" >"$bf_stage/numbers$i.txt"
        else
            find /usr/bin -type f -size +100k 2>/dev/null | sort | xargs cat 2>/dev/null |
                tail -c +$((i * 12 * 1024 * 1024 + 1)) | base64 | head -c "$bf_chunk" >"$bf_stage/encoded$i.txt"
        fi
        i=$((i + 1))
    done
    bench_put "$bf_fs" text "$bf_stage"
    # Binaries: copies of /usr/bin files, largest first, until the part is full.
    bf_total=0
    n=0
    for entry in $(find /usr/bin -type f -size +100k -printf '%s:%p\n' 2>/dev/null | sort -t: -k1,1rn); do
        [ "$bf_total" -ge "$bf_part" ] && break
        size=${entry%%:*}
        f=${entry#*:}
        [ $((bf_total + size)) -gt $((bf_part + bf_chunk)) ] && continue
        cp "$f" "$bf_stage/prog$n.bin" 2>/dev/null || continue
        bf_total=$((bf_total + size))
        n=$((n + 1))
    done
    [ "$n" -gt 0 ] || { echo "no program files found under /usr/bin" >&2; exit 1; }
    bench_put "$bf_fs" bin "$bf_stage"
    say "  binaries: $n files, $bf_total bytes"
    # Runs of zeros.
    i=0
    while [ "$i" -lt "$bf_pieces" ]; do
        head -c "$bf_chunk" /dev/zero >"$bf_stage/zeros$i.bin"
        i=$((i + 1))
    done
    bench_put "$bf_fs" zeros "$bf_stage"
    # Random data.
    i=0
    while [ "$i" -lt "$bf_pieces" ]; do
        head -c "$bf_chunk" /dev/urandom >"$bf_stage/random$i.bin"
        i=$((i + 1))
    done
    bench_put "$bf_fs" random "$bf_stage"
    rmdir "$bf_stage"
    say "  file system filled; disk blocks in use: $(du -B1 "$bf_disk" | cut -f1) bytes"
}

# The files' paths come from mdir's bare listing (folders end in "/"); each
# file is read back through mtools.
bench_checksums() {
    mdir -i "$1" -/ -b :: 2>/dev/null | sed -n 's|^::||p' | grep -v '/$' | sort | while IFS= read -r p; do
        sum=$(mcopy -n -i "$1" "::$p" - 2>/dev/null | sha256sum | cut -d' ' -f1)
        printf '%s %s\n' "$sum" "$p"
    done
}
