;;; quor-video-mpv-core.el --- Playing: opening, the loop, libmpv's events  -*- lexical-binding: t; -*-

;; This file is not part of GNU Emacs.

;;; Commentary:

;; The core plays.  It owns what may reach libmpv (a local file or a
;; URL of an allowed scheme, never a name on another host) and what a
;; file from someone else's link may reach, starting a session in a
;; player buffer, loading the playlist's files one after the other,
;; and the one loop that looks at every live session: it takes libmpv's
;; events, reads where playback is, pauses a video no window shows,
;; lets the output draw, and brings the header line up to date.  It
;; notes where files were left (quor-video-mpv-resume.el keeps them).
;;
;; It never draws the picture nor chooses what draws it: it reaches the
;; output only through the protocol of quor-video-mpv-output.el, which
;; makes it.  It never formats the header line nor the buffer's text
;; (quor-video-mpv-header.el does), never renders a frame aside (the
;; notes in quor-video-mpv-notes.el do), and binds no keys (the mode in
;; quor-video-mpv.el does).

;;; Code:

(require 'cl-lib)
(require 'subr-x)
(require 'quor-video-mpv-session)
(require 'quor-video-mpv-output)
(require 'quor-video-mpv-header)
(require 'quor-video-mpv-resume)
(require 'quor-video-mpv-sidecar)
(eval-when-compile (require 'url-parse))

(quor-video-mpv--declare-native)

;;;; Options

(defcustom quor-video-mpv-pause-others t
  "Non-nil means opening a file pauses the other players."
  :type 'boolean
  :group 'quor-video-mpv)

(defcustom quor-video-mpv-pause-when-hidden t
  "Non-nil means a video pauses while no window shows its buffer.
It goes on when the buffer is shown again, unless it was paused by
hand meanwhile.  Sound without a picture keeps playing."
  :type 'boolean
  :group 'quor-video-mpv)

(defcustom quor-video-mpv-url-schemes '("http" "https")
  "The URL schemes the player passes to libmpv.
libmpv treats a name of the form SCHEME://... as one of its
protocols, with the full trust it gives to what a user types: some
read or write any file, listen on the network or run programs.  A
name with a scheme not in this list is refused; file names always
play.  Add a scheme, such as \"rtsp\", only if you trust every link
and playlist that can name it."
  :type '(repeat string)
  :group 'quor-video-mpv)

(defcustom quor-video-mpv-media-extensions
  '("mp4" "m4v" "mkv" "webm" "mov" "avi" "ogv" "mpg" "mpeg" "ts" "wmv" "flv"
    "mp3" "m4a" "aac" "flac" "ogg" "oga" "opus" "wav" "wma")
  "File name extensions of the files a directory's playlist takes."
  :type '(repeat string)
  :group 'quor-video-mpv)

(defcustom quor-video-mpv-status-interval 0.25
  "Seconds between two updates of the header line."
  :type 'number
  :group 'quor-video-mpv)

(defcustom quor-video-mpv-options nil
  "Extra libmpv options for new players, as (NAME . VALUE) strings.
For example, ((\"ao\" . \"null\") (\"loop-file\" . \"inf\")) plays
silently and forever."
  :type '(alist :key-type string :value-type string)
  :group 'quor-video-mpv)

(defcustom quor-video-mpv-library-file nil
  "The libmpv library to load, or nil to find it.
When nil, use the environment variable QUOR_VIDEO_MPV_LIBRARY, then
the library's usual names."
  :type '(choice (const :tag "Find it" nil) file)
  :group 'quor-video-mpv)

(defcustom quor-video-mpv-status-functions nil
  "Functions called after a player read where playback is.
Each is called in the player's buffer with no argument, several times
a second while a file plays, and after each command.  The accessors,
such as `quor-video-mpv-position', then answer what was read.  A
function that signals an error is reported once."
  :type 'hook
  :group 'quor-video-mpv)

(defcustom quor-video-mpv-event-functions nil
  "Functions called with each event a player reports.
Each is called in the player's buffer with one argument, a plist
such as (:event file-loaded) or (:event end-file :reason eof :error nil).
A function that signals an error is reported once and called again
for the next event."
  :type 'hook
  :group 'quor-video-mpv)

(defun quor-video-mpv--ensure ()
  "Load the module and libmpv, or signal a `user-error' naming what is missing."
  (quor-video-mpv-module-load)
  (unless (quor-video-mpv--native-available-p quor-video-mpv-library-file)
    (user-error "Cannot find libmpv: install the Debian package libmpv2, or set QUOR_VIDEO_MPV_LIBRARY to the library file")))

;;;; What may be opened

(defun quor-video-mpv--url-p (name)
  "Non-nil when NAME is a URL rather than a file name.
That is how libmpv tells them apart: a scheme, then \"://\"."
  (string-match-p "\\`[[:alpha:]][[:alnum:]+.-]*://" name))

(defun quor-video-mpv--file-bytes (file)
  "FILE's name as the bytes the file system spells it with."
  (encode-coding-string file (or file-name-coding-system default-file-name-coding-system)))

(defun quor-video-mpv--local-name (name)
  "NAME, a file name, made absolute against `default-directory'.
Signal a `user-error' when it names a file on another host: Emacs
would reach the host through TRAMP as soon as a file function saw
the name, and libmpv cannot read it anyway.  Nothing here connects."
  ;; Before `expand-file-name', which connects to expand a remote "~".
  (when (or (file-remote-p (if (file-name-absolute-p name) name default-directory))
            ;; A relative name can climb into a remote one: ../../ssh:host:/x.
            (file-remote-p (expand-file-name name)))
    (user-error "Will not play %s: it is on another host, and libmpv reads only local files and URLs"
                name))
  (expand-file-name name))

(defun quor-video-mpv--target (name)
  "NAME as libmpv may open it: an absolute file name, or an allowed URL.
A relative file name is made absolute against `default-directory'.
Signal a `user-error' naming NAME when it is neither: a URL whose
scheme is not in `quor-video-mpv-url-schemes', a file on another
host, or a file that exists but is neither regular nor a directory,
such as a device or a FIFO."
  (if (quor-video-mpv--url-p name)
      (let ((scheme (downcase (substring name 0 (string-search ":" name)))))
        (unless (member scheme quor-video-mpv-url-schemes)
          (user-error "Will not play %s: the scheme %s is not in `quor-video-mpv-url-schemes'"
                      name scheme))
        name)
    (let ((file (quor-video-mpv--local-name name)))
      ;; A file name never reaches libmpv as one of its protocols: it
      ;; starts with a slash (or a drive), never with a scheme.
      (when (and (file-exists-p file)
                 (not (file-regular-p (quor-video-mpv--file-bytes file)))
                 (not (file-directory-p file)))
        (user-error "Will not play %s: it is not a regular file" name))
      file)))

(defun quor-video-mpv--media-p (file)
  "Non-nil when FILE is a regular file with a media file's extension.
The extensions are `quor-video-mpv-media-extensions'."
  ;; As bytes: Emacs 28 does not find a regular file under a name that
  ;; is not valid UTF-8 otherwise.
  (and (file-regular-p (quor-video-mpv--file-bytes file))
       (member (downcase (or (file-name-extension file) "")) quor-video-mpv-media-extensions)))

(defun quor-video-mpv--directory-items (directory)
  "The media files in DIRECTORY, in name order."
  (cl-remove-if-not #'quor-video-mpv--media-p (directory-files directory t nil)))

(defun quor-video-mpv--items (target)
  "What TARGET, which `quor-video-mpv--target' let pass, plays, in order.
A directory plays its media files; signal a `user-error' when it has none."
  (if (and (not (quor-video-mpv--url-p target)) (file-directory-p target))
      (or (quor-video-mpv--directory-items target)
          (user-error "There are no media files in %s" (abbreviate-file-name target)))
    (list target)))

;;;; What a file from someone else may reach

;; A link or a bookmark may come from someone else.  A URL it names
;; tells a server that you played it; and so does a local playlist it
;; names, whose entries libmpv follows to servers, to other playlists
;; and through yt-dlp.  Every list libmpv reads is text (playlists,
;; EDL, HLS and DASH manifests, SDP), while media is binary: so a file
;; that reads as text plays from a link only after the question a URL
;; gets, and any other one plays with libmpv following nothing it names.

(defcustom quor-video-mpv-confirm-remote-links #'y-or-n-p
  "How to ask before a link or bookmark reaches the network.
That is when it names a URL, or a local file that may be a playlist,
whose entries can be URLs.  Playing a URL tells its server that you
did, and from where.  nil plays without asking."
  :type '(choice (const :tag "Ask with y-or-n-p" y-or-n-p)
                 (const :tag "Ask with yes-or-no-p" yes-or-no-p)
                 (const :tag "Do not ask" nil))
  :group 'quor-video-mpv)

(defcustom quor-video-mpv-safe-remote-links nil
  "Regexps of URLs and playlist files that links and bookmarks play without asking.
A playlist file matches by its absolute name."
  :type '(repeat regexp)
  :group 'quor-video-mpv)

(defconst quor-video-mpv--fenced-options '(("access-references" . "no") ("ytdl" . "no"))
  "The libmpv options for files from someone else that play without a question.
libmpv then opens nothing they name (a playlist's entries, an
archive's, an EDL's or a manifest's), and runs no yt-dlp.")

(defconst quor-video-mpv--sniff-bytes 4096
  "How many of a file's first bytes tell whether it may be a playlist.")

(defun quor-video-mpv--may-list-p (file)
  "Non-nil when FILE, a local file, may be a list of other names for libmpv.
Every list libmpv reads is text, and its readers stop at a NUL byte,
while media is binary: so FILE counts as media only when a NUL byte
comes in its first bytes before any line break (one line is no list:
an SDP file, the shortest that reaches a server, needs two).  A
byte-order mark says text.  A file that cannot be read is no list."
  (with-temp-buffer
    (set-buffer-multibyte nil)
    (and (ignore-errors
           (insert-file-contents-literally (quor-video-mpv--file-bytes file) nil
                                           0 quor-video-mpv--sniff-bytes)
           t)
         (> (buffer-size) 0)
         (or (looking-at "\\`\\(\xef\xbb\xbf\\|\xff\xfe\\|\xfe\xff\\)")
             (not (and (re-search-forward "[\0\n\r]" nil t)
                       (eq (char-before) 0)))))))

(defun quor-video-mpv--foreign-options (items from)
  "The libmpv options for playing ITEMS, which someone else's FROM names.
FROM is `link' or `bookmark'; ITEMS passed `quor-video-mpv--target'.
When one of them reaches further, a URL or a file that may be a
playlist, ask first with `quor-video-mpv-confirm-remote-links' (unless
it is in `quor-video-mpv-safe-remote-links'), and signal a
`user-error' when the answer is no; then libmpv plays them as it
would what you type.  Else they play with
`quor-video-mpv--fenced-options'."
  (let* ((further (cl-remove-if-not (lambda (item)
                                      (if (quor-video-mpv--url-p item)
                                          t
                                        (and (file-regular-p (quor-video-mpv--file-bytes item))
                                             (quor-video-mpv--may-list-p item))))
                                    items))
         (asked (cl-find-if-not (lambda (item)
                                  (cl-some (lambda (regexp) (string-match-p regexp item))
                                           quor-video-mpv-safe-remote-links))
                                further)))
    (cond ((null further) quor-video-mpv--fenced-options)
          ((or (null asked) (null quor-video-mpv-confirm-remote-links)
               (funcall quor-video-mpv-confirm-remote-links
                        (if (quor-video-mpv--url-p asked)
                            (format "Play %s from this %s? " asked from)
                          (format "%s may be a playlist, whose entries can be on the network: play it from this %s? "
                                  (abbreviate-file-name asked) from))))
           nil)
          (t (user-error "Not playing %s" asked)))))

;;;; Sessions

(defun quor-video-mpv--playing-buffer (file)
  "The live buffer playing FILE, or nil."
  (let ((session (cl-find-if (lambda (session)
                               (equal (quor-video-mpv--item-file (quor-video-mpv--session-item session))
                                      file))
                             quor-video-mpv--sessions)))
    (and session (quor-video-mpv--session-buffer session))))

(defun quor-video-mpv-image (&optional buffer)
  "The image BUFFER's player, or the current buffer's, has on show, or nil."
  (let ((session (quor-video-mpv--buffer-session buffer)))
    (and session (quor-video-mpv--session-output session)
         (quor-video-mpv-output-image (quor-video-mpv--session-output session) session))))

;;;; Opening

(defun quor-video-mpv--start-session (buffer items &optional start options)
  "Make BUFFER, in the player's mode, play ITEMS from START seconds in.
ITEMS are file names or URLs that `quor-video-mpv--target' let pass.
OPTIONS are libmpv options of the session's own, such as
`quor-video-mpv--fenced-options'."
  (quor-video-mpv--ensure)
  (let* ((output (quor-video-mpv--make-output))
         (session (quor-video-mpv--session-create :buffer buffer :output output :playlist items
                                                  :options options
                                                  :item (quor-video-mpv--item-create)
                                                  :pause-others quor-video-mpv-pause-others)))
    (with-current-buffer buffer
      (setq quor-video-mpv--session session))
    (setf (quor-video-mpv--session-player session)
          (quor-video-mpv--create-player session))
    (unless (quor-video-mpv--session-player session)
      (let ((why (quor-video-mpv-output-check output session 'unmade)))
        (when why
          (quor-video-mpv-output-stop output session)
          (setq output (quor-video-mpv--next-output output why))
          (setf (quor-video-mpv--session-output session) output
                (quor-video-mpv--session-player session) (quor-video-mpv--create-player session))))
      (unless (quor-video-mpv--session-player session)
        (error "The libmpv player could not be created")))
    ;; At the end of a file, libmpv would pause a moment after the next
    ;; file is asked for, and pause that one.
    (quor-video-mpv--set session "keep-open-pause" nil)
    (quor-video-mpv-output-start output session)
    (unless quor-video-mpv--sessions
      (add-hook 'kill-emacs-hook #'quor-video-mpv--save-positions-at-exit)
      (add-hook 'window-buffer-change-functions #'quor-video-mpv--windows-changed)
      (add-hook 'window-size-change-functions #'quor-video-mpv--windows-changed))
    (push session quor-video-mpv--sessions)
    (quor-video-mpv--load session 0 start)))

(defconst quor-video-mpv--default-options
  ;; Without it libmpv fails a song, and plays a video's picture alone,
  ;; where no sound output opens: a machine with no sound device, a
  ;; session with no sound server.
  '(("audio-fallback-to-null" . "yes"))
  "The libmpv options of every player, before the user's.")

(defun quor-video-mpv--player-options (session)
  "The libmpv options of SESSION's players.
The output's options come after the user's, as they are what it
needs, and the session's own last: no option may undo them."
  (append quor-video-mpv--default-options
          quor-video-mpv-options
          (quor-video-mpv-output-options (quor-video-mpv--session-output session)
                                         quor-video-mpv-options)
          (quor-video-mpv--session-options session)))

(defun quor-video-mpv--create-player (session)
  "A new libmpv player for SESSION and the output of its picture, or nil."
  (quor-video-mpv--native-create (quor-video-mpv--player-options session)))

(defun quor-video-mpv--choose-subtitles (session file)
  "Keep from SESSION's player the subtitle files beside FILE that cost too much.
libmpv loads the others, as it would have: see quor-video-mpv-sidecar.el.
A file that may be a playlist loads none: libmpv would find those
beside its entries unchecked."
  (let* ((options (quor-video-mpv--player-options session))
         ;; The last one given wins, as in libmpv.
         (auto (or (cdr (assoc "sub-auto" (reverse options))) "fuzzy"))
         (local (not (quor-video-mpv--url-p file)))
         (listing (and local (file-regular-p (quor-video-mpv--file-bytes file))
                       (quor-video-mpv--may-list-p file)))
         (costly (and local (not listing) (quor-video-mpv--costly-subtitles file auto))))
    (quor-video-mpv--set session "sub-auto" (if (or costly listing) "no" auto))
    (unless (assoc "sub-files" options)
      (quor-video-mpv--set session "sub-files" ""))
    (when costly
      (dolist (other (cdr costly))
        (quor-video-mpv--send session (list "change-list" "sub-files" "append"
                                            (quor-video-mpv--file-bytes other))))
      (message "Not showing the subtitles in %s: libass would take too long and too much memory to draw them"
               (mapconcat #'quor-video-mpv--name (car costly) ", ")))))

(defun quor-video-mpv--pause-others (playing)
  "Pause every player opened before the session PLAYING that plays.
One opened after it pauses PLAYING in turn, once it plays."
  ;; Sessions are kept newest first.
  (dolist (session (cdr (memq playing quor-video-mpv--sessions)))
    (when (eq (quor-video-mpv--state session) 'playing)
      (quor-video-mpv--set session "pause" t)
      (quor-video-mpv--set-state session 'paused)
      (quor-video-mpv--update-header session))))

(defun quor-video-mpv--destroy (session)
  "Destroy SESSION's player, and tear down the output of its picture."
  (quor-video-mpv--remember-position session)
  (let ((player (quor-video-mpv--session-player session))
        (output (quor-video-mpv--session-output session)))
    (when player
      ;; libmpv stops drawing before what it draws into goes.
      (quor-video-mpv--native-destroy player)
      (setf (quor-video-mpv--session-player session) nil))
    ;; Once: a player that lost its window, and waits for a new one, has
    ;; none to destroy, but its output still to stop.
    (when output
      (setf (quor-video-mpv--session-output session) nil)
      (quor-video-mpv-output-stop output session)))
  (setq quor-video-mpv--sessions (delq session quor-video-mpv--sessions))
  (unless quor-video-mpv--sessions
    (quor-video-mpv--stop))
  ;; At each player that quits, not only at exit: Emacs may never exit
  ;; cleanly, and other sessions see it sooner.
  (quor-video-mpv--save-positions))

(defun quor-video-mpv--end-session (session reason)
  "Destroy SESSION's player: its file fails for REASON, and nothing follows."
  (quor-video-mpv--set-state session 'failed reason)
  (quor-video-mpv--destroy session)
  (quor-video-mpv--show-info session)
  (quor-video-mpv--update-header session))

;;;; The playlist

(defun quor-video-mpv--load (session index &optional start)
  "Make SESSION play item INDEX of its playlist.
Start at START seconds, or else where the file was left."
  (quor-video-mpv--remember-position session)
  ;; What libmpv still has to say about the file before is no news.
  (setf (quor-video-mpv--session-stale-events session)
        (append (quor-video-mpv--session-stale-events session)
                (quor-video-mpv--native-poll-events (quor-video-mpv--session-player session))))
  (let* ((file (nth index (quor-video-mpv--session-playlist session)))
         (resumed (and (not start) (quor-video-mpv--resume-position file))))
    (setf (quor-video-mpv--session-index session) index
          (quor-video-mpv--session-item session) (quor-video-mpv--item-create :file file)
          (quor-video-mpv--session-answers session) nil
          (quor-video-mpv--session-notice session) nil
          (quor-video-mpv--session-loads session) (1+ (quor-video-mpv--session-loads session)))
    (quor-video-mpv--set-state session 'loading)
    (quor-video-mpv-output-reset (quor-video-mpv--session-output session) session)
    (quor-video-mpv--set session "start" (if (or start resumed)
                                             (number-to-string (or start resumed))
                                           "none"))
    (when resumed
      (quor-video-mpv--notify session (format "resumed at %s" (quor-video-mpv--format-time resumed)) 4))
    (quor-video-mpv--show-info session)
    (quor-video-mpv--set session "pause" nil)
    (quor-video-mpv--choose-subtitles session file)
    (let ((result (quor-video-mpv--send
                   session
                   ;; libmpv opens the bytes it is given: a file name goes
                   ;; as the file system spells it.
                   (list "loadfile" (if (quor-video-mpv--url-p file)
                                        file
                                      (quor-video-mpv--file-bytes file))))))
      (unless (eql result 0)
        (quor-video-mpv--fail session (cdr result))))
    (quor-video-mpv--update-header session)
    ;; The loop may be resting on a paused or failed file: a file that
    ;; loads is looked at often, from now on.
    (quor-video-mpv--schedule t)))

(defun quor-video-mpv--advance (session &optional direction)
  "Make SESSION play the next file of its playlist, or the previous one.
DIRECTION is 1, the default, or -1.  Past either end, repeat `all'
goes round.  Return nil when there is no file that way."
  (let* ((count (length (quor-video-mpv--session-playlist session)))
         (next (+ (quor-video-mpv--session-index session) (or direction 1))))
    (when (eq (quor-video-mpv--session-repeat session) 'all)
      (setq next (mod next count)))
    (when (< -1 next count)
      (quor-video-mpv--load session next)
      t)))

(defun quor-video-mpv--fail (session reason)
  "Note that SESSION's file failed for REASON, and skip it.
The playlist goes on the way it went.  When no file is left that way,
the file stays failed; a single file leaves no player behind, while a
playlist keeps its player for its other files."
  (message "Cannot play %s: %s"
           (quor-video-mpv--name (quor-video-mpv--item-file (quor-video-mpv--session-item session)))
           reason)
  (unless (quor-video-mpv--advance session (quor-video-mpv--session-direction session))
    (quor-video-mpv--set-state session 'failed reason)
    (unless (cdr (quor-video-mpv--session-playlist session))
      (quor-video-mpv--destroy session))
    (quor-video-mpv--show-info session)
    (quor-video-mpv--update-header session)))

;;;; Why a file failed

(defconst quor-video-mpv--reach-patience 1.5
  "Seconds to wait for a URL's host to take a connection, once the URL failed.")

(defun quor-video-mpv--note-failure (item error)
  "Note that ITEM's file failed, as libmpv's ERROR has it, for the loop to settle.
libmpv's \"loading failed\" covers a missing file, a locked one and a
host that takes no connection alike: a file is looked at here, a
host is tried first, while the file stays loading."
  (let ((file (quor-video-mpv--item-file item)))
    (if (and (equal error "loading failed") (quor-video-mpv--url-p file))
        (quor-video-mpv--try-host item file)
      (setf (quor-video-mpv--item-ending item)
            (cons 'error (quor-video-mpv--failure-reason file error))))))

(defun quor-video-mpv--failure-reason (file error)
  "Why FILE failed, in a few words, from libmpv's ERROR or nil.
A local file that libmpv could not load is looked at."
  (let ((name (abbreviate-file-name file)))
    (cond ((equal error "unrecognized file format") "not a media file")
          ((not (equal error "loading failed")) (or error "unknown error"))
          ((quor-video-mpv--url-p file) error)
          ((not (file-exists-p file)) (format "no such file: %s" name))
          ((not (file-readable-p file)) (format "permission denied: %s" name))
          (t error))))

(defun quor-video-mpv--try-host (item url)
  "Settle ITEM's failure once it is known whether URL's host takes a connection.
Once connected, what went wrong is past what Emacs sees, and libmpv's
words stand.  Until then ITEM's ending is (probing)."
  (require 'url-parse)
  (let* ((parsed (url-generic-parse-url url))
         (host (url-host parsed))
         (port (ignore-errors (url-port parsed)))
         (settle (lambda (reached)
                   (when (equal (quor-video-mpv--item-ending item) '(probing))
                     (setf (quor-video-mpv--item-ending item)
                           (cons 'error (if reached
                                            "loading failed"
                                          (format "cannot reach %s" host))))
                     (quor-video-mpv--schedule t))))
         (process (and host (not (string-empty-p host)) (natnump port)
                       (condition-case nil
                           (make-network-process
                            :name "quor-video-mpv-reach" :host host :service port
                            :nowait t :noquery t :sentinel #'ignore)
                         (error 'refused)))))
    (setf (quor-video-mpv--item-ending item) (list 'probing))
    (cond ((not process) (funcall settle t))
          ((eq process 'refused) (funcall settle nil))
          (t
           ;; Watched rather than told: Emacs 28 calls no sentinel when a
           ;; name it looks up in the background has no address.
           (let ((deadline (+ (float-time) quor-video-mpv--reach-patience))
                 (timer nil))
             (setq timer
                   (run-at-time
                    0.05 0.05
                    (lambda ()
                      (let ((status (process-status process)))
                        (when (or (not (eq status 'connect)) (> (float-time) deadline))
                          (cancel-timer timer)
                          (delete-process process)
                          ;; Taking the connection, even to close it, answers.
                          (funcall settle (not (memq status '(connect failed))))))))))))))

;;;; The loop

(defvar quor-video-mpv--timer nil
  "The timer that drives every player, while one is live.")

(defconst quor-video-mpv--look-patience 0.1
  "Seconds a read in the loop's look waits for libmpv.
Once one is not answered in time, the next ones answer at once, with
what was read last, until libmpv answers again: so a busy libmpv
holds Emacs for this long, once.")

(defconst quor-video-mpv--idle-interval 5.0
  "Seconds between two looks at players that nothing happens to.
A command, or a buffer shown or hidden, brings the next look forward;
this only catches what other Lisp does to a player behind its back.
Each look costs a redisplay, which is what an idle player costs.")

(defun quor-video-mpv--stop ()
  "Stop the loop: no player is live."
  (when quor-video-mpv--timer
    (cancel-timer quor-video-mpv--timer)
    (setq quor-video-mpv--timer nil))
  (remove-hook 'window-buffer-change-functions #'quor-video-mpv--windows-changed)
  (remove-hook 'window-size-change-functions #'quor-video-mpv--windows-changed))

(defun quor-video-mpv--visible-window (session)
  "A window showing SESSION's buffer on a visible frame, or nil."
  (get-buffer-window (quor-video-mpv--session-buffer session) 'visible))

(defun quor-video-mpv--interval ()
  "Seconds until the loop must look again at every player.
A video on show is looked at as often as its output needs; a player
loading a file, or just sent a command, often; one that plays
otherwise at the header's pace; and one that neither plays nor loads,
seldom."
  (let ((interval quor-video-mpv--idle-interval)
        (now (float-time)))
    (dolist (session quor-video-mpv--sessions)
      (let ((state (quor-video-mpv--state session)))
        (setq interval
              (min interval
                   (cond ((or (eq state 'loading)
                              (> (quor-video-mpv--session-eager-until session) now))
                          0.02)
                         ((and (quor-video-mpv--item-picture (quor-video-mpv--session-item session))
                               (quor-video-mpv--visible-window session)
                               (quor-video-mpv-output-interval (quor-video-mpv--session-output session)
                                                               session)))
                         ((eq state 'playing) quor-video-mpv-status-interval)
                         (t quor-video-mpv--idle-interval))))))
    (max interval 0.004)))

(defun quor-video-mpv--schedule (&optional soon)
  "Look at the players again after the interval they need, or SOON."
  (if (not quor-video-mpv--sessions)
      (quor-video-mpv--stop)
    (let ((delay (if soon 0 (quor-video-mpv--interval))))
      (if quor-video-mpv--timer
          (cancel-timer quor-video-mpv--timer)
        (setq quor-video-mpv--timer (timer-create))
        (timer-set-function quor-video-mpv--timer #'quor-video-mpv--tick))
      (timer-set-time quor-video-mpv--timer (time-add nil delay))
      (timer-activate quor-video-mpv--timer))))

(defun quor-video-mpv--windows-changed (_frame)
  "Look at the players soon: a buffer was shown or hidden, or a window resized.
A paused picture fits its window again at once."
  (quor-video-mpv--schedule t))

(defun quor-video-mpv--tick ()
  "Look at every live player once, then come back when needed.
An error in one player's look is reported once; the others, and the
loop, go on."
  (unwind-protect
      (dolist (session (copy-sequence quor-video-mpv--sessions))
        (if (buffer-live-p (quor-video-mpv--session-buffer session))
            (with-current-buffer (quor-video-mpv--session-buffer session)
              (condition-case err
                  (quor-video-mpv--step session)
                (error (quor-video-mpv--report-once
                        err "quor-video-mpv: %s" (error-message-string err)))))
          (setq quor-video-mpv--sessions (delq session quor-video-mpv--sessions))))
    (quor-video-mpv--schedule)))

(defun quor-video-mpv--step (session)
  "Look at SESSION: its events, its visibility, its picture, the header."
  (let* ((earlier (prog1 (quor-video-mpv--session-stale-events session)
                    (setf (quor-video-mpv--session-stale-events session) nil)))
         (events (quor-video-mpv--take-events session)))
    (when (quor-video-mpv--session-player session)
      (setq events (append events (quor-video-mpv--settle-ending session))))
    (when (quor-video-mpv--session-player session)
      (let ((window (quor-video-mpv--visible-window session))
            (output (quor-video-mpv--session-output session))
            ;; These looks come several times a second, whatever libmpv does.
            (quor-video-mpv--patience quor-video-mpv--look-patience))
        (quor-video-mpv--follow-visibility session window)
        (if (and window (quor-video-mpv--item-picture (quor-video-mpv--session-item session)))
            (quor-video-mpv-output-show output session window)
          (quor-video-mpv-output-hide output session))
        (when (>= (- (float-time) (quor-video-mpv--session-status-time session))
                  quor-video-mpv-status-interval)
          (quor-video-mpv--update-status session))))
    ;; Last, as a hook function may kill the buffer.
    (quor-video-mpv--run-event-functions
     session
     (append earlier events (prog1 (quor-video-mpv--session-stale-events session)
                              (setf (quor-video-mpv--session-stale-events session) nil))))))

(defun quor-video-mpv--take-events (session)
  "Take the events SESSION's player queued, act on them, and return them."
  (let ((events (quor-video-mpv--native-poll-events (quor-video-mpv--session-player session)))
        (loads (quor-video-mpv--session-loads session)))
    (dolist (event events)
      ;; Once a new file was asked for, the rest of the batch is old news.
      (when (and (quor-video-mpv--session-player session)
                 (= loads (quor-video-mpv--session-loads session)))
        (quor-video-mpv--handle-event session event)))
    events))

(defun quor-video-mpv--run-event-functions (session events)
  "Call `quor-video-mpv-event-functions' with each of SESSION's EVENTS.
A function that signals is reported once and skipped for that event."
  (let ((buffer (quor-video-mpv--session-buffer session)))
    (dolist (event events)
      (when (buffer-live-p buffer)
        (with-current-buffer buffer
          (quor-video-mpv--run-hook 'quor-video-mpv-event-functions event))))))

;;;; libmpv's events

(defconst quor-video-mpv--redirect-limit 16
  "How many playlist files may open one another before one loads a file.")

(defun quor-video-mpv--handle-event (session event)
  "Act on EVENT, one item from SESSION's player."
  (let ((item (quor-video-mpv--session-item session)))
    (pcase (plist-get event :event)
      ('start-file (setf (quor-video-mpv--item-awaiting-start item) nil
                         (quor-video-mpv--item-ending item) nil))
      ;; libmpv quit on its own, as the window it drew into was destroyed,
      ;; or the module shut it down, as libmpv's X connection died.
      ('shutdown (unless (quor-video-mpv--check-output session 'shut-down)
                   (quor-video-mpv--end-session session "the player shut down")))
      ;; Until then, what libmpv says is about the file before.
      ((guard (quor-video-mpv--item-awaiting-start item)) nil)
      ('file-loaded (setf (quor-video-mpv--item-redirects item) 0)
                    (quor-video-mpv--file-loaded session))
      ('video-reconfig (quor-video-mpv--read-video session))
      ;; Playback starts on a frame: even one libmpv has meanwhile dropped,
      ;; as it drops a still cover no one rendered at once, is there to render.
      ('playback-restart
       (setf (quor-video-mpv--item-framed item) t)
       (when (eq (quor-video-mpv--item-state item) 'loading)
         (quor-video-mpv--set-state session 'playing)
         (setf (quor-video-mpv--session-direction session) 1)
         ;; Only once the new file plays: a file that fails pauses nothing.
         (when (quor-video-mpv--session-pause-others session)
           (setf (quor-video-mpv--session-pause-others session) nil)
           (quor-video-mpv--pause-others session))
         (quor-video-mpv--check-sound session)
         (quor-video-mpv--check-output session 'played)
         ;; Sound shows its tags, or at least its name, now.
         (unless (eq (quor-video-mpv--item-picture item) 'video)
           (quor-video-mpv--show-info session)))
       (quor-video-mpv--update-status session))
      ('end-file
       (pcase (plist-get event :reason)
         ;; A playlist file gave way to its entries.
         ('redirect
          (when (> (cl-incf (quor-video-mpv--item-redirects item)) quor-video-mpv--redirect-limit)
            (quor-video-mpv--send session '("stop"))
            (quor-video-mpv--fail session "the playlist lists itself, or playlists nest too deep")))
         ('error (unless (quor-video-mpv--check-output session 'failed)
                   (quor-video-mpv--note-failure item (plist-get event :error))))
         ;; Only when libmpv is told not to keep the file open at its end.
         ('eof (setf (quor-video-mpv--item-ending item) (cons 'eof nil))))))))

(defun quor-video-mpv--settle-ending (session)
  "Act on the way SESSION's file ended, once libmpv has nothing left to play.
Until then libmpv goes on with the next entry of a playlist file.  A
file still loading when libmpv goes idle held nothing to play.
Return the events taken meanwhile."
  (let ((item (quor-video-mpv--session-item session))
        (loads (quor-video-mpv--session-loads session)))
    (when (and (not (quor-video-mpv--item-awaiting-start item))
               (not (equal (quor-video-mpv--item-ending item) '(probing)))
               (or (quor-video-mpv--item-ending item)
                   (eq (quor-video-mpv--item-state item) 'loading))
               (quor-video-mpv--get session "idle-active" 'bool))
      ;; libmpv queued all it had to say before it went idle: hear it first.
      (prog1 (quor-video-mpv--take-events session)
        (let ((ending (quor-video-mpv--item-ending item)))
          (when (and (quor-video-mpv--session-player session)
                     (= loads (quor-video-mpv--session-loads session)))
            (setf (quor-video-mpv--item-ending item) nil)
            (cond ((eq (car ending) 'error) (quor-video-mpv--fail session (cdr ending)))
                  ((eq (quor-video-mpv--item-state item) 'loading)
                   (quor-video-mpv--fail session "there is nothing to play in it"))
                  (t (quor-video-mpv--ended session)))))))))

(defun quor-video-mpv--file-loaded (session)
  "Read the tracks, tags and duration of SESSION's file, just loaded."
  (let ((item (quor-video-mpv--session-item session)))
    (quor-video-mpv--set session "start" "none")
    (setf (quor-video-mpv--item-duration item) (quor-video-mpv--get session "duration" 'float)
          (quor-video-mpv--item-tags item) (quor-video-mpv--read-tags session))
    (quor-video-mpv--read-video session)
    (if (and (eq (quor-video-mpv--item-picture item) 'video)
             (not (quor-video-mpv-output-usable-p (quor-video-mpv--session-output session))))
        (quor-video-mpv--fail session "video needs a graphical frame, and this one cannot show images")
      (quor-video-mpv--show-info session)
      (quor-video-mpv--update-header session))))

(defun quor-video-mpv--read-video (session)
  "Read the kind, upright size and frame rate of SESSION's picture."
  (let* ((track (quor-video-mpv--get session "current-tracks/video"))
         (width (quor-video-mpv--get session "dwidth" 'int))
         (height (quor-video-mpv--get session "dheight" 'int))
         ;; libmpv's size is upright where libmpv turns the video (a
         ;; number for video-rotate); where it does not ("no"), the
         ;; module's renderer turns frames as the file says, and so must
         ;; the area.
         (sideways (and (not (quor-video-mpv--get session "video-rotate" 'int))
                        (= (% (or (quor-video-mpv--get session "current-tracks/video/demux-rotation"
                                                       'int)
                                  0)
                              180)
                           90)))
         (item (quor-video-mpv--session-item session)))
    (setf (quor-video-mpv--item-picture item) (cond ((null track) nil)
                                                    ((cdr (assoc "albumart" track)) 'cover)
                                                    (t 'video))
          (quor-video-mpv--item-video-size item)
          (and width height (> width 0) (> height 0)
               (if sideways (cons height width) (cons width height)))
          (quor-video-mpv--item-fps item)
          (or (quor-video-mpv--get session "container-fps" 'float) 30.0))))

(defun quor-video-mpv--check-output (session when)
  "Go on with the next output where SESSION's cannot show its picture after all.
WHEN is what libmpv just did, as for `quor-video-mpv-output-check'.
Return non-nil when the next output takes over."
  (let* ((output (quor-video-mpv--session-output session))
         (why (quor-video-mpv-output-check output session when)))
    (when why
      (if (eq when 'shut-down)
          (quor-video-mpv--picture-lost session why)
        (quor-video-mpv--restart session (quor-video-mpv--next-output output why)))
      t)))

(defun quor-video-mpv--restart (session output &optional position paused)
  "Make SESSION play its file again with OUTPUT, in a new player.
From POSITION, or where the old player is; paused when PAUSED, or
as the old player is.  The old player, if any, goes first."
  (let ((old (quor-video-mpv--session-player session)))
    (when old
      (setq position (or position (quor-video-mpv--get session "time-pos" 'float))
            paused (or paused (quor-video-mpv--get session "pause" 'bool)))
      (setf (quor-video-mpv--session-player session) nil)
      (quor-video-mpv--native-destroy old))
    (quor-video-mpv-output-stop (quor-video-mpv--session-output session) session)
    (setf (quor-video-mpv--session-output session) output
          (quor-video-mpv--session-player session) (quor-video-mpv--create-player session))
    (if (not (quor-video-mpv--session-player session))
        (quor-video-mpv--end-session session "the libmpv player could not be created")
      (quor-video-mpv--set session "keep-open-pause" nil)
      (quor-video-mpv-output-start output session)
      (quor-video-mpv--load session (quor-video-mpv--session-index session) position)
      (when paused
        (quor-video-mpv--set session "pause" t)))))

(defun quor-video-mpv--output-lost (session why)
  "Go on with SESSION in a new player, as its output cannot show the picture.
With WHY, a sentence, at once with the next output, telling the user
WHY once.  Without, the output's window is going: libmpv must stop
drawing before it goes, so the player goes at once, and the file
plays again from there with an output chosen anew, once the frame is
gone."
  (if why
      (quor-video-mpv--restart
       session (quor-video-mpv--next-output (quor-video-mpv--session-output session) why))
    (quor-video-mpv--replace-player session)))

(setq quor-video-mpv--output-lost-function #'quor-video-mpv--output-lost)

(defun quor-video-mpv--replace-player (session)
  "Destroy SESSION's player now, and play its file on in a new one soon.
From where it was, as it was, with an output chosen anew."
  (let ((position (quor-video-mpv--get session "time-pos" 'float))
        (paused (quor-video-mpv--get session "pause" 'bool))
        (player (quor-video-mpv--session-player session)))
    (when player
      (setf (quor-video-mpv--session-player session) nil)
      (quor-video-mpv--native-destroy player)
      (run-at-time 0 nil
                   (lambda ()
                     (when (and (memq session quor-video-mpv--sessions)
                                (buffer-live-p (quor-video-mpv--session-buffer session)))
                       (with-current-buffer (quor-video-mpv--session-buffer session)
                         (quor-video-mpv--restart session (quor-video-mpv--make-output)
                                                  position paused))))))))

(defun quor-video-mpv--picture-lost (session why)
  "Say that SESSION's picture was lost, for WHY, and go on with the next output.
The player is shut down already: the file plays on in a new one,
from where it was last read, as it was."
  (let ((item (quor-video-mpv--session-item session))
        (next (quor-video-mpv--next-output (quor-video-mpv--session-output session))))
    (message "The picture of %s was lost: %s.  Showing it as %s"
             (quor-video-mpv--name (quor-video-mpv--item-file item))
             why (quor-video-mpv--output-as next))
    (let ((player (quor-video-mpv--session-player session)))
      (setf (quor-video-mpv--session-player session) nil)
      (quor-video-mpv--native-destroy player))
    (quor-video-mpv--restart session next
                             (quor-video-mpv--item-position item)
                             (eq (quor-video-mpv--item-state item) 'paused))))

(defun quor-video-mpv--check-sound (session)
  "Say once when SESSION's file has sound but libmpv has no output for it.
libmpv then plays silently, without a word."
  (let ((item (quor-video-mpv--session-item session)))
    (when (and (quor-video-mpv--sound-lost-p session)
               (cl-some (lambda (track) (equal (cdr (assoc "type" track)) "audio"))
                        (quor-video-mpv--get session "track-list")))
      (setf (quor-video-mpv--item-silent item) t)
      (quor-video-mpv--report-once
       'no-sound-output
       "%s plays without sound: libmpv found no sound output (no PipeWire, PulseAudio or ALSA device)"
       (quor-video-mpv--name (quor-video-mpv--item-file item))))))

(defun quor-video-mpv--sound-lost-p (session)
  "Non-nil when SESSION's player found no sound output it was asked for.
It then has none, or plays into the null output it falls back to."
  (let ((output (quor-video-mpv--get session "current-ao" 'string)))
    (or (not output)
        (and (equal output "null")
             (not (member "null" (split-string (or (quor-video-mpv--get session "ao" 'string) "")
                                               ",")))))))

(defconst quor-video-mpv--tag-length 512
  "The most characters of a tag the player keeps.
A file can hold tags of megabytes; the header line redraws what it
keeps several times a second.")

(defun quor-video-mpv--read-tags (session)
  "The title, artist and album tags of SESSION's file, as an alist."
  (let ((metadata (quor-video-mpv--get session "metadata")))
    (delq nil (mapcar (lambda (name)
                        (let ((tag (assoc-string name metadata t)))
                          (and tag (stringp (cdr tag)) (not (string-empty-p (cdr tag)))
                               (cons name (truncate-string-to-width
                                           (cdr tag) quor-video-mpv--tag-length nil nil "\u2026")))))
                      '("title" "artist" "album")))))

;;;; Where playback is

(defun quor-video-mpv--update-status (session)
  "Read where SESSION's player is and update the header line; at the end, go on."
  (let ((item (quor-video-mpv--session-item session))
        (pause (quor-video-mpv--get session "pause" 'bool))
        (ended (quor-video-mpv--get session "eof-reached" 'bool)))
    (setf (quor-video-mpv--item-position item) (quor-video-mpv--get session "time-pos" 'float)
          (quor-video-mpv--item-duration item) (or (quor-video-mpv--get session "duration" 'float)
                                                   (quor-video-mpv--item-duration item))
          (quor-video-mpv--session-speed session) (quor-video-mpv--get session "speed" 'float)
          (quor-video-mpv--session-volume session) (quor-video-mpv--get session "volume" 'float)
          (quor-video-mpv--session-mute session) (quor-video-mpv--get session "mute" 'bool)
          (quor-video-mpv--session-zoom session) (quor-video-mpv--get session "video-zoom" 'float)
          (quor-video-mpv--session-loop-a session) (quor-video-mpv--get session "ab-loop-a" 'float)
          (quor-video-mpv--session-loop-b session) (quor-video-mpv--get session "ab-loop-b" 'float))
    ;; Seeking past the end, libmpv answers the target for a moment.
    (let ((position (quor-video-mpv--item-position item))
          (duration (quor-video-mpv--item-duration item)))
      (when (and position duration (> position duration))
        (setf (quor-video-mpv--item-position item) duration)))
    ;; Without a position, no file is open: the state stays as it was.
    (unless (or (memq (quor-video-mpv--item-state item) '(loading failed))
                (null (quor-video-mpv--item-position item)))
      (quor-video-mpv--set-state session (cond (ended 'ended) (pause 'paused) (t 'playing))))
    (when (eq (quor-video-mpv--item-state item) 'ended)
      (quor-video-mpv--ended session)))
  (quor-video-mpv--update-header session)
  (with-current-buffer (quor-video-mpv--session-buffer session)
    (quor-video-mpv--run-hook 'quor-video-mpv-status-functions)))

(defun quor-video-mpv--ended (session)
  "Note that SESSION's file played to its end, and go on with the next one, if any.
libmpv keeps the file open at its end, or, told not to, goes idle:
either way the file ended.  At the last file the state stays `ended',
and the loop's next look goes round if repeat was turned on meanwhile."
  (let ((item (quor-video-mpv--session-item session)))
    (quor-video-mpv--set-state session 'ended)
    (when (quor-video-mpv--item-duration item)
      (setf (quor-video-mpv--item-position item) (quor-video-mpv--item-duration item)))
    (quor-video-mpv--forget-position (quor-video-mpv--item-file item))
    (quor-video-mpv--advance session)))

(defun quor-video-mpv--follow-visibility (session window)
  "Pause SESSION's video when WINDOW is nil, and resume it once there is one again.
WINDOW is a window that shows the session's buffer, or nil."
  (let ((item (quor-video-mpv--session-item session)))
    (cond ((and (not window) (eq (quor-video-mpv--item-state item) 'playing)
                (eq (quor-video-mpv--item-picture item) 'video) quor-video-mpv-pause-when-hidden
                (not (eq (quor-video-mpv--item-hidden-pause item) 'declined)))
           (when (quor-video-mpv--set session "pause" t)
             (setf (quor-video-mpv--item-hidden-pause item) t)
             (quor-video-mpv--set-state session 'paused)))
          ((and window (quor-video-mpv--item-hidden-pause item))
           (when (eq (quor-video-mpv--item-hidden-pause item) t)
             (quor-video-mpv--set session "pause" nil)
             (quor-video-mpv--set-state session 'playing))
           (setf (quor-video-mpv--item-hidden-pause item) nil)))))


;;;; Where files were left

(defun quor-video-mpv--remember-position (session)
  "Note where SESSION's file is, to start there next time."
  (let ((item (quor-video-mpv--session-item session)))
    (when (and (quor-video-mpv--item-file item) (quor-video-mpv--item-position item)
               (memq (quor-video-mpv--item-state item) '(playing paused)))
      (quor-video-mpv--note-position (quor-video-mpv--item-file item)
                                     (quor-video-mpv--item-position item)))))

(defun quor-video-mpv--save-positions-at-exit ()
  "Note where every live player is, from what was last read, and write it.
Emacs may be exiting from a signal handler: so this asks libmpv
nothing, and signals nothing."
  (with-demoted-errors "Cannot note where the videos were left: %S"
    (mapc #'quor-video-mpv--remember-position quor-video-mpv--sessions))
  (quor-video-mpv--save-positions))

(provide 'quor-video-mpv-core)
;;; quor-video-mpv-core.el ends here
