;;; quor-video-mpv-commands.el --- The player commands, and the player they act on  -*- lexical-binding: t; -*-

;; This file is not part of GNU Emacs.

;;; Commentary:

;; The commands a user gives a player: opening files, playback, speed,
;; volume, tracks, chapters, the playlist's files, fullscreen, quitting
;; and the mouse.  They act on one player, chosen by one rule
;; (`quor-video-mpv--current-session'): a player buffer's own, else the
;; one the buffer took a link or timestamp from, else the one shown in
;; the selected frame, else the one used last.  `quor-video-mpv--with-session'
;; and `quor-video-mpv--command' are how a command reaches it, and say
;; in a sentence when it cannot.
;;
;; The features (notes, the playlist buffer, transcripts, the desktop's
;; media keys, Org links) require this file for what they do to a
;; player; quor-video-mpv.el binds the keys and defines the mode.

;;; Code:

(require 'cl-lib)
(require 'subr-x)
(require 'quor-video-mpv-core)
(require 'quor-video-mpv-follow)

(declare-function dired-get-marked-files "dired")
;; The mode's keys reach every feature's commands, so it comes last of
;; all; a player's buffer is put in it as it opens.
(declare-function quor-video-mpv-mode "quor-video-mpv" ())

;;;; The player commands act on

(defvar-local quor-video-mpv--notes-session nil
  "In a notes buffer, the session it took a link or a timestamp from.
Its commands keep acting on that player while it lives.")

(defun quor-video-mpv--live-sessions ()
  "The live sessions, the one whose buffer was used last first."
  (let ((sessions nil))
    (dolist (buffer (buffer-list))
      (let ((session (buffer-local-value 'quor-video-mpv--session buffer)))
        (when (quor-video-mpv--live-p session)
          (push session sessions))))
    (nreverse sessions)))

(defun quor-video-mpv--current-session ()
  "The session commands act on, or nil.
In a player buffer, its own, whatever its state.  Elsewhere, the one
the buffer took a link or timestamp from while it lives; else the one
shown in the selected frame, the one used last if several; else the
one used last."
  (or (quor-video-mpv--buffer-session nil)
      (and (quor-video-mpv--live-p quor-video-mpv--notes-session)
           quor-video-mpv--notes-session)
      (let ((sessions (quor-video-mpv--live-sessions)))
        (or (cl-find-if (lambda (session)
                          (get-buffer-window (quor-video-mpv--session-buffer session)
                                             (selected-frame)))
                        sessions)
            (car sessions)))))

(defun quor-video-mpv--chosen-among-others-p (session)
  "Non-nil when commands outside SESSION's buffer could mean another player."
  (and (not (eq (quor-video-mpv--buffer-session nil) session))
       (cdr (quor-video-mpv--live-sessions))))

(defun quor-video-mpv-current-player ()
  "The player commands act on, for your own Lisp, or nil.
In a player buffer, its own; elsewhere, the one the buffer took a
link or timestamp from, else the one shown in the selected frame,
else the one used last."
  (let ((session (quor-video-mpv--current-session)))
    (and session (quor-video-mpv--session-player session))))

(defun quor-video-mpv--failed-error (session)
  "Signal a `user-error' saying that SESSION's file failed, and why."
  (let ((item (quor-video-mpv--session-item session)))
    (user-error "%s failed: %s" (quor-video-mpv--name (quor-video-mpv--item-file item))
                (or (quor-video-mpv--item-failure item) "open it again"))))

(defvar quor-video-mpv--command-functions nil
  "Functions called with a session and the command ARGS it just took.")

(defun quor-video-mpv--command (session failure &rest args)
  "Send the command ARGS, strings, to SESSION's player.
When libmpv refuses, signal a `user-error' that starts with the
sentence FAILURE.  The loop looks at the player often for a moment."
  (when (eq (quor-video-mpv--state session) 'failed)
    (quor-video-mpv--failed-error session))
  (let ((result (quor-video-mpv--send session args)))
    (unless (eql result 0)
      (user-error "%s (%s)" failure (cdr result)))
    (setf (quor-video-mpv--session-eager-until session) (+ (float-time) 1))
    (quor-video-mpv--schedule t)
    (run-hook-with-args 'quor-video-mpv--command-functions session args)))

(defun quor-video-mpv--command-session (&optional even-stopped)
  "The session commands act on; signal a `user-error' when there is none.
Unless EVEN-STOPPED, signal one too when its player has stopped, as a
file that failed leaves it."
  (let ((session (or (quor-video-mpv--current-session)
                     (user-error "No video is playing: open one with M-x quor-video-mpv-open"))))
    (unless (or even-stopped (quor-video-mpv--session-player session))
      (quor-video-mpv--failed-error session))
    session))

(defun quor-video-mpv--name-target (session)
  "Name SESSION's file in the echo area, after what the command said.
For a command run outside a player buffer while several play."
  (when (quor-video-mpv--chosen-among-others-p session)
    (let ((name (quor-video-mpv--name (quor-video-mpv--item-file (quor-video-mpv--session-item session))))
          (said (current-message)))
      (message "%s" (if said (format "%s   [%s]" said name) (format "[%s]" name))))))

(defmacro quor-video-mpv--with-session (var &rest body)
  "Bind VAR to the session commands act on, and run BODY in its buffer.
Outside a player buffer, when the choice was not the only one, the
echo area names the file afterwards."
  (declare (indent 1) (debug (symbolp body)))
  (let ((session (make-symbol "session")))
    `(let ((,session (quor-video-mpv--command-session)))
       (prog1 (with-current-buffer (quor-video-mpv--session-buffer ,session)
                (let ((,var ,session))
                  ,@body))
         (quor-video-mpv--name-target ,session)))))

;;;; Opening

;;;###autoload (autoload 'quor-video-mpv-open "quor-video-mpv" nil t)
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

;;;###autoload (autoload 'quor-video-mpv-dired-play "quor-video-mpv" nil t)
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

;;;###autoload (autoload 'quor-video-mpv-open-at "quor-video-mpv")
(defun quor-video-mpv-open-at (file seconds &optional from)
  "Play FILE, a file name, a directory or a URL, from SECONDS in.
Return its buffer, shown, its window selected only as
`quor-video-mpv-follow-selects-video' says.
The buffer playing it already, if any, plays from there instead,
as `quor-video-mpv-follow-plays' says.  FROM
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
    (quor-video-mpv--show-video buffer)
    (when playing
      (with-current-buffer buffer
        (quor-video-mpv--play-from seconds)))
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

;;;###autoload (autoload 'quor-video-mpv-toggle-pause "quor-video-mpv" nil t)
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
           (quor-video-mpv--rewind-on-resume session)
           (quor-video-mpv--command session "Cannot pause" "cycle" "pause"))))
    (quor-video-mpv--update-status session)))

;;;###autoload (autoload 'quor-video-mpv-seek "quor-video-mpv" nil t)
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

(defun quor-video-mpv--play-from (seconds)
  "Play the current buffer's video from SECONDS, as following a moment does.
A paused video resumes, unless `quor-video-mpv-follow-plays' is nil."
  (quor-video-mpv-seek-to seconds)
  (quor-video-mpv--with-session session
    (quor-video-mpv--resume-followed session)))

;;;###autoload (autoload 'quor-video-mpv-rewind "quor-video-mpv" nil t)
(defun quor-video-mpv-rewind ()
  "Go `quor-video-mpv-rewind-seconds' back, to hear the last words again."
  (interactive)
  (quor-video-mpv-seek (- quor-video-mpv-rewind-seconds)))

;;;###autoload (autoload 'quor-video-mpv-seek-forward "quor-video-mpv" nil t)
(defun quor-video-mpv-seek-forward ()
  "Seek 5 seconds forward."
  (interactive)
  (quor-video-mpv-seek quor-video-mpv--seek-step))

;;;###autoload (autoload 'quor-video-mpv-seek-backward "quor-video-mpv" nil t)
(defun quor-video-mpv-seek-backward ()
  "Seek 5 seconds backward."
  (interactive)
  (quor-video-mpv-seek (- quor-video-mpv--seek-step)))

;;;###autoload (autoload 'quor-video-mpv-seek-forward-minute "quor-video-mpv" nil t)
(defun quor-video-mpv-seek-forward-minute ()
  "Seek 60 seconds forward."
  (interactive)
  (quor-video-mpv-seek 60))

;;;###autoload (autoload 'quor-video-mpv-seek-backward-minute "quor-video-mpv" nil t)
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

;;;###autoload (autoload 'quor-video-mpv-faster "quor-video-mpv" nil t)
(defun quor-video-mpv-faster ()
  "Play at the next faster speed: 1.25, 1.5, 1.75, 2, 2.5, 3."
  (interactive)
  (quor-video-mpv--step-speed t))

;;;###autoload (autoload 'quor-video-mpv-slower "quor-video-mpv" nil t)
(defun quor-video-mpv-slower ()
  "Play at the next slower speed: down to 0.75, then 0.5."
  (interactive)
  (quor-video-mpv--step-speed nil))

;;;###autoload (autoload 'quor-video-mpv-normal-speed "quor-video-mpv" nil t)
(defun quor-video-mpv-normal-speed ()
  "Play at normal speed again."
  (interactive)
  (quor-video-mpv--change "Cannot change the speed" "set" "speed" "1")
  (message "Speed 1.00"))

;;;###autoload (autoload 'quor-video-mpv-half-speed "quor-video-mpv" nil t)
(defun quor-video-mpv-half-speed ()
  "Play at half the speed, as mpv's { does."
  (interactive)
  (quor-video-mpv--multiply-speed 0.5))

;;;###autoload (autoload 'quor-video-mpv-double-speed "quor-video-mpv" nil t)
(defun quor-video-mpv-double-speed ()
  "Play at twice the speed, as mpv's } does."
  (interactive)
  (quor-video-mpv--multiply-speed 2.0))

(defun quor-video-mpv--multiply-speed (factor)
  "Play at FACTOR times the speed, within libmpv's bounds, and say the speed."
  (quor-video-mpv--with-session session
    (quor-video-mpv--command session "Cannot change the speed"
                             "multiply" "speed" (number-to-string factor))
    (quor-video-mpv--update-status session)
    (message "Speed %.2f" (quor-video-mpv--get session "speed" 'float))))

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

;;;###autoload (autoload 'quor-video-mpv-go-to "quor-video-mpv" nil t)
(defun quor-video-mpv-go-to (time)
  "Play from TIME, read as 12:34, 1:02:03, +30, -10 or 50%."
  (interactive (list (read-string "Go to (12:34, 1:02:03, +30, -10, 50%): ")))
  (quor-video-mpv--with-session session
    (let ((seconds (quor-video-mpv--parse-time
                    time (quor-video-mpv--get session "time-pos" 'float)
                    (quor-video-mpv--get session "duration" 'float))))
      (quor-video-mpv-seek-to (max 0 seconds)))))

;;;###autoload (autoload 'quor-video-mpv-louder "quor-video-mpv" nil t)
(defun quor-video-mpv-louder ()
  "Raise the volume."
  (interactive)
  (quor-video-mpv--change "Cannot change the volume" "add" "volume" "2"))

;;;###autoload (autoload 'quor-video-mpv-quieter "quor-video-mpv" nil t)
(defun quor-video-mpv-quieter ()
  "Lower the volume."
  (interactive)
  (quor-video-mpv--change "Cannot change the volume" "add" "volume" "-2"))

;;;###autoload (autoload 'quor-video-mpv-toggle-mute "quor-video-mpv" nil t)
(defun quor-video-mpv-toggle-mute ()
  "Mute or unmute."
  (interactive)
  (quor-video-mpv--change "Cannot mute" "cycle" "mute")
  (message "%s" (if (quor-video-mpv--with-session session
                      (quor-video-mpv--get session "mute" 'bool))
                    "Muted"
                  "Sound on")))

;;;###autoload (autoload 'quor-video-mpv-frame-step "quor-video-mpv" nil t)
(defun quor-video-mpv-frame-step ()
  "Show the next frame and pause."
  (interactive)
  (quor-video-mpv--change "Cannot step forward" "frame-step"))

;;;###autoload (autoload 'quor-video-mpv-frame-back-step "quor-video-mpv" nil t)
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

;;;###autoload (autoload 'quor-video-mpv-next-subtitle "quor-video-mpv" nil t)
(defun quor-video-mpv-next-subtitle ()
  "Switch to the next subtitle track, or none after the last."
  (interactive)
  (quor-video-mpv--next-track "sub" "sub" "Subtitles"))

;;;###autoload (autoload 'quor-video-mpv-next-audio "quor-video-mpv" nil t)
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

;;;###autoload (autoload 'quor-video-mpv-choose-chapter "quor-video-mpv" nil t)
(defun quor-video-mpv-choose-chapter ()
  "Go to a chapter chosen by its title, with completion.
The completions show each chapter's number and time beside it."
  (interactive)
  (quor-video-mpv--with-session session
    (let* ((chapters (or (quor-video-mpv--get session "chapter-list")
                         (user-error "No chapters")))
           (names (quor-video-mpv--chapter-names chapters))
           (choice (completing-read "Chapter: " (quor-video-mpv--annotated-table names) nil t))
           (index (cadr (assoc choice names))))
      (quor-video-mpv--command session "Cannot change the chapter"
                               "set" "chapter" (number-to-string index))
      (message "Chapter %d: %s" (1+ index) choice))))

(defun quor-video-mpv--chapter-names (chapters)
  "The choices for CHAPTERS, libmpv's chapter list: (TITLE INDEX ANNOTATION) each.
A chapter without a title is called by its number, and a title
that comes again carries its number too, for each choice to be one."
  (let ((names nil))
    (cl-loop for chapter in chapters
             for index from 0
             do (let* ((title (string-trim (or (cdr (assoc "title" chapter)) "")))
                       (name (cond ((string-empty-p title) (format "Chapter %d" (1+ index)))
                                   ((assoc title names) (format "%s (%d)" title (1+ index)))
                                   (t title))))
                  (push (list name index (format "  %d  %s" (1+ index)
                                                 (quor-video-mpv--format-time
                                                  (cdr (assoc "time" chapter)))))
                        names)))
    (nreverse names)))

(defun quor-video-mpv--annotated-table (choices)
  "A completion table of CHOICES, (NAME _ ANNOTATION) each, kept in their order."
  (lambda (string predicate action)
    (if (eq action 'metadata)
        `(metadata (annotation-function . ,(lambda (name) (nth 2 (assoc name choices))))
                   (display-sort-function . identity)
                   (cycle-sort-function . identity))
      (complete-with-action action choices string predicate))))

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

;;;###autoload (autoload 'quor-video-mpv-choose-subtitle "quor-video-mpv" nil t)
(defun quor-video-mpv-choose-subtitle ()
  "Show the subtitle track chosen by its name, or none, with completion."
  (interactive)
  (quor-video-mpv--choose-track "sub" "sid" "Subtitles"))

;;;###autoload (autoload 'quor-video-mpv-choose-audio "quor-video-mpv" nil t)
(defun quor-video-mpv-choose-audio ()
  "Play the audio track chosen by its name, or none, with completion."
  (interactive)
  (quor-video-mpv--choose-track "audio" "aid" "Audio"))

;;;###autoload (autoload 'quor-video-mpv-loop "quor-video-mpv" nil t)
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

;;;###autoload (autoload 'quor-video-mpv-next-chapter "quor-video-mpv" nil t)
(defun quor-video-mpv-next-chapter ()
  "Go to the next chapter."
  (interactive)
  (quor-video-mpv--go-to-chapter 1))

;;;###autoload (autoload 'quor-video-mpv-previous-chapter "quor-video-mpv" nil t)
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

;;;###autoload (autoload 'quor-video-mpv-next-file "quor-video-mpv" nil t)
(defun quor-video-mpv-next-file ()
  "Play the next file of the playlist."
  (interactive)
  (quor-video-mpv--go-to-file 1))

;;;###autoload (autoload 'quor-video-mpv-previous-file "quor-video-mpv" nil t)
(defun quor-video-mpv-previous-file ()
  "Play the previous file of the playlist."
  (interactive)
  (quor-video-mpv--go-to-file -1))

;;;; Fullscreen and quitting

;;;###autoload (autoload 'quor-video-mpv-toggle-fullscreen "quor-video-mpv" nil t)
(defun quor-video-mpv-toggle-fullscreen ()
  "Fill the frame with the video alone, or go back to how the frame was."
  (interactive)
  (if quor-video-mpv--fullscreen
      (quor-video-mpv-leave-fullscreen)
    (quor-video-mpv--fill-frame (quor-video-mpv--with-session _session (current-buffer)))))

;;;###autoload (autoload 'quor-video-mpv-quit "quor-video-mpv" nil t)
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

;;;###autoload (autoload 'quor-video-mpv-mouse-toggle-pause "quor-video-mpv" nil t)
(defun quor-video-mpv-mouse-toggle-pause (event)
  "Pause or resume the video clicked on in EVENT."
  (interactive "e")
  (with-current-buffer (quor-video-mpv--event-buffer event)
    (quor-video-mpv-toggle-pause)))

;;;###autoload (autoload 'quor-video-mpv-mouse-toggle-fullscreen "quor-video-mpv" nil t)
(defun quor-video-mpv-mouse-toggle-fullscreen (event)
  "Fill the frame with the video double-clicked on in EVENT, or go back.
The double click's first click paused or resumed: the second undoes it."
  (interactive "e")
  (with-current-buffer (quor-video-mpv--event-buffer event)
    (quor-video-mpv-toggle-pause)
    (quor-video-mpv-toggle-fullscreen)))

;;;###autoload (autoload 'quor-video-mpv-mouse-seek-forward "quor-video-mpv" nil t)
(defun quor-video-mpv-mouse-seek-forward (event)
  "Seek 5 seconds forward in the video of EVENT's window."
  (interactive "e")
  (with-current-buffer (quor-video-mpv--event-buffer event)
    (quor-video-mpv-seek quor-video-mpv--seek-step)))

;;;###autoload (autoload 'quor-video-mpv-mouse-seek-backward "quor-video-mpv" nil t)
(defun quor-video-mpv-mouse-seek-backward (event)
  "Seek 5 seconds backward in the video of EVENT's window."
  (interactive "e")
  (with-current-buffer (quor-video-mpv--event-buffer event)
    (quor-video-mpv-seek (- quor-video-mpv--seek-step))))

;;;###autoload (autoload 'quor-video-mpv-seek-to-click "quor-video-mpv" nil t)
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

(provide 'quor-video-mpv-commands)
;;; quor-video-mpv-commands.el ends here
