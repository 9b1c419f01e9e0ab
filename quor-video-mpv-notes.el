;;; quor-video-mpv-notes.el --- Frames and moments into notes  -*- lexical-binding: t; -*-

;; This file is not part of GNU Emacs.

;;; Commentary:

;; What a note-taker takes from a video: the frame on screen, saved as
;; PNG, JPEG, PPM or TIFF by its name, or put into the notes with a link
;; to its moment (`quor-video-mpv-insert-frame'); the moment itself, as
;; a timestamp or an Org link.  A notes buffer that took a moment from a
;; player keeps acting on that player.
;;
;; The frame comes from the output when it can render it, else from a
;; player of its own that renders the same moment; libmpv writes PNG and
;; JPEG, in another player of its own.  Nothing here draws, and nothing
;; plays but those players, silent and out of sight: the core and the
;; outputs do.

;;; Code:

(require 'cl-lib)
(require 'quor-video-mpv-commands)

(quor-video-mpv--declare-native)
(declare-function org-link-make-string "ol" (link &optional description))
(declare-function org-attach-dir "org-attach" (&optional create-if-not-exists-p no-fs-check))
(declare-function org-display-inline-images "org" (&optional include-linked refresh beg end))

(defcustom quor-video-mpv-save-directory nil
  "Where `quor-video-mpv-save-frame' proposes to save frames.
nil means the video's own directory, or `default-directory' for a URL."
  :type '(choice (const :tag "Next to the video" nil) directory)
  :group 'quor-video-mpv)

(defcustom quor-video-mpv-save-subtitles t
  "Non-nil means a saved frame has the subtitles on screen in it.
nil saves the picture alone."
  :type 'boolean
  :group 'quor-video-mpv)

(defcustom quor-video-mpv-notes-frame-directory "frames"
  "Where `quor-video-mpv-insert-frame' saves frames, beside the notes file.
A directory name relative to the notes file's directory, or an
absolute one.  An Org heading with an attachment directory gets the
frame there instead."
  :type 'directory
  :group 'quor-video-mpv)


;;;; Frames

(defun quor-video-mpv--save-directory (session)
  "Where frames of SESSION's file are saved by default."
  (let ((file (quor-video-mpv--item-file (quor-video-mpv--session-item session))))
    (cond (quor-video-mpv-save-directory)
          ((and file (not (quor-video-mpv--url-p file))) (file-name-directory file))
          (t default-directory))))

(defun quor-video-mpv--moment (session)
  "The position of SESSION's player, in seconds, for a frame or a link to take.
Signal a `user-error' when it has none yet."
  (or (quor-video-mpv--get session "time-pos" 'float)
      (user-error "The player has no position yet")))

(defconst quor-video-mpv--aside-timeout 5.0
  "Seconds a player of its own may take to be ready.")

(defun quor-video-mpv--aside (options commands ready use)
  "Call USE with a player of its own, made with OPTIONS, once READY.
The player runs COMMANDS, each a list of strings, then takes its
events until READY, called with the player and the events just
taken, answers non-nil, or `quor-video-mpv--aside-timeout' runs out.
USE is called with the player and READY's answer.  Return what USE
returns, or nil when libmpv makes no player.  The player goes
afterwards, whatever happens."
  (let ((player (quor-video-mpv--native-create options)))
    (when player
      (unwind-protect
          (let ((deadline (+ (float-time) quor-video-mpv--aside-timeout))
                (done nil))
            (dolist (command commands)
              (quor-video-mpv--native-command player command))
            (while (and (not (setq done (funcall ready player
                                                 (quor-video-mpv--native-poll-events player))))
                        (< (float-time) deadline))
              (sleep-for 0.002))
            (funcall use player done))
        (quor-video-mpv--native-destroy player)))))

(defun quor-video-mpv--render-aside (session time)
  "Return the frame of SESSION at TIME, as TIFF bytes, from a player of its own.
An output that does not render through the module, such as libmpv's
window, cannot hand its frame over: a second player, silent and
paused, opens the same file at TIME, in seconds, with the same
subtitles, and renders it at the video's own size."
  (let* ((item (quor-video-mpv--session-item session))
         (file (quor-video-mpv--item-file item))
         (size (or (and (quor-video-mpv--item-framed item) (quor-video-mpv--item-video-size item))
                   (user-error "There is no frame yet"))))
    (or (quor-video-mpv--aside
         `(("ao" . "null") ("aid" . "no") ("pause" . "yes") ("hr-seek" . "yes")
           ("start" . ,(number-to-string time))
           ("sid" . ,(or (quor-video-mpv--get session "sid" 'string) "auto"))
           ("sub-visibility" . ,(if (quor-video-mpv--get session "sub-visibility" 'bool)
                                    "yes" "no"))
           ,@(quor-video-mpv--session-options session)
           ;; The same subtitle files, and no other.
           ("sub-auto" . ,(or (quor-video-mpv--get session "sub-auto" 'string) "no")))
         (append (mapcar (lambda (subtitles)
                           (list "change-list" "sub-files" "append" subtitles))
                         (cl-remove-if-not #'stringp (quor-video-mpv--get session "sub-files")))
                 (list (list "loadfile" (if (quor-video-mpv--url-p file) file
                                          (quor-video-mpv--file-bytes file)))))
         (lambda (player _events) (quor-video-mpv--native-frame-ready-p player))
         (lambda (player framed)
           (or (and framed (quor-video-mpv--native-render-tiff player (car size) (cdr size)))
               (user-error "There is no frame to save"))))
        (user-error "The libmpv player could not be created"))))

(defun quor-video-mpv--framed-whole-p (session)
  "Non-nil when SESSION's player renders the whole picture, and it alone.
Zoomed, or with libmpv's on-screen display on, it renders the view on
screen: a frame saved is whole, and says nothing."
  (and (memql (quor-video-mpv--get session "video-zoom" 'float) '(nil 0.0))
       (memql (quor-video-mpv--get session "osd-level" 'int) '(nil 0))))

(defun quor-video-mpv--still (session time)
  "The frame on screen in SESSION at TIME, at the video's own size, as TIFF bytes.
TIME is the position read when the frame was asked for: an output
that cannot hand over its frame has it rendered aside, which takes a
while.  Its subtitles are in it as on screen, unless
`quor-video-mpv-save-subtitles' is nil."
  (let ((hide (and (not quor-video-mpv-save-subtitles)
                   (quor-video-mpv--get session "sub-visibility" 'bool))))
    (when hide
      (quor-video-mpv--set session "sub-visibility" nil))
    (unwind-protect
        (or (and (quor-video-mpv--framed-whole-p session)
                 (quor-video-mpv-output-still (quor-video-mpv--session-output session) session))
            (quor-video-mpv--render-aside session time))
      (when hide
        (quor-video-mpv--set session "sub-visibility" t)))))

(defun quor-video-mpv--frame-format (file)
  "The image format FILE's name asks for: `png', `jpeg', `tiff' or `ppm'.
PNG when the name says none of them."
  (let ((case-fold-search t))
    (cond ((string-match-p "\\.tiff?\\'" file) 'tiff)
          ((string-match-p "\\.p[pn]m\\'" file) 'ppm)
          ((string-match-p "\\.jpe?g\\'" file) 'jpeg)
          (t 'png))))

(defun quor-video-mpv--proposed-frame-name (session time)
  "A name for the frame of SESSION at TIME, in seconds, as PNG."
  (format "%s-%s.png"
          (file-name-base (quor-video-mpv--name (quor-video-mpv--item-file
                                                 (quor-video-mpv--session-item session))))
          (replace-regexp-in-string
           ":" "." (quor-video-mpv--format-time time t))))

;;;###autoload (autoload 'quor-video-mpv-save-frame "quor-video-mpv" nil t)
(defun quor-video-mpv-save-frame (file &optional tiff confirm)
  "Save the frame on screen, at the video's own size, to FILE.
FILE's name says the format: .jpg or .jpeg gets a JPEG image, .ppm
a PPM image, .tif or .tiff a TIFF image, any other a PNG image.
Interactively, the frame is taken when the key is pressed, and the
name proposed carries its time.  TIFF is the frame as a TIFF image,
as taken then; nil takes the frame on screen now.  When FILE exists,
CONFIRM non-nil (interactively, t) asks before replacing it, and nil
replaces it.  A save that fails leaves FILE as it was."
  (interactive
   (quor-video-mpv--with-session session
     (let* ((time (quor-video-mpv--moment session))
            (tiff (quor-video-mpv--still session time))
            (directory (quor-video-mpv--save-directory session))
            (name (quor-video-mpv--proposed-frame-name session time)))
       (list (read-file-name "Save frame to: " directory
                             ;; What `read-file-name' returns goes through
                             ;; `substitute-in-file-name', the default too:
                             ;; a video named price$HOME.mp4 must not save
                             ;; to price/root-....
                             (minibuffer-maybe-quote-filename
                              (expand-file-name name directory))
                             nil name)
             tiff t))))
  (setq file (expand-file-name file))
  (when (file-directory-p file)
    (user-error "%s is a directory: name a file to save the frame to"
                (abbreviate-file-name file)))
  (when (and confirm (file-exists-p file)
             (not (y-or-n-p (format-message "File `%s' exists; overwrite? "
                                            (abbreviate-file-name file)))))
    (user-error "Canceled"))
  (quor-video-mpv--write-frame
   (or tiff (quor-video-mpv--with-session session
              (quor-video-mpv--still session (quor-video-mpv--moment session))))
   file)
  (message "Saved %s" (abbreviate-file-name file)))

(defun quor-video-mpv--write-frame (tiff file)
  "Write TIFF, a frame, to FILE in the format its name asks for."
  (let ((format (quor-video-mpv--frame-format file)))
    (quor-video-mpv--write-frame-file
     file
     (lambda (temporary)
       (pcase format
         ('tiff (quor-video-mpv--write-bytes tiff temporary))
         ;; The same pixels after a PPM header: the width and height are
         ;; the TIFF's first two entries.
         ('ppm (quor-video-mpv--write-bytes
                (concat (format "P6\n%d %d\n255\n"
                                (quor-video-mpv--le32 tiff 18) (quor-video-mpv--le32 tiff 30))
                        (substring tiff 128))
                temporary))
         (_ (quor-video-mpv--encode-frame tiff temporary format)))))))

(defun quor-video-mpv--write-bytes (bytes file)
  "Write the unibyte string BYTES to FILE."
  (let ((coding-system-for-write 'binary))
    (write-region bytes nil file nil 'silent)))

(defun quor-video-mpv--encode-frame (tiff file format)
  "Write TIFF, a frame, to FILE as FORMAT, `png' or `jpeg'.
libmpv encodes it: a silent player opens the TIFF, an image like any
other, and writes a screenshot of it, pixel for pixel for PNG."
  (let ((source (make-temp-file "quor-video-mpv-frame" nil ".tiff"))
        ;; libmpv takes the format from the name.
        (named (concat file (if (eq format 'jpeg) ".jpg" ".png"))))
    (unwind-protect
        (progn
          (quor-video-mpv--write-bytes tiff source)
          (unless (quor-video-mpv--aside
                   '(("vo" . "null") ("ao" . "null") ("pause" . "yes") ("sid" . "no")
                     ("screenshot-jpeg-quality" . "95"))
                   (list (list "loadfile" (quor-video-mpv--file-bytes source)))
                   (lambda (_player events)
                     (cl-find 'playback-restart events
                              :key (lambda (event) (plist-get event :event))))
                   (lambda (player ready)
                     (unless (and ready
                                  (eql 0 (quor-video-mpv--native-command
                                          player (list "screenshot-to-file"
                                                       (quor-video-mpv--file-bytes named) "video")))
                                  (file-exists-p named))
                       (signal 'file-error (list "Encoding the frame" "libmpv could not write it"
                                                 file)))
                     t))
            (signal 'file-error (list "Encoding the frame" "libmpv cannot make a player" file)))
          ;; libmpv says nothing when the disk fills up as it writes.
          (unless (quor-video-mpv--whole-image-p named format)
            (signal 'file-error (list "Encoding the frame"
                                      "libmpv wrote only part of it (is the disk full?)" file)))
          (rename-file named file t))
      (delete-file source)
      (when (file-exists-p named)
        (delete-file named)))))

(defun quor-video-mpv--whole-image-p (file format)
  "Non-nil when FILE is a whole image of FORMAT, `png' or `jpeg'.
A PNG image is a chain of chunks that ends on its IEND chunk, at the
end of the file; a JPEG image starts and ends with its markers."
  (with-temp-buffer
    (set-buffer-multibyte nil)
    (insert-file-contents-literally file)
    (let ((bytes (buffer-string)))
      (if (eq format 'jpeg)
          (and (string-prefix-p "\377\330" bytes) (string-suffix-p "\377\331" bytes))
        (and (string-prefix-p "\211PNG\r\n\032\n" bytes)
             (let ((chunk 8)
                   (end (length bytes)))
               ;; Each chunk: its length, its type, its data, a checksum.
               (while (and (<= (+ chunk 12) end)
                           (not (equal (substring bytes (+ chunk 4) (+ chunk 8)) "IEND")))
                 (setq chunk (+ chunk 12 (quor-video-mpv--be32 bytes chunk))))
               (and (<= (+ chunk 12) end)
                    (= (+ chunk 12 (quor-video-mpv--be32 bytes chunk)) end))))))))

(defun quor-video-mpv--write-frame-file (file write)
  "Have WRITE make FILE, a frame's image, or leave FILE as it was.
WRITE is called with the name of a temporary file beside FILE to
write.  Signal a `user-error' that says why the frame could not be
saved."
  (condition-case err
      (quor-video-mpv--write-whole
       file write (expand-file-name ".quor-video-mpv-" (file-name-directory file)))
    (file-error
     (user-error "Cannot save the frame to %s: %s" (abbreviate-file-name file)
                 (if (stringp (nth 2 err)) (nth 2 err) (error-message-string err))))))

(defun quor-video-mpv--le32 (bytes offset)
  "The little-endian 32-bit number at OFFSET in BYTES."
  (logior (aref bytes offset) (ash (aref bytes (+ offset 1)) 8)
          (ash (aref bytes (+ offset 2)) 16) (ash (aref bytes (+ offset 3)) 24)))

(defun quor-video-mpv--be32 (bytes offset)
  "The big-endian 32-bit number at OFFSET in BYTES."
  (logior (ash (aref bytes offset) 24) (ash (aref bytes (+ offset 1)) 16)
          (ash (aref bytes (+ offset 2)) 8) (aref bytes (+ offset 3))))

(defun quor-video-mpv--timestamp ()
  "The position of the player commands act on, as precise timestamp text."
  (quor-video-mpv--remember-target)
  (quor-video-mpv--with-session session
    (quor-video-mpv--format-time (or (quor-video-mpv--get session "time-pos" 'float)
                                     (user-error "The player has no position yet"))
                                 t)))

;;;; Links to a moment

;; A link of type quor-video names a file or URL and a moment in it:
;; quor-video:/talks/talk.mp4::00:12:34.567.  Notes and transcripts
;; make them, quor-video-mpv-org.el follows them.

(defun quor-video-mpv--link-path (file)
  "FILE, a file name or URL, as the path of a link.
Org folds a line break in a link into a space: a name that holds a
control character has those and its percent signs percent-escaped."
  (if (string-match-p "[\0-\37\177]" file)
      (replace-regexp-in-string "[\0-\37\177%]"
                                (lambda (char) (format "%%%02X" (aref char 0)))
                                file t t)
    file))

(defun quor-video-mpv--link-to (file seconds)
  "A link to SECONDS into FILE, a file name or URL: (LINK . DESCRIPTION)."
  (cons (format "quor-video:%s::%s" (quor-video-mpv--link-path file)
                (quor-video-mpv--format-time seconds t))
        (format "%s at %s" (quor-video-mpv--name file) (quor-video-mpv--format-time seconds))))

(defun quor-video-mpv--link-moment (path)
  "What PATH, a quor-video link's path, names: (FILE . SECONDS).
FILE is a file name or URL; a file name is taken relative to
`default-directory', and its percent escapes are decoded when the
name as written names no file.  A name on another host is refused
before anything connects to it.  SECONDS comes after the last
\"::\", as HH:MM:SS.mmm, MM:SS or SS with a fraction; 0 without it."
  (let* ((moment (string-match "::\\([0-9:.]+\\)\\'" path))
         (name (substring path 0 moment))
         (seconds 0))
    (when moment
      (dolist (part (split-string (match-string 1 path) ":"))
        (setq seconds (+ (* seconds 60) (string-to-number part)))))
    (cons (if (or (quor-video-mpv--url-p name)
                  (file-exists-p (quor-video-mpv--local-name name)))
              name
            (replace-regexp-in-string "%\\([0-9A-Fa-f]\\{2\\}\\)"
                                      (lambda (escape)
                                        (string (string-to-number (match-string 1 escape) 16)))
                                      name t t))
          seconds)))

;;;###autoload (autoload 'quor-video-mpv-copy-timestamp "quor-video-mpv" nil t)
(defun quor-video-mpv-copy-timestamp ()
  "Copy the position, as a timestamp like 00:01:23.456, to the kill ring."
  (interactive)
  (let ((timestamp (quor-video-mpv--timestamp)))
    (kill-new timestamp)
    (message "%s" timestamp)))

(defun quor-video-mpv--remember-target ()
  "Make a notes buffer keep acting on the player it takes a moment from."
  (unless (quor-video-mpv--buffer-session nil)
    (let ((session (quor-video-mpv--current-session)))
      (when (quor-video-mpv--live-p session)
        (setq quor-video-mpv--notes-session session)))))

(defun quor-video-mpv--link (&optional position)
  "A link to the player commands act on, at POSITION: (LINK . DESCRIPTION).
POSITION is in seconds; nil means where the player is."
  (quor-video-mpv--remember-target)
  (quor-video-mpv--with-session session
    (quor-video-mpv--link-to (quor-video-mpv--item-file (quor-video-mpv--session-item session))
                             (or position (quor-video-mpv--moment session)))))

;;;###autoload (autoload 'quor-video-mpv-insert-timestamp "quor-video-mpv" nil t)
(defun quor-video-mpv-insert-timestamp ()
  "Insert the position of the player used last at point.
In Org, insert a link that plays the video from there; elsewhere,
the timestamp, like 00:01:23.456."
  (interactive "*")
  (if (derived-mode-p 'org-mode)
      (quor-video-mpv-insert-link)
    (insert (quor-video-mpv--timestamp))))

;;;###autoload (autoload 'quor-video-mpv-insert-link "quor-video-mpv" nil t)
(defun quor-video-mpv-insert-link ()
  "Insert an Org link to the position of the player used last at point."
  (interactive "*")
  (require 'ol)
  (let ((link (quor-video-mpv--link)))
    (insert (org-link-make-string (car link) (cdr link)))))

;;;; Frames into notes

(defun quor-video-mpv--notes-frame-directory ()
  "Where frames for the current notes buffer go, and whether as attachments.
Return (DIRECTORY . ATTACHED): the attachment directory of the Org
heading at point when it has one, else `quor-video-mpv-notes-frame-directory'
beside the notes file."
  (let ((attached (and (derived-mode-p 'org-mode)
                       (require 'org-attach nil t)
                       (ignore-errors (org-attach-dir nil t)))))
    (if attached
        (cons (expand-file-name attached) t)
      (cons (expand-file-name quor-video-mpv-notes-frame-directory
                              (quor-video-mpv--notes-directory))
            nil))))

(defun quor-video-mpv--notes-directory ()
  "The directory of the current notes buffer's file."
  (if buffer-file-name (file-name-directory buffer-file-name) default-directory))

(defun quor-video-mpv--frame-directory-known-p (directory)
  "Non-nil when frames may go to DIRECTORY without asking.
That is inside the notes' directory, or inside a directory set as
absolute in your own settings of `quor-video-mpv-notes-frame-directory'
or `org-attach-id-dir'.  An Org file names the others, with a
heading's DIR or ID, or a file-local `org-attach-id-dir': Org takes
that as safe."
  (let ((roots (cons (quor-video-mpv--notes-directory)
                     (cl-remove-if-not
                      (lambda (root) (and (stringp root) (file-name-absolute-p root)))
                      (list (default-value 'quor-video-mpv-notes-frame-directory)
                            (and (boundp 'org-attach-id-dir) (default-value 'org-attach-id-dir)))))))
    (cl-some (lambda (root)
               ;; Never a host the notes are not on: asking it would connect.
               (and (equal (file-remote-p directory) (file-remote-p root))
                    ;; With links followed, as a directory that links out
                    ;; leads elsewhere; either may not exist yet.
                    (string-prefix-p (file-name-as-directory (file-truename root))
                                     (file-name-as-directory (file-truename directory)))))
             roots)))

(defun quor-video-mpv--write-frame-into (tiff file)
  "Write TIFF, a frame, to FILE as `quor-video-mpv--write-frame' does.
Make FILE's directory first if needed; a write that fails leaves no
directory it made."
  (let ((made nil)
        (directory (directory-file-name (file-name-directory file)))
        (done nil))
    ;; The directories to make, the deepest first.
    (while (not (file-exists-p directory))
      (setq made (append made (list directory))
            directory (directory-file-name (file-name-directory directory))))
    (unwind-protect
        (progn
          (make-directory (file-name-directory file) t)
          (quor-video-mpv--write-frame tiff file)
          (setq done t))
      (unless done
        (dolist (directory made)
          (ignore-errors (delete-directory directory)))))))

;;;###autoload (autoload 'quor-video-mpv-insert-frame "quor-video-mpv" nil t)
(defun quor-video-mpv-insert-frame ()
  "Put the frame on screen into the notes at point, with a link to its moment.
The frame is saved as PNG beside the notes file, in
`quor-video-mpv-notes-frame-directory', or in the attachment
directory of the Org heading at point when it has one; an attachment
directory outside the notes' directory is asked about first.  In
Org, an image link goes in, which `org-display-inline-images' shows,
then a link to the moment; elsewhere, the image's file name and the
timestamp.  A frame that cannot be saved whole inserts nothing."
  (interactive "*")
  (quor-video-mpv--remember-target)
  (let* ((session (quor-video-mpv--command-session))
         (time (quor-video-mpv--moment session))
         (tiff (quor-video-mpv--still session time))
         (name (quor-video-mpv--proposed-frame-name session time))
         (link (quor-video-mpv--link time))
         (place (quor-video-mpv--notes-frame-directory))
         (file (expand-file-name name (car place)))
         (start (point)))
    (unless (or (quor-video-mpv--frame-directory-known-p (car place))
                (y-or-n-p (format "Save the frame in %s, outside the notes' directory? "
                                  (abbreviate-file-name (car place)))))
      (user-error "Not saving the frame outside the notes' directory"))
    (quor-video-mpv--write-frame-into tiff file)
    (if (not (derived-mode-p 'org-mode))
        (insert (abbreviate-file-name file) "  " (quor-video-mpv--timestamp))
      (require 'ol)
      ;; Without a description, for Org to show the image in place.
      (insert (org-link-make-string (if (cdr place)
                                        (concat "attachment:" name)
                                      (concat "file:" (file-relative-name file))))
              "\n" (org-link-make-string (car link) (cdr link)))
      (when (bound-and-true-p org-inline-image-overlays)
        (org-display-inline-images nil t start (point))))
    (message "Saved %s" (abbreviate-file-name file))))
;;;; Bookmarks

(declare-function bookmark-prop-get "bookmark" (bookmark prop))

(defun quor-video-mpv-bookmark-make-record ()
  "A bookmark to the file playing in the current buffer, at the moment on screen."
  (let* ((session (quor-video-mpv--command-session))
         (file (quor-video-mpv--item-file (quor-video-mpv--session-item session)))
         (seconds (or (quor-video-mpv--get session "time-pos" 'float) 0)))
    `(,(format "%s at %s" (quor-video-mpv--name file) (quor-video-mpv--format-time seconds))
      (filename . ,file)
      (quor-video-mpv-seconds . ,seconds)
      (handler . quor-video-mpv-bookmark-jump))))

;;;###autoload (autoload 'quor-video-mpv-bookmark-jump "quor-video-mpv")
(defun quor-video-mpv-bookmark-jump (bookmark)
  "Play the file BOOKMARK names from its moment.
A bookmark may come from someone else: what it names plays only as
a link's would, asking before a URL or a playlist."
  (let ((file (bookmark-prop-get bookmark 'filename))
        (seconds (or (bookmark-prop-get bookmark 'quor-video-mpv-seconds) 0)))
    (quor-video-mpv-open-at file seconds 'bookmark)
    ;; What `bookmark-jump' shows next is what the selected window shows:
    ;; the notes, unless the video was to be selected.
    (set-buffer (window-buffer))))

(provide 'quor-video-mpv-notes)
;;; quor-video-mpv-notes.el ends here
