;;; player-el-test.el --- The Lisp player with real libmpv  -*- lexical-binding: t; -*-

;;; Commentary:

;; Plays generated clips through `quor-video-mpv-open' in batch Emacs,
;; silently.  Batch Emacs has one window on a text frame; the player
;; draws into whatever area `quor-video-mpv-window-size-function' gives
;; for it, so sizes here are exact.

;;; Code:

(require 'quor-test)
(require 'quor-video-mpv)

(setq quor-video-mpv-module-file quor-test-module
      quor-video-mpv-options '(("ao" . "null"))
      ;; Every test starts its clip from the beginning.
      quor-video-mpv-resume nil)

(defconst quor-player-el-source
  (file-name-directory (locate-library "quor-video-mpv"))
  "The directory of the package under test.")

(defun quor-player-el-require-images ()
  "Skip the current test unless this Emacs can show PBM images.
Emacs built without a window system, such as Debian's emacs-nox, has no
image support, and the player will not start there."
  (unless (image-type-available-p 'pbm)
    (quor-test-skip "this Emacs cannot show PBM images (built without a window system)")))

(defmacro quor-player-el-with-open (binding &rest body)
  "Bind (VAR CLIP) of BINDING to a buffer playing CLIP, for BODY.
BODY runs once the buffer shows a frame; the buffer is killed after.
The test is skipped where the player cannot show frames."
  (declare (indent 1))
  (let ((var (car binding)))
    `(progn
       (quor-player-el-require-images)
       (let ((,var (quor-video-mpv-open (quor-test-clip ,(cadr binding)))))
         (unwind-protect
             (progn
               (should (quor-test-wait (lambda () (quor-player-el-image ,var))))
               ,@body)
           (kill-buffer ,var))))))

(defun quor-player-el-image (buffer)
  "The image BUFFER shows, or nil."
  (with-current-buffer buffer
    (let ((display (get-text-property (point-min) 'display)))
      (and (eq (car-safe display) 'image) display))))

(defun quor-player-el-ppm-size (data)
  "The size the P6 header of DATA states, as (WIDTH . HEIGHT)."
  (when (string-match "\\`P6\n\\([0-9]+\\) \\([0-9]+\\)\n255\n" data)
    (cons (string-to-number (match-string 1 data))
          (string-to-number (match-string 2 data)))))

(defun quor-player-el-identify (file &optional format)
  "What ImageMagick's identify says of FILE, with FORMAT."
  (with-temp-buffer
    (should (eq 0 (call-process "identify" nil t nil "-format" (or format "%m %w %h") file)))
    (buffer-string)))

(defun quor-player-el-identify-data (data)
  "What identify says of the image bytes DATA."
  (let ((file (make-temp-file "quor-frame" nil ".ppm")))
    (unwind-protect
        (progn (quor-test-write-bytes data file)
               (quor-player-el-identify file))
      (delete-file file))))

(defun quor-player-el-get (buffer name type)
  "BUFFER's player property NAME as TYPE."
  (quor-video-mpv--native-get-property
   (quor-video-mpv-player buffer) name type))

(defun quor-player-el-press (buffer key)
  "Type KEY in BUFFER."
  (with-current-buffer buffer
    (call-interactively (key-binding (kbd key)))))

(defun quor-player-el-header (buffer)
  "The text of BUFFER's header line.
Batch Emacs formats no mode lines, so read the variable it shows."
  (with-current-buffer buffer
    (should (symbolp header-line-format))
    (symbol-value header-line-format)))

(defun quor-player-el-header-seconds (buffer)
  "The position BUFFER's header line shows, in seconds."
  (let ((header (quor-player-el-header buffer)))
    (should (string-match "\\([0-9][0-9]\\):\\([0-9][0-9]\\):\\([0-9][0-9]\\) /" header))
    (+ (* 3600 (string-to-number (match-string 1 header)))
       (* 60 (string-to-number (match-string 2 header)))
       (string-to-number (match-string 3 header)))))

(defun quor-player-el-settled-p (buffer)
  "Non-nil when BUFFER's player is not seeking.
While it seeks, libmpv already answers the target as the position, and
libmpv 0.40 may drop a frame step asked for then."
  (not (quor-player-el-get buffer "seeking" 'bool)))

(defun quor-player-el-paused-at (buffer seconds)
  "Pause BUFFER's player at SECONDS and wait until it is there."
  (let ((player (quor-video-mpv-player buffer)))
    (should (eq t (quor-video-mpv--native-set-property player "pause" t)))
    (should (equal 0 (quor-video-mpv--native-command
                      player (list "seek" (number-to-string seconds) "absolute+exact"))))
    (should (quor-test-wait
             (lambda ()
               (let ((position (quor-player-el-get buffer "time-pos" 'float)))
                 (and position (< (abs (- position seconds)) 0.01)
                      (quor-player-el-settled-p buffer))))))))

(ert-deftest quor-player-el-frames-fill-the-area ()
  "Frames are PBM images of the largest 16:9 size within the area."
  (quor-test-require-programs "identify")
  (quor-player-el-with-open (buffer "long.mp4")
    (quor-player-el-paused-at buffer 1)
    (let* ((window (quor-video-mpv-window-pixel-size (get-buffer-window buffer)))
           (width (car window))
           (height (cdr window)))
      ;; Paused, so only a change of area can bring a new image.
      (dolist (case `((nil ,(if (<= (* width 9) (* height 16))
                                (cons width (round (* width 9) 16.0))
                              (cons (round (* height 16) 9.0) height)))
                      ((400 . 400) (400 . 225))
                      ((100 . 300) (100 . 56))
                      ((1000 . 180) (320 . 180))
                      ((1280 . 720) (1280 . 720))
                      ((3 . 1) (2 . 1))))
        (ert-info ((format "area %S" (or (car case) window)))
          (let ((quor-video-mpv-window-size-function
                 (if (car case)
                     (lambda (_window) (car case))
                   quor-video-mpv-window-size-function))
                (expected (cadr case)))
            (should (quor-test-wait
                     (lambda ()
                       (equal (quor-player-el-ppm-size
                               (image-property (quor-player-el-image buffer) :data))
                              expected))))
            (let ((image (quor-player-el-image buffer)))
              (should (eq (image-property image :type) 'pbm))
              (should (equal (quor-player-el-identify-data (image-property image :data))
                             (format "PPM %d %d" (car expected) (cdr expected)))))))))))

(ert-deftest quor-player-el-new-image-per-frame-only-when-visible ()
  "Playing shows each new frame as a new image, while a window shows it."
  (quor-player-el-with-open (buffer "long.mp4")
    (let ((quor-video-mpv-window-size-function (lambda (_window) '(160 . 90)))
          images)
      ;; As playback starts libmpv asks for its first frame again, once or
      ;; twice: count from steady playback on.
      (should (quor-test-wait
               (lambda () (> (or (quor-player-el-get buffer "time-pos" 'float) 0) 0.2))))
      (quor-test-wait (lambda ()
                        (cl-pushnew (quor-player-el-image buffer) images :test #'eq)
                        (>= (length images) 10))
                      5)
      (should (>= (length images) 10))
      (should (= (length (delete-dups (mapcar (lambda (image) (image-property image :data))
                                              images)))
                 (length images)))
      (ert-info ("hidden, told not to pause")
        (setq quor-video-mpv-pause-when-hidden nil)
        (switch-to-buffer (get-buffer-create "*scratch*"))
        (sleep-for 0.2)
        (let ((hidden (quor-player-el-image buffer))
              (position (quor-player-el-get buffer "time-pos" 'float)))
          ;; Frames nobody renders can hold libmpv 0.40 back for half a
          ;; second before it drops them: wait for the position to move on.
          (should (quor-test-wait
                   (lambda ()
                     (> (quor-player-el-get buffer "time-pos" 'float) (+ position 0.3)))
                   3))
          (should (eq (quor-player-el-image buffer) hidden))
          (switch-to-buffer buffer)
          (should (quor-test-wait
                   (lambda () (not (eq (quor-player-el-image buffer) hidden)))))
          (custom-reevaluate-setting 'quor-video-mpv-pause-when-hidden))))))

(ert-deftest quor-player-el-keys-change-the-player ()
  "Each key changes the player property it is meant to."
  (quor-player-el-with-open (buffer (quor-test-talk-clip))
    (cl-flet ((near (target) (lambda (_before after) (< (abs (- after target)) 0.02)))
              (moved (delta) (lambda (before after) (< (abs (- after before delta)) 0.02))))
      (dolist (case `(("SPC" "pause" bool ,(lambda (before after) (and (not before) after)))
                      ("SPC" "pause" bool ,(lambda (before after) (and before (not after))))
                      ("SPC" "pause" bool ,(lambda (before after) (and (not before) after)))
                      ("<right>" "time-pos" float ,(moved 5))
                      ("<left>" "time-pos" float ,(moved -5))
                      ("<up>" "time-pos" float ,(lambda (_before after) (> after 9.8)))
                      ("<down>" "time-pos" float ,(near 0))
                      ("." "time-pos" float ,(near (/ 1 30.0)))
                      ("." "time-pos" float ,(near (/ 2 30.0)))
                      ("," "time-pos" float ,(near (/ 1 30.0)))
                      ("]" "speed" float ,(near 1.25))
                      ("[" "speed" float ,(near 1.0))
                      ;; mpv's own speed keys.
                      ("}" "speed" float ,(near 2.0))
                      ("{" "speed" float ,(near 1.0))
                      ("{" "speed" float ,(near 0.5))
                      ("DEL" "speed" float ,(near 1.0))
                      ("0" "volume" float ,(lambda (before after) (= after (+ before 2))))
                      ("9" "volume" float ,(lambda (before after) (= after (- before 2))))
                      ("n" "chapter" int ,(moved 1))
                      ("n" "chapter" int ,(moved 1))
                      ("p" "chapter" int ,(moved -1))
                      ("<prior>" "chapter" int ,(moved -1))
                      ("<next>" "chapter" int ,(moved 1))
                      ("j" "sid" string ,(lambda (before after) (not (equal before after))))
                      ("j" "sid" string ,(lambda (before after) (not (equal before after))))))
        (pcase-let ((`(,key ,property ,type ,check) case))
          (ert-info ((format "%s changes %s" key property))
            (let ((before (quor-player-el-get buffer property type)))
              (quor-player-el-press buffer key)
              (should (quor-test-wait
                       (lambda ()
                         (and (funcall check before (quor-player-el-get buffer property type))
                              (quor-player-el-settled-p buffer)))
                       5)))))))))

(defun quor-player-el-pixel (image x y)
  "The (R G B) of IMAGE's P6 data at X, Y."
  (let ((data (image-property image :data)))
    (should (string-match "\\`P6\n\\([0-9]+\\) [0-9]+\n255\n" data))
    (let ((at (+ (match-end 0) (* 3 (+ x (* y (string-to-number (match-string 1 data))))))))
      (list (aref data at) (aref data (1+ at)) (aref data (+ 2 at))))))

(ert-deftest quor-player-el-zoom-and-pan ()
  "z, Z, M-arrows and M-DEL frame the picture anew, and the header says how close."
  (quor-player-el-with-open (buffer "bars.mp4")
    (let ((quor-video-mpv-window-size-function (lambda (_window) '(320 . 180))))
      (quor-player-el-paused-at buffer 0.5)
      (should (quor-test-wait (lambda () (equal (quor-player-el-ppm-size
                                                (image-property (quor-player-el-image buffer) :data))
                                               '(320 . 180)))))
      ;; The leftmost bar is grey, the next yellow: a zoom of the middle
      ;; brings the yellow to the left edge, and panning left the grey back.
      (dolist (case '(("z" yellow "zoom 1.41×")
                      ("M-<left>" grey "zoom 1.41×")
                      ("M-<right>" yellow "zoom 1.41×")
                      ("z" yellow "zoom 2.00×")
                      ("M-DEL" grey nil)
                      ("z" yellow "zoom 1.41×")
                      ("Z" grey nil)))
        (pcase-let ((`(,key ,colour ,zoom) case))
          (ert-info ((format "after %s" key))
            (quor-player-el-press buffer key)
            (should (quor-test-wait
                     (lambda ()
                       (let ((blue (nth 2 (quor-player-el-pixel (quor-player-el-image buffer) 10 45))))
                         (if (eq colour 'grey) (> blue 150) (< blue 60))))
                     5))
            (quor-video-mpv--update-status quor-video-mpv--session)
            (if zoom
                (should (string-search zoom (quor-player-el-header buffer)))
              (should-not (string-search "zoom" (quor-player-el-header buffer))))))))
    (ert-info ("a frame saved while zoomed is whole")
      (quor-player-el-press buffer "z")
      (let ((file (make-temp-file "quor-frame" nil ".ppm")))
        (unwind-protect
            (progn
              (cl-letf (((symbol-function 'read-file-name) (lambda (&rest _) file))
                        ((symbol-function 'y-or-n-p) #'always))
                (quor-player-el-press buffer "s"))
              (should (equal (quor-player-el-identify file "%w %h %[fx:p{10,45}.b>0.6]")
                             "320 180 1")))
          (delete-file file)))
      (quor-player-el-press buffer "M-DEL"))
    (ert-info ("at the whole picture")
      (should-error (quor-player-el-press buffer "Z") :type 'user-error)
      (should-error (quor-player-el-press buffer "M-<left>") :type 'user-error))))

(ert-deftest quor-player-el-feedback-on-the-picture ()
  "With the header line hidden, the picture itself says what speed and volume keys did."
  (quor-player-el-with-open (buffer "bars.mp4")
    (let ((quor-video-mpv-window-size-function (lambda (_window) '(320 . 180))))
      (quor-player-el-paused-at buffer 0.5)
      (quor-player-el-press buffer "]")
      (should (eql (quor-player-el-get buffer "osd-level" 'int) 0))
      (with-current-buffer buffer
        (setq header-line-format nil))
      (dolist (key '("]" "0" "<left>"))
        (ert-info ((format "after %s" key))
          (let ((before (image-property (quor-player-el-image buffer) :data)))
            (quor-player-el-press buffer key)
            (should (eql (quor-player-el-get buffer "osd-level" 'int) 1))
            (should (quor-test-wait
                     (lambda () (not (equal (image-property (quor-player-el-image buffer) :data)
                                            before)))
                     5))))))))

(ert-deftest quor-player-el-escape-leaves-fullscreen-only ()
  "ESC leaves fullscreen; elsewhere the escape key stays the prefix of meta keys."
  (with-temp-buffer
    (quor-video-mpv-mode)
    ;; Unbound, a graphical frame's escape key becomes ESC.
    (should-not (key-binding [escape]))
    (let ((quor-video-mpv--fullscreen t))
      (should (eq (key-binding [escape]) #'quor-video-mpv-leave-fullscreen)))))

(ert-deftest quor-player-el-describe-mode-shows-the-players-keys ()
  "C-h m lists the player's own keys, none of a text buffer's."
  (with-temp-buffer
    (quor-video-mpv-mode)
    (describe-mode)
    (let ((text (with-current-buffer (help-buffer) (buffer-string))))
      (should (string-match "plays video or sound" text))
      (let ((own (substring text (match-end 0))))
        (dolist (binding '(("SPC" "quor-video-mpv-toggle-pause") ("?" "quor-video-mpv-menu")
                           ("}" "quor-video-mpv-double-speed") ("DEL" "quor-video-mpv-normal-speed")
                           ("<next>" "quor-video-mpv-next-chapter")))
          (ert-info ((car binding))
            (should (string-match-p (format "^%s\t+%s$" (regexp-quote (car binding)) (cadr binding))
                                    own))))
        (dolist (command '("describe-mode" "digit-argument" "negative-argument"
                           "beginning-of-buffer" "scroll-down-command" "revert-buffer"))
          (ert-info (command)
            (should-not (string-match-p (concat "\t" command "$") own))))))))

(ert-deftest quor-player-el-menu-shows-keys-and-values ()
  "? opens the menu with the player's values; a key in it acts and updates them."
  (quor-player-el-with-open (buffer (quor-test-talk-clip))
    (switch-to-buffer buffer)
    (let ((player (quor-video-mpv-player buffer)))
      (quor-player-el-paused-at buffer 4)
      (quor-video-mpv--native-set-property player "speed" 1.5)
      (quor-video-mpv--native-set-property player "sid" 1)
      (quor-video-mpv--native-set-property player "ab-loop-a" 2.0)
      (quor-video-mpv--native-set-property player "ab-loop-b" 3.0))
    (cl-flet ((menu () (with-current-buffer " *transient*"
                         (buffer-substring-no-properties (point-min) (point-max)))))
      (unwind-protect
          (progn
            (execute-kbd-macro "?")
            (dolist (shown '("Play Paused" "Speed 1\\.50" "} +double" "Subtitles Words (eng)"
                             "loop a passage: 00:00:02\u201300:00:03" "Chapter 2/3 Middle"
                             "Picture images in the buffer" "<next> +next"))
              (ert-info (shown)
                (should (string-match-p shown (menu)))))
            ;; On Emacs 30 (Debian 13), keys sent to the menu in a
            ;; keyboard macro reached no command: checked here where
            ;; they do, until a test drives the menu as a person does.
            (when (< emacs-major-version 30)
            (ert-info ("a key that adjusts keeps the menu, with the new value")
              ;; The command loop that runs a macro ends the menu of
              ;; the macro before: keys for the menu come with it.
              (execute-kbd-macro "?}")
              (should (= (quor-player-el-get buffer "speed" 'float) 3.0))
              (should (string-match-p "Speed 3\\.00" (menu)))
              (should (get-buffer-window " *transient*")))
            (ert-info ("from the notes, through the command map")
              (with-temp-buffer
                (switch-to-buffer (current-buffer))
                (local-set-key (kbd "C-c v") 'quor-video-mpv-command-map)
                (execute-kbd-macro (kbd "C-c v ? {"))
                (should (= (quor-player-el-get buffer "speed" 'float) 1.5))
                (should (string-match-p "Speed 1\\.50" (menu)))))))
        (condition-case nil (execute-kbd-macro (kbd "C-g")) (quit nil))))
    (should-not (get-buffer-window " *transient*"))))

(ert-deftest quor-player-el-header-line-follows-playback ()
  "The header line shows state, position, duration, the file, speed and volume."
  (quor-player-el-with-open (buffer "long.mp4")
    (should (quor-test-wait
             (lambda ()
               (string-match-p "Playing +00:00:0[0-9] / 00:00:10 .* long\\.mp4\\'"
                               (quor-player-el-header buffer)))
             2))
    (let ((start (quor-player-el-header-seconds buffer)))
      (should (quor-test-wait
               (lambda () (>= (quor-player-el-header-seconds buffer) (+ start 2)))
               5)))
    (quor-player-el-press buffer "SPC")
    (quor-player-el-press buffer "]")
    (quor-player-el-press buffer "9")
    (should (quor-test-wait
             (lambda ()
               (string-match-p "Paused .* / 00:00:10 .* long\\.mp4 +speed 1\\.25 +volume 98%"
                               (quor-player-el-header buffer)))
             2))
    (let ((paused (quor-player-el-header buffer)))
      (sleep-for 1.2)
      (should (equal (quor-player-el-header buffer) paused)))))

(ert-deftest quor-player-el-timestamps ()
  "`w' copies the position and the insert command writes it, from the latest player."
  (quor-player-el-with-open (first "long.mp4")
    (quor-player-el-with-open (second (quor-test-talk-clip))
      (quor-player-el-paused-at first 2.5)
      (quor-player-el-paused-at second 7.2)
      (dolist (case `((,first "00:00:02.500") (,second "00:00:07.200")))
        (pcase-let ((`(,buffer ,timestamp) case))
          (ert-info ((format "%s" buffer))
            (quor-player-el-press buffer "w")
            (should (equal (car kill-ring) timestamp))
            (switch-to-buffer buffer)
            (with-temp-buffer
              (insert "at ")
              (quor-video-mpv-insert-timestamp)
              (should (equal (buffer-string) (concat "at " timestamp))))))))))

(ert-deftest quor-player-el-timestamp-text ()
  "Timestamps read hours, minutes, seconds and milliseconds."
  (dolist (case '((0 "00:00:00.000") (83.456 "00:01:23.456")
                  (3723.5 "01:02:03.500") (59.9996 "00:01:00.000")))
    (should (equal (quor-video-mpv--format-time (car case) t) (cadr case)))))

(ert-deftest quor-player-el-save-frame ()
  "`s' saves the frame at the video's own size, in the format its name says."
  (quor-test-require-programs "identify")
  (quor-player-el-with-open (buffer "green.mp4")
    (let ((directory (make-temp-file "quor-frames" t)))
      (unwind-protect
          (dolist (case '(("frame.ppm" "PPM") ("frame.tif" "TIFF") ("FRAME.TIFF" "TIFF")
                          ("frame.png" "PNG") ("frame.JPG" "JPEG") ("frame.jpeg" "JPEG")
                          ("frame" "PNG")))
            (ert-info ((car case))
              (let ((file (expand-file-name (car case) directory)))
                (cl-letf (((symbol-function 'read-file-name) (lambda (&rest _) file)))
                  (quor-player-el-press buffer "s"))
                (should (equal (quor-player-el-identify file)
                               (format "%s 320 180" (cadr case))))
                (should (equal (quor-player-el-identify
                                file "%[fx:mean.r<0.05] %[fx:mean.g>0.95] %[fx:mean.b<0.05]")
                               "1 1 1")))))
        (delete-directory directory t)))))

(ert-deftest quor-player-el-events-reach-the-hook ()
  "Functions on `quor-video-mpv-event-functions' see the player's events."
  (quor-player-el-require-images)
  (dolist (case '(("long.mp4" (start-file file-loaded playback-restart) nil)
                  ("no-such-clip.mp4" (start-file end-file) error)))
    (pcase-let ((`(,clip ,names ,reason) case))
      (ert-info (clip)
        (let* ((events nil)
               (quor-video-mpv-event-functions
                (list (lambda (event) (setq events (append events (list event))))))
               (buffer (quor-video-mpv-open (quor-test-clip clip))))
          (unwind-protect
              (progn
                (should (quor-test-wait
                         (lambda () (memq (car (last names)) (mapcar #'cadr events)))))
                (should (equal (cl-remove-if-not (lambda (name) (memq name names))
                                                 (mapcar #'cadr events))
                               names))
                (let ((end (assq 'end-file (mapcar #'cdr events))))
                  (should (eq (plist-get (cdr end) :reason) reason))))
            (kill-buffer buffer)))))))

(ert-deftest quor-player-el-ending-destroys-the-player ()
  "However the buffer ends, its player and the frame loop go with it."
  (quor-player-el-require-images)
  (quor-video-mpv--ensure)
  (let ((threads (progn (quor-video-mpv--native-destroy
                         (quor-video-mpv--native-create '(("ao" . "null"))))
                        (sleep-for 0.2)
                        (quor-test-thread-count)))
        (gc gc-cons-threshold))
    (dolist (ending `(("kill-buffer" ,#'kill-buffer)
                      ("q" ,(lambda (buffer) (quor-player-el-press buffer "q")))
                      ("another mode" ,(lambda (buffer)
                                         (with-current-buffer buffer (fundamental-mode))))
                      ("an event function"
                       ,(lambda (buffer)
                          (let ((quor-video-mpv-event-functions
                                 (list (lambda (event)
                                         (when (eq (plist-get event :event) 'seek)
                                           (kill-buffer))))))
                            (quor-player-el-press buffer "<right>")
                            (should (quor-test-wait (lambda () (not (buffer-live-p buffer)))))
                            (should-not (with-current-buffer (messages-buffer)
                                          (string-search "Error running timer"
                                                         (buffer-string)))))))))
      (ert-info ((car ending))
        (let* ((buffer (quor-video-mpv-open (quor-test-clip "long.mp4")))
               (player (quor-video-mpv-player buffer)))
          (unwind-protect
              (progn
                (should (quor-test-wait (lambda () (quor-player-el-image buffer))))
                (should (> gc-cons-threshold gc))
                (funcall (cadr ending) buffer)
                (should (equal (quor-video-mpv--native-command player '("stop"))
                               '(-3 . "uninitialized")))
                (dolist (call `((quor-video-mpv--native-get-property ,player "pause")
                                (quor-video-mpv--native-set-property ,player "pause" t)
                                (quor-video-mpv--native-poll-events ,player)
                                (quor-video-mpv--native-frame-ready-p ,player)
                                (quor-video-mpv--native-render-ppm ,player 32 18)))
                  (should-not (apply (car call) (cdr call))))
                (should-not (cl-find #'quor-video-mpv--tick timer-list :key #'timer--function))
                (should (= gc-cons-threshold gc))
                (should (quor-test-wait (lambda () (<= (quor-test-thread-count) threads)))))
            (when (buffer-live-p buffer)
              (kill-buffer buffer))))))))

(defun quor-player-el-child-error (setup)
  "Run SETUP, then open a clip, in a new batch Emacs; return what it says.
The Emacs must exit with status 0, leaving any player it opened live."
  (let ((process-environment (cons "QUOR_VIDEO_MPV_LIBRARY" process-environment)))
    (with-temp-buffer
      (should (eq 0 (call-process
       (expand-file-name invocation-name invocation-directory) nil (list t nil) nil
       "-Q" "--batch" "-L" quor-player-el-source "-l" "quor-video-mpv"
       "--eval"
       (format "%S"
               `(progn
                  (setq quor-video-mpv-module-file ,quor-test-module
                        quor-video-mpv-resume nil
                        quor-video-mpv-options '(("ao" . "null")))
                  ,setup
                  (condition-case err
                      (with-current-buffer (quor-video-mpv-open ,(quor-test-clip "long.mp4"))
                        (let ((deadline (+ (float-time) 10)))
                          (while (and (eq (quor-video-mpv-state) 'loading)
                                      (< (float-time) deadline))
                            (sleep-for 0.05)))
                        (princ (if (eq (quor-video-mpv-state) 'failed)
                                   (concat "failed: " (quor-video-mpv-failure))
                                 "opened")))
                    (user-error (princ (concat "user-error: " (cadr err))))))))))
      (buffer-string))))

(ert-deftest quor-player-el-clear-errors ()
  "What is missing is named, with the way to get it."
  (dolist (case `(("no module support" (setq module-file-suffix nil)
                   "without dynamic module support")
                  ("module not built"
                   (setq quor-video-mpv-module-file "/nonexistent/quor-video-mpv.so")
                   "not built.*: cmake -S \\. -B build && cmake --build build")
                  ("no libmpv"
                   (setq quor-video-mpv-module-file
                         ,(expand-file-name (concat "test/quor-video-mpv-nolib" module-file-suffix)
                                            (file-name-directory quor-test-module)))
                   "libmpv2.*QUOR_VIDEO_MPV_LIBRARY")
                  ;; Sound plays there; a video is refused once it shows it is one.
                  ("no images" (advice-add 'image-type-available-p :override #'ignore)
                   "\\`failed: video needs a graphical frame")
                  ;; An Emacs built without image support lacks them on its own.
                  ,(if (image-type-available-p 'pbm)
                       '("all there" nil "\\`opened\\'")
                     '("this Emacs, without images" nil
                       "\\`failed: video needs a graphical frame"))))
    (pcase-let ((`(,name ,setup ,expected) case))
      (ert-info (name)
        (let ((said (quor-player-el-child-error setup)))
          (ert-info (said)
            (should (string-match-p expected said))))))))

(ert-deftest quor-player-el-version ()
  "The version the package says is the one in its header, with libmpv's."
  (require 'lisp-mnt)
  (let ((header (with-temp-buffer
                  (insert-file-contents (expand-file-name "quor-video-mpv.el" quor-player-el-source))
                  (lm-version))))
    (quor-video-mpv--ensure)
    (should (string-match-p (format "\\`quor-video-mpv %s, libmpv client API 2\\.[0-9]+\\'"
                                    (regexp-quote header))
                            (quor-video-mpv-version)))
    (ert-info ("with a player, what shows its picture")
      (quor-player-el-with-open (buffer "long.mp4")
        (with-current-buffer buffer
          (should (string-match-p "; images in the buffer shows long\\.mp4\\'"
                                  (quor-video-mpv-version))))))))

;; A third output, as a new file would define one: it counts what the
;; core asks of it, and can refuse once a file plays.
(cl-defstruct (quor-player-el-output
               (:include quor-video-mpv-output)
               (:constructor quor-player-el-output-create)
               (:copier nil))
  (calls nil)
  (refuse nil))

(defvar quor-player-el-refuse nil
  "Non-nil makes the next outputs of the test refuse once a file plays.")

(defun quor-player-el-output-make (_frame _asked)
  "A new test output."
  (quor-player-el-output-create :refuse quor-player-el-refuse))

(cl-defmethod quor-video-mpv-output-start ((output quor-player-el-output) _session)
  "Count a start of OUTPUT."
  (push 'start (quor-player-el-output-calls output)))

(cl-defmethod quor-video-mpv-output-show ((output quor-player-el-output) _session _window)
  "Count a show of OUTPUT."
  (push 'show (quor-player-el-output-calls output)))

(cl-defmethod quor-video-mpv-output-name ((_output quor-player-el-output) _session)
  "Name the test output."
  "the test's output")

(cl-defmethod quor-video-mpv-output-check ((output quor-player-el-output) _session when)
  "Refuse once a file plays, if OUTPUT is to."
  (and (eq when 'played) (quor-player-el-output-refuse output) "it refuses"))

(ert-deftest quor-player-el-another-output ()
  "An output is one file and one entry in the list of outputs.
It is chosen by its name, shown, and named; one that gives up after
a file plays hands the picture to the next output, said once."
  (quor-player-el-require-images)
  (let ((quor-video-mpv--outputs
         (cons '(test player-el-test quor-player-el-output-make "the test's pictures")
               quor-video-mpv--outputs))
        (quor-video-mpv-output 'test))
    (let ((buffer (quor-video-mpv-open (quor-test-clip "long.mp4"))))
      (unwind-protect
          (with-current-buffer buffer
            (let ((output (quor-video-mpv--session-output quor-video-mpv--session)))
              (should (quor-player-el-output-p output))
              (should (quor-test-wait
                       (lambda () (memq 'show (quor-player-el-output-calls output)))))
              (should (memq 'start (quor-player-el-output-calls output)))
              (should (string-match-p "; the test's output shows long\\.mp4\\'"
                                      (quor-video-mpv-version)))))
        (kill-buffer buffer)))
    (let ((quor-player-el-refuse t)
          (quor-video-mpv--reported nil)
          (buffers nil))
      (unwind-protect
          (progn
            (dotimes (_ 2)
              (let ((buffer (quor-video-mpv-open (quor-test-clip "long.mp4"))))
                (push buffer buffers)
                (should (quor-test-wait
                         (lambda () (and (eq (quor-video-mpv-state buffer) 'playing)
                                         (quor-player-el-image buffer)))))))
            (should (= 1 (with-current-buffer "*Messages*"
                           (count-matches "^Showing video as images: it refuses$"
                                          (point-min) (point-max))))))
        (mapc #'kill-buffer buffers)))))

(provide 'player-el-test)
;;; player-el-test.el ends here
