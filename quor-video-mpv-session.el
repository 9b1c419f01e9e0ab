;;; quor-video-mpv-session.el --- What a player buffer knows, and libmpv access  -*- lexical-binding: t; -*-

;; This file is not part of GNU Emacs.

;;; Commentary:

;; A player buffer holds one session: the libmpv player, the output that
;; shows its picture, the playlist, and the item, the part of the state
;; that belongs to the file playing and is made fresh when a file loads.
;; The state (loading, playing, paused, ended, failed) changes only
;; through `quor-video-mpv--set-state'.
;;
;; This file owns the records, the list of live sessions, the calls into
;; the module that read and write a player, and the public accessors
;; with which tests, scripts and users' Lisp read a player buffer.  It
;; decides nothing about playback and draws nothing: the core does the
;; one, the outputs and the header line the other.

;;; Code:

(require 'cl-lib)
(require 'quor-video-mpv-module)

(quor-video-mpv--declare-native)

(defgroup quor-video-mpv nil
  "Watch, review and take notes on video in Emacs buffers, through libmpv."
  :group 'multimedia
  :prefix "quor-video-mpv-")

;;;; The records

(cl-defstruct (quor-video-mpv--item
               (:constructor quor-video-mpv--item-create)
               (:copier nil))
  "What a session knows of the file it plays; made fresh for each file."
  (file nil :documentation "The file or URL.")
  (state nil :documentation "`loading', `playing', `paused', `ended' or `failed'; nil before
the file is asked for.")
  (failure nil :documentation "Why the file failed, in a few words.")
  (picture nil :documentation "The kind of picture: `video', `cover' for cover art, or nil.")
  (tags nil :documentation "The title, artist and album, as an alist of (NAME . TEXT).")
  (video-size nil :documentation "The picture's upright size, (WIDTH . HEIGHT), once known.")
  (fps 30.0 :documentation "The video's frame rate.")
  (framed nil :documentation "Non-nil once libmpv has had a frame: before, it draws black.")
  (position nil :documentation "The position in seconds, as last read.")
  (duration nil :documentation "The duration in seconds, as last read.")
  (hidden-pause nil :documentation "t when paused because no window showed it, `declined'
when resumed by hand while hidden.")
  (awaiting-start t :documentation "Non-nil until libmpv reports starting the file: what it
reports before is about the file before.")
  (ending nil :documentation "(REASON . ERROR) once the file ended before its time, while
libmpv may still go on with a playlist file's next entry.")
  (redirects 0 :documentation "Playlist files opened one after another without a file loading.")
  (silent nil :documentation "Non-nil when the file has sound but libmpv has no output for it."))

(cl-defstruct (quor-video-mpv--session
               (:constructor quor-video-mpv--session-create)
               (:copier nil))
  "What a player buffer knows."
  (buffer nil :documentation "The player buffer.")
  (player nil :documentation "The module's player, nil once destroyed.")
  (output nil :documentation "What shows the picture (see quor-video-mpv-output.el).")
  (playlist nil :documentation "The files and URLs to play, in order.")
  (options nil :documentation "libmpv options of the session's own, after the output's: those
that keep files from someone else from reaching further.")
  (index 0 :documentation "The position in the playlist of the file playing.")
  (direction 1 :documentation "Which way a file that fails is skipped: 1 or -1.")
  (pause-others nil :documentation "Non-nil until the first file plays, then the others pause.")
  (repeat nil :documentation "nil, `all' to play the first file after the last, or `one' to
play the file again (libmpv's loop-file does).")
  (item nil :documentation "The file playing: a `quor-video-mpv--item'.")
  (speed 1.0 :documentation "The speed, as last read.")
  (volume 100.0 :documentation "The volume, as last read.")
  (mute nil :documentation "Non-nil when muted, as last read.")
  (zoom 0.0 :documentation "libmpv's video-zoom, a power of two, as last read.")
  (loop-a nil :documentation "Where the loop of a passage starts, in seconds, as last read.")
  (loop-b nil :documentation "Where the loop of a passage ends, in seconds, as last read.")
  (loads 0 :documentation "How many files were asked for: a batch of events taken before
the latest request is not about the file playing now.")
  (stale-events nil :documentation "Events of the file before, taken off libmpv's queue when
a file loads: they only go to `quor-video-mpv-event-functions'.")
  (notice nil :documentation "A note for the header line: (TEXT . UNTIL).")
  (answers nil :documentation "What the loop's reads of the file playing last answered, as an
alist of ((NAME . TYPE) . VALUE): the answer again while libmpv is busy.")
  (status-time 0 :documentation "When the header line was last brought up to date.")
  (eager-until 0 :documentation "Until when the player is looked at often: just after a command."))

(defvar-local quor-video-mpv--session nil
  "The session of a player buffer.")

(defvar quor-video-mpv--sessions nil
  "The sessions whose player is live.")

(defun quor-video-mpv--state (session)
  "The state of SESSION's file."
  (quor-video-mpv--item-state (quor-video-mpv--session-item session)))

(defcustom quor-video-mpv-state-change-functions nil
  "Functions called when a player's state changes.
Each is called in the player's buffer with two arguments, the state
before and the state after: `loading', `playing', `paused', `ended'
or `failed', and nil before a file; a new file goes from nil to
`loading'.  A function that signals an error is reported once."
  :type 'hook
  :group 'quor-video-mpv)

(defvar quor-video-mpv--reported nil
  "Errors already reported from hooks and the loop, so that each is said once.")

(defun quor-video-mpv--report-once (key format &rest args)
  "Say FORMAT with ARGS, unless something was said for KEY already."
  (unless (member key quor-video-mpv--reported)
    (push key quor-video-mpv--reported)
    (apply #'message format args)))

(defun quor-video-mpv--run-hook (hook &rest args)
  "Call the functions of HOOK with ARGS, each protected from the others.
A function that signals is reported once; the others still run."
  (run-hook-wrapped
   hook
   (lambda (function)
     (condition-case err
         (apply function args)
       (error (quor-video-mpv--report-once
               (cons function (car err))
               "Error in %s (%s): %s" hook function (error-message-string err))))
     ;; Go on with the next function.
     nil)))

(defun quor-video-mpv--set-state (session state &optional failure)
  "Put SESSION's file in STATE; for `failed', FAILURE is the reason."
  (let* ((item (quor-video-mpv--session-item session))
         (before (quor-video-mpv--item-state item)))
    (setf (quor-video-mpv--item-state item) state
          (quor-video-mpv--item-failure item) (and (eq state 'failed) failure))
    (unless (eq before state)
      (with-current-buffer (quor-video-mpv--session-buffer session)
        (quor-video-mpv--run-hook 'quor-video-mpv-state-change-functions before state)))))

(defun quor-video-mpv--live-p (session)
  "Non-nil when SESSION's player is live and its buffer too."
  (and session
       (buffer-live-p (quor-video-mpv--session-buffer session))
       (memq session quor-video-mpv--sessions)))

(defun quor-video-mpv--buffer-session (buffer)
  "The session of BUFFER, a buffer or nil for the current one, or nil."
  (let ((buffer (or buffer (current-buffer))))
    (and (buffer-live-p buffer)
         (buffer-local-value 'quor-video-mpv--session buffer))))

;;;; libmpv

(defvar quor-video-mpv--patience nil
  "Seconds a read of a player waits for libmpv, or nil to wait as long as it takes.
libmpv answers reads only between its own tasks, and one of them,
such as drawing subtitles, can take seconds: the loop binds this for
its looks at where playback is, and a read libmpv does not answer in
time answers what it answered last for the same file, or nil.")

(defun quor-video-mpv--get (session name &optional type)
  "SESSION's player property NAME as TYPE (string, bool, int or float), or nil.
Within `quor-video-mpv--patience', or what it last was."
  (let ((player (quor-video-mpv--session-player session)))
    (cond ((not player) nil)
          ((not quor-video-mpv--patience)
           (quor-video-mpv--native-get-property player name type))
          (t
           (let ((key (cons name type))
                 (answer (quor-video-mpv--native-get-property
                          player name (cons (or type 'node) quor-video-mpv--patience))))
             (if (eq answer 'busy)
                 (cdr (assoc key (quor-video-mpv--session-answers session)))
               (setf (alist-get key (quor-video-mpv--session-answers session) nil nil #'equal)
                     answer)))))))

(defun quor-video-mpv--set (session name value)
  "Set SESSION's player property NAME to VALUE; non-nil when it took."
  (let ((player (quor-video-mpv--session-player session)))
    (and player (eq t (quor-video-mpv--native-set-property player name value)))))

(defun quor-video-mpv--send (session args)
  "Send the command ARGS, strings, to SESSION's player.
Return 0, or (CODE . MESSAGE) when libmpv refuses."
  (let ((player (quor-video-mpv--session-player session)))
    (if player
        (quor-video-mpv--native-command player args)
      '(-3 . "the player has stopped"))))

;;;; For callers

(defun quor-video-mpv--item-of (buffer)
  "The item of BUFFER's session, or nil."
  (let ((session (quor-video-mpv--buffer-session buffer)))
    (and session (quor-video-mpv--session-item session))))

(defun quor-video-mpv-state (&optional buffer)
  "The state of the player in BUFFER, or the current buffer.
One of `loading', `playing', `paused', `ended' and `failed'; nil when
BUFFER plays nothing."
  (let ((item (quor-video-mpv--item-of buffer)))
    (and item (quor-video-mpv--item-state item))))

(defun quor-video-mpv-failure (&optional buffer)
  "Why the file of BUFFER, or the current buffer, failed, in a few words."
  (let ((item (quor-video-mpv--item-of buffer)))
    (and item (quor-video-mpv--item-failure item))))

(defun quor-video-mpv-file (&optional buffer)
  "The file or URL that BUFFER, or the current buffer, plays."
  (let ((item (quor-video-mpv--item-of buffer)))
    (and item (quor-video-mpv--item-file item))))

(defun quor-video-mpv-position (&optional buffer)
  "The position in seconds of BUFFER's player, or the current buffer's.
It is what the player read last, a fraction of a second ago while it
plays."
  (let ((item (quor-video-mpv--item-of buffer)))
    (and item (quor-video-mpv--item-position item))))

(defun quor-video-mpv-duration (&optional buffer)
  "The duration in seconds of BUFFER's file, or the current buffer's."
  (let ((item (quor-video-mpv--item-of buffer)))
    (and item (quor-video-mpv--item-duration item))))

(defun quor-video-mpv-picture (&optional buffer)
  "The kind of picture of BUFFER's file, or the current buffer's.
`video', `cover' for a song's cover art, or nil for sound alone."
  (let ((item (quor-video-mpv--item-of buffer)))
    (and item (quor-video-mpv--item-picture item))))

(defun quor-video-mpv-video-size (&optional buffer)
  "The upright size of BUFFER's video, (WIDTH . HEIGHT), once known."
  (let ((item (quor-video-mpv--item-of buffer)))
    (and item (quor-video-mpv--item-video-size item))))

(defun quor-video-mpv-tags (&optional buffer)
  "The title, artist and album of BUFFER's file, as an alist."
  (let ((item (quor-video-mpv--item-of buffer)))
    (and item (quor-video-mpv--item-tags item))))

(defun quor-video-mpv-player (&optional buffer)
  "The module's player of BUFFER, or the current buffer, while it is live.
Use it with the native functions, `quor-video-mpv--native-get-property'
and the like."
  (let ((session (quor-video-mpv--buffer-session buffer)))
    (and session (quor-video-mpv--session-player session))))

(provide 'quor-video-mpv-session)
;;; quor-video-mpv-session.el ends here
