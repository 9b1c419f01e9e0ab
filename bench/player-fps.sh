#!/bin/sh
# Frames the graphical player shows per second, and what they cost Emacs:
# plays a 30 fps 1280x720 clip in emacs-gtk under Xvfb, drawn at 640x360
# and at 1280x720, and measures ten seconds of playback. CPU time is the
# whole Emacs process (libmpv decodes in its threads) and its main thread
# alone (where frames become images and are drawn).
# Usage: bench/player-fps.sh MODULE   (emacs-gtk, xvfb and ffmpeg installed)
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
module=$1

if [ -z "${QUOR_BENCH_INNER:-}" ]; then
  QUOR_BENCH_INNER=1 exec xvfb-run -a -s "-screen 0 1600x1000x24" sh "$0" "$@"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=1280x720:rate=30 \
  -t 14 -c:v libx264 -pix_fmt yuv420p "$work/clip.mp4"

cat > "$work/measure.el" <<'EOF'
;;; measure.el --- measures one run  -*- lexical-binding: t; -*-
(require 'quor-video-mpv)
(defun measure-cpu (file)
  "User plus system seconds in the /proc stat FILE."
  (with-temp-buffer
    (insert-file-contents file)
    (goto-char (point-min))
    (search-forward ") ")
    (let ((fields (split-string (buffer-substring (point) (line-end-position)))))
      (/ (+ (string-to-number (nth 11 fields)) (string-to-number (nth 12 fields)))
         100.0))))
(let* ((size (cons (string-to-number (getenv "QUOR_BENCH_W"))
                   (string-to-number (getenv "QUOR_BENCH_H"))))
       (frames 0)
       start)
  (setq quor-video-mpv-module-file (getenv "QUOR_TEST_MODULE")
        quor-video-mpv-options '(("ao" . "null"))
        quor-video-mpv-window-size-function (lambda (_window) size))
  (when (equal (getenv "QUOR_BENCH_GC") "default")
    (setq quor-video-mpv-gc-cons-threshold nil))
  (menu-bar-mode -1)
  (tool-bar-mode -1)
  (set-frame-size nil 1320 800 t)
  (advice-add 'quor-video-mpv--draw :after (lambda (&rest _) (setq frames (1+ frames))))
  (quor-video-mpv-open (getenv "QUOR_BENCH_CLIP"))
  (delete-other-windows)
  (run-at-time
   2 nil
   (lambda ()
     (setq start (list (float-time) frames
                       (measure-cpu "/proc/self/stat")
                       (measure-cpu (format "/proc/self/task/%d/stat" (emacs-pid)))
                       gcs-done gc-elapsed))))
  (run-at-time
   12 nil
   (lambda ()
     (let ((seconds (- (float-time) (nth 0 start))))
       (princ (format "%5dx%-4d %-8s %6.1f fps   Emacs CPU %5.1f%%   main thread %5.1f%%   %3d GCs, %.2f s\n"
                      (car size) (cdr size) (getenv "QUOR_BENCH_GC")
                      (/ (- frames (nth 1 start)) seconds)
                      (/ (* 100 (- (measure-cpu "/proc/self/stat") (nth 2 start))) seconds)
                      (/ (* 100 (- (measure-cpu (format "/proc/self/task/%d/stat" (emacs-pid)))
                                   (nth 3 start)))
                         seconds)
                      (- gcs-done (nth 4 start)) (- gc-elapsed (nth 5 start)))
              #'external-debugging-output))
     (kill-emacs 0))))
EOF

for run in "640 360 player" "1280 720 player" "1280 720 default"; do
  set -- $run
  QUOR_BENCH_W=$1 QUOR_BENCH_H=$2 QUOR_BENCH_GC=$3 QUOR_TEST_MODULE=$module \
    QUOR_BENCH_CLIP=$work/clip.mp4 emacs -Q -L "$src" -l "$work/measure.el" 2>&1 >/dev/null |
    grep fps
done
