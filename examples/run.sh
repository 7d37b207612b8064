#!/usr/bin/env bash
# Patches a scratch copy of the bundled example and shows what changed.
# Usage: run.sh PROGRAM SCRATCH-FOLDER
set -euo pipefail
program=$1
scratch=$2
here=$(cd "$(dirname "$0")" && pwd)

rm -rf "$scratch"
mkdir -p "$scratch"
cp "$program" "$scratch/"
cp "$here/Quorvel_config.txt" "$here/Info.plist" "$scratch/"

# The example has no byte-order mark. Under the C locale its bytes go back
# unchanged; under a UTF-8 locale it would be read as UTF-8 and gain the
# EF BB BF mark (see "ENCODINGS AND LINE ENDS" in the manual page).
echo "Patching $scratch/Info.plist with the lines of $scratch/Quorvel_config.txt (LC_ALL=C)"
status=0
LC_ALL=C "$scratch/$(basename "$program")" "$scratch/Info.plist" || status=$?
echo "Exit status: $status"
echo
echo "Changes (the patched file ends every line with CR LF):"
diff -u --strip-trailing-cr --label examples/Info.plist --label "$scratch/Info.plist" \
  "$here/Info.plist" "$scratch/Info.plist" || true
exit "$status"
