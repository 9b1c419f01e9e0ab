;;; quor-test.el --- Shared helpers for the module's ERT suites  -*- lexical-binding: t; -*-

;;; Commentary:

;; Each suite runs in its own batch Emacs, started by CTest with:
;;   QUOR_TEST_MODULE  the module to load
;;   QUOR_TEST_CLIPS   the directory of generated clips
;;   QUOR_TEST_FAKE    the fake media library (and ..._NORENDERFREE)

;;; Code:

(require 'ert)
(require 'cl-lib)

(defconst quor-test-module (getenv "QUOR_TEST_MODULE"))
(defconst quor-test-clips (getenv "QUOR_TEST_CLIPS"))
(defconst quor-test-fake (getenv "QUOR_TEST_FAKE"))
(defconst quor-test-fake-norenderfree (getenv "QUOR_TEST_FAKE_NORENDERFREE"))

(defconst quor-test-foreign (getenv "QUOR_TEST_FOREIGN"))

(defun quor-test-real-version-p (version)
  "Non-nil when VERSION is the client API version of a libmpv 2.
Its major version is the high 16 bits; the minor one grows with each
release (131072 is libmpv 0.35, 131077 libmpv 0.40)."
  (and (natnump version) (= (ash version -16) 2)))

(defconst quor-test-fake-version (logior (ash 9 16) 1)
  "Client API version the fake library reports.")

(defconst quor-test-functions
  '((quor-video-mpv--native-available-p 0 . 1)
    (quor-video-mpv--native-version 0 . 0)
    (quor-video-mpv--native-create 0 . 1)
    (quor-video-mpv--native-destroy 1 . 1)
    (quor-video-mpv--native-command 2 . 2)
    (quor-video-mpv--native-set-property 3 . 3)
    (quor-video-mpv--native-get-property 2 . 3)
    (quor-video-mpv--native-poll-events 1 . 1)
    (quor-video-mpv--native-frame-ready-p 1 . 1)
    (quor-video-mpv--native-render-ppm 3 . 3)
    (quor-video-mpv--native-render-tiff 3 . 3)
    (quor-video-mpv--native-render-canvas 4 . 4)
    (quor-video-mpv--native-render-raw 4 . 4))
  "Every native function with its minimum and maximum arity.")

(defun quor-test-load-module ()
  "Load the module under test once."
  (unless (fboundp 'quor-video-mpv--native-version)
    (module-load quor-test-module)))

(defun quor-test-foreign-players ()
  "User pointers made by another module: with and without a finalizer."
  (unless (fboundp 'quor-test-foreign-user-ptr)
    (module-load quor-test-foreign))
  (list (quor-test-foreign-user-ptr nil) (quor-test-foreign-user-ptr t)))

(defun quor-test-failure-values (player)
  "Call every player function on PLAYER; return each answer with its name."
  (list
   (cons 'command (quor-video-mpv--native-command player '("stop")))
   (cons 'set-property (quor-video-mpv--native-set-property player "pause" t))
   (cons 'get-property (quor-video-mpv--native-get-property player "pause"))
   (cons 'get-property-string (quor-video-mpv--native-get-property player "pause" 'string))
   (cons 'poll-events (quor-video-mpv--native-poll-events player))
   (cons 'frame-ready-p (quor-video-mpv--native-frame-ready-p player))
   (cons 'render-ppm (quor-video-mpv--native-render-ppm player 16 16))
   (cons 'render-tiff (quor-video-mpv--native-render-tiff player 16 16))
   (cons 'render-raw (quor-video-mpv--native-render-raw player 16 16 'rgb))
   (cons 'render-raw-gray (quor-video-mpv--native-render-raw player 16 16 'gray))
   (cons 'render-canvas (quor-video-mpv--native-render-canvas player 16 16 nil))
   (cons 'destroy (quor-video-mpv--native-destroy player))))

(defconst quor-test-unusable-answers
  '((command -3 . "uninitialized") (set-property) (get-property)
    (get-property-string) (poll-events) (frame-ready-p) (render-ppm)
    (render-tiff) (render-raw) (render-raw-gray) (render-canvas) (destroy . t))
  "What every player function answers for something that is not a live player.")

(defun quor-test-skip (reason)
  "Skip the current test for REASON, printed too: batch ERT does not."
  (message "SKIP: %s: %s" (ert-test-name (ert-running-test)) reason)
  (ert-skip reason))

(defun quor-test-skip-sound-when-sanitized ()
  "Skip the current test in the AddressSanitizer run, which cannot play sound.
There, libmpv's sound outputs hang while libmpv sets them up (PipeWire's
waits in `bindtextdomain' for a lock of the C library's that no thread
holds); the plain runs test sound."
  (when (getenv "QUOR_TEST_SANITIZED")
    (quor-test-skip "sound outputs hang in their set-up under AddressSanitizer")))

(defun quor-test-require-programs (&rest programs)
  "Skip the current test, naming the first of PROGRAMS not on the path."
  (dolist (program programs)
    (unless (executable-find program)
      (quor-test-skip (format "%s is not installed" program)))))

(defun quor-test-clip (name)
  "The generated clip NAME."
  (expand-file-name name quor-test-clips))

;; A talk as the player's users meet one: chapters with titles, subtitles.
(defvar quor-test--talk-clip nil
  "The clip `quor-test-talk-clip' made, once made.")

(defun quor-test-talk-clip ()
  "The long clip with chapters Intro, Middle and End at 0, 3 and 6 s.
It has an English subtitle track titled Words too."
  (or quor-test--talk-clip
      (let* ((directory (make-temp-file "quor-talk" t))
             (metadata (expand-file-name "chapters.txt" directory))
             (subtitles (expand-file-name "words.srt" directory))
             (clip (expand-file-name "talk.mkv" directory)))
        (with-temp-file metadata
          (insert ";FFMETADATA1\n")
          (cl-loop for start in '(0 3000 6000) for title in '("Intro" "Middle" "End")
                   do (insert (format "[CHAPTER]\nTIMEBASE=1/1000\nSTART=%d\nEND=%d\ntitle=%s\n"
                                      start (+ start 3000) title))))
        (with-temp-file subtitles
          (insert "1\n00:00:00,000 --> 00:00:10,000\nWords\n"))
        (should (eq 0 (call-process
                       "ffmpeg" nil nil nil "-nostdin" "-loglevel" "error" "-y"
                       "-i" (quor-test-clip "long.mp4") "-i" subtitles "-i" metadata
                       "-map" "0" "-map" "1" "-map_chapters" "2" "-c" "copy" "-c:s" "srt"
                       "-metadata:s:s:0" "language=eng" "-metadata:s:s:0" "title=Words"
                       clip)))
        (setq quor-test--talk-clip clip))))

(defun quor-test-maps ()
  "The memory map of this Emacs."
  ;; insert-file-contents stops at 16 KiB on files that report no size.
  (with-temp-buffer
    (call-process "cat" nil t nil (format "/proc/%d/maps" (emacs-pid)))
    (buffer-string)))

(defun quor-test-mapped-p (file)
  "Non-nil when FILE is mapped into this Emacs."
  (string-match-p (regexp-quote (file-truename file)) (quor-test-maps)))

(defun quor-test-libmpv-mapped-p ()
  "Non-nil when a real libmpv is mapped into this Emacs."
  (string-match-p "/libmpv\\.so" (quor-test-maps)))

(defun quor-test-thread-count ()
  "The number of threads in this Emacs."
  (with-temp-buffer
    (insert-file-contents "/proc/self/status")
    (re-search-forward "^Threads:[ \t]+\\([0-9]+\\)")
    (string-to-number (match-string 1))))

(defun quor-test-wait (predicate &optional timeout)
  "Call PREDICATE every 10 ms until it returns non-nil, for TIMEOUT seconds.
Return its value, or nil on time-out."
  (let ((deadline (+ (float-time) (or timeout 10)))
        value)
    (while (and (not (setq value (funcall predicate)))
                (< (float-time) deadline))
      (sleep-for 0.01))
    value))

(defun quor-test-collect-events (player until &optional timeout)
  "Poll PLAYER until an item whose :event is UNTIL arrives.
Return every item received, oldest first; fail after TIMEOUT seconds."
  (let (items)
    (or (quor-test-wait
         (lambda ()
           (setq items (append items (quor-video-mpv--native-poll-events player)))
           (cl-find until items :key (lambda (item) (plist-get item :event))))
         timeout)
        (ert-fail (list 'no-event until 'got items)))
    items))

(defun quor-test-wait-frame (player &optional timeout)
  "Wait until PLAYER reports a new frame; fail after TIMEOUT seconds."
  (or (quor-test-wait
       (lambda () (quor-video-mpv--native-frame-ready-p player)) timeout)
      (ert-fail 'no-frame)))

(defmacro quor-test-with-player (binding &rest body)
  "Bind (VAR OPTIONS) of BINDING to a new player for BODY, then destroy it."
  (declare (indent 1))
  (let ((var (car binding)))
    `(let ((,var (quor-video-mpv--native-create ,(cadr binding))))
       (should ,var)
       (unwind-protect (progn ,@body)
         (quor-video-mpv--native-destroy ,var)))))

(defmacro quor-test-with-clip (binding &rest body)
  "Bind (VAR CLIP OPTIONS) of BINDING to a player that has loaded CLIP.
BODY runs once the first frame exists; the player is destroyed after."
  (declare (indent 1))
  (let ((var (car binding)))
    `(quor-test-with-player (,var (append ,(nth 2 binding) '(("ao" . "null"))))
       (should (equal 0 (quor-video-mpv--native-command
                         ,var (list "loadfile" (quor-test-clip ,(nth 1 binding))))))
       (quor-test-collect-events ,var 'playback-restart)
       (quor-test-wait-frame ,var)
       ,@body)))

(defun quor-test-autoloaded (source form)
  "What FORM gives in a new batch Emacs that has only the package's autoloads.
SOURCE is the package's directory; its Lisp files are copied to a
directory of their own, with the autoloads made there as a package
manager would.  FORM's value is printed there and read back here."
  (let* ((copy (file-name-as-directory (make-temp-file "quor-package" t)))
         (autoloads (expand-file-name "quor-video-mpv-autoloads.el" copy)))
    (unwind-protect
        (progn
          (dolist (file (directory-files source t "\\`quor-video-mpv.*\\.el\\'"))
            (copy-file file copy))
          (with-temp-buffer
            (should (eq 0 (call-process
                           (expand-file-name invocation-name invocation-directory)
                           nil (list t nil) nil "-Q" "--batch"
                           "--eval"
                           (format "%S"
                                   `(progn
                                      (if (fboundp 'loaddefs-generate)
                                          (loaddefs-generate ,copy ,autoloads)
                                        (make-directory-autoloads ,copy ,autoloads))
                                      (load ,autoloads nil t)
                                      (push ,copy load-path)
                                      (prin1 ,form))))))
            (read (buffer-string))))
      (delete-directory copy t))))

(defmacro quor-test-messages (&rest body)
  "Run BODY; return what it said with `message' and `user-error', in order."
  (declare (indent 0))
  `(let ((said nil))
     (cl-letf (((symbol-function 'message)
                (lambda (format &rest args)
                  (when format (push (apply #'format format args) said)))))
       (condition-case err
           (progn ,@body)
         (user-error (push (cadr err) said))))
     (nreverse said)))

(defun quor-test-source ()
  "The directory of the package under test."
  (file-name-directory (locate-library "quor-video-mpv")))

(defun quor-test-source-files ()
  "The package's files, relative to its directory.
Those git tracks; in a copy without git's data, such as the Debian 13
check's, all but builds."
  (let ((source (quor-test-source)))
    (with-temp-buffer
      (if (eq 0 (ignore-errors
                  (call-process "git" nil t nil "-C" source "ls-files" "-z")))
          (split-string (buffer-string) "\0" t)
        (mapcar (lambda (file) (file-relative-name file source))
                (directory-files-recursively
                 source "" nil
                 (lambda (directory)
                   (not (string-match-p "\\`\\(build.*\\|\\.git\\)\\'"
                                        (file-name-nondirectory directory))))))))))

(defun quor-test-copy-source (copy)
  "Copy the package's files into the directory COPY, as in a fresh clone."
  (let ((source (quor-test-source)))
    (dolist (file (quor-test-source-files))
      (let ((from (expand-file-name file source))
            (to (expand-file-name file copy)))
        (when (file-regular-p from)
          (make-directory (file-name-directory to) t)
          (copy-file from to))))))

(defun quor-test-write-bytes (bytes file)
  "Write the unibyte string BYTES to FILE."
  (let ((coding-system-for-write 'binary))
    (write-region bytes nil file nil 'silent)))

(defun quor-test-longest-gap (function)
  "Call FUNCTION; return the longest time, in seconds, no timer could run.
That is how long Emacs was held, at most: a heartbeat timer notes
each time it runs, from a little before the call until it has run
once after."
  (let* ((last (float-time))
         (longest 0)
         (heartbeat (run-at-time 0 0.05 (lambda ()
                                          (let ((now (float-time)))
                                            (setq longest (max longest (- now last))
                                                  last now))))))
    (unwind-protect
        (progn (sleep-for 0.2)
               (funcall function)
               (let ((returned (float-time)))
                 (should (quor-test-wait (lambda () (> last returned)) 60))))
      (cancel-timer heartbeat))
    longest))

(provide 'quor-test)
;;; quor-test.el ends here
