#!/usr/bin/env bash
# Installs the Debian package into a minimal Debian 12 root, as an operator
# would on a fresh machine, and checks that the installed riskd works there:
#   - `apt-get install ./riskd_*.deb` in the root, its dependencies coming
#     from Debian's archive alone;
#   - /usr/bin/riskd, started as the unit starts it (user riskd, working
#     directory /var/lib/riskd, umask, descriptor limit, /etc/default/riskd),
#     joins the test broker over TLS with the client files in /certs,
#     applies events and answers /risk/score/... from the stored record;
#   - the package's logrotate file rotates events.log, and riskd, reloaded
#     (SIGHUP), writes to the new one: through systemd's reload, and again
#     with no systemd (as in a container), where the signal goes to riskd's
#     process itself; no record is lost across the files;
#   - /etc/default/riskd is root:riskd 0640: no other user reads it;
#   - the next commit's build upgrades it (a greater version, the new
#     binary, data and the operator's /etc/default/riskd kept);
#   - the maintainer scripts start nothing, keep data/ and events.log on
#     remove and delete them on purge.
# The root runs as a chroot: no systemd, the host's network (the broker and
# riskd's port 8080 are on the host's 127.0.0.1).
#
# The root, with the package's dependencies already in it, is made once by
# mmdebstrap and cached as a tarball in ~/.cache/riskd/debian-root, keyed by
# the suite, the archive and the package's Depends and Recommends (as
# `apt install` brings them; versions included, as a higher minimum version
# needs a newer root). Each run unpacks it afresh into a temporary
# directory, so an earlier run never shows through, and a run with the
# cache needs no network. Without the cache and without network the test is
# skipped.
#
# Usage: check_install.sh <riskd_*.deb>   (as root; the test broker runs)
#        check_install.sh --prepare <riskd_*.deb>   only makes the cached root
#        (./dev test, while it has network)
set -euo pipefail

# Every mount this script makes lives in a mount namespace of its own, and
# every process it starts (riskd, the producer) in a PID namespace of its
# own: no mount reaches the host, and neither outlives the script, however
# it ends (a timeout's SIGKILL included).
if [[ -z ${RISKD_INSTALL_NAMESPACE:-} ]]; then
  if [[ $(id -u) -ne 0 ]]; then
    echo "installing into a root needs root (chroot, mount)" >&2
    exit 77  # skipped
  fi
  export RISKD_INSTALL_NAMESPACE=1
  exec unshare --mount --propagation private --pid --fork --kill-child --mount-proc -- "$0" "$@"
fi

prepare=false
if [[ ${1:-} == --prepare ]]; then
  prepare=true
  shift
fi
deb=$(realpath -e "${1:?usage: check_install.sh [--prepare] <riskd_*.deb>}" 2>/dev/null) || {
  echo "no package at $1: run ./dev package first" >&2
  exit 77  # skipped
}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=../testing/kafka/common.sh
source "$ROOT/testing/kafka/common.sh"
# shellcheck source=../bench/ingest/riskd_run.sh
source "$ROOT/bench/ingest/riskd_run.sh"  # process_alive, stop_process, write_riskd_config

SUITE=bookworm
SOURCES=(
  "deb http://deb.debian.org/debian $SUITE main"
  "deb http://deb.debian.org/debian $SUITE-updates main"
  "deb http://deb.debian.org/debian-security $SUITE-security main"
)
ROOT_CACHE=$CACHE/debian-root

say() { printf '== %s\n' "$*" >&2; }
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# What `apt install` of the deb brings: its Depends and Recommends, the
# first of each alternative.
package_relations() {
  dpkg-deb -f "$deb" Depends Recommends
}
depends_packages() {
  package_relations | sed 's/^[A-Za-z-]*://' | tr ',' '\n' |
    sed -e 's/|.*//' -e 's/(.*)//' -e 's/[[:space:]]//g' | grep -v '^$' | sort -u
}

network_up() {
  timeout 10 bash -c 'exec 3<>/dev/tcp/deb.debian.org/80' 2>/dev/null
}

# The cached root for this package's relations, made when missing. Prints
# its path. Without it and without network, exits with 77 (skipped).
cached_root() {
  local key tarball
  key=$(printf '%s\n' "$SUITE" "${SOURCES[@]}" "$(package_relations)" | sha256sum | cut -c1-16)
  tarball=$ROOT_CACHE/root-$key.tar
  mkdir -p "$ROOT_CACHE"
  # One maker at a time; a second run waits and then finds the tarball.
  exec 9>"$ROOT_CACHE/lock"
  flock 9
  if [[ ! -s $tarball ]]; then
    if ! network_up; then
      echo "no cached root ($tarball) and no network to make one" >&2
      exit 77  # skipped
    fi
    say "making a minimal $SUITE root with $(depends_packages | paste -sd ' ') (cached in $tarball)"
    rm -f "$ROOT_CACHE"/part-*.tar
    mmdebstrap --quiet --variant=apt --format=tar --include="$(depends_packages | paste -sd ,)" \
      "$SUITE" "$ROOT_CACHE/part-$key.tar" "${SOURCES[@]}" >&2
    mv "$ROOT_CACHE/part-$key.tar" "$tarball"
    find "$ROOT_CACHE" -maxdepth 1 -type f -name 'root-*.tar' ! -name "${tarball##*/}" -delete
  fi
  flock -u 9
  exec 9>&-
  printf '%s' "$tarball"
}

if $prepare; then
  cached_root >/dev/null
  exit 0
fi

work=$(mktemp -d /tmp/riskd-install.XXXXXX)
root=$work/root
riskd_pid=""

# Unmounts what is mounted below the work directory, and deletes it only
# when nothing is left mounted there.
cleanup() {
  local status=$?
  [[ -n $riskd_pid ]] && stop_process "$riskd_pid"
  local mount
  for mount in $(findmnt -rn -o TARGET | grep "^$work/" | sort -r); do
    umount "$mount" || umount -l "$mount" || true
  done
  if findmnt -rn -o TARGET | grep -q "^$work/"; then
    echo "still mounted below $work: not deleting it" >&2
  else
    rm -rf --one-file-system "$work"
  fi
  exit "$status"
}
trap cleanup EXIT

# A command in the root, with a clean environment as a maintainer or a
# systemd unit would see it.
in_root() {
  chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
}

tarball=$(cached_root)
say "unpacking a fresh root from $tarball into $root"
mkdir "$root"
tar --numeric-owner -xpf "$tarball" -C "$root"
mount -t proc -o nosuid,nodev,noexec proc "$root/proc"
# A devpts of its own for apt's terminal log, none of the host's terminals.
mount -t devpts -o newinstance,ptmxmode=0666,nosuid,noexec devpts "$root/dev/pts"

# The maintainer scripts talk to systemd when it runs: a stand-in that
# records what they ask of it, so that "never started before a
# configuration exists" can be checked. The root has no systemd.
mkdir -p "$root/run/systemd/system"
cat >"$root/usr/bin/systemctl" <<'STUB'
#!/bin/sh
echo "$*" >>/var/log/systemctl-calls
# What riskd.service's ExecReload does.
if [ "$*" = "reload riskd.service" ] && [ -s /run/riskd.pid ]; then
  kill -HUP "$(cat /run/riskd.pid)"
fi
STUB
chmod 0755 "$root/usr/bin/systemctl"
systemctl_calls() { cat "$root/var/log/systemctl-calls" 2>/dev/null; : >"$root/var/log/systemctl-calls"; }
# try-restart restarts a running riskd only: an upgrade may ask for it.
check_nothing_started() {  # what calls
  if tr ' ' '\n' <<<"$2" | grep -Eqx 'start|restart|reload-or-restart|enable|reenable'; then
    fail "$1 asked systemd to: $2"
  fi
}

say "apt-get install ./${deb##*/} in the root"
cp "$deb" "$root/tmp/"
in_root apt-get install -y -q "/tmp/${deb##*/}" >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log" >&2; fail "apt-get install of the package failed"; exit 1; }
check_nothing_started installing "$(systemctl_calls)"

in_root getent passwd riskd >/dev/null || fail "installing made no riskd user"
for dir in /var/lib/riskd /var/lib/riskd/config /var/lib/riskd/data; do
  [[ $(in_root stat -c '%U:%G %a' "$dir") == "riskd:riskd 750" ]] ||
    fail "$dir is $(in_root stat -c '%U:%G %a' "$dir"), not riskd:riskd 750"
done
in_root riskd --version >/dev/null || fail "the installed riskd --version fails"

# /etc/default/riskd is where CONFIG_URL and its password go: root and group
# riskd read it, no other user; riskd starts with it all the same (the
# unit's EnvironmentFile= is read before the user changes, as below).
[[ $(in_root stat -c '%U:%G %a' /etc/default/riskd) == "root:riskd 640" ]] ||
  fail "/etc/default/riskd is $(in_root stat -c '%U:%G %a' /etc/default/riskd), not root:riskd 640"
secret_url=https://riskd:not-for-others@config.invalid/config.yaml
echo "CONFIG_URL=$secret_url" >>"$root/etc/default/riskd"
if in_root setpriv --reuid=nobody --regid=nogroup --clear-groups cat /etc/default/riskd \
  >/dev/null 2>&1; then
  fail "user nobody reads /etc/default/riskd"
fi

# What the operator does before the first start: the configuration, and
# the client files in /certs with the key readable by group riskd.
say "configuring it for the test broker ($BROKER_HOST:$SSL_PORT, TLS)"
write_riskd_config "$root/var/lib/riskd" info
in_root chown riskd:riskd /var/lib/riskd/config/config.yaml
chmod 0640 "$root/var/lib/riskd/config/config.yaml"
install -d -m 0755 "$root/certs"
install -m 0644 "$INSTALL_DIR/client-ca.cer" "$INSTALL_DIR/client.cer" "$root/certs/"
install -m 0640 "$INSTALL_DIR/client.key" "$root/certs/client.key"
in_root chgrp riskd /certs/client.key

if port_8080_taken; then
  echo "port 8080 is taken by another process; riskd needs it" >&2
  exit 1
fi

# As riskd.service starts it: EnvironmentFile, LimitNOFILE (or the hard
# limit, when this machine allows less), UMask, WorkingDirectory, User and
# Group, NoNewPrivileges.
say "starting /usr/bin/riskd in the root as user riskd in /var/lib/riskd"
# Not through in_root: $! is then riskd itself (chroot, env, sh and setpriv
# each exec the next).
chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 /bin/sh -c '
  set -a; . /etc/default/riskd; set +a
  ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -H -n)"; umask 0027; cd /var/lib/riskd &&
  exec setpriv --reuid=riskd --regid=riskd --init-groups --no-new-privs /usr/bin/riskd' \
  </dev/null >"$work/riskd.stdout" 2>"$work/riskd.stderr" &
riskd_pid=$!
echo "$riskd_pid" >"$root/run/riskd.pid"
show_riskd() {
  tail -n 20 "$work/riskd.stderr" "$root/var/lib/riskd/events.log" >&2 2>/dev/null || true
}
wait_riskd_http "$riskd_pid" || { show_riskd; fail "riskd did not answer"; exit 1; }
riskd_uid=$(awk '/^Uid:/ { print $2 }' "/proc/$riskd_pid/status")
[[ $riskd_uid == "$(in_root id -u riskd)" ]] || fail "riskd runs as uid $riskd_uid, not riskd"
[[ $(readlink "/proc/$riskd_pid/root") == "$root" ]] || fail "riskd does not run in the root"

send_events() {  # user level timestamp [user level timestamp...]
  local lines=()
  while (($# >= 3)); do
    lines+=("$1"$'\t'"{\"user_id\":\"$1\",\"risk_level\":$2,\"timestamp\":\"$3\"}")
    shift 3
  done
  # Keyed by the user: one partition, applied in the order sent.
  printf '%s\n' "${lines[@]}" |
    kafka_tool kafka.tools.ConsoleProducer --bootstrap-server "$BROKER_HOST:$PLAINTEXT_PORT" \
      --topic "$TOPIC" --property parse.key=true --producer-property acks=all >/dev/null
}

# Waits until riskd answers `expected` for `user`; the first wait includes
# joining the group, a few seconds on a fresh broker.
answers() {  # user expected
  local answer="" i
  for ((i = 0; i < 240; i++)); do
    answer=$(curl -s "http://127.0.0.1:8080/risk/score/$1") || true
    [[ $answer == "$2" ]] && return 0
    process_alive "$riskd_pid" || break
    sleep 0.5
  done
  show_riskd
  fail "riskd answers '$answer', not '$2'"
  return 1
}

# A first event makes the user's row; after each rotation of the log a
# later event replaces its level, and its record goes to the new events.log.
user=install-check-$(date +%s)-$RANDOM
now=$(date +%s)
first=$(date -u -d "@$((now - 60))" +%Y-%m-%dT%H:%M:%SZ)
second=$(date -u -d "@$((now - 30))" +%Y-%m-%dT%H:%M:%SZ)
latest=$(date -u -d "@$now" +%Y-%m-%dT%H:%M:%SZ)
log=$root/var/lib/riskd/events.log
say "sending an event for $user"
send_events "$user" 2 "$first"
answers "$user" "{\"user_id\":\"$user\",\"first_added\":\"$first\",\"last_update\":\"$first\",\"risk_level\":2}" ||
  exit 1

say "rotating events.log with the package's logrotate file"
: >"$root/var/log/systemctl-calls"
in_root logrotate --force /etc/logrotate.d/riskd || fail "logrotate failed"
[[ $(systemctl_calls) == *"reload riskd.service"* ]] || fail "logrotate did not reload riskd"
grep -qF "User $user does not exist in the database. Inserting." "$log.1" 2>/dev/null ||
  fail "the rotated events.log.1 lacks the first event's record"
[[ $(in_root stat -c '%U:%G %a' /var/lib/riskd/events.log) == "riskd:riskd 640" ]] ||
  fail "the new events.log is $(in_root stat -c '%U:%G %a' /var/lib/riskd/events.log)"

# Sends an event that updates the user and checks that its record is in
# the events.log logrotate just made.
update_lands_in_new_log() {  # level timestamp
  send_events "$user" "$1" "$2"
  answers "$user" "{\"user_id\":\"$user\",\"first_added\":\"$first\",\"last_update\":\"$2\",\"risk_level\":$1}" ||
    exit 1
  # The record follows the answer by a moment.
  for ((i = 0; i < 50; i++)); do
    grep -qF "User $user exists in the database. Updating." "$log" && break
    sleep 0.1
  done
  grep -qF "User $user exists in the database. Updating." "$log" ||
    fail "riskd did not reopen events.log after SIGHUP: the event's record is not in it"
}
say "sending a second event for $user"
update_lands_in_new_log 7 "$second"

# Where no systemd runs (a container, another init), the same file signals
# riskd's process: the systemctl stand-in and the directory that says
# systemd runs are put aside for this rotation.
say "rotating events.log again, without systemd"
mv "$root/usr/bin/systemctl" "$work/systemctl"
mv "$root/run/systemd/system" "$work/systemd-system"
in_root logrotate --force /etc/logrotate.d/riskd || fail "logrotate without systemd failed"
mv "$work/systemctl" "$root/usr/bin/systemctl"
mv "$work/systemd-system" "$root/run/systemd/system"
[[ -z $(systemctl_calls) ]] || fail "logrotate without systemd called systemctl"
grep -qF "User $user exists in the database. Updating." "$log.1" 2>/dev/null ||
  fail "the rotated events.log.1 lacks the second event's record"
[[ -s $log.2.gz ]] || fail "the first rotation's events.log.1 was not kept as events.log.2.gz"
say "sending a third event for $user"
update_lands_in_new_log 5 "$latest"

say "stopping riskd (SIGTERM)"
stop_process "$riskd_pid"
riskd_pid=""
rm "$root/run/riskd.pid"
rows=$(sqlite3 "$root/var/lib/riskd/data/local.db" \
  "SELECT user_id, first_added, last_update, risk_level FROM users WHERE user_id = '$user'")
[[ $rows == "$user|$first|$latest|5" ]] || fail "the stored record is '$rows'"
# Every record riskd wrote (standard output has each one too) is in the
# three files, in order: none lost or doubled across the rotations.
{ zcat "$log.2.gz" && cat "$log.1" "$log"; } >"$work/rotated.log" ||
  fail "the rotated logs cannot be read"
cmp -s "$work/rotated.log" "$work/riskd.stdout" ||
  fail "the logs across rotations differ from riskd's standard output: $(diff "$work/rotated.log" "$work/riskd.stdout" | head -n 5)"
for file in /var/lib/riskd/data/local.db /var/lib/riskd/events.log; do
  owner=$(in_root stat -c '%U:%G' "$file" 2>/dev/null) || owner="missing"
  [[ $owner == riskd:riskd ]] || fail "$file is $owner, not riskd's"
done

# The next commit's build upgrades this one: a greater version, a binary
# apt really replaces (here the same binary with a byte more, under the
# version cmake/package_version.cmake gives a commit made a second later),
# the store, the configuration and the operator's /etc/default/riskd kept.
say "upgrading to the next commit's build"
# shellcheck source=package_version.sh
source "$ROOT/deploy/package_version.sh"
installed=$(in_root dpkg-query -W -f '${Version}' riskd)
next_version=$(version_after_commit "$ROOT" 1)
dpkg --compare-versions "$next_version" gt "$installed" ||
  fail "the next commit's version $next_version is not above the installed $installed"
next=$work/next
dpkg-deb --raw-extract "$deb" "$next"
sed -i "s/^Version: .*/Version: $next_version/" "$next/DEBIAN/control"
printf '\n' >>"$next/usr/bin/riskd"
(cd "$next" && sed -i "s|^[0-9a-f]*  usr/bin/riskd\$|$(md5sum usr/bin/riskd)|" DEBIAN/md5sums)
dpkg-deb --root-owner-group --build "$next" "$root/tmp/riskd_next.deb" >/dev/null
in_root apt-get install -y -q /tmp/riskd_next.deb >>"$work/apt.log" 2>&1 || fail "the upgrade failed"
[[ $(in_root dpkg-query -W -f '${Version}' riskd) == "$next_version" ]] ||
  fail "after the upgrade riskd is $(in_root dpkg-query -W -f '${Version}' riskd)"
cmp -s "$next/usr/bin/riskd" "$root/usr/bin/riskd" || fail "the upgrade kept the old binary"
in_root riskd --version >/dev/null || fail "the upgraded riskd --version fails"
check_nothing_started upgrading "$(systemctl_calls)"
[[ $(in_root stat -c '%U:%G %a' /etc/default/riskd) == "root:riskd 640" ]] ||
  fail "the upgrade left /etc/default/riskd $(in_root stat -c '%U:%G %a' /etc/default/riskd)"
grep -qxF "CONFIG_URL=$secret_url" "$root/etc/default/riskd" ||
  fail "the upgrade replaced the operator's /etc/default/riskd"
[[ $(sqlite3 "$root/var/lib/riskd/data/local.db" "SELECT count(*) FROM users WHERE user_id = '$user'") == 1 ]] ||
  fail "the upgraded riskd lost the stored record"

# remove keeps the store and the log; a reinstall finds them; purge deletes
# them.
say "apt-get remove, reinstall and purge"
in_root apt-get remove -y -q riskd >>"$work/apt.log" 2>&1 || fail "apt-get remove failed"
[[ ! -e $root/usr/bin/riskd ]] || fail "remove left /usr/bin/riskd"
for file in data/local.db events.log config/config.yaml; do
  [[ -f $root/var/lib/riskd/$file ]] || fail "remove deleted /var/lib/riskd/$file"
done
calls=$(systemctl_calls)
[[ $calls == *"stop riskd.service"* ]] || fail "remove did not stop riskd: $calls"
in_root apt-get install -y -q "/tmp/${deb##*/}" >>"$work/apt.log" 2>&1 ||
  fail "reinstalling failed"
check_nothing_started reinstalling "$(systemctl_calls)"
[[ $(sqlite3 "$root/var/lib/riskd/data/local.db" "SELECT count(*) FROM users WHERE user_id = '$user'") == 1 ]] ||
  fail "the reinstalled riskd lost the stored record"
in_root apt-get purge -y -q riskd >>"$work/apt.log" 2>&1 || fail "apt-get purge failed"
[[ ! -e $root/var/lib/riskd ]] || fail "purge left /var/lib/riskd"
[[ ! -e $root/etc/default/riskd ]] || fail "purge left /etc/default/riskd"
[[ -z $(in_root dpkg-statoverride --list /etc/default/riskd) ]] ||
  fail "purge left the override of /etc/default/riskd"

((failures == 0)) || { cat "$work/apt.log" >&2; exit 1; }
say "installed, ran and removed riskd in a clean $SUITE root"
