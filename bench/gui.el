;;; gui.el --- One case of bench/gui.sh, in a graphical Emacs  -*- lexical-binding: t; -*-

;; bench/gui.sh runs this file in `emacs -Q' under Xvfb, once per case and
;; run, with the environment saying what to do:
;;
;;   GUI_BENCH_CASE    play, paused, ended or hidden
;;   GUI_BENCH_OUTPUT  the value of `quor-video-mpv-output': window, image or auto
;;   GUI_BENCH_CLIPS   the clip each player plays, separated by spaces
;;   GUI_BENCH_SIZE    WIDTHxHEIGHT, the body of each player's window
;;   GUI_BENCH_COLUMNS players per row; the windows fill rows left to right
;;   GUI_BENCH_WARMUP  seconds before measuring, MEASURE seconds measured
;;   GUI_BENCH_OUT     the file that gets one line of KEY=VALUE
;;   GUI_BENCH_MODULE  the module
;;
;; and writes its result line, or error=WHY, and exits.  Per-player values
;; are separated by "/".
;;
;; Every case reads libmpv's frame and drop counters.  With the image
;; output, the playing cases also count the images Emacs displays and
;; the draw latency; with the window output, libmpv draws by itself and
;; its counters are all there is to read.  The idle cases (paused,
;; ended, hidden) and the window output install no hooks, so that the
;; player's own cost is all there is to measure.

;;; Code:

(require 'cl-lib)
(require 'seq)
(require 'quor-video-mpv)

(declare-function quor-video-mpv--native-get-property "ext:quor-video-mpv" (player name &optional type))

;;;; What the harness knows of the player

;; These four functions and the advice on
;; `quor-video-mpv--native-frame-ready-p' are all it relies on: adapt
;; them when the player keeps its state elsewhere.

(defun gui-bench--player (buffer)
  "The libmpv player of the player BUFFER."
  (quor-video-mpv-player buffer))

(defun gui-bench--image (buffer)
  "The image the player BUFFER has on show, or nil (none, or the window output)."
  (quor-video-mpv-image buffer))

(defun gui-bench--child-frame (buffer)
  "The child frame libmpv draws the player BUFFER's picture in, or nil.
nil for a player that shows images.  No public accessor says this: it
is the only place the harness reads the player's own structures."
  (let* ((session (buffer-local-value 'quor-video-mpv--session buffer))
         (output (and session (quor-video-mpv--session-output session))))
    (and (quor-video-mpv--window-output-p output)
         (quor-video-mpv--window-output-frame output))))

(defun gui-bench--property (buffer name &optional type)
  "The libmpv property NAME of BUFFER's player, as TYPE (default int)."
  (let ((player (gui-bench--player buffer)))
    (and player
         (quor-video-mpv--native-get-property player name (or type 'int)))))

;;;; Running

(defvar gui-bench--buffers nil
  "The player buffers of this case, left to right.")

(defun gui-bench--fail (format &rest args)
  "Write error=MESSAGE, from FORMAT and ARGS, and exit with status 1."
  (let ((message (apply #'format format args)))
    (with-temp-file (getenv "GUI_BENCH_OUT")
      (insert "error=" (replace-regexp-in-string "\n" " " message) "\n"))
    (kill-emacs 1)))

(defun gui-bench--run (steps)
  "Run STEPS in turn from timers, so that Emacs sits in its command loop.
A number waits that many seconds; (until SECONDS WHAT PREDICATE) calls
PREDICATE every tenth of a second until it answers non-nil, and fails
after SECONDS saying it waited for WHAT; a function is called."
  (when steps
    (condition-case err
        (let ((step (car steps)))
          (pcase step
            ((pred numberp)
             (run-at-time step nil #'gui-bench--run (cdr steps)))
            (`(until ,seconds ,what ,predicate)
             (cond ((funcall predicate) (gui-bench--run (cdr steps)))
                   ((<= seconds 0) (gui-bench--fail "timed out waiting for %s" what))
                   (t (run-at-time 0.1 nil #'gui-bench--run
                                   (cons (list 'until (- seconds 0.1) what predicate)
                                         (cdr steps))))))
            (_ (funcall step) (gui-bench--run (cdr steps)))))
      (error (gui-bench--fail "%s" (error-message-string err))))))

;;;; Layout

(defun gui-bench--size ()
  "The wanted body size of each player's window, (WIDTH . HEIGHT)."
  (let ((size (split-string (getenv "GUI_BENCH_SIZE") "x")))
    (cons (string-to-number (car size)) (string-to-number (cadr size)))))

(defun gui-bench--body (window)
  "WINDOW's body in pixels, as WIDTHxHEIGHT."
  (format "%dx%d" (window-body-width window t) (window-body-height window t)))

(defun gui-bench--fitted-p ()
  "Non-nil when every player's window has exactly the wanted body."
  (let* ((size (gui-bench--size))
         (wanted (format "%dx%d" (car size) (cdr size))))
    (cl-every (lambda (buffer)
                (let ((window (get-buffer-window buffer)))
                  (and window (equal (gui-bench--body window) wanted))))
              gui-bench--buffers)))

(defun gui-bench--columns ()
  "How many players' windows make a row."
  (max 1 (string-to-number (or (getenv "GUI_BENCH_COLUMNS") "1"))))

(defun gui-bench--rows ()
  "The player windows, row by row: a list of lists, left to right."
  (let ((columns (gui-bench--columns))
        (windows (mapcar #'get-buffer-window gui-bench--buffers))
        (rows nil))
    (while windows
      (push (seq-take windows columns) rows)
      (setq windows (nthcdr columns windows)))
    (nreverse rows)))

(defun gui-bench--fit ()
  "Move the frame and its windows one step towards the wanted bodies.
Answer t once every player's window has exactly the wanted body.  The
frame is resized by what the last window lacks; each row above the last
takes from the row below, and each window left of a row's last from its
right neighbour.  The X server applies a new frame size only after a
round of events, hence the steps."
  (or (gui-bench--fitted-p)
      (let* ((size (gui-bench--size))
             (rows (gui-bench--rows))
             (last (car (last (car (last rows))))))
        (dolist (row (butlast rows))
          (let ((delta (- (cdr size) (window-body-height (car row) t))))
            (unless (zerop delta)
              (ignore-errors (window-resize (car row) delta nil nil t)))))
        (dolist (row rows)
          (dolist (window (butlast row))
            (let ((delta (- (car size) (window-body-width window t))))
              (unless (zerop delta)
                (ignore-errors (window-resize window delta t nil t))))))
        (set-frame-size nil
                        (+ (frame-text-width) (- (car size) (window-body-width last t)))
                        (+ (frame-text-height) (- (cdr size) (window-body-height last t)))
                        t)
        nil)))

(defun gui-bench--open-grid (clips)
  "Play each of CLIPS in a window of its own, in rows of GUI_BENCH_COLUMNS."
  (delete-other-windows)
  (let* ((columns (gui-bench--columns))
         (rows (list (selected-window)))
         (windows nil))
    ;; The rows first, then each row cut into its columns: a row is then
    ;; one horizontal combination, whose height is resized as one.
    (dotimes (_ (1- (ceiling (length clips) (float columns))))
      (push (split-window (car rows) nil 'below) rows))
    (dolist (row (nreverse rows))
      (let ((window row))
        (push window windows)
        (dotimes (_ (1- (min columns (- (length clips) (length windows) -1))))
          (setq window (split-window window nil 'right))
          (push window windows))))
    (cl-loop for clip in clips
             for window in (nreverse windows)
             do (with-selected-window window
                  (push (quor-video-mpv-open clip) gui-bench--buffers))))
  (setq gui-bench--buffers (nreverse gui-bench--buffers)))

;;;; Frames on screen and their latency

;; A frame counts as shown when a new image object is on show in a
;; player's buffer at the start of a redisplay, and as drawn once that
;; redisplay is over.  A frame the player replaces before any redisplay
;; never reaches the screen and does not count; nor do timer ticks or
;; calls of the player's frame function.
;;
;; The start: `pre-redisplay-function' runs once per redisplay, before
;; any window is drawn (with the windows about to be considered, which
;; does not matter here: every player buffer on show is looked at).
;; The end: nothing in Lisp runs right after a redisplay, so the start of
;; one that picks up a new image arms a timer dated the epoch.  After a
;; redisplay the command loop checks timers at once (that is also how the
;; player's own timer runs, then a redisplay, then timers again); this
;; one is due and comes before every other timer, so it runs as soon as
;; the drawing is done: images decoded, sent to the X server and
;; flushed.  (Checked with the main thread's schedstat: it was busy for
;; all of that span, so the timer does not wait behind anything.)  This costs
;; one timer run and one redisplay with nothing to do per frame shown.
;;
;; libmpv's frame is taken as ready when the player learns of it, when
;; `quor-video-mpv--native-frame-ready-p' answers t; the wait between
;; libmpv's update callback and that call is not in the figure.  A new
;; image is taken to come from its player's latest such answer not yet
;; drawn.

(defvar gui-bench--shown (make-hash-table :test #'eq)
  "Buffer -> (IMAGE . DATA) last seen on show, to tell a new frame.")

(defvar gui-bench--ready (make-hash-table :test #'eq)
  "Player -> when it last reported a frame not yet drawn.")

(defvar gui-bench--pending nil
  "(BUFFER REDISPLAY-START READY) of each new image in the redisplay running.")

(defvar gui-bench--gc-at-redisplay 0
  "`gc-elapsed' at the start of the redisplay with new images.")

(defvar gui-bench--gc-in-latency 0
  "Drawn frames whose latency holds a garbage collection, while measuring.
A collection that the timer's own call sets off, after the drawing, would
add to the figure; this tells whether that happens.")

(defvar gui-bench--armed nil
  "Non-nil while the timer after a redisplay is set.")

(defvar gui-bench--measuring nil
  "Non-nil while the measured seconds run.")

(defvar gui-bench--frames (make-hash-table :test #'eq)
  "Buffer -> new images drawn while measuring.")

(defvar gui-bench--offered (make-hash-table :test #'eq)
  "Player -> frames it reported while measuring.")

(defvar gui-bench--latencies nil
  "Seconds from a frame's report to the end of its redisplay, while measuring.")

(defvar gui-bench--drawn nil
  "Width of each picture drawn while measuring, a share of its window's width.
Of each image drawn, as the image output draws a smaller picture
while playback falls behind; of each child frame on show at both ends
of the measured seconds, for the window output.")

(defvar gui-bench--to-redisplay nil
  "Seconds from a frame's report to the start of its redisplay, while measuring.")

(defun gui-bench--note-ready (ready-p player)
  "Around READY-P: remember when PLAYER reported a new frame."
  (let ((fresh (funcall ready-p player)))
    (when fresh
      (puthash player (float-time) gui-bench--ready)
      (when gui-bench--measuring
        (puthash player (1+ (gethash player gui-bench--offered 0)) gui-bench--offered)))
    fresh))

(defun gui-bench--before-redisplay (&rest _)
  "Note each player buffer on show whose image is new since the last redisplay."
  (dolist (buffer gui-bench--buffers)
    (when (and (buffer-live-p buffer) (get-buffer-window buffer 'visible))
      (let* ((image (gui-bench--image buffer))
             (data (plist-get (cdr image) :data))
             (last (gethash buffer gui-bench--shown)))
        ;; The data too: a player could reuse one image descriptor with new data.
        (when (and image (not (and (eq image (car last)) (eq data (cdr last)))))
          (puthash buffer (cons image data) gui-bench--shown)
          (let ((player (gui-bench--player buffer)))
            (push (list buffer (float-time) (gethash player gui-bench--ready))
                  gui-bench--pending)
            (remhash player gui-bench--ready))
          (unless gui-bench--armed
            (setq gui-bench--armed t
                  gui-bench--gc-at-redisplay gc-elapsed)
            (let ((timer (timer-create)))
              (timer-set-time timer 0)
              (timer-set-function timer #'gui-bench--after-redisplay)
              (timer-activate timer))))))))

(defun gui-bench--after-redisplay ()
  "Count the images of the redisplay just done as drawn."
  (let ((now (float-time)))
    (setq gui-bench--armed nil)
    (when gui-bench--measuring
      (when (/= gc-elapsed gui-bench--gc-at-redisplay)
        (setq gui-bench--gc-in-latency (+ gui-bench--gc-in-latency (length gui-bench--pending))))
      (pcase-dolist (`(,buffer ,start ,ready) gui-bench--pending)
        (puthash buffer (1+ (gethash buffer gui-bench--frames 0)) gui-bench--frames)
        (let ((data (plist-get (cdr (gui-bench--image buffer)) :data))
              (window (get-buffer-window buffer 'visible)))
          (when (and window (stringp data) (string-match "\\`P6\n\\([0-9]+\\) " data))
            (push (/ (float (string-to-number (match-string 1 data)))
                     (window-body-width window t))
                  gui-bench--drawn)))
        (when ready
          (push (- now ready) gui-bench--latencies)
          (push (- start ready) gui-bench--to-redisplay))))
    (setq gui-bench--pending nil)))

(defun gui-bench--count-frames ()
  "Start noting the frames shown and libmpv's reports, if images show them."
  (when (gui-bench--counting-images-p)
    (advice-add 'quor-video-mpv--native-frame-ready-p :around #'gui-bench--note-ready)
    (add-function :before pre-redisplay-function #'gui-bench--before-redisplay)))

;;;; Measuring

(defun gui-bench--cpu ()
  "CPU seconds of the whole Emacs process and of its main thread, as a cons.
`get-internal-run-time' is getrusage: the user and system time of every
thread, ended ones included, as in /proc/PID/stat but to the
microsecond rather than the hundredth of a second, which the idle cases
need.  The main thread's comes from its schedstat, in nanoseconds."
  (cons (float-time (get-internal-run-time))
        (with-temp-buffer
          (insert-file-contents (format "/proc/self/task/%d/schedstat" (emacs-pid)))
          (/ (string-to-number (buffer-string)) 1e9))))

(defconst gui-bench--counter-names
  '("frame-drop-count" "decoder-frame-drop-count" "estimated-frame-number"
    "vo-delayed-frame-count")
  "libmpv's counters read at both ends of the measured seconds.")

(defun gui-bench--counters (buffer)
  "BUFFER's player's counters, in the order of `gui-bench--counter-names'."
  (mapcar (lambda (name) (or (gui-bench--property buffer name) 0))
          gui-bench--counter-names))

(defun gui-bench--output (buffer)
  "The output the player BUFFER uses, as a string: window or image."
  (if (gui-bench--child-frame buffer) "window" "image"))

(defun gui-bench--counting-images-p ()
  "Non-nil when this case counts the images Emacs draws.
Only a player that shows images has any to count."
  (cl-notany #'gui-bench--child-frame gui-bench--buffers))

(defun gui-bench--note-child-frames ()
  "Note the width of each child frame on show, as a share of its window's.
The window output draws at the child frame's size."
  (dolist (buffer gui-bench--buffers)
    (let ((frame (gui-bench--child-frame buffer))
          (window (get-buffer-window buffer 'visible)))
      (when (and frame window (frame-visible-p frame))
        (push (/ (float (frame-pixel-width frame)) (window-body-width window t))
              gui-bench--drawn)))))

(defvar gui-bench--start nil
  "(TIME CPU COUNTERS GCS) when the measured seconds began.")

(defun gui-bench--begin ()
  "Start the measured seconds."
  (setq gui-bench--start (list (float-time) (gui-bench--cpu)
                               (mapcar #'gui-bench--counters gui-bench--buffers)
                               gcs-done)
        gui-bench--latencies nil
        gui-bench--to-redisplay nil
        gui-bench--drawn nil
        gui-bench--gc-in-latency 0
        gui-bench--measuring t)
  (clrhash gui-bench--frames)
  (clrhash gui-bench--offered)
  (gui-bench--note-child-frames))

(defun gui-bench--ms (seconds)
  "The mean and 95th percentile of SECONDS, in milliseconds, as \"MEAN/P95\"."
  (if (null seconds)
      "-/-"
    (let* ((sorted (vconcat (sort (copy-sequence seconds) #'<)))
           (n (length sorted)))
      (format "%.2f/%.2f"
              (* 1000 (/ (apply #'+ seconds) n))
              (* 1000 (aref sorted (1- (ceiling (* 0.95 n)))))))))

(defun gui-bench--check-output ()
  "Fail unless every player uses the output GUI_BENCH_OUTPUT asks for.
The player falls back to images where libmpv's window cannot start,
which would put the image output's figures under the window's name."
  (let ((wanted (getenv "GUI_BENCH_OUTPUT")))
    (dolist (buffer gui-bench--buffers)
      (let ((used (gui-bench--output buffer)))
        (unless (or (member wanted '(nil "" "auto")) (equal wanted used))
          (gui-bench--fail "asked for the %s output, a player used the %s output"
                           wanted used))))))

(defun gui-bench--end ()
  "End the measured seconds and write the result line."
  (setq gui-bench--measuring nil)
  (gui-bench--note-child-frames)
  (unless (or (equal (getenv "GUI_BENCH_CASE") "hidden") (gui-bench--fitted-p))
    (gui-bench--fail "a player's window changed size while measuring"))
  (gui-bench--check-output)
  (pcase-let* ((`(,time ,cpu ,counters ,gcs) gui-bench--start)
               (seconds (- (float-time) time))
               (now (gui-bench--cpu))
               (per-player
                (lambda (function)
                  (mapconcat (lambda (pair) (format "%s" (funcall function (car pair) (cdr pair))))
                             (cl-mapcar #'cons gui-bench--buffers counters)
                             "/")))
               (delta (lambda (index)
                        (lambda (buffer before)
                          (- (nth index (gui-bench--counters buffer)) (nth index before))))))
    (with-temp-file (getenv "GUI_BENCH_OUT")
      (insert
       (format "output=%s vo=%s seconds=%.3f cpu=%.3f main=%.3f gcs=%d"
               (funcall per-player (lambda (buffer _) (gui-bench--output buffer)))
               (funcall per-player (lambda (buffer _)
                                     (or (gui-bench--property buffer "current-vo" 'string) "-")))
               seconds
               (/ (* 100 (- (car now) (car cpu))) seconds)
               (/ (* 100 (- (cdr now) (cdr cpu))) seconds)
               (- gcs-done gcs))
       (format " shown=%s offered=%s played=%s vo-drops=%s decoder-drops=%s delayed=%s"
               (if (gui-bench--counting-images-p)
                   (funcall per-player (lambda (buffer _) (gethash buffer gui-bench--frames 0)))
                 "-")
               (funcall per-player (lambda (buffer _)
                                     (gethash (gui-bench--player buffer) gui-bench--offered 0)))
               (funcall per-player (funcall delta 2))
               (funcall per-player (funcall delta 0))
               (funcall per-player (funcall delta 1))
               (funcall per-player (funcall delta 3)))
       (format " latency=%s to-redisplay=%s gc-in-latency=%d drawn=%s"
               (gui-bench--ms gui-bench--latencies)
               (gui-bench--ms gui-bench--to-redisplay)
               gui-bench--gc-in-latency
               (if gui-bench--drawn
                   (format "%.0f" (/ (* 100 (apply #'+ gui-bench--drawn))
                                     (length gui-bench--drawn)))
                 "-"))
       (format " window=%s pause=%s eof=%s\n"
               (funcall per-player (lambda (buffer _)
                                     (let ((window (get-buffer-window buffer 'visible)))
                                       (if window (gui-bench--body window) "hidden"))))
               (funcall per-player (lambda (buffer _) (if (gui-bench--property buffer "pause" 'bool) "yes" "no")))
               (funcall per-player (lambda (buffer _) (if (gui-bench--property buffer "eof-reached" 'bool) "yes" "no")))))))
  (kill-emacs 0))

;;;; The cases

(defun gui-bench--pause ()
  "Pause the first player as a user would, with the key SPC in its window."
  (with-selected-window (get-buffer-window (car gui-bench--buffers))
    (call-interactively (key-binding (kbd "SPC")))))

(defun gui-bench--hide ()
  "Show another buffer in the player's window, so no window shows the player."
  (with-selected-window (get-buffer-window (car gui-bench--buffers))
    (switch-to-buffer (get-buffer-create "*gui-bench*"))))

(defun gui-bench--first-player-p (name)
  "Non-nil when the first player's boolean property NAME is true."
  (gui-bench--property (car gui-bench--buffers) name 'bool))

(let ((warm-up (string-to-number (getenv "GUI_BENCH_WARMUP")))
      (measure (string-to-number (getenv "GUI_BENCH_MEASURE")))
      (fit '(until 10 "the windows to take their size" gui-bench--fit)))
  (menu-bar-mode -1)
  (tool-bar-mode -1)
  (scroll-bar-mode -1)
  (blink-cursor-mode -1)
  (modify-all-frames-parameters '((left-fringe . 0) (right-fringe . 0)
                                  (internal-border-width . 0) (undecorated . t)))
  (set-frame-position nil 0 0)
  (setq frame-resize-pixelwise t
        window-resize-pixelwise t
        frame-inhibit-implied-resize t
        quor-video-mpv-module-file (getenv "GUI_BENCH_MODULE")
        quor-video-mpv-options '(("ao" . "null"))
        ;; Every case starts its clip from the beginning.
        quor-video-mpv-resume nil)
  ;; Players side by side must all play, also where opening one pauses
  ;; the others.
  (when (boundp 'quor-video-mpv-pause-others)
    (setq quor-video-mpv-pause-others nil))
  (let ((output (getenv "GUI_BENCH_OUTPUT")))
    (when (and output (> (length output) 0))
      (setq quor-video-mpv-output (intern output))))
  (let ((setup (getenv "GUI_BENCH_SETUP")))
    (when (and setup (> (length setup) 0))
      (eval (car (read-from-string setup)) t)))
  ;; From the command loop, once start-up is over.
  (run-at-time
   0 nil #'gui-bench--run
   (append
    (list (lambda () (gui-bench--open-grid (split-string (getenv "GUI_BENCH_CLIPS")))))
    (pcase (getenv "GUI_BENCH_CASE")
      ("play"
       (list fit #'gui-bench--count-frames warm-up))
      ("paused"
       (list fit warm-up #'gui-bench--pause
             (list 'until 5 "the player to pause"
                   (lambda () (gui-bench--first-player-p "pause")))
             warm-up))
      ("ended"
       (list fit
             (list 'until 60 "the clip's end"
                   (lambda () (gui-bench--first-player-p "eof-reached")))
             warm-up))
      ("hidden"
       (list fit warm-up #'gui-bench--hide
             (list 'until 5 "no window to show the player"
                   (lambda () (not (get-buffer-window (car gui-bench--buffers) t))))
             warm-up))
      (other (list (lambda () (error "No case %s" other)))))
    (list #'gui-bench--begin measure #'gui-bench--end))))

;;; gui.el ends here
