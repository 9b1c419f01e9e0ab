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
(require 'quor-video-mpv-commands)
(require 'quor-video-mpv-notes)

(defun quor-video-mpv-org-follow (path _prefix)
  "Play the file PATH names from the moment it names after its last \"::\".
What the link reaches beyond the file itself, a URL or a playlist's
entries, it reaches once you said yes: see `quor-video-mpv-open-at'."
  ;; The player's mode and keys.
  (require 'quor-video-mpv)
  (let ((moment (quor-video-mpv--link-moment path)))
    (quor-video-mpv-open-at (car moment) (cdr moment) 'link)))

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
