# Stand-in for /etc/rc.common and procd, sourced before an init script by
# the service harness (service_test.sh), which then calls rc_main ACTION:
# the rc.common actions a user, opkg or procd runs, and the procd calls an
# init script makes, logged one line each to $HARNESS/procd.log. Where procd
# would start, stop or replace the service's instance, so does this, with
# the same signals and timeout: the instance's pid is kept in
# $HARNESS/instance.pid between calls.
#
# As in rc.common, the functions an init script may replace (boot, enable,
# disable, ...) are defined here before it is read, and an action that is
# neither a standard one nor declared with extra_command is refused. As in
# procd, `service set` (the end of start) replaces the service's triggers,
# kept one a line in $HARNESS/triggers as "TYPE<tab>KEY=VALUE<tab>COMMAND",
# and `service delete` (stop) removes them; the harness fires them.
# shellcheck shell=sh

P=$HARNESS
plog() { echo "$*" >>"$P/procd.log"; }

ALL_COMMANDS="start stop restart reload boot shutdown enable disable enabled running status"
extra_command() { ALL_COMMANDS="$ALL_COMMANDS $1"; }

# rc.common's own, for an init script named ketctl.
rc_d=${KETCTL_RC_D:-$P/etc/rc.d}
enable() {
  plog "enable"
  disable
  mkdir -p "$rc_d"
  [ -n "${START:-}" ] && ln -s ../init.d/ketctl "$rc_d/S${START}ketctl"
  [ -n "${STOP:-}" ] && ln -s ../init.d/ketctl "$rc_d/K${STOP}ketctl"
  return 0
}
disable() {
  plog "disable"
  rm -f "$rc_d"/S??ketctl "$rc_d"/K??ketctl
}
enabled() { [ -e "$rc_d/S${START}ketctl" ]; }
boot() { start "$@"; }
shutdown() { stop; }
restart() {
  stop "$@"
  start "$@"
}

instance_pid() { cat "$P/instance.pid" 2>/dev/null; }
instance_alive() {
  pid=$(instance_pid)
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null &&
    ! grep -q '^[0-9]* ([^)]*) Z' "/proc/$pid/stat" 2>/dev/null
}

# procd's delete: SIGTERM, then SIGKILL after term_timeout seconds; the
# service's triggers go with it.
procd_kill() {
  rm -f "$P/triggers"
  kill_instance
}
kill_instance() {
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
# TYPE FILTER-VALUE COMMAND...: procd matches TYPE (only what comes before
# ".*" when it has one) and data.interface = FILTER-VALUE.
procd_add_interface_trigger() {
  plog "interface_trigger $*"
  t=$1
  i=$2
  shift 2
  printf '%s\tinterface=%s\t%s\n' "$t" "$i" "$*" >>"$P/triggers.new"
}
# config.change with data.package = each CONFIG: /etc/init.d/ketctl reload.
procd_add_reload_trigger() {
  plog "reload_trigger $*"
  for c in "$@"; do
    printf 'config.change\tpackage=%s\t/etc/init.d/ketctl reload\n' "$c" >>"$P/triggers.new"
  done
}

# The end of `service set`: the declared instance runs (started when it
# did not, replaced when its command changed); none declared, none runs.
procd_apply() {
  mv -f "$P/triggers.new" "$P/triggers" 2>/dev/null || : >"$P/triggers"
  if [ -z "$PROCD_WANT" ]; then
    instance_alive && kill_instance
    return 0
  fi
  if instance_alive && [ "$(cat "$P/instance.cmd" 2>/dev/null)" = "$PROCD_WANT" ]; then
    return 0
  fi
  instance_alive && kill_instance
  # shellcheck disable=SC2086 # the command's words
  $PROCD_WANT >>"$P/instance.out" 2>&1 </dev/null &
  echo "$!" >"$P/instance.pid"
  echo "$PROCD_WANT" >"$P/instance.cmd"
  plog "started instance $!: $PROCD_WANT"
}

# rc.common's actions for a USE_PROCD script, defined after it is read.
# shellcheck disable=SC2317 # called by rc_main
rc_procd_actions() {
  start() {
    plog "start"
    PROCD_WANT=
    rm -f "$P/triggers.new"
    start_service "$@"
    service_triggers
    procd_apply
  }
  stop() {
    plog "stop"
    stop_service "$@"
    procd_kill
  }
  reload() {
    plog "reload"
    if type reload_service >/dev/null 2>&1; then
      reload_service
    else
      start
    fi
  }
}

rc_main() {
  rc_procd_actions
  action=$1
  shift
  case " $ALL_COMMANDS " in
    *" $action "*) ;;
    *)
      plog "refused action $action"
      return 1
      ;;
  esac
  "$action" "$@"
}
