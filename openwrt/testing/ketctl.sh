#!/bin/sh
# Stand-in for the ketctl binary in the service harness: the same commands,
# arguments, files and signals, no network. Every call is logged to
# $HARNESS/ketctl.log (the password as "<password>", checked against
# $HARNESS/password) and to the harness's $HARNESS/timeline.log.
#
# Arguments as ketctl's parser takes them: options before "--", values
# after it. An unknown option before "--" is refused on stderr, naming it
# ("unknown shorthand flag: 'X' in -Xs3cret", exit 1); -h or --help prints
# the usage and exits 0. The arguments of the last connect are kept in
# $HARNESS/connect.args, each followed by a NUL byte.
#
#   connect S U P  fails (exit 1, nothing written) while $HARNESS/provider_down
#                  exists; otherwise saves session.json (the content of
#                  $HARNESS/session, default "session") and token.json, then
#                  runs like daemon, or, while $HARNESS/fail_bringup exists,
#                  fails there (exit 1, as when the rules cannot be installed)
#   daemon         needs session.json; takes daemon.lock (naming itself by
#                  pid, start time and boot id), writes daemon.pid and logs
#                  "up"; then, after $HARNESS/ready_delay seconds (default
#                  0), writes dns.ready (its pid) and logs "ready": its
#                  forwarder has answered. Never ready while
#                  $HARNESS/never_ready exists; with $HARNESS/fail_unready
#                  it exits 1 two seconds after "up", never ready. On
#                  SIGTERM or SIGINT logs "teardown" and removes daemon.pid
#                  and dns.ready; ignores SIGTERM while $HARNESS/ignore_term
#                  exists
#   disconnect     SIGTERM to the pid file's process when the lock file
#                  names it (as ketctl checks), "teardown", removes
#                  session.json, daemon.pid and dns.ready
# The version logged is the content of $HARNESS/version (default 1).
set -u
h=$HARNESS
run=$KETCTL_RUN_DIR
version=$(cat "$h/version" 2>/dev/null || echo 1)
log() {
  echo "v$version $$ $*" >>"$h/ketctl.log"
  echo "ketctl $$ $*" >>"$h/timeline.log"
}

# "<start time> <boot id>" of process $1, as ketctl's lock file has them.
stamp() {
  s=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  # shellcheck disable=SC2086 # the fields after the command name
  set -- ${s##*)}
  shift 19
  echo "$1 $(cat /proc/sys/kernel/random/boot_id 2>/dev/null || echo -)"
}

# What dnsmasq forwards to right now: a lookup at connect time must not
# depend on ketctl itself.
dns_now() { sed -n 's/^server=//p' "$h/dnsmasq.cfg01411c.now" 2>/dev/null | tr ' ' ','; }

# Sleeps $1 seconds, interruptible by the signals trapped.
nap() {
  sleep "$1" &
  wait $! 2>/dev/null
}

serve() {
  [ -f "$run/session.json" ] || { log "no session"; exit 1; }
  trap 'stop' TERM INT
  echo "$$ $(stamp $$)" >"$run/daemon.lock"
  echo "$$" >"$run/daemon.pid"
  log "up"
  if [ -e "$h/fail_unready" ]; then
    nap 2
    log "no answer through the forwarder"
    rm -f "$run/daemon.pid"
    exit 1
  fi
  if [ ! -e "$h/never_ready" ]; then
    delay=$(cat "$h/ready_delay" 2>/dev/null || echo 0)
    [ "$delay" = 0 ] || nap "$delay"
    echo "$$" >"$run/dns.ready"
    log "ready"
  fi
  while :; do
    nap 1
  done
}

stop() {
  if [ -e "$h/ignore_term" ]; then
    log "ignoring SIGTERM"
    return
  fi
  log "teardown"
  rm -f "$run/daemon.pid" "$run/dns.ready"
  exit 0
}

# The parser: options before "--" are refused (or -h, --help answered).
cmd=${1:-}
[ "$#" -gt 0 ] && shift
n=0
for a in "$@"; do
  n=$((n + 1))
  [ "$a" = -- ] && break
  case $a in
    -h | --help)
      echo "Usage: ketctl $cmd [flags] ..."
      exit 0
      ;;
    --?*)
      echo "Error: unknown flag: $a" >&2
      exit 1
      ;;
    -?*)
      x=${a#-}
      x=${x%"${x#?}"}
      echo "Error: unknown shorthand flag: '$x' in $a" >&2
      exit 1
      ;;
  esac
done
if [ "$cmd" = connect ]; then
  printf '%s\0' connect "$@" >"$h/connect.args"
fi
[ "${1:-}" = -- ] && shift

case $cmd in
  connect)
    pass=$3
    [ "$pass" = "$(cat "$h/password" 2>/dev/null)" ] && pass="<password>"
    log "connect $1 $2 $pass dns=$(dns_now)"
    if [ -e "$h/provider_down" ]; then
      log "login failed"
      exit 1
    fi
    mkdir -p "$run" && chmod 0700 "$run"
    (umask 077 && cat "$h/session" 2>/dev/null >"$run/session.json" || echo session >"$run/session.json")
    (umask 077 && echo "token of $2" >"$run/token.json")
    if [ -e "$h/fail_bringup" ]; then
      log "bring-up failed"
      exit 1
    fi
    serve
    ;;
  daemon)
    log "daemon"
    serve
    ;;
  disconnect)
    pid=$(cat "$run/daemon.pid" 2>/dev/null || true)
    log "disconnect ${pid:-none}"
    if [ -n "$pid" ] && [ "$(cat "$run/daemon.lock" 2>/dev/null)" = "$pid $(stamp "$pid")" ]; then
      kill -TERM "$pid" 2>/dev/null
    fi
    log "teardown"
    rm -f "$run/session.json" "$run/daemon.pid" "$run/dns.ready"
    ;;
  *)
    log "unexpected: $cmd $*"
    exit 1
    ;;
esac
