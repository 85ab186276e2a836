#!/usr/bin/env bash
# logsink's messages as the system logger receives them. No logger runs here, so the test
# binds /dev/log itself when nothing else has it; with a real logger there it is skipped.
# Other programs may log while the socket is bound, so only our messages are looked at.
set -u
zelvan=$1
listener=$2
[ -e /dev/log ] && { echo "a system logger owns /dev/log: skipped"; exit 77; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"; rm -f /dev/log' EXIT
"$listener" /dev/log "$tmp/ready" 1000 >"$tmp/got" &
listener_pid=$!
for _ in $(seq 100); do [ -e "$tmp/ready" ] && break; sleep 0.05; done
"$zelvan" -S -c '
import logsink as l
l.openlog("zvtest", l.LOG_PID, l.LOG_LOCAL3)
l.logsink(l.LOG_ERR, "an error: 100%s done %d")
l.logsink("plain message")
l.closelog()
l.logsink(l.LOG_WARNING, "zvtest after close")
'
status=$?
# The datagrams are queued by now; give the listener a moment to print them.
sleep 0.3
kill "$listener_pid" 2>/dev/null
wait "$listener_pid" 2>/dev/null
[ "$status" = 0 ] || { echo "zelvan exited with $status"; exit 1; }
pid_re='\[[0-9]+\]'
# <facility * 8 + priority>: LOG_LOCAL3 is 19 (152); LOG_ERR 3, LOG_INFO 6; after closelog the
# ident is the program's again (whether the facility stays is the C library's choice).
fail=0
check() {
  if [ "$(grep -Ec "$1" "$tmp/got")" != 1 ]; then
    echo "want one line matching /$1/, got:"
    cat "$tmp/got"
    fail=1
  fi
}
check "^<155>.* zvtest$pid_re: an error: 100%s done %d$"
check "^<158>.* zvtest$pid_re: plain message$"
check "^<(12|156)>.*: zvtest after close$"
exit $fail
