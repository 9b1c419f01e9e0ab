# What a graphical suite's shell asks of the report its Emacs writes to
# $work/report: KEY=VALUE fields, written whole a few times a second.
# Sourced once $work and $shots are set; `failures' counts failed checks.
failures=0
# fail WHAT: a failed check, shown with the report as it stands.
fail() { echo "FAIL: $*"; cat "$work/report" 2>/dev/null || true; failures=$((failures + 1)); }
# field KEY: the report's value for KEY.
field() { sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" "$work/report" | head -n 1; }
# until_true WHAT CONDITION: waits up to $limit seconds (10) for the shell
# CONDITION to hold.
until_true() {
  what=$1; shift
  tries=0
  until [ -s "$work/report" ] && eval "$*"; do
    sleep 0.2; tries=$((tries + 1))
    if [ "$tries" -gt $((${limit:-10} * 5)) ]; then fail "$what"; return 1; fi
  done
  echo "ok: $what"
}
shot() { import -window root "$shots/$1.png"; }
# end_emacs: ends the Emacs $emacs_pid names, to go on without it. With
# SIGKILL: Emacs 28's SIGTERM handler reads X events, and when the signal
# lands inside an X call, the lock that call holds leaves it waiting for
# ever.
end_emacs() {
  if [ -n "${emacs_pid:-}" ]; then
    kill -9 "$emacs_pid" 2>/dev/null || true
    wait "$emacs_pid" 2>/dev/null || true
  fi
}
