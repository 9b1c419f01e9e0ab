;;; quor-video-mpv-menu.el --- The player's keys as a menu, with what they set  -*- lexical-binding: t; -*-

;; This file is not part of GNU Emacs.

;;; Commentary:

;; `?' in a player buffer, or in `quor-video-mpv-command-map', opens
;; `quor-video-mpv-menu': the player's keys grouped by task, each group
;; headed by where the player is now (state, speed, volume, subtitle
;; track, chapter, place in the playlist, what shows the picture), and
;; the loop of a passage on its key's line.  Keys
;; that adjust (seeking, speed, volume, tracks, chapters, files) keep
;; the menu open with its values brought up to date; keys that ask
;; something or show another buffer close it.
;;
;; The menu is Transient's, as Magit's are.  It only reads the player:
;; each key runs the very command it runs in the player buffer.  It
;; loads Transient, so nothing requires this file: the menu's command
;; is autoloaded.

;;; Code:

(require 'transient)
(require 'quor-video-mpv)

(defconst quor-video-mpv-menu--value-width 28
  "The widest a value in the menu gets, in columns: a long title is cut.")

(defun quor-video-mpv-menu--get (name &optional type)
  "The player property NAME as TYPE of the player the menu acts on, or nil."
  (let ((session (quor-video-mpv--current-session)))
    (and session (quor-video-mpv--get session name type))))

(defun quor-video-mpv-menu--heading (label &optional value)
  "LABEL as a group's heading, followed by VALUE when there is one."
  (concat (propertize label 'face 'transient-heading)
          (and value
               (concat " " (propertize (quor-video-mpv--fit-text
                                        value quor-video-mpv-menu--value-width)
                                       'face 'transient-value)))))

(defun quor-video-mpv-menu--play ()
  "The heading of the keys that play: the state.
Not the position: the menu is drawn anew only after a key, and the
header line above shows it as it goes."
  (let ((session (quor-video-mpv--current-session)))
    (quor-video-mpv-menu--heading
     "Play" (and session (cdr (assq (quor-video-mpv--state session)
                                    quor-video-mpv--state-names))))))

(defun quor-video-mpv-menu--loop ()
  "The loop key's line, with the passage it loops."
  (let ((a (quor-video-mpv-menu--get "ab-loop-a" 'float))
        (b (quor-video-mpv-menu--get "ab-loop-b" 'float)))
    (concat "loop a passage: "
            (propertize (cond (b (format "%s\u2013%s" (quor-video-mpv--format-time a)
                                         (quor-video-mpv--format-time b)))
                              (a (format "from %s" (quor-video-mpv--format-time a)))
                              (t "off"))
                        'face 'transient-value))))

(defun quor-video-mpv-menu--speed ()
  "The heading of the speed keys: the speed."
  (let ((speed (quor-video-mpv-menu--get "speed" 'float)))
    (quor-video-mpv-menu--heading "Speed" (and speed (format "%.2f" speed)))))

(defun quor-video-mpv-menu--sound ()
  "The heading of the sound keys: the volume, and whether muted."
  (let ((volume (quor-video-mpv-menu--get "volume" 'float)))
    (quor-video-mpv-menu--heading
     "Sound"
     (and volume (format "%d%%%s" (round volume)
                         (if (quor-video-mpv-menu--get "mute" 'bool) ", muted" ""))))))

(defun quor-video-mpv-menu--subtitles ()
  "The heading of the subtitle keys: the track shown, or off."
  (let ((track (quor-video-mpv-menu--get "current-tracks/sub")))
    (quor-video-mpv-menu--heading
     "Subtitles" (if track (quor-video-mpv--track-name track) "off"))))

(defun quor-video-mpv-menu--chapters ()
  "The heading of the chapter keys: the chapter playing, by number and title."
  (let ((count (or (quor-video-mpv-menu--get "chapters" 'int) 0))
        (current (quor-video-mpv-menu--get "chapter" 'int)))
    (if (< count 1)
        (quor-video-mpv-menu--heading "Chapters" "none")
      (let ((title (and current (quor-video-mpv-menu--get
                                 (format "chapter-list/%d/title" current) 'string))))
        (quor-video-mpv-menu--heading
         "Chapter" (format "%s/%d%s" (if current (1+ current) "-") count
                           (if (and title (not (string-empty-p title))) (concat " " title) "")))))))

(defun quor-video-mpv-menu--playlist ()
  "The heading of the playlist keys: the place in it, and how it repeats."
  (let ((session (quor-video-mpv--current-session)))
    (quor-video-mpv-menu--heading
     "Playlist"
     (and session
          (format "%d/%d%s" (1+ (quor-video-mpv--session-index session))
                  (length (quor-video-mpv--session-playlist session))
                  (if (quor-video-mpv--session-repeat session)
                      (format ", repeat %s" (quor-video-mpv--session-repeat session))
                    ""))))))

(defun quor-video-mpv-menu--picture ()
  "The heading of the picture keys: the output that draws the picture."
  (let ((session (quor-video-mpv--current-session)))
    (quor-video-mpv-menu--heading
     "Picture" (and session (quor-video-mpv--output-name session)))))

(transient-define-prefix quor-video-mpv-menu ()
  "Show the player's keys, grouped by task, with the player's state.
\\<transient-base-map>Keys that adjust keep the menu open; \\[transient-quit-one] closes it."
  [:pad-keys t
   [:description quor-video-mpv-menu--play
    ("SPC" "pause / resume" quor-video-mpv-toggle-pause :transient t)
    ("<right>" "5 s forward" quor-video-mpv-seek-forward :transient t)
    ("<left>" "5 s back" quor-video-mpv-seek-backward :transient t)
    ("<up>" "60 s forward" quor-video-mpv-seek-forward-minute :transient t)
    ("<down>" "60 s back" quor-video-mpv-seek-backward-minute :transient t)
    ("." "a frame forward" quor-video-mpv-frame-step :transient t)
    ("," "a frame back" quor-video-mpv-frame-back-step :transient t)
    ("g" "go to a time" quor-video-mpv-go-to)
    ("r" "rewind a little" quor-video-mpv-rewind :transient t)
    ("l" quor-video-mpv-loop :description quor-video-mpv-menu--loop :transient t)]
   [:description quor-video-mpv-menu--speed
    ("]" "faster" quor-video-mpv-faster :transient t)
    ("[" "slower" quor-video-mpv-slower :transient t)
    ("}" "double" quor-video-mpv-double-speed :transient t)
    ("{" "half" quor-video-mpv-half-speed :transient t)
    ("=" "normal" quor-video-mpv-normal-speed :transient t)
    ("DEL" "normal" quor-video-mpv-normal-speed :transient t)]
   [:description quor-video-mpv-menu--sound
    ("0" "louder" quor-video-mpv-louder :transient t)
    ("9" "quieter" quor-video-mpv-quieter :transient t)
    ("m" "mute / unmute" quor-video-mpv-toggle-mute :transient t)
    ("a" "next audio track" quor-video-mpv-next-audio :transient t)
    ("A" "choose the audio track" quor-video-mpv-choose-audio)]]
  [:pad-keys t
   [:description quor-video-mpv-menu--subtitles
    ("j" "next track" quor-video-mpv-next-subtitle :transient t)
    ("J" "choose a track" quor-video-mpv-choose-subtitle)
    ("t" "the transcript" quor-video-mpv-transcript)]
   [:description quor-video-mpv-menu--chapters
    ("n" "next" quor-video-mpv-next-chapter :transient t)
    ("p" "previous" quor-video-mpv-previous-chapter :transient t)
    ("<next>" "next" quor-video-mpv-next-chapter :transient t)
    ("<prior>" "previous" quor-video-mpv-previous-chapter :transient t)
    ("C" "choose by title" quor-video-mpv-choose-chapter)]
   [:description quor-video-mpv-menu--playlist
    ("N" "next file" quor-video-mpv-next-file :transient t)
    ("P" "previous file" quor-video-mpv-previous-file :transient t)
    (">" "next file" quor-video-mpv-next-file :transient t)
    ("<" "previous file" quor-video-mpv-previous-file :transient t)
    ("L" "the playlist" quor-video-mpv-playlist)]
   [:description quor-video-mpv-menu--picture
    ("f" "fullscreen" quor-video-mpv-toggle-fullscreen)
    ("z" "zoom in" quor-video-mpv-zoom-in :transient t)
    ("Z" "zoom out" quor-video-mpv-zoom-out :transient t)
    ("M-DEL" "the whole picture" quor-video-mpv-zoom-reset :transient t)
    ("s" "save the frame" quor-video-mpv-save-frame)
    ("w" "copy the position" quor-video-mpv-copy-timestamp)]]
  (interactive)
  ;; Without a player there is nothing to show or act on.
  (quor-video-mpv--command-session t)
  (transient-setup 'quor-video-mpv-menu))

(provide 'quor-video-mpv-menu)
;;; quor-video-mpv-menu.el ends here
