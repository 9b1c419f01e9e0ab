;;; install-play.el --- Play a clip with the package as a user installed it  -*- lexical-binding: t; -*-

;;; Commentary:

;; emacs --batch -l install-play.el CLIP [ANSWER]
;;
;; The last step of each way of installing: activates the installed
;; packages as Emacs does at startup (batch Emacs does not), loads the
;; player as `M-x quor-video-mpv-open' would, then opens CLIP in a
;; fixed area standing in for the window batch Emacs cannot show.
;; Loading the module asks as it asks a person: ANSWER, `yes' or `no',
;; answers the questions; without ANSWER, none may be asked.  Prints
;; one fact a line: each question, the state reached, whether a frame
;; showed, the module file mapped into Emacs, what M-x
;; quor-video-mpv-version says; or the error that stopped it.  Exits with 0 once the clip plays and shows a frame, else with 1.
;; It stands alone: it also runs where only the installed package is.

;;; Code:

(require 'cl-lib)
(require 'package)

(defvar quor-video-mpv-window-size-function)
(defvar quor-video-mpv-options)

(defun install-play-module ()
  "The quor-video-mpv module file mapped into this Emacs, or nil."
  (with-temp-buffer
    ;; insert-file-contents stops at 16 KiB on files that report no size.
    (call-process "cat" nil t nil (format "/proc/%d/maps" (emacs-pid)))
    (goto-char (point-min))
    (and (re-search-forward " \\(/[^ \n]*/quor-video-mpv\\.so\\)$" nil t)
         (match-string 1))))

(defun install-play-answering (answer function)
  "Call FUNCTION as though a person ANSWER-ed every question.
ANSWER is `yes', `no' or nil; nil fails on any question."
  (cl-letf (((symbol-function 'y-or-n-p)
             (lambda (prompt)
               (message "question: %s" prompt)
               (unless answer
                 (error "No question may be asked"))
               (eq answer 'yes))))
    (let ((noninteractive nil))
      (funcall function))))

(defun install-play (clip answer)
  "Open CLIP, answering questions ANSWER; return non-nil once it plays."
  (package-activate-all)
  (setq quor-video-mpv-window-size-function (lambda (_window) '(320 . 180))
        quor-video-mpv-options '(("ao" . "null")))
  ;; Batch Emacs draws frames only while it is batch Emacs: the
  ;; questions are asked apart, as opening the clip would ask them.
  (require 'quor-video-mpv)
  (install-play-answering answer #'quor-video-mpv-module-load)
  (let* ((buffer (quor-video-mpv-open clip))
         (deadline (+ (float-time) 30))
         state image)
    (while (and (not (and (eq state 'playing) image))
                (< (float-time) deadline))
      (sleep-for 0.05)
      (setq state (quor-video-mpv-state buffer)
            image (quor-video-mpv-image buffer)))
    (message "state: %s" state)
    (message "frame: %s" (if image "yes" "no"))
    (message "module: %s" (install-play-module))
    (message "version: %s" (let ((inhibit-message t)) (quor-video-mpv-version)))
    (and (eq state 'playing) image)))

(let ((clip (pop command-line-args-left))
      (answer (and command-line-args-left (intern (pop command-line-args-left)))))
  (setq command-line-args-left nil)
  (unless clip
    (error "Usage: emacs --batch -l install-play.el CLIP [yes|no]"))
  (kill-emacs
   (condition-case err
       (if (install-play (expand-file-name clip) answer) 0 1)
     (error (message "error: %s" (error-message-string err))
            1))))

;;; install-play.el ends here
