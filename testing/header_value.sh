# Reads the facts a test-support header states (ports, names, pass phrases),
# so the scripts and the C++ tests never drift apart.
# shellcheck shell=bash

header_value_in() {  # header name: the value of `name` in `header`, quotes removed
  local v
  v=$(sed -n "s/.*\\b$2\\b[^=]*= *\"\\{0,1\\}\\([^\";]*\\)\"\\{0,1\\};.*/\\1/p" "$1")
  [[ -n $v ]] || { echo "$2 not found in $1" >&2; exit 1; }
  printf '%s' "$v"
}
