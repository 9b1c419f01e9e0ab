;;; quor-video-mpv-output.el --- What the core asks of the thing that shows the picture  -*- lexical-binding: t; -*-

;; This file is not part of GNU Emacs.

;;; Commentary:

;; The core (quor-video-mpv-core.el) plays files, follows libmpv's
;; events and keeps the header line; an output puts the picture on the
;; screen.  The core reaches an output only through the generic
;; functions below, each given the output and the session, and an
;; output reaches the core only through `quor-video-mpv-output-lost'.
;;
;; An output is a `cl-defstruct' that includes `quor-video-mpv-output',
;; with methods for the generics it needs; the defaults below do
;; nothing.  It lives in a file of its own, which nothing but this
;; file's choice of output reaches into.  To add one:
;;
;;   1. define its struct, its maker and its methods in
;;      quor-video-mpv-NAME.el, requiring this file;
;;   2. give it its place in `quor-video-mpv--outputs', best first.
;;
;; The window output (quor-video-mpv-window.el) has libmpv draw into a
;; child frame; the image output (quor-video-mpv-image.el) renders each
;; frame through the module and shows it as an image in the buffer.
;;
;; This file holds the protocol, the choice of an output, and the
;; geometry every output shares, draws nothing, and keeps no state but
;; fullscreen's.  What the pointer does on the picture is defined here
;; once, for the mode's keys, libmpv's own window and the window
;; output's child frame; so is fullscreen, which a command and a double
;; click on libmpv's window both ask for.

;;; Code:

(require 'cl-lib)
(require 'face-remap)
(require 'quor-video-mpv-session)

(cl-defstruct (quor-video-mpv-output (:constructor nil) (:copier nil))
  "What shows a session's picture."
  (kind nil :documentation "Its name in `quor-video-mpv--outputs', set when chosen."))

(cl-defgeneric quor-video-mpv-output-name (output session)
  "Name, in a few words for the user, how OUTPUT draws SESSION's picture."
  (ignore session)
  (symbol-name (quor-video-mpv-output-kind output)))

(cl-defgeneric quor-video-mpv-output-usable-p (output)
  "Non-nil when OUTPUT can show video in this Emacs."
  (ignore output)
  t)

(cl-defgeneric quor-video-mpv-output-options (output options)
  "The libmpv options, as (NAME . VALUE) strings, OUTPUT needs in a new player.
They come after OPTIONS, the user's: an output leaves out what it
can leave to the user."
  (ignore output options)
  nil)

(cl-defgeneric quor-video-mpv-output-start (output session)
  "Set up OUTPUT for SESSION, whose player was just made."
  (ignore output session))

(cl-defgeneric quor-video-mpv-output-reset (output session)
  "Make OUTPUT forget what it drew of SESSION: a new file comes.
The buffer's first character is OUTPUT's (see quor-video-mpv-header.el)."
  (ignore output session))

(cl-defgeneric quor-video-mpv-output-show (output session window)
  "Make OUTPUT show SESSION's picture in WINDOW, if there is something new.
The core calls it at each look at a player whose picture a window
shows, and once WINDOW's size or place changed."
  (ignore output session window))

(cl-defgeneric quor-video-mpv-output-hide (output session)
  "Make OUTPUT stop drawing SESSION's picture, out of sight now."
  (ignore output session))

(cl-defgeneric quor-video-mpv-output-interval (output session)
  "Return how often OUTPUT needs `quor-video-mpv-output-show' for SESSION.
That is, the seconds between two calls while the picture is on show,
whatever the state; nil leaves the pace to the core: the header
line's while playing, seldom otherwise."
  (ignore output session)
  nil)

(cl-defgeneric quor-video-mpv-output-note (output session)
  "Return a few words for the header on how OUTPUT draws SESSION, or nil."
  (ignore output session)
  nil)

(cl-defgeneric quor-video-mpv-output-still (output session)
  "Return the frame of SESSION on show in OUTPUT, as TIFF at the video's size.
nil when OUTPUT cannot render it: the core then renders the same
moment of the file in a player of its own.  Signal a `user-error'
when there is no frame yet."
  (ignore output session)
  nil)

(cl-defgeneric quor-video-mpv-output-image (output session)
  "The image OUTPUT has on show for SESSION, or nil."
  (ignore output session)
  nil)

(cl-defgeneric quor-video-mpv-output-refresh (output session)
  "Make OUTPUT draw SESSION's picture again: how libmpv frames it changed.
libmpv reports no new frame for that while paused."
  (ignore output session))

(cl-defgeneric quor-video-mpv-output-stop (output session)
  "Tear OUTPUT down: SESSION's player is being destroyed."
  (ignore output session))

(cl-defgeneric quor-video-mpv-output-check (output session when)
  "Return why OUTPUT cannot show SESSION's picture after all, or nil.
WHEN says what libmpv just did: `unmade', it made no player with
OUTPUT's options; `played', the file started to play; `failed', the
file failed; `shut-down', the player quit on its own.
A sentence makes the session go on with the next output, in a new
player."
  (ignore output session when)
  nil)

;;;; Choosing

(defcustom quor-video-mpv-output 'auto
  "How a video's picture reaches the screen.
`window': libmpv draws it into a window of the frame, at the cost of
mpv's own window; it needs an X frame on the screen Emacs started on.
`image': each frame is rendered into an image that the buffer shows,
wherever Emacs shows images, at about twice that cost.  `auto', the
default, takes the window where it works, and images elsewhere: pgtk
or Wayland, macOS, Windows, a terminal.  Where the window cannot
start, the player falls back to images and says so once."
  :type '(choice (const :tag "The window where it works, else images" auto)
                 (const :tag "libmpv draws into a window of the frame" window)
                 (const :tag "Images in the buffer" image))
  :group 'quor-video-mpv)

(defvar quor-video-mpv--outputs
  '((window quor-video-mpv-window quor-video-mpv--window-output-make "libmpv's window")
    (image quor-video-mpv-image quor-video-mpv--image-output-make "images"))
  "The outputs, best first: (NAME FEATURE MAKER AS).
NAME is a value of `quor-video-mpv-output', FEATURE the file that
defines the output, AS what the user is told a picture shows as.
MAKER is called with a frame and whether the user asked for this
output by name; it returns a new output to show a picture in that
frame, or else a sentence that says why not, or nil to pass over it
in silence.  The last output must work wherever the others do not.")

(defun quor-video-mpv--try-outputs (entries frame asked)
  "Make the first output of ENTRIES, those of `quor-video-mpv--outputs', for FRAME.
ASKED non-nil means the user asked for the first of ENTRIES by name.
Say once, for each output passed over with a reason, why."
  (let ((output nil)
        (failures nil))
    (while (and entries (not output))
      (pcase-let* ((`(,kind ,_ ,maker ,_) (car entries))
                   (made (funcall maker frame asked)))
        (if (stringp made)
            (push (cons kind made) failures)
          (setq output made)
          (when output
            (setf (quor-video-mpv-output-kind output) kind))))
      (setq entries (cdr entries)
            asked nil))
    (dolist (failure (nreverse failures))
      (quor-video-mpv--fall-back (car failure) output (cdr failure)))
    output))

(defun quor-video-mpv--output-as (output)
  "What the user is told OUTPUT's pictures are, in a few words."
  (nth 3 (assq (quor-video-mpv-output-kind output) quor-video-mpv--outputs)))

(defun quor-video-mpv--fall-back (kind output why)
  "Say once that pictures show with OUTPUT, as the output KIND failed for WHY."
  (quor-video-mpv--report-once
   (list 'fall-back kind)
   "Showing video as %s: %s" (quor-video-mpv--output-as output) why))

(defun quor-video-mpv--make-output ()
  "Make the output that is to show a new session's picture in the selected frame.
`auto' takes the first output that works there, and any other
choice starts the list at that output."
  ;; All of them: a session may go on with another, and Lisp may ask
  ;; which one a player has.
  (dolist (entry quor-video-mpv--outputs)
    (require (nth 1 entry)))
  (quor-video-mpv--try-outputs (or (memq (assq quor-video-mpv-output quor-video-mpv--outputs)
                                         quor-video-mpv--outputs)
                                   quor-video-mpv--outputs)
                               (selected-frame)
                               (not (eq quor-video-mpv-output 'auto))))

(defun quor-video-mpv--next-output (output &optional why)
  "Make the output that is to take over from OUTPUT, which failed.
It is the first after OUTPUT's in `quor-video-mpv--outputs' to work
in the selected frame.  WHY, a sentence, is said once."
  (let* ((kind (quor-video-mpv-output-kind output))
         (next (quor-video-mpv--try-outputs
                (cdr (memq (assq kind quor-video-mpv--outputs) quor-video-mpv--outputs))
                (selected-frame) nil)))
    (when why
      (quor-video-mpv--fall-back kind next why))
    next))

(defun quor-video-mpv--output-name (session)
  "Name, in a few words for the user, the output of SESSION's picture."
  (let ((output (quor-video-mpv--session-output session)))
    (if output (quor-video-mpv-output-name output session) "none")))

;;;; What an output tells the core

(defvar quor-video-mpv--output-lost-function #'ignore
  "The core's function that gives a session an output anew.
It is called with the session and WHY, as `quor-video-mpv-output-lost' is.")

(defun quor-video-mpv-output-lost (session &optional why)
  "Report that SESSION's output can no longer show its picture.
The player goes at once, as libmpv may draw into what is going.
Without WHY, the file plays on from there in a new player, with an
output chosen afresh for where its buffer is then; with WHY, a
sentence, at once with the next output, telling the user WHY once."
  (funcall quor-video-mpv--output-lost-function session why))

;;;; Where the picture goes

(defun quor-video-mpv-window-pixel-size (window)
  "The size in pixels of WINDOW's text area, as (WIDTH . HEIGHT)."
  (cons (window-body-width window t) (window-body-height window t)))

(defvar quor-video-mpv-window-size-function #'quor-video-mpv-window-pixel-size
  "Function of a window that returns (WIDTH . HEIGHT), the pixels to fill.
The video keeps its aspect ratio within that area.")

(defun quor-video-mpv--picture-area (session window)
  "The area of WINDOW that SESSION's picture may fill: all of it for a video.
Cover art leaves room for the tags under it."
  (let ((area (funcall quor-video-mpv-window-size-function window)))
    (if (eq (quor-video-mpv--item-picture (quor-video-mpv--session-item session)) 'cover)
        (cons (car area) (max 1 (- (cdr area) (* 5 (frame-char-height (window-frame window))))))
      area)))

(defun quor-video-mpv--fit (session area)
  "The largest size within AREA, (WIDTH . HEIGHT), with SESSION's picture's shape.
Return nil while the picture's size is unknown."
  (let ((video (quor-video-mpv--item-video-size (quor-video-mpv--session-item session))))
    (when (and video area)
      (let ((scale (min (/ (float (car area)) (car video))
                        (/ (float (cdr area)) (cdr video)))))
        (cons (max 1 (min 8192 (round (* scale (car video)))))
              (max 1 (min 8192 (round (* scale (cdr video))))))))))

;;;; The pointer on the picture

(defconst quor-video-mpv--seek-step 5
  "Seconds the arrow keys and the wheel seek.")

(defconst quor-video-mpv--pointer-actions
  `(("MBTN_LEFT" (mouse-1) ("cycle" "pause") quor-video-mpv-mouse-toggle-pause)
    ;; libmpv fills no screen from a window it is given: the window
    ;; output sees its flag turn and has the frame filled.
    ("MBTN_LEFT_DBL" (double-mouse-1) ("cycle" "fullscreen") quor-video-mpv-mouse-toggle-fullscreen)
    ("WHEEL_UP" (wheel-up mouse-4)
     ("seek" ,(number-to-string quor-video-mpv--seek-step) "relative+exact")
     quor-video-mpv-mouse-seek-forward)
    ("WHEEL_DOWN" (wheel-down mouse-5)
     ("seek" ,(number-to-string (- quor-video-mpv--seek-step)) "relative+exact")
     quor-video-mpv-mouse-seek-backward))
  "What the pointer does on the picture, whichever output shows it.
Each entry is (BUTTON EVENTS COMMAND FUNCTION).  On the buffer,
Emacs's EVENTS run FUNCTION, a command of the player's mode.  On
libmpv's own window, which takes the pointer, the press of BUTTON
runs COMMAND, libmpv's, and so does a child frame in its stead.")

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

(defun quor-video-mpv--fill-frame (buffer)
  "Fill the selected frame with BUFFER, a player's, alone.
`quor-video-mpv-leave-fullscreen' brings the frame back as it was."
  (let ((frame (selected-frame)))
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
    (modify-frame-parameters frame quor-video-mpv--fullscreen-parameters)))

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

(provide 'quor-video-mpv-output)
;;; quor-video-mpv-output.el ends here
