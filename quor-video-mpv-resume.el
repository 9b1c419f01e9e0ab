;;; quor-video-mpv-resume.el --- Where each file was left  -*- lexical-binding: t; -*-

;; This file is not part of GNU Emacs.

;;; Commentary:

;; Keeps where each file was left, in `quor-video-mpv-resume-file', so
;; that reopening a file starts there.  It never asks libmpv anything:
;; it also runs from `kill-emacs-hook', which a SIGTERM can run inside
;; a signal handler.

;;; Code:

(require 'cl-lib)

(defcustom quor-video-mpv-resume t
  "Non-nil means reopening a file starts where it was left.
Positions live in `quor-video-mpv-resume-file'; a file played to its
end starts from the beginning again."
  :type 'boolean
  :group 'quor-video-mpv)

(defcustom quor-video-mpv-resume-file
  (locate-user-emacs-file "quor-video-mpv-positions.eld")
  "The file that keeps where each file was left."
  :type 'file
  :group 'quor-video-mpv)

(defvar quor-video-mpv--positions 'unread
  "Where files were left: an alist of (FILE . SECONDS), once read.")

(defun quor-video-mpv--positions ()
  "The alist of (FILE . SECONDS) of where files were left."
  (when (eq quor-video-mpv--positions 'unread)
    (setq quor-video-mpv--positions
          (and (file-readable-p quor-video-mpv-resume-file)
               (with-temp-buffer
                 (let ((coding-system-for-read 'utf-8-emacs))
                   (insert-file-contents quor-video-mpv-resume-file))
                 (ignore-errors (read (current-buffer)))))))
  quor-video-mpv--positions)

(defun quor-video-mpv--resume-position (file)
  "Where FILE was left, in seconds, or nil."
  (and quor-video-mpv-resume file
       (cdr (assoc file (quor-video-mpv--positions)))))

(defun quor-video-mpv--forget-position (file)
  "Forget where FILE was left: it was played to its end."
  (when (assoc file (quor-video-mpv--positions))
    (setq quor-video-mpv--positions
          (cl-remove file quor-video-mpv--positions :key #'car :test #'equal))))

(defun quor-video-mpv--note-position (file seconds)
  "Note that FILE was left at SECONDS, or forget it that near its start."
  (when quor-video-mpv-resume
    (let ((others (cl-remove file (quor-video-mpv--positions) :key #'car :test #'equal)))
      (setq quor-video-mpv--positions
            (if (> seconds 5)
                ;; The most recent first, and not without end.
                (cons (cons file seconds) (cl-subseq others 0 (min 999 (length others))))
              others)))))

(defun quor-video-mpv--save-positions ()
  "Write where files were left."
  (when (and quor-video-mpv-resume (listp quor-video-mpv--positions))
    (ignore-errors
      (make-directory (file-name-directory quor-video-mpv-resume-file) t)
      (let ((coding-system-for-write 'utf-8-emacs)
            (print-length nil)
            (print-level nil))
        (with-temp-file quor-video-mpv-resume-file
          (insert ";; Where quor-video-mpv left each file, in seconds.\n")
          (prin1 quor-video-mpv--positions (current-buffer))
          (insert "\n"))))))

(provide 'quor-video-mpv-resume)
;;; quor-video-mpv-resume.el ends here
