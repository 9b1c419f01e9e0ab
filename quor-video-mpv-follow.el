;;; quor-video-mpv-follow.el --- Following a moment from the notes, which stay where they are  -*- lexical-binding: t; -*-

;; This file is not part of GNU Emacs.

;;; Commentary:

;; A note-taker writes in one window and watches in another.  Following
;; a link, a bookmark or a line of a transcript shows the video, in the
;; window that shows it already or in another one, and leaves the
;; cursor in the notes, so that the next key goes on with the notes;
;; the video plays from the moment, paused or not.  The transcript and
;; the playlist open below the video, or at the bottom of the frame,
;; never over the buffer being written in.
;;
;; For transcribing, a short rewind hears the last words again (the
;; command is with the others, in quor-video-mpv-commands.el, which
;; uses this file), and a video can go back a few seconds each time it
;; resumes.

;;; Code:

(require 'quor-video-mpv-core)

(defcustom quor-video-mpv-follow-selects-video nil
  "Non-nil means following a link or a bookmark selects the video's window.
By default the cursor stays in the notes it was followed from."
  :type 'boolean
  :group 'quor-video-mpv)

(defcustom quor-video-mpv-follow-plays t
  "Non-nil means a followed moment plays, even when the video was paused.
This holds for links, bookmarks and lines of a transcript.  nil
keeps a paused video paused at the moment, as when transcribing."
  :type 'boolean
  :group 'quor-video-mpv)

(defcustom quor-video-mpv-rewind-seconds 3
  "Seconds `quor-video-mpv-rewind' goes back, to hear the last words again."
  :type 'number
  :group 'quor-video-mpv)

(defcustom quor-video-mpv-resume-rewind 0
  "Seconds a paused video goes back when it resumes; 0 for none.
Two or three help a typist catch the words said while pausing."
  :type 'number
  :group 'quor-video-mpv)

;;;; Where the video and its companions show

(defun quor-video-mpv--show-video (buffer)
  "Show the player BUFFER where it is on screen, else in another window.
Return its window.  The selected window stays selected unless
`quor-video-mpv-follow-selects-video' says otherwise."
  (let ((window (or (get-buffer-window buffer 'visible)
                    (display-buffer buffer '((display-buffer-use-some-window
                                              display-buffer-pop-up-window)
                                             (inhibit-same-window . t))))))
    (when (and window quor-video-mpv-follow-selects-video)
      (unless (eq (window-frame window) (selected-frame))
        (select-frame-set-input-focus (window-frame window)))
      (select-window window))
    window))

(defun quor-video-mpv--display-below (buffer alist)
  "Show BUFFER in a window split off below ALIST's `window', if it can be split.
A `display-buffer' action: unlike `display-buffer-in-direction', it
never falls back on the window below, which may be the notes."
  (let* ((above (cdr (assq 'window alist)))
         (window (and (window-live-p above)
                      (ignore-errors
                        (split-window above (- (max window-min-height
                                                    (/ (window-total-height above) 3)))
                                      'below)))))
    (and window (window--display-buffer buffer window 'window alist))))

(defun quor-video-mpv--show-aside (buffer player)
  "Show BUFFER, a companion of the player buffer PLAYER, beside its video.
Where BUFFER shows already, else below the video's window, else at
the bottom of the frame: never in place of another buffer.  Select
it when the video's window is selected, as it was asked for there.
Return its window."
  (let ((window (display-buffer
                 buffer
                 `((display-buffer-reuse-window
                    quor-video-mpv--display-below
                    display-buffer-in-side-window)
                   (window . ,(get-buffer-window player))
                   (side . bottom)
                   (window-height . 0.3)))))
    (when (and window (eq (window-buffer) player))
      (select-window window))
    window))

;;;; Playing from a moment

(defun quor-video-mpv--resume-followed (session)
  "Resume SESSION's video, a moment of which was just followed.
Only as `quor-video-mpv-follow-plays' says."
  (when (and quor-video-mpv-follow-plays
             (quor-video-mpv--get session "pause" 'bool))
    (quor-video-mpv--set session "pause" nil)
    (quor-video-mpv--update-status session)))

;;;; Transcribing

(defun quor-video-mpv--rewind-on-resume (session)
  "Go back `quor-video-mpv-resume-rewind' seconds if SESSION's video is paused.
For a resume to say the last words again."
  (when (and (> quor-video-mpv-resume-rewind 0)
             (quor-video-mpv--get session "pause" 'bool))
    (quor-video-mpv--send session (list "seek" (number-to-string (- quor-video-mpv-resume-rewind))
                                        "relative+exact"))))

(provide 'quor-video-mpv-follow)
;;; quor-video-mpv-follow.el ends here
