#!/usr/bin/env bash
# The package's version grows with every commit, so apt upgrades an
# installed build with a newer one instead of keeping it as "already the
# newest version": a later commit, or another commit in the same second,
# gives a greater version (dpkg's order), and the tree's own version has
# the form cmake/package_version.cmake states.
# Usage: check_package_version.sh <the tree> <its package version as built>
set -euo pipefail
tree=$1
built=$2
# shellcheck source=package_version.sh
source "$(dirname "$0")/package_version.sh"
if ! git -C "$tree" rev-parse HEAD >/dev/null 2>&1; then
  echo "$tree is not a git checkout" >&2
  exit 77  # skipped
fi
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

current=$(package_version "$tree")
[[ $current =~ ^[0-9]+\.[0-9]+\.[0-9]+\+git[0-9]{14}\.[0-9]+\.[0-9a-f]{12}$ ]] ||
  fail "the tree's version '$current' is not <version>+git<time>.<count>.<commit>"
# Builds before this scheme were all the bare project version.
dpkg --compare-versions "$current" gt "${current%%+*}" ||
  fail "'$current' does not upgrade '${current%%+*}'"
[[ $built == "$current" ]] || fail "the build's version '$built' is not the tree's '$current'"
for seconds in 1 0 3600; do
  next=$(version_after_commit "$tree" "$seconds")
  echo "after a commit $seconds s later: $next"
  dpkg --compare-versions "$next" gt "$current" ||
    fail "a commit $seconds s later gives '$next', not greater than '$current'"
done
exit $((failures > 0))
