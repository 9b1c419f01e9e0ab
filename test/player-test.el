;;; player-test.el --- Players, commands and properties with real libmpv  -*- lexical-binding: t; -*-

;;; Code:

(require 'quor-test)
(quor-test-load-module)

(defun quor-test--settle-threads (expected)
  "Wait until this Emacs runs EXPECTED threads; return the count."
  (quor-test-wait (lambda () (<= (quor-test-thread-count) expected)) 10)
  (quor-test-thread-count))

(defun quor-test--baseline-threads ()
  "Thread count with no player alive, after libmpv's first use."
  (quor-video-mpv--native-destroy (quor-video-mpv--native-create '(("ao" . "null"))))
  (garbage-collect)
  (sleep-for 0.2)
  (quor-test-thread-count))

(ert-deftest quor-player-create-with-defaults ()
  (dolist (args '(() (nil)))
    (ert-info ((format "%S" args))
      (let ((player (apply #'quor-video-mpv--native-create args)))
        (should (user-ptrp player))
        (should (equal (quor-video-mpv--native-get-property player "hwdec" 'string)
                       "auto-copy"))
        (should (equal (quor-video-mpv--native-get-property player "keep-open" 'string)
                       "yes"))
        (should (eq (quor-video-mpv--native-destroy player) t))))))

(ert-deftest quor-player-options-override-defaults-and-skip-non-conses ()
  (quor-test-with-player (player '(("ao" . "null") junk 42 ("hwdec" . "no") nil))
    (should (equal (quor-video-mpv--native-get-property player "hwdec" 'string) "no"))
    (should (equal (quor-video-mpv--native-get-property player "ao" 'string) "null"))))

(ert-deftest quor-player-bad-option-value-leaves-nothing-behind ()
  (let ((baseline (quor-test--baseline-threads)))
    (dolist (options '((("ao" . "null") ("hwdec" . 42))
                       (("ao" . "null") (hwdec . "no"))))
      (ert-info ((format "%S" options))
        (should (eq (car (should-error (quor-video-mpv--native-create options)))
                    'wrong-type-argument))
        (garbage-collect)
        (should (= (quor-test--settle-threads baseline) baseline))))))

(ert-deftest quor-player-commands-answer-zero ()
  (quor-test-with-player (player '(("ao" . "null")))
    (should (equal (quor-video-mpv--native-command
                    player (list "loadfile" (quor-test-clip "long.mp4")))
                   0))
    (quor-test-collect-events player 'playback-restart)
    (dolist (command '(("set" "pause" "yes") ("cycle" "pause")
                       ("seek" "2" "absolute") ("seek" "-1" "relative") ("stop")))
      (ert-info ((format "%S" command))
        (should (equal (quor-video-mpv--native-command player command) 0))))))

(ert-deftest quor-player-command-errors ()
  (quor-test-with-player (player '(("ao" . "null")))
    (let ((unknown (quor-video-mpv--native-command player '("no-such-command"))))
      (should (consp unknown))
      (should (integerp (car unknown)))
      (should (< (car unknown) 0))
      (should (stringp (cdr unknown)))
      (should (> (length (cdr unknown)) 0)))
    (dolist (n '(0 65 200))
      (ert-info ((format "%d strings" n))
        (should (equal (quor-video-mpv--native-command player (make-list n "x"))
                       '(-4 . "invalid command length")))))
    ;; 64 strings reach libmpv, which judges them itself.
    (should-not (equal (quor-video-mpv--native-command
                        player (cons "no-such-command" (make-list 63 "x")))
                       '(-4 . "invalid command length")))
    (should (eq (car (should-error (quor-video-mpv--native-command
                                    player '("loadfile" 42))))
                'wrong-type-argument))))

(ert-deftest quor-player-properties-round-trip ()
  (quor-test-with-player (player '(("ao" . "null")))
    (dolist (case '(("pause" t bool t)
                    ("pause" nil bool nil)
                    ("pause" t string "yes")
                    ("volume" 42 int 42)
                    ("volume" 42 float 42.0)
                    ("speed" 1.5 float 1.5)
                    ("speed" 2 float 2.0)
                    ("title" "some title" string "some title")
                    ("title" "node title" nil "node title")
                    ("loop-file" "inf" string "inf")))
      (ert-info ((format "%S" case))
        (pcase-let ((`(,name ,value ,selector ,expected) case))
          (should (eq (quor-video-mpv--native-set-property player name value) t))
          (should (equal (quor-video-mpv--native-get-property player name selector)
                         expected)))))))

(ert-deftest quor-player-refused-and-invalid-writes ()
  (quor-test-with-player (player '(("ao" . "null")))
    (let ((refused (quor-video-mpv--native-set-property player "duration" 5)))
      (should (consp refused))
      (should (< (car refused) 0))
      (should (stringp (cdr refused))))
    (should (consp (quor-video-mpv--native-set-property player "speed" "fast")))
    (should (eq (quor-video-mpv--native-set-property player "title" "kept") t))
    (should (eq (car (should-error (quor-video-mpv--native-set-property
                                    player "title" 'a-symbol)))
                'wrong-type-argument))
    (should (equal (quor-video-mpv--native-get-property player "title" 'string) "kept"))))

(ert-deftest quor-player-tree-properties ()
  (quor-test-with-clip (player "long.mp4")
    (let ((tracks (quor-video-mpv--native-get-property player "track-list")))
      (should (= (length tracks) 2))
      (dolist (track tracks)
        (should (consp track))
        (should (cl-every (lambda (pair) (and (consp pair) (stringp (car pair)))) track)))
      (should (equal (mapcar (lambda (track) (cdr (assoc "type" track))) tracks)
                     '("video" "audio")))
      (should (equal (cdr (assoc "demux-w" (car tracks))) 320))
      (should (eq (cdr (assoc "selected" (car tracks))) t)))
    (let ((metadata (quor-video-mpv--native-get-property player "metadata")))
      (should (consp metadata))
      (should (cl-every (lambda (pair) (and (stringp (car pair)) (stringp (cdr pair))))
                        metadata)))
    (should (equal (quor-video-mpv--native-get-property player "width" 'int) 320))
    (should (equal (quor-video-mpv--native-get-property player "width") 320))))

(ert-deftest quor-player-missing-property-is-nil-for-every-selector ()
  (quor-test-with-player (player '(("ao" . "null")))
    (dolist (selector '(nil string bool int float node other))
      (ert-info ((format "%S" selector))
        (should-not (quor-video-mpv--native-get-property player "no-such-property"
                                                          selector))))
    (should-not (quor-video-mpv--native-get-property player "no-such-property"))))

(ert-deftest quor-player-destroyed-player-is-inert ()
  (let ((player (quor-video-mpv--native-create '(("ao" . "null")))))
    (should (eq (quor-video-mpv--native-destroy player) t))
    (should (eq (quor-video-mpv--native-destroy player) t))
    (should (user-ptrp player))
    (should (equal (quor-test-failure-values player) quor-test-unusable-answers))))

(ert-deftest quor-player-foreign-user-pointers-are-refused ()
  (dolist (foreign (quor-test-foreign-players))
    (ert-info ((format "%S" foreign))
      (should (equal (quor-test-failure-values foreign) quor-test-unusable-answers))))
  (should (eq (car (should-error (quor-video-mpv--native-frame-ready-p "not a player")))
              'wrong-type-argument)))

(ert-deftest quor-player-collected-player-is-torn-down ()
  (let ((baseline (quor-test--baseline-threads)))
    (let ((player (quor-video-mpv--native-create '(("ao" . "null")))))
      (quor-video-mpv--native-command player (list "loadfile" (quor-test-clip "long.mp4")))
      (quor-test-collect-events player 'playback-restart)
      (should (> (quor-test-thread-count) baseline)))
    (garbage-collect)
    (should (= (quor-test--settle-threads baseline) baseline))))

;;; player-test.el ends here

;;; Audio outputs

(defun quor-test--child (form &optional environment)
  "Run FORM in a new batch Emacs that has loaded the module, within 30 s.
ENVIRONMENT is added to the child's.  Return (STATUS . OUTPUT); STATUS
is 124 when the child hung."
  (with-temp-buffer
    (let* ((process-environment (append environment process-environment))
           (status (call-process
                    "timeout" nil t nil "-k" "5" "30"
                    (expand-file-name invocation-name invocation-directory)
                    "-Q" "--batch" "--eval"
                    (format "%S" `(progn (module-load ,quor-test-module) ,form)))))
      (cons status (buffer-string)))))

(defun quor-test--play-together-form (count)
  "A form that plays COUNT players at once with the default options."
  `(let ((players (mapcar (lambda (_) (quor-video-mpv--native-create)) (make-list ,count nil))))
     (dolist (player players)
       (quor-video-mpv--native-command player (list "loadfile" ,(quor-test-clip "long.mp4"))))
     (let ((deadline (+ (float-time) 1.5)))
       (while (< (float-time) deadline)
         (dolist (player players)
           (quor-video-mpv--native-poll-events player)
           (quor-video-mpv--native-get-property player "time-pos" 'float)
           (when (quor-video-mpv--native-frame-ready-p player)
             (quor-video-mpv--native-render-ppm player 160 90)))
         (sleep-for 0.01)))
     (princ (format "positions %S\n"
                    (mapcar (lambda (player)
                              (quor-video-mpv--native-get-property player "time-pos" 'float))
                            players)))
     (mapc #'quor-video-mpv--native-destroy players)
     (princ "done")))

(ert-deftest quor-player-several-players-with-default-audio ()
  "Players made with the default audio outputs play together, every time."
  (quor-test-skip-sound-when-sanitized)
  (dolist (count '(2 4))
    (dotimes (run 10)
      (ert-info ((format "%d players, run %d" count (1+ run)))
        (let ((result (quor-test--child (quor-test--play-together-form count))))
          (ert-info ((cdr result))
            (should (eq (car result) 0))
            (should (string-match-p "\ndone\\'" (cdr result)))
            (should (string-match "positions (\\([^)]*\\))" (cdr result)))
            (should (cl-every (lambda (position) (> (string-to-number position) 0.5))
                              (split-string (match-string 1 (cdr result)))))))))))

(ert-deftest quor-player-default-audio-finds-a-sound-device ()
  "With a sound device, the default outputs play sound through it.
The device is ALSA's null plugin, named the default in a home of its own;
sound servers are pointed where none runs."
  (quor-test-skip-sound-when-sanitized)
  (let ((home (make-temp-file "quor-home" t)))
    (unwind-protect
        (progn
          (with-temp-file (expand-file-name ".asoundrc" home)
            (insert "pcm.!default { type null }\n"))
          (let ((result (quor-test--child
                         `(let ((player (quor-video-mpv--native-create)))
                            (quor-video-mpv--native-command
                             player (list "loadfile" ,(quor-test-clip "long.mp4")))
                            (let ((deadline (+ (float-time) 10)) output)
                              (while (and (not (setq output (quor-video-mpv--native-get-property
                                                             player "current-ao" 'string)))
                                          (< (float-time) deadline))
                                (sleep-for 0.05))
                              (princ (format "output %s" output)))
                            (quor-video-mpv--native-destroy player))
                         (list (concat "HOME=" home) "PULSE_SERVER=unix:/nonexistent"
                               "PIPEWIRE_REMOTE=/nonexistent"))))
            (ert-info ((cdr result))
              (should (eq (car result) 0))
              (should (string-match-p "output alsa" (cdr result))))))
      (delete-directory home t))))

;;; File names that are not UTF-8

(defun quor-test--bytes (string)
  "The bytes STRING stands for: raw bytes as they are, characters in UTF-8."
  (encode-coding-string string 'utf-8-unix t))

(ert-deftest quor-player-file-name-that-is-not-utf-8 ()
  "A name with bytes that are not UTF-8 reads back byte for byte, and plays again."
  (let* ((dir (make-temp-file "quor-names" t))
         ;; Unibyte: the very bytes of the name, a 0xFF and a Latin-1 e-acute.
         (leaf "clip-\377-caf\351.mp4")
         (name (concat (encode-coding-string dir 'utf-8) "/" leaf)))
    (unwind-protect
        (progn
          (should (eq 0 (call-process "cp" nil nil nil (quor-test-clip "long.mp4") name)))
          (quor-test-with-player (player '(("ao" . "null") ("pause" . "yes")))
            (should (equal 0 (quor-video-mpv--native-command player (list "loadfile" name))))
            (quor-test-collect-events player 'file-loaded)
            (dolist (case `(("path" ,name) ("filename" ,leaf)))
              (pcase-let ((`(,property ,bytes) case))
                (ert-info (property)
                  (let ((text (quor-video-mpv--native-get-property player property 'string)))
                    (should (multibyte-string-p text))
                    (should (equal (quor-test--bytes text) bytes))
                    (should (equal (quor-video-mpv--native-get-property player property) text))))))
            (let ((entry (car (quor-video-mpv--native-get-property player "playlist"))))
              (should (equal (quor-test--bytes (cdr (assoc "filename" entry))) name)))
            ;; The name as read goes back to libmpv unchanged: the file plays.
            (let ((path (quor-video-mpv--native-get-property player "path" 'string)))
              (should (equal 0 (quor-video-mpv--native-command player (list "loadfile" path))))
              (let ((events (quor-test-collect-events player 'file-loaded)))
                (should-not (cl-find 'end-file events
                                     :key (lambda (item) (and (eq (plist-get item :reason) 'error)
                                                              (plist-get item :event))))))
              (should (equal (quor-test--bytes
                              (quor-video-mpv--native-get-property player "path" 'string))
                             name)))))
      (delete-directory dir t))))
