;;; quor-video-mpv.el --- Watch, review and take notes on video, through libmpv  -*- lexical-binding: t; -*-

;; Version: 0.2.0
;; Package-Requires: ((emacs "28.1"))
;; Keywords: multimedia

;; This file is not part of GNU Emacs.

;;; Commentary:

;; `quor-video-mpv-open' plays a video or sound file, a directory of
;; them, or a URL, in a buffer of its own, with sound, drawn at the size
;; of the window that shows it.  Playback runs in libmpv's threads;
;; Emacs only fetches finished frames.  In Dired,
;; `quor-video-mpv-dired-play' plays the marked files.
;;
;; The header line says what is true: Loading, Playing, Paused, Ended,
;; or Failed with the reason, then the position and duration over a
;; progress bar (click it to seek), the place in the playlist and the
;; file's name (title and artist for music).  A click on the picture
;; pauses or resumes; the wheel seeks 5 seconds.
;;
;; Opening a video pauses the others.  A video whose buffer no window
;; shows pauses, and goes on when it is shown again.  Reopening a file
;; starts where it was left.
;;
;; Keys in a player buffer:
;;
;;   SPC          pause or resume; at the end, play again
;;   left, right  seek 5 seconds back or forward
;;   down, up     seek 60 seconds back or forward
;;   [ ]          slower, faster
;;   9 0          quieter, louder
;;   m            mute or unmute
;;   , .          one frame back, one frame forward
;;   j a          next subtitle track, next audio track
;;   p n          previous, next chapter
;;   P N          previous, next file
;;   f            fullscreen: the video alone in the frame, and back
;;   s            save the frame on screen (PPM, or TIFF for .tif/.tiff)
;;   w            copy the position as a timestamp
;;   q            quit
;;
;; The commands also work from any other buffer, on the player used
;; last.  `quor-video-mpv-command-map' holds the ones notes need, for
;; a key of your own:
;;
;;   (global-set-key (kbd "C-c v") 'quor-video-mpv-command-map)
;;
;; In Org, `quor-video-mpv-insert-timestamp' inserts a link such as
;; [[quor-video:/talks/talk.mp4::00:12:34.567][talk.mp4 at 00:12:34]],
;; which plays the video from there when followed; `org-store-link' in
;; a player buffer stores one.
;;
;; The frames come from a dynamic module, quor-video-mpv.so, built next
;; to this file; when it is missing, the first use offers to compile it
;; (see quor-video-mpv-module.el).  The module loads libmpv (Debian
;; package libmpv2) when first needed.

;;; Code:

(require 'cl-lib)
(require 'subr-x)
(require 'face-remap)
(require 'quor-video-mpv-module)
(require 'quor-video-mpv-resume)

(declare-function quor-video-mpv--native-available-p "ext:quor-video-mpv" (&optional library))
(declare-function quor-video-mpv--native-version "ext:quor-video-mpv" ())
(declare-function quor-video-mpv--native-create "ext:quor-video-mpv" (&optional options))
(declare-function quor-video-mpv--native-destroy "ext:quor-video-mpv" (player))
(declare-function quor-video-mpv--native-command "ext:quor-video-mpv" (player args))
(declare-function quor-video-mpv--native-set-property "ext:quor-video-mpv" (player name value))
(declare-function quor-video-mpv--native-get-property "ext:quor-video-mpv" (player name &optional type))
(declare-function quor-video-mpv--native-poll-events "ext:quor-video-mpv" (player))
(declare-function quor-video-mpv--native-frame-ready-p "ext:quor-video-mpv" (player))
(declare-function quor-video-mpv--native-render-ppm "ext:quor-video-mpv" (player width height))
(declare-function quor-video-mpv--native-render-tiff "ext:quor-video-mpv" (player width height))
(declare-function quor-video-mpv--native-render-raw "ext:quor-video-mpv" (player width height mode))
(declare-function quor-video-mpv--native-render-canvas "ext:quor-video-mpv" (a b c d))
(declare-function dired-get-marked-files "dired")
(declare-function org-link-make-string "ol" (link &optional description))

(defgroup quor-video-mpv nil
  "Watch, review and take notes on video in Emacs buffers, through libmpv."
  :group 'multimedia
  :prefix "quor-video-mpv-")

;;;; Options

(defcustom quor-video-mpv-pause-others t
  "Non-nil means opening a file pauses the other players."
  :type 'boolean)

(defcustom quor-video-mpv-pause-when-hidden t
  "Non-nil means a video pauses while no window shows its buffer.
It goes on when the buffer is shown again, unless it was paused by
hand meanwhile.  Sound without a picture keeps playing."
  :type 'boolean)

(defcustom quor-video-mpv-save-directory nil
  "Where `quor-video-mpv-save-frame' proposes to save frames.
nil means the video's own directory, or `default-directory' for a URL."
  :type '(choice (const :tag "Next to the video" nil) directory))

(defcustom quor-video-mpv-media-extensions
  '("mp4" "m4v" "mkv" "webm" "mov" "avi" "ogv" "mpg" "mpeg" "ts" "wmv" "flv"
    "mp3" "m4a" "aac" "flac" "ogg" "oga" "opus" "wav" "wma")
  "File name extensions of the files a directory's playlist takes."
  :type '(repeat string))

(defcustom quor-video-mpv-adaptive-size t
  "Non-nil means draw a smaller picture while playback falls behind.
The picture shrinks step by step, down to 40%, rather than frames
being dropped, and grows back once playback keeps up; the header line
says so meanwhile.  nil always draws it at full size."
  :type 'boolean)

(defcustom quor-video-mpv-status-interval 0.25
  "Seconds between two updates of the header line."
  :type 'number)

(defcustom quor-video-mpv-options nil
  "Extra libmpv options for new players, as (NAME . VALUE) strings.
For example, ((\"ao\" . \"null\") (\"loop-file\" . \"inf\")) plays
silently and forever."
  :type '(alist :key-type string :value-type string))

(defcustom quor-video-mpv-library-file nil
  "The libmpv library to load, or nil to find it.
When nil, use the environment variable QUOR_VIDEO_MPV_LIBRARY, then
the library's usual names."
  :type '(choice (const :tag "Find it" nil) file))

(defcustom quor-video-mpv-gc-cons-threshold (* 64 1024 1024)
  "Value for `gc-cons-threshold' while a player is live, or nil.
Every frame is a string of several megabytes, so a small threshold
collects garbage at almost every frame.  The previous value comes
back when the last player stops.  nil leaves it alone."
  :type '(choice (const :tag "Leave it alone" nil) integer))

(defcustom quor-video-mpv-event-functions nil
  "Functions called with each event a player reports.
Each is called in the player's buffer with one argument, a plist
such as (:event file-loaded) or (:event end-file :reason eof :error nil)."
  :type 'hook)

(defvar quor-video-mpv-window-size-function #'quor-video-mpv-window-pixel-size
  "Function of a window that returns (WIDTH . HEIGHT), the pixels to fill.
The video keeps its aspect ratio within that area.")

;;;; State

(defvar quor-video-mpv--buffers nil
  "Buffers whose player is live.")

(defvar quor-video-mpv--timer nil
  "The timer that drives every player, while one is live.")

(defvar quor-video-mpv--saved-gc nil
  "(PREVIOUS . OURS): `gc-cons-threshold' before and during playback.")

(defvar quor-video-mpv--fullscreen nil
  "(FRAME CONFIGURATION FULLSCREEN BUFFER COOKIE) while a video fills FRAME.
COOKIE undoes the black background of BUFFER.")

(defvar-local quor-video-mpv--player nil
  "The player this buffer owns.")

(defvar-local quor-video-mpv--playlist nil
  "The files and URLs this buffer plays, in order.")

(defvar-local quor-video-mpv--index 0
  "The position in `quor-video-mpv--playlist' of the file playing.")

(defvar-local quor-video-mpv--file nil
  "The file or URL playing.")

(defvar-local quor-video-mpv--state nil
  "What the player does: `loading', `playing', `paused', `ended' or `failed'.")

(defvar-local quor-video-mpv--failure nil
  "Why the file failed, in libmpv's words.")

(defvar-local quor-video-mpv--picture nil
  "Non-nil when the file has a picture: `video', or `cover' for cover art.")

(defvar-local quor-video-mpv--tags nil
  "The file's tags that the buffer shows: an alist of (NAME . TEXT).")

(defvar-local quor-video-mpv--video-size nil
  "The picture's size as shown, (WIDTH . HEIGHT), upright, once known.")

(defvar-local quor-video-mpv--fps 30.0
  "The video's frame rate.")

(defvar-local quor-video-mpv--framed nil
  "Non-nil once libmpv has had a frame of the file: before, it draws black.")

(defvar-local quor-video-mpv--image nil
  "The image on show.")

(defvar-local quor-video-mpv--shown-size nil
  "Size of the image on show, or nil when the next look must render.")

(defvar-local quor-video-mpv--scale 1.0
  "The share of the full size the picture is drawn at.")

(defvar-local quor-video-mpv--drops nil
  "(DROPPED WHEN CALM): libmpv's dropped frames, when last counted.
CALM counts the seconds since the last step of the picture's size.")

(defvar-local quor-video-mpv--position nil
  "The position in seconds, as last read.")

(defvar-local quor-video-mpv--duration nil
  "The duration in seconds, as last read.")

(defvar-local quor-video-mpv--settings nil
  "The speed, volume and mute, as last read: a plist.")

(defvar-local quor-video-mpv--hidden-pause nil
  "Non-nil when the video paused because no window showed it: t.
`declined' when it was resumed by hand while hidden.")

(defvar-local quor-video-mpv--notice nil
  "(TEXT . UNTIL): a note the header line shows until UNTIL.")

(defvar-local quor-video-mpv--header ""
  "The header line.")
;; Else the mode line drops the progress bar's keymap and help.
(put 'quor-video-mpv--header 'risky-local-variable t)

(defvar-local quor-video-mpv--status-time 0
  "When the header line was last updated.")

(defvar-local quor-video-mpv--eager-until 0
  "Until when the player is looked at often: just after a command.")

;;;; Loading

(defconst quor-video-mpv--version "0.2.0"
  "This package's version, as in its Version header.")

;;;###autoload
(defun quor-video-mpv-version (&optional insert)
  "Say which versions of quor-video-mpv and libmpv are in use; return the text.
With INSERT, interactively a prefix argument, insert it at point."
  (interactive "P")
  (let* ((api (and (fboundp 'quor-video-mpv--native-version)
                   (quor-video-mpv--native-version)))
         (text (format "quor-video-mpv %s, %s" quor-video-mpv--version
                       (cond (api (format "libmpv client API %d.%d"
                                          (ash api -16) (logand api #xffff)))
                             ((fboundp 'quor-video-mpv--native-version) "libmpv not found")
                             (t "module not loaded")))))
    (if insert (insert text) (message "%s" text))
    text))

(defun quor-video-mpv--ensure ()
  "Load the module and libmpv, or signal a `user-error' naming what is missing."
  (quor-video-mpv-module-load)
  (unless (quor-video-mpv--native-available-p quor-video-mpv-library-file)
    (user-error "Cannot find libmpv: install the Debian package libmpv2, or set QUOR_VIDEO_MPV_LIBRARY to the library file")))

(defun quor-video-mpv--images-p ()
  "Non-nil when this Emacs can show the frames."
  (and (image-type-available-p 'pbm) (or noninteractive (display-images-p))))

;;;; Players

(defun quor-video-mpv--live-p (buffer)
  "Non-nil when BUFFER has a live player."
  (and (buffer-live-p buffer) (memq buffer quor-video-mpv--buffers)))

(defun quor-video-mpv--buffer ()
  "The buffer of the player commands act on, or nil.
That is the current buffer's, else the one in the buffer used most
recently."
  (if (quor-video-mpv--live-p (current-buffer))
      (current-buffer)
    (cl-find-if #'quor-video-mpv--live-p (buffer-list))))

(defun quor-video-mpv-current-player ()
  "The player commands act on, for your own Lisp, or nil.
That is the current buffer's player, else the one used most recently."
  (let ((buffer (quor-video-mpv--buffer)))
    (and buffer (buffer-local-value 'quor-video-mpv--player buffer))))

(defmacro quor-video-mpv--with-player (&rest body)
  "Run BODY in the buffer of the player commands act on."
  (declare (indent 0) (debug t))
  `(with-current-buffer (or (quor-video-mpv--buffer)
                            (user-error "No video is playing: open one with M-x quor-video-mpv-open"))
     ,@body))

(defun quor-video-mpv--get (name &optional type)
  "The player's property NAME as TYPE (string, bool, int or float), or nil."
  (and quor-video-mpv--player
       (quor-video-mpv--native-get-property quor-video-mpv--player name type)))

(defun quor-video-mpv--set (name value)
  "Set the player's property NAME to VALUE; non-nil when it took."
  (and quor-video-mpv--player
       (eq t (quor-video-mpv--native-set-property quor-video-mpv--player name value))))

(defun quor-video-mpv--command (failure &rest args)
  "Send the command ARGS, strings, to the player.
When libmpv refuses, signal a `user-error' that starts with the
sentence FAILURE."
  (let ((result (if quor-video-mpv--player
                    (quor-video-mpv--native-command quor-video-mpv--player args)
                  '(-3 . "the player has stopped"))))
    (unless (eql result 0)
      (user-error "%s (%s)" failure (cdr result)))
    (setq quor-video-mpv--eager-until (+ (float-time) 1))
    (quor-video-mpv--schedule t)))

;;;; Opening

(defun quor-video-mpv--url-p (name)
  "Non-nil when NAME is a URL rather than a file name."
  (string-match-p "\\`[[:alpha:]][[:alnum:]+.-]*://" name))

(defun quor-video-mpv--name (file)
  "The short name of FILE, a file name or URL."
  (file-name-nondirectory (directory-file-name file)))

(defun quor-video-mpv--directory-items (directory)
  "The media files in DIRECTORY, in name order."
  (let ((case-fold-search t))
    (cl-remove-if-not
     (lambda (file)
       (and (file-regular-p file)
            (member (downcase (or (file-name-extension file) ""))
                    quor-video-mpv-media-extensions)))
     (directory-files directory t nil))))

(defun quor-video-mpv--playing-buffer (file)
  "The live buffer playing FILE, or nil."
  (cl-find-if (lambda (buffer)
                (and (quor-video-mpv--live-p buffer)
                     (equal (buffer-local-value 'quor-video-mpv--file buffer) file)))
              quor-video-mpv--buffers))

;;;###autoload
(defun quor-video-mpv-open (file)
  "Play FILE, a file name, a directory or a URL, and return its buffer.
A directory plays its media files in name order.  Interactively,
read a file or directory name, or a URL with a prefix argument."
  (interactive (list (if current-prefix-arg
                         (read-string "Play URL: ")
                       (read-file-name "Play: " nil nil t))))
  (if (quor-video-mpv--url-p file)
      (quor-video-mpv-play-list (list file))
    (setq file (expand-file-name file))
    (if (file-directory-p file)
        (quor-video-mpv-play-list
         (or (quor-video-mpv--directory-items file)
             (user-error "There are no media files in %s" (abbreviate-file-name file)))
         (quor-video-mpv--name file))
      (quor-video-mpv-play-list (list file)))))

;;;###autoload
(defun quor-video-mpv-dired-play ()
  "Play the marked files in Dired, or the file at point, in order."
  (interactive)
  (let ((files (dired-get-marked-files)))
    (quor-video-mpv-play-list
     (if (and (= (length files) 1) (file-directory-p (car files)))
         (quor-video-mpv--directory-items (car files))
       files)
     (when (> (length files) 1)
       (quor-video-mpv--name default-directory)))))

(defun quor-video-mpv-play-list (items &optional name)
  "Play ITEMS, file names or URLs, one after another; return the buffer.
NAME names the buffer, after the first item when nil.  A single
item that plays already shows its buffer again."
  (let ((buffer (quor-video-mpv--open-items items name)))
    (pop-to-buffer-same-window buffer)
    buffer))

;;;###autoload
(defun quor-video-mpv-open-at (file seconds)
  "Play FILE, a file name or URL, from SECONDS in; return its buffer.
The buffer playing it already, if any, seeks there instead."
  (unless (quor-video-mpv--url-p file)
    (setq file (expand-file-name file)))
  (let* ((playing (quor-video-mpv--playing-buffer file))
         (buffer (or playing (quor-video-mpv--open-items (list file) nil seconds))))
    (pop-to-buffer buffer)
    (when playing
      (with-current-buffer buffer
        (quor-video-mpv-seek-to seconds)))
    buffer))

(defun quor-video-mpv--open-items (items &optional name start)
  "A buffer that plays ITEMS, from START seconds into the first one.
NAME names a new buffer, after the first item when nil.  A single
item that plays already keeps its buffer."
  (or (and (null (cdr items)) (quor-video-mpv--playing-buffer (car items)))
      (progn
        (quor-video-mpv--ensure)
        (when quor-video-mpv-pause-others
          (quor-video-mpv--pause-all))
        (let ((buffer (generate-new-buffer
                       (format "*video %s*" (or name (quor-video-mpv--name (car items))))))
              (opened nil))
          ;; Nothing stays behind when opening fails, a Lisp error included.
          (unwind-protect
              (with-current-buffer buffer
                (quor-video-mpv-mode)
                (setq quor-video-mpv--playlist items
                      quor-video-mpv--player
                      (or (quor-video-mpv--native-create quor-video-mpv-options)
                          (error "The libmpv player could not be created")))
                ;; At the end of a file, libmpv would pause a moment after
                ;; the next file is asked for, and pause that one.
                (quor-video-mpv--set "keep-open-pause" nil)
                (quor-video-mpv--start buffer)
                (quor-video-mpv--load 0 start)
                (setq opened t))
            (unless opened
              (kill-buffer buffer)))
          buffer))))

(defun quor-video-mpv--pause-all ()
  "Pause every player."
  (dolist (buffer quor-video-mpv--buffers)
    (with-current-buffer buffer
      (when (eq quor-video-mpv--state 'playing)
        (quor-video-mpv--set "pause" t)
        (setq quor-video-mpv--state 'paused)
        (quor-video-mpv--update-header)))))

(defun quor-video-mpv--load (index &optional start)
  "Play item INDEX of the playlist, from START seconds or where it was left."
  (quor-video-mpv--remember-position)
  (let ((file (nth index quor-video-mpv--playlist)))
    (setq quor-video-mpv--index index
          quor-video-mpv--file file
          quor-video-mpv--state 'loading
          quor-video-mpv--failure nil
          quor-video-mpv--picture nil
          quor-video-mpv--tags nil
          quor-video-mpv--video-size nil
          quor-video-mpv--framed nil
          quor-video-mpv--shown-size nil
          quor-video-mpv--position nil
          quor-video-mpv--duration nil
          quor-video-mpv--hidden-pause nil
          quor-video-mpv--scale 1.0
          quor-video-mpv--drops nil
          quor-video-mpv--notice nil)
    (let ((resumed (and (not start) (quor-video-mpv--resume-position file))))
      (quor-video-mpv--set "start" (if (or start resumed)
                                       (number-to-string (or start resumed))
                                     "none"))
      (when resumed
        (quor-video-mpv--notify (format "resumed at %s" (quor-video-mpv--format-time resumed)) 4)))
    (quor-video-mpv--show-info)
    (quor-video-mpv--set "pause" nil)
    (let ((result (quor-video-mpv--native-command
                   quor-video-mpv--player
                   ;; libmpv opens the bytes it is given: a file name goes
                   ;; as the file system spells it.
                   (list "loadfile" (if (quor-video-mpv--url-p file)
                                        file
                                      (encode-coding-string
                                       file (or file-name-coding-system
                                                default-file-name-coding-system)))))))
      (unless (eql result 0)
        (quor-video-mpv--fail (cdr result))))
    (quor-video-mpv--update-header)))

(defun quor-video-mpv--fail (reason)
  "Note that the file failed for REASON; go on to the next file, if any."
  (message "Cannot play %s: %s" (quor-video-mpv--name quor-video-mpv--file) reason)
  (if (< (1+ quor-video-mpv--index) (length quor-video-mpv--playlist))
      (quor-video-mpv--load (1+ quor-video-mpv--index))
    (setq quor-video-mpv--state 'failed
          quor-video-mpv--failure reason)
    (quor-video-mpv--destroy)
    (quor-video-mpv--show-info)
    (quor-video-mpv--update-header)))

;;;; The frame loop

(defun quor-video-mpv--start (buffer)
  "Count BUFFER's player among the live ones, starting the loop if needed."
  (unless quor-video-mpv--buffers
    (when quor-video-mpv-gc-cons-threshold
      (let ((ours (max gc-cons-threshold quor-video-mpv-gc-cons-threshold)))
        (setq quor-video-mpv--saved-gc (cons gc-cons-threshold ours)
              gc-cons-threshold ours)))
    (add-hook 'kill-emacs-hook #'quor-video-mpv--save-positions-at-exit)
    (add-hook 'window-buffer-change-functions #'quor-video-mpv--windows-changed))
  (push buffer quor-video-mpv--buffers)
  (quor-video-mpv--schedule t))

(defun quor-video-mpv--stop ()
  "Stop the loop and give back the garbage collection policy."
  (when quor-video-mpv--timer
    (cancel-timer quor-video-mpv--timer)
    (setq quor-video-mpv--timer nil))
  (remove-hook 'window-buffer-change-functions #'quor-video-mpv--windows-changed)
  ;; Someone else may have set it since; theirs stays.
  (when (and quor-video-mpv--saved-gc
             (eql gc-cons-threshold (cdr quor-video-mpv--saved-gc)))
    (setq gc-cons-threshold (car quor-video-mpv--saved-gc)))
  (setq quor-video-mpv--saved-gc nil))

(defun quor-video-mpv--destroy ()
  "Destroy the current buffer's player and forget its image."
  (quor-video-mpv--remember-position)
  (when quor-video-mpv--player
    (quor-video-mpv--native-destroy quor-video-mpv--player)
    (setq quor-video-mpv--player nil))
  (when quor-video-mpv--image
    (image-flush quor-video-mpv--image t)
    (setq quor-video-mpv--image nil))
  (setq quor-video-mpv--buffers (delq (current-buffer) quor-video-mpv--buffers))
  (unless quor-video-mpv--buffers
    (quor-video-mpv--stop))
  ;; At each player that quits, not only at exit: Emacs may never exit
  ;; cleanly, and other sessions see it sooner.
  (quor-video-mpv--save-positions))

(defun quor-video-mpv--visible-window ()
  "Return a window showing the current buffer on a visible frame, or nil."
  (get-buffer-window nil 'visible))

(defconst quor-video-mpv--idle-interval 5.0
  "Seconds between two looks at players that nothing happens to.
A command, or a buffer shown or hidden, brings the next look forward;
this only catches what other Lisp does to a player behind its back.
Each look costs a redisplay, which is what an idle player costs.")

(defun quor-video-mpv--interval ()
  "Seconds until the loop must look again at every player.
A video on show is looked at four times per frame; a player loading a
file, or just sent a command, often; one that plays otherwise at the
header's pace; and one that neither plays nor loads, seldom."
  (let ((interval quor-video-mpv--idle-interval)
        (now (float-time)))
    (dolist (buffer quor-video-mpv--buffers)
      (with-current-buffer buffer
        (cond ((or (eq quor-video-mpv--state 'loading)
                   (> quor-video-mpv--eager-until now))
               (setq interval (min interval 0.02)))
              ((not (eq quor-video-mpv--state 'playing)))
              ((and quor-video-mpv--picture (quor-video-mpv--visible-window))
               (let ((rate (* quor-video-mpv--fps
                              (or (plist-get quor-video-mpv--settings :speed) 1.0))))
                 (setq interval (min interval (/ 0.25 (max rate 1.0))))))
              (t (setq interval (min interval quor-video-mpv-status-interval))))))
    (max interval 0.004)))

(defun quor-video-mpv--schedule (&optional soon)
  "Look at the players again after the interval they need, or SOON."
  (if (not quor-video-mpv--buffers)
      (quor-video-mpv--stop)
    (let ((delay (if soon 0 (quor-video-mpv--interval))))
      (if quor-video-mpv--timer
          (progn (cancel-timer quor-video-mpv--timer)
                 (timer-set-time quor-video-mpv--timer (time-add nil delay)))
        (setq quor-video-mpv--timer (timer-create))
        (timer-set-function quor-video-mpv--timer #'quor-video-mpv--tick)
        (timer-set-time quor-video-mpv--timer (time-add nil delay)))
      (timer-activate quor-video-mpv--timer))))

(defun quor-video-mpv--tick ()
  "Look at every live player once, then come back when needed."
  (dolist (buffer (copy-sequence quor-video-mpv--buffers))
    (if (buffer-live-p buffer)
        (with-current-buffer buffer
          (quor-video-mpv--step))
      (setq quor-video-mpv--buffers (delq buffer quor-video-mpv--buffers))))
  (quor-video-mpv--schedule))

(defun quor-video-mpv--windows-changed (_frame)
  "Look at the players soon: a buffer was shown or hidden."
  (quor-video-mpv--schedule t))

(defun quor-video-mpv--step ()
  "Handle the current buffer's player: events, visibility, a frame, the header."
  (let ((events (quor-video-mpv--native-poll-events quor-video-mpv--player)))
    (mapc #'quor-video-mpv--handle-event events)
    (when quor-video-mpv--player
      (let ((window (quor-video-mpv--visible-window)))
        (quor-video-mpv--follow-visibility window)
        (when (and window quor-video-mpv--picture (quor-video-mpv--images-p))
          (quor-video-mpv--maybe-show-frame window)))
      (when (>= (- (float-time) quor-video-mpv--status-time) quor-video-mpv-status-interval)
        (quor-video-mpv--update-status)))
    ;; Last, as a hook function may kill the buffer.
    (let ((buffer (current-buffer)))
      (dolist (event events)
        (when (buffer-live-p buffer)
          (with-current-buffer buffer
            (run-hook-with-args 'quor-video-mpv-event-functions event)))))))

(defun quor-video-mpv--handle-event (event)
  "Act on EVENT, one item from the player."
  (when quor-video-mpv--player
    (pcase (plist-get event :event)
      ('file-loaded (quor-video-mpv--file-loaded))
      ('video-reconfig (quor-video-mpv--read-video))
      ;; Playback starts on a frame: even one libmpv has meanwhile dropped,
      ;; as it drops a still cover no one rendered at once, is there to render.
      ('playback-restart (setq quor-video-mpv--framed t)
                         (when (eq quor-video-mpv--state 'loading)
                           (setq quor-video-mpv--state 'playing)
                           ;; Sound shows its tags, or at least its name, now.
                           (unless (eq quor-video-mpv--picture 'video)
                             (quor-video-mpv--show-info)))
                         (quor-video-mpv--update-status))
      ('end-file
       (pcase (plist-get event :reason)
         ('error (quor-video-mpv--fail (or (plist-get event :error) "unknown error")))
         ;; Only when libmpv is told not to keep the file open at its end.
         ('eof (if (< (1+ quor-video-mpv--index) (length quor-video-mpv--playlist))
                   (quor-video-mpv--load (1+ quor-video-mpv--index))
                 (setq quor-video-mpv--state 'ended))))))))

(defun quor-video-mpv--file-loaded ()
  "Read the tracks, tags and duration of the file just loaded."
  (quor-video-mpv--set "start" "none")
  (setq quor-video-mpv--duration (quor-video-mpv--get "duration" 'float)
        quor-video-mpv--tags (quor-video-mpv--read-tags))
  (quor-video-mpv--read-video)
  (cond ((and (eq quor-video-mpv--picture 'video) (not (quor-video-mpv--images-p)))
         (quor-video-mpv--fail "video needs a graphical frame, and this one cannot show images"))
        (t (quor-video-mpv--show-info)
           (quor-video-mpv--update-header))))

(defun quor-video-mpv--read-video ()
  "Read the picture's kind, upright size and frame rate."
  (let* ((track (quor-video-mpv--get "current-tracks/video"))
         (width (quor-video-mpv--get "dwidth" 'int))
         (height (quor-video-mpv--get "dheight" 'int))
         ;; Frames come out turned as the file says; so must the area.
         (turn (+ (or (quor-video-mpv--get "current-tracks/video/demux-rotation" 'int) 0)
                  (max 0 (or (quor-video-mpv--get "video-rotate" 'int) 0))))
         (sideways (= (% turn 180) 90)))
    (setq quor-video-mpv--picture (cond ((null track) nil)
                                        ((cdr (assoc "albumart" track)) 'cover)
                                        (t 'video))
          quor-video-mpv--video-size (and width height (> width 0) (> height 0)
                                          (if sideways (cons height width) (cons width height)))
          quor-video-mpv--fps (or (quor-video-mpv--get "container-fps" 'float) 30.0)
          quor-video-mpv--shown-size nil)))

(defun quor-video-mpv--read-tags ()
  "The file's title, artist and album tags, as an alist."
  (let ((metadata (quor-video-mpv--get "metadata")))
    (delq nil (mapcar (lambda (name)
                        (let ((tag (assoc-string name metadata t)))
                          (and tag (stringp (cdr tag)) (not (string-empty-p (cdr tag)))
                               (cons name (cdr tag)))))
                      '("title" "artist" "album")))))

(defun quor-video-mpv--follow-visibility (window)
  "Pause a video when WINDOW is nil, and resume it once there is one again.
WINDOW is a window that shows the current buffer, or nil."
  (cond ((and (not window) (eq quor-video-mpv--state 'playing)
              (eq quor-video-mpv--picture 'video) quor-video-mpv-pause-when-hidden
              (not (eq quor-video-mpv--hidden-pause 'declined)))
         (when (quor-video-mpv--set "pause" t)
           (setq quor-video-mpv--hidden-pause t
                 quor-video-mpv--state 'paused)))
        ((and window quor-video-mpv--hidden-pause)
         (when (eq quor-video-mpv--hidden-pause t)
           (quor-video-mpv--set "pause" nil)
           (setq quor-video-mpv--state 'playing))
         (setq quor-video-mpv--hidden-pause nil))))

;;;; Frames

(defun quor-video-mpv-window-pixel-size (window)
  "The size in pixels of WINDOW's text area, as (WIDTH . HEIGHT)."
  (cons (window-body-width window t) (window-body-height window t)))

(defun quor-video-mpv--fit (area)
  "The largest size within AREA, (WIDTH . HEIGHT), with the picture's shape.
Return nil while the picture's size is unknown."
  (let ((video quor-video-mpv--video-size))
    (when (and video area)
      (let ((scale (min (/ (float (car area)) (car video))
                        (/ (float (cdr area)) (cdr video)))))
        (cons (max 1 (min 8192 (round (* scale (car video)))))
              (max 1 (min 8192 (round (* scale (cdr video))))))))))

(defun quor-video-mpv--picture-area (window)
  "The area of WINDOW the picture may fill: all of it for a video.
Cover art leaves room for the tags under it."
  (let ((area (funcall quor-video-mpv-window-size-function window)))
    (if (eq quor-video-mpv--picture 'cover)
        (cons (car area) (max 1 (- (cdr area) (* 5 (frame-char-height)))))
      area)))

(defun quor-video-mpv--maybe-show-frame (window)
  "Show a frame in WINDOW if a new one exists or the window's size changed."
  (let ((fresh (quor-video-mpv--native-frame-ready-p quor-video-mpv--player))
        (size (quor-video-mpv--fit (quor-video-mpv--picture-area window))))
    (when fresh
      (setq quor-video-mpv--framed t))
    (when (and size quor-video-mpv--framed
               (or fresh (not (equal size quor-video-mpv--shown-size))))
      (when quor-video-mpv-adaptive-size
        (quor-video-mpv--adapt))
      (quor-video-mpv--show-frame size (car (quor-video-mpv--picture-area window))))))

(defun quor-video-mpv--adapt ()
  "Draw the picture smaller while libmpv drops frames, larger once it stops.
Looks once a second: a second with more drops than a fiftieth of its
frames takes a step down; three seconds without one, a step up."
  (let ((now (float-time)))
    (when (or (null quor-video-mpv--drops) (>= (- now (nth 1 quor-video-mpv--drops)) 1))
      (let* ((dropped (or (quor-video-mpv--get "frame-drop-count" 'int) 0))
             (calm (nth 2 quor-video-mpv--drops))
             (scale quor-video-mpv--scale))
        (when (and quor-video-mpv--drops (eq quor-video-mpv--state 'playing))
          (cond ((> (- dropped (car quor-video-mpv--drops)) (max 1 (/ quor-video-mpv--fps 50)))
                 (setq scale (max 0.4 (* scale 0.8))
                       calm 0))
                ((>= (setq calm (1+ (or calm 0))) 3)
                 (setq scale (min 1.0 (/ scale 0.8))
                       calm 0))))
        (when (/= scale quor-video-mpv--scale)
          (setq quor-video-mpv--scale scale
                quor-video-mpv--shown-size nil)
          (quor-video-mpv--update-header))
        (setq quor-video-mpv--drops (list dropped now calm))))))

(defun quor-video-mpv--show-frame (size width-to-fill)
  "Render the current frame within SIZE, (WIDTH . HEIGHT), and show it.
While playback falls behind, the picture is drawn and shown smaller:
Emacs would spend more scaling it up than drawing it whole.  Center
it in WIDTH-TO-FILL pixels."
  (let* ((scale (if (eq quor-video-mpv--state 'playing) quor-video-mpv--scale 1.0))
         (shown (cons (max 1 (round (* scale (car size))))
                      (max 1 (round (* scale (cdr size))))))
         (data (quor-video-mpv--native-render-ppm
                quor-video-mpv--player (car shown) (cdr shown))))
    (when data
      (let ((old quor-video-mpv--image)
            ;; A new image per frame: Emacs caches images by their
            ;; properties, so changing the one on show would leave every
            ;; frame behind in the cache.
            (image (create-image data 'pbm t :scale 1)))
        ;; Silently: an undo record would keep every frame alive.
        (with-silent-modifications
          (put-text-property (point-min) (1+ (point-min)) 'display image)
          (unless (equal shown (get-text-property (point-min) 'quor-video-mpv-shown))
            (add-text-properties
             (point-min) (1+ (point-min))
             `(quor-video-mpv-shown ,shown
               line-prefix (space :width (,(max 0 (/ (- width-to-fill (car shown)) 2))))))))
        (setq quor-video-mpv--image image
              quor-video-mpv--shown-size size)
        (when old
          (image-flush old t))))))

(defun quor-video-mpv--show-info ()
  "Lay out the buffer: the picture, then for sound its tags, or the failure."
  (with-silent-modifications
    (erase-buffer)
    (insert " ")
    (setq quor-video-mpv--image nil
          quor-video-mpv--shown-size nil)
    (cond ((eq quor-video-mpv--state 'failed)
           (insert "\n\n  " (propertize (format "Cannot play %s" (quor-video-mpv--name quor-video-mpv--file))
                                        'face 'bold)
                   "\n  " (or quor-video-mpv--failure "")))
          ((not (eq quor-video-mpv--picture 'video))
           (let ((title (or (cdr (assoc "title" quor-video-mpv--tags))
                            (and quor-video-mpv--file (quor-video-mpv--name quor-video-mpv--file))))
                 (by (delq nil (list (cdr (assoc "artist" quor-video-mpv--tags))
                                     (cdr (assoc "album" quor-video-mpv--tags))))))
             (when (and title (not (eq quor-video-mpv--state 'loading)))
               (insert "\n\n  " (propertize title 'face '(:weight bold :height 1.4)))
               (when by
                 (insert "\n  " (string-join by " \u2014 ")))))))
    (goto-char (point-min))))

;;;; The header line

(defun quor-video-mpv--format-time (seconds &optional precise)
  "SECONDS as HH:MM:SS text, with milliseconds when PRECISE."
  (if (not seconds)
      "--:--:--"
    (let* ((millis (round (* 1000 (max 0 seconds))))
           (whole (/ millis 1000)))
      (concat (format "%02d:%02d:%02d" (/ whole 3600) (% (/ whole 60) 60) (% whole 60))
              (if precise (format ".%03d" (% millis 1000)) "")))))

(defun quor-video-mpv--notify (text seconds)
  "Show TEXT in the header line for SECONDS."
  (setq quor-video-mpv--notice (cons text (+ (float-time) seconds))))

(defun quor-video-mpv--update-status ()
  "Read the player's state and update the header line; at the end, go on."
  (let ((pause (quor-video-mpv--get "pause" 'bool))
        (ended (quor-video-mpv--get "eof-reached" 'bool)))
    (setq quor-video-mpv--position (quor-video-mpv--get "time-pos" 'float)
          quor-video-mpv--duration (or (quor-video-mpv--get "duration" 'float)
                                       quor-video-mpv--duration)
          quor-video-mpv--settings (list :speed (quor-video-mpv--get "speed" 'float)
                                         :volume (quor-video-mpv--get "volume" 'float)
                                         :mute (quor-video-mpv--get "mute" 'bool)))
    ;; Without a position, no file is open: the state stays as it was.
    (unless (or (memq quor-video-mpv--state '(loading failed)) (null quor-video-mpv--position))
      (let ((state (cond (ended 'ended) (pause 'paused) (t 'playing))))
        ;; A picture drawn smaller to keep up is drawn whole once it stops.
        (unless (or (eq state quor-video-mpv--state) (= quor-video-mpv--scale 1.0))
          (setq quor-video-mpv--shown-size nil))
        (setq quor-video-mpv--state state)))
    (when (eq quor-video-mpv--state 'ended)
      (when quor-video-mpv--duration
        (setq quor-video-mpv--position quor-video-mpv--duration))
      (quor-video-mpv--forget-position quor-video-mpv--file)
      (when (< (1+ quor-video-mpv--index) (length quor-video-mpv--playlist))
        (quor-video-mpv--load (1+ quor-video-mpv--index)))))
  (quor-video-mpv--update-header))

(defconst quor-video-mpv--state-names
  '((loading . "Loading") (playing . "Playing") (paused . "Paused")
    (ended . "Ended") (failed . "Failed"))
  "What the header line calls each state.")

(defvar quor-video-mpv-progress-map
  (let ((map (make-sparse-keymap)))
    (define-key map [header-line mouse-1] #'quor-video-mpv-seek-to-click)
    (define-key map [header-line down-mouse-1] #'ignore)
    map)
  "Keymap of the progress bar in the header line.")

(defun quor-video-mpv--progress-bar (width)
  "A progress bar WIDTH characters wide; a click on it seeks there."
  (let ((done (if (and quor-video-mpv--position quor-video-mpv--duration
                       (> quor-video-mpv--duration 0))
                  (round (* width (min 1.0 (/ quor-video-mpv--position
                                              quor-video-mpv--duration))))
                0))
        (bar (make-string width ?\u2500)))
    (dotimes (i width)
      (when (< i done) (aset bar i ?\u2501))
      (put-text-property i (1+ i) 'quor-video-mpv-fraction (/ (+ i 0.5) width) bar))
    (add-text-properties 0 width
                         (list 'keymap quor-video-mpv-progress-map
                               'mouse-face 'mode-line-highlight
                               'pointer 'hand
                               'help-echo "mouse-1: play from here")
                         bar)
    bar))

(defun quor-video-mpv--title ()
  "Return the name the header line gives the file playing."
  (let ((title (cdr (assoc "title" quor-video-mpv--tags)))
        (artist (cdr (assoc "artist" quor-video-mpv--tags))))
    (if (and title (not (eq quor-video-mpv--picture 'video)))
        (if artist (format "%s \u2014 %s" artist title) title)
      (and quor-video-mpv--file (quor-video-mpv--name quor-video-mpv--file)))))

(defun quor-video-mpv--update-header ()
  "Set the header line from what was last read of the player."
  (let* ((window (quor-video-mpv--visible-window))
         (columns (if window (window-width window) 80))
         (state (cdr (assq quor-video-mpv--state quor-video-mpv--state-names)))
         (count (length quor-video-mpv--playlist))
         (speed (plist-get quor-video-mpv--settings :speed))
         (volume (plist-get quor-video-mpv--settings :volume))
         (notice (and quor-video-mpv--notice
                      (> (cdr quor-video-mpv--notice) (float-time))
                      (car quor-video-mpv--notice)))
         header)
    (setq header
          (if (eq quor-video-mpv--state 'failed)
              (format " Failed: %s   %s" quor-video-mpv--failure (quor-video-mpv--title))
            (concat
             (format " %-7s  %s / %s  " state
                     (quor-video-mpv--format-time quor-video-mpv--position)
                     (quor-video-mpv--format-time quor-video-mpv--duration))
             (quor-video-mpv--progress-bar (max 10 (min 40 (/ columns 4))))
             (if (> count 1) (format "  %d/%d" (1+ quor-video-mpv--index) count) "")
             "  " (or (quor-video-mpv--title) "")
             (if (and speed (/= speed 1.0)) (format "   speed %.2f" speed) "")
             (cond ((plist-get quor-video-mpv--settings :mute) "   muted")
                   ((and volume (/= volume 100)) (format "   volume %d%%" (round volume)))
                   (t ""))
             (if (and (< quor-video-mpv--scale 1.0) (eq quor-video-mpv--state 'playing))
                 (format "   drawn at %d%% to keep up" (round (* 100 quor-video-mpv--scale)))
               "")
             (if notice (concat "   " notice) ""))))
    (setq quor-video-mpv--status-time (float-time))
    (unless (equal-including-properties header quor-video-mpv--header)
      (setq quor-video-mpv--header header)
      (force-mode-line-update))))

;;;; Where files were left

(defun quor-video-mpv--remember-position ()
  "Note where the current buffer's file is, to start there next time."
  (when (and quor-video-mpv--file quor-video-mpv--position
             (memq quor-video-mpv--state '(playing paused)))
    (quor-video-mpv--note-position quor-video-mpv--file quor-video-mpv--position)))

(defun quor-video-mpv--save-positions-at-exit ()
  "Note where every live player is, from what was last read, and write it.
Emacs may be exiting from a signal handler: so this asks libmpv
nothing, and signals nothing."
  (with-demoted-errors "Cannot note where the videos were left: %S"
    (dolist (buffer quor-video-mpv--buffers)
      (when (buffer-live-p buffer)
        (with-current-buffer buffer
          (quor-video-mpv--remember-position)))))
  (quor-video-mpv--save-positions))

;;;; Commands

;;;###autoload
(defun quor-video-mpv-toggle-pause ()
  "Pause or resume playback; at the end, play again from the start."
  (interactive)
  (quor-video-mpv--with-player
    (quor-video-mpv--update-status)
    (pcase quor-video-mpv--state
      ('ended (quor-video-mpv--command "Cannot play again" "seek" "0" "absolute")
              (quor-video-mpv--set "pause" nil))
      ('failed (user-error "%s failed: open it again" (quor-video-mpv--title)))
      (_ (when quor-video-mpv--hidden-pause
           (setq quor-video-mpv--hidden-pause 'declined))
         (quor-video-mpv--command "Cannot pause" "cycle" "pause")))
    (quor-video-mpv--update-status)))

;;;###autoload
(defun quor-video-mpv-seek (seconds)
  "Seek SECONDS forward, or backward when SECONDS is negative."
  (interactive "nSeek by seconds: ")
  (quor-video-mpv--with-player
    (quor-video-mpv--command "Cannot seek now" "seek" (number-to-string seconds)
                             "relative+exact")
    (quor-video-mpv--update-status)))

(defun quor-video-mpv-seek-to (seconds)
  "Play from SECONDS into the file."
  (quor-video-mpv--with-player
    (if (eq quor-video-mpv--state 'loading)
        (quor-video-mpv--set "start" (number-to-string seconds))
      (quor-video-mpv--command "Cannot seek now" "seek" (number-to-string seconds)
                               "absolute+exact"))
    (quor-video-mpv--update-status)))

;;;###autoload
(defun quor-video-mpv-seek-forward ()
  "Seek 5 seconds forward."
  (interactive)
  (quor-video-mpv-seek 5))

;;;###autoload
(defun quor-video-mpv-seek-backward ()
  "Seek 5 seconds backward."
  (interactive)
  (quor-video-mpv-seek -5))

;;;###autoload
(defun quor-video-mpv-seek-forward-minute ()
  "Seek 60 seconds forward."
  (interactive)
  (quor-video-mpv-seek 60))

;;;###autoload
(defun quor-video-mpv-seek-backward-minute ()
  "Seek 60 seconds backward."
  (interactive)
  (quor-video-mpv-seek -60))

(defun quor-video-mpv--change (failure &rest args)
  "Run the command ARGS, saying FAILURE if it fails, and update the header."
  (quor-video-mpv--with-player
    (apply #'quor-video-mpv--command failure args)
    (quor-video-mpv--update-status)))

;;;###autoload
(defun quor-video-mpv-faster ()
  "Play 10% faster."
  (interactive)
  (quor-video-mpv--change "Cannot change the speed" "multiply" "speed" "1.1"))

;;;###autoload
(defun quor-video-mpv-slower ()
  "Play 10% slower."
  (interactive)
  (quor-video-mpv--change "Cannot change the speed"
                          "multiply" "speed" (number-to-string (/ 1 1.1))))

;;;###autoload
(defun quor-video-mpv-louder ()
  "Raise the volume."
  (interactive)
  (quor-video-mpv--change "Cannot change the volume" "add" "volume" "2"))

;;;###autoload
(defun quor-video-mpv-quieter ()
  "Lower the volume."
  (interactive)
  (quor-video-mpv--change "Cannot change the volume" "add" "volume" "-2"))

;;;###autoload
(defun quor-video-mpv-toggle-mute ()
  "Mute or unmute."
  (interactive)
  (quor-video-mpv--change "Cannot mute" "cycle" "mute")
  (message "%s" (if (quor-video-mpv--with-player (quor-video-mpv--get "mute" 'bool))
                    "Muted"
                  "Sound on")))

;;;###autoload
(defun quor-video-mpv-frame-step ()
  "Show the next frame and pause."
  (interactive)
  (quor-video-mpv--change "Cannot step forward" "frame-step"))

;;;###autoload
(defun quor-video-mpv-frame-back-step ()
  "Show the previous frame and pause."
  (interactive)
  (quor-video-mpv--change "Cannot step back" "frame-back-step"))

(defun quor-video-mpv--track-name (track)
  "How to call TRACK, a track's property alist: title, language, or number."
  (let ((title (cdr (assoc "title" track)))
        (language (cdr (assoc "lang" track))))
    (cond ((and title language) (format "%s (%s)" title language))
          ((or title language))
          (t (format "track %d" (cdr (assoc "id" track)))))))

(defun quor-video-mpv--next-track (kind property noun)
  "Switch to the next track of KIND through PROPERTY; say which, as NOUN."
  (quor-video-mpv--with-player
    (quor-video-mpv--command (format "Cannot switch %s" (downcase noun)) "cycle" property)
    (let ((track (quor-video-mpv--get (concat "current-tracks/" kind))))
      (message "%s: %s" noun (if track (quor-video-mpv--track-name track) "off")))))

;;;###autoload
(defun quor-video-mpv-next-subtitle ()
  "Switch to the next subtitle track, or none after the last."
  (interactive)
  (quor-video-mpv--next-track "sub" "sub" "Subtitles"))

;;;###autoload
(defun quor-video-mpv-next-audio ()
  "Switch to the next audio track, or none after the last."
  (interactive)
  (quor-video-mpv--next-track "audio" "audio" "Audio"))

(defun quor-video-mpv--go-to-chapter (delta)
  "Go DELTA chapters on and say the chapter's title."
  (quor-video-mpv--with-player
    (let ((count (or (quor-video-mpv--get "chapters" 'int) 0))
          (current (or (quor-video-mpv--get "chapter" 'int) -1)))
      (when (< count 1)
        (user-error "No chapters"))
      (let ((target (+ current delta)))
        (unless (< -1 target count)
          (user-error (if (> delta 0) "No next chapter" "No previous chapter")))
        (quor-video-mpv--command "Cannot change the chapter"
                                 "set" "chapter" (number-to-string target))
        (let ((title (quor-video-mpv--get (format "chapter-list/%d/title" target) 'string)))
          (message "Chapter %d/%d%s" (1+ target) count
                   (if (and title (not (string-empty-p title))) (concat ": " title) "")))))))

;;;###autoload
(defun quor-video-mpv-next-chapter ()
  "Go to the next chapter."
  (interactive)
  (quor-video-mpv--go-to-chapter 1))

;;;###autoload
(defun quor-video-mpv-previous-chapter ()
  "Go to the previous chapter."
  (interactive)
  (quor-video-mpv--go-to-chapter -1))

(defun quor-video-mpv--go-to-file (delta)
  "Play the file DELTA places on in the playlist."
  (quor-video-mpv--with-player
    (let ((target (+ quor-video-mpv--index delta)))
      (unless (< -1 target (length quor-video-mpv--playlist))
        (user-error (if (> delta 0) "No next file" "No previous file")))
      (quor-video-mpv--load target))))

;;;###autoload
(defun quor-video-mpv-next-file ()
  "Play the next file of the playlist."
  (interactive)
  (quor-video-mpv--go-to-file 1))

;;;###autoload
(defun quor-video-mpv-previous-file ()
  "Play the previous file of the playlist."
  (interactive)
  (quor-video-mpv--go-to-file -1))

;;;###autoload
(defun quor-video-mpv-toggle-fullscreen ()
  "Fill the frame with the video alone, or go back to how the frame was."
  (interactive)
  (if quor-video-mpv--fullscreen
      (pcase-let ((`(,frame ,configuration ,fullscreen ,buffer ,cookie)
                   quor-video-mpv--fullscreen))
        (setq quor-video-mpv--fullscreen nil)
        (when (frame-live-p frame)
          (set-frame-parameter frame 'fullscreen fullscreen)
          (set-window-configuration configuration))
        (when (buffer-live-p buffer)
          (with-current-buffer buffer
            (face-remap-remove-relative cookie)
            (kill-local-variable 'mode-line-format))))
    (let ((buffer (quor-video-mpv--with-player (current-buffer))))
      (setq quor-video-mpv--fullscreen
            (list (selected-frame) (current-window-configuration)
                  (frame-parameter nil 'fullscreen) buffer
                  (with-current-buffer buffer
                    (face-remap-add-relative 'default :background "black"))))
      (pop-to-buffer-same-window buffer)
      (delete-other-windows)
      (setq mode-line-format nil)
      (set-frame-parameter nil 'fullscreen 'fullboth))))

(defun quor-video-mpv--save-directory ()
  "Where frames of the current buffer's file are saved by default."
  (cond (quor-video-mpv-save-directory)
        ((and quor-video-mpv--file (not (quor-video-mpv--url-p quor-video-mpv--file)))
         (file-name-directory quor-video-mpv--file))
        (t default-directory)))

;;;###autoload
(defun quor-video-mpv-save-frame (file &optional frame)
  "Save the frame on screen, at the video's own size, to FILE.
A FILE named .tif or .tiff gets a TIFF image, any other a PPM image.
Interactively, the frame is taken when the key is pressed, and the
name proposed carries its time.  FRAME is a TIFF image of it, as
taken then; nil takes the frame on screen now."
  (interactive
   (quor-video-mpv--with-player
     (let* ((frame (quor-video-mpv--take-frame))
            (time (quor-video-mpv--format-time (quor-video-mpv--get "time-pos" 'float) t))
            (directory (quor-video-mpv--save-directory)))
       (list (read-file-name "Save frame to: " directory nil nil
                             (format "%s-%s.ppm"
                                     (file-name-base (quor-video-mpv--name quor-video-mpv--file))
                                     (replace-regexp-in-string ":" "." time)))
             frame))))
  (let* ((frame (or frame (quor-video-mpv--with-player (quor-video-mpv--take-frame))))
         (tiff (let ((case-fold-search t)) (string-match-p "\\.tiff?\\'" file)))
         (coding-system-for-write 'binary))
    (with-temp-buffer
      (set-buffer-multibyte nil)
      (if tiff
          (insert frame)
        ;; The same pixels after a PPM header: the width and height are
        ;; the TIFF's first two entries.
        (insert (format "P6\n%d %d\n255\n"
                        (quor-video-mpv--le32 frame 18) (quor-video-mpv--le32 frame 30))
                (substring frame 128)))
      (write-region nil nil file nil 'silent))
    (message "Saved %s" (abbreviate-file-name file))))

(defun quor-video-mpv--le32 (bytes offset)
  "The little-endian 32-bit number at OFFSET in BYTES."
  (logior (aref bytes offset) (ash (aref bytes (+ offset 1)) 8)
          (ash (aref bytes (+ offset 2)) 16) (ash (aref bytes (+ offset 3)) 24)))

(defun quor-video-mpv--take-frame ()
  "The frame on screen, at the video's own size, as a TIFF image."
  (let ((size (or (and quor-video-mpv--framed quor-video-mpv--video-size)
                  (user-error "There is no frame yet"))))
    (or (quor-video-mpv--native-render-tiff quor-video-mpv--player (car size) (cdr size))
        (user-error "There is no frame to save"))))

(defun quor-video-mpv--timestamp ()
  "The position of the player commands act on, as precise timestamp text."
  (quor-video-mpv--with-player
    (quor-video-mpv--format-time (or (quor-video-mpv--get "time-pos" 'float)
                                     (user-error "The player has no position yet"))
                                 t)))

;;;###autoload
(defun quor-video-mpv-copy-timestamp ()
  "Copy the position, as a timestamp like 00:01:23.456, to the kill ring."
  (interactive)
  (let ((timestamp (quor-video-mpv--timestamp)))
    (kill-new timestamp)
    (message "%s" timestamp)))

(defun quor-video-mpv--link ()
  "A link to the position of the player commands act on: (LINK . DESCRIPTION)."
  (quor-video-mpv--with-player
    (let ((position (or (quor-video-mpv--get "time-pos" 'float)
                        (user-error "The player has no position yet"))))
      (cons (format "quor-video:%s::%s" quor-video-mpv--file
                    (quor-video-mpv--format-time position t))
            (format "%s at %s" (quor-video-mpv--name quor-video-mpv--file)
                    (quor-video-mpv--format-time position))))))

;;;###autoload
(defun quor-video-mpv-insert-timestamp ()
  "Insert the position of the player used last at point.
In Org, insert a link that plays the video from there; elsewhere,
the timestamp, like 00:01:23.456."
  (interactive "*")
  (if (derived-mode-p 'org-mode)
      (quor-video-mpv-insert-link)
    (insert (quor-video-mpv--timestamp))))

;;;###autoload
(defun quor-video-mpv-insert-link ()
  "Insert an Org link to the position of the player used last at point."
  (interactive "*")
  (require 'ol)
  (let ((link (quor-video-mpv--link)))
    (insert (org-link-make-string (car link) (cdr link)))))

;;;###autoload
(defun quor-video-mpv-quit ()
  "Stop playing and kill the buffer."
  (interactive)
  (quor-video-mpv--with-player
    (when (and quor-video-mpv--fullscreen (eq (window-buffer) (current-buffer)))
      (quor-video-mpv-toggle-fullscreen))
    (let ((window (get-buffer-window)))
      (if window
          (quit-window t window)
        (kill-buffer)))))

;;;; The mouse

(defun quor-video-mpv--event-buffer (event)
  "The player buffer of the window EVENT happened in."
  (let ((buffer (window-buffer (posn-window (event-start event)))))
    (unless (quor-video-mpv--live-p buffer)
      (user-error "This buffer has no player"))
    buffer))

;;;###autoload
(defun quor-video-mpv-mouse-toggle-pause (event)
  "Pause or resume the video clicked on in EVENT."
  (interactive "e")
  (with-current-buffer (quor-video-mpv--event-buffer event)
    (quor-video-mpv-toggle-pause)))

;;;###autoload
(defun quor-video-mpv-mouse-seek-forward (event)
  "Seek 5 seconds forward in the video of EVENT's window."
  (interactive "e")
  (with-current-buffer (quor-video-mpv--event-buffer event)
    (quor-video-mpv-seek 5)))

;;;###autoload
(defun quor-video-mpv-mouse-seek-backward (event)
  "Seek 5 seconds backward in the video of EVENT's window."
  (interactive "e")
  (with-current-buffer (quor-video-mpv--event-buffer event)
    (quor-video-mpv-seek -5)))

;;;###autoload
(defun quor-video-mpv-seek-to-click (event)
  "Play from the point of the progress bar clicked on in EVENT."
  (interactive "e")
  (let* ((where (posn-string (event-start event)))
         (fraction (and where (get-text-property (cdr where) 'quor-video-mpv-fraction
                                                 (car where)))))
    (with-current-buffer (quor-video-mpv--event-buffer event)
      (when (and fraction quor-video-mpv--duration)
        (quor-video-mpv-seek-to (* fraction quor-video-mpv--duration))))))

;;;; Keys and the mode

;;;###autoload (autoload 'quor-video-mpv-command-map "quor-video-mpv" nil t 'keymap)
(defvar quor-video-mpv-command-map
  (let ((map (make-sparse-keymap)))
    (define-key map (kbd "SPC") #'quor-video-mpv-toggle-pause)
    (define-key map "b" #'quor-video-mpv-seek-backward)
    (define-key map "f" #'quor-video-mpv-seek-forward)
    (define-key map "t" #'quor-video-mpv-insert-timestamp)
    (define-key map "l" #'quor-video-mpv-insert-link)
    (define-key map "o" #'quor-video-mpv-open)
    map)
  "Keys for the player used last, from any buffer.
Bind it to a prefix of your own, for example:
  (global-set-key (kbd \"C-c v\") \\='quor-video-mpv-command-map)")
(fset 'quor-video-mpv-command-map quor-video-mpv-command-map)

(defvar quor-video-mpv-mode-map
  (let ((map (make-sparse-keymap)))
    (define-key map (kbd "SPC") #'quor-video-mpv-toggle-pause)
    (define-key map [right] #'quor-video-mpv-seek-forward)
    (define-key map [left] #'quor-video-mpv-seek-backward)
    (define-key map [up] #'quor-video-mpv-seek-forward-minute)
    (define-key map [down] #'quor-video-mpv-seek-backward-minute)
    (define-key map "]" #'quor-video-mpv-faster)
    (define-key map "[" #'quor-video-mpv-slower)
    (define-key map "0" #'quor-video-mpv-louder)
    (define-key map "9" #'quor-video-mpv-quieter)
    (define-key map "m" #'quor-video-mpv-toggle-mute)
    (define-key map "." #'quor-video-mpv-frame-step)
    (define-key map "," #'quor-video-mpv-frame-back-step)
    (define-key map "j" #'quor-video-mpv-next-subtitle)
    (define-key map "a" #'quor-video-mpv-next-audio)
    (define-key map "n" #'quor-video-mpv-next-chapter)
    (define-key map "p" #'quor-video-mpv-previous-chapter)
    (define-key map "N" #'quor-video-mpv-next-file)
    (define-key map "P" #'quor-video-mpv-previous-file)
    (define-key map "f" #'quor-video-mpv-toggle-fullscreen)
    (define-key map "s" #'quor-video-mpv-save-frame)
    (define-key map "w" #'quor-video-mpv-copy-timestamp)
    (define-key map "q" #'quor-video-mpv-quit)
    (define-key map [mouse-1] #'quor-video-mpv-mouse-toggle-pause)
    (define-key map [down-mouse-1] #'ignore)
    (dolist (key '([wheel-up] [mouse-4]))
      (define-key map key #'quor-video-mpv-mouse-seek-forward))
    (dolist (key '([wheel-down] [mouse-5]))
      (define-key map key #'quor-video-mpv-mouse-seek-backward))
    map)
  "Keymap for `quor-video-mpv-mode'.")

(define-derived-mode quor-video-mpv-mode special-mode "Video"
  "Major mode of a buffer that plays video or sound.

\\{quor-video-mpv-mode-map}"
  (setq-local cursor-type nil)
  (setq-local truncate-lines t)
  (setq-local header-line-format 'quor-video-mpv--header)
  (add-hook 'kill-buffer-hook #'quor-video-mpv--destroy nil t)
  (add-hook 'change-major-mode-hook #'quor-video-mpv--destroy nil t))

(provide 'quor-video-mpv)

;; Org links to a moment of a video, once Org is there.
;;;###autoload
(with-eval-after-load 'ol
  (require 'quor-video-mpv-org))
;;; quor-video-mpv.el ends here
