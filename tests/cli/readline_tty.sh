#!/usr/bin/env bash
# The interactive prompt with the line editor, driven in a pseudo-terminal by tmux:
# typing, editing with cursor keys, recalling history, completing with a completer
# written in the language, and the history the session leaves behind.
. "$(dirname "$0")/check.bash"
if ! command -v tmux >/dev/null; then
  echo "tmux is missing"
  exit 1
fi
sock=$tmpdir/tmux.sock
tm() { tmux -S "$sock" "$@"; }
trap 'tm kill-server 2>/dev/null; rm -rf "$tmpdir"' EXIT

# Waits up to 10 s for the screen to show TEXT (a grep pattern) COUNT times.
screen() { tm capture-pane -p -S -200; }
wait_for() {
  local text=$1 count=${2:-1}
  for _ in $(seq 100); do
    [ "$(screen | grep -c -- "$text")" -ge "$count" ] && return 0
    sleep 0.1
  done
  fail "screen never showed '$text' $count time(s):"$'\n'"$(screen)"
  return 1
}

# Sends keys ending a line and waits for the next prompt, so no key reaches the terminal
# while the interpreter runs the line (the editor owns the terminal only while reading).
prompts=1
line() {
  tm send-keys "$@"
  prompts=$((prompts + 1))
  wait_for "^>>>" "$prompts"
}

cat >"$tmpdir/startup.zv" <<'ZV'
import readline
words = ["zelvan_answer", "zebra"]
def complete(text, state):
    if text.startswith("bo"):
        raise ValueError("completer failure stays quiet")
    hits = [w for w in words if w.startswith(text)]
    return hits[state] if state < len(hits) else None
readline.set_completer(complete)
readline.parse_and_bind("tab: complete")
zelvan_answer = 4242
ZV

tm new-session -d -x 100 -y 40 \
  "env -i PATH=/usr/bin:/bin HOME=$tmpdir INPUTRC=/dev/null TERM=screen LC_ALL=C.UTF-8 \
   ZELVANSTARTUP=$tmpdir/startup.zv '$ZELVAN'; echo \"exited=\$?\"; sleep 60"
case="prompt"
wait_for '^>>>'

case="typed lines run"
line 'x = 40 + 2' Enter
line 'print(x)' Enter
wait_for '^42$'

case="cursor keys edit the line"
line 'print(x 1)' Left Left '+' Enter
wait_for '^43$'
line 'rint(x * 10)' Home 'p' End Enter
wait_for '^420$'

case="history recall"
line Up Up Up Enter
wait_for '^42$' 2

case="the same line twice is kept once"
line 'print(x)' Enter
wait_for '^42$' 3

case="completion through the language-level completer"
line 'print(zelv' Tab ')' Enter
wait_for '^4242$'
line 'print(readline.get_begidx(), readline.get_endidx())' Enter
wait_for '^6 10$'

case="a failing completer offers nothing and prints nothing"
line 'bo' Tab C-u 'print("after")' Enter
wait_for '^after$'
screen | grep -q 'completer failure' && fail "the completer's error reached the screen"

case="the user's locale only while reading"
line 'import _locale; _locale.setlocale(_locale.LC_CTYPE, "C")' Enter
line 'print(_locale.setlocale(_locale.LC_CTYPE))' Enter
wait_for '^C$'

case="Ctrl-C discards the line being edited"
line 'print("discarded")' C-c
wait_for '^KeyboardInterrupt$'

case="pre-input hook"
line 'readline.set_pre_input_hook(lambda: readline.insert_text("print(7*6)"))' Enter
line Enter
wait_for '^42$' 4
line C-u 'readline.set_pre_input_hook()' Enter

case="match display hook"
line 'readline.set_completion_display_matches_hook(lambda s, m, n: print("\nmatches", s, m, n))' Enter
tm send-keys 'ze' Tab Tab
wait_for "^matches ze \['zebra', 'zelvan_answer'\] 13$"
line C-u 'print("shown")' Enter
wait_for '^shown$'

case="empty lines are not history"
line Enter
line Enter
line "readline.write_history_file('$tmpdir/history')" Enter
wait_for "^>>> readline.write_history_file"

case="end of input"
tm send-keys C-d
wait_for '^exited=0$'

case="history file"
expected="x = 40 + 2
print(x)
print(x +1)
print(x * 10)
print(x)
print(zelvan_answer )
print(readline.get_begidx(), readline.get_endidx())
print(\"after\")
import _locale; _locale.setlocale(_locale.LC_CTYPE, \"C\")
print(_locale.setlocale(_locale.LC_CTYPE))
readline.set_pre_input_hook(lambda: readline.insert_text(\"print(7*6)\"))
print(7*6)
readline.set_pre_input_hook()
readline.set_completion_display_matches_hook(lambda s, m, n: print(\"\\nmatches\", s, m, n))
print(\"shown\")
readline.write_history_file('$tmpdir/history')"
sleep 0.2
got=$(cat "$tmpdir/history" 2>/dev/null)
[ "$got" = "$expected" ] || fail "history file:"$'\n'"$got"$'\n'"expected:"$'\n'"$expected"

case="waiting for input fails"
# The pre-input hook closes the terminal descriptor, so waiting for a key fails with
# EBADF: the read ends as end of input instead of retrying forever.
tm kill-server
cat >"$tmpdir/closing.zv" <<'ZV'
import readline, os
readline.set_pre_input_hook(lambda: os.close(0))
ZV
tm new-session -d -x 100 -y 40 \
  "env -i PATH=/usr/bin:/bin HOME=$tmpdir INPUTRC=/dev/null TERM=screen \
   ZELVANSTARTUP=$tmpdir/closing.zv '$ZELVAN'; echo \"exited=\$?\"; sleep 60"
wait_for '^exited=0$'
finish
