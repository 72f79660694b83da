#!/usr/bin/env bash
# Validates docs/openapi.yaml as OpenAPI 3.1 with openapi_spec_validator
# from the contract tools' environment (venv.sh). Exit 77 (skipped) when
# that environment is missing: ./dev test installs it.
set -euo pipefail
contract=${1:?usage: check_openapi.sh docs/openapi.yaml}
venv=${RISKD_VENV:-$HOME/.cache/riskd/venv}
python=$venv/bin/python
if ! [[ -x $python ]] || ! "$python" -c "import openapi_spec_validator" 2>/dev/null; then
  echo "skipped: openapi_spec_validator is missing from $venv; run ./dev test, or testing/contract/venv.sh, to install it" >&2
  exit 77
fi
exec "$python" -m openapi_spec_validator "$contract"
