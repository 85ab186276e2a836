#!/usr/bin/env bash
# What curses programs put on a real terminal: a detached tmux pane of 40x12 runs a script
# that draws a border, bold text, a subwindow, part of a pad and a stack of panels; the test
# compares the captured pane, types keys into it (getch codes, getkey names, getstr) and
# checks that endwin gives the terminal back. Skipped when tmux is not installed.
set -u
zelvan=$1
command -v tmux >/dev/null || { echo "tmux is not installed: skipped"; exit 77; }
tmp=$(mktemp -d)
sock=$tmp/tmux.sock
tm() { tmux -S "$sock" "$@"; }
trap 'tm kill-server 2>/dev/null; rm -rf "$tmp"' EXIT
unset TMUX

cat >"$tmp/draw.zv" <<'EOF'
import sys
import _curses as c
import _screendeck as d
out = sys.argv[1]
scr = c.initscr()
c.cbreak()
c.noecho()
scr.keypad(1)
c.curs_set(0)
frame = ("|", "|", "-", "-", "+", "+", "+", "+")
scr.border(*frame)
scr.addstr(1, 2, "zelvan curses", c.A_BOLD)
sub = scr.subwin(4, 14, 3, 2)
sub.border(*frame)
sub.addstr(1, 1, "subwindow")
scr.noutrefresh()
wins = [c.newwin(3, 14, 7, 2), c.newwin(3, 14, 8, 30), c.newwin(3, 10, 1, 25)]
panels = []
for w, text in zip(wins, ["panel one", "panel two", "hidden"]):
    w.border(*frame)
    w.addstr(1, 1, text)
    panels.append(d.new_panel(w))
panels[1].move(8, 8)
panels[2].hide()
d.update_panels()
pad = c.newpad(5, 30)
for i in range(5):
    pad.addstr(i, 0, "pad row %d" % i)
pad.noutrefresh(1, 0, 3, 20, 4, 36)
c.doupdate()
results = ["bold %d" % (scr.inch(1, 2) & c.A_BOLD == c.A_BOLD), "text %s" % scr.instr(1, 2, 13).decode()]
open(out + "/drawn", "w").close()
results.append("getch %d %d %d" % (scr.getch(), scr.getch(), scr.getch()))
results.append("getkey %s %s" % (scr.getkey(), scr.getkey()))
c.echo()
results.append("getstr %s" % scr.getstr(10, 25, 20).decode())
c.endwin()
f = open(out + "/results", "w")
f.write("\n".join(results) + "\n")
f.close()
print("after endwin")
EOF

tm -f /dev/null new-session -d -s t -x 40 -y 12 \
  "env TERM=screen LINES=12 COLUMNS=40 '$zelvan' '$tmp/draw.zv' '$tmp' 2>'$tmp/stderr'; echo \$? >'$tmp/status'; sleep 60" ||
  { echo "tmux could not start a session"; exit 1; }

# Waits (at most 10 s) for a file the script writes.
wait_for() {
  for _ in $(seq 200); do [ -e "$1" ] && return 0; sleep 0.05; done
  echo "timed out waiting for $(basename "$1")"; cat "$tmp/stderr" 2>/dev/null; exit 1
}
# Captures the pane until it shows what "$1" holds (tmux draws on its own time), at most 5 s.
pane_shows() {
  for _ in $(seq 100); do
    tm capture-pane -p -t t >"$tmp/screen"
    diff -q "$1" "$tmp/screen" >/dev/null && return 0
    sleep 0.05
  done
  diff -u "$1" "$tmp/screen"
  return 1
}
fail=0
wait_for "$tmp/drawn"
cat >"$tmp/want" <<'EOF'
+--------------------------------------+
| zelvan curses                        |
|                                      |
| +------------+    pad row 1          |
| |subwindow   |    pad row 2          |
| |            |                       |
| +------------+                       |
| +------------+                       |
| |panel+------------+                 |
| +-----|panel two   |                 |
|       +------------+                 |
+--------------------------------------+
EOF
pane_shows "$tmp/want" || { echo "the drawn screen differs"; fail=1; }
tm capture-pane -p -e -t t | sed -n 2p | grep -q $'\e\\[1mzelvan curses' ||
  { echo "the title is not bold on the terminal"; fail=1; }

tm send-keys -t t a Up F1 b Down
tm send-keys -t t -l "hello there"
tm send-keys -t t Enter
wait_for "$tmp/status"
[ "$(cat "$tmp/status")" = 0 ] || { echo "the script failed:"; cat "$tmp/stderr"; fail=1; }
cat >"$tmp/want" <<'EOF'
bold 1
text zelvan curses
getch 97 259 265
getkey b KEY_DOWN
getstr hello there
EOF
diff -u "$tmp/want" "$tmp/results" || { echo "the script read other keys"; fail=1; }
# The normal screen is back: only what the script printed after endwin.
{ echo "after endwin"; for _ in $(seq 11); do echo; done; } >"$tmp/want"
pane_shows "$tmp/want" || { echo "endwin did not give the terminal back"; fail=1; }
exit $fail
