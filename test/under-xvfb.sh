# Sourced first by the scripts that drive a graphical Emacs, with the tools
# they need in $tools (and the server's screens in $xvfb_screens, one
# 1280x800 screen by default): checks that those tools and an Emacs with a window
# system are there, then runs the script again inside its own Xvfb server.
# Where it cannot run, it says why and exits with 77, which CTest counts as
# skipped.
if [ -z "${QUOR_UNDER_XVFB:-}" ]; then
  for program in xvfb-run xauth $tools; do
    if ! command -v "$program" >/dev/null; then
      echo "SKIP: $program is not installed"; exit 77
    fi
  done
  if [ "$(emacs -Q --batch --eval "(princ (fboundp 'x-create-frame))")" != t ]; then
    echo "SKIP: this Emacs has no window system (such as Debian's emacs-nox)"; exit 77
  fi
  # -noreset keeps the server up between clients, so a new Emacs never
  # finds the display gone.
  QUOR_UNDER_XVFB=1 exec xvfb-run -a -s "${xvfb_screens:--screen 0 1280x800x24} -noreset" sh "$0" "$@"
fi
