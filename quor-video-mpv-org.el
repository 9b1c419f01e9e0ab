;;; quor-video-mpv-org.el --- Org links to a moment of a video  -*- lexical-binding: t; -*-

;; This file is not part of GNU Emacs.

;;; Commentary:

;; A link of type quor-video names a file or URL and a moment in it:
;;
;;   [[quor-video:/talks/talk.mp4::00:12:34.567][talk.mp4 at 00:12:34]]
;;
;; Following it plays the file from there, in the buffer that plays it
;; already if there is one.  `org-store-link' in a player buffer stores
;; a link to the moment on screen.  quor-video-mpv.el loads this file
;; once Org is loaded; nothing here loads Org.

;;; Code:

(require 'ol)

(declare-function quor-video-mpv-open-at "quor-video-mpv" (file seconds &optional from))
(declare-function quor-video-mpv--link "quor-video-mpv-notes" (&optional position))
(declare-function quor-video-mpv--local-name "quor-video-mpv-core" (name))
(declare-function quor-video-mpv--url-p "quor-video-mpv-core" (name))
(declare-function quor-video-mpv-player "quor-video-mpv-session" (&optional buffer))

(defun quor-video-mpv-org--seconds (timestamp)
  "The seconds TIMESTAMP stands for: HH:MM:SS.mmm, MM:SS or SS, with a fraction."
  (let ((seconds 0))
    (dolist (part (split-string timestamp ":") seconds)
      (setq seconds (+ (* seconds 60) (string-to-number part))))))

(defun quor-video-mpv-org--unescape (path)
  "PATH with its percent escapes decoded, as links to odd file names have them."
  (replace-regexp-in-string "%\\([0-9A-Fa-f]\\{2\\}\\)"
                            (lambda (escape) (string (string-to-number (match-string 1 escape) 16)))
                            path t t))

(defun quor-video-mpv-org--target (path)
  "The file or URL the link PATH names.
A file name is taken relative to the Org file; its percent escapes
are decoded when the name as written names no file.  A name on
another host is refused before anything connects to it."
  (if (or (quor-video-mpv--url-p path)
          (file-exists-p (quor-video-mpv--local-name path)))
      path
    (quor-video-mpv-org--unescape path)))

(defun quor-video-mpv-org-follow (path _prefix)
  "Play the file PATH names from the moment it names after its last \"::\".
What the link reaches beyond the file itself, a URL or a playlist's
entries, it reaches once you said yes: see `quor-video-mpv-open-at'."
  (require 'quor-video-mpv)
  (let* ((moment (string-match "::\\([0-9:.]+\\)\\'" path))
         (seconds (if moment (quor-video-mpv-org--seconds (match-string 1 path)) 0)))
    (quor-video-mpv-open-at (quor-video-mpv-org--target (substring path 0 moment)) seconds 'link)))

(defun quor-video-mpv-org-store ()
  "Store a link to the moment on screen, in a player buffer."
  (when (and (derived-mode-p 'quor-video-mpv-mode) (quor-video-mpv-player))
    (let ((link (quor-video-mpv--link)))
      (org-link-store-props :type "quor-video" :link (car link) :description (cdr link)))))

(org-link-set-parameters "quor-video"
                         :follow #'quor-video-mpv-org-follow
                         :store #'quor-video-mpv-org-store)

(provide 'quor-video-mpv-org)
;;; quor-video-mpv-org.el ends here
