;;; quor-video-mpv-output.el --- What the core asks of the thing that shows the picture  -*- lexical-binding: t; -*-

;; This file is not part of GNU Emacs.

;;; Commentary:

;; The core (quor-video-mpv-core.el) plays files, follows libmpv's
;; events and keeps the header line; an output puts the picture on the
;; screen.  The core reaches an output only through the generic
;; functions below, each given the output and the session.
;;
;; An output is a `cl-defstruct' that includes `quor-video-mpv-output',
;; with methods for the generics it needs; the defaults below do
;; nothing.  It lives in a file of its own, which nothing but the core's
;; choice of output reaches into.  To add one:
;;
;;   1. define its struct and methods in quor-video-mpv-NAME.el,
;;      requiring this file;
;;   2. make the core create it for a new session
;;      (`quor-video-mpv--make-output' in quor-video-mpv-core.el).
;;
;; The image output (quor-video-mpv-image.el) renders each frame through
;; the module and shows it as an image in the buffer.
;;
;; This file holds the protocol and the geometry every output shares:
;; no state, no drawing.

;;; Code:

(require 'cl-lib)
(require 'quor-video-mpv-session)

(cl-defstruct (quor-video-mpv-output (:constructor nil) (:copier nil))
  "What shows a session's picture.")

(cl-defgeneric quor-video-mpv-output-usable-p (output)
  "Non-nil when OUTPUT can show video in this Emacs."
  (ignore output)
  t)

(cl-defgeneric quor-video-mpv-output-options (output)
  "The libmpv options, as (NAME . VALUE) strings, OUTPUT needs in a new player.
They come before the user's `quor-video-mpv-options'."
  (ignore output)
  nil)

(cl-defgeneric quor-video-mpv-output-start (output session)
  "Set up OUTPUT for SESSION, whose player was just made."
  (ignore output session))

(cl-defgeneric quor-video-mpv-output-reset (output session)
  "Make OUTPUT forget what it drew of SESSION: a new file comes.
The buffer's first character is the output's, to show the picture
on; the core writes only after it."
  (ignore output session))

(cl-defgeneric quor-video-mpv-output-show (output session window)
  "Make OUTPUT show SESSION's picture in WINDOW, if there is something new.
The core calls it at each look at a player whose picture a window
shows, and once WINDOW's size or place changed."
  (ignore output session window))

(cl-defgeneric quor-video-mpv-output-hide (output session)
  "Make OUTPUT stop drawing SESSION's picture, out of sight now."
  (ignore output session))

(cl-defgeneric quor-video-mpv-output-interval (output session)
  "Return how often OUTPUT needs `quor-video-mpv-output-show' for SESSION.
That is, the seconds between two calls while the picture is on show,
whatever the state; nil leaves the pace to the core: the header
line's while playing, seldom otherwise."
  (ignore output session)
  nil)

(cl-defgeneric quor-video-mpv-output-note (output session)
  "Return a few words for the header on how OUTPUT draws SESSION, or nil."
  (ignore output session)
  nil)

(cl-defgeneric quor-video-mpv-output-still (output session)
  "Return the frame of SESSION on show in OUTPUT, as TIFF at the video's size.
nil when OUTPUT cannot render it: the core then renders the same
moment of the file in a player of its own.  Signal a `user-error'
when there is no frame yet."
  (ignore output session)
  nil)

(cl-defgeneric quor-video-mpv-output-image (output session)
  "The image OUTPUT has on show for SESSION, or nil."
  (ignore output session)
  nil)

(cl-defgeneric quor-video-mpv-output-refresh (output session)
  "Make OUTPUT draw SESSION's picture again: how libmpv frames it changed.
libmpv reports no new frame for that while paused."
  (ignore output session))

(cl-defgeneric quor-video-mpv-output-stop (output session)
  "Tear OUTPUT down: SESSION's player is being destroyed."
  (ignore output session))

;;;; Where the picture goes

(defun quor-video-mpv-window-pixel-size (window)
  "The size in pixels of WINDOW's text area, as (WIDTH . HEIGHT)."
  (cons (window-body-width window t) (window-body-height window t)))

(defvar quor-video-mpv-window-size-function #'quor-video-mpv-window-pixel-size
  "Function of a window that returns (WIDTH . HEIGHT), the pixels to fill.
The video keeps its aspect ratio within that area.")

(defun quor-video-mpv--picture-area (session window)
  "The area of WINDOW that SESSION's picture may fill: all of it for a video.
Cover art leaves room for the tags under it."
  (let ((area (funcall quor-video-mpv-window-size-function window)))
    (if (eq (quor-video-mpv--item-picture (quor-video-mpv--session-item session)) 'cover)
        (cons (car area) (max 1 (- (cdr area) (* 5 (frame-char-height (window-frame window))))))
      area)))

(defun quor-video-mpv--fit (session area)
  "The largest size within AREA, (WIDTH . HEIGHT), with SESSION's picture's shape.
Return nil while the picture's size is unknown."
  (let ((video (quor-video-mpv--item-video-size (quor-video-mpv--session-item session))))
    (when (and video area)
      (let ((scale (min (/ (float (car area)) (car video))
                        (/ (float (cdr area)) (cdr video)))))
        (cons (max 1 (min 8192 (round (* scale (car video)))))
              (max 1 (min 8192 (round (* scale (cdr video))))))))))

(provide 'quor-video-mpv-output)
;;; quor-video-mpv-output.el ends here
