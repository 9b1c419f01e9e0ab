;;; fake-test.el --- Exact behaviour against the fake media library  -*- lexical-binding: t; -*-

;;; Commentary:

;; The fake library (test/fake-mpv.cpp) logs every call, queues any events,
;; fails any entry point on demand and fills render targets with a known
;; pattern: pixel (X, Y) is red X, green Y, blue X + Y, modulo 256.

;;; Code:

(require 'quor-test)
(quor-test-load-module)
(unless (and (eq (quor-video-mpv--native-available-p quor-test-fake) t)
             (equal (quor-video-mpv--native-version) quor-test-fake-version))
  (error "The fake library did not load"))

(defvar quor-test--observer (quor-video-mpv--native-create)
  "A player that stays alive to read the fake library's log.")

(defun quor-test--log ()
  "The fake library's call log, a list of lines, then clear it."
  (prog1 (split-string (quor-video-mpv--native-get-property
                        quor-test--observer "fake-log" 'string)
                       "\n" t)
    (quor-test--command "fake-clear-log")))

(defun quor-test--command (&rest args)
  "Run the fake command ARGS through the observer."
  (should (equal (quor-video-mpv--native-command quor-test--observer args) 0)))

(defun quor-test--live ()
  "What the fake library has handed out and not got back."
  (quor-video-mpv--native-get-property quor-test--observer "fake-live" 'string))

(defun quor-test--calls (prefix log)
  "The lines of LOG that start with PREFIX, without it."
  (delq nil (mapcar (lambda (line)
                      (and (string-prefix-p prefix line)
                           (substring line (length prefix))))
                    log)))

(defconst quor-test--default-options
  '("vo=libmpv" "hwdec=auto-copy" "video-timing-offset=0" "idle=yes" "keep-open=yes"
    "osc=no" "osd-level=0" "terminal=no" "config=no" "input-default-bindings=no"
    "input-vo-keyboard=no" "sub-auto=fuzzy" "ytdl=yes"
    "audio-client-name=QUOR Video Player"
    "ao=pipewire,pulse,alsa,oss,sndio,coreaudio,wasapi" "video-rotate=no"))

(defconst quor-test--rotation-reads
  '("mpv_get_property video-out-params/rotate format=4"
    "mpv_get_property video-rotate format=4"
    "mpv_get_property current-tracks/video/demux-rotation format=4")
  "What every render asks first, to learn how to turn the frame.")

(defconst quor-test--teardown-calls
  '("mpv_render_context_set_update_callback null" "mpv_render_context_free"
    "mpv_terminate_destroy"))

(defmacro quor-test--with-fake-player (var options &rest body)
  "Bind VAR to a fake player made with OPTIONS for BODY; destroy it after."
  (declare (indent 2))
  `(let ((,var (quor-video-mpv--native-create ,options)))
     (should (user-ptrp ,var))
     (unwind-protect (progn (quor-test--log) ,@body)
       (quor-video-mpv--native-destroy ,var))))

;;; Players

(ert-deftest quor-fake-library-stays-and-paths-are-checked ()
  (should (eq (quor-video-mpv--native-available-p "libmpv.so.2") t))
  (should-not (quor-test-libmpv-mapped-p))
  (dolist (arg '(42 sym ("a")))
    (should-error (quor-video-mpv--native-available-p arg) :type 'wrong-type-argument))
  (should (equal (quor-video-mpv--native-version) quor-test-fake-version)))

(ert-deftest quor-fake-create-order ()
  (quor-test--log)
  (let ((player (quor-video-mpv--native-create
                 '(("hwdec" . "no") junk ("x-\u00e9" . "\u2713")))))
    (should (equal (quor-test--log)
                   (append '("mpv_create")
                           (mapcar (lambda (o) (concat "mpv_set_option_string " o))
                                   (append quor-test--default-options
                                           '("hwdec=no" "x-\u00e9=\u2713")))
                           '("mpv_initialize" "mpv_render_context_create api=sw"
                             "mpv_render_context_set_update_callback set"))))
    (should (eq (quor-video-mpv--native-destroy player) t))
    (should (equal (quor-test--log) quor-test--teardown-calls))
    (should (eq (quor-video-mpv--native-destroy player) t))
    (should (null (quor-test--log)))))

(ert-deftest quor-fake-collected-players ()
  (quor-test--log)
  (quor-video-mpv--native-create)
  (quor-test--log)
  (garbage-collect)
  (should (equal (quor-test--log) quor-test--teardown-calls))
  (quor-video-mpv--native-destroy (quor-video-mpv--native-create))
  (quor-test--log)
  (garbage-collect)
  (should (null (quor-test--log)))
  (should (equal (quor-test--live) "handles=1 contexts=1 nodes=0 strings=0")))

(ert-deftest quor-fake-create-failures-leave-nothing ()
  (dolist (case '(("mpv_create" "mpv_create")
                  ("mpv_initialize" "mpv_initialize" "mpv_terminate_destroy")
                  ("mpv_render_context_create" "mpv_render_context_create api=sw"
                   "mpv_terminate_destroy")))
    (ert-info ((car case))
      (quor-test--command "fake-fail" (car case))
      (quor-test--log)
      (should-not (quor-video-mpv--native-create))
      (let ((log (cl-remove-if (lambda (l) (string-prefix-p "mpv_set_option_string" l))
                               (quor-test--log))))
        (should (equal (car log) "mpv_create"))
        (should (equal (car (last log)) (car (last case)))))
      (should (equal (quor-test--live) "handles=1 contexts=1 nodes=0 strings=0")))))

(ert-deftest quor-fake-bad-option-tears-down ()
  (quor-test--log)
  (should-error (quor-video-mpv--native-create '(("a" . "b") ("hwdec" . 3)))
                :type 'wrong-type-argument)
  (let ((log (quor-test--log)))
    (should (member "mpv_set_option_string a=b" log))
    (should-not (cl-find-if (lambda (l) (string-prefix-p "mpv_set_option_string hwdec=3" l))
                            log))
    ;; Nothing is made past the handle, which goes at once.
    (should-not (cl-find-if (lambda (l) (string-match-p "initialize\\|render_context" l)) log))
    (should (equal (car (last log)) "mpv_terminate_destroy")))
  (should (equal (quor-test--live) "handles=1 contexts=1 nodes=0 strings=0")))

;;; Commands and properties

(ert-deftest quor-fake-commands ()
  (quor-test--with-fake-player player nil
    (let ((words (cons "echo" (mapcar #'number-to-string (number-sequence 1 63)))))
      (should (equal (quor-video-mpv--native-command player words) 0))
      (should (equal (quor-test--log)
                     (list (concat "mpv_command " (mapconcat #'identity words " "))))))
    (should (equal (quor-video-mpv--native-command player '("fake-refuse"))
                   '(-12 . "fake: command failed")))
    (quor-test--log)
    (should-error (quor-video-mpv--native-command player '("a" "b" 3 "d"))
                  :type 'wrong-type-argument)
    (should (null (quor-test--log)))))

(ert-deftest quor-fake-property-writes ()
  (quor-test--with-fake-player player nil
    (dolist (case '((nil "format=3 no") (t "format=3 yes") (2 "format=4 2")
                    (-9223372036854775808 "format=4 -9223372036854775808")
                    (0.5 "format=5 0.5")))
      (ert-info ((format "%S" case))
        (should (eq (quor-video-mpv--native-set-property player "p" (car case)) t))
        (should (equal (quor-test--log) (list (concat "mpv_set_property p " (cadr case)))))))
    (should (eq (quor-video-mpv--native-set-property player "p" "yes") t))
    (should (equal (quor-test--log) '("mpv_set_property_string p yes")))
    (should (equal (quor-video-mpv--native-set-property player "ro-p" 1)
                   '(-10 . "fake: property unavailable")))
    (should (equal (quor-video-mpv--native-set-property player "ro-p" "text")
                   '(-10 . "fake: property unavailable")))
    (quor-test--log)
    (should-error (quor-video-mpv--native-set-property player "p" 'sym)
                  :type 'wrong-type-argument)
    (should (null (quor-test--log)))))

(ert-deftest quor-fake-property-reads ()
  (quor-test--with-fake-player player nil
    (quor-video-mpv--native-set-property player "n" 7)
    (dolist (case '((string "7") (int 7) (float 7.0) (node 7) (nil 7) (bool nil)))
      (ert-info ((format "%S" case))
        (should (equal (quor-video-mpv--native-get-property player "n" (car case))
                       (cadr case)))))
    (quor-video-mpv--native-set-property player "f" t)
    (should (eq (quor-video-mpv--native-get-property player "f" 'bool) t))
    (should (equal (quor-test--live) "handles=2 contexts=2 nodes=0 strings=0"))))

;; A read given (TYPE . SECONDS) waits that long at most: a busy libmpv
;; answers it `busy', and the next ones at once, until its answer comes.
(ert-deftest quor-fake-patient-reads ()
  (quor-test--with-fake-player player nil
    (quor-video-mpv--native-set-property player "n" 7)
    (dolist (case '((string "7") (int 7) (float 7.0) (node 7) (bool nil) (float nil "none")))
      (ert-info ((format "%S" case))
        (should (equal (quor-video-mpv--native-get-property
                        player (or (nth 2 case) "n") (cons (car case) 0.5))
                       (cadr case)))))
    (quor-video-mpv--native-set-property player "f" t)
    (should (eq (quor-video-mpv--native-get-property player "f" '(bool . 1)) t))
    (should (equal (quor-video-mpv--native-get-property player "fake-node-map" '(node . 1))
                   '(("a" . 1) ("b" . 2))))
    ;; Held back: the events libmpv queued meanwhile still come, in order.
    (quor-test--command-on player "fake-hold-replies" "on")
    (quor-test--command-on player "fake-queue" "6" "1")
    (quor-test--command-on player "fake-queue-end-file" "4" "-13")
    (dolist (patience '(0.2 0 5))
      (let ((start (float-time)))
        (should (eq (quor-video-mpv--native-get-property player "n" (cons 'int patience)) 'busy))
        (should (< (- (float-time) start) (+ (min patience 0.2) 1.0)))))
    (quor-test--command-on player "fake-queue" "8" "1")
    (should (equal (quor-video-mpv--native-poll-events player)
                   '((:event start-file) (:event end-file :reason error :error "fake: loading failed")
                     (:event file-loaded))))
    (quor-test--command-on player "fake-hold-replies" "off")
    (should (equal (quor-video-mpv--native-get-property player "n" '(int . 1)) 7))
    (should-not (quor-video-mpv--native-poll-events player))
    ;; Every answer went back to the library.
    (should (equal (quor-test--live) "handles=2 contexts=2 nodes=0 strings=0"))))

;; A read that finds an earlier one unanswered takes events off the queue
;; while it looks for that answer; once the kept events fill their ring
;; it must stop taking, not take one it cannot keep.
(ert-deftest quor-fake-patient-read-loses-no-event ()
  (quor-test--with-fake-player player nil
    (quor-test--command-on player "fake-hold-replies" "on")
    (should (eq (quor-video-mpv--native-get-property player "n" '(int . 0)) 'busy))
    ;; As many as the ring holds, then two that must follow them.
    (quor-test--command-on player "fake-queue" "6" "256")
    (quor-test--command-on player "fake-queue" "8" "1")
    (quor-test--command-on player "fake-queue" "20" "1")
    (should (eq (quor-video-mpv--native-get-property player "n" '(int . 0)) 'busy))
    (should (equal (quor-video-mpv--native-poll-events player)
                   (append (make-list 256 '(:event start-file))
                           '((:event file-loaded) (:event seek)))))
    (quor-test--command-on player "fake-hold-replies" "off")
    (should (equal (quor-video-mpv--native-get-property player "n" '(int . 1)) nil))
    (should-not (quor-video-mpv--native-poll-events player))))

(ert-deftest quor-fake-node-conversion ()
  (quor-test--with-fake-player player nil
    (dolist (case `(("fake-node-none" nil)
                    ("fake-node-string" "plain")
                    ("fake-node-utf8" "h\u00e9llo \u2713 \u65e5\u672c")
                    ("fake-node-osd" "osd text")
                    ("fake-node-string-null" nil)
                    ("fake-node-flag0" nil)
                    ("fake-node-flag1" t)
                    ("fake-node-int" -9223372036854775808)
                    ("fake-node-double" -2.5)
                    ("fake-node-node" nil)
                    ("fake-node-format-10" nil)
                    ("fake-node-format-negative" nil)
                    ("fake-node-empty-array" nil)
                    ("fake-node-empty-map" nil)
                    ("fake-node-null-list" nil)
                    ("fake-node-map" (("a" . 1) ("b" . 2)))
                    ("fake-node-nested" (("list" 1 "two" nil) ("t\u00eftle" . "\u20ac")
                                         ("on" . t)))
                    ("fake-node-bytes" "\0\1\377")
                    ("fake-node-bytes0" "")
                    ("fake-node-bytes-null" nil)))
      (ert-info ((car case))
        (let ((value (quor-video-mpv--native-get-property player (car case))))
          (should (equal value (cadr case)))
          (when (member (car case) '("fake-node-bytes" "fake-node-bytes0"))
            (should-not (multibyte-string-p value)))
          (when (equal (car case) "fake-node-utf8")
            (should (multibyte-string-p value))))))
    ;; Every tree went back to the library.
    (should (equal (quor-test--live) "handles=2 contexts=2 nodes=0 strings=0"))))

;;; Events

(defconst quor-test--kept-events
  '((1 . shutdown) (6 . start-file) (8 . file-loaded) (17 . video-reconfig)
    (20 . seek) (21 . playback-restart)))

(ert-deftest quor-fake-events-kept-and-dropped ()
  (quor-test--with-fake-player player nil
    (should-not (quor-video-mpv--native-poll-events player))
    (dolist (id '(2 3 4 5 9 10 11 12 13 14 15 16 18 19 22 99 -1))
      (quor-test--command-on player "fake-queue" (number-to-string id) "1"))
    (dolist (event quor-test--kept-events)
      (quor-test--command-on player "fake-queue" (number-to-string (car event)) "1"))
    (should (equal (quor-video-mpv--native-poll-events player)
                   (mapcar (lambda (e) (list :event (cdr e))) quor-test--kept-events)))
    (should-not (quor-video-mpv--native-poll-events player))))

(defun quor-test--command-on (player &rest args)
  "Run the command ARGS on PLAYER, which must succeed."
  (should (equal (quor-video-mpv--native-command player args) 0)))

(ert-deftest quor-fake-events-budget ()
  (quor-test--with-fake-player player nil
    (dotimes (i 200)
      (let ((event (nth (% i (length quor-test--kept-events)) quor-test--kept-events)))
        (quor-test--command-on player "fake-queue" (number-to-string (car event)) "1")))
    (let ((expected (mapcar (lambda (i)
                              (list :event (cdr (nth (% i (length quor-test--kept-events))
                                                     quor-test--kept-events))))
                            (number-sequence 0 199))))
      (should (equal (quor-video-mpv--native-poll-events player) (seq-take expected 128)))
      (should (equal (quor-video-mpv--native-poll-events player) (seq-drop expected 128)))
      (should-not (quor-video-mpv--native-poll-events player)))
    ;; Dropped events count against the budget too.
    (quor-test--command-on player "fake-queue" "2" "128")
    (quor-test--command-on player "fake-queue" "8" "1")
    (should-not (quor-video-mpv--native-poll-events player))
    (should (equal (quor-video-mpv--native-poll-events player) '((:event file-loaded))))))

(ert-deftest quor-fake-end-file-items ()
  (quor-test--with-fake-player player nil
    (dolist (case '((("0" "0") eof nil)
                    (("0" "-13") eof nil)
                    (("1" "0") other nil)
                    (("2" "0") stop nil)
                    (("3" "0") quit nil)
                    (("4" "-13") error "fake: loading failed")
                    (("4" "-17") error "fake: unrecognized file format")
                    (("4" "0") error nil)
                    (("4" "3") error nil)
                    (("5" "0") redirect nil)
                    (("6" "0") other nil)
                    (("-1" "-13") other nil)
                    (nodata other nil)))
      (ert-info ((format "%S" case))
        (if (eq (car case) 'nodata)
            (quor-test--command-on player "fake-queue-end-file-nodata")
          (apply #'quor-test--command-on player "fake-queue-end-file" (car case)))
        (should (equal (quor-video-mpv--native-poll-events player)
                       `((:event end-file :reason ,(nth 1 case) :error ,(nth 2 case)))))))))

;;; Frames

(defun quor-test--pattern (width height gray)
  "The bytes the fake's pattern packs to at WIDTH x HEIGHT, GRAY or RGB."
  (let ((bytes nil))
    (dotimes (y height)
      (dotimes (x width)
        (let ((r (% x 256)) (g (% y 256)) (b (% (+ x y) 256)))
          (if gray
              (push (ash (+ (* 77 r) (* 150 g) (* 29 b)) -8) bytes)
            (setq bytes (nconc (list b g r) bytes))))))
    (apply #'unibyte-string (nreverse bytes))))

(ert-deftest quor-fake-frame-readiness ()
  (quor-test--with-fake-player player nil
    (should-not (quor-video-mpv--native-frame-ready-p player))
    (should (null (quor-test--log)))
    (quor-test--command-on player "fake-update" "3")
    (quor-test--log)
    (should (eq (quor-video-mpv--native-frame-ready-p player) t))
    (should (equal (quor-test--log) '("mpv_render_context_update")))
    (should-not (quor-video-mpv--native-frame-ready-p player))
    (should (null (quor-test--log)))))

(ert-deftest quor-fake-render-parameters-and-strides ()
  (quor-test--with-fake-player player nil
    (dolist (case '((100 100 448) (16 16 64) (1 1 64) (17 3 128) (2048 1 8192)))
      (ert-info ((format "%S" case))
        (should (quor-video-mpv--native-render-raw player (nth 0 case) (nth 1 case) 'rgb))
        (let ((log (quor-test--log)))
          (should (equal (seq-take log 3) quor-test--rotation-reads))
          (setq log (nthcdr 3 log))
          (should (= (length log) 2))
          (should (string-match
                   (format "\\`mpv_render_context_render %dx%d stride=%d ptr=0x[0-9a-f]+ format=rgb0 params=17,18,19,20,12\\'"
                           (nth 0 case) (nth 1 case) (nth 2 case))
                   (car log)))
          (should (equal (cadr log) "mpv_render_context_report_swap")))))))

(defun quor-test--render-pointer (player width height)
  "Render at WIDTH x HEIGHT; return the target address the fake saw."
  (quor-test--log)
  (should (quor-video-mpv--native-render-ppm player width height))
  (let ((line (car (quor-test--calls "mpv_render_context_render" (quor-test--log)))))
    (string-match "ptr=\\(0x[0-9a-f]+\\)" line)
    (match-string 1 line)))

(ert-deftest quor-fake-pixel-buffer-grows-only ()
  (quor-test--with-fake-player player nil
    (let ((first (quor-test--render-pointer player 640 360)))
      (should (equal (quor-test--render-pointer player 320 180) first))
      (should (equal (quor-test--render-pointer player 640 360) first))
      (let ((bigger (quor-test--render-pointer player 1280 720)))
        (should-not (equal bigger first))
        (should (equal (quor-test--render-pointer player 16 16) bigger))))))

(ert-deftest quor-fake-encoded-bytes ()
  (quor-test--with-fake-player player nil
    (dolist (size '((2 1) (5 3) (17 2) (300 2)))
      (ert-info ((format "%S" size))
        (let* ((w (car size)) (h (cadr size))
               (rgb (quor-test--pattern w h nil))
               (gray (quor-test--pattern w h t))
               (ppm (quor-video-mpv--native-render-ppm player w h))
               (tiff (quor-video-mpv--native-render-tiff player w h)))
          (should (equal (quor-video-mpv--native-render-raw player w h 'rgb) rgb))
          (should (equal (quor-video-mpv--native-render-raw player w h 'gray) gray))
          (should (equal (quor-video-mpv--native-render-raw player w h nil) rgb))
          (should (equal ppm (concat (format "P6\n%d %d\n255\n" w h) rgb)))
          (should-not (multibyte-string-p ppm))
          (should (= (length tiff) (+ 128 (* w h 3))))
          (should (equal (substring tiff 128) rgb))
          (should (equal (substring tiff 0 4) "II*\0")))))))

(ert-deftest quor-fake-render-failure-is-nil ()
  (quor-test--with-fake-player player nil
    (quor-test--command "fake-fail" "mpv_render_context_render")
    (should-not (quor-video-mpv--native-render-ppm player 4 4))
    (should (quor-video-mpv--native-render-ppm player 4 4))))

(ert-deftest quor-fake-size-limits ()
  (quor-test--with-fake-player player nil
    (dolist (case '((ppm 8192 1 t) (ppm 1 8192 t) (ppm 1 1 t) (tiff 8192 1 t)
                    (ppm 8193 1 nil) (ppm 1 8193 nil) (tiff 0 1 nil) (tiff 1 -1 nil)
                    (ppm 4294967298 2 nil) (ppm 2 4294967298 nil) (tiff 4294967297 1 nil)
                    (raw 2048 10 t) (raw 2049 10 nil) (raw 10 2049 nil) (raw 0 0 nil)
                    (raw -4294967294 2 nil)))
      (ert-info ((format "%S" case))
        (pcase-let ((`(,kind ,w ,h ,ok) case))
          (quor-test--log)
          (let ((image (pcase kind
                         ('ppm (quor-video-mpv--native-render-ppm player w h))
                         ('tiff (quor-video-mpv--native-render-tiff player w h))
                         ('raw (quor-video-mpv--native-render-raw player w h 'gray)))))
            (should (eq (and image t) ok))
            ;; Refused sizes never reach the renderer.
            (should (eq (and (quor-test--log) t) ok))))))
    (dolist (bad '(1.0 "2" nil))
      (should-error (quor-video-mpv--native-render-ppm player bad 2)
                    :type 'wrong-type-argument))
    (should (null (quor-test--log)))))

(ert-deftest quor-fake-update-thread-race ()
  ;; The callback fires from the fake's thread as fast as it can while the
  ;; player is used and destroyed.
  (dotimes (_ 20)
    (let ((player (quor-video-mpv--native-create)))
      (quor-test--command-on player "fake-update-thread" "start")
      (dotimes (_ 50)
        (when (quor-video-mpv--native-frame-ready-p player)
          (should (quor-video-mpv--native-render-raw player 8 8 'gray))))
      (should (eq (quor-video-mpv--native-destroy player) t))))
  (quor-test--log)
  (should (equal (quor-test--live) "handles=1 contexts=1 nodes=0 strings=0")))

;;; Text that is not UTF-8, and text with NUL

(defun quor-test--bytes (string)
  "The bytes STRING stands for: raw bytes as they are, characters in UTF-8."
  (encode-coding-string string 'utf-8-unix t))

(ert-deftest quor-fake-text-that-is-not-utf-8 ()
  "Text from the library keeps every byte and goes back to it unchanged."
  (quor-test--with-fake-player player nil
    (should (equal (mapcar (lambda (pair)
                             (cons (quor-test--bytes (car pair)) (quor-test--bytes (cdr pair))))
                           (quor-video-mpv--native-get-property player "fake-node-not-utf8"))
                   '(("k\377\351" . "v\355\240\200 \300\257 \351t\351"))))
    (dolist (bytes '("caf\351.mp4" "\377\376" "\355\240\200" "ok \303\251" "plain"))
      (ert-info ((format "%S" bytes))
        (should (eq t (quor-video-mpv--native-set-property player "x" bytes)))
        (let ((text (quor-video-mpv--native-get-property player "x" 'string)))
          (should (equal (quor-test--bytes text) bytes))
          (should (equal (quor-video-mpv--native-get-property player "x") text))
          (when (equal bytes "ok \303\251")
            (should (equal text "ok \u00e9")))
          ;; Passed back as it came, it reaches the library byte for byte.
          (quor-test--log)
          (should (eq t (quor-video-mpv--native-set-property player "y" text)))
          (should (equal 0 (quor-video-mpv--native-command player (list "echo" text))))
          (should (equal (mapcar #'quor-test--bytes (quor-test--log))
                         (list (concat "mpv_set_property_string y " bytes)
                               (concat "mpv_command echo " bytes)))))))))

(ert-deftest quor-fake-text-with-nul-is-refused ()
  "A name, value or argument holding NUL is refused; the library sees none of it."
  (quor-test--with-fake-player player nil
    (dolist (case `((set-property ("title" "abc\0def") nil)
                     (set-property ("pause\0junk" t) nil)
                     (get-property ("pause\0junk") nil)
                     (get-property ("pause\0junk" string) nil)
                     (get-property ("pause\0junk" int) nil)
                     (command (("loadfile" "short.mp4\0.txt")) (-4 . "command args must be strings"))
                     (command (("set\0x" "pause" "yes")) (-4 . "command args must be strings"))
                     (create ((("title" . "a\0b"))) nil)
                     (create ((("hwdec" . "no") ("ti\0tle" . "b"))) nil)))
      (pcase-let ((`(,function ,args ,answer) case))
        (ert-info ((format "%S" case))
          (quor-test--log)
          (should (equal (if (eq function 'create)
                             (apply #'quor-video-mpv--native-create args)
                           (apply (intern (format "quor-video-mpv--native-%s" function))
                                  player args))
                         answer))
          (should-not (cl-find-if (lambda (line) (string-match-p "title\\|junk\\|mpv_command\\|mpv_[gs]et_property" line))
                                  (quor-test--log)))))))
  (should (equal (quor-test--live) "handles=1 contexts=1 nodes=0 strings=0")))

;;; Signals

(defun quor-test--fake-emacs (body)
  "Run BODY in a batch Emacs with `player', a player of the fake library.
Its output goes to the current buffer; return its exit status, 124
when it had to be killed after 20 seconds."
  (call-process
   "timeout" nil t nil "-k" "2" "20"
   (expand-file-name invocation-name invocation-directory)
   "-Q" "--batch" "--eval"
   (format "%S" `(progn
                   (module-load ,quor-test-module)
                   (quor-video-mpv--native-available-p ,quor-test-fake)
                   (let ((player (quor-video-mpv--native-create)))
                     ,@body)))))

(ert-deftest quor-fake-signal-inside-a-call ()
  "Emacs ended by a signal inside a library call exits, not entering it again.
Emacs runs `kill-emacs-hook' from the signal's handler: the module then
answers each call as for a player it cannot use, and the process ends."
  (let ((answers (make-temp-file "quor-answers")))
    (unwind-protect
        (with-temp-buffer
          (let ((status
                 (quor-test--fake-emacs
                  `((add-hook 'kill-emacs-hook
                              (lambda ()
                                (with-temp-file ,answers
                                  (prin1 (list
                                          (quor-video-mpv--native-get-property player "x")
                                          (quor-video-mpv--native-command player '("stop"))
                                          (quor-video-mpv--native-set-property player "x" t)
                                          (quor-video-mpv--native-poll-events player)
                                          (quor-video-mpv--native-frame-ready-p player)
                                          (quor-video-mpv--native-render-ppm player 2 2)
                                          (quor-video-mpv--native-destroy player)
                                          (quor-video-mpv--native-create))
                                         (current-buffer)))))
                    (quor-video-mpv--native-command player '("fake-raise" "15"))))))
            (ert-info ((buffer-string))
              (should (eq status 15))
              (should (equal (with-temp-buffer
                               (insert-file-contents answers)
                               (read (current-buffer)))
                             '(nil (-3 . "uninitialized") nil nil nil nil t nil))))))
      (delete-file answers))))

;;; Exit

(ert-deftest quor-fake-exit-with-a-live-player ()
  "Emacs exiting while a player lives ends without the libraries' teardown.
The libraries' destructors would run beside libmpv's threads, and one
that waits for a lock such a thread holds never returns.  With every
player destroyed, the exit is the ordinary one."
  (dolist (case '((live nil) (destroyed "ran")))
    (pcase-let ((`(,how ,teardown) case))
      (let ((mark (make-temp-name (expand-file-name "quor-mark" temporary-file-directory))))
        (unwind-protect
            (with-temp-buffer
              (let* ((process-environment (cons (concat "QUOR_FAKE_UNLOAD_MARK=" mark)
                                                process-environment))
                     (status
                      (quor-test--fake-emacs
                       `((quor-video-mpv--native-command player '("fake-busy"))
                         ,@(when (eq how 'destroyed)
                             '((quor-video-mpv--native-destroy player)))
                         (kill-emacs 7)))))
                (ert-info ((format "%s: %s" how (buffer-string)))
                  (should (eq status 7))
                  (should (equal (and (file-exists-p mark)
                                      (with-temp-buffer
                                        (insert-file-contents mark)
                                        (buffer-string)))
                                 teardown)))))
          (when (file-exists-p mark) (delete-file mark)))))))

;;; fake-test.el ends here
