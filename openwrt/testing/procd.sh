# Stand-in for /etc/rc.common and procd, sourced before an init script by
# the service harness (service_test.sh): the rc.common actions a user or
# opkg runs, and the procd calls an init script makes, logged one line each
# to $HARNESS/procd.log. Where procd would start, stop or replace the
# service's instance, so does this, with the same signals and timeout:
# the instance's pid is kept in $HARNESS/instance.pid between calls.
# shellcheck shell=sh

P=$HARNESS
plog() { echo "$*" >>"$P/procd.log"; }

instance_pid() { cat "$P/instance.pid" 2>/dev/null; }
instance_alive() {
  pid=$(instance_pid)
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null &&
    ! grep -q '^[0-9]* ([^)]*) Z' "/proc/$pid/stat" 2>/dev/null
}

# procd's delete: SIGTERM, then SIGKILL after term_timeout seconds.
procd_kill() {
  plog "kill instance"
  instance_alive || { rm -f "$P/instance.pid"; return 0; }
  pid=$(instance_pid)
  kill -TERM "$pid" 2>/dev/null
  n=0
  while instance_alive && [ "$n" -lt 50 ]; do
    sleep 0.1
    n=$((n + 1))
  done
  if instance_alive; then
    plog "instance $pid killed after term_timeout"
    kill -KILL "$pid" 2>/dev/null
  fi
  rm -f "$P/instance.pid" "$P/instance.cmd"
}

procd_open_instance() {
  plog "open_instance"
  PROCD_CMD=
}
procd_set_param() {
  key=$1
  shift
  plog "set_param $key $*"
  [ "$key" = command ] && PROCD_CMD="$*"
  return 0
}
procd_close_instance() {
  plog "close_instance"
  PROCD_WANT=$PROCD_CMD
}
procd_add_interface_trigger() { plog "interface_trigger $*"; }
procd_add_reload_trigger() { plog "reload_trigger $*"; }

# The end of `service set`: the declared instance runs (started when it
# did not, replaced when its command changed); none declared, none runs.
procd_apply() {
  if [ -z "$PROCD_WANT" ]; then
    instance_alive && procd_kill
    return 0
  fi
  if instance_alive && [ "$(cat "$P/instance.cmd" 2>/dev/null)" = "$PROCD_WANT" ]; then
    return 0
  fi
  instance_alive && procd_kill
  # shellcheck disable=SC2086 # the command's words
  $PROCD_WANT >>"$P/instance.out" 2>&1 &
  echo "$!" >"$P/instance.pid"
  echo "$PROCD_WANT" >"$P/instance.cmd"
  plog "started instance $!: $PROCD_WANT"
}

# rc.common's actions for a USE_PROCD script.
start() {
  plog "start"
  PROCD_WANT=
  start_service "$@"
  service_triggers
  procd_apply
}
stop() {
  plog "stop"
  stop_service "$@"
  procd_kill
}
restart() {
  stop "$@"
  start "$@"
}
reload() {
  plog "reload"
  if type reload_service >/dev/null 2>&1; then
    reload_service
  else
    start
  fi
}
boot() { start "$@"; }
