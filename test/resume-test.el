;;; resume-test.el --- Where files were left: the positions file  -*- lexical-binding: t; -*-

;;; Commentary:

;; The positions file against what a disk holds after a crash, a full
;; disk, another Emacs or a careless hand: whatever is there, opening
;; a clip plays it, and no position is lost without a word.  Each case
;; runs in a batch Emacs of its own, as a user's session would, with
;; real libmpv playing the generated clips silently.

;;; Code:

(require 'quor-test)
(require 'quor-video-mpv)

(defconst quor-resume-source
  (file-name-directory (locate-library "quor-video-mpv"))
  "The directory of the package under test.")

(defconst quor-resume-emacs (expand-file-name invocation-name invocation-directory)
  "The Emacs under test.")

(defun quor-resume-child-command (positions form)
  "The command that runs FORM in a batch Emacs whose positions file is POSITIONS.
A child that hangs is stopped after a minute; one that eats memory
fails at 4 GB of address space, except under AddressSanitizer, which
reserves far more up front."
  (list "sh" "-c"
        (concat (if (getenv "QUOR_TEST_SANITIZED") "" "ulimit -v 4194304; ")
                "exec timeout 60 \"$0\" \"$@\"")
        quor-resume-emacs "-Q" "--batch" "-L" quor-resume-source "-l" "quor-video-mpv"
        "--eval"
        (format "%S" `(progn
                        (setq quor-video-mpv-module-file ,quor-test-module
                              quor-video-mpv-options '(("ao" . "null"))
                              quor-video-mpv-resume-file ,positions)
                        ,form))))

(defun quor-resume-child (positions form)
  "Run FORM in a batch Emacs whose positions file is POSITIONS, to its end.
Return (STATUS PRINTED SAID): its exit status, what it printed, and
what it said on standard error."
  (let ((said (make-temp-file "quor-said")))
    (unwind-protect
        (with-temp-buffer
          (let* ((command (quor-resume-child-command positions form))
                 (status (apply #'call-process (car command) nil (list t said) nil
                                (cdr command))))
            (list status (buffer-string)
                  (with-temp-buffer (insert-file-contents said) (buffer-string)))))
      (delete-file said))))

(defun quor-resume-until (condition seconds)
  "A form that waits until CONDITION holds, for SECONDS at most."
  `(let ((deadline (+ (float-time) ,seconds)))
     (while (and (not ,condition) (< (float-time) deadline))
       (sleep-for 0.02))))

(defun quor-resume-open-form (clip then)
  "A form that opens CLIP, prints its state and position once loaded, then runs THEN."
  `(with-current-buffer (quor-video-mpv-open ,clip)
     ,(quor-resume-until '(not (eq (quor-video-mpv-state) 'loading)) 20)
     (princ (format "%s %.2f\n" (quor-video-mpv-state)
                    (or (quor-video-mpv--native-get-property (quor-video-mpv-player) "time-pos" 'float)
                        -1)))
     ,then))

(defun quor-resume-leave-at-form (seconds)
  "A form that pauses the current buffer's player at SECONDS, as last read."
  `(progn
     (quor-video-mpv--native-set-property (quor-video-mpv-player) "pause" t)
     (quor-video-mpv-seek-to ,seconds)
     ;; The player reads where it is at its next look.
     ,(quor-resume-until `(let ((position (quor-video-mpv-position)))
                            (and position (< (abs (- position ,seconds)) 0.05)))
                         10)))

(defun quor-resume-bytes (file)
  "The bytes of FILE."
  (with-temp-buffer
    (set-buffer-multibyte nil)
    (let ((coding-system-for-read 'binary))
      (insert-file-contents-literally file))
    (buffer-string)))

(defun quor-resume-alist (file)
  "FILE read as the positions alist it must be, written by the player."
  (let ((positions (with-temp-buffer
                     (let ((coding-system-for-read 'utf-8-emacs))
                       (insert-file-contents file))
                     (read (current-buffer)))))
    (should (proper-list-p positions))
    (dolist (entry positions)
      (should (stringp (car entry)))
      (should (numberp (cdr entry))))
    positions))

(defun quor-resume-kind (file)
  "What FILE is, without following a link: `file', `directory', `fifo' or `link'.
nil when there is nothing at that name."
  (let ((attributes (file-attributes file)))
    (and attributes
         (pcase (aref (file-attribute-modes attributes) 0)
           (?- 'file) (?d 'directory) (?p 'fifo) (?l 'link)))))

;;; Whatever the file holds, opening plays

(defconst quor-resume-left-at 6.5
  "Where the well-formed entries of the cases below left the clip.")

(defun quor-resume-cases (clip)
  "The positions files the player meets, with what must come of each.
Each is (NAME MAKE BAD RESUMES): MAKE makes the positions file given
to it, holding entries about CLIP; BAD is non-nil when the file must be
moved aside as it was; RESUMES when the clip must start where the
well-formed entries left it."
  (let* ((kept (format "(%S . %s)" clip quor-resume-left-at))
         (text (lambda (contents)
                 (lambda (file) (quor-test-write-bytes
                                 (encode-coding-string contents 'utf-8) file)))))
    `(("no file" ,#'ignore nil nil)
      ("empty, as a write killed midway leaves it" ,(funcall text "") nil nil)
      ("written by an older version"
       ,(funcall text (format ";; Where quor-video-mpv left each file, in seconds.\n(%s (\"/elsewhere.mp4\" . 20.0))\n" kept))
       nil t)
      ("a string" ,(funcall text "\"positions\"\n") t nil)
      ("a number" ,(funcall text "42\n") t nil)
      ("a position that is not a number" ,(funcall text (format "((%S . \"six\"))" clip)) t nil)
      ("an infinite position" ,(funcall text (format "((%S . 1.0e+INF))" clip)) t nil)
      ("a position that is not a number at all" ,(funcall text (format "((%S . 0.0e+NaN))" clip)) t nil)
      ("a negative position" ,(funcall text (format "((%S . -3.0))" clip)) t nil)
      ("a file that is not a string" ,(funcall text (format "((42 . 6.0) %s)" kept)) t t)
      ("a circular list" ,(funcall text (format "#1=(%s . #1#)" kept)) t nil)
      ("an improper list" ,(funcall text (format "(%s . \"tail\")" kept)) t t)
      ("cut short mid-entry, as by a full disk"
       ,(funcall text (format "(%s\n (\"/elsewhere.mp4\" . 2" kept)) t t)
      ("300,000 nested parentheses"
       ,(funcall text (concat (make-string 300000 ?\() (make-string 300000 ?\)))) t nil)
      ("10 MB long" ,(funcall text (concat "(" kept ")" (make-string (* 10 1024 1024) ?\s)))
       t nil)
      ("a directory" ,(lambda (file)
                        (make-directory file)
                        (quor-test-write-bytes "mine" (expand-file-name "inside" file)))
       directory nil)
      ("a FIFO" ,(lambda (file) (should (eq 0 (call-process "mkfifo" nil nil nil file))))
       fifo nil)
      ("a link to /dev/zero" ,(lambda (file) (make-symbolic-link "/dev/zero" file)) link nil))))

(ert-deftest quor-resume-any-positions-file-lets-the-clip-play ()
  "Whatever the positions file is, the clip plays; what is not well formed moves aside.
The well-formed entries stay, and the player quits cleanly."
  (let ((clip (quor-test-clip "long.mp4")))
    (dolist (case (quor-resume-cases clip))
      (pcase-let ((`(,name ,make ,bad ,resumes) case))
        (ert-info (name)
          (let* ((directory (make-temp-file "quor-resume" t))
                 (positions (expand-file-name "positions.eld" directory))
                 (aside (concat positions ".bad")))
            (unwind-protect
                (progn
                  (funcall make positions)
                  (let ((original (and (eq bad t) (quor-resume-bytes positions))))
                    (pcase-let ((`(,status ,printed ,said)
                                 (quor-resume-child
                                  positions
                                  (quor-resume-open-form
                                   clip '(progn (kill-buffer) (kill-emacs 0))))))
                      (should (equal (list status (car (split-string printed)))
                                     '(0 "playing")))
                      (let ((at (string-to-number (cadr (split-string printed)))))
                        (if resumes
                            (should (< (abs (- at quor-resume-left-at)) 0.2))
                          (should (< at 1.0))))
                      (if (not bad)
                          (should-not (file-exists-p aside))
                        (ert-info ("moved aside as it was, and said so once")
                          (should (eq (quor-resume-kind aside) (if (eq bad t) 'file bad)))
                          (pcase bad
                            ('t (should (equal (quor-resume-bytes aside) original)))
                            ('directory (should (equal (quor-resume-bytes
                                                        (expand-file-name "inside" aside))
                                                       "mine")))
                            ('link (should (equal (file-symlink-p aside) "/dev/zero"))))
                          (should (= 1 (cl-count-if
                                        (lambda (line) (string-search aside line))
                                        (split-string said "\n"))))))
                      (ert-info ("what is there once the player quit")
                        (when (and bad (file-exists-p positions))
                          (should (eq (quor-resume-kind positions) 'file))
                          (quor-resume-alist positions))
                        (when resumes
                          (should (>= (cdr (assoc clip (quor-resume-alist positions)))
                                      quor-resume-left-at)))))))
              (delete-directory directory t))))))))

;;; Two Emacs sessions

(defun quor-resume-start-session (positions clip seconds go)
  "Start an Emacs that leaves CLIP at SECONDS, then exits once GO exists.
POSITIONS is its positions file; return its process."
  (let ((command (quor-resume-child-command
                  positions
                  (quor-resume-open-form
                   clip
                   `(progn ,(quor-resume-leave-at-form seconds)
                           ;; Standard output reaches a pipe only at exit.
                           (message "ready")
                           ,(quor-resume-until `(file-exists-p ,go) 120)
                           (kill-emacs 0))))))
    (make-process :name (file-name-nondirectory clip)
                  :buffer (generate-new-buffer " *quor-resume-session*")
                  :command command :connection-type 'pipe :noquery t)))

(defun quor-resume-session-output (process)
  "What PROCESS printed so far."
  (with-current-buffer (process-buffer process) (buffer-string)))

(ert-deftest quor-resume-two-sessions-keep-both-positions ()
  "Two Emacs sessions that quit one after the other keep both positions."
  (let* ((directory (make-temp-file "quor-sessions" t))
         (positions (expand-file-name "positions.eld" directory))
         (first (quor-test-clip "long.mp4"))
         (second (expand-file-name "other.mp4" directory))
         (sessions nil))
    (unwind-protect
        (progn
          (copy-file first second)
          (setq sessions
                (list (quor-resume-start-session positions first 6.0
                                                 (expand-file-name "go-first" directory))
                      (quor-resume-start-session positions second 7.0
                                                 (expand-file-name "go-second" directory))))
          (dolist (session sessions)
            (should (quor-test-wait
                     (lambda () (string-search "ready" (quor-resume-session-output session)))
                     60)))
          (dolist (go '("go-first" "go-second"))
            (let ((session (pop sessions)))
              (quor-test-write-bytes "" (expand-file-name go directory))
              (should (quor-test-wait (lambda () (eq (process-status session) 'exit)) 60))
              (should (eq (process-exit-status session) 0))))
          (let ((alist (quor-resume-alist positions)))
            (dolist (left `((,first . 6.0) (,second . 7.0)))
              (ert-info ((car left))
                (should (numberp (cdr (assoc (car left) alist))))
                (should (< (abs (- (cdr (assoc (car left) alist)) (cdr left))) 0.05))))))
      (dolist (session sessions)
        (delete-process session))
      (delete-directory directory t))))

;;; Sessions that write at the same moment

(defun quor-resume-start (positions form)
  "Start a batch Emacs that runs FORM, its positions file POSITIONS; return it."
  (make-process :name "quor-resume"
                :buffer (generate-new-buffer " *quor-resume-session*")
                :command (quor-resume-child-command positions form)
                :connection-type 'pipe :noquery t))

(defun quor-resume-wait-exit (process seconds)
  "Wait until PROCESS exits, for SECONDS at most; return what it said."
  (should (quor-test-wait (lambda () (memq (process-status process) '(exit signal))) seconds))
  (prog1 (quor-resume-session-output process)
    (kill-buffer (process-buffer process))))

(ert-deftest quor-resume-sessions-saving-at-once-keep-every-position ()
  "Two sessions that save 300 times each, at the same moment, keep all 600 positions."
  (let* ((directory (make-temp-file "quor-together" t))
         (positions (expand-file-name "positions.eld" directory))
         (go (expand-file-name "go" directory))
         (sessions nil))
    (unwind-protect
        (progn
          (dolist (name '("first" "second"))
            (push (quor-resume-start
                   positions
                   `(progn (message "ready")
                           ,(quor-resume-until `(file-exists-p ,go) 60)
                           (dotimes (i 300)
                             (quor-video-mpv--note-position
                              (format "/videos/%s-%03d.mp4" ,name i) (+ 10.5 i))
                             (quor-video-mpv--save-positions))
                           (kill-emacs 0)))
                  sessions))
          (dolist (session sessions)
            (should (quor-test-wait
                     (lambda () (string-search "ready" (quor-resume-session-output session)))
                     60)))
          (quor-test-write-bytes "" go)
          (dolist (session sessions)
            (let ((said (quor-resume-wait-exit session 120)))
              (should (eq (process-exit-status session) 0))
              (should-not (string-search "Cannot save" said))))
          (let ((alist (quor-resume-alist positions)))
            (should (= (length alist) 600))
            (dolist (name '("first" "second"))
              (dotimes (i 300)
                (should (equal (cdr (assoc (format "/videos/%s-%03d.mp4" name i) alist))
                               (+ 10.5 i)))))))
      (dolist (session sessions)
        (when (buffer-live-p (process-buffer session))
          (delete-process session)
          (kill-buffer (process-buffer session))))
      (delete-directory directory t))))

(ert-deftest quor-resume-sessions-ended-together-keep-both-positions ()
  "Two Emacs sessions with live players sent SIGTERM at once, as at a logout, keep both."
  (dotimes (round 3)
    (ert-info ((format "round %d" (1+ round)))
      (let* ((directory (make-temp-file "quor-logout" t))
             (positions (expand-file-name "positions.eld" directory))
             (first (quor-test-clip "long.mp4"))
             (second (expand-file-name "other.mp4" directory))
             (sessions nil))
        (unwind-protect
            (progn
              (copy-file first second)
              (dolist (left `((,first . 6.0) (,second . 7.0)))
                (push (quor-resume-start
                       positions
                       (quor-resume-open-form
                        (car left)
                        `(progn ,(quor-resume-leave-at-form (cdr left))
                                (message "ready %d" (emacs-pid))
                                (sleep-for 120))))
                      sessions))
              (let ((pids (mapcar
                           (lambda (session)
                             (should (quor-test-wait
                                      (lambda ()
                                        (string-match "ready \\([0-9]+\\)"
                                                      (quor-resume-session-output session)))
                                      60))
                             (string-to-number (match-string 1 (quor-resume-session-output session))))
                           sessions)))
                (dolist (pid pids)
                  (signal-process pid 'TERM)))
              (dolist (session sessions)
                (quor-resume-wait-exit session 30))
              (let ((alist (quor-resume-alist positions)))
                (dolist (left `((,first . 6.0) (,second . 7.0)))
                  (ert-info ((car left))
                    (should (numberp (cdr (assoc (car left) alist))))
                    (should (< (abs (- (cdr (assoc (car left) alist)) (cdr left))) 0.05))))))
          (dolist (session sessions)
            (when (buffer-live-p (process-buffer session))
              (delete-process session)
              (kill-buffer (process-buffer session))))
          (delete-directory directory t))))))

(ert-deftest quor-resume-a-save-cut-short-blocks-nothing ()
  "A save killed, hung or interrupted midway neither blocks the next nor leaves files.
An Emacs sent SIGTERM while it saves saves again as it exits, at
once.  The next save keeps what the file held, and nothing but the
positions file is left beside it."
  (let ((clip (quor-test-clip "long.mp4")))
    (dolist (case `(("killed" ,(lambda (session pid _)
                                 (signal-process pid 'KILL)
                                 (quor-resume-wait-exit session 10))
                     nil)
                    ("hung for a minute"
                     ,(lambda (_ _ directory)
                        (dolist (file (directory-files directory t "\\`[^.]"))
                          (set-file-times file (time-subtract nil 60))))
                     nil)
                    ("interrupted by SIGTERM"
                     ,(lambda (session pid _)
                        (signal-process pid 'TERM)
                        (quor-resume-wait-exit session 5))
                     ((,clip . 6.0) ("/videos/cut.mp4" . 30.0)))))
      (pcase-let ((`(,name ,cut ,kept) case))
        (ert-info (name)
          (let* ((directory (make-temp-file "quor-cut" t))
                 (positions (expand-file-name "positions.eld" directory))
                 (cut-short nil))
            (unwind-protect
                (progn
                  (quor-test-write-bytes
                   ";; Where quor-video-mpv left each file, in seconds.\n((\"/videos/before.mp4\" . 20.0))\n"
                   positions)
                  (setq cut-short
                        (quor-resume-start
                         positions
                         (quor-resume-open-form
                          clip
                          `(progn
                             ,(quor-resume-leave-at-form 6.0)
                             (let ((first t))
                               (advice-add 'rename-file :before
                                           (lambda (&rest _)
                                             (when first
                                               (setq first nil)
                                               (message "writing %d" (emacs-pid))
                                               (sleep-for 120)))))
                             (quor-video-mpv--note-position "/videos/cut.mp4" 30.0)
                             (quor-video-mpv--save-positions)))))
                  (should (quor-test-wait
                           (lambda () (string-match "writing \\([0-9]+\\)"
                                                    (quor-resume-session-output cut-short)))
                           60))
                  (funcall cut cut-short
                           (string-to-number (match-string 1 (quor-resume-session-output cut-short)))
                           directory)
                  (let* ((next (quor-resume-start
                                positions
                                '(progn (quor-video-mpv--note-position "/videos/next.mp4" 40.0)
                                        (quor-video-mpv--save-positions)
                                        (kill-emacs 0))))
                         (said (quor-resume-wait-exit next 15)))
                    (should (eq (process-exit-status next) 0))
                    (should-not (string-search "Cannot save" said)))
                  (let ((alist (quor-resume-alist positions)))
                    (dolist (left (append '(("/videos/before.mp4" . 20.0) ("/videos/next.mp4" . 40.0))
                                          kept))
                      (ert-info ((car left))
                        (should (numberp (cdr (assoc (car left) alist))))
                        (should (< (abs (- (cdr (assoc (car left) alist)) (cdr left))) 0.05)))))
                  (ert-info ("nothing else is left beside it")
                    (should (equal (directory-files directory nil "\\`[^.]")
                                   '("positions.eld")))))
              (when (buffer-live-p (process-buffer cut-short))
                (delete-process cut-short)
                (kill-buffer (process-buffer cut-short)))
              (delete-directory directory t))))))))

;;; A full disk

(defun quor-resume-whole-pages-file (count)
  "A positions file of COUNT entries as the player writes it, in whole pages.
Its last name is as long as it takes: one entry more needs a page more."
  (let ((entries (cl-loop for i below count
                          collect (cons (format "/home/someone/videos/lecture-%03d.mp4" i)
                                        (+ 10.5 i)))))
    (with-temp-buffer
      (dotimes (_ 2)
        (erase-buffer)
        (insert ";; Where quor-video-mpv left each file, in seconds.\n"
                (prin1-to-string entries) "\n")
        (setcar (car (last entries))
                (replace-regexp-in-string
                 "\\.mp4\\'" (concat (make-string (% (- 4096 (% (buffer-size) 4096)) 4096) ?x)
                                     ".mp4")
                 (car (car (last entries))))))
      (should (zerop (% (buffer-size) 4096)))
      (encode-coding-string (buffer-string) 'utf-8))))

(ert-deftest quor-resume-full-disk-keeps-the-old-file ()
  "On a full disk the positions file stays as it was, and the failure is said once."
  (let* ((directory (make-temp-file "quor-full" t))
         (positions (expand-file-name "positions.eld" directory)))
    (unwind-protect
        (progn
          (unless (eq 0 (call-process "mount" nil nil nil "-t" "tmpfs" "-o" "size=256k"
                                      "tmpfs" directory))
            (quor-test-skip "cannot mount a small tmpfs here (mounting needs root)"))
          (unwind-protect
              (let ((old (quor-resume-whole-pages-file 263)))
                (quor-test-write-bytes old positions)
                ;; dd stops when the disk is full, and says so.
                (call-process "dd" nil nil nil "if=/dev/zero"
                              (concat "of=" (expand-file-name "filler" directory)) "bs=4k")
                (pcase-let ((`(,status ,_ ,said)
                             (quor-resume-child
                              positions
                              (quor-resume-open-form
                               (quor-test-clip "long.mp4")
                               `(progn ,(quor-resume-leave-at-form 6.0)
                                       (kill-buffer)
                                       (kill-emacs 0))))))
                  (should (eq status 0))
                  (should (equal (quor-resume-bytes positions) old))
                  (should (= 1 (cl-count-if (lambda (line) (string-search positions line))
                                            (split-string said "\n"))))
                  (ert-info ("no half-written file stays behind")
                    (should (equal (directory-files directory nil "\\`[^.]")
                                   '("filler" "positions.eld"))))))
            (call-process "umount" nil nil nil directory)))
      (delete-directory directory t))))

(provide 'resume-test)
;;; resume-test.el ends here
