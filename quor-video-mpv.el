;;; quor-video-mpv.el --- Watch, review and take notes on video, through libmpv  -*- lexical-binding: t; -*-

;; Version: 0.4.0
;; Package-Requires: ((emacs "28.1"))
;; Keywords: multimedia

;; This file is not part of GNU Emacs.

;;; Commentary:

;; `quor-video-mpv-open' plays a video or sound file, a directory of
;; them, or a URL, in a buffer of its own, with sound, drawn at the size
;; of the window that shows it.  Playback runs in libmpv's threads: on
;; an X frame libmpv draws the picture itself into a window of the
;; frame, elsewhere Emacs shows its frames as images
;; (`quor-video-mpv-output').  In Dired, `quor-video-mpv-dired-play'
;; plays the marked files.
;;
;; The header line says what is true: Loading, Playing, Paused, Ended,
;; or Failed with the reason, then the position and duration over a
;; progress bar (click it to seek), the place in the playlist and the
;; file's name (title and artist for music).  A click on the picture
;; pauses or resumes; the wheel seeks 5 seconds.
;;
;; Opening a video pauses the others once it plays.  A video whose
;; buffer no window shows pauses, and goes on when it is shown again.
;; Reopening a file starts where it was left.
;;
;; Keys in a player buffer:
;;
;;   SPC, RET     pause or resume; at the end, play again
;;   left, right  seek 5 seconds back or forward
;;   down, up     seek 60 seconds back or forward
;;   g            go to a typed time: 12:34, 1:02:03, +30, -10, 50%
;;   [ ] =        slower, faster, normal speed
;;   9 0          quieter, louder
;;   m            mute or unmute
;;   , .          one frame back, one frame forward
;;   j a          next subtitle track, next audio track
;;   J A          choose the subtitle track, the audio track by name
;;   p n C        previous, next chapter; choose one by title
;;   l            loop a passage: its start, its end, then off
;;   P N          previous, next file
;;   L            the playlist: reorder, shuffle, repeat
;;   f            fullscreen: the video alone in the frame, and back
;;   z Z          zoom into the picture, back out
;;   M-arrows     look around the zoomed picture; M-DEL the whole again
;;   s            save the frame on screen (PNG, or JPEG, PPM, TIFF by name)
;;   w            copy the position as a timestamp
;;   t            the transcript, from the subtitles
;;   q            quit
;;
;; The commands also work from any other buffer: on the player that
;; buffer took a link or timestamp from, else on the one shown in the
;; selected frame.  `quor-video-mpv-command-map' holds the ones notes
;; need, for a key of your own:
;;
;;   (global-set-key (kbd "C-c v") 'quor-video-mpv-command-map)
;;
;; In Org, `quor-video-mpv-insert-timestamp' inserts a link such as
;; [[quor-video:/talks/talk.mp4::00:12:34.567][talk.mp4 at 00:12:34]],
;; which plays the video from there when followed; `org-store-link' in
;; a player buffer stores one, and `quor-video-mpv-insert-frame' puts
;; the frame on screen into the notes.

;; The frames come from a dynamic module, quor-video-mpv.so, built next
;; to this file; when it is missing, the first use offers to compile it
;; (see quor-video-mpv-module.el).  The module loads libmpv (Debian
;; package libmpv2) when first needed.
;;
;; The code, by concern: this file opens files and holds the playback
;; commands, their keys, the mouse and the mode; quor-video-mpv-core.el
;; plays (opening, the loop, libmpv's events, playlists, the output);
;; quor-video-mpv-session.el holds what a player buffer knows;
;; quor-video-mpv-header.el the header line; quor-video-mpv-output.el
;; what the core asks of the thing that shows the picture, and
;; quor-video-mpv-image.el and quor-video-mpv-window.el the two that do;
;; quor-video-mpv-notes.el frames and moments into notes;
;; quor-video-mpv-look.el zoom, previews on the progress bar and what
;; the picture says in fullscreen;
;; quor-video-mpv-resume.el where files were left;
;; quor-video-mpv-playlist.el, -transcript.el and -mpris.el the playlist
;; buffer, transcripts and the desktop's media keys;
;; quor-video-mpv-org.el Org links; quor-video-mpv-module.el the module.

;;; Code:

(require 'cl-lib)
(require 'subr-x)
(require 'face-remap)
(require 'quor-video-mpv-core)
(require 'quor-video-mpv-notes)
(require 'quor-video-mpv-playlist)
(require 'quor-video-mpv-transcript)
(require 'quor-video-mpv-mpris)
(require 'quor-video-mpv-look)

(declare-function quor-video-mpv--native-version "ext:quor-video-mpv" ())
(declare-function dired-get-marked-files "dired")
(declare-function org-link-make-string "ol" (link &optional description))

(defconst quor-video-mpv--version "0.4.0"
  "This package's version, as in its Version header.")

;;;###autoload
(defun quor-video-mpv-version (&optional insert)
  "Say which versions of quor-video-mpv and libmpv are in use; return the text.
Name too what shows the picture of the player commands act on, if
any.  With INSERT, interactively a prefix argument, insert it at point."
  (interactive "P")
  (let* ((api (and (fboundp 'quor-video-mpv--native-version)
                   (quor-video-mpv--native-version)))
         (session (quor-video-mpv--current-session))
         (text (format "quor-video-mpv %s, %s%s" quor-video-mpv--version
                       (cond (api (format "libmpv client API %d.%d"
                                          (ash api -16) (logand api #xffff)))
                             ((fboundp 'quor-video-mpv--native-version) "libmpv not found")
                             (t "module not loaded"))
                       (if (quor-video-mpv--live-p session)
                           (format "; %s shows %s"
                                   (quor-video-mpv--output-name session)
                                   (quor-video-mpv--name (quor-video-mpv-file
                                                          (quor-video-mpv--session-buffer session))))
                         ""))))
    (if insert (insert text) (message "%s" text))
    text))

;;;; Opening

;;;###autoload
(defun quor-video-mpv-open (file)
  "Play FILE, a file name, a directory or a URL, and return its buffer.
A directory plays its media files in name order.  Interactively,
read a file or directory name, or a URL with a prefix argument."
  (interactive (list (if current-prefix-arg
                         (read-string "Play URL: ")
                       (read-file-name "Play: " nil nil t))))
  (let ((target (quor-video-mpv--target file)))
    (quor-video-mpv-play-list (quor-video-mpv--items target) (quor-video-mpv--list-name target))))

(defun quor-video-mpv--list-name (target)
  "The name of the buffer that plays TARGET, if it is a directory, else nil."
  (and (not (quor-video-mpv--url-p target)) (file-directory-p target)
       (quor-video-mpv--name target)))

;;;###autoload
(defun quor-video-mpv-dired-play ()
  "Play the marked files in Dired, or the file at point, in order."
  (interactive)
  (let ((files (dired-get-marked-files)))
    ;; Before any file function connects to the other host.
    (mapc #'quor-video-mpv--local-name files)
    (if (and (= (length files) 1) (file-directory-p (car files)))
        (quor-video-mpv-open (car files))
      (let ((media (cl-remove-if-not #'quor-video-mpv--media-p files))
            (others (cl-remove-if #'quor-video-mpv--media-p files)))
        (unless media
          (user-error "None of the marked files is a media file"))
        (prog1 (quor-video-mpv-play-list
                media (when (> (length media) 1) (quor-video-mpv--name default-directory)))
          (when others
            (message "Not playing %s: not media files"
                     (mapconcat #'quor-video-mpv--name others ", "))))))))

(defun quor-video-mpv-play-list (items &optional name)
  "Play ITEMS, file names or URLs, one after another; return the buffer.
NAME names the buffer, after the first item when nil.  A single
item that plays already shows its buffer again."
  (let ((buffer (quor-video-mpv--open-items items name)))
    (pop-to-buffer-same-window buffer)
    buffer))

;;;###autoload
(defun quor-video-mpv-open-at (file seconds &optional from)
  "Play FILE, a file name, a directory or a URL, from SECONDS in.
Return its buffer.
The buffer playing it already, if any, seeks there instead.  FROM
non-nil says someone else named FILE: `link' or `bookmark'.  Then a
URL, or a file that may be a playlist, plays only once you said yes,
and anything else plays with libmpv kept from reaching further (see
`quor-video-mpv-confirm-remote-links')."
  (let* ((target (quor-video-mpv--target file))
         (playing (quor-video-mpv--playing-buffer target))
         (buffer (or playing
                     (let ((items (quor-video-mpv--items target)))
                       (quor-video-mpv--open-items
                        items (quor-video-mpv--list-name target) seconds
                        (and from (quor-video-mpv--foreign-options items from)))))))
    (pop-to-buffer buffer)
    (when playing
      (with-current-buffer buffer
        (quor-video-mpv-seek-to seconds)))
    buffer))

(defun quor-video-mpv--open-items (items &optional name start options)
  "A buffer that plays ITEMS, from START seconds into the first one.
NAME names a new buffer, after the first item when nil.  A single
item that plays already keeps its buffer.  OPTIONS are libmpv
options of the new player's own."
  (setq items (mapcar #'quor-video-mpv--target items))
  (or (and (null (cdr items)) (quor-video-mpv--playing-buffer (car items)))
      (let ((buffer (generate-new-buffer
                     (format "*video %s*" (or name (quor-video-mpv--name (car items))))))
            (opened nil))
        ;; Nothing stays behind when opening fails, a Lisp error included.
        (unwind-protect
            (progn
              (with-current-buffer buffer
                (quor-video-mpv-mode))
              (quor-video-mpv--start-session buffer items start options)
              (setq opened t))
          (unless opened
            (kill-buffer buffer)))
        buffer)))

;;;; Commands

(defun quor-video-mpv--item (session)
  "SESSION's item: what it knows of the file playing."
  (quor-video-mpv--session-item session))

;;;###autoload
(defun quor-video-mpv-toggle-pause ()
  "Pause or resume playback; at the end, play again from the start."
  (interactive)
  (quor-video-mpv--with-session session
    (quor-video-mpv--update-status session)
    (let ((item (quor-video-mpv--item session)))
      (pcase (quor-video-mpv--item-state item)
        ('ended (quor-video-mpv--command session "Cannot play again" "seek" "0" "absolute")
                (quor-video-mpv--set session "pause" nil))
        ('failed (quor-video-mpv--failed-error session))
        (_ (when (quor-video-mpv--item-hidden-pause item)
             (setf (quor-video-mpv--item-hidden-pause item) 'declined))
           (quor-video-mpv--command session "Cannot pause" "cycle" "pause"))))
    (quor-video-mpv--update-status session)))

;;;###autoload
(defun quor-video-mpv-seek (seconds)
  "Seek SECONDS forward, or backward when SECONDS is negative."
  (interactive "nSeek by seconds: ")
  (quor-video-mpv--with-session session
    (quor-video-mpv--command session "Cannot seek now" "seek" (number-to-string seconds)
                             "relative+exact")
    (quor-video-mpv--update-status session)))

(defun quor-video-mpv-seek-to (seconds)
  "Play from SECONDS into the file."
  (quor-video-mpv--with-session session
    (if (eq (quor-video-mpv--state session) 'loading)
        (quor-video-mpv--set session "start" (number-to-string seconds))
      (quor-video-mpv--command session "Cannot seek now" "seek" (number-to-string seconds)
                               "absolute+exact"))
    (quor-video-mpv--update-status session)))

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
  (quor-video-mpv--with-session session
    (apply #'quor-video-mpv--command session failure args)
    (quor-video-mpv--update-status session)))

(defconst quor-video-mpv--speeds '(0.5 0.75 1.0 1.25 1.5 1.75 2.0 2.5 3.0)
  "The speeds `quor-video-mpv-faster' and `quor-video-mpv-slower' step through.")

(defun quor-video-mpv--step-speed (faster)
  "Play at the next speed of `quor-video-mpv--speeds', up when FASTER, else down.
From a speed between two steps, the step next to it that way."
  (quor-video-mpv--with-session session
    (let* ((speed (or (quor-video-mpv--get session "speed" 'float) 1.0))
           (next (if faster
                     (cl-find-if (lambda (step) (> step (+ speed 0.001))) quor-video-mpv--speeds)
                   (cl-find-if (lambda (step) (< step (- speed 0.001)))
                               (reverse quor-video-mpv--speeds)))))
      (unless next
        (user-error (if faster "Already at the fastest speed, %.2f" "Already at the slowest speed, %.2f")
                    speed))
      (quor-video-mpv--command session "Cannot change the speed"
                               "set" "speed" (number-to-string next))
      (quor-video-mpv--update-status session)
      (message "Speed %.2f" next))))

;;;###autoload
(defun quor-video-mpv-faster ()
  "Play at the next faster speed: 1.25, 1.5, 1.75, 2, 2.5, 3."
  (interactive)
  (quor-video-mpv--step-speed t))

;;;###autoload
(defun quor-video-mpv-slower ()
  "Play at the next slower speed: down to 0.75, then 0.5."
  (interactive)
  (quor-video-mpv--step-speed nil))

;;;###autoload
(defun quor-video-mpv-normal-speed ()
  "Play at normal speed again."
  (interactive)
  (quor-video-mpv--change "Cannot change the speed" "set" "speed" "1")
  (message "Speed 1.00"))

(defun quor-video-mpv--parse-time (text position duration)
  "The moment TEXT names, in seconds, from POSITION into a file of DURATION.
TEXT is a time, 12:34, 1:02:03 or 83.5; a move, +30 or -10 seconds
or +1:00; or a share of the file, 50%.  Signal a `user-error' for
anything else."
  (let ((text (string-trim text)))
    (cond
     ((string-match "\\`\\([0-9]+\\(?:\\.[0-9]*\\)?\\)%\\'" text)
      (unless duration
        (user-error "The file's duration is not known yet"))
      (* duration (/ (string-to-number (match-string 1 text)) 100.0)))
     ((string-match "\\`\\([-+]\\)?\\([0-9]+\\(?::[0-9]+\\)\\{0,2\\}\\(?:\\.[0-9]*\\)?\\)\\'" text)
      (let ((seconds 0)
            (sign (match-string 1 text)))
        (dolist (part (split-string (match-string 2 text) ":"))
          (setq seconds (+ (* seconds 60) (string-to-number part))))
        (cond ((equal sign "+") (+ (or position 0) seconds))
              ((equal sign "-") (- (or position 0) seconds))
              (t seconds))))
     (t (user-error "Cannot read %S as a time: write 12:34, 1:02:03, +30, -10 or 50%%" text)))))

;;;###autoload
(defun quor-video-mpv-go-to (time)
  "Play from TIME, read as 12:34, 1:02:03, +30, -10 or 50%."
  (interactive (list (read-string "Go to (12:34, 1:02:03, +30, -10, 50%): ")))
  (quor-video-mpv--with-session session
    (let ((seconds (quor-video-mpv--parse-time
                    time (quor-video-mpv--get session "time-pos" 'float)
                    (quor-video-mpv--get session "duration" 'float))))
      (quor-video-mpv-seek-to (max 0 seconds)))))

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
  (message "%s" (if (quor-video-mpv--with-session session
                      (quor-video-mpv--get session "mute" 'bool))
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
  (quor-video-mpv--with-session session
    (quor-video-mpv--command session (format "Cannot switch %s" (downcase noun)) "cycle" property)
    (let ((track (quor-video-mpv--get session (concat "current-tracks/" kind))))
      (if (and (equal kind "audio") (quor-video-mpv--item-silent (quor-video-mpv--item session)))
          ;; libmpv turns the track on and off again: it has no output.
          (message "Audio: there is no sound output (no PipeWire, PulseAudio or ALSA device)")
        (message "%s: %s" noun (if track (quor-video-mpv--track-name track) "off"))))))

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
  (quor-video-mpv--with-session session
    (let ((count (or (quor-video-mpv--get session "chapters" 'int) 0))
          (current (or (quor-video-mpv--get session "chapter" 'int) -1)))
      (when (< count 1)
        (user-error "No chapters"))
      (let ((target (+ current delta)))
        (unless (< -1 target count)
          (user-error (if (> delta 0) "No next chapter" "No previous chapter")))
        (quor-video-mpv--command session "Cannot change the chapter"
                                 "set" "chapter" (number-to-string target))
        (let ((title (quor-video-mpv--get session (format "chapter-list/%d/title" target) 'string)))
          (message "Chapter %d/%d%s" (1+ target) count
                   (if (and title (not (string-empty-p title))) (concat ": " title) "")))))))

;;;###autoload
(defun quor-video-mpv-choose-chapter ()
  "Go to a chapter chosen by its title, with completion."
  (interactive)
  (quor-video-mpv--with-session session
    (let* ((chapters (or (quor-video-mpv--get session "chapter-list")
                         (user-error "No chapters")))
           (names (cl-loop for chapter in chapters
                           for index from 0
                           collect (cons (format "%d. %s  %s" (1+ index)
                                                 (or (cdr (assoc "title" chapter)) "")
                                                 (quor-video-mpv--format-time
                                                  (cdr (assoc "time" chapter))))
                                         index)))
           (choice (completing-read "Chapter: " names nil t)))
      (quor-video-mpv--command session "Cannot change the chapter"
                               "set" "chapter" (number-to-string (cdr (assoc choice names))))
      (message "Chapter %s" choice))))

(defun quor-video-mpv--choose-track (kind property noun)
  "Switch to a track of KIND, chosen by name, through PROPERTY; NOUN names it."
  (quor-video-mpv--with-session session
    (let* ((tracks (cl-remove-if-not (lambda (track) (equal (cdr (assoc "type" track)) kind))
                                     (quor-video-mpv--get session "track-list")))
           (names (cons (cons "off" "no")
                        (mapcar (lambda (track)
                                  (cons (format "%d. %s" (cdr (assoc "id" track))
                                                (quor-video-mpv--track-name track))
                                        (number-to-string (cdr (assoc "id" track)))))
                                tracks))))
      (unless tracks
        (user-error "No %s tracks" (downcase noun)))
      (let ((choice (completing-read (format "%s: " noun) names nil t)))
        (quor-video-mpv--command session (format "Cannot switch %s" (downcase noun))
                                 "set" property (cdr (assoc choice names)))
        (message "%s: %s" noun choice)))))

;;;###autoload
(defun quor-video-mpv-choose-subtitle ()
  "Show the subtitle track chosen by its name, or none, with completion."
  (interactive)
  (quor-video-mpv--choose-track "sub" "sid" "Subtitles"))

;;;###autoload
(defun quor-video-mpv-choose-audio ()
  "Play the audio track chosen by its name, or none, with completion."
  (interactive)
  (quor-video-mpv--choose-track "audio" "aid" "Audio"))

;;;###autoload
(defun quor-video-mpv-loop ()
  "Loop a passage: mark its start, then its end, then stop looping."
  (interactive)
  (quor-video-mpv--with-session session
    (quor-video-mpv--command session "Cannot loop" "ab-loop")
    (let ((a (quor-video-mpv--get session "ab-loop-a" 'float))
          (b (quor-video-mpv--get session "ab-loop-b" 'float)))
      (quor-video-mpv--update-status session)
      (message "%s" (cond (b (format "Looping %s to %s" (quor-video-mpv--format-time a t)
                                     (quor-video-mpv--format-time b t)))
                          (a (format "Loop from %s: press again where it ends"
                                     (quor-video-mpv--format-time a t)))
                          (t "Loop off"))))))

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
  "Play the file DELTA places on in the playlist.
A file that fails on the way is skipped, the same way."
  (quor-video-mpv--with-session session
    (let ((target (+ (quor-video-mpv--session-index session) delta)))
      (unless (< -1 target (length (quor-video-mpv--session-playlist session)))
        (user-error (if (> delta 0) "No next file" "No previous file")))
      (setf (quor-video-mpv--session-direction session) (if (> delta 0) 1 -1))
      (quor-video-mpv--load session target))))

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

;;;; Fullscreen

(defcustom quor-video-mpv-fullscreen-header nil
  "Non-nil means the header line stays on the video in fullscreen.
By default fullscreen shows the picture alone; what a key does
shows in the echo area, at the bottom."
  :type 'boolean
  :group 'quor-video-mpv)

(cl-defstruct (quor-video-mpv--fullscreen (:constructor quor-video-mpv--fullscreen-create)
                                          (:copier nil))
  "How a frame was before a video filled it."
  frame configuration parameters faces buffer cookie)

(defconst quor-video-mpv--fullscreen-parameters
  '((fullscreen . fullboth) (menu-bar-lines . 0) (tool-bar-lines . 0) (tab-bar-lines . 0)
    (vertical-scroll-bars . nil) (horizontal-scroll-bars . nil)
    (left-fringe . 0) (right-fringe . 0))
  "The frame parameters fullscreen sets, for the picture alone on the screen.")

(defconst quor-video-mpv--fullscreen-faces
  '((default :background "black" :foreground "gray80")
    (fringe :background "black"))
  "The faces fullscreen sets in its frame: the echo area's line is black too.")

(defvar quor-video-mpv--fullscreen nil
  "How the frame a video fills was before, while one does.")

;;;###autoload
(defun quor-video-mpv-toggle-fullscreen ()
  "Fill the frame with the video alone, or go back to how the frame was."
  (interactive)
  (if quor-video-mpv--fullscreen
      (quor-video-mpv-leave-fullscreen)
    (let ((buffer (quor-video-mpv--with-session _session (current-buffer)))
          (frame (selected-frame)))
      (setq quor-video-mpv--fullscreen
            (quor-video-mpv--fullscreen-create
             :frame frame
             :configuration (current-window-configuration)
             :parameters (mapcar (lambda (parameter)
                                   (cons (car parameter) (frame-parameter frame (car parameter))))
                                 quor-video-mpv--fullscreen-parameters)
             :faces (mapcar (lambda (face)
                              (cons (car face)
                                    (cl-loop for (attribute _) on (cdr face) by #'cddr
                                             append (list attribute
                                                          (face-attribute (car face) attribute
                                                                          frame)))))
                            quor-video-mpv--fullscreen-faces)
             :buffer buffer
             :cookie (with-current-buffer buffer
                       (face-remap-add-relative 'default :background "black"))))
      (pop-to-buffer-same-window buffer)
      (delete-other-windows)
      (setq mode-line-format nil)
      (unless quor-video-mpv-fullscreen-header
        (setq header-line-format nil))
      (dolist (face quor-video-mpv--fullscreen-faces)
        (apply #'set-face-attribute (car face) frame (cdr face)))
      (modify-frame-parameters frame quor-video-mpv--fullscreen-parameters))))

(defun quor-video-mpv-leave-fullscreen ()
  "Bring back the frame a video fills, as it was before."
  (interactive)
  (let ((before quor-video-mpv--fullscreen))
    (when before
      (setq quor-video-mpv--fullscreen nil)
      (let ((frame (quor-video-mpv--fullscreen-frame before)))
        (when (frame-live-p frame)
          (dolist (face (quor-video-mpv--fullscreen-faces before))
            (apply #'set-face-attribute (car face) frame (cdr face)))
          (modify-frame-parameters frame (quor-video-mpv--fullscreen-parameters before))
          (set-window-configuration (quor-video-mpv--fullscreen-configuration before))))
      (when (buffer-live-p (quor-video-mpv--fullscreen-buffer before))
        (with-current-buffer (quor-video-mpv--fullscreen-buffer before)
          (face-remap-remove-relative (quor-video-mpv--fullscreen-cookie before))
          (kill-local-variable 'mode-line-format)
          (setq header-line-format 'quor-video-mpv--header))))))

(defun quor-video-mpv--when-fullscreen (command)
  "COMMAND while a video fills a frame, else nil: no binding.
For a key's binding only in fullscreen, as `menu-item' filters go."
  (and quor-video-mpv--fullscreen command))

;;;###autoload
(defun quor-video-mpv-quit ()
  "Stop playing and kill the buffer."
  (interactive)
  (with-current-buffer (quor-video-mpv--session-buffer (quor-video-mpv--command-session t))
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
    (unless (quor-video-mpv--live-p (quor-video-mpv--buffer-session buffer))
      (user-error "This buffer has no player"))
    buffer))

;;;###autoload
(defun quor-video-mpv-mouse-toggle-pause (event)
  "Pause or resume the video clicked on in EVENT."
  (interactive "e")
  (with-current-buffer (quor-video-mpv--event-buffer event)
    (quor-video-mpv-toggle-pause)))

;;;###autoload
(defun quor-video-mpv-mouse-toggle-fullscreen (event)
  "Fill the frame with the video double-clicked on in EVENT, or go back.
The double click's first click paused or resumed: the second undoes it."
  (interactive "e")
  (with-current-buffer (quor-video-mpv--event-buffer event)
    (quor-video-mpv-toggle-pause)
    (quor-video-mpv-toggle-fullscreen)))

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
      (let ((duration (quor-video-mpv-duration)))
        (when (and fraction duration)
          (quor-video-mpv-seek-to (* fraction duration)))))))

;;;; Keys and the mode

;;;###autoload (autoload 'quor-video-mpv-command-map "quor-video-mpv" nil t 'keymap)
(defvar quor-video-mpv-command-map
  (let ((map (make-sparse-keymap)))
    (define-key map (kbd "SPC") #'quor-video-mpv-toggle-pause)
    (define-key map "b" #'quor-video-mpv-seek-backward)
    (define-key map "f" #'quor-video-mpv-seek-forward)
    (define-key map "t" #'quor-video-mpv-insert-timestamp)
    (define-key map "l" #'quor-video-mpv-insert-link)
    (define-key map "i" #'quor-video-mpv-insert-frame)
    (define-key map "g" #'quor-video-mpv-go-to)
    (define-key map "o" #'quor-video-mpv-open)
    (define-key map "T" #'quor-video-mpv-transcript)
    map)
  "Keys for the player used last, from any buffer.
Bind it to a prefix of your own, for example:
  (global-set-key (kbd \"C-c v\") \\='quor-video-mpv-command-map)")
(fset 'quor-video-mpv-command-map quor-video-mpv-command-map)

(defvar quor-video-mpv-mode-map
  (let ((map (make-sparse-keymap)))
    (define-key map (kbd "SPC") #'quor-video-mpv-toggle-pause)
    (define-key map (kbd "RET") #'quor-video-mpv-toggle-pause)
    (define-key map "g" #'quor-video-mpv-go-to)
    (define-key map [right] #'quor-video-mpv-seek-forward)
    (define-key map [left] #'quor-video-mpv-seek-backward)
    (define-key map [up] #'quor-video-mpv-seek-forward-minute)
    (define-key map [down] #'quor-video-mpv-seek-backward-minute)
    (define-key map "]" #'quor-video-mpv-faster)
    (define-key map "[" #'quor-video-mpv-slower)
    (define-key map "=" #'quor-video-mpv-normal-speed)
    (define-key map "l" #'quor-video-mpv-loop)
    (define-key map "0" #'quor-video-mpv-louder)
    (define-key map "9" #'quor-video-mpv-quieter)
    (define-key map "m" #'quor-video-mpv-toggle-mute)
    (define-key map "." #'quor-video-mpv-frame-step)
    (define-key map "," #'quor-video-mpv-frame-back-step)
    (define-key map "j" #'quor-video-mpv-next-subtitle)
    (define-key map "a" #'quor-video-mpv-next-audio)
    (define-key map "J" #'quor-video-mpv-choose-subtitle)
    (define-key map "A" #'quor-video-mpv-choose-audio)
    (define-key map "C" #'quor-video-mpv-choose-chapter)
    (define-key map "n" #'quor-video-mpv-next-chapter)
    (define-key map "p" #'quor-video-mpv-previous-chapter)
    (define-key map "N" #'quor-video-mpv-next-file)
    (define-key map "P" #'quor-video-mpv-previous-file)
    (define-key map "L" #'quor-video-mpv-playlist)
    (define-key map "f" #'quor-video-mpv-toggle-fullscreen)
    (define-key map "s" #'quor-video-mpv-save-frame)
    (define-key map "w" #'quor-video-mpv-copy-timestamp)
    (define-key map "t" #'quor-video-mpv-transcript)
    (define-key map "q" #'quor-video-mpv-quit)
    (define-key map "z" #'quor-video-mpv-zoom-in)
    (define-key map "Z" #'quor-video-mpv-zoom-out)
    (define-key map (kbd "M-DEL") #'quor-video-mpv-zoom-reset)
    (define-key map [M-left] #'quor-video-mpv-pan-left)
    (define-key map [M-right] #'quor-video-mpv-pan-right)
    (define-key map [M-up] #'quor-video-mpv-pan-up)
    (define-key map [M-down] #'quor-video-mpv-pan-down)
    (define-key map [mouse-1] #'quor-video-mpv-mouse-toggle-pause)
    (define-key map [down-mouse-1] #'ignore)
    (define-key map [double-mouse-1] #'quor-video-mpv-mouse-toggle-fullscreen)
    ;; Elsewhere ESC stays the prefix of meta keys.
    (define-key map [escape] `(menu-item "" quor-video-mpv-leave-fullscreen
                                         :filter quor-video-mpv--when-fullscreen))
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
  (setq-local bookmark-make-record-function #'quor-video-mpv-bookmark-make-record)
  ;; Nothing to read again from a file: the header and picture are redrawn.
  (setq-local revert-buffer-function #'quor-video-mpv--redraw)
  (add-hook 'kill-buffer-hook #'quor-video-mpv--destroy-buffer-session nil t)
  (add-hook 'change-major-mode-hook #'quor-video-mpv--destroy-buffer-session nil t))

(defun quor-video-mpv--redraw (&rest _)
  "Read the current buffer's player again and redraw its header line."
  (let ((session quor-video-mpv--session))
    (when (quor-video-mpv--live-p session)
      (quor-video-mpv--update-status session)
      (quor-video-mpv--schedule t))))

(defun quor-video-mpv--destroy-buffer-session ()
  "Destroy the current buffer's player: the buffer or its mode is going."
  (when quor-video-mpv--session
    (quor-video-mpv--destroy quor-video-mpv--session)))

(provide 'quor-video-mpv)

;; Org links to a moment of a video, once Org is there.
;;;###autoload
(with-eval-after-load 'ol
  (require 'quor-video-mpv-org))
;;; quor-video-mpv.el ends here
