;;; quor-video-mpv-header.el --- The player buffer's header line and text  -*- lexical-binding: t; -*-

;; This file is not part of GNU Emacs.

;;; Commentary:

;; The header line says what is true, then where playback is:
;;
;;   Playing  00:12:34 / 00:48:10  ━━━━━━──────  2/7  talk.mp4   speed 1.25
;;
;; It is made from what the session last read of its player, and redrawn
;; only when its text changes.  A click on the progress bar seeks (the
;; command is the mode's).
;;
;; A player buffer's text is laid out so:
;;
;;   - its first character is the output's, to show the picture on: the
;;     image output displays each frame there, the window output makes
;;     it as big as the child frame over it;
;;   - the rest is this file's: a song's title and tags under its cover,
;;     or why the file failed, written anew as they change.
;;
;; This file only formats: it reads the session, never libmpv, and
;; changes no state.

;;; Code:

(require 'subr-x)
(require 'quor-video-mpv-output)

(defvar-local quor-video-mpv--header ""
  "The header line.")
;; Else the mode line drops the progress bar's keymap and help.
(put 'quor-video-mpv--header 'risky-local-variable t)

(defun quor-video-mpv--format-time (seconds &optional precise)
  "SECONDS as HH:MM:SS text, with milliseconds when PRECISE."
  (if (not seconds)
      "--:--:--"
    (let* ((millis (round (* 1000 (max 0 seconds))))
           (whole (/ millis 1000)))
      (concat (format "%02d:%02d:%02d" (/ whole 3600) (% (/ whole 60) 60) (% whole 60))
              (if precise (format ".%03d" (% millis 1000)) "")))))

(defun quor-video-mpv--name (file)
  "The short name of FILE, a file name or URL, fit for one line of text.
Control characters, such as a newline in a file's name, show as ^J."
  (replace-regexp-in-string "[\0-\37\177]"
                            (lambda (char) (text-char-description (aref char 0)))
                            (file-name-nondirectory (directory-file-name file))
                            t t))

(defun quor-video-mpv--notify (session text seconds)
  "Show TEXT in SESSION's header line for SECONDS."
  (setf (quor-video-mpv--session-notice session) (cons text (+ (float-time) seconds))))

(defconst quor-video-mpv--state-names
  '((loading . "Loading") (playing . "Playing") (paused . "Paused")
    (ended . "Ended") (failed . "Failed"))
  "What the header line calls each state.")

(defvar quor-video-mpv-progress-map
  (let ((map (make-sparse-keymap)))
    (define-key map [header-line mouse-1] 'quor-video-mpv-seek-to-click)
    (define-key map [header-line down-mouse-1] #'ignore)
    map)
  "Keymap of the progress bar in the header line.")

(defun quor-video-mpv--progress-bar (item width)
  "A bar WIDTH characters wide of how far ITEM played; a click on it seeks there."
  (let* ((position (quor-video-mpv--item-position item))
         (duration (quor-video-mpv--item-duration item))
         (done (if (and position duration (> duration 0))
                   (round (* width (min 1.0 (/ position duration))))
                 0))
         (bar (make-string width ?\u2500)))
    (dotimes (i width)
      (when (< i done) (aset bar i ?\u2501))
      (put-text-property i (1+ i) 'quor-video-mpv-fraction (/ (+ i 0.5) width) bar))
    (add-text-properties 0 width
                         (list 'keymap quor-video-mpv-progress-map
                               'mouse-face 'mode-line-highlight
                               'pointer 'hand
                               'help-echo #'quor-video-mpv--bar-help)
                         bar)
    bar))

(defvar quor-video-mpv--bar-preview-function nil
  "Function that returns what to show above the progress bar's help, or nil.
It is called with a session and the moment the pointer is over, in
seconds, and returns text, such as a picture of that moment.")

(defun quor-video-mpv--bar-help (window bar position)
  "Say which moment of the file in WINDOW the point POSITION of BAR stands for."
  (let* ((fraction (get-text-property position 'quor-video-mpv-fraction bar))
         (session (and (window-live-p window)
                       (buffer-local-value 'quor-video-mpv--session (window-buffer window))))
         (duration (and session (quor-video-mpv--item-duration
                                 (quor-video-mpv--session-item session)))))
    (if (and fraction duration)
        (concat (or (and quor-video-mpv--bar-preview-function
                         (funcall quor-video-mpv--bar-preview-function session
                                  (* fraction duration)))
                    "")
                (format "%s\nmouse-1: play from here"
                        (quor-video-mpv--format-time (* fraction duration))))
      "mouse-1: play from here")))

(defun quor-video-mpv--title (item)
  "The name the header line gives ITEM's file: for sound, its tags."
  (let* ((tags (quor-video-mpv--item-tags item))
         (title (cdr (assoc "title" tags)))
         (artist (cdr (assoc "artist" tags)))
         (file (quor-video-mpv--item-file item)))
    (if (and title (not (eq (quor-video-mpv--item-picture item) 'video)))
        (if artist (format "%s \u2014 %s" artist title) title)
      (and file (quor-video-mpv--name file)))))

(defun quor-video-mpv--fit-text (text width)
  "TEXT cut to WIDTH columns with an ellipsis, or TEXT when it fits."
  (if (<= (string-width text) width)
      text
    (truncate-string-to-width text (max 1 width) nil nil "\u2026")))

(defun quor-video-mpv--update-header (session)
  "Set SESSION's header line from what was last read of its player.
In a narrow window the state and the time stay whole: the title is
cut first, then the progress bar shrinks."
  (let* ((buffer (quor-video-mpv--session-buffer session))
         (item (quor-video-mpv--session-item session))
         (state (quor-video-mpv--item-state item))
         (window (get-buffer-window buffer 'visible))
         (columns (if window (window-width window) 80))
         (count (length (quor-video-mpv--session-playlist session)))
         (place (if (> count 1)
                    (format "  %d/%d" (1+ (quor-video-mpv--session-index session)) count)
                  ""))
         (speed (quor-video-mpv--session-speed session))
         (volume (quor-video-mpv--session-volume session))
         (notice (quor-video-mpv--session-notice session))
         (note (and (quor-video-mpv--session-output session)
                    (quor-video-mpv-output-note (quor-video-mpv--session-output session) session)))
         (title (or (quor-video-mpv--title item) ""))
         (header
          (if (eq state 'failed)
              (concat (format " Failed: %s" (quor-video-mpv--item-failure item))
                      (if (string-empty-p place) "" (concat " " place))
                      "   " title)
            (let* ((time (format " %-7s  %s / %s  " (cdr (assq state quor-video-mpv--state-names))
                                 ;; Paused, a frame step shows.
                                 (quor-video-mpv--format-time (quor-video-mpv--item-position item)
                                                              (eq state 'paused))
                                 (quor-video-mpv--format-time (quor-video-mpv--item-duration item))))
                   (after (concat
                           place
                           (if (quor-video-mpv--session-repeat session)
                               (format "  repeat %s" (quor-video-mpv--session-repeat session))
                             "")))
                   (tail (concat
                          (if (and speed (/= speed 1.0)) (format "   speed %.2f" speed) "")
                          (let ((zoom (quor-video-mpv--session-zoom session)))
                            (if (and zoom (/= zoom 0)) (format "   zoom %.2f\u00d7" (expt 2 zoom)) ""))
                          (cond ((quor-video-mpv--session-mute session) "   muted")
                                ((and volume (/= volume 100)) (format "   volume %d%%" (round volume)))
                                (t ""))
                          (quor-video-mpv--loop-text session)
                          (if note (concat "   " note) "")
                          (if (and notice (> (cdr notice) (float-time))) (concat "   " (car notice)) "")))
                   (bar (max 10 (min 40 (/ columns 4))))
                   (room (- columns (string-width time) bar (string-width after) 2
                            (string-width tail))))
              (when (< room 8)
                ;; No room for a title worth reading: the bar gives some,
                ;; and goes in a window too narrow for both.
                (setq bar (let ((left (+ bar (- room 8)))) (if (< left 5) 0 left))
                      room (max 0 (- columns (string-width time) bar (string-width after) 2
                                     (string-width tail)))))
              (concat time (quor-video-mpv--progress-bar item bar) after
                      (if (> room 0) (concat "  " (quor-video-mpv--fit-text title room)) "")
                      tail)))))
    (setf (quor-video-mpv--session-status-time session) (float-time))
    (with-current-buffer buffer
      (unless (equal-including-properties header quor-video-mpv--header)
        (setq quor-video-mpv--header header)
        (force-mode-line-update)))))

(defun quor-video-mpv--loop-text (session)
  "Return the header line's text on SESSION's loop of a passage, if any."
  (let ((a (quor-video-mpv--session-loop-a session))
        (b (quor-video-mpv--session-loop-b session)))
    (cond (b (format "   loop %s\u2013%s" (quor-video-mpv--format-time a)
                     (quor-video-mpv--format-time b)))
          (a (format "   loop from %s" (quor-video-mpv--format-time a)))
          (t ""))))

(defun quor-video-mpv-header-text (&optional buffer)
  "The text of the header line of BUFFER, or the current buffer."
  (substring-no-properties (buffer-local-value 'quor-video-mpv--header
                                               (or buffer (current-buffer)))))

;;;; The buffer's text

(defun quor-video-mpv--show-info (session)
  "Write the text of SESSION's buffer after its first character.
A song's tags, or why the file failed."
  (let* ((item (quor-video-mpv--session-item session))
         (state (quor-video-mpv--item-state item))
         (file (quor-video-mpv--item-file item))
         (tags (quor-video-mpv--item-tags item)))
    (with-current-buffer (quor-video-mpv--session-buffer session)
      (with-silent-modifications
        (if (= (point-min) (point-max))
            (insert " ")
          (delete-region (1+ (point-min)) (point-max)))
        (goto-char (point-max))
        (cond ((eq state 'failed)
               (insert "\n\n  " (propertize (format "Cannot play %s" (quor-video-mpv--name file))
                                            'face 'bold)
                       "\n  " (or (quor-video-mpv--item-failure item) "")))
              ((not (eq (quor-video-mpv--item-picture item) 'video))
               (let ((title (or (cdr (assoc "title" tags)) (and file (quor-video-mpv--name file))))
                     (by (delq nil (list (cdr (assoc "artist" tags)) (cdr (assoc "album" tags))))))
                 (when (and title (not (eq state 'loading)))
                   (insert "\n\n  " (propertize title 'face '(:weight bold :height 1.4)))
                   (when by
                     (insert "\n  " (string-join by " \u2014 "))))))))
      (goto-char (point-min)))))

(provide 'quor-video-mpv-header)
;;; quor-video-mpv-header.el ends here
