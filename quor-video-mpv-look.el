;;; quor-video-mpv-look.el --- Looking closer: zoom, previews on the bar, feedback on the picture  -*- lexical-binding: t; -*-

;; This file is not part of GNU Emacs.

;;; Commentary:

;; What a reviewer uses to look closer at a video:
;;
;; - zoom and pan: libmpv's `video-zoom' and `video-pan-x/y' frame the
;;   picture, for its window as for the frames the image output
;;   renders, so one set of commands serves both outputs;
;; - a preview on the progress bar: the pointer over the bar shows the
;;   frame of that moment in the tooltip, rendered by a silent player of
;;   its own once Emacs is idle, and kept;
;; - feedback on the picture: while the header line is hidden, as in
;;   fullscreen, libmpv's on-screen display says what a seek, the
;;   volume or the speed just did, drawn into the picture by both
;;   outputs.
;;
;; It never blocks Emacs: the bar's help only looks up what was rendered
;; before, and the preview's player is waited for on a timer.

;;; Code:

(require 'cl-lib)
(require 'quor-video-mpv-commands)

(quor-video-mpv--declare-native)
(declare-function tooltip-show "tooltip")
(defvar x-gtk-use-system-tooltips)
(defvar tooltip-help-message)

;;;; Zoom and pan

(defconst quor-video-mpv--zoom-step 0.5
  "Each zoom step, as a power of two: the square root of 2.")

(defconst quor-video-mpv--zoom-most 3.0
  "The closest zoom, as a power of two: 8 times.")

(defun quor-video-mpv--set-view (session zoom x y)
  "Frame SESSION's picture at ZOOM, a power of two, panned by X and Y.
X and Y are shares of the zoomed picture's size; the picture never
leaves part of the window empty."
  (let ((edge (/ (- 1 (expt 2 (- zoom))) 2)))
    (dolist (setting `(("video-zoom" . ,zoom)
                       ("video-pan-x" . ,(max (- edge) (min edge x)))
                       ("video-pan-y" . ,(max (- edge) (min edge y)))))
      (quor-video-mpv--command session "Cannot zoom" "set" (car setting)
                               (number-to-string (cdr setting)))))
  (quor-video-mpv-output-refresh (quor-video-mpv--session-output session) session)
  (quor-video-mpv--update-status session))

(defun quor-video-mpv--view (session)
  "SESSION's framing as (ZOOM X Y), as `quor-video-mpv--set-view' takes it."
  (list (or (quor-video-mpv--get session "video-zoom" 'float) 0.0)
        (or (quor-video-mpv--get session "video-pan-x" 'float) 0.0)
        (or (quor-video-mpv--get session "video-pan-y" 'float) 0.0)))

(defun quor-video-mpv--zoom-by (count)
  "Zoom in COUNT times, or out when COUNT is negative; say how close."
  (quor-video-mpv--with-session session
    (pcase-let* ((`(,zoom ,x ,y) (quor-video-mpv--view session))
                 (next (max 0.0 (min quor-video-mpv--zoom-most
                                     (+ zoom (* count quor-video-mpv--zoom-step))))))
      (when (= next zoom)
        (user-error (if (> count 0) "Already at the closest zoom" "The whole picture shows already")))
      (quor-video-mpv--set-view session next x y)
      (message "Zoom %.2f\u00d7" (expt 2 next)))))

;;;###autoload
(defun quor-video-mpv-zoom-in ()
  "Zoom into the picture, up to 8 times."
  (interactive)
  (quor-video-mpv--zoom-by 1))

;;;###autoload
(defun quor-video-mpv-zoom-out ()
  "Zoom back out of the picture, down to the whole picture."
  (interactive)
  (quor-video-mpv--zoom-by -1))

;;;###autoload
(defun quor-video-mpv-zoom-reset ()
  "Show the whole picture again, unzoomed."
  (interactive)
  (quor-video-mpv--with-session session
    (quor-video-mpv--set-view session 0.0 0.0 0.0)
    (message "Zoom 1.00\u00d7")))

(defun quor-video-mpv--pan (dx dy)
  "Look DX, DY quarters of the window's width and height on, when zoomed."
  (quor-video-mpv--with-session session
    (pcase-let ((`(,zoom ,x ,y) (quor-video-mpv--view session)))
      (when (= zoom 0)
        (user-error "The whole picture shows: zoom in first (z)"))
      ;; The window shows 1/2^zoom of the zoomed picture; libmpv moves
      ;; the picture, so looking right moves it left.
      (let ((step (/ 0.25 (expt 2 zoom))))
        (quor-video-mpv--set-view session zoom (- x (* dx step)) (- y (* dy step)))))))

;;;###autoload
(defun quor-video-mpv-pan-left ()
  "Look further left in the zoomed picture."
  (interactive)
  (quor-video-mpv--pan -1 0))

;;;###autoload
(defun quor-video-mpv-pan-right ()
  "Look further right in the zoomed picture."
  (interactive)
  (quor-video-mpv--pan 1 0))

;;;###autoload
(defun quor-video-mpv-pan-up ()
  "Look further up in the zoomed picture."
  (interactive)
  (quor-video-mpv--pan 0 -1))

;;;###autoload
(defun quor-video-mpv-pan-down ()
  "Look further down in the zoomed picture."
  (interactive)
  (quor-video-mpv--pan 0 1))

;;;; Feedback on the picture

(defun quor-video-mpv--feedback-text (session property)
  "Return what SESSION's picture is to say once a command changed PROPERTY, or nil."
  (pcase property
    ("speed" (format "Speed %.2f" (or (quor-video-mpv--get session "speed" 'float) 1.0)))
    ((or "volume" "mute")
     (format "Volume %d%%%s" (round (or (quor-video-mpv--get session "volume" 'float) 0))
             (if (quor-video-mpv--get session "mute" 'bool) " (muted)" "")))))

(defun quor-video-mpv--show-feedback (session args)
  "Say on SESSION's picture what the command ARGS did, while the header is hidden.
libmpv's on-screen display is kept off otherwise: the header says it."
  (let* ((buffer (quor-video-mpv--session-buffer session))
         (hidden (and (buffer-live-p buffer)
                      (null (buffer-local-value 'header-line-format buffer))))
         (text (and hidden (member (car args) '("set" "add" "multiply" "cycle" "cycle-values"))
                    (quor-video-mpv--feedback-text session (cadr args)))))
    (unless (or hidden (eql (quor-video-mpv--get session "osd-level" 'int) 0))
      ;; What fullscreen said would otherwise stay on the picture a while.
      (quor-video-mpv--send session '("show-text" "" "1")))
    (quor-video-mpv--set session "osd-level" (if hidden "1" "0"))
    (when hidden
      (cond (text (quor-video-mpv--send session (list "show-text" text)))
            ((or (member (car args) '("seek" "frame-step" "frame-back-step"))
                 (equal (cadr args) "chapter"))
             (quor-video-mpv--send session '("show-progress")))))))

(add-hook 'quor-video-mpv--command-functions #'quor-video-mpv--show-feedback)

;;;; A preview on the progress bar

(defconst quor-video-mpv--preview-width 192
  "The width in pixels of a preview on the progress bar.")

(defconst quor-video-mpv--preview-patience 2.0
  "Seconds the player of the previews may take to reach a frame.")

(defconst quor-video-mpv--preview-keep 64
  "How many previews of one file are kept.")

(cl-defstruct (quor-video-mpv--preview (:constructor quor-video-mpv--preview-create)
                                       (:copier nil))
  "The player that renders previews of one file, and what it rendered."
  (file nil :documentation "The file previewed.")
  (player nil :documentation "The silent, paused player that renders them.")
  (images (make-hash-table :test #'eql) :documentation "Moment in tenths of a second -> image.")
  (wanted nil :documentation "(MOMENT SESSION): the moment to render next, or nil.")
  (pending nil :documentation "(MOMENT WIDTH HEIGHT DEADLINE): the moment the player seeks.")
  (timer nil :documentation "The timer that starts the next render, or waits for its frame.")
  (used 0 :documentation "When a preview was last asked for."))

(defvar quor-video-mpv--preview nil
  "Previews of the file whose progress bar the pointer was over last.")

(defun quor-video-mpv--preview-text (session seconds)
  "Return a picture of SESSION's file at SECONDS, as text for the bar's help.
Only what was rendered before: a missing one is rendered once Emacs
is idle, and the help shown again with it; meanwhile, nil."
  (let* ((item (quor-video-mpv--session-item session))
         (file (quor-video-mpv--item-file item))
         (moment (round (* 10 seconds))))
    (when (and file (not (quor-video-mpv--url-p file)) (display-images-p)
               (eq (quor-video-mpv--item-picture item) 'video)
               (quor-video-mpv--item-video-size item))
      (let ((preview quor-video-mpv--preview))
        (unless (and preview (equal (quor-video-mpv--preview-file preview) file))
          (quor-video-mpv--preview-stop)
          (setq preview (quor-video-mpv--preview-create :file file)
                quor-video-mpv--preview preview))
        (setf (quor-video-mpv--preview-used preview) (float-time))
        (let ((image (gethash moment (quor-video-mpv--preview-images preview))))
          (if image
              (concat (propertize "frame" 'display image 'quor-video-mpv-preview t) "\n")
            (setf (quor-video-mpv--preview-wanted preview) (list moment session))
            (quor-video-mpv--preview-next preview)
            nil))))))

(defun quor-video-mpv--preview-next (preview)
  "Have PREVIEW render the moment it wants once Emacs is idle, unless busy."
  (unless (or (quor-video-mpv--preview-timer preview)
              (null (quor-video-mpv--preview-wanted preview)))
    (setf (quor-video-mpv--preview-timer preview)
          (run-with-idle-timer 0.05 nil #'quor-video-mpv--preview-seek preview))))

(defun quor-video-mpv--preview-seek (preview)
  "Make PREVIEW's player go to the moment wanted, and wait for its frame.
The wait is a timer's: Emacs, and a video it draws, go on meanwhile."
  (setf (quor-video-mpv--preview-timer preview) nil)
  (pcase-let ((`(,moment ,session) (quor-video-mpv--preview-wanted preview)))
    (setf (quor-video-mpv--preview-wanted preview) nil)
    (when (and (eq preview quor-video-mpv--preview) (quor-video-mpv--live-p session))
      (let* ((size (quor-video-mpv--item-video-size (quor-video-mpv--session-item session)))
             (width (min quor-video-mpv--preview-width (car size)))
             (seconds (number-to-string (/ moment 10.0)))
             (player (quor-video-mpv--preview-player preview)))
        (if player
            (progn
              ;; A frame reported before the seek is not the one wanted.
              (quor-video-mpv--native-poll-events player)
              (quor-video-mpv--native-frame-ready-p player)
              ;; A keyframe is near enough for a glance, and much faster.
              (unless (eql 0 (quor-video-mpv--native-command
                              player (list "seek" seconds "absolute+keyframes")))
                (setq player nil)))
          (setq player (quor-video-mpv--preview-open preview session seconds)))
        (when player
          (setf (quor-video-mpv--preview-pending preview)
                (list moment width (max 1 (round (* width (/ (float (cdr size)) (car size)))))
                      (+ (float-time) quor-video-mpv--preview-patience))
                (quor-video-mpv--preview-timer preview)
                (run-with-timer 0.02 0.02 #'quor-video-mpv--preview-take preview)))))))

(defun quor-video-mpv--preview-take (preview)
  "Keep PREVIEW's frame once its player has it, and show the help again with it."
  (pcase-let ((`(,moment ,width ,height ,deadline) (quor-video-mpv--preview-pending preview))
              (player (quor-video-mpv--preview-player preview)))
    (quor-video-mpv--native-poll-events player)
    (let ((framed (quor-video-mpv--native-frame-ready-p player)))
      (when (or framed (> (float-time) deadline))
        (cancel-timer (quor-video-mpv--preview-timer preview))
        (setf (quor-video-mpv--preview-timer preview) nil
              (quor-video-mpv--preview-pending preview) nil)
        (let ((data (and framed (quor-video-mpv--native-render-ppm player width height)))
              (images (quor-video-mpv--preview-images preview)))
          (when data
            (when (>= (hash-table-count images) quor-video-mpv--preview-keep)
              (clrhash images))
            (puthash moment (create-image data 'pbm t) images)
            (quor-video-mpv--preview-help-again)))
        (quor-video-mpv--preview-next preview)
        (run-with-timer 30 nil #'quor-video-mpv--preview-expire preview)))))

(defun quor-video-mpv--preview-open (preview session seconds)
  "Open PREVIEW's file at SECONDS in a silent, paused player; return it, or nil.
The player keeps SESSION's own options: a file from someone else's
link stays fenced in."
  (let ((player (quor-video-mpv--native-create
                 `(("ao" . "null") ("aid" . "no") ("sid" . "no") ("pause" . "yes")
                   ("hr-seek" . "no") ("sub-auto" . "no") ("start" . ,seconds)
                   ,@(quor-video-mpv--session-options session)))))
    (when player
      (setf (quor-video-mpv--preview-player preview) player)
      (quor-video-mpv--native-command
       player (list "loadfile" (quor-video-mpv--file-bytes (quor-video-mpv--preview-file preview))))
      player)))

(defun quor-video-mpv--preview-help-again ()
  "Show again the help of what the pointer is over, now with its preview."
  (let* ((where (mouse-pixel-position))
         (frame (car where)))
    (when (and (frame-live-p frame) (cadr where) (cddr where))
      (let* ((posn (posn-at-x-y (cadr where) (cddr where) frame))
             (string (posn-string posn))
             (help (and string (get-text-property (cdr string) 'help-echo (car string)))))
        (when (and (functionp help) show-help-function)
          (funcall show-help-function (funcall help (posn-window posn) (car string) (cdr string))))))))

(defun quor-video-mpv--preview-stop ()
  "Destroy the player of the previews, and forget them."
  (let ((preview quor-video-mpv--preview))
    (when preview
      (setq quor-video-mpv--preview nil)
      (when (quor-video-mpv--preview-timer preview)
        (cancel-timer (quor-video-mpv--preview-timer preview))
        (setf (quor-video-mpv--preview-timer preview) nil))
      (when (quor-video-mpv--preview-player preview)
        (quor-video-mpv--native-destroy (quor-video-mpv--preview-player preview))
        (setf (quor-video-mpv--preview-player preview) nil)))))

(defun quor-video-mpv--preview-expire (preview)
  "Destroy PREVIEW's player once no preview was asked for a while."
  (when (and (eq preview quor-video-mpv--preview)
             (> (- (float-time) (quor-video-mpv--preview-used preview)) 25))
    (quor-video-mpv--preview-stop)))

(defun quor-video-mpv--preview-tooltip (_event)
  "Show the pointer's help in an Emacs tooltip when there is a preview in it.
GTK's own tooltips show text alone."
  (let ((help tooltip-help-message))
    (when (and (stringp help) (text-property-any 0 (length help) 'quor-video-mpv-preview t help))
      (let ((x-gtk-use-system-tooltips nil))
        (tooltip-show help))
      t)))

(add-hook 'tooltip-functions #'quor-video-mpv--preview-tooltip)
;; Its libmpv threads end before Emacs does.
(add-hook 'kill-emacs-hook #'quor-video-mpv--preview-stop)
(setq quor-video-mpv--bar-preview-function #'quor-video-mpv--preview-text)

(provide 'quor-video-mpv-look)
;;; quor-video-mpv-look.el ends here
