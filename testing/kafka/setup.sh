#!/usr/bin/env bash
# Fetches the test broker's jars from Maven Central into the cache. A second
# run with the same pom.xml downloads nothing and does not even start Maven.
set -euo pipefail
source "$(dirname "$0")/common.sh"

want=$(sha256sum "$KAFKA_DIR/pom.xml" | cut -d' ' -f1)
stamp=$KAFKA_LIB/.pom.sha256
if [[ -f $stamp && $(<"$stamp") == "$want" ]]; then
  exit 0
fi

echo "fetching the test broker's jars into $KAFKA_LIB" >&2
mkdir -p "$CACHE"
staging=$KAFKA_LIB.partial
rm -rf "$staging"
mvn -q -B -Dstyle.color=never -f "$KAFKA_DIR/pom.xml" -Dmaven.repo.local="$CACHE/m2" \
  dependency:copy-dependencies -DincludeScope=runtime -DoutputDirectory="$staging"
printf '%s\n' "$want" >"$staging/.pom.sha256"
rm -rf "$KAFKA_LIB"
mv "$staging" "$KAFKA_LIB"
