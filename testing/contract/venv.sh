#!/usr/bin/env bash
# Installs the contract tools (requirements.txt) into a Python virtual
# environment, $RISKD_VENV or ~/.cache/riskd/venv. Idempotent: nothing is
# fetched when the environment already holds exactly these pins.
#   testing/contract/venv.sh          install when missing; prints the path
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
venv=${RISKD_VENV:-$HOME/.cache/riskd/venv}
stamp=$venv/riskd-requirements.txt
if [[ -x $venv/bin/python ]] && cmp -s "$here/requirements.txt" "$stamp"; then
  echo "$venv"
  exit 0
fi
mkdir -p "$(dirname "$venv")"
# Debian's interpreter (python3-venv), not whatever python3 comes first in
# PATH: the same on every machine ./dev prepares.
/usr/bin/python3 -m venv "$venv"
"$venv/bin/pip" install --quiet --disable-pip-version-check -r "$here/requirements.txt" >&2
cp "$here/requirements.txt" "$stamp"
echo "$venv"
