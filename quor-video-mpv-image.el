;;; quor-video-mpv-image.el --- Show the picture as an image in the buffer  -*- lexical-binding: t; -*-

;; This file is not part of GNU Emacs.

;;; Commentary:

;; The image output: at each look while a window shows the buffer, the
;; module renders libmpv's newest frame at the size the window allows,
;; as a PBM image, and the buffer's first character displays it.  It
;; works wherever Emacs shows images, but Emacs decodes every frame
;; pixel by pixel, so it costs about twice what mpv's own window does.
;;
;; Its costs are its own: while playback falls behind it draws a
;; smaller picture (`quor-video-mpv-adaptive-size'), and while one
;; plays it raises `gc-cons-threshold', every frame being a string of
;; megabytes.
;;
;; It is reached only through the output protocol of
;; quor-video-mpv-output.el; it never changes the session's state.

;;; Code:

(require 'cl-lib)
(require 'quor-video-mpv-output)

(quor-video-mpv--declare-native)

(defcustom quor-video-mpv-adaptive-size t
  "Non-nil means draw a smaller picture while playback falls behind.
The picture shrinks step by step, down to 40%, rather than frames
being dropped, and grows back once playback keeps up; the header line
says so meanwhile.  nil always draws it at full size."
  :type 'boolean
  :group 'quor-video-mpv)

(defcustom quor-video-mpv-gc-cons-threshold (* 64 1024 1024)
  "Value for `gc-cons-threshold' while a player shows images, or nil.
Every frame is a string of several megabytes, so a small threshold
collects garbage at almost every frame.  The previous value comes
back when the last such player stops.  nil leaves it alone."
  :type '(choice (const :tag "Leave it alone" nil) integer)
  :group 'quor-video-mpv)

(cl-defstruct (quor-video-mpv--image-output
               (:include quor-video-mpv-output)
               (:constructor quor-video-mpv--image-output-create)
               (:copier nil))
  "Shows the picture as an image on the buffer's first character."
  (image nil :documentation "The image on show.")
  (drawn nil :documentation "What the image on show was drawn for: (SIZE AREA), each
(WIDTH . HEIGHT), the picture and the area it is centred in.")
  (scale 1.0 :documentation "The share of the full size the picture is drawn at while playing.")
  (dropped nil :documentation "libmpv's count of dropped frames, when last looked at.")
  (counted 0 :documentation "When the dropped frames were last counted.")
  (calm 0 :documentation "Looks since the picture's size last took a step.")
  (stale nil :documentation "While libmpv frames the picture anew: (UNTIL . DATA).
Until then each look draws the frame again, till it differs from DATA,
the image's before."))

(defun quor-video-mpv--images-p ()
  "Non-nil when this Emacs can show the frames."
  (and (image-type-available-p 'pbm) (or noninteractive (display-images-p))))

;;;; Garbage collection while images play

(defvar quor-video-mpv--image-outputs 0
  "How many image outputs are started.")

(defvar quor-video-mpv--gc-before nil
  "`gc-cons-threshold' before the first image output started.")

(defvar quor-video-mpv--gc-ours nil
  "`gc-cons-threshold' as the image outputs set it.")

(defun quor-video-mpv--claim-gc ()
  "Raise `gc-cons-threshold' for the first image output."
  (when (and (= quor-video-mpv--image-outputs 0) quor-video-mpv-gc-cons-threshold)
    (setq quor-video-mpv--gc-before gc-cons-threshold
          quor-video-mpv--gc-ours (max gc-cons-threshold quor-video-mpv-gc-cons-threshold)
          gc-cons-threshold quor-video-mpv--gc-ours))
  (cl-incf quor-video-mpv--image-outputs))

(defun quor-video-mpv--release-gc ()
  "Give `gc-cons-threshold' back once the last image output stops."
  (setq quor-video-mpv--image-outputs (max 0 (1- quor-video-mpv--image-outputs)))
  (when (= quor-video-mpv--image-outputs 0)
    ;; Someone else may have set it since; theirs stays.
    (when (and quor-video-mpv--gc-ours (eql gc-cons-threshold quor-video-mpv--gc-ours))
      (setq gc-cons-threshold quor-video-mpv--gc-before))
    (setq quor-video-mpv--gc-before nil
          quor-video-mpv--gc-ours nil)))

;;;; The protocol

(defun quor-video-mpv--image-output-make (_frame _asked)
  "A new image output, for any frame.
Where no image shows, a video fails with a sentence."
  (quor-video-mpv--image-output-create))

(cl-defmethod quor-video-mpv-output-name ((_output quor-video-mpv--image-output) _session)
  "Name the way OUTPUT draws SESSION's picture: images in the buffer."
  "images in the buffer")

(cl-defmethod quor-video-mpv-output-usable-p ((_output quor-video-mpv--image-output))
  "Non-nil when this Emacs can show images, which OUTPUT is made of."
  (quor-video-mpv--images-p))

(cl-defmethod quor-video-mpv-output-start ((_output quor-video-mpv--image-output) _session)
  "Raise the garbage collection threshold while images play.
OUTPUT shows SESSION's picture."
  (quor-video-mpv--claim-gc))

(cl-defmethod quor-video-mpv-output-stop ((output quor-video-mpv--image-output) _session)
  "Let OUTPUT's image go, and the garbage collection threshold: SESSION ends."
  (quor-video-mpv--forget-image output)
  (quor-video-mpv--release-gc))

(cl-defmethod quor-video-mpv-output-reset ((output quor-video-mpv--image-output) session)
  "Make OUTPUT show SESSION's new file from its first frame on, at full size."
  (quor-video-mpv--forget-image output)
  (with-current-buffer (quor-video-mpv--session-buffer session)
    (with-silent-modifications
      (remove-text-properties (point-min) (min (point-max) (1+ (point-min))) '(display nil))))
  (setf (quor-video-mpv--image-output-scale output) 1.0
        (quor-video-mpv--image-output-dropped output) nil
        (quor-video-mpv--image-output-calm output) 0))

(cl-defmethod quor-video-mpv-output-show ((output quor-video-mpv--image-output) session window)
  "Make OUTPUT draw SESSION's newest frame in WINDOW.
Draw the frame on show again when WINDOW's size changed.  Where the
buffer shows in several windows, the picture fits the smallest: it
shows whole in each."
  (when (quor-video-mpv--images-p)
    (let* ((item (quor-video-mpv--session-item session))
           (fresh (quor-video-mpv--native-frame-ready-p (quor-video-mpv--session-player session)))
           (area (quor-video-mpv--smallest-area
                  session (or (get-buffer-window-list (quor-video-mpv--session-buffer session)
                                                      nil 'visible)
                              (list window))))
           (size (quor-video-mpv--fit session area)))
      (when fresh
        (setf (quor-video-mpv--item-framed item) t))
      (when (and size (quor-video-mpv--item-framed item))
        (when (and fresh quor-video-mpv-adaptive-size)
          (quor-video-mpv--adapt output session))
        (let ((shown (quor-video-mpv--shown-size output session size)))
          (when (or fresh (not (equal (list shown area) (quor-video-mpv--image-output-drawn output)))
                    (quor-video-mpv--image-output-stale output))
            (quor-video-mpv--draw output session shown area)
            (quor-video-mpv--settle output)))))))

(defun quor-video-mpv--settle (output)
  "End OUTPUT's redrawing for a new framing once its picture changed, or in time."
  (let ((stale (quor-video-mpv--image-output-stale output))
        (image (quor-video-mpv--image-output-image output)))
    (when (and stale (or (> (float-time) (car stale))
                         (and image (not (equal (image-property image :data) (cdr stale))))))
      (setf (quor-video-mpv--image-output-stale output) nil))))

(defun quor-video-mpv--smallest-area (session windows)
  "The picture area of SESSION that fits in each of WINDOWS."
  (let ((areas (mapcar (lambda (window) (quor-video-mpv--picture-area session window)) windows)))
    (cons (apply #'min (mapcar #'car areas)) (apply #'min (mapcar #'cdr areas)))))

(cl-defmethod quor-video-mpv-output-interval ((output quor-video-mpv--image-output) session)
  "Look four times per frame of SESSION's video, which OUTPUT draws.
A frame then waits a quarter of its time at most.  Paused, no frame
comes, but a new framing is drawn as soon as libmpv takes it."
  (cond
   ((quor-video-mpv--image-output-stale output) 0.02)
   ((eq (quor-video-mpv--state session) 'playing)
    (/ 0.25 (max 1.0 (* (quor-video-mpv--item-fps (quor-video-mpv--session-item session))
                        (or (quor-video-mpv--session-speed session) 1.0)))))))

(cl-defmethod quor-video-mpv-output-note ((output quor-video-mpv--image-output) session)
  "Say so while OUTPUT draws SESSION's picture smaller to keep up."
  (let ((scale (quor-video-mpv--image-output-scale output)))
    (and (< scale 1.0) (eq (quor-video-mpv--state session) 'playing)
         (format "drawn at %d%% to keep up" (round (* 100 scale))))))

(cl-defmethod quor-video-mpv-output-still ((_output quor-video-mpv--image-output) session)
  "Render again the frame of SESSION on show in OUTPUT, at its own size, as TIFF."
  (let* ((item (quor-video-mpv--session-item session))
         (size (or (and (quor-video-mpv--item-framed item) (quor-video-mpv--item-video-size item))
                   (user-error "There is no frame yet"))))
    (or (quor-video-mpv--native-render-tiff (quor-video-mpv--session-player session)
                                            (car size) (cdr size))
        (user-error "There is no frame to save"))))

(cl-defmethod quor-video-mpv-output-refresh ((output quor-video-mpv--image-output) session)
  "Make OUTPUT draw SESSION's frame again at each look, till the picture changed.
libmpv takes the new framing on its own thread, at no known time, and
reports no new frame for it while paused.  A framing that changes
nothing on show, as on a picture of one colour, stops after 2 s."
  (ignore session)
  (let ((image (quor-video-mpv--image-output-image output)))
    (setf (quor-video-mpv--image-output-stale output)
          (cons (+ (float-time) 2) (and image (image-property image :data))))))

(cl-defmethod quor-video-mpv-output-image ((output quor-video-mpv--image-output) _session)
  "The image OUTPUT has on show of SESSION's picture."
  (quor-video-mpv--image-output-image output))

;;;; Drawing

(defun quor-video-mpv--shown-size (output session size)
  "The size OUTPUT is to draw SESSION's picture at, fitted to SIZE.
While playback falls behind, the picture is drawn and shown smaller:
Emacs would spend more scaling it up than drawing it whole.  Paused,
it is drawn whole."
  (let ((scale (if (eq (quor-video-mpv--state session) 'playing)
                   (quor-video-mpv--image-output-scale output)
                 1.0)))
    (cons (max 1 (round (* scale (car size))))
          (max 1 (round (* scale (cdr size)))))))

(defun quor-video-mpv--adapt (output session)
  "Make OUTPUT draw SESSION's picture smaller while libmpv drops frames.
It grows back once it stops.  Take a look once a second: a second
with more drops than a fiftieth of its
frames takes a step down; three seconds without one, a step up."
  (let ((now (float-time))
        (last (quor-video-mpv--image-output-dropped output)))
    (when (or (null last) (>= (- now (quor-video-mpv--image-output-counted output)) 1))
      (let ((dropped (or (quor-video-mpv--get session "frame-drop-count" 'int) 0))
            (fps (quor-video-mpv--item-fps (quor-video-mpv--session-item session)))
            (scale (quor-video-mpv--image-output-scale output))
            (calm (quor-video-mpv--image-output-calm output)))
        (when (and last (eq (quor-video-mpv--state session) 'playing))
          (cond ((> (- dropped last) (max 1 (/ fps 50)))
                 (setq scale (max 0.4 (* scale 0.8))
                       calm 0))
                ((>= (setq calm (1+ calm)) 3)
                 (setq scale (min 1.0 (/ scale 0.8))
                       calm 0))))
        (setf (quor-video-mpv--image-output-scale output) scale
              (quor-video-mpv--image-output-calm output) calm
              (quor-video-mpv--image-output-dropped output) dropped
              (quor-video-mpv--image-output-counted output) now)))))

(defun quor-video-mpv--draw (output session size area)
  "Render SESSION's frame at SIZE, (WIDTH . HEIGHT); make OUTPUT show it.
Centre it in AREA, (WIDTH . HEIGHT)."
  (let ((data (quor-video-mpv--native-render-ppm (quor-video-mpv--session-player session)
                                                 (car size) (cdr size))))
    (when data
      (let ((old (quor-video-mpv--image-output-image output))
            ;; A new image per frame: Emacs caches images by their
            ;; properties, so changing the one on show would leave every
            ;; frame behind in the cache.
            (image (create-image data 'pbm t :scale 1
                                 ;; Margins on both sides of each axis.
                                 :margin (cons (max 0 (/ (- (car area) (car size)) 2))
                                               (max 0 (/ (- (cdr area) (cdr size)) 2))))))
        (with-current-buffer (quor-video-mpv--session-buffer session)
          ;; Silently: an undo record would keep every frame alive.
          (with-silent-modifications
            (put-text-property (point-min) (1+ (point-min)) 'display image)))
        (setf (quor-video-mpv--image-output-image output) image
              (quor-video-mpv--image-output-drawn output) (list size area))
        (when old
          (image-flush old t))))))

(defun quor-video-mpv--forget-image (output)
  "Let OUTPUT's image on show go, and the buffer's display of it."
  (let ((image (quor-video-mpv--image-output-image output)))
    (when image
      (image-flush image t))
    (setf (quor-video-mpv--image-output-image output) nil
          (quor-video-mpv--image-output-drawn output) nil)))

(provide 'quor-video-mpv-image)
;;; quor-video-mpv-image.el ends here
