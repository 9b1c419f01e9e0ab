;;; frames-test.el --- Events, frames and encoders with real libmpv  -*- lexical-binding: t; -*-

;;; Code:

(require 'quor-test)
(quor-test-load-module)

(defun quor-test--event-names (items)
  "The :event of each of ITEMS."
  (mapcar (lambda (item) (plist-get item :event)) items))

(defun quor-test--subsequence-p (wanted names)
  "Non-nil when the symbols WANTED occur in NAMES in this order."
  (while (and wanted names)
    (when (eq (car wanted) (car names)) (pop wanted))
    (pop names))
  (null wanted))

(defun quor-test--run (program &rest args)
  "Run PROGRAM with ARGS; return its output, failing when it fails."
  (with-temp-buffer
    (let ((status (apply #'call-process program nil t nil args)))
      (unless (eq status 0)
        (ert-fail (list program args status (buffer-string))))
      (buffer-string))))

(defun quor-test--mean-colour (file)
  "The mean red, green and blue of the image FILE, 0 to 255, per ImageMagick."
  (mapcar #'string-to-number
          (split-string (quor-test--run "convert" file "-format"
                                        "%[fx:255*mean.r] %[fx:255*mean.g] %[fx:255*mean.b]"
                                        "info:"))))

(defun quor-test--near (expected actual tolerance)
  "Non-nil when each of ACTUAL is within TOLERANCE of EXPECTED."
  (cl-every (lambda (e a) (<= (abs (- e a)) tolerance)) expected actual))

;;; Events

(ert-deftest quor-frames-events-of-a-load ()
  (quor-test-with-player (player '(("ao" . "null")))
    (quor-video-mpv--native-command player (list "loadfile" (quor-test-clip "short.mp4")))
    (let ((names (quor-test--event-names
                  (quor-test-collect-events player 'playback-restart))))
      (should (quor-test--subsequence-p
               '(start-file file-loaded video-reconfig playback-restart) names))
      (should-not (memq 'end-file names)))
    ;; keep-open holds the last frame: no end-file at the end.
    (sleep-for 1.0)
    (should-not (memq 'end-file (quor-test--event-names
                                 (quor-video-mpv--native-poll-events player))))
    (should (eq (quor-video-mpv--native-get-property player "eof-reached" 'bool) t))
    (quor-video-mpv--native-command player '("stop"))
    (should (member '(:event end-file :reason stop :error nil)
                    (quor-test-collect-events player 'end-file)))))

(ert-deftest quor-frames-end-of-file-without-keep-open ()
  (quor-test-with-player (player '(("ao" . "null") ("keep-open" . "no")))
    (quor-video-mpv--native-command player (list "loadfile" (quor-test-clip "short.mp4")))
    (should (member '(:event end-file :reason eof :error nil)
                    (quor-test-collect-events player 'end-file)))))

(ert-deftest quor-frames-missing-file-ends-with-an-error ()
  (quor-test-with-player (player '(("ao" . "null")))
    (quor-video-mpv--native-command player '("loadfile" "/nonexistent/clip.mp4"))
    (let ((end (cl-find 'end-file (quor-test-collect-events player 'end-file)
                        :key (lambda (item) (plist-get item :event)))))
      (should (eq (plist-get end :reason) 'error))
      (should (stringp (plist-get end :error)))
      (should (> (length (plist-get end :error)) 0)))))

;;; Frames

(ert-deftest quor-frames-ready-once-per-update ()
  (quor-test-with-player (player '(("ao" . "null") ("pause" . "yes")))
    (should-not (quor-video-mpv--native-frame-ready-p player))
    (quor-video-mpv--native-command player (list "loadfile" (quor-test-clip "green.mp4")))
    (quor-test-wait-frame player)
    ;; Paused on its first frame: nothing new comes.
    (sleep-for 0.3)
    (quor-video-mpv--native-frame-ready-p player)
    (should-not (quor-video-mpv--native-frame-ready-p player))
    (quor-video-mpv--native-command player '("frame-step"))
    (quor-test-wait-frame player)
    (should-not (quor-video-mpv--native-frame-ready-p player))))

(ert-deftest quor-frames-images-read-back-by-independent-readers ()
  (quor-test-require-programs "identify" "convert" "tiffinfo")
  (let ((dir (make-temp-file "quor-frames" t)))
    (unwind-protect
        (dolist (case '(("green.mp4" (0 255 0) 149) ("blue.mp4" (0 0 255) 28)))
          (ert-info ((car case))
            (quor-test-with-clip (player (car case))
              (let ((ppm (quor-video-mpv--native-render-ppm player 64 36))
                    (tiff (quor-video-mpv--native-render-tiff player 64 36))
                    (rgb (quor-video-mpv--native-render-raw player 64 36 'rgb))
                    (gray (quor-video-mpv--native-render-raw player 64 36 'gray))
                    (ppm-file (expand-file-name "f.ppm" dir))
                    (tiff-file (expand-file-name "f.tif" dir)))
                (should (= (length ppm) (+ (length "P6\n64 36\n255\n") (* 64 36 3))))
                (should (= (length tiff) (+ 128 (* 64 36 3))))
                (should (= (length rgb) (* 64 36 3)))
                (should (= (length gray) (* 64 36)))
                (should (equal (substring ppm 13) rgb))
                (should (equal (substring tiff 128) rgb))
                (quor-test-write-bytes ppm ppm-file)
                (quor-test-write-bytes tiff tiff-file)
                (should (equal (quor-test--run "identify" "-format" "%m %w %h" ppm-file)
                               "PPM 64 36"))
                (should (equal (quor-test--run "identify" "-format" "%m %w %h" tiff-file)
                               "TIFF 64 36"))
                (let ((info (quor-test--run "tiffinfo" tiff-file)))
                  (should (string-match-p "Image Width: 64 Image Length: 36" info))
                  (should (string-match-p "Samples/Pixel: 3" info)))
                (dolist (file (list ppm-file tiff-file))
                  (should (quor-test--near (nth 1 case) (quor-test--mean-colour file) 6)))
                (should (cl-every (lambda (g) (<= (abs (- g (nth 2 case))) 4)) gray))))))
      (delete-directory dir t))))

(ert-deftest quor-frames-colour-bars-differ-left-to-right ()
  (quor-test-with-clip (player "bars.mp4")
    (let* ((w 320) (h 180)
           (rgb (quor-video-mpv--native-render-raw player w h 'rgb))
           (pixel (lambda (x y) (let ((i (* 3 (+ x (* y w)))))
                                  (list (aref rgb i) (aref rgb (1+ i)) (aref rgb (+ i 2)))))))
      ;; SMPTE bars begin with gray and end, on the upper rows, with blue.
      (should (quor-test--near '(191 191 191) (funcall pixel 10 20) 20))
      (should (quor-test--near '(0 0 191) (funcall pixel 310 20) 20)))))

;;; Rotated video

(defun quor-test--layout (rgb width height)
  "Where the picture in RGB, WIDTH x HEIGHT bytes of RGB, shows its red quarter.
Return (SHAPE CORNER): SHAPE is `portrait' or `landscape' by the box of
pixels that are not black, CORNER which quarter of that box is red."
  (let ((left width) (top height) (right -1) (bottom -1))
    (dotimes (y height)
      (dotimes (x width)
        (let ((i (* 3 (+ x (* y width)))))
          (when (> (max (aref rgb i) (aref rgb (1+ i)) (aref rgb (+ i 2))) 64)
            (setq left (min left x) right (max right x)
                  top (min top y) bottom (max bottom y))))))
    (let* ((w (- right left -1)) (h (- bottom top -1))
           (red (cl-remove-if-not
                 (lambda (corner)
                   (let* ((x (+ left (/ w 4) (if (memq corner '(top-right bottom-right)) (/ w 2) 0)))
                          (y (+ top (/ h 4) (if (memq corner '(bottom-left bottom-right)) (/ h 2) 0)))
                          (i (* 3 (+ x (* y width)))))
                     (and (> (aref rgb i) 160) (< (aref rgb (+ i 2)) 96))))
                 '(top-left top-right bottom-left bottom-right))))
      (list (if (> h w) 'portrait 'landscape) red))))

(defun quor-test--ffmpeg-frame (clip)
  "The first frame of CLIP as FFmpeg shows it, turned as the file says.
Return (WIDTH HEIGHT RGB)."
  (with-temp-buffer
    (set-buffer-multibyte nil)
    (let ((coding-system-for-read 'binary))
      (should (eq 0 (call-process "ffmpeg" nil '(t nil) nil "-nostdin" "-loglevel" "error"
                                  "-i" clip "-frames:v" "1" "-f" "image2pipe"
                                  "-c:v" "ppm" "-"))))
    (goto-char (point-min))
    (should (looking-at "P6\n\\([0-9]+\\) \\([0-9]+\\)\n255\n"))
    (list (string-to-number (match-string 1)) (string-to-number (match-string 2))
          (buffer-substring (match-end 0) (point-max)))))

(ert-deftest quor-frames-rotated-video-comes-out-upright ()
  "Video stored turned comes out turned as the file says, at any size."
  (let ((dir (make-temp-file "quor-rotated" t))
        corners)
    (unwind-protect
        (dolist (degrees '(0 90 180 270))
          (let* ((clip (format "corner-%d.mp4" degrees))
                 (reference (quor-test--ffmpeg-frame (quor-test-clip clip)))
                 (w (nth 0 reference)) (h (nth 1 reference))
                 (want (quor-test--layout (nth 2 reference) w h)))
            (push (cadr want) corners)
            (quor-test-with-clip (player clip '(("pause" . "yes")))
              (dolist (size `((,w ,h) (,(* 2 w) ,(* 2 h)) (320 180) (200 200) (181 97)))
                (ert-info ((format "%s at %S" clip size))
                  (pcase-let ((`(,width ,height) size))
                    (should (equal (quor-test--layout
                                    (quor-video-mpv--native-render-raw player width height 'rgb)
                                    width height)
                                   want))
                    (should (= (length (quor-video-mpv--native-render-raw player width height 'gray))
                               (* width height))))))
              (ert-info ((format "%s read back" clip))
                (let ((ppm (expand-file-name "f.ppm" dir))
                      (tiff (expand-file-name "f.tif" dir)))
                  (quor-test-write-bytes (quor-video-mpv--native-render-ppm player w h) ppm)
                  (quor-test-write-bytes (quor-video-mpv--native-render-tiff player w h) tiff)
                  (dolist (file (list ppm tiff))
                    (should (equal (quor-test--run "identify" "-format" "%w %h" file)
                                   (format "%d %d" w h)))
                    ;; The centre of the red quarter, as ImageMagick reads it.
                    (let ((x (if (memq (car (cadr want)) '(top-right bottom-right)) (* 3 (/ w 4)) (/ w 4)))
                          (y (if (memq (car (cadr want)) '(bottom-left bottom-right)) (* 3 (/ h 4)) (/ h 4))))
                      (should (quor-test--near
                               '(255 0 0)
                               (mapcar #'string-to-number
                                       (split-string
                                        (quor-test--run "convert" file "-format"
                                                        (format "%%[fx:255*p{%d,%d}.r] %%[fx:255*p{%d,%d}.g] %%[fx:255*p{%d,%d}.b]"
                                                                x y x y x y)
                                                        "info:")))
                               40)))))))))
      (delete-directory dir t))
    ;; Each rotation puts the red quarter in a corner of its own.
    (should (= (length (delete-dups (copy-sequence corners))) 4))))

(ert-deftest quor-frames-rotation-asked-of-libmpv ()
  "A caller's own video-rotate is libmpv's to apply, and never a quarter turn."
  (dolist (case '(("corner-0.mp4" "180" (landscape (bottom-right)))
                  ("corner-90.mp4" "90" (landscape (top-left)))
                  ("corner-0.mp4" "90" nil)
                  ("corner-90.mp4" "0" nil)))
    (pcase-let ((`(,clip ,degrees ,want) case))
      (ert-info ((format "%s with video-rotate %s" clip degrees))
        (quor-test-with-clip (player clip '(("pause" . "yes")))
          (should (eq t (quor-video-mpv--native-set-property player "video-rotate" degrees)))
          (if want
              (should (quor-test-wait
                       (lambda ()
                         (let ((rgb (quor-video-mpv--native-render-raw player 160 90 'rgb)))
                           (and rgb (equal (quor-test--layout rgb 160 90) want))))
                       5))
            (dolist (render (list (lambda () (quor-video-mpv--native-render-ppm player 160 90))
                                  (lambda () (quor-video-mpv--native-render-tiff player 160 90))
                                  (lambda () (quor-video-mpv--native-render-raw player 160 90 'rgb))))
              (should-not (funcall render))
              (sleep-for 0.2)
              (should-not (funcall render)))))))))

(ert-deftest quor-frames-size-limits ()
  (quor-test-with-clip (player "green.mp4")
    (dolist (case '((ppm 1 1 14) (ppm 8192 1 24590) (ppm 1 8192 24590)
                    (tiff 1 1 131) (tiff 8192 1 24704) (tiff 1 8192 24704)
                    (raw 2048 2048 12582912) (gray 2048 2048 4194304)
                    (raw 2048 10 61440) (gray 2048 10 20480)))
      (ert-info ((format "%S" case))
        (pcase-let ((`(,kind ,w ,h ,size) case))
          (should (= (length (pcase kind
                               ('ppm (quor-video-mpv--native-render-ppm player w h))
                               ('tiff (quor-video-mpv--native-render-tiff player w h))
                               ('raw (quor-video-mpv--native-render-raw player w h 'rgb))
                               ('gray (quor-video-mpv--native-render-raw player w h 'gray))))
                     size)))))
    (dolist (size '((0 1) (1 0) (-1 5) (8193 1) (1 8193) (4294967298 2) (2 4294967298)))
      (ert-info ((format "%S" size))
        (should-not (apply #'quor-video-mpv--native-render-ppm player size))
        (should-not (apply #'quor-video-mpv--native-render-tiff player size))))
    (dolist (size '((2049 10) (10 2049) (0 0) (4294967298 2)))
      (ert-info ((format "raw %S" size))
        (should-not (quor-video-mpv--native-render-raw player (car size) (cadr size) 'gray))))
    (dolist (bad '(2.0 "2" nil))
      (should-error (quor-video-mpv--native-render-ppm player bad 2)
                    :type 'wrong-type-argument))))

(ert-deftest quor-frames-canvas-and-destroyed-encoders-answer-nil ()
  (let ((player (quor-video-mpv--native-create '(("ao" . "null")))))
    (dolist (args `((,player 1 1 1) (nil nil nil nil) ("x" 1.0 [a] (b . c))))
      (should-not (apply #'quor-video-mpv--native-render-canvas args)))
    (quor-video-mpv--native-destroy player)
    (should-not (quor-video-mpv--native-render-canvas player 16 16 nil))
    (should-not (quor-video-mpv--native-render-ppm player 16 16))
    (should-not (quor-video-mpv--native-render-tiff player 16 16))
    (should-not (quor-video-mpv--native-render-raw player 16 16 'rgb))))

;;; frames-test.el ends here
