;;; quor-video-mpv-window.el --- libmpv draws the picture into a window of the frame  -*- lexical-binding: t; -*-

;; This file is not part of GNU Emacs.

;;; Commentary:

;; The window output: libmpv draws the video itself, from its own
;; thread, into an X window it makes inside a child frame, and Emacs only
;; keeps that child frame over the picture area of the window that shows
;; the player's buffer.  It costs what mpv's own window costs, against
;; about twice that for images; it needs an X frame on the screen Emacs
;; started on (see `quor-video-mpv-window-output-possible-p').
;;
;; libmpv keeps the picture's shape and centres it in the child frame,
;; turns rotated video itself, and takes the pointer: a click pauses or
;; resumes and the wheel seeks, by libmpv's own bindings, for Emacs drops
;; button presses over a window it did not make.  Where libmpv's window
;; is not yet, the child frame does the same.  Focus never stays in the
;; child frame: keys go on to the frame the user types in.
;;
;; The child frame goes only after its player: libmpv must stop drawing
;; before its window goes.
;;
;; It is reached only through the output protocol of
;; quor-video-mpv-output.el, and reports through it when the picture
;; cannot go on here; it never changes the session's state.

;;; Code:

(require 'cl-lib)
(require 'quor-video-mpv-output)


(defconst quor-video-mpv--window-frame-parameters
  '((minibuffer . nil)
    ;; Emacs would give the child frame focus when clicked or mapped.
    (no-accept-focus . t)
    (no-focus-on-map . t)
    (undecorated . t)
    (border-width . 0)
    (internal-border-width . 0)
    (child-frame-border-width . 0)
    (left-fringe . 0)
    (right-fringe . 0)
    (vertical-scroll-bars . nil)
    (horizontal-scroll-bars . nil)
    (menu-bar-lines . 0)
    (tool-bar-lines . 0)
    (tab-bar-lines . 0)
    ;; `tab-bar-mode' would give every frame a tab bar, child frames too.
    (tab-bar-lines-keep-state . t)
    (no-other-frame . t)
    (no-special-glyphs . t)
    (unsplittable . t)
    (skip-taskbar . t)
    (desktop-dont-save . t)
    (cursor-type . nil)
    ;; What shows until libmpv maps its window.
    (background-color . "black")
    ;; Shown once placed: libmpv follows its size, mapped or not.
    (visibility . nil))
  "Parameters of the child frame libmpv draws in.")

(defconst quor-video-mpv--window-options
  '(;; A GPU output where there is a real GPU.  libplacebo refuses a
    ;; software OpenGL (llvmpipe, as under Xvfb), and X11's shared-memory
    ;; output takes over: scaling on the CPU, still at mpv's own cost.
    ("vo" . "gpu-next,x11")
    ;; One context, no probing: libmpv 0.35's DRM probe closes file
    ;; descriptor 0 where there is no terminal, which becomes another
    ;; player's X connection, and the Wayland one opens a window of its
    ;; own.
    ("gpu-context" . "x11egl")
    ;; libmpv's outputs turn rotated video; only the module's software
    ;; renderer cannot.
    ("video-rotate" . "0")
    ;; The output lives as long as the player, not as long as a file:
    ;; libmpv's window stays in the child frame, and Xlib's error handler
    ;; changes hands only when the player is made and destroyed.
    ("force-window" . "yes")
    ;; libmpv takes the pointer's buttons on its window, for
    ;; `quor-video-mpv--pointer-actions'; keys stay Emacs's.
    ("input-cursor" . "yes"))
  "Options libmpv needs to draw into a child frame, after the user's.")

(defconst quor-video-mpv--window-hwdec "auto-copy-safe"
  "Hardware decoding for the window output, unless the user chose.
Methods that hand frames straight to a GPU output where there is one,
and copy frames back for the X11 output, among those mpv calls safe.")

(cl-defstruct (quor-video-mpv--window-output
               (:include quor-video-mpv-output)
               (:constructor quor-video-mpv--window-output-create)
               (:copier nil))
  "libmpv draws the picture into a child frame over the buffer's window."
  (frame nil :documentation "The child frame libmpv draws in.")
  (place nil :documentation "Where the child frame was put: (PARENT LEFT TOP WIDTH HEIGHT).")
  (ready nil :documentation "Non-nil once libmpv has configured its output, and mapped its window.")
  (fullscreen nil :documentation "libmpv's fullscreen flag, as last read: a double click turns it.")
  (moved 0.0 :documentation "When the child frame was last shown, moved or resized.")
  (mended nil :documentation "When libmpv was last made to make its window anew, or nil.")
  (notes nil :documentation "Overlays that say, in other windows, where the picture is."))

(defvar quor-video-mpv--window-outputs nil
  "The live window outputs, with their sessions: (OUTPUT . SESSION).")

;;;; Where it can work

(defun quor-video-mpv--x-screen (display)
  "DISPLAY, an X display name, as (DISPLAY-WITHOUT-SCREEN . SCREEN), or nil.
A name without a screen number names screen 0, as for Xlib."
  (and (stringp display)
       (string-match "\\`\\(.*:[0-9]+\\)\\(?:\\.\\([0-9]+\\)\\)?\\'" display)
       (cons (match-string 1 display)
             (string-to-number (or (match-string 2 display) "0")))))

(defun quor-video-mpv-window-output-possible-p (&optional frame)
  "Non-nil when libmpv can draw into a child frame of FRAME.
FRAME, the selected frame by default, must be an X frame (not pgtk,
a terminal, Windows or macOS) on the X screen libmpv opens: the one
in the environment Emacs started with.  X gives no window a parent
on another screen, nor can libmpv draw there.  A daemon started
without DISPLAY, or a frame on another display or screen, gets
images."
  (let* ((frame (or frame (selected-frame)))
         (screen (quor-video-mpv--x-screen (frame-parameter frame 'display))))
    (and (eq (framep frame) 'x)
         (frame-parameter frame 'window-id)
         screen
         (equal screen (quor-video-mpv--x-screen
                        (getenv-internal "DISPLAY" initial-environment))))))

;;;; Making it

(defun quor-video-mpv--canvas-player (event)
  "The buffer of the player that draws in the child frame EVENT is in, or nil."
  (let ((frame (window-frame (posn-window (event-start event)))))
    (cl-loop for (output . session) in quor-video-mpv--window-outputs
             when (eq (quor-video-mpv--window-output-frame output) frame)
             return (quor-video-mpv--session-buffer session))))

(defconst quor-video-mpv--window-follow-time 2.0
  "Seconds libmpv may take to cover the child frame once it is shown or resized.")

(defun quor-video-mpv--window-mend (session)
  "Have libmpv make its window anew, as the child frame of SESSION is bare.
libmpv should have covered it by now.  Where its new window does not
come either, the picture goes on as images."
  (let* ((output (quor-video-mpv--session-output session))
         (now (float-time))
         (mended (and (quor-video-mpv--window-output-p output)
                      (quor-video-mpv--window-output-mended output))))
    (when (and (quor-video-mpv--window-output-p output)
               (quor-video-mpv--window-output-ready output)
               (> (- now (quor-video-mpv--window-output-moved output))
                  quor-video-mpv--window-follow-time)
               (not (and mended (< (- now mended) quor-video-mpv--window-follow-time))))
      (if mended
          (quor-video-mpv-output-lost session "libmpv's window did not come back")
        (setf (quor-video-mpv--window-output-mended output) now
              (quor-video-mpv--window-output-moved output) now)
        ;; libmpv makes its output anew, with a window of its own that it
        ;; maps at once, for a new list of outputs only.
        (quor-video-mpv--set session "vo" "null")
        (quor-video-mpv--set session "vo" (cdr (assoc "vo" quor-video-mpv--window-options)))))))

(defun quor-video-mpv--canvas-press (event)
  "Do what libmpv's window does on EVENT, in the player whose child frame it hit.
The pointer reached the child frame itself: libmpv's window is not
over it, which is as it should be only for a moment."
  (interactive "e")
  (let ((buffer (quor-video-mpv--canvas-player event)))
    (when (buffer-live-p buffer)
      (with-current-buffer buffer
        (let ((session quor-video-mpv--session))
          (pcase-dolist (`(,button ,events ,command) quor-video-mpv--pointer-actions)
            ;; libmpv pauses on every press of the button, whatever
            ;; follows: Emacs's double and triple clicks and drags too.
            (when (or (memq (car event) events)
                      (and (equal button "MBTN_LEFT") (eq (event-basic-type event) 'mouse-1)))
              (quor-video-mpv--send session command)))
          (quor-video-mpv--window-mend session))))))

(defvar quor-video-mpv--canvas-map
  (let ((map (make-sparse-keymap)))
    ;; Emacs's own commands for the buttons would select the child frame.
    (dolist (key '([down-mouse-1] [double-down-mouse-1] [triple-down-mouse-1]
                   [down-mouse-2] [mouse-2] [down-mouse-3] [mouse-3]
                   [mouse-6] [mouse-7] [wheel-left] [wheel-right]))
      (define-key map key #'ignore))
    (dolist (key '([mouse-1] [double-mouse-1] [triple-mouse-1] [drag-mouse-1]
                   [wheel-up] [mouse-4] [wheel-down] [mouse-5]))
      (define-key map key #'quor-video-mpv--canvas-press))
    map)
  "What the pointer does on a child frame where libmpv's window is not.
libmpv maps its window some time after the child frame, and follows
a new size on its own thread: meanwhile a click or the wheel lands on
the child frame, and does what it does on the picture.")

(defun quor-video-mpv--canvas-buffer ()
  "Return the buffer of every child frame: nothing, under libmpv's window."
  (or (get-buffer " *quor-video-mpv canvas*")
      (with-current-buffer (get-buffer-create " *quor-video-mpv canvas*")
        (use-local-map quor-video-mpv--canvas-map)
        (setq mode-line-format nil
              header-line-format nil
              tab-line-format nil
              cursor-type nil
              cursor-in-non-selected-windows nil
              buffer-read-only t)
        (current-buffer))))

(defun quor-video-mpv--window-output-make (parent asked)
  "A window output whose child frame lies in PARENT, a frame, or why not.
Where libmpv cannot draw at all, as on Windows, nil; in a frame where
it cannot draw, why, if ASKED."
  (cond ((eq system-type 'windows-nt) nil)
        ((not (quor-video-mpv-window-output-possible-p parent))
         (and asked "libmpv draws only into X frames on the screen Emacs started on"))
        (t (quor-video-mpv--window-output-in parent))))

(defun quor-video-mpv--window-output-in (parent)
  "A window output whose child frame lies in PARENT, a frame, or why not.
The child frame may fail to be made, or have no window id."
  (let ((frame (ignore-errors
                 (make-frame (cons (cons 'parent-frame parent)
                                   quor-video-mpv--window-frame-parameters)))))
    (if (not (and frame (frame-parameter frame 'window-id)))
        (progn (when (frame-live-p frame) (delete-frame frame t))
               "Emacs could not make a frame for libmpv to draw in")
      (set-window-buffer (frame-root-window frame) (quor-video-mpv--canvas-buffer))
      (set-window-dedicated-p (frame-root-window frame) t)
      ;; The pointer entering the child frame would make X report focus
      ;; there, and Emacs would select it: keys go on to its parent.
      (redirect-frame-focus frame parent)
      (quor-video-mpv--window-output-create :frame frame))))

;;;; The protocol

(cl-defmethod quor-video-mpv-output-name ((_output quor-video-mpv--window-output) session)
  "Name libmpv's window, and the video output libmpv draws SESSION's picture with."
  (format "libmpv's window (%s)"
          (or (quor-video-mpv--get session "current-vo" 'string) "not open yet")))

(cl-defmethod quor-video-mpv-output-options ((output quor-video-mpv--window-output) options)
  "Have libmpv draw into OUTPUT's child frame, after the user's OPTIONS."
  (append `(("wid" . ,(frame-parameter (quor-video-mpv--window-output-frame output) 'window-id)))
          (unless (assoc "hwdec" options)
            `(("hwdec" . ,quor-video-mpv--window-hwdec)))
          quor-video-mpv--window-options))

(cl-defmethod quor-video-mpv-output-start ((output quor-video-mpv--window-output) session)
  "Give the pointer its bindings, and follow the windows of SESSION's OUTPUT."
  (pcase-dolist (`(,button ,_ ,command) quor-video-mpv--pointer-actions)
    (quor-video-mpv--send session (list "keybind" button (mapconcat #'identity command " "))))
  (unless quor-video-mpv--window-outputs
    (add-hook 'pre-redisplay-functions #'quor-video-mpv--follow-window)
    (add-hook 'window-selection-change-functions #'quor-video-mpv--give-focus-back)
    (add-hook 'delete-frame-functions #'quor-video-mpv--frame-going))
  (push (cons output session) quor-video-mpv--window-outputs))

(cl-defmethod quor-video-mpv-output-stop ((output quor-video-mpv--window-output) session)
  "Delete OUTPUT's child frame: SESSION's player, destroyed, no longer draws."
  (setq quor-video-mpv--window-outputs
        (cl-delete output quor-video-mpv--window-outputs :key #'car))
  (unless quor-video-mpv--window-outputs
    (remove-hook 'pre-redisplay-functions #'quor-video-mpv--follow-window)
    (remove-hook 'window-selection-change-functions #'quor-video-mpv--give-focus-back)
    (remove-hook 'delete-frame-functions #'quor-video-mpv--frame-going))
  (quor-video-mpv--window-forget-notes output)
  (quor-video-mpv--window-reserve session nil)
  (let ((frame (quor-video-mpv--window-output-frame output)))
    (setf (quor-video-mpv--window-output-frame output) nil)
    (when (frame-live-p frame)
      (delete-frame frame t))))

(cl-defmethod quor-video-mpv-output-show :around ((_output quor-video-mpv--window-output)
                                                 session window)
  "Show SESSION's picture in WINDOW, or hand SESSION over where libmpv cannot draw.
In a frame on another screen, SESSION goes on with the output that
frame can have."
  (if (quor-video-mpv-window-output-possible-p (window-frame window))
      (cl-call-next-method)
    (quor-video-mpv-output-lost session)))

(cl-defmethod quor-video-mpv-output-show ((output quor-video-mpv--window-output) session window)
  "Keep OUTPUT's child frame over the picture area of WINDOW, for SESSION.
A double click on libmpv's window fills the frame, or brings it back."
  (quor-video-mpv--window-place output session window)
  (let ((fullscreen (quor-video-mpv--get session "fullscreen" 'bool)))
    (unless (eq fullscreen (quor-video-mpv--window-output-fullscreen output))
      (setf (quor-video-mpv--window-output-fullscreen output) fullscreen)
      (with-selected-window window
        (if quor-video-mpv--fullscreen
            (quor-video-mpv-leave-fullscreen)
          (quor-video-mpv--fill-frame (window-buffer window)))))))

(defun quor-video-mpv--window-place (output session window)
  "Keep OUTPUT's child frame over the picture area of WINDOW, for SESSION."
  (let ((frame (quor-video-mpv--window-output-frame output)))
    (when (frame-live-p frame)
      (let* ((parent (window-frame window))
             (area (quor-video-mpv--picture-area session window))
             (edges (window-inside-pixel-edges window))
             (place (list parent (nth 0 edges) (nth 1 edges) (car area) (cdr area))))
        (unless (equal place (quor-video-mpv--window-output-place output))
          (setf (quor-video-mpv--window-output-place output) place
                (quor-video-mpv--window-output-moved output) (float-time))
          (unless (eq (frame-parent frame) parent)
            ;; libmpv's window is a child of the child frame's, and moves along.
            (set-frame-parameter frame 'parent-frame parent)
            (redirect-frame-focus frame parent)
            (lower-frame frame))
          (set-frame-size frame (car area) (cdr area) t)
          (set-frame-position frame (nth 0 edges) (nth 1 edges))
          (quor-video-mpv--window-reserve session area))
        (when (and (not (frame-visible-p frame))
                   (quor-video-mpv--window-ready-p output session))
          (make-frame-visible frame)
          (setf (quor-video-mpv--window-output-moved output) (float-time))
          ;; Shown, it comes over the other child frames: popups such as
          ;; completion's stay over the picture.
          (lower-frame frame))
        (quor-video-mpv--window-note-elsewhere output session window)))))

(cl-defmethod quor-video-mpv-output-hide ((output quor-video-mpv--window-output) session)
  "Hide OUTPUT's child frame, as SESSION's picture is out of sight."
  (let ((frame (quor-video-mpv--window-output-frame output)))
    (when (and (frame-live-p frame) (frame-visible-p frame))
      (make-frame-invisible frame t))
    (when (quor-video-mpv--window-output-place output)
      (setf (quor-video-mpv--window-output-place output) nil)
      (quor-video-mpv--window-forget-notes output)
      (quor-video-mpv--window-reserve session nil))))

(defconst quor-video-mpv--window-idle-interval 1.0
  "Seconds between two looks at a picture on show that does not play.
A click on it resumes playback in libmpv at once; the header line
learns of it at the next look.")

(cl-defmethod quor-video-mpv-output-interval ((_output quor-video-mpv--window-output) session)
  "Look at SESSION at the core's pace while it plays, and paused once a second.
libmpv takes the clicks on the picture: the loop learns of them by
looking."
  (unless (eq (quor-video-mpv--state session) 'playing)
    quor-video-mpv--window-idle-interval))

(cl-defmethod quor-video-mpv-output-check ((_output quor-video-mpv--window-output) session when)
  "Say why libmpv draws SESSION's picture nowhere, if it does not.
WHEN is what libmpv just did.  libmpv refuses options it cannot
draw with; it quits when its window or its X connection goes; and
where it cannot open its video output, it drops the picture and
plays the sound alone, and fails a file with no sound before it
even loads."
  (pcase when
    ('unmade "libmpv refused to draw into the frame")
    ('shut-down "libmpv lost its window or its X connection")
    (_ (and (not (quor-video-mpv--get session "current-vo" 'string))
            (or (eq when 'failed)
                (cl-some (lambda (track) (equal (cdr (assoc "type" track)) "video"))
                         (quor-video-mpv--get session "track-list")))
            "libmpv could not open its video output"))))

;;;; Following the windows

(defun quor-video-mpv--window-ready-p (output session)
  "Non-nil once SESSION's libmpv has mapped its window into OUTPUT's child frame.
libmpv watches the child frame's window to follow its size, and
until it first configures its output it takes the child frame
being mapped for its own window being mapped: it then never maps
its own, and the picture stays black for the player's life.  So the
child frame is first shown once libmpv has configured its output;
the output lives as long as the player, and its window with it."
  (or (quor-video-mpv--window-output-ready output)
      (setf (quor-video-mpv--window-output-ready output)
            (quor-video-mpv--get session "vo-configured" 'bool))))

(defun quor-video-mpv--follow-window (window)
  "Keep a picture drawn by libmpv over WINDOW, about to be redisplayed.
Windows move without a change of size (a tab bar coming, say), and
only the start of a redisplay sees every such change."
  (let ((session (buffer-local-value 'quor-video-mpv--session (window-buffer window))))
    (when session
      (let ((output (quor-video-mpv--session-output session))
            (shown (get-buffer-window (quor-video-mpv--session-buffer session) 'visible)))
        (when (and (quor-video-mpv--window-output-p output)
                   shown
                   ;; The loop hands the picture over to where it can be.
                   (quor-video-mpv-window-output-possible-p (window-frame shown))
                   (quor-video-mpv--session-player session)
                   (quor-video-mpv--item-picture (quor-video-mpv--session-item session)))
          (quor-video-mpv--window-place output session shown))))))

(defun quor-video-mpv--give-focus-back (_frame)
  "Select the parent frame again when a child frame libmpv draws in got selected.
Where the focus follows the pointer, as without a window manager,
the pointer over the picture selects the child frame, and Emacs then
makes it keep the focus; keys are for the frame the user types in."
  (let ((selected (selected-frame)))
    (when (cl-find selected quor-video-mpv--window-outputs
                   :key (lambda (entry) (quor-video-mpv--window-output-frame (car entry))))
      (let ((parent (frame-parent selected)))
        (when (frame-live-p parent)
          (redirect-frame-focus selected parent)
          (select-frame-set-input-focus parent))))))

(defun quor-video-mpv--frame-going (frame)
  "Have the players that draw into FRAME, or a child frame of it, go on anew.
Emacs is about to delete FRAME, and its child frames first: libmpv
must stop drawing before its window goes."
  (dolist (entry (copy-sequence quor-video-mpv--window-outputs))
    (let ((child (quor-video-mpv--window-output-frame (car entry))))
      (when (and (frame-live-p child)
                 (or (eq child frame) (eq (frame-parent child) frame)))
        (quor-video-mpv-output-lost (cdr entry))))))

;;;; The buffer around the picture

(defun quor-video-mpv--window-reserve (session area)
  "Make the first character of SESSION's buffer AREA, (WIDTH . HEIGHT), big.
The text under the picture, a song's tags, goes below it.  nil for
AREA makes it a character again."
  (let ((buffer (quor-video-mpv--session-buffer session)))
    (when (buffer-live-p buffer)
      (with-current-buffer buffer
        (with-silent-modifications
          (if area
              (put-text-property (point-min) (min (point-max) (1+ (point-min))) 'display
                                 `(space :width (,(car area)) :height (,(cdr area))))
            (remove-text-properties (point-min) (min (point-max) (1+ (point-min)))
                                    '(display nil))))))))

(defun quor-video-mpv--window-forget-notes (output)
  "Delete the notes OUTPUT left in other windows."
  (mapc #'delete-overlay (quor-video-mpv--window-output-notes output))
  (setf (quor-video-mpv--window-output-notes output) nil))

(defun quor-video-mpv--window-note-elsewhere (output session window)
  "Note in SESSION's windows but WINDOW that the picture is in WINDOW.
The notes are OUTPUT's, to delete when they change."
  (let* ((buffer (quor-video-mpv--session-buffer session))
         (others (delq window (get-buffer-window-list buffer nil 'visible))))
    (unless (equal others (mapcar (lambda (overlay) (overlay-get overlay 'window))
                                  (quor-video-mpv--window-output-notes output)))
      (quor-video-mpv--window-forget-notes output)
      (with-current-buffer buffer
        (dolist (other others)
          (let ((overlay (make-overlay (point-min) (min (point-max) (1+ (point-min))))))
            (overlay-put overlay 'window other)
            (overlay-put overlay 'display
                         (propertize "\n  The picture is in the other window of this buffer."
                                     'face 'shadow))
            (push overlay (quor-video-mpv--window-output-notes output))))))))

(provide 'quor-video-mpv-window)
;;; quor-video-mpv-window.el ends here
