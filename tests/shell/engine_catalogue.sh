#!/bin/sh
# The engine finds its catalogue where it travels: in its own program file,
# or, once strip has dropped that, in ZT32.msp beside it; with neither it ends
# with exit code 254 and says so. Each run asks for the usage (-?) without a
# terminal, which prints the version text and ends the pass with 254.
#   engine_catalogue.sh ZT32 ZT_MSP_PACK SOURCE WORKDIR
set -u
engine=$1 packer=$2 source=$3 work=$4
rm -rf "$work" && mkdir -p "$work" || exit 1
cp "$engine" "$work/ZT32" || exit 1
failed=0
# The engine's work folder and status block stay inside the test's folder.
export ZT_HOME="$work/home"
export ZT_STATUS_BLOCK="/zt-catalogue-test-$$"
check() { # what expected-code command...
  what=$1 expected=$2; shift 2
  "$@" -? >"$work/out" 2>"$work/err" </dev/null
  code=$?
  if [ "$code" -ne "$expected" ]; then
    echo "FAIL $what: exit code $code, expected $expected"; cat "$work/out" "$work/err"; failed=1
  fi
}
contains() { # what file text
  grep -qF -- "$3" "$2" || { echo "FAIL $1: no \"$3\" in the output"; cat "$2"; failed=1; }
}
lacks() {
  ! grep -qF -- "$3" "$2" || { echo "FAIL $1: unexpected \"$3\""; failed=1; }
}

check "own container" 254 "$work/ZT32"
contains "own container" "$work/out" "Zantorium Update Version detected"
contains "own container" "$work/out" "Zantorium V5X Jul 19 2008"

strip "$work/ZT32" || exit 1
if [ "$(tail -c 4 "$work/ZT32" | od -An -c | tr -d ' ')" = '(-.\0' ]; then
  echo "FAIL strip kept the container"; failed=1
fi
check "no catalogue" 254 "$work/ZT32"
contains "no catalogue" "$work/err" "TextFile .\\ZT.MSXnot available"
lacks "no catalogue" "$work/out" "Zantorium V5X Jul 19 2008"

"$packer" separate "$work/ZT32.msp" "$source" || exit 1
check "separate file" 254 "$work/ZT32"
lacks "separate file" "$work/out" "Update Version detected"
contains "separate file" "$work/out" "Zantorium V5X Jul 19 2008"

rm "$work/ZT32.msp"
"$packer" append "$work/ZT32" "$source" || exit 1
once=$(stat -c %s "$work/ZT32")
"$packer" append "$work/ZT32" "$source" || exit 1   # again: replaces, never stacks
[ "$(stat -c %s "$work/ZT32")" -eq "$once" ] || { echo "FAIL a second append grew the file"; failed=1; }
check "appended after strip" 254 "$work/ZT32"
contains "appended after strip" "$work/out" "Zantorium Update Version detected"
rm -f "/dev/shm$ZT_STATUS_BLOCK"
[ $failed -eq 0 ] && echo "engine catalogue checks passed"
exit $failed
