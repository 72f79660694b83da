# Sourced by the package's checks: the package version of a tree, as
# cmake/package_version.cmake gives it, and of the same tree after one
# more commit (the next build's).
# shellcheck shell=bash

# The version the build gives the tree at $1.
package_version() {  # tree
  local root
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  local project_version
  project_version=$(sed -n 's/^project(riskd VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
  cmake -DSOURCE_DIR="$1" -DPROJECT_VERSION="$project_version" \
    -P "$root/cmake/package_version.cmake" 2>&1
}

# The version of the tree at $1 once an empty commit is added to a copy of
# it, committed $2 seconds after its HEAD (0: in the same second).
version_after_commit() {  # tree seconds
  local copy head_time
  copy=$(mktemp -d)
  git clone -q --shared "$1" "$copy/tree"
  head_time=$(git -C "$copy/tree" log -1 --format=%ct)
  GIT_COMMITTER_DATE="@$((head_time + $2)) +0000" \
    git -C "$copy/tree" -c user.name=check -c user.email=check@localhost \
    commit -q --allow-empty -m "a later commit"
  package_version "$copy/tree"
  rm -rf "$copy"
}
