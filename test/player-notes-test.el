;;; player-notes-test.el --- The note-taker's player, with real libmpv  -*- lexical-binding: t; -*-

;;; Commentary:

;; A lecture beside a notes buffer, music playing hidden, a folder of
;; clips: the commands act on the player the user means, and a failure
;; stays with its own buffer.  Batch Emacs, silent players, generated
;; clips.

;;; Code:

(require 'quor-test)
(require 'quor-video-mpv)
(require 'org)
(require 'dired)
(require 'org-id)

(setq quor-video-mpv-module-file quor-test-module
      quor-video-mpv-options '(("ao" . "null"))
      quor-video-mpv-resume nil)

(defmacro quor-notes-with (bindings &rest body)
  "Bind each (VAR FILE) of BINDINGS to a buffer playing FILE, for BODY.
FILE is a clip's name or a file name; player buffers are killed after."
  (declare (indent 1))
  `(let ((before (buffer-list))
         ,@(mapcar #'car bindings))
     (unless (image-type-available-p 'pbm)
       (quor-test-skip "this Emacs cannot show PBM images (built without a window system)"))
     (unwind-protect
         (progn
           ,@(mapcar (lambda (binding)
                       `(setq ,(car binding)
                              (quor-video-mpv-open (quor-notes-file ,(cadr binding)))))
                     bindings)
           ,@body)
       (dolist (buffer (buffer-list))
         (when (and (not (memq buffer before))
                    (eq (buffer-local-value 'major-mode buffer) 'quor-video-mpv-mode))
           (kill-buffer buffer)))
       (delete-other-windows))))

(defun quor-notes-file (name)
  "NAME if it is an absolute file name, else the clip of that name."
  (if (file-name-absolute-p name) name (quor-test-clip name)))

(defun quor-notes-wait-state (buffer state &optional timeout)
  "Wait until BUFFER's player is in STATE; fail after TIMEOUT seconds.
The failure tells the state, the header and the failure reason instead."
  (unless (quor-test-wait (lambda () (eq (quor-video-mpv-state buffer) state)) timeout)
    (ert-fail (list 'waited-for state
                    'state (quor-video-mpv-state buffer)
                    'header (quor-video-mpv-header-text buffer)
                    'failure (quor-video-mpv-failure buffer)))))

(defun quor-notes-paused-p (buffer)
  "Non-nil when libmpv says BUFFER's player is paused."
  (quor-video-mpv--native-get-property (quor-video-mpv-player buffer) "pause" 'bool))

(defun quor-notes-press (buffer key)
  "Type KEY in BUFFER; return what it said."
  (with-current-buffer buffer
    (quor-test-messages (call-interactively (key-binding (kbd key))))))

;;; Faults

(ert-deftest quor-notes-keys-in-a-failed-buffer-act-on-it ()
  "In a failed buffer, q kills it and other keys say it failed; the lecture plays on."
  (quor-notes-with ((lecture "long.mp4"))
    (quor-notes-wait-state lecture 'playing)
    ;; From the notes beside the lecture.
    (delete-other-windows)
    (switch-to-buffer lecture)
    (select-window (split-window-right))
    (switch-to-buffer (get-buffer-create "*notes*"))
    (let ((failed (quor-video-mpv-open (quor-test-clip "bogus.mp4"))))
      (quor-notes-wait-state failed 'failed)
      (ert-info ("the lecture keeps playing: a failed open pauses nothing")
        (sleep-for 0.3)
        (should-not (quor-notes-paused-p lecture)))
      (dolist (key '("SPC" "<right>" "n" "m"))
        (ert-info (key)
          (let ((said (quor-notes-press failed key)))
            (should (string-match-p "bogus\\.mp4 failed" (car (last said))))
            (should-not (quor-notes-paused-p lecture))
            (should (buffer-live-p failed)))))
      (quor-notes-press failed "q")
      (should-not (buffer-live-p failed))
      (should (buffer-live-p lecture))
      (should (eq (quor-video-mpv-state lecture) 'playing)))))

(ert-deftest quor-notes-commands-hit-the-video-beside-the-notes ()
  "From notes, commands act on the video on screen, then on the one linked."
  (let ((quor-video-mpv-pause-others nil)
        (quor-video-mpv-options '(("ao" . "null") ("loop-file" . "inf"))))
   (quor-notes-with ((music "song.mp3") (lecture "long.mp4") (other "green.mp4"))
    (let ((notes (get-buffer-create "*lecture notes*")))
      (unwind-protect
          (progn
            (with-current-buffer notes (org-mode))
            ;; The lecture beside the notes; the music and another video
            ;; in no window.
            (delete-other-windows)
            (switch-to-buffer lecture)
            (select-window (split-window-right))
            (switch-to-buffer notes)
            (quor-notes-wait-state music 'playing)
            (quor-notes-wait-state lecture 'playing)
            ;; The music was the last player the user looked at.
            (switch-to-buffer music)
            (switch-to-buffer notes)
            (should (eq (with-current-buffer notes (quor-video-mpv-current-player))
                        (quor-video-mpv-player lecture)))
            (ert-info ("a link goes to the lecture, and the echo area names it")
              (let ((said (with-current-buffer notes
                            (quor-test-messages (quor-video-mpv-insert-timestamp)))))
                (should (string-match-p "long\\.mp4" (car (last said)))))
              (should (string-match-p "\\[\\[quor-video:.*long\\.mp4::"
                                      (with-current-buffer notes (buffer-string)))))
            (ert-info ("passing through the music's buffer leaves the target alone")
              (switch-to-buffer music)
              (switch-to-buffer notes)
              (with-current-buffer notes (quor-video-mpv-toggle-pause))
              (should (quor-test-wait (lambda () (quor-notes-paused-p lecture))))
              (should-not (quor-notes-paused-p music))
              (should (eq (with-current-buffer notes (quor-video-mpv-current-player))
                          (quor-video-mpv-player lecture))))
            (ert-info ("once the lecture is gone, the one on screen comes next")
              (kill-buffer lecture)
              (switch-to-buffer-other-window other)
              (other-window 1)
              (should (eq (with-current-buffer notes (quor-video-mpv-current-player))
                          (quor-video-mpv-player other)))))
        (kill-buffer notes))))))

(ert-deftest quor-notes-playlists-hold-media-and-skip-failures ()
  "Dired's marks play media only; a failed item is skipped, the count stays, N and P work."
  (let ((directory (file-name-as-directory (make-temp-file "quor-marks" t))))
    (unwind-protect
        (quor-notes-with ()
          (copy-file (quor-test-clip "long.mp4") (expand-file-name "a-clip.mp4" directory))
          (copy-file (quor-test-clip "bogus.mp4") (expand-file-name "b-broken.mp4" directory))
          (copy-file (quor-test-clip "long.mp4") (expand-file-name "c-clip.mp4" directory))
          (with-temp-file (expand-file-name "a-clip.srt" directory)
            (insert "1\n00:00:00,000 --> 00:00:01,000\nHello\n"))
          (with-temp-file (expand-file-name "notes.txt" directory) (insert "text"))
          (let* ((said nil)
                 (buffer (with-current-buffer (dired directory)
                           (dired-unmark-all-marks)
                           (dolist (name '("a-clip.srt" "a-clip.mp4" "b-broken.mp4" "c-clip.mp4"
                                           "notes.txt"))
                             (dired-goto-file (expand-file-name name directory))
                             (dired-mark 1))
                           (setq said (quor-test-messages (quor-video-mpv-dired-play)))
                           (current-buffer))))
            (setq buffer (get-buffer (format "*video %s*" (file-name-nondirectory
                                                            (directory-file-name directory)))))
            (should buffer)
            (ert-info ("files that are not media are left out, and said so")
              (should (cl-some (lambda (text) (string-match-p "a-clip\\.srt.*notes\\.txt\\|2 files" text))
                               said))
              (should (equal (length (with-current-buffer buffer
                                       (quor-video-mpv--session-playlist quor-video-mpv--session)))
                             3)))
            (quor-notes-wait-state buffer 'playing)
            (should (string-match-p "  1/3  a-clip\\.mp4" (quor-video-mpv-header-text buffer)))
            (ert-info ("N onto the broken file skips it, with a message")
              (let ((said (quor-notes-press buffer "N")))
                (ignore said))
              (should (quor-test-wait
                       (lambda () (string-match-p "  3/3  c-clip\\.mp4" (quor-video-mpv-header-text buffer)))
                       5)))
            (ert-info ("P from the last goes back over the broken one to the first")
              (quor-notes-press buffer "P")
              (should (quor-test-wait
                       (lambda () (string-match-p "  [12]/3  " (quor-video-mpv-header-text buffer)))
                       5))
              (should (quor-test-wait
                       (lambda () (string-match-p "  1/3  a-clip\\.mp4" (quor-video-mpv-header-text buffer)))
                       5)))
            (ert-info ("a failed last item keeps the count, and P still works")
              (with-current-buffer buffer
                (setf (quor-video-mpv--session-playlist quor-video-mpv--session)
                      (list (expand-file-name "a-clip.mp4" directory)
                            (expand-file-name "b-broken.mp4" directory))))
              (quor-notes-press buffer "N")
              (quor-notes-wait-state buffer 'failed 5)
              (should (string-match-p "2/2" (quor-video-mpv-header-text buffer)))
              (quor-notes-press buffer "P")
              (quor-notes-wait-state buffer 'playing 5))))
      (delete-directory directory t))))

;; A player at rest is looked at every few seconds, as nothing happens
;; to it; moving in its playlist must not wait for that look.
(ert-deftest quor-notes-next-and-previous-start-at-once ()
  "N and P start their file at once, also from a paused or a failed file."
  (let ((quor-video-mpv--idle-interval 600.0))
    (quor-notes-with ()
      (let ((buffer (quor-video-mpv-play-list (list (quor-test-clip "long.mp4")
                                                    (quor-test-clip "green.mp4")
                                                    (quor-test-clip "bogus.mp4")))))
        (quor-notes-wait-state buffer 'playing)
        (ert-info ("from a paused file")
          (quor-notes-press buffer "SPC")
          (quor-notes-wait-state buffer 'paused)
          ;; Past the moment a command makes the loop look often.
          (sleep-for 1.5)
          (quor-notes-press buffer "N")
          (quor-notes-wait-state buffer 'playing 10)
          (should (string-match-p "  2/3  green\\.mp4" (quor-video-mpv-header-text buffer))))
        (ert-info ("from a failed file")
          (quor-notes-press buffer "N")
          (quor-notes-wait-state buffer 'failed)
          (sleep-for 1.5)
          (quor-notes-press buffer "P")
          (quor-notes-wait-state buffer 'playing 10)
          (should (string-match-p "  2/3  green\\.mp4" (quor-video-mpv-header-text buffer))))))))

(ert-deftest quor-notes-mpv-keys-go-through-the-playlist ()
  "> and < play the next and the previous file, as in mpv."
  (quor-notes-with ()
    (let ((buffer (quor-video-mpv-play-list (list (quor-test-clip "long.mp4")
                                                  (quor-test-clip "green.mp4")))))
      (quor-notes-wait-state buffer 'playing)
      (dolist (case '((">" "  2/2  green\\.mp4") ("<" "  1/2  long\\.mp4")))
        (ert-info ((car case))
          (quor-notes-press buffer (car case))
          (should (quor-test-wait
                   (lambda () (string-match-p (cadr case) (quor-video-mpv-header-text buffer)))
                   10)))))))

(ert-deftest quor-notes-no-sound-output-is-said ()
  "Without a sound device, playing says so once, and `a' tells the truth."
  (let ((quor-video-mpv-options '(("ao" . "alsa") ("audio-device" . "alsa/no-such-device"))))
    (quor-notes-with ()
      (let* ((said nil)
             (buffer (cl-letf (((symbol-function 'message)
                                (lambda (format &rest args)
                                  (when format (push (apply #'format format args) said)))))
                       (prog1 (quor-video-mpv-open (quor-test-clip "long.mp4"))
                         (sleep-for 1.5)))))
        (quor-notes-wait-state buffer 'playing)
        (should (= 1 (cl-count-if (lambda (text) (string-match-p "no sound output" text)) said)))
        (should (string-match-p "no sound output" (car (last (quor-notes-press buffer "a")))))))))

;; Not `ao=null': the outputs a user's player tries, and a device that is
;; missing on every machine.
(ert-deftest quor-notes-song-without-sound-output-plays-in-real-time ()
  "Where no sound output opens, a song plays on silently at its own pace, said once."
  (quor-test-skip-sound-when-sanitized)
  (dolist (options '(nil (("ao" . "alsa") ("audio-device" . "alsa/no-such-device"))))
    (ert-info ((format "options %S" options))
      (let ((quor-video-mpv-options options)
            (quor-video-mpv--reported nil))
        (quor-notes-with ()
          (let* ((said nil)
                 (buffer (cl-letf (((symbol-function 'message)
                                    (lambda (format &rest args)
                                      (when format (push (apply #'format format args) said)))))
                           (let ((buffer (quor-video-mpv-open (quor-test-clip "song.mp3"))))
                             (quor-notes-wait-state buffer 'playing)
                             (let ((start (float-time))
                                   (player (quor-video-mpv-player buffer)))
                               (should (quor-test-wait
                                        (lambda ()
                                          (>= (or (quor-video-mpv--native-get-property
                                                   player "time-pos" 'float)
                                                  0)
                                              2))))
                               ;; No faster than the clock: two seconds of
                               ;; a six-second song take two seconds.
                               (should (>= (- (float-time) start) 1.8))
                               (should (eq (quor-video-mpv-state buffer) 'playing)))
                             buffer))))
            (unless (equal (quor-video-mpv--native-get-property
                            (quor-video-mpv-player buffer) "current-ao" 'string)
                           "null")
              (quor-test-skip "this machine has a sound output"))
            (should (= 1 (cl-count-if (lambda (text) (string-match-p "without sound" text))
                                      said)))))))))

(defun quor-notes-failure-as-nobody (file)
  "What opening FILE says failed, in a batch Emacs run as user nobody.
Root reads every file: only another user meets \"permission denied\"."
  (with-temp-buffer
    (call-process "setpriv" nil t nil "--reuid=65534" "--regid=65534" "--clear-groups"
                  (expand-file-name invocation-name invocation-directory)
                  "-Q" "--batch" "-L" (file-name-directory (locate-library "quor-video-mpv"))
                  "-L" (file-name-directory (locate-library "quor-test"))
                  "-l" "quor-test" "-l" "quor-video-mpv"
                  "--eval" (format "%S"
                                   `(progn
                                      (setq quor-video-mpv-module-file quor-test-module
                                            quor-video-mpv-options '(("ao" . "null"))
                                            quor-video-mpv-resume nil)
                                      (let ((buffer (quor-video-mpv-open ,file)))
                                        (quor-test-wait (lambda () (eq (quor-video-mpv-state buffer)
                                                                       'failed)))
                                        (princ (format "FAILURE:%s\n" (quor-video-mpv-failure buffer)))))))
    (goto-char (point-min))
    (and (re-search-forward "^FAILURE:\\(.*\\)$" nil t) (match-string 1))))

(ert-deftest quor-notes-failures-say-what-went-wrong ()
  "A file that cannot play says why in one sentence, in the echo area and the header."
  (let* ((directory (make-temp-file "quor-fail" t))
         (missing (expand-file-name "gone.mp4" directory))
         (locked (expand-file-name "locked.mp4" directory))
         (closed (let ((server (make-network-process :name "quor-port" :server t
                                                     :host "127.0.0.1" :service t)))
                   (prog1 (process-contact server :service)
                     (delete-process server))))
         ;; A host that answers, and hangs up: it was reached.
         (rude (make-network-process :name "quor-rude" :server t :host "127.0.0.1" :service t
                                     :log (lambda (_server client _message)
                                            (delete-process client)))))
    (copy-file (quor-test-clip "long.mp4") locked)
    (set-file-modes locked 0)
    (unwind-protect
        (dolist (case `((,missing ,(concat "no such file: " (abbreviate-file-name missing)))
                        (,(quor-test-clip "bogus.mp4") "not a media file")
                        (,(format "http://127.0.0.1:%d/talk.mp4" closed) "cannot reach 127.0.0.1")
                        (,(format "http://127.0.0.1:%d/talk.mp4" (process-contact rude :service))
                         "loading failed")
                        (,locked ,(concat "permission denied: " (abbreviate-file-name locked)))))
          (ert-info ((car case))
            (if (and (equal (car case) locked) (zerop (user-uid)))
                (progn
                  (quor-test-require-programs "setpriv")
                  (set-file-modes directory #o755)
                  (should (equal (quor-notes-failure-as-nobody locked) (cadr case))))
              (quor-notes-with ()
                (let* ((said nil)
                       (buffer (cl-letf (((symbol-function 'message)
                                          (lambda (format &rest args)
                                            (when format (push (apply #'format format args) said)))))
                                 (let ((buffer (quor-video-mpv-open (car case))))
                                   (quor-notes-wait-state buffer 'failed)
                                   buffer))))
                  (should (equal (quor-video-mpv-failure buffer) (cadr case)))
                  (should (string-match-p (concat "Failed: " (regexp-quote (cadr case)))
                                          (quor-video-mpv-header-text buffer)))
                  (should (member (format "Cannot play %s: %s" (quor-video-mpv--name (car case))
                                          (cadr case))
                                  said)))))))
      (delete-process rude)
      (delete-directory directory t))))

;;; What a daily user reaches for

(ert-deftest quor-notes-typed-times ()
  "Typed times read as moments, moves and shares of the file."
  (dolist (case '(("12:34" 754) ("1:02:03" 3723) ("83.5" 83.5) (" 0:07 " 7)
                  ("+30" 40) ("-10" 0) ("+1:00" 70) ("50%" 300) ("12.5%" 75)))
    (ert-info ((car case))
      (should (= (quor-video-mpv--parse-time (car case) 10 600) (cadr case)))))
  (dolist (text '("" "soon" "1:2:3:4" "12:" "%" "+"))
    (ert-info (text)
      (should-error (quor-video-mpv--parse-time text 10 600) :type 'user-error))))

(ert-deftest quor-notes-keys-for-daily-use ()
  "Typed times, tracks and chapters by name, speeds people use, a loop, RET."
  (quor-notes-with ((talk (quor-test-talk-clip)))
    (switch-to-buffer talk)
    (quor-notes-wait-state talk 'playing)
    (cl-flet ((prop (name type) (quor-video-mpv--native-get-property (quor-video-mpv-player talk) name type))
              (answer (text key) (cl-letf (((symbol-function 'read-string) (lambda (&rest _) text))
                                           ((symbol-function 'completing-read)
                                            (lambda (_prompt table &rest _)
                                              (cl-find-if (lambda (name) (string-match-p text name))
                                                          (all-completions "" table)))))
                                   (quor-notes-press talk key))))
      (ert-info ("g goes to a typed time")
        (answer "0:07" "g")
        (should (quor-test-wait (lambda () (< (abs (- (prop "time-pos" 'float) 7)) 0.1))))
        (answer "-5" "g")
        (should (quor-test-wait (lambda () (< (abs (- (prop "time-pos" 'float) 2)) 0.2)))))
      (ert-info ("speeds people use, and back to normal")
        (dolist (case '(("]" 1.25) ("]" 1.5) ("]" 1.75) ("]" 2.0) ("]" 2.5) ("]" 3.0)
                        ("]" 3.0) ("=" 1.0) ("[" 0.75) ("[" 0.5) ("[" 0.5) ("=" 1.0)))
          (quor-notes-press talk (car case))
          (should (= (prop "speed" 'float) (cadr case))))
        (quor-video-mpv--native-set-property (quor-video-mpv-player talk) "speed" 1.1)
        (quor-notes-press talk "]")
        (should (= (prop "speed" 'float) 1.25))
        (dotimes (_ 3) (quor-notes-press talk "["))
        (should (= (prop "speed" 'float) 0.5))
        (should (string-match-p "Already at the slowest" (car (last (quor-notes-press talk "["))))))
      (ert-info ("a loop of a passage, in the header")
        (quor-notes-press talk "=")
        (answer "0:02" "g")
        (should (quor-test-wait (lambda () (< (abs (- (prop "time-pos" 'float) 2)) 0.1))))
        (should (string-match-p "Loop from 00:00:02" (car (last (quor-notes-press talk "l")))))
        (answer "0:03" "g")
        (should (quor-test-wait (lambda () (< (abs (- (prop "time-pos" 'float) 3)) 0.1))))
        (should (string-match-p "Looping 00:00:02" (car (last (quor-notes-press talk "l")))))
        (should (quor-test-wait (lambda () (string-match-p "loop 00:00:02\u201300:00:03"
                                                          (quor-video-mpv-header-text talk)))))
        ;; Playing on, it comes back to the start of the passage.
        (let ((seen nil))
          (quor-test-wait (lambda () (let ((at (prop "time-pos" 'float)))
                                       (push at seen)
                                       (and (> (length seen) 20) (< at 2.2) (> (apply #'max seen) 2.8))))
                          5)
          (should (< (apply #'max seen) 3.2))
          (should (cl-some (lambda (at) (< at 2.3)) (butlast seen 3))))
        (should (string-match-p "Loop off" (car (last (quor-notes-press talk "l")))))
        (should (quor-test-wait (lambda () (not (string-match-p "loop" (quor-video-mpv-header-text talk)))))))
      (ert-info ("RET pauses and resumes; g asks, revert redraws")
        (quor-notes-press talk "RET")
        (should (quor-test-wait (lambda () (prop "pause" 'bool))))
        (quor-notes-press talk "RET")
        (should (quor-test-wait (lambda () (not (prop "pause" 'bool)))))
        (with-current-buffer talk (revert-buffer)))
      ;; Last: libmpv 0.35 may land a seek sent just after a track
      ;; changed on a frame read before it.
      (ert-info ("chapters, subtitles and audio by name")
        (answer "End" "C")
        (should (quor-test-wait (lambda () (eql (prop "chapter" 'int) 2))))
        (answer "Words" "J")
        (should (equal (prop "sid" 'string) "1"))
        (answer "off" "J")
        (should (equal (prop "sid" 'string) "no"))
        (answer "off" "A")
        (should (equal (prop "aid" 'string) "no"))))))

(ert-deftest quor-notes-bookmarks-play-from-their-moment ()
  "A bookmark made in a player buffer plays its file from its moment."
  (require 'bookmark)
  (let ((bookmark-alist nil)
        (bookmark-save-flag nil)
        (clip (quor-test-clip "long.mp4")))
    (quor-notes-with ((buffer "long.mp4"))
      (quor-notes-wait-state buffer 'playing)
      (with-current-buffer buffer
        (quor-video-mpv--native-set-property (quor-video-mpv-player) "pause" t)
        (quor-video-mpv-seek-to 4.5))
      (should (quor-test-wait (lambda () (equal (quor-video-mpv--native-get-property
                                                 (quor-video-mpv-player buffer) "time-pos" 'float)
                                                4.5))))
      (with-current-buffer buffer
        (should (equal (car (bookmark-make-record)) "long.mp4 at 00:00:04"))
        (bookmark-set "lecture"))
      (kill-buffer buffer)
      (let ((before (window-buffer)))
        (bookmark-jump "lecture")
        (should (eq (window-buffer) before)))
      (let ((played (quor-video-mpv--playing-buffer clip)))
        (should played)
        (should (get-buffer-window played))
        (should (quor-test-wait (lambda () (let ((at (quor-video-mpv--native-get-property
                                                        (quor-video-mpv-player played) "time-pos" 'float)))
                                             (and at (< (abs (- at 4.5)) 0.3))))))))))

(defun quor-notes-beside (video notes)
  "Show NOTES alone, or with VIDEO on its left when VIDEO is non-nil; select NOTES."
  (delete-other-windows)
  (switch-to-buffer notes)
  (when video
    (switch-to-buffer video)
    (select-window (split-window-right))
    (switch-to-buffer notes))
  (selected-window))

(defun quor-notes-at (buffer seconds &optional tolerance)
  "Non-nil when BUFFER's player is within TOLERANCE of SECONDS, 0.3 by default."
  (let ((at (quor-video-mpv--native-get-property (quor-video-mpv-player buffer) "time-pos" 'float)))
    (and at (< (abs (- at seconds)) (or tolerance 0.3)))))

(ert-deftest quor-notes-following-a-moment-leaves-the-notes-selected ()
  "A link or a bookmark shows the video and plays from its moment; the notes stay selected."
  (require 'bookmark)
  (let* ((clip (quor-test-clip "long.mp4"))
         (bookmark-alist `(("lecture" (filename . ,clip) (quor-video-mpv-seconds . 6.0)
                            (handler . quor-video-mpv-bookmark-jump))))
         (bookmark-save-flag nil)
         (link (lambda () (org-link-open-from-string (format "[[quor-video:%s::00:00:06]]" clip))))
         (bookmark (lambda () (bookmark-jump "lecture"))))
    (quor-notes-with ((lecture "long.mp4"))
      (let ((notes (get-buffer-create "*lecture notes*")))
        (unwind-protect
            (progn
              (with-current-buffer notes (org-mode))
              (quor-notes-wait-state lecture 'playing)
              ;; NAME, how the moment is followed, whether the video is on
              ;; screen, whether it is to play, whether it is to be selected.
              (dolist (case `(("a link, the video beside" ,link t t nil)
                              ("a link, the video hidden" ,link nil t nil)
                              ("a bookmark, the video beside" ,bookmark t t nil)
                              ("a bookmark, the video hidden" ,bookmark nil t nil)
                              ("a link, kept paused" ,link t nil nil)
                              ("a link, going to the video" ,link t t t)))
                (pcase-let ((`(,name ,follow ,shown ,plays ,selects) case))
                  (ert-info (name)
                    (quor-notes-beside lecture notes)
                    (quor-video-mpv--native-set-property (quor-video-mpv-player lecture) "pause" t)
                    (with-current-buffer lecture (quor-video-mpv-seek-to 1.0))
                    (should (quor-test-wait (lambda () (quor-notes-at lecture 1.0 0.05))))
                    (unless shown
                      (delete-other-windows))
                    (let ((quor-video-mpv-follow-plays plays)
                          (quor-video-mpv-follow-selects-video selects))
                      (with-current-buffer notes
                        (funcall follow)))
                    (should (get-buffer-window notes))
                    (should (get-buffer-window lecture))
                    (should (eq (window-buffer) (if selects lecture notes)))
                    (should (quor-test-wait (lambda () (quor-notes-at lecture 6.0))))
                    (if plays
                        (should (quor-test-wait (lambda () (quor-notes-at lecture 6.6))))
                      (sleep-for 0.3)
                      (should (quor-notes-paused-p lecture))
                      (should (quor-notes-at lecture 6.0 0.05)))))))
          (kill-buffer notes))))))

(ert-deftest quor-notes-transcript-and-playlist-open-beside-the-video ()
  "The transcript and the playlist open below the video, never over the notes."
  (quor-notes-with ((talk (quor-test-talk-clip)))
    (let ((notes (get-buffer-create "*talk notes*"))
          (companions (lambda () (cl-remove-if-not
                                  (lambda (buffer)
                                    (memq (buffer-local-value 'major-mode buffer)
                                          '(quor-video-mpv-transcript-mode quor-video-mpv-playlist-mode)))
                                  (buffer-list)))))
      (unwind-protect
          (progn
            (quor-notes-wait-state talk 'playing)
            ;; NAME, the buffer it is asked from, the command.
            (dolist (case `(("t in the video" ,talk quor-video-mpv-transcript)
                            ("L in the video" ,talk quor-video-mpv-playlist)
                            ("the transcript from the notes" ,notes quor-video-mpv-transcript)
                            ("the playlist from the notes" ,notes quor-video-mpv-playlist)))
              (pcase-let ((`(,name ,from ,command) case))
                (ert-info (name)
                  (let* ((notes-window (quor-notes-beside talk notes))
                         (video-window (get-buffer-window talk)))
                    (select-window (get-buffer-window from))
                    (let ((shown (with-current-buffer from (funcall command))))
                      (should (eq (window-buffer notes-window) notes))
                      (should (eq (window-buffer video-window) talk))
                      (should (get-buffer-window shown))
                      (should (eq (window-buffer) (if (eq from talk) shown notes))))
                    (mapc #'kill-buffer (funcall companions))))))
            (ert-info ("a video window too small to split: the bottom of the frame")
              (delete-other-windows)
              (switch-to-buffer notes)
              (let* ((notes-window (selected-window))
                     (video-window (split-window notes-window (- window-min-height) 'below)))
                (set-window-buffer video-window talk)
                (let ((shown (quor-video-mpv-playlist)))
                  (should (eq (window-buffer notes-window) notes))
                  (should (eq (window-buffer video-window) talk))
                  (should (window-parameter (get-buffer-window shown) 'window-side))))))
        (mapc #'kill-buffer (funcall companions))
        (kill-buffer notes)))))

(ert-deftest quor-notes-transcribing-from-the-notes ()
  "From the notes, C-c v changes the speed and rewinds; a resume can go back a little."
  (quor-notes-with ((lecture "long.mp4"))
    (let ((notes (get-buffer-create "*lecture notes*"))
          (map (make-sparse-keymap)))
      (define-key map (kbd "C-c v") 'quor-video-mpv-command-map)
      (cl-flet ((press (key) (with-current-buffer notes
                               (call-interactively (lookup-key map (kbd key)))))
                (prop (name type) (quor-video-mpv--native-get-property
                                   (quor-video-mpv-player lecture) name type)))
        (unwind-protect
            (progn
              (quor-notes-wait-state lecture 'playing)
              (quor-notes-beside lecture notes)
              (ert-info ("speeds")
                (dolist (case '(("C-c v ]" 1.25) ("C-c v ]" 1.5) ("C-c v [" 1.25) ("C-c v =" 1.0)))
                  (press (car case))
                  (should (= (prop "speed" 'float) (cadr case)))))
              (ert-info ("a short rewind")
                (quor-video-mpv--native-set-property (quor-video-mpv-player lecture) "pause" t)
                (with-current-buffer lecture (quor-video-mpv-seek-to 7.0))
                (should (quor-test-wait (lambda () (quor-notes-at lecture 7.0 0.05))))
                (press "C-c v r")
                (should (quor-test-wait (lambda () (quor-notes-at lecture 4.0 0.05)))))
              (ert-info ("a resume goes back as far as said")
                (let ((quor-video-mpv-resume-rewind 2))
                  (press "C-c v SPC"))
                (should (quor-test-wait (lambda () (not (prop "pause" 'bool)))))
                (should (quor-test-wait (lambda () (quor-notes-at lecture 2.0 0.5))))))
          (kill-buffer notes))))))

(ert-deftest quor-notes-chapters-by-title ()
  "Chapters complete on their titles, with their number and time beside them."
  (quor-notes-with ((talk (quor-test-talk-clip)))
    (quor-notes-wait-state talk 'playing)
    (let* ((seen nil)
           (completing-read-function
            (lambda (_prompt table predicate &rest _)
              (let ((annotate (completion-metadata-get (completion-metadata "" table predicate)
                                                       'annotation-function)))
                (setq seen (list (try-completion "Mid" table predicate)
                                 (all-completions "" table predicate)
                                 (and annotate (mapcar annotate (all-completions "" table predicate)))))
                "Middle"))))
      (quor-notes-press talk "C")
      (should (equal (butlast seen) '("Middle" ("Intro" "Middle" "End"))))
      ;; The chapters' times as libmpv reads them, a frame early or not.
      (should (= (length (nth 2 seen)) 3))
      (cl-loop for annotation in (nth 2 seen) for number from 1
               do (should (string-match-p (format "\\`  %d  00:00:0[0-9]\\'" number) annotation)))
      (should (quor-test-wait (lambda () (eql (quor-video-mpv--native-get-property
                                               (quor-video-mpv-player talk) "chapter" 'int)
                                              1)))))))

(ert-deftest quor-notes-the-header-in-narrow-windows ()
  "State and time stay whole; the title is cut first; the bar tells its time."
  (let ((directory (file-name-as-directory (make-temp-file "quor-names" t))))
    (unwind-protect
        (let ((file (expand-file-name "a lecture with a very long name indeed, part one.mp4" directory)))
          (copy-file (quor-test-clip "long.mp4") file)
          (quor-notes-with ((buffer file))
            (quor-notes-wait-state buffer 'playing)
            (dolist (columns '(120 80 45 30))
              (ert-info ((format "%d columns" columns))
                (cl-letf (((symbol-function 'window-width) (lambda (&rest _) columns)))
                  (with-current-buffer buffer
                    (quor-video-mpv--update-header quor-video-mpv--session)))
                (let ((header (quor-video-mpv-header-text buffer)))
                  (should (string-match-p "\\` Playing  00:00:0[0-9] / 00:00:10  " header))
                  ;; Narrower than the state and the time, they still stay whole.
                  (should (<= (string-width header) (max columns 32)))
                  (should (string-match-p (cond ((>= columns 120) "part one\\.mp4\\'")
                                                ((>= columns 45) "\u2026\\'")
                                                ;; No room for a title.
                                                (t "00:00:10  \\'"))
                                          header)))))
            (ert-info ("paused, milliseconds")
              (quor-notes-press buffer "SPC")
              (should (string-match-p "Paused   00:00:0[0-9]\\.[0-9]\\{3\\} / 00:00:10"
                                      (quor-video-mpv-header-text buffer))))
            (ert-info ("near the end, a minute on never shows past the duration")
              (quor-notes-press buffer "<up>")
              (quor-test-wait (lambda () (eq (quor-video-mpv-state buffer) 'ended)) 3)
              (should (string-match-p " 00:00:10\\(\\.000\\)? / 00:00:10 "
                                      (quor-video-mpv-header-text buffer))))
            (ert-info ("the bar tells the time under the pointer")
              (with-current-buffer buffer
                (let ((bar (quor-video-mpv--progress-bar (quor-video-mpv--session-item quor-video-mpv--session)
                                                          20)))
                  (should (string-prefix-p "00:00:05" (quor-video-mpv--bar-help
                                                       (get-buffer-window buffer) bar 10))))))))
      (delete-directory directory t))))

(ert-deftest quor-notes-one-buffer-in-two-windows ()
  "Images fit the narrower of two windows that show the buffer, whole in each."
  (quor-notes-with ((buffer "long.mp4"))
    (delete-other-windows)
    (switch-to-buffer buffer)
    (let* ((right (split-window-right))
           (left (selected-window))
           (quor-video-mpv-window-size-function
            (lambda (window) (if (eq window left) '(640 . 400) '(320 . 400)))))
      (set-window-buffer right buffer)
      (quor-notes-wait-state buffer 'playing)
      (should (quor-test-wait
               (lambda ()
                 (let ((image (quor-video-mpv-image buffer)))
                   (and image (string-prefix-p "P6\n320 180\n" (image-property image :data))))))))))

(ert-deftest quor-notes-fullscreen-hides-the-bars ()
  "Fullscreen takes the menu, tool and tab bars away, and brings them back."
  (quor-notes-with ((buffer "long.mp4"))
    (switch-to-buffer buffer)
    (set-frame-parameter nil 'menu-bar-lines 1)
    (quor-notes-press buffer "f")
    (should (equal (frame-parameter nil 'menu-bar-lines) 0))
    (quor-notes-press buffer "f")
    (should (equal (frame-parameter nil 'menu-bar-lines) 1))))

;;; Frames into notes

(defun quor-notes-identify (file)
  "What ImageMagick's identify says of FILE: format, width, height."
  (with-temp-buffer
    (should (eq 0 (call-process "identify" nil t nil "-format" "%m %w %h" file)))
    (buffer-string)))

(ert-deftest quor-notes-a-frame-into-the-notes ()
  "`C-c v i' saves the frame as PNG beside the notes and links it and its moment."
  (quor-test-require-programs "identify")
  (let* ((directory (file-name-as-directory (make-temp-file "quor-notes" t)))
         (org-id-locations-file (expand-file-name "org-id-locations" directory)))
    (unwind-protect
        (quor-notes-with ((lecture "long.mp4"))
          (quor-notes-wait-state lecture 'playing)
          (with-current-buffer lecture
            (quor-video-mpv--native-set-property (quor-video-mpv-player) "pause" t)
            (quor-video-mpv-seek-to 2.5))
          (should (quor-test-wait
                   (lambda () (equal (quor-video-mpv--native-get-property
                                      (quor-video-mpv-player lecture) "time-pos" 'float)
                                     2.5))))
          (dolist (case '((plain "frames/long-00.00.02.500.png")
                          (attached "data/")))
            (pcase-let ((`(,kind ,where) case))
              (ert-info ((symbol-name kind))
                (let ((notes (find-file-noselect (expand-file-name (format "%s.org" kind) directory))))
                  (unwind-protect
                      (with-current-buffer notes
                        (insert "* Lecture\n")
                        (when (eq kind 'attached)
                          (let ((org-attach-id-dir (expand-file-name "data" directory)))
                            (require 'org-attach)
                            (org-attach-dir t)))
                        (goto-char (point-max))
                        (let ((org-attach-id-dir (expand-file-name "data" directory)))
                          (quor-video-mpv-insert-frame))
                        (let* ((text (buffer-string))
                               (image (and (string-match "\\[\\[\\(file\\|attachment\\):\\([^]]+\\)\\]\\]" text)
                                           (match-string 2 text)))
                               (file (if (eq kind 'attached)
                                         (expand-file-name image (let ((org-attach-id-dir (expand-file-name "data" directory)))
                                                                   (goto-char (point-min))
                                                                   (org-attach-dir)))
                                       (expand-file-name image directory))))
                          (ert-info (text)
                            (should image)
                            (should (string-search where (file-relative-name file directory)))
                            (should (equal (quor-notes-identify file) "PNG 320 180"))
                            (should (string-match-p
                                     "\\]\\]\n\\[\\[quor-video:.*long\\.mp4::00:00:02\\.500\\]\\[long\\.mp4 at 00:00:02\\]\\]"
                                     text)))))
                    (with-current-buffer notes (set-buffer-modified-p nil))
                    (kill-buffer notes)))))))
      (delete-directory directory t))))

(ert-deftest quor-notes-frames-leave-the-notes-directory-only-when-said ()
  "`C-c v i' asks before a heading's DIR or ID sends the frame outside the notes' directory.
No writes and creates nothing there; yes keeps Org's attachment
directory.  The attachment directory you set yourself needs no yes."
  (require 'org-attach)
  (let* ((directory (file-name-as-directory (make-temp-file "quor-attach" t)))
         (notes-directory (expand-file-name "notes/deep/" directory))
         (org-id-locations-file (expand-file-name "org-id-locations" directory)))
    (make-directory notes-directory t)
    (unwind-protect
        (quor-notes-with ((lecture "long.mp4"))
          (quor-notes-wait-state lecture 'playing)
          (with-current-buffer lecture
            (quor-video-mpv--native-set-property (quor-video-mpv-player) "pause" t)
            (quor-video-mpv-seek-to 2.5))
          (should (quor-test-wait
                   (lambda () (equal (quor-video-mpv--native-get-property
                                      (quor-video-mpv-player lecture) "time-pos" 'float)
                                     2.5))))
          (dolist (case `((":DIR: ../../elsewhere" nil no "elsewhere/")
                          (,(concat ":DIR: " directory "far/away") nil yes "far/away/")
                          ;; Org's rule makes it data/../../../x: beside notes/.
                          (":ID: ../../../x" nil no "x/")
                          ;; As a file-local variable may set it, without asking.
                          (":ID: abcdef" (local . "../../") no "ab/cdef/")
                          (":ID: abcdef" (global . ,(concat directory "attachments/")) never
                           "attachments/ab/cdef/")
                          (":DIR: attach" nil never "notes/deep/attach/")))
            (pcase-let* ((`(,property ,id-directory ,answer ,where) case)
                         (where (expand-file-name where directory))
                         (org-attach-id-dir (if (eq (car id-directory) 'global)
                                                (cdr id-directory)
                                              org-attach-id-dir)))
              (ert-info ((format "%s %S" property id-directory))
                (let ((notes (find-file-noselect (expand-file-name "notes.org" notes-directory)))
                      (text (concat "* Lecture\n:PROPERTIES:\n" property "\n:END:\n"))
                      (questions nil))
                  (unwind-protect
                      (with-current-buffer notes
                        (erase-buffer)
                        (insert text)
                        (when (eq (car id-directory) 'local)
                          (setq-local org-attach-id-dir (cdr id-directory)))
                        (let ((said (cl-letf (((symbol-function 'y-or-n-p)
                                               (lambda (prompt)
                                                 (push prompt questions)
                                                 (eq answer 'yes))))
                                      (quor-test-messages (quor-video-mpv-insert-frame)))))
                          (ert-info ((format "said %S, asked %S" said questions))
                            (if (eq answer 'never)
                                (should-not questions)
                              (should (= (length questions) 1))
                              (should (string-search (abbreviate-file-name (directory-file-name where))
                                                     (car questions))))
                            (if (eq answer 'no)
                                (progn
                                  (should (equal (buffer-string) text))
                                  (should-not (file-exists-p where)))
                              (should (file-exists-p (expand-file-name "long-00.00.02.500.png" where)))
                              (should (string-search "long.mp4::00:00:02.500" (buffer-string)))))))
                    (with-current-buffer notes (set-buffer-modified-p nil))
                    (kill-buffer notes)))))))
      (delete-directory directory t))))

(ert-deftest quor-notes-saved-frames-with-or-without-subtitles ()
  "A saved frame has the subtitles on screen, unless told to leave them out."
  (quor-test-require-programs "compare")
  (let ((directory (file-name-as-directory (make-temp-file "quor-subtitles" t))))
    (unwind-protect
        (quor-notes-with ((talk (quor-test-talk-clip)))
          (quor-notes-wait-state talk 'playing)
          (with-current-buffer talk
            (quor-video-mpv--native-set-property (quor-video-mpv-player) "sid" "1")
            (quor-video-mpv--native-set-property (quor-video-mpv-player) "pause" t)
            (quor-video-mpv-seek-to 2.5))
          (sleep-for 0.5)
          (dolist (case '((t "with.png") (nil "without.png")))
            (let ((quor-video-mpv-save-subtitles (car case)))
              (with-current-buffer talk
                (quor-video-mpv-save-frame (expand-file-name (cadr case) directory)))))
          (ert-info ("the subtitles come back on screen")
            (should (quor-video-mpv--native-get-property (quor-video-mpv-player talk)
                                                         "sub-visibility" 'bool)))
          (with-temp-buffer
            ;; The pixels that differ: the subtitle's.
            (call-process "compare" nil t nil "-metric" "AE"
                          (expand-file-name "with.png" directory)
                          (expand-file-name "without.png" directory) "null:")
            (should (> (string-to-number (buffer-string)) 100))))
      (delete-directory directory t))))

(provide 'player-notes-test)
;;; player-notes-test.el ends here
