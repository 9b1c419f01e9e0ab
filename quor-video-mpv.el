;;; quor-video-mpv.el --- Play video in a buffer through libmpv  -*- lexical-binding: t; -*-

;; Version: 0.1.0
;; Package-Requires: ((emacs "28.1"))
;; Keywords: multimedia

;; This file is not part of GNU Emacs.

;;; Commentary:

;; `quor-video-mpv-open' plays a video file or URL in a buffer of its
;; own, with sound, drawn at the size of the window that shows it.
;; Playback runs in libmpv's threads; Emacs only fetches finished frames.
;;
;; The frames come from a dynamic module, quor-video-mpv.so, built next
;; to this file; when it is missing, the first use offers to compile
;; it (see quor-video-mpv-module.el).
;;
;; The module loads libmpv (Debian package libmpv2) when first needed.
;;
;; One timer serves every player: it polls events and asks whether a new
;; frame exists, so Emacs never waits for libmpv.  A frame is rendered
;; only when it is new and its buffer is visible, as a fresh PBM image;
;; the one it replaces is flushed from the image cache at once, so the
;; cache never holds more than the frame on screen.
;;
;; Keys in a player buffer:
;;
;;   SPC          pause or resume
;;   left, right  seek 5 seconds back or forward
;;   down, up     seek 60 seconds back or forward
;;   [ ]          slower, faster
;;   9 0          quieter, louder
;;   , .          one frame back, one frame forward
;;   j            next subtitle track
;;   p n          previous, next chapter
;;   s            save the frame to a file (PPM, or TIFF for .tif/.tiff)
;;   w            copy the position as a timestamp
;;   q            quit

;;; Code:

(require 'cl-lib)
(require 'quor-video-mpv-module)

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

(defgroup quor-video-mpv nil
  "Play video in Emacs buffers through libmpv."
  :group 'multimedia
  :prefix "quor-video-mpv-")

(defcustom quor-video-mpv-library-file nil
  "The libmpv library to load, or nil to find it.
When nil, use the environment variable QUOR_VIDEO_MPV_LIBRARY, then
the library's usual names."
  :type '(choice (const :tag "Find it" nil) file))

(defcustom quor-video-mpv-options nil
  "Extra libmpv options for new players, as (NAME . VALUE) strings.
For example, ((\"ao\" . \"null\") (\"loop-file\" . \"inf\")) plays
silently and forever."
  :type '(alist :key-type string :value-type string))

(defcustom quor-video-mpv-frame-interval 0.01
  "Seconds between two looks for new frames and events."
  :type 'number)

(defcustom quor-video-mpv-status-interval 0.25
  "Least number of seconds between two updates of the header line."
  :type 'number)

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

(defvar quor-video-mpv--buffers nil
  "Buffers whose player is live, the most recently opened first.")

(defvar quor-video-mpv--timer nil
  "The timer that drives every player, while one is live.")

(defvar quor-video-mpv--saved-gc nil
  "(PREVIOUS . OURS): `gc-cons-threshold' before and during playback.")

(defvar-local quor-video-mpv--player nil
  "The player this buffer owns.")

(defvar-local quor-video-mpv--file nil
  "The file or URL this buffer plays.")

(defvar-local quor-video-mpv--video-size nil
  "The video's display size, (WIDTH . HEIGHT), once known.")

(defvar-local quor-video-mpv--image nil
  "The image on show.")

(defvar-local quor-video-mpv--shown-size nil
  "Size of the image on show, or nil when the next look must render.")

(defvar-local quor-video-mpv--status ""
  "The header line.")

(defvar-local quor-video-mpv--status-time 0
  "When the header line was last updated.")

;;;; Loading

(defun quor-video-mpv--ensure ()
  "Load the module and libmpv, or signal a `user-error' naming what is missing."
  (quor-video-mpv-module-load)
  (unless (quor-video-mpv--native-available-p quor-video-mpv-library-file)
    (user-error "Cannot find libmpv: install the Debian package libmpv2, or set QUOR_VIDEO_MPV_LIBRARY to the library file"))
  (unless (and (image-type-available-p 'pbm) (or noninteractive (display-images-p)))
    (user-error "This frame cannot show PBM images: play videos in a graphical frame")))

;;;; Frames

(defun quor-video-mpv-window-pixel-size (window)
  "The size in pixels of WINDOW's text area, as (WIDTH . HEIGHT)."
  (cons (window-body-width window t) (window-body-height window t)))

(defun quor-video-mpv--fit (area)
  "The largest size within AREA, (WIDTH . HEIGHT), with the video's shape.
Return nil while the video's size is unknown."
  (let ((video quor-video-mpv--video-size))
    (when (and video area)
      (let ((scale (min (/ (float (car area)) (car video))
                        (/ (float (cdr area)) (cdr video)))))
        (cons (max 1 (min 8192 (round (* scale (car video)))))
              (max 1 (min 8192 (round (* scale (cdr video))))))))))

(defun quor-video-mpv--show-frame (size)
  "Render the current frame at SIZE, (WIDTH . HEIGHT), and show it."
  (let ((data (quor-video-mpv--native-render-ppm
               quor-video-mpv--player (car size) (cdr size))))
    (when data
      (let ((old quor-video-mpv--image)
            ;; A new image per frame: Emacs caches images by their
            ;; properties, so changing the one on show would leave every
            ;; frame behind in the cache.
            (image (create-image data 'pbm t :scale 1)))
        ;; Silently: an undo record would keep every frame alive.
        (with-silent-modifications
          (put-text-property (point-min) (point-max) 'display image))
        (setq quor-video-mpv--image image
              quor-video-mpv--shown-size size)
        (when old
          (image-flush old t))))))

(defun quor-video-mpv--handle-event (event)
  "Act on EVENT, one item from the player."
  (pcase (plist-get event :event)
    ((or 'file-loaded 'video-reconfig)
     (let ((width (quor-video-mpv--get "dwidth" 'int))
           (height (quor-video-mpv--get "dheight" 'int)))
       (setq quor-video-mpv--video-size
             (and width height (> width 0) (> height 0) (cons width height))
             quor-video-mpv--shown-size nil)))
    ('end-file
     (when (eq (plist-get event :reason) 'error)
       (message "Cannot play %s: %s" quor-video-mpv--file
                (or (plist-get event :error) "unknown error"))))))

(defun quor-video-mpv--step ()
  "Handle the current buffer's player: events, a new frame, the header line."
  (let ((events (quor-video-mpv--native-poll-events quor-video-mpv--player))
        (fresh (quor-video-mpv--native-frame-ready-p quor-video-mpv--player))
        (window (get-buffer-window nil 'visible)))
    (mapc #'quor-video-mpv--handle-event events)
    (if (not window)
        (setq quor-video-mpv--shown-size nil)
      (let ((size (quor-video-mpv--fit
                   (funcall quor-video-mpv-window-size-function window))))
        (when (and size (or fresh (not (equal size quor-video-mpv--shown-size))))
          (quor-video-mpv--show-frame size))))
    (when (>= (- (float-time) quor-video-mpv--status-time)
              quor-video-mpv-status-interval)
      (quor-video-mpv--update-status))
    ;; Last, as a hook function may kill the buffer.
    (let ((buffer (current-buffer)))
      (dolist (event events)
        (when (buffer-live-p buffer)
          (with-current-buffer buffer
            (run-hook-with-args 'quor-video-mpv-event-functions event)))))))

(defun quor-video-mpv--tick ()
  "Drive every live player once."
  (dolist (buffer (copy-sequence quor-video-mpv--buffers))
    (if (buffer-live-p buffer)
        (with-current-buffer buffer
          (quor-video-mpv--step))
      (setq quor-video-mpv--buffers (delq buffer quor-video-mpv--buffers))))
  (unless quor-video-mpv--buffers
    (quor-video-mpv--stop)))

(defun quor-video-mpv--start (buffer)
  "Count BUFFER's player among the live ones, starting the timer if needed."
  (push buffer quor-video-mpv--buffers)
  (unless quor-video-mpv--timer
    (when quor-video-mpv-gc-cons-threshold
      (let ((ours (max gc-cons-threshold quor-video-mpv-gc-cons-threshold)))
        (setq quor-video-mpv--saved-gc (cons gc-cons-threshold ours)
              gc-cons-threshold ours)))
    (setq quor-video-mpv--timer
          (run-with-timer 0 quor-video-mpv-frame-interval #'quor-video-mpv--tick))))

(defun quor-video-mpv--stop ()
  "Stop the timer and give back the garbage collection policy."
  (when quor-video-mpv--timer
    (cancel-timer quor-video-mpv--timer)
    (setq quor-video-mpv--timer nil))
  ;; Someone else may have set it since; theirs stays.
  (when (and quor-video-mpv--saved-gc
             (eql gc-cons-threshold (cdr quor-video-mpv--saved-gc)))
    (setq gc-cons-threshold (car quor-video-mpv--saved-gc)))
  (setq quor-video-mpv--saved-gc nil))

(defun quor-video-mpv--destroy ()
  "Destroy the current buffer's player and forget its image."
  (when quor-video-mpv--player
    (quor-video-mpv--native-destroy quor-video-mpv--player)
    (setq quor-video-mpv--player nil))
  (when quor-video-mpv--image
    (image-flush quor-video-mpv--image t)
    (setq quor-video-mpv--image nil))
  (setq quor-video-mpv--buffers (delq (current-buffer) quor-video-mpv--buffers))
  (unless quor-video-mpv--buffers
    (quor-video-mpv--stop)))

;;;; Status and timestamps

(defun quor-video-mpv--get (name &optional type)
  "The player's property NAME as TYPE (string, bool, int or float), or nil."
  (and quor-video-mpv--player
       (quor-video-mpv--native-get-property quor-video-mpv--player name type)))

(defun quor-video-mpv--format-time (seconds &optional precise)
  "SECONDS as HH:MM:SS text, with milliseconds when PRECISE."
  (if (not seconds)
      "--:--:--"
    (let* ((millis (round (* 1000 (max 0 seconds))))
           (whole (/ millis 1000)))
      (concat (format "%02d:%02d:%02d" (/ whole 3600) (% (/ whole 60) 60) (% whole 60))
              (if precise (format ".%03d" (% millis 1000)) "")))))

(defun quor-video-mpv--update-status ()
  "Show the player's position, duration, state, speed and volume."
  (let ((speed (quor-video-mpv--get "speed" 'float))
        (volume (quor-video-mpv--get "volume" 'float)))
    (setq quor-video-mpv--status
          (format " %s  %s / %s   speed %.2f   volume %d%%"
                  (cond ((quor-video-mpv--get "eof-reached" 'bool) "Ended  ")
                        ((quor-video-mpv--get "pause" 'bool) "Paused ")
                        (t "Playing"))
                  (quor-video-mpv--format-time (quor-video-mpv--get "time-pos" 'float))
                  (quor-video-mpv--format-time (quor-video-mpv--get "duration" 'float))
                  (or speed 1.0)
                  (round (or volume 0)))
          quor-video-mpv--status-time (float-time))
    (force-mode-line-update)))

(defun quor-video-mpv--timestamp ()
  "The current buffer's position as precise timestamp text."
  (let ((position (quor-video-mpv--get "time-pos" 'float)))
    (unless position
      (user-error "The player has no position yet"))
    (quor-video-mpv--format-time position t)))

;;;; Commands

(defun quor-video-mpv--command (&rest args)
  "Send the command ARGS, strings, to the player, then update the header line."
  (unless quor-video-mpv--player
    (user-error "This buffer has no player"))
  (let ((result (quor-video-mpv--native-command quor-video-mpv--player args)))
    (unless (eql result 0)
      (message "%s: %s" (car args) (cdr result))))
  (quor-video-mpv--update-status))

(defun quor-video-mpv-toggle-pause ()
  "Pause or resume playback."
  (interactive nil quor-video-mpv-mode)
  (quor-video-mpv--command "cycle" "pause"))

(defun quor-video-mpv-seek (seconds)
  "Seek SECONDS forward, or backward when SECONDS is negative."
  (interactive "nSeek by seconds: " quor-video-mpv-mode)
  (quor-video-mpv--command "seek" (number-to-string seconds) "relative+exact"))

(defun quor-video-mpv-seek-forward ()
  "Seek 5 seconds forward."
  (interactive nil quor-video-mpv-mode)
  (quor-video-mpv-seek 5))

(defun quor-video-mpv-seek-backward ()
  "Seek 5 seconds backward."
  (interactive nil quor-video-mpv-mode)
  (quor-video-mpv-seek -5))

(defun quor-video-mpv-seek-forward-minute ()
  "Seek 60 seconds forward."
  (interactive nil quor-video-mpv-mode)
  (quor-video-mpv-seek 60))

(defun quor-video-mpv-seek-backward-minute ()
  "Seek 60 seconds backward."
  (interactive nil quor-video-mpv-mode)
  (quor-video-mpv-seek -60))

(defun quor-video-mpv-faster ()
  "Play 10% faster."
  (interactive nil quor-video-mpv-mode)
  (quor-video-mpv--command "multiply" "speed" "1.1"))

(defun quor-video-mpv-slower ()
  "Play 10% slower."
  (interactive nil quor-video-mpv-mode)
  (quor-video-mpv--command "multiply" "speed" (number-to-string (/ 1 1.1))))

(defun quor-video-mpv-louder ()
  "Raise the volume."
  (interactive nil quor-video-mpv-mode)
  (quor-video-mpv--command "add" "volume" "2"))

(defun quor-video-mpv-quieter ()
  "Lower the volume."
  (interactive nil quor-video-mpv-mode)
  (quor-video-mpv--command "add" "volume" "-2"))

(defun quor-video-mpv-frame-step ()
  "Show the next frame and pause."
  (interactive nil quor-video-mpv-mode)
  (quor-video-mpv--command "frame-step"))

(defun quor-video-mpv-frame-back-step ()
  "Show the previous frame and pause."
  (interactive nil quor-video-mpv-mode)
  (quor-video-mpv--command "frame-back-step"))

(defun quor-video-mpv-next-subtitle ()
  "Switch to the next subtitle track, or none after the last."
  (interactive nil quor-video-mpv-mode)
  (quor-video-mpv--command "cycle" "sub"))

(defun quor-video-mpv-next-chapter ()
  "Go to the next chapter."
  (interactive nil quor-video-mpv-mode)
  (quor-video-mpv--command "add" "chapter" "1"))

(defun quor-video-mpv-previous-chapter ()
  "Go to the previous chapter."
  (interactive nil quor-video-mpv-mode)
  (quor-video-mpv--command "add" "chapter" "-1"))

(defun quor-video-mpv-save-frame (file)
  "Save the current frame at the video's own size to FILE.
A FILE named .tif or .tiff gets a TIFF image, any other a PPM image."
  (interactive
   (list (read-file-name "Save frame to: " nil nil nil
                         (format "%s-%.3f.ppm"
                                 (file-name-base (directory-file-name quor-video-mpv--file))
                                 (or (quor-video-mpv--get "time-pos" 'float) 0))))
   quor-video-mpv-mode)
  (let* ((size (or quor-video-mpv--video-size (user-error "No frame yet")))
         (tiff (let ((case-fold-search t)) (string-match-p "\\.tiff?\\'" file)))
         (data (funcall (if tiff
                            #'quor-video-mpv--native-render-tiff
                          #'quor-video-mpv--native-render-ppm)
                        quor-video-mpv--player (car size) (cdr size))))
    (unless data
      (user-error "No frame to save"))
    (let ((coding-system-for-write 'binary))
      (write-region data nil file nil 'silent))
    (message "Saved %s" (abbreviate-file-name file))))

(defun quor-video-mpv-copy-timestamp ()
  "Copy the position, as a timestamp like 00:01:23.456, to the kill ring."
  (interactive nil quor-video-mpv-mode)
  (let ((timestamp (quor-video-mpv--timestamp)))
    (kill-new timestamp)
    (message "%s" timestamp)))

(defun quor-video-mpv-insert-timestamp ()
  "Insert the position of the most recently used player at point."
  (interactive "*")
  (let ((buffer (cl-find-if (lambda (buffer) (memq buffer quor-video-mpv--buffers))
                            (buffer-list))))
    (unless buffer
      (user-error "No video is playing"))
    (insert (with-current-buffer buffer (quor-video-mpv--timestamp)))))

(defun quor-video-mpv-quit ()
  "Stop playing and kill the buffer."
  (interactive nil quor-video-mpv-mode)
  (quit-window t))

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
    (define-key map "." #'quor-video-mpv-frame-step)
    (define-key map "," #'quor-video-mpv-frame-back-step)
    (define-key map "j" #'quor-video-mpv-next-subtitle)
    (define-key map "n" #'quor-video-mpv-next-chapter)
    (define-key map "p" #'quor-video-mpv-previous-chapter)
    (define-key map "s" #'quor-video-mpv-save-frame)
    (define-key map "w" #'quor-video-mpv-copy-timestamp)
    (define-key map "q" #'quor-video-mpv-quit)
    map)
  "Keymap for `quor-video-mpv-mode'.")

(define-derived-mode quor-video-mpv-mode special-mode "Video"
  "Major mode of a buffer that plays a video.

\\{quor-video-mpv-mode-map}"
  (setq-local cursor-type nil)
  (setq-local truncate-lines t)
  (setq-local header-line-format 'quor-video-mpv--status)
  (add-hook 'kill-buffer-hook #'quor-video-mpv--destroy nil t)
  (add-hook 'change-major-mode-hook #'quor-video-mpv--destroy nil t))

;;;###autoload
(defun quor-video-mpv-open (file)
  "Play FILE, a file name or a URL, in a new buffer and return the buffer.
Interactively, read a file name, or a URL with a prefix argument."
  (interactive (list (if current-prefix-arg
                         (read-string "Play URL: ")
                       (read-file-name "Play video: " nil nil t))))
  (quor-video-mpv--ensure)
  (unless (string-match-p "\\`[[:alpha:]][[:alnum:]+.-]*://" file)
    (setq file (expand-file-name file)))
  (let ((player (or (quor-video-mpv--native-create quor-video-mpv-options)
                    (error "The libmpv player could not be created")))
        (buffer (generate-new-buffer
                 (format "*video %s*" (file-name-nondirectory (directory-file-name file))))))
    (with-current-buffer buffer
      (quor-video-mpv-mode)
      (setq quor-video-mpv--player player
            quor-video-mpv--file file)
      (with-silent-modifications
        (insert " "))
      (goto-char (point-min))
      (quor-video-mpv--start buffer)
      (let ((result (quor-video-mpv--native-command player (list "loadfile" file))))
        (unless (eql result 0)
          (kill-buffer buffer)
          (user-error "Cannot play %s: %s" file (cdr result))))
      (quor-video-mpv--update-status))
    (pop-to-buffer-same-window buffer)
    buffer))

(provide 'quor-video-mpv)
;;; quor-video-mpv.el ends here
