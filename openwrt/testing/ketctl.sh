#!/bin/sh
# Stand-in for the ketctl binary in the service harness: the same commands,
# files and signals, no network. Every call is logged to $HARNESS/ketctl.log
# (the password as "<password>", checked against $HARNESS/password).
#
#   connect S U P  fails (exit 1, nothing written) while $HARNESS/provider_down
#                  exists; otherwise saves session.json (the content of
#                  $HARNESS/session, default "session") and token.json, then
#                  runs like daemon
#   daemon         needs session.json; writes daemon.pid, logs "up", and on
#                  SIGTERM or SIGINT logs "teardown" and removes daemon.pid;
#                  ignores SIGTERM while $HARNESS/ignore_term exists
#   disconnect     SIGTERM to the pid file's process, "teardown", removes
#                  session.json and daemon.pid
# The version logged is the content of $HARNESS/version (default 1).
set -u
h=$HARNESS
run=$KETCTL_RUN_DIR
version=$(cat "$h/version" 2>/dev/null || echo 1)
log() { echo "v$version $$ $*" >>"$h/ketctl.log"; }

# What dnsmasq would forward to right now: a lookup at connect time must
# not depend on ketctl itself.
dns_now() { UCI_COMMITTED=1 uci -q get 'dhcp.@dnsmasq[0].server' | tr ' ' ','; }

serve() {
  [ -f "$run/session.json" ] || { log "no session"; exit 1; }
  trap 'stop' TERM INT
  echo "$$" >"$run/daemon.pid"
  log "up"
  while :; do
    sleep 1 &
    wait $! 2>/dev/null
  done
}

stop() {
  if [ -e "$h/ignore_term" ]; then
    log "ignoring SIGTERM"
    return
  fi
  log "teardown"
  rm -f "$run/daemon.pid"
  exit 0
}

case ${1:-} in
  connect)
    pass=$4
    [ "$pass" = "$(cat "$h/password" 2>/dev/null)" ] && pass="<password>"
    log "connect $2 $3 $pass dns=$(dns_now)"
    if [ -e "$h/provider_down" ]; then
      log "login failed"
      exit 1
    fi
    mkdir -p "$run" && chmod 0700 "$run"
    (umask 077 && cat "$h/session" 2>/dev/null >"$run/session.json" || echo session >"$run/session.json")
    (umask 077 && echo "token of $3" >"$run/token.json")
    serve
    ;;
  daemon)
    log "daemon"
    serve
    ;;
  disconnect)
    pid=$(cat "$run/daemon.pid" 2>/dev/null || true)
    log "disconnect ${pid:-none}"
    [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null
    log "teardown"
    rm -f "$run/session.json" "$run/daemon.pid"
    ;;
  *)
    log "unexpected: $*"
    exit 1
    ;;
esac
