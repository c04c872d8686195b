#!/bin/sh
# Vandrel under xvfb-run on a 1024 x 768 screen, driven through its test hook
# (VANDREL_TEST_SCRIPT):
#  1. the function menu's "Systemsicherung" starts the disk listing through
#     the real ZT32 beside Vandrel on two fixture disks (ZT_DISKS): one MBR
#     disk made by sfdisk with a primary FAT partition (mkfs.fat --offset), an
#     extended partition and two logical ones, and an empty disk; the disk map
#     the window filled (VANDREL_TEST_DUMP) is checked against sfdisk, a
#     screenshot of the listing is saved into the output folder, the listing
#     is closed, the menu comes back and its cancel ends the program with 0;
#  2. an image file named on the command line opens the restore path before
#     any menu, and one menu follows it;
#  3. a copy of Vandrel in a folder without the engine says so when the
#     listing would start, and starts nothing;
#  4. beside an engine that ends without a result file, the listing reports
#     the failure instead of waiting for ever;
#  5. cancel while the listing runs sends the cancel key into the engine's
#     key FIFO, and the window ends only when the engine has ended.
# Usage: vandrel_gui_test.sh <Vandrel> <output folder>
set -u
PATH=$PATH:/sbin:/usr/sbin

if [ "${1:-}" = "--inner" ]; then
    # Inside the X server: run Vandrel, wait for its listing, take the
    # screenshot, let the script go on, and report Vandrel's exit code.
    shift
    VANDREL=$1; WORK=$2; SHOT=$3; shift 3
    "$VANDREL" "$@" >"$WORK/vandrel.out" 2>&1 &
    pid=$!
    if [ -n "${VANDREL_TEST_DUMP:-}" ]; then
        # The program writes the dump once the listing is shown; the guard
        # only stops a run that never gets there.
        i=0
        while [ ! -f "$VANDREL_TEST_DUMP" ] && kill -0 "$pid" 2>/dev/null && [ $i -lt 1200 ]; do
            sleep 0.1
            i=$((i + 1))
        done
        import -window root "$SHOT" >"$WORK/import.out" 2>&1 || echo "import failed" >>"$WORK/import.out"
    fi
    touch "$WORK/go"
    wait "$pid"
    echo $? >"$WORK/exit"
    exit 0
fi

VANDREL=$1
OUT=$2
command -v xvfb-run >/dev/null 2>&1 || { echo "xvfb-run is not installed: skipped"; exit 77; }
[ -x "$VANDREL" ] || { echo "no Vandrel at '$VANDREL'"; exit 1; }
ENGINE="$(dirname "$VANDREL")/ZT32"
[ -x "$ENGINE" ] || { echo "no engine beside Vandrel ($ENGINE)"; exit 1; }
for tool in sfdisk mkfs.fat import identify desktop-file-validate; do
    command -v "$tool" >/dev/null 2>&1 || { echo "$tool is not installed"; exit 1; }
done
SELF=$(readlink -f "$0")
mkdir -p "$OUT"
WORK=$(mktemp -d)
BLOCK="/zt-gui-test-$$"
trap 'rm -rf "$WORK"; rm -f "/dev/shm$BLOCK"' EXIT
FAILURES=0
fail() { echo "FAIL: $1"; FAILURES=$((FAILURES + 1)); }

# The fixture disks.
A="$WORK/disk a.img"; B="$WORK/b.img"
truncate -s 64M "$A"
truncate -s 8M "$B"
printf 'label: dos\nstart=2048, size=40960, type=c, bootable\nstart=43008, size=80000, type=5\nstart=45056, size=20480, type=83\nstart=67584, size=30000, type=7\n' |
    sfdisk -q "$A" >/dev/null 2>&1 || { echo "sfdisk failed"; exit 1; }
mkfs.fat -F 16 -n ZTGUI --offset 2048 "$A" 20480 >/dev/null 2>&1 || { echo "mkfs.fat failed"; exit 1; }
sum_before=$(md5sum <"$A")

mkdir -p "$WORK/home" "$WORK/user" "$WORK/data" "$WORK/state"
# The toolkit's own allocations kept until exit are not reported as leaks.
SUPPRESSIONS="$(cd "$(dirname "$0")" && pwd)/lsan_toolkit.supp"
BINARY=""
run_vandrel() {
    # run_vandrel SCRIPT SHOT [ARGS...]
    script=$1; shot=$2; shift 2
    rm -f "$WORK/go" "$WORK/exit" "$WORK/log" "$WORK/dump"
    env ZT_DISKS="$A:$B" ZT_HOME="$WORK/home" ZT_STATUS_BLOCK="$BLOCK" HOME="$WORK/user" \
        XDG_DATA_HOME="$WORK/data" XDG_STATE_HOME="$WORK/state" XDG_CONFIG_HOME="$WORK/user/.config" \
        VANDREL_TEST_SCRIPT="$script" VANDREL_TEST_LOG="$WORK/log" ${DUMP:+VANDREL_TEST_DUMP="$DUMP"} \
        LSAN_OPTIONS="suppressions=$SUPPRESSIONS${LSAN_OPTIONS:+:$LSAN_OPTIONS}" NO_AT_BRIDGE=1 \
        timeout 240 xvfb-run -a -s "-screen 0 1024x768x24" "$SELF" --inner "${BINARY:-$VANDREL}" "$WORK" "$shot" "$@" \
        >"$WORK/xvfb.out" 2>&1
    RC=$(cat "$WORK/exit" 2>/dev/null || echo none)
}
expect_log() { grep -qxF -- "$1" "$WORK/log" || fail "no line '$1' in the log"; }

# ---- 1. The disk listing from the function menu ---------------------------
SHOT="$OUT/vandrel_disk_list.png"
rm -f "$SHOT"
DUMP="$WORK/dump"
run_vandrel "click:1017;wait:$WORK/go;close;cancel" "$SHOT"
[ "$RC" = 0 ] || { fail "Vandrel ended with '$RC', expected 0"; cat "$WORK/vandrel.out" "$WORK/xvfb.out"; }
[ -f "$WORK/log" ] || { fail "no log"; echo "$FAILURES failed"; exit 1; }

# The frame on a 1024 x 768 screen: (352, 172), 320 x 80, minimised without
# activation (show command 7).
expect_log "frame 352 172 320 80 7"
expect_log "association 0"
# Menu, backup task, the menu again, and its cancel ends the program with 0.
order=$(grep -E '^(menu|task|quit) ' "$WORK/log" | tr '\n' '|')
[ "$order" = "menu 1|task 32779|menu 2|quit 0|" ] || fail "the run went '$order'"

[ -f "$DUMP" ] || { fail "the listing wrote no disk map"; cat "$WORK/log"; echo "$FAILURES failed"; exit 1; }
grep -qx end "$DUMP" || fail "the disk map dump is incomplete"
# Both disks with their sizes, and nothing else.
expect_dump() { grep -qxF -- "$1" "$DUMP" || fail "no line '$1' in the disk map"; }
expect_dump "disk 1 drive=80 sectors=$(( $(stat -c %s "$A") / 512 )) id="
expect_dump "disk 2 drive=81 sectors=$(( $(stat -c %s "$B") / 512 )) id="
disks=$(grep -c '^disk ' "$DUMP")
[ "$disks" -eq 2 ] || fail "$disks disks in the map, expected 2"

# Every partition sfdisk shows, with its start, length, type and boot flag.
sfdisk -d "$A" | sed -n 's/.*start= *\([0-9]*\), *size= *\([0-9]*\), *type=\([0-9a-fA-F]*\)\(.*\)/\1 \2 \3 \4/p' >"$WORK/parts"
count=0
while read -r start size type rest; do
    count=$((count + 1))
    hex=$(printf '%02X' "0x$type")
    boot=00
    case "$rest" in *bootable*) boot=80 ;; esac
    grep -q "^partition 1 type=$hex boot=$boot start=$start length=$size " "$DUMP" ||
        fail "partition at $start (type $hex, $size sectors, boot $boot) is not in the disk map"
done <"$WORK/parts"
[ "$count" -eq 4 ] || fail "sfdisk showed $count partitions, expected 4"
# Records beyond those are the links of the extended chain, inside the
# extended partition.
ext_start=$(awk '$3 == "5" { print $1 }' "$WORK/parts")
ext_end=$(awk '$3 == "5" { print $1 + $2 }' "$WORK/parts")
grep '^partition 1 ' "$DUMP" | while read -r _ _ type _ start length _; do
    start=${start#start=}; length=${length#length=}
    if ! grep -q "^$start $length " "$WORK/parts"; then
        case "$type" in
            type=05|type=0F|type=85)
                [ "$start" -ge "$ext_start" ] && [ $((start + length)) -le "$ext_end" ] ||
                    echo "FAIL: chain record at $start lies outside the extended partition"
                ;;
            *) echo "FAIL: the disk map has a partition at $start that sfdisk does not show ($type)" ;;
        esac
    fi
done >"$WORK/extra"
if [ -s "$WORK/extra" ]; then
    cat "$WORK/extra"
    FAILURES=$((FAILURES + 1))
fi
grep -q "^partition 1 type=0C .* label=ZTGUI\$" "$DUMP" || fail "the FAT partition's label is not ZTGUI"
grep -q '^partition 2 ' "$DUMP" && fail "the empty disk shows partitions"
grep -q '^hint Gefundene Festplatten: 2\.' "$DUMP" || fail "the window's hint does not name the two disks"

# The screenshot of the listing.
if [ -f "$SHOT" ]; then
    geometry=$(identify -format '%m %wx%h' "$SHOT" 2>/dev/null)
    [ "$geometry" = "PNG 1024x768" ] || fail "the screenshot is '$geometry', expected a 1024x768 PNG"
else
    fail "no screenshot"; cat "$WORK/import.out" 2>/dev/null
fi

# The ".000" association in the user's data folder.
DESKTOP="$WORK/data/applications/vandrel.desktop"
if [ -f "$DESKTOP" ]; then
    desktop-file-validate "$DESKTOP" >"$WORK/validate" 2>&1 || { fail "desktop-file-validate"; cat "$WORK/validate"; }
    grep -qxF "Exec=\"$(readlink -f "$VANDREL")\" %f" "$DESKTOP" ||
        grep -qxF "Exec=\"$VANDREL\" %f" "$DESKTOP" || { fail "the Exec line does not start Vandrel"; cat "$DESKTOP"; }
else
    fail "no desktop entry in the data folder"
fi
[ -f "$WORK/data/mime/packages/vandrel-image.xml" ] || fail "no MIME package in the data folder"
if command -v update-mime-database >/dev/null 2>&1; then
    grep -q ':application/x-zantorium-image:\*\.000$' "$WORK/data/mime/globs2" 2>/dev/null ||
        fail "the MIME database does not map *.000"
fi

# The listing only read the disks.
[ "$(md5sum <"$A")" = "$sum_before" ] || fail "disk a was changed by the listing"
sfdisk --verify "$A" >/dev/null 2>&1 || fail "disk a no longer verifies"

# ---- 2. An image file on the command line --------------------------------
IMAGE="$WORK/my image.000"
printf 'not really an image' >"$IMAGE"
rm -rf "$WORK/data"/*
DUMP=""
run_vandrel "cancel" "$WORK/unused.png" "$IMAGE"
[ "$RC" = 0 ] || { fail "Vandrel with an image ended with '$RC', expected 0"; cat "$WORK/vandrel.out"; }
order=$(grep -E '^(menu|task|quit) ' "$WORK/log" | tr '\n' '|')
[ "$order" = "task 32780|menu 2|quit 0|" ] || fail "with an image the run went '$order'"
grep -qF "Sicherungsdatei: $IMAGE" "$WORK/log" || fail "the restore was not told the image's path"
grep -q '^association' "$WORK/log" && fail "the association was registered on the restore's run"

# ---- 3. No engine beside the program ----------------------------------------
COPY="$WORK/copy"
mkdir -p "$COPY"
cp "$VANDREL" "$COPY/Vandrel"
DUMP="$WORK/dump"
BINARY="$COPY/Vandrel"
run_vandrel "click:1017;close;cancel" "$WORK/unused.png"
[ "$RC" = 0 ] || { fail "Vandrel without an engine ended with '$RC', expected 0"; cat "$WORK/vandrel.out"; }
grep -qF "box Vandrel - Zantorium wurde nicht gefunden | Datei $COPY/ZT32 wurde nicht gefunden" "$WORK/log" ||
    { fail "no box for the missing engine"; cat "$WORK/log"; }
grep -q '^hint Zantorium konnte nicht gestartet werden' "$DUMP" 2>/dev/null || fail "the listing did not report the missing engine"
grep -q '^disk ' "$DUMP" 2>/dev/null && fail "disks were listed without an engine"
order=$(grep -E '^(menu|task|quit) ' "$WORK/log" | tr '\n' '|')
[ "$order" = "menu 1|task 32779|menu 2|quit 0|" ] || fail "without an engine the run went '$order'"

# ---- 4. An engine that ends without a result file ------------------------------
printf '#!/bin/sh\nexit 3\n' >"$COPY/ZT32"
chmod +x "$COPY/ZT32"
run_vandrel "click:1018;close;cancel" "$WORK/unused.png"
[ "$RC" = 0 ] || { fail "Vandrel beside a failing engine ended with '$RC', expected 0"; cat "$WORK/vandrel.out"; }
grep -q '^hint Zantorium wurde beendet, ohne ein Ergebnis zu melden' "$DUMP" 2>/dev/null ||
    { fail "the listing did not report the engine's end without a result"; cat "$DUMP" 2>/dev/null; }
grep -qx 'task 32793' "$WORK/log" || fail "the partition backup task did not run"

# ---- 5. Cancel while the engine lists -----------------------------------------
# A stand-in engine that makes its key FIFO, waits for one key record, keeps
# it, and ends with level 6.
cat >"$COPY/ZT32" <<'ENGINE'
#!/bin/sh
home=${ZT_HOME%/}
fifo="$home/@KEYS.$$"
mkfifo -m 600 "$fifo" || exit 1
: >"$home/engine-waits"
dd if="$fifo" of="$home/key" bs=8 count=1 2>/dev/null
rm -f "$fifo"
printf '[ZANTORIUM]\r\nERRORLEVEL=0x6\r\nEXITTEXT=abgebrochen\r\n' >"$home/ready.tmp"
mv "$home/ready.tmp" "$home/@READYFL.ZT@"
ENGINE
chmod +x "$COPY/ZT32"
rm -f "$WORK/home/key" "$WORK/home/engine-waits"
run_vandrel "click:1017;listing;wait:$WORK/home/engine-waits;cancel;cancel" "$WORK/unused.png"
[ "$RC" = 0 ] || { fail "Vandrel with a cancelled listing ended with '$RC', expected 0"; cat "$WORK/vandrel.out"; }
key=$(od -An -tx1 "$WORK/home/key" 2>/dev/null | tr -s ' ')
# Key up (0x0101) of the cancel key 0x2073, both little-endian.
[ "$key" = " 01 01 00 00 73 20 00 00" ] || fail "the engine got the key record '$key'"
order=$(grep -E '^(menu |task |quit |cancel requested|engine ended)' "$WORK/log" | tr '\n' '|')
[ "$order" = "menu 1|task 32779|cancel requested|engine ended finished 6|menu 2|quit 0|" ] ||
    fail "the cancelled listing went '$order'"
BINARY=""

if [ "$FAILURES" -ne 0 ]; then
    echo "$FAILURES failed"
    exit 1
fi
echo "vandrel gui: all checks passed (screenshot: $SHOT)"
