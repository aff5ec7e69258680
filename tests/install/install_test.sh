#!/usr/bin/env bash
# install_test.sh BUILD_DIR WITH_IMAGE(ON|OFF)
# What `cmake --install` puts in place, used from a temporary prefix: the
# installed csmplat runs, its man page and bash completion know every command
# and option its --help shows; then the Debian package cpack builds is
# installed into a private dpkg root and purged, leaving nothing behind.
# Nothing outside the temporary directory is touched.
set -euo pipefail
build=$1 with_image=$2
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
bounded() { timeout 120 "$@"; }

prefix=$t/usr
bounded cmake --install "$build" --prefix "$prefix" >"$t/install.log"
bin=$prefix/bin/csmplat
man=$prefix/share/man/man1/csmplat.1
completion=$prefix/share/bash-completion/completions/csmplat
for f in "$bin" "$man" "$completion"; do [ -f "$f" ] || fail "not installed: ${f#$t}"; done
efi=$prefix/share/csm-platform/csm-platform.efi
if [ "$with_image" = ON ]; then
  cmp -s "$efi" "$build/csm-platform.efi" || fail "the driver image is not installed as built at ${efi#$t}"
fi
[ -x "$bin" ] || { echo "FAIL: no installed csmplat to run" >&2; exit 1; }

# The installed binary works on its own, away from the build tree.
version=$(cd "$t" && bounded "$bin" --version)
[[ $version =~ ^csmplat\ [0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "--version printed '$version'"
(cd "$t" && bounded "$bin" boards) | grep -q '^reference (default): ' || fail "boards does not list the reference board"
(cd "$t" && bounded "$bin" check >/dev/null) || fail "check of the reference board failed from the install"

# Commands and options as --help shows them; -h,--help is everyone's.
commands=$(bounded "$bin" --help | sed -n '/^Subcommands:/,/^$/p' | awk 'NR > 1 && NF { print $1 }')
[ -n "$commands" ] || fail "no commands found in --help"
options_of() { bounded "$bin" "$1" --help | grep -oE '^  (-[a-z],)?--[a-z-]+' | sed 's/^ *\(-[a-z],\)\?//' | grep -vx -- --help | sort; }

# The man page: a section per command, and every option and exit status.
for c in $commands; do
  grep -qx "\.SS $c" "$man" || fail "man page: no section for the command $c"
  for o in $(options_of "$c"); do
    grep -qF -- "${o//-/\\-}" "$man" || fail "man page: $c's option $o is missing"
  done
done
for status in 0 1 2; do
  sed -n '/^\.SH EXIT STATUS/,/^\.SH /p' "$man" | grep -qx "\.B $status" || fail "man page: exit status $status is missing"
done
if command -v groff >/dev/null; then
  warnings=$(groff -man -Tutf8 -ww -z "$man" 2>&1)
  [ -z "$warnings" ] || fail "man page: groff warns: $warnings"
fi

# The completion, sourced as bash-completion would, then asked as a shell asks.
complete_words() {
  bash --norc -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _csmplat; printf "%s\n" "${COMPREPLY[@]}"' \
    completion "$completion" "$@" | sort
}
[ "$(complete_words "$bin" "")" = "$(printf '%s\n' $commands --help --version | sort)" ] ||
  fail "completion: the commands offered differ from --help's: $(complete_words "$bin" "" | tr '\n' ' ')"
for c in $commands; do
  expected=$(printf '%s\n' $(options_of "$c") --help | sort)
  [ "$(complete_words "$bin" "$c" "--")" = "$expected" ] ||
    fail "completion: $c offers $(complete_words "$bin" "$c" "--" | tr '\n' ' ') where --help shows $(echo $expected)"
done
complete_words "$bin" run --board ref | grep -qx reference || fail "completion: --board does not offer the built-in boards"

# The Debian package: what it holds, and an install and purge in a private root.
if command -v cpack >/dev/null && command -v dpkg-deb >/dev/null; then
  (cd "$build" && bounded cpack -G DEB -B "$t/package" >"$t/cpack.log" 2>&1) || { cat "$t/cpack.log" >&2; fail "cpack failed"; }
  deb=$(ls "$t"/package/*.deb 2>/dev/null | head -n 1)
  if [ -n "$deb" ]; then
    contents=$(dpkg-deb -c "$deb" | awk '{ print $6 }')
    for f in ./usr/bin/csmplat ./usr/share/man/man1/csmplat.1 ./usr/share/bash-completion/completions/csmplat; do
      grep -qx -- "$f" <<<"$contents" || fail "package: $f is missing"
    done
    dpkg-deb -f "$deb" Depends | grep -q 'libc6' || fail "package: no dependency on libc6 ($(dpkg-deb -f "$deb" Depends))"
    root=$t/root
    mkdir -p "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/info"
    : >"$root/var/lib/dpkg/status"
    # The private root holds no libc, hence --force-depends.
    dpkg_root() { bounded dpkg --root="$root" --force-depends --force-not-root --force-script-chrootless "$@" >>"$t/dpkg.log" 2>&1; }
    dpkg_root -i "$deb" || fail "package: dpkg -i failed: $(cat "$t/dpkg.log")"
    [ "$(bounded "$root/usr/bin/csmplat" --version)" = "$version" ] || fail "package: the installed csmplat does not run"
    dpkg_root --purge csm-platform || fail "package: dpkg --purge failed: $(cat "$t/dpkg.log")"
    left=$(find "$root" -path "$root/var" -prune -o -mindepth 1 -print)
    [ -z "$left" ] || fail "package: purge left $left"
  else
    fail "cpack made no .deb"
  fi
fi

[ "$failures" = 0 ] || exit 1
echo "installed tree, man page, completion and package hold"
