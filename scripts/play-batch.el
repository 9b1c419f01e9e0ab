;;; play-batch.el --- Play a video in batch Emacs, keeping a few frames  -*- lexical-binding: t; -*-

;;; Commentary:

;; emacs -Q --batch -L REPO -l REPO/scripts/play-batch.el FILE OUT-DIR
;;
;; Plays FILE through the player's own frame loop, with a fixed area
;; standing in for the window batch Emacs cannot show.  Prints the
;; events and the header line as it goes, keeps one frame a second (at
;; most `play-batch-frames') in OUT-DIR as PPM images, and names them at
;; the end.  Stops at the end of the file or after `play-batch-seconds';
;; when the file cannot be played, says why at once and exits with 1.

;;; Code:

(require 'quor-video-mpv)

(defvar play-batch-size '(640 . 360)
  "The area frames fill, in pixels.")

(defvar play-batch-frames 4
  "How many frames to keep.")

(defvar play-batch-seconds 30
  "The longest time to play.")

(defun play-batch-keep-frame (out number)
  "Write the frame on show to OUT as image NUMBER; return its file name."
  (let ((file (expand-file-name (format "frame-%d.ppm" number) out))
        (coding-system-for-write 'binary))
    (write-region (image-property (quor-video-mpv-image) :data) nil file nil 'silent)
    file))

(defun play-batch (file out)
  "Play FILE, keeping frames in OUT; return the files written, or a failure.
A failure is (failed REASON)."
  (let ((quor-video-mpv-window-size-function (lambda (_window) play-batch-size))
        (quor-video-mpv-event-functions
         (list (lambda (event) (message "event: %S" event))))
        (deadline (+ (float-time) play-batch-seconds))
        (buffer (quor-video-mpv-open file))
        (second -1)
        kept)
    (make-directory out t)
    (with-current-buffer buffer
      (while (and (not (memq (quor-video-mpv-state) '(ended failed)))
                  (< (float-time) deadline))
        ;; The player's timer runs while Emacs sleeps.
        (sleep-for 0.05)
        (let ((now (floor (or (quor-video-mpv-position) -1))))
          (when (and (>= now 0) (/= now second))
            (setq second now)
            (message "%s" (quor-video-mpv-header-text))
            (when (and (quor-video-mpv-image) (< (length kept) play-batch-frames))
              (push (play-batch-keep-frame out (1+ (length kept))) kept)))))
      (message "%s" (quor-video-mpv-header-text))
      (prog1 (if (eq (quor-video-mpv-state) 'failed)
                 (list 'failed (quor-video-mpv-failure))
               (nreverse kept))
        (kill-buffer buffer)))))

(let ((file (pop command-line-args-left))
      (out (or (pop command-line-args-left) "frames")))
  (setq command-line-args-left nil)
  (unless file
    (error "Usage: emacs --batch -l play-batch.el FILE [OUT-DIR]"))
  (let ((kept (play-batch file (expand-file-name out))))
    (if (eq (car kept) 'failed)
        (progn (message "Cannot play %s: %s" file (cadr kept))
               (kill-emacs 1))
      (message "Frames kept: %d" (length kept))
      (dolist (name kept)
        (message "  %s" name))
      (kill-emacs (if kept 0 1)))))

;;; play-batch.el ends here
