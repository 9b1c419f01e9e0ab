;;; mpris-test.el --- The player on the desktop's media keys, driven by playerctl  -*- lexical-binding: t; -*-

;;; Commentary:

;; What a desktop's media keys and now-playing widget see of the
;; player, through playerctl and dbus-monitor: the state, the tags and
;; cover art, and what their keys do to the player.  CTest runs the
;; suite under dbus-run-session, on a session bus of its own, which
;; QUOR_TEST_PRIVATE_BUS marks: the tests never touch the bus of a
;; developer's desktop.
;;
;; Batch Emacs answers D-Bus calls only while it reads events: while a
;; tool runs, the suite waits in `read-event'.

;;; Code:

(require 'quor-test)
(require 'quor-video-mpv)
(require 'dbus)

(setq quor-video-mpv-module-file quor-test-module
      quor-video-mpv-options '(("ao" . "null"))
      quor-video-mpv-resume nil
      quor-video-mpv-resume-file (make-temp-file "quor-positions" nil ".eld")
      quor-video-mpv--positions 'unread)

(defconst quor-mpris-source
  (file-name-directory (locate-library "quor-video-mpv"))
  "The directory of the package under test.")

(defconst quor-mpris-emacs (expand-file-name invocation-name invocation-directory)
  "The Emacs under test.")

(defun quor-mpris-skip-unless-bus ()
  "Skip the current test unless it has a session bus of its own and playerctl."
  (quor-test-require-programs "dbus-daemon" "dbus-monitor" "playerctl")
  (unless (getenv "QUOR_TEST_PRIVATE_BUS")
    (quor-test-skip "no session bus of the suite's own (dbus-run-session, Debian package dbus-daemon)")))

(defun quor-mpris-wait (predicate &optional timeout)
  "Answer the bus until PREDICATE returns non-nil, for TIMEOUT seconds (10).
Return its value, or nil on time-out."
  (let ((deadline (+ (float-time) (or timeout 10)))
        value)
    (while (and (not (setq value (funcall predicate)))
                (< (float-time) deadline))
      (read-event nil nil 0.01))
    value))

(defun quor-mpris-start (program &rest args)
  "Start PROGRAM with ARGS; its output, standard error too, goes to its buffer."
  (make-process :name program :buffer (generate-new-buffer (format " *%s*" program))
                :command (cons program args) :connection-type 'pipe :noquery t :coding 'utf-8
                ;; Only the sentinel comes after the last of the output.
                :sentinel (lambda (process _) (process-put process 'done t))))

(defun quor-mpris-output (process)
  "What PROCESS printed so far."
  (with-current-buffer (process-buffer process) (buffer-string)))

(defun quor-mpris-stop (process)
  "Stop PROCESS and forget its output."
  (delete-process process)
  (kill-buffer (process-buffer process)))

(defun quor-mpris-run (program &rest args)
  "Run PROGRAM with ARGS to its end, answering the bus meanwhile.
Return (STATUS . OUTPUT), OUTPUT trimmed."
  (let ((process (apply #'quor-mpris-start program args)))
    (unwind-protect
        (progn
          (should (quor-mpris-wait (lambda () (process-get process 'done)) 30))
          (cons (process-exit-status process) (string-trim (quor-mpris-output process))))
      (quor-mpris-stop process))))

(defun quor-mpris-playerctl (&rest args)
  "What playerctl says to ARGS about the player; fail when it fails."
  (let ((result (apply #'quor-mpris-run "playerctl" "-p" "quor_video_mpv" args)))
    (should (equal (list args (car result)) (list args 0)))
    (cdr result)))

(defun quor-mpris-listed ()
  "The players playerctl finds on the bus."
  (let ((result (quor-mpris-run "playerctl" "-l")))
    (and (eq (car result) 0) (split-string (cdr result) "\n" t))))

(defmacro quor-mpris-with-players (bindings &rest body)
  "Bind each (VAR CLIPS) of BINDINGS to a buffer playing CLIPS, for BODY.
The buffers are killed after, and the bus is let go."
  (declare (indent 1))
  `(let (,@(mapcar #'car bindings))
     (unwind-protect
         (progn
           ,@(mapcar (lambda (binding)
                       `(setq ,(car binding)
                              (quor-video-mpv-play-list (mapcar #'quor-test-clip ,(cadr binding)))))
                     bindings)
           ,@body)
       (dolist (buffer (list ,@(mapcar #'car bindings)))
         (when (buffer-live-p buffer)
           (kill-buffer buffer)))
       (quor-mpris-wait (lambda () (not (member "quor_video_mpv" (quor-mpris-listed))))))))

(defun quor-mpris-wait-state (buffer state)
  "Wait until BUFFER's player is in STATE, answering the bus."
  (should (equal (list (quor-mpris-wait (lambda () (eq (quor-video-mpv-state buffer) state)))
                       (quor-video-mpv-state buffer))
                 (list t state))))

(defun quor-mpris-time (buffer)
  "Where BUFFER's player is, in seconds, read now."
  (quor-video-mpv--native-get-property (quor-video-mpv-player buffer) "time-pos" 'float))

(defun quor-mpris-settled-at (buffer seconds)
  "Wait until BUFFER's paused player is within half a second of SECONDS.
Return where it is."
  (should (quor-mpris-wait
           (lambda ()
             (let ((time (quor-mpris-time buffer)))
               (and time (< (abs (- time seconds)) 0.5)
                    (not (quor-video-mpv--native-get-property
                          (quor-video-mpv-player buffer) "seeking" 'bool)))))))
  (quor-mpris-time buffer))

;;; Controls

(ert-deftest quor-mpris-keys-pause-resume-and-stop ()
  "Play, pause, play-pause and stop change the player's state, as status says."
  (quor-mpris-skip-unless-bus)
  (quor-mpris-with-players ((buffer '("song.mp3")))
    (quor-mpris-wait-state buffer 'playing)
    (should (equal (quor-mpris-playerctl "status") "Playing"))
    (pcase-dolist (`(,command ,state ,status) '(("play-pause" paused "Paused")
                                                 ("play-pause" playing "Playing")
                                                 ("pause" paused "Paused")
                                                 ("pause" paused "Paused")
                                                 ("play" playing "Playing")
                                                 ("play" playing "Playing")
                                                 ("stop" paused "Paused")))
      (quor-mpris-playerctl command)
      (quor-mpris-wait-state buffer state)
      (should (equal (list command (quor-mpris-playerctl "status")) (list command status))))))

(ert-deftest quor-mpris-play-at-the-end-plays-again ()
  "Play at the end of the file plays it again from the start."
  (quor-mpris-skip-unless-bus)
  (quor-mpris-with-players ((buffer '("song.mp3")))
    (quor-mpris-wait-state buffer 'playing)
    (quor-mpris-playerctl "position" "5.9")
    (quor-mpris-wait-state buffer 'ended)
    (should (equal (quor-mpris-playerctl "status") "Stopped"))
    (quor-mpris-playerctl "play")
    (quor-mpris-wait-state buffer 'playing)
    (should (< (quor-mpris-time buffer) 3))))

(ert-deftest quor-mpris-position-reads-and-seeks ()
  "position reads where the player is, sets it, and seeks relative to it."
  (quor-mpris-skip-unless-bus)
  (quor-mpris-with-players ((buffer '("song.mp3")))
    (quor-mpris-wait-state buffer 'playing)
    (quor-mpris-playerctl "pause")
    (quor-mpris-playerctl "position" "3")
    (let ((time (quor-mpris-settled-at buffer 3)))
      (should (< (abs (- (string-to-number (quor-mpris-playerctl "position")) time)) 0.001))
      (quor-mpris-playerctl "position" "2-")
      (quor-mpris-settled-at buffer (- time 2))
      (quor-mpris-playerctl "position" "1+")
      (quor-mpris-settled-at buffer (- time 1)))))

(ert-deftest quor-mpris-next-and-previous-go-through-the-playlist ()
  "next and previous play the playlist's next and previous files, and no further.
At either end, the player says it cannot go on, and playerctl refuses."
  (quor-mpris-skip-unless-bus)
  (quor-mpris-with-players ((buffer '("song.mp3" "covered.mp3")))
    (quor-mpris-wait-state buffer 'playing)
    (pcase-dolist (`(,command ,clip ,goes) '(("previous" "song.mp3" nil)
                                              ("next" "covered.mp3" t)
                                              ("next" "covered.mp3" nil)
                                              ("previous" "song.mp3" t)))
      (should (equal (list command (eq 0 (car (quor-mpris-run "playerctl" "-p" "quor_video_mpv"
                                                              command))))
                     (list command goes)))
      (quor-mpris-wait-state buffer 'playing)
      (should (equal (list command (quor-video-mpv-file buffer))
                     (list command (quor-test-clip clip))))
      (should (equal (quor-mpris-playerctl "metadata" "xesam:url")
                     (concat "file://" (quor-test-clip clip)))))))

;;; What a widget shows

(ert-deftest quor-mpris-metadata-shows-tags-and-cover-art ()
  "metadata shows a song's title, artist, album and length, and its cover art."
  (quor-mpris-skip-unless-bus)
  (quor-test-require-programs "identify" "convert")
  (quor-mpris-with-players ((buffer '("song.mp3" "covered.mp3")))
    (quor-mpris-wait-state buffer 'playing)
    (should (equal (quor-mpris-playerctl "metadata" "--format"
                                         "{{title}}|{{artist}}|{{album}}|{{mpris:artUrl}}")
                   "Quiet Song|The Testers|Tones|"))
    (should (< (abs (- (string-to-number (quor-mpris-playerctl "metadata" "mpris:length")) 6e6))
               1e5))
    (quor-mpris-playerctl "next")
    (quor-mpris-wait-state buffer 'playing)
    (let* ((url (quor-mpris-wait
                 (lambda ()
                   (let ((url (quor-mpris-playerctl "metadata" "--format" "{{mpris:artUrl}}")))
                     (and (not (string-empty-p url)) url)))))
           (file (and url (string-remove-prefix "file://" url))))
      (should (string-prefix-p "file:///" url))
      ;; The red square the clip carries.
      (should (equal (cdr (quor-mpris-run "identify" "-format" "%w %h" file)) "64 64"))
      (should (string-match-p "\\`srgb(2[45][0-9],[0-9],[0-9])\\'"
                              (cdr (quor-mpris-run "convert" file "-format" "%[pixel:p{32,32}]"
                                                   "info:"))))
      (should (equal (quor-mpris-playerctl "metadata" "--format" "{{title}}|{{artist}}")
                     "Quiet Song|The Testers"))
      ;; The next file's art replaces it.
      (quor-mpris-playerctl "previous")
      (quor-mpris-wait-state buffer 'playing)
      (should (quor-mpris-wait (lambda () (not (file-exists-p file)))))
      (should (equal (quor-mpris-playerctl "metadata" "--format" "{{mpris:artUrl}}") "")))))

(ert-deftest quor-mpris-widgets-follow-what-emacs-does ()
  "A follower sees a pause, a new file and a seek done in Emacs as they happen."
  (quor-mpris-skip-unless-bus)
  (quor-mpris-with-players ((buffer '("song.mp3" "covered.mp3")))
    (quor-mpris-wait-state buffer 'playing)
    (let ((follower (quor-mpris-start "playerctl" "-p" "quor_video_mpv" "--follow" "metadata"
                                      "--format" "{{status}} {{xesam:url}}"))
          (seeks (quor-mpris-start "dbus-monitor" "--session"
                                   "type='signal',interface='org.mpris.MediaPlayer2.Player',member='Seeked'")))
      (unwind-protect
          (let ((shows (lambda (line)
                         (should (quor-mpris-wait
                                  (lambda () (string-match-p (concat "^" (regexp-quote line) "$")
                                                             (quor-mpris-output follower))))))))
            (funcall shows (concat "Playing file://" (quor-test-clip "song.mp3")))
            (with-current-buffer buffer (quor-video-mpv-toggle-pause))
            (funcall shows (concat "Paused file://" (quor-test-clip "song.mp3")))
            (with-current-buffer buffer (quor-video-mpv-seek-to 2))
            (let* ((time (quor-mpris-settled-at buffer 2))
                   (said (quor-mpris-wait
                          (lambda ()
                            (and (string-match "int64 \\([0-9]+\\)" (quor-mpris-output seeks))
                                 (string-to-number (match-string 1 (quor-mpris-output seeks))))))))
              (should (< (abs (- said (* 1e6 time))) 1000)))
            (with-current-buffer buffer (quor-video-mpv-next-file))
            (funcall shows (concat "Playing file://" (quor-test-clip "covered.mp3"))))
        (quor-mpris-stop follower)
        (quor-mpris-stop seeks)))))

(ert-deftest quor-mpris-name-that-is-not-utf-8 ()
  "A song without tags whose name is not UTF-8 shows its name, bytes escaped in its URL.
D-Bus takes only UTF-8: the bytes that are not show as a stand-in."
  (quor-mpris-skip-unless-bus)
  (let* ((directory (make-temp-file "quor-mpris-names" t))
         (bytes (concat (encode-coding-string directory 'utf-8) "/song-\377-caf\351.mp3")))
    (unwind-protect
        (progn
          (should (eq 0 (call-process "ffmpeg" nil nil nil "-nostdin" "-loglevel" "error"
                                      "-i" (quor-test-clip "song.mp3") "-map_metadata" "-1"
                                      "-c" "copy" bytes)))
          (quor-mpris-with-players ((buffer (list (decode-coding-string bytes 'utf-8))))
            (quor-mpris-wait-state buffer 'playing)
            (should (equal (quor-mpris-playerctl "metadata" "--format" "{{title}}|{{xesam:url}}")
                           (format "song-\uFFFD-caf\uFFFD.mp3|file://%s/song-%%FF-caf%%E9.mp3"
                                   directory)))
            ;; Still on the bus, and answering.
            (should (equal (quor-mpris-playerctl "status") "Playing"))))
      (delete-directory directory t))))

;;; When the player is on the bus

(ert-deftest quor-mpris-offered-while-a-player-lives ()
  "The player is on the bus from the first player's start to the last one's end."
  (quor-mpris-skip-unless-bus)
  (should-not (member "quor_video_mpv" (quor-mpris-listed)))
  (let ((first nil) (second nil))
    (unwind-protect
        (progn
          (setq first (quor-video-mpv-open (quor-test-clip "song.mp3")))
          (should (quor-mpris-wait (lambda () (member "quor_video_mpv" (quor-mpris-listed)))))
          (setq second (quor-video-mpv-open (quor-test-clip "covered.mp3")))
          (quor-mpris-wait-state second 'playing)
          (kill-buffer first)
          ;; The one left is the one commands act on.
          (should (equal (quor-mpris-playerctl "metadata" "xesam:url")
                         (concat "file://" (quor-test-clip "covered.mp3"))))
          (kill-buffer second)
          (should (quor-mpris-wait (lambda () (not (member "quor_video_mpv" (quor-mpris-listed)))))))
      (mapc (lambda (buffer) (when (buffer-live-p buffer) (kill-buffer buffer))) (list first second)))))

(ert-deftest quor-mpris-option-off-keeps-the-player-off-the-bus ()
  "With `quor-video-mpv-mpris' nil, a player is never offered."
  (quor-mpris-skip-unless-bus)
  (let ((quor-video-mpv-mpris nil))
    (quor-mpris-with-players ((buffer '("song.mp3")))
      (quor-mpris-wait-state buffer 'playing)
      (should-not (eq 0 (car (quor-mpris-run "playerctl" "-p" "quor_video_mpv" "pause"))))
      (should-not (member "quor_video_mpv" (quor-mpris-listed)))
      (should (eq (quor-video-mpv-state buffer) 'playing)))))

(ert-deftest quor-mpris-another-emacs-has-the-name ()
  "When another Emacs has the name, the player takes one of its own, with its pid."
  (quor-mpris-skip-unless-bus)
  (let ((name "org.mpris.MediaPlayer2.quor_video_mpv")
        (own (format "quor_video_mpv.instance%d" (emacs-pid))))
    (dbus-init-bus :session 'private)
    (should (eq (dbus-register-service :session-private name :do-not-queue) :primary-owner))
    (let ((buffer nil))
      (unwind-protect
          (progn
            (setq buffer (quor-video-mpv-open (quor-test-clip "song.mp3")))
            (quor-mpris-wait-state buffer 'playing)
            (should (quor-mpris-wait (lambda () (member own (quor-mpris-listed)))))
            (should (equal (quor-mpris-run "playerctl" "-p" own "status") '(0 . "Playing")))
            (should (equal (quor-mpris-run "playerctl" "-p" own "pause") '(0 . "")))
            (quor-mpris-wait-state buffer 'paused)
            (kill-buffer buffer)
            (should (quor-mpris-wait (lambda () (not (member own (quor-mpris-listed)))))))
        (when (buffer-live-p buffer)
          (kill-buffer buffer))
        (dbus-unregister-service :session-private name)))))

(ert-deftest quor-mpris-without-a-bus-nothing-happens ()
  "Without a session bus, a song plays, and nothing is said."
  (let* ((form `(progn
                  (setq quor-video-mpv-module-file ,quor-test-module
                        quor-video-mpv-options '(("ao" . "null"))
                        quor-video-mpv-resume nil)
                  (let ((buffer (quor-video-mpv-open ,(quor-test-clip "covered.mp3")))
                        (deadline (+ (float-time) 20)))
                    (while (and (< (float-time) deadline)
                                (not (and (eq (quor-video-mpv-state buffer) 'playing)
                                          quor-video-mpv--mpris-tried)))
                      (read-event nil nil 0.02))
                    (princ (list (quor-video-mpv-state buffer) quor-video-mpv--mpris-tried
                                 quor-video-mpv--mpris-service)))))
         (said (make-temp-file "quor-said"))
         (process-environment
          (cons (format "DBUS_SESSION_BUS_ADDRESS=unix:path=%s"
                        (expand-file-name "no-bus" (make-temp-file "quor-nobus" t)))
                process-environment)))
    (unwind-protect
        (with-temp-buffer
          (should (eq 0 (call-process "timeout" nil (list t said) nil "60"
                                      quor-mpris-emacs "-Q" "--batch" "-L" quor-mpris-source
                                      "-l" "quor-video-mpv" "--eval" (format "%S" form))))
          (should (equal (buffer-string) "(playing t nil)"))
          (should (equal (with-temp-buffer (insert-file-contents said) (buffer-string)) "")))
      (delete-file said))))

(provide 'mpris-test)
;;; mpris-test.el ends here
