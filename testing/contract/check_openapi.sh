#!/usr/bin/env bash
# Validates docs/openapi.yaml as OpenAPI 3.1 with openapi-spec-validator
# from the contract tools' environment (venv.sh). Exit 77 (skipped) when
# that environment is missing: ./dev test installs it.
set -euo pipefail
spec=${1:?usage: check_openapi.sh docs/openapi.yaml}
venv=${RISKD_VENV:-$HOME/.cache/riskd/venv}
validator=$venv/bin/openapi-spec-validator
if [[ ! -x $validator ]]; then
  echo "skipped: $validator is missing; run ./dev test, or testing/contract/venv.sh, to install it" >&2
  exit 77
fi
exec "$validator" "$spec"
