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
;;   r            a few seconds back, to hear the last words again
;;   [ ] =        slower, faster, normal speed
;;   { } DEL      half, double, normal speed (mpv's keys)
;;   9 0          quieter, louder
;;   m            mute or unmute
;;   , .          one frame back, one frame forward
;;   j a          next subtitle track, next audio track
;;   J A          choose the subtitle track, the audio track by name
;;   p n C        previous, next chapter; choose one by title
;;   PgUp PgDn    previous, next chapter (mpv's keys)
;;   l            loop a passage: its start, its end, then off
;;   P N, < >     previous, next file
;;   L            the playlist: reorder, shuffle, repeat
;;   f            fullscreen: the video alone in the frame, and back
;;   z Z          zoom into the picture, back out
;;   M-arrows     look around the zoomed picture; M-DEL the whole again
;;   s            save the frame on screen (PNG, or JPEG, PPM, TIFF by name)
;;   w            copy the position as a timestamp
;;   t            the transcript, from the subtitles
;;   q            quit
;;   ?            these keys in a menu, with the player's state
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
;; The code, by concern: this file holds the keys and the mode;
;; quor-video-mpv-commands.el the commands (opening, playback, the
;; mouse, fullscreen) and the rule for the player they act on;
;; quor-video-mpv-core.el plays (a session's start, the loop, libmpv's
;; events, playlists, the output); quor-video-mpv-session.el holds what
;; a player buffer knows; quor-video-mpv-header.el the header line;
;; quor-video-mpv-output.el what the core asks of the thing that shows
;; the picture, what the pointer does on the picture, and fullscreen;
;; quor-video-mpv-image.el and quor-video-mpv-window.el the two things
;; that show it;
;; quor-video-mpv-notes.el frames and moments into notes;
;; quor-video-mpv-follow.el where a followed moment shows, and its rewinds;
;; quor-video-mpv-look.el zoom, previews on the progress bar and what
;; the picture says in fullscreen;
;; quor-video-mpv-resume.el where files were left;
;; quor-video-mpv-playlist.el, -transcript.el and -mpris.el the playlist
;; buffer, transcripts and the desktop's media keys;
;; quor-video-mpv-org.el Org links; quor-video-mpv-menu.el the `?'
;; menu; quor-video-mpv-module.el the module.

;;; Code:

(require 'quor-video-mpv-commands)
(require 'quor-video-mpv-notes)
(require 'quor-video-mpv-follow)
(require 'quor-video-mpv-playlist)
(require 'quor-video-mpv-transcript)
(require 'quor-video-mpv-mpris)
(require 'quor-video-mpv-look)

(quor-video-mpv--declare-native)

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

;;;; Keys and the mode

;; The menu loads Transient: only once asked for.
;;;###autoload
(autoload 'quor-video-mpv-menu "quor-video-mpv-menu" nil t)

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
    (define-key map "r" #'quor-video-mpv-rewind)
    (define-key map "]" #'quor-video-mpv-faster)
    (define-key map "[" #'quor-video-mpv-slower)
    (define-key map "=" #'quor-video-mpv-normal-speed)
    (define-key map "o" #'quor-video-mpv-open)
    (define-key map "T" #'quor-video-mpv-transcript)
    (define-key map "?" #'quor-video-mpv-menu)
    map)
  "Keys for the player used last, from any buffer.
Bind it to a prefix of your own, for example:
  (global-set-key (kbd \"C-c v\") \\='quor-video-mpv-command-map)")
(fset 'quor-video-mpv-command-map quor-video-mpv-command-map)

(defvar quor-video-mpv-mode-map
  (let ((map (make-sparse-keymap)))
    (suppress-keymap map t)
    (define-key map (kbd "SPC") #'quor-video-mpv-toggle-pause)
    (define-key map (kbd "RET") #'quor-video-mpv-toggle-pause)
    (define-key map "r" #'quor-video-mpv-rewind)
    (define-key map "g" #'quor-video-mpv-go-to)
    (define-key map [right] #'quor-video-mpv-seek-forward)
    (define-key map [left] #'quor-video-mpv-seek-backward)
    (define-key map [up] #'quor-video-mpv-seek-forward-minute)
    (define-key map [down] #'quor-video-mpv-seek-backward-minute)
    (define-key map "]" #'quor-video-mpv-faster)
    (define-key map "[" #'quor-video-mpv-slower)
    (define-key map "=" #'quor-video-mpv-normal-speed)
    (define-key map "{" #'quor-video-mpv-half-speed)
    (define-key map "}" #'quor-video-mpv-double-speed)
    (define-key map (kbd "DEL") #'quor-video-mpv-normal-speed)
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
    (define-key map [next] #'quor-video-mpv-next-chapter)
    (define-key map [prior] #'quor-video-mpv-previous-chapter)
    (define-key map ">" #'quor-video-mpv-next-file)
    (define-key map "<" #'quor-video-mpv-previous-file)
    (define-key map "L" #'quor-video-mpv-playlist)
    (define-key map "f" #'quor-video-mpv-toggle-fullscreen)
    (define-key map "s" #'quor-video-mpv-save-frame)
    (define-key map "w" #'quor-video-mpv-copy-timestamp)
    (define-key map "t" #'quor-video-mpv-transcript)
    (define-key map "q" #'quor-video-mpv-quit)
    (define-key map "?" #'quor-video-mpv-menu)
    (define-key map "z" #'quor-video-mpv-zoom-in)
    (define-key map "Z" #'quor-video-mpv-zoom-out)
    (define-key map (kbd "M-DEL") #'quor-video-mpv-zoom-reset)
    (define-key map [M-left] #'quor-video-mpv-pan-left)
    (define-key map [M-right] #'quor-video-mpv-pan-right)
    (define-key map [M-up] #'quor-video-mpv-pan-up)
    (define-key map [M-down] #'quor-video-mpv-pan-down)
    (define-key map [down-mouse-1] #'ignore)
    (pcase-dolist (`(,_ ,events ,_ ,command) quor-video-mpv--pointer-actions)
      (dolist (event events)
        (define-key map (vector event) command)))
    ;; Elsewhere ESC stays the prefix of meta keys.
    (define-key map [escape] `(menu-item "" quor-video-mpv-leave-fullscreen
                                         :filter quor-video-mpv--when-fullscreen))
    map)
  "Keymap for `quor-video-mpv-mode'.")

;; Not derived from `special-mode': its keys scroll and move through
;; text, which a picture has none of, and would stand in C-h m among
;; the player's own.
(put 'quor-video-mpv-mode 'mode-class 'special)
(define-derived-mode quor-video-mpv-mode nil "Video"
  "Major mode of a buffer that plays video or sound.
\\<quor-video-mpv-mode-map>
\\[quor-video-mpv-menu] shows these keys grouped by task, with the player's speed,
loop, tracks and output.

\\{quor-video-mpv-mode-map}"
  (setq buffer-read-only t)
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
