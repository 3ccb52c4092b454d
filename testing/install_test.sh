#!/usr/bin/env bash
# Installs the build into a folder of its own and checks what a user gets:
# the program, which runs, and a manual page that man renders without a
# warning.
set -euo pipefail
build=$1
prefix=$(mktemp -d /tmp/kestrune-install-XXXXXX)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" > /dev/null
test -x "$prefix/bin/kestrune"
described=$("$prefix/bin/kestrune" /Describe)
grep -q "This program instructs iTunes" <<< "$described"
page="$prefix/share/man/man1/kestrune.1"
test -f "$page"
warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
[ -z "$warnings" ] || { echo "$warnings"; exit 1; }
rendered=$(man -l "$page" 2> /dev/null)
grep -q "KESTRUNE_LIBRARY" <<< "$rendered"
echo "installed: bin/kestrune and share/man/man1/kestrune.1"
