;;; quor-video-mpv-resume.el --- Where quor-video-mpv left each file  -*- lexical-binding: t; -*-

;; This file is not part of GNU Emacs.

;;; Commentary:

;; This file owns `quor-video-mpv-resume-file', the file that keeps
;; where each video was left, and what Emacs holds of it.  The player
;; asks it where a file was left, tells it where a file is now or that
;; it was played to its end, and has it write what changed.
;;
;; The file is a printed alist of (FILE . SECONDS), most recent first,
;; which any version of the player reads.  Whatever is found at its
;; name, opening a video goes on: only the well-formed entries of a
;; regular file of sane size are taken, read one by one without ever
;; handing the whole structure to `read', and a file that is anything
;; else is moved aside to a .bad name, with a word to the user.
;;
;; Writing reads the file again and keeps what other Emacs sessions
;; wrote there, for the files this session did not touch, then replaces
;; it at once by renaming a finished copy over it: a full disk or a
;; crash midway leaves the old file as it was.  Sessions take turns,
;; through a lock file beside it, so that two writing at the same
;; moment (at a logout, say) each keep what the other wrote; a lock or
;; a copy left by a session killed midway is cleared by the next.
;; Saved frames are replaced the same way (`quor-video-mpv--write-whole').
;;
;; This file never asks libmpv anything, and must never come to: it
;; also runs from `kill-emacs-hook', which Emacs may run from inside a
;; signal handler when told to exit by SIGTERM.  For the same reason
;; nothing here signals out of writing.

;;; Code:

(defcustom quor-video-mpv-resume t
  "Non-nil means reopening a file starts where it was left.
Positions live in `quor-video-mpv-resume-file'; a file played to its
end starts from the beginning again."
  :type 'boolean
  :group 'quor-video-mpv)

(defcustom quor-video-mpv-resume-file
  (locate-user-emacs-file "quor-video-mpv-positions.eld")
  "The file that keeps where each file was left."
  :type 'file
  :group 'quor-video-mpv)

(defconst quor-video-mpv--positions-limit 1000
  "How many files the positions file remembers at most.")

(defconst quor-video-mpv--positions-max-bytes (* 4 1024 1024)
  "The size above which a positions file is not read.
A thousand entries with long names take a fraction of it.")

(defconst quor-video-mpv--positions-lock-stale 10
  "Seconds after which a lock on the positions file is taken as left behind.
A write holds it for milliseconds; one this old was left by an Emacs
killed midway on another machine, or whose process number a new
process took since.")

(defvar quor-video-mpv--positions 'unread
  "The well-formed entries of the positions file, once read: (FILE . SECONDS).")

(defvar quor-video-mpv--position-changes nil
  "What this session noted since the last write: (FILE . SECONDS) or (FILE).
The most recent first; (FILE) means it was forgotten.")

(defvar quor-video-mpv--positions-owed nil
  "Non-nil when variable `quor-video-mpv--positions' holds entries no file holds.
That is when they were kept from a file moved aside.")

(defvar quor-video-mpv--positions-failed nil
  "Non-nil once writing the positions failed and said so, until it works again.
The failure is said once, not again at each player that quits and at
exit.")

;;;; The player's side

(defun quor-video-mpv--resume-position (file)
  "Where FILE was left, in seconds, or nil."
  (when (and quor-video-mpv-resume file)
    (let ((change (assoc file quor-video-mpv--position-changes)))
      (if change
          (cdr change)
        (cdr (assoc file (quor-video-mpv--positions)))))))

(defun quor-video-mpv--note-position (file seconds)
  "Note that FILE is SECONDS in, to start there next time.
Five seconds in or less is not worth it: then FILE is forgotten."
  (if (<= seconds 5)
      (quor-video-mpv--forget-position file)
    (when (and quor-video-mpv-resume
               (not (eql seconds (quor-video-mpv--resume-position file))))
      (quor-video-mpv--change-position file seconds))))

(defun quor-video-mpv--forget-position (file)
  "Forget where FILE was left: it was played to its end."
  (when (quor-video-mpv--resume-position file)
    (quor-video-mpv--change-position file nil)))

(defun quor-video-mpv--change-position (file seconds)
  "Note SECONDS as where FILE was left, nil for nowhere, as the latest change."
  (setq quor-video-mpv--position-changes
        (cons (cons file seconds)
              (assoc-delete-all file quor-video-mpv--position-changes))))

(defun quor-video-mpv--save-positions ()
  "Write the positions file, if anything changed since it was last written.
Say so when writing fails; never signal."
  (when (and quor-video-mpv-resume
             (or quor-video-mpv--position-changes quor-video-mpv--positions-owed))
    (condition-case err
        (let ((merged (quor-video-mpv--with-positions-lock
                       (lambda ()
                         (quor-video-mpv--remove-unfinished-copies)
                         (let ((merged (quor-video-mpv--merge-positions
                                        (quor-video-mpv--read-positions))))
                           (quor-video-mpv--write-positions merged)
                           merged)))))
          (setq quor-video-mpv--positions merged
                quor-video-mpv--position-changes nil
                quor-video-mpv--positions-owed nil
                quor-video-mpv--positions-failed nil))
      (error
       (unless quor-video-mpv--positions-failed
         (setq quor-video-mpv--positions-failed t)
         (message "Cannot save where videos were left to %s (%s); it is left as it was"
                  quor-video-mpv-resume-file (error-message-string err)))))))

;;;; Reading

(defun quor-video-mpv--positions ()
  "The entries of the positions file, read once."
  (when (eq quor-video-mpv--positions 'unread)
    ;; Under the lock: what is moved aside must be what was read, not
    ;; a file another session wrote in between.
    (setq quor-video-mpv--positions
          (condition-case nil
              (quor-video-mpv--with-positions-lock #'quor-video-mpv--read-positions)
            ;; Where no lock can be made, the file may still be read.
            (error (quor-video-mpv--read-positions)))))
  quor-video-mpv--positions)

(defun quor-video-mpv--read-positions ()
  "The well-formed entries of the positions file, as it is now.
Anything at its name that is not wholly a list of them is moved aside
first, and its well-formed entries are kept for the next write."
  (let ((file (expand-file-name quor-video-mpv-resume-file))
        (entries nil)
        (problem nil))
    (condition-case err
        ;; The file a link leads to is the one read, never a device or
        ;; a FIFO, which would hang Emacs or never end.
        (let ((attributes (file-attributes (file-truename file))))
          (setq problem
                (cond ((null attributes) nil)
                      ((not (eq (aref (file-attribute-modes attributes) 0) ?-))
                       "it is not a regular file")
                      ((> (file-attribute-size attributes) quor-video-mpv--positions-max-bytes)
                       (format "it is larger than %d MB"
                               (/ quor-video-mpv--positions-max-bytes 1024 1024)))
                      (t (let ((read (quor-video-mpv--parse-positions-file file)))
                           (setq entries (car read))
                           (unless (cdr read)
                             "it is not a list of (FILE . SECONDS)"))))))
      (error (setq problem (error-message-string err))))
    (when problem
      (quor-video-mpv--move-aside file problem)
      (when entries
        (setq quor-video-mpv--positions-owed t)))
    entries))

(defun quor-video-mpv--parse-positions-file (file)
  "Read the positions in FILE: (ENTRIES . CLEAN).
ENTRIES are its well-formed entries; CLEAN is nil when anything else
was there."
  (with-temp-buffer
    (let ((coding-system-for-read 'utf-8-emacs))
      (insert-file-contents file nil 0 (1+ quor-video-mpv--positions-max-bytes)))
    (goto-char (point-min))
    (with-syntax-table lisp-data-mode-syntax-table
      (quor-video-mpv--parse-positions))))

(defun quor-video-mpv--parse-positions ()
  "Read the printed alist of positions after point: (ENTRIES . CLEAN).
Entry by entry, reading only the string and the number of each: the
reader would recurse on any nesting, or loop on a circular list.
ENTRIES are the well-formed entries; CLEAN is nil when anything else
was there, the list unfinished or followed by more."
  (let ((entries nil)
        (clean t)
        (case-fold-search nil))
    (forward-comment (buffer-size))
    (cond ((eobp))
          ((looking-at "nil\\_>")
           (goto-char (match-end 0)))
          ((not (eq (char-after) ?\())
           (setq clean nil))
          (t
           (forward-char)
           (let ((open t))
             (while open
               (forward-comment (buffer-size))
               (cond ((eobp) (setq clean nil open nil))
                     ((eq (char-after) ?\)) (forward-char) (setq open nil))
                     (t (let ((entry (quor-video-mpv--parse-entry)))
                          (cond ((null entry)
                                 (setq clean nil)
                                 ;; Skipped without recursing either:
                                 ;; `scan-sexps' only counts.
                                 (unless (ignore-errors (forward-sexp) t)
                                   (setq open nil)))
                                ;; The first is the most recent.
                                ((assoc (car entry) entries))
                                (t (push entry entries))))))))))
    (when clean
      (forward-comment (buffer-size))
      (setq clean (eobp)))
    (cons (nreverse entries) clean)))

(defconst quor-video-mpv--number-regexp
  "\\([-+]?\\(?:[0-9]+\\(?:\\.[0-9]*\\)?\\|\\.[0-9]+\\)\\(?:e[-+]?[0-9]+\\)?\\)[ \t\n\r\f]*)"
  "A number as Lisp prints it, then the end of its entry.")

(defun quor-video-mpv--parse-entry ()
  "The entry (FILE . SECONDS) at point, and move past it; else nil.
FILE must be a string, SECONDS a finite number not below zero."
  (let ((start (point))
        (entry (ignore-errors
                 (when (looking-at "([ \t\n\r\f]*\"")
                   (goto-char (1- (match-end 0)))
                   (let ((file (read (current-buffer))))
                     (when (looking-at "[ \t\n\r\f]+\\.[ \t\n\r\f]+")
                       (goto-char (match-end 0))
                       (when (looking-at quor-video-mpv--number-regexp)
                         (let ((seconds (string-to-number (match-string 1))))
                           (goto-char (match-end 0))
                           (and (>= seconds 0) (< seconds 1.0e+INF)
                                (cons file seconds))))))))))
    (unless entry
      (goto-char start))
    entry))

(defun quor-video-mpv--move-aside (file problem)
  "Move FILE aside to a .bad name, since it cannot be read for PROBLEM; say so."
  (let ((aside (quor-video-mpv--aside-name file)))
    (condition-case err
        (progn
          (rename-file file aside)
          (message "Cannot read where videos were left from %s (%s); moved it aside to %s"
                   file problem aside))
      (error
       (message "Cannot read where videos were left from %s (%s), nor move it aside (%s)"
                file problem (error-message-string err))))))

(defun quor-video-mpv--aside-name (file)
  "A name for FILE moved aside that nothing has: FILE.bad, else FILE.N.bad."
  (let ((name (concat file ".bad"))
        (n 1))
    (while (file-attributes name)
      (setq n (1+ n)
            name (format "%s.%d.bad" file n)))
    name))

;;;; Taking turns

;; The lock is a directory, which only one session can make, holding a
;; file that names the session.  A directory rather than a file: a
;; file is made before what names its holder is written into it, and
;; on a full disk that writing fails and leaves an empty file nobody
;; would know to be its own.

(defun quor-video-mpv--with-positions-lock (function)
  "Call FUNCTION holding the lock on the positions file; return its value.
Waiting for it spins rather than sleeps: this may run inside a signal
handler, where running timers or reading processes' output could run
anything.  It is never long: a write holds the lock for milliseconds."
  (let* ((lock (concat (expand-file-name quor-video-mpv-resume-file) ".lock"))
         (mine (format "%d@%s %d" (emacs-pid) (system-name) (random most-positive-fixnum)))
         (deadline (+ (float-time) (* 2 quor-video-mpv--positions-lock-stale))))
    (make-directory (file-name-directory lock) t)
    (while (not (quor-video-mpv--make-lock lock mine))
      (let ((holder (quor-video-mpv--lock-holder lock)))
        (unless (memq (file-attribute-type (file-attributes lock)) '(t nil))
          (error "%s is in the way of its lock" lock))
        (when (> (float-time) deadline)
          (error "Its lock %s stays held by %s" lock (or holder "no one known")))
        (when (and (quor-video-mpv--lock-left-p lock holder)
                   ;; Not a lock someone took since it was judged.
                   (equal (quor-video-mpv--lock-holder lock) holder))
          (ignore-errors (delete-directory lock t)))))
    (unwind-protect
        (funcall function)
      (let ((holder (quor-video-mpv--lock-holder lock)))
        ;; Empty when the disk had no room for the name.
        (when (member holder (list mine "" nil))
          (ignore-errors (delete-directory lock t)))))))

(defun quor-video-mpv--make-lock (lock holder)
  "Make the directory LOCK naming HOLDER, unless there is one; non-nil if made."
  (condition-case nil
      (progn
        (make-directory lock)
        (ignore-errors
          (let ((coding-system-for-write 'utf-8-unix)
                (create-lockfiles nil))
            (write-region holder nil (expand-file-name "holder" lock) nil 'silent)))
        t)
    (file-already-exists nil)))

(defun quor-video-mpv--lock-holder (lock)
  "The holder LOCK names, or nil when it names none."
  (ignore-errors
    (with-temp-buffer
      (let ((coding-system-for-read 'utf-8-unix))
        (insert-file-contents (expand-file-name "holder" lock) nil 0 256))
      (buffer-string))))

(defun quor-video-mpv--lock-left-p (lock holder)
  "Non-nil when LOCK, naming HOLDER, was left by a session that cannot free it.
Its Emacs ran on this machine and is gone, or is this one: a signal
that ends Emacs cut its write short, and runs `kill-emacs-hook' on
top of it.  Or the lock is older than
`quor-video-mpv--positions-lock-stale' seconds."
  (let ((attributes (file-attributes lock)))
    (and attributes
         (or (> (float-time (time-since (file-attribute-modification-time attributes)))
                quor-video-mpv--positions-lock-stale)
             (and holder
                  (string-match "\\`\\([0-9]+\\)@\\([^ ]*\\) " holder)
                  (equal (match-string 2 holder) (system-name))
                  (let* ((pid (string-to-number (match-string 1 holder)))
                         (process (process-attributes pid)))
                    (or (= pid (emacs-pid))
                        (null process)
                        (equal (alist-get 'state process) "Z"))))))))

(defun quor-video-mpv--remove-unfinished-copies ()
  "Delete the copies of the positions file that writes killed midway left.
Called holding the lock, when no other session is writing one."
  (let* ((file (file-truename (expand-file-name quor-video-mpv-resume-file)))
         (copies (concat "\\`" (regexp-quote (file-name-nondirectory file)) "-.*\\.tmp\\'")))
    (dolist (copy (ignore-errors (directory-files (file-name-directory file) t copies t)))
      (ignore-errors (delete-file copy)))))

;;;; Writing

(defun quor-video-mpv--merge-positions (entries)
  "Merge what this session noted over ENTRIES, as read from the file.
The files this session noted come first, most recent first; then the
others in the file; then those kept from a file moved aside."
  (let ((seen (make-hash-table :test #'equal))
        (merged nil)
        (count 0))
    (dolist (entry (append quor-video-mpv--position-changes
                           entries
                           (and quor-video-mpv--positions-owed
                                (listp quor-video-mpv--positions)
                                quor-video-mpv--positions)))
      (unless (or (gethash (car entry) seen) (>= count quor-video-mpv--positions-limit))
        (puthash (car entry) t seen)
        (when (cdr entry)
          (push entry merged)
          (setq count (1+ count)))))
    (nreverse merged)))

(defun quor-video-mpv--write-positions (entries)
  "Replace the positions file with ENTRIES, at once or not at all.
As many of them as the file may hold: the most recent ones."
  (let ((file (file-truename (expand-file-name quor-video-mpv-resume-file))))
    (make-directory (file-name-directory file) t)
    (quor-video-mpv--write-whole
     file
     (lambda (temporary)
       (with-temp-buffer
         (insert ";; Where quor-video-mpv left each file, in seconds.\n(")
         (let ((print-length nil)
               (print-level nil)
               (print-circle nil)
               (float-output-format nil)
               (count 0))
           (while (and entries
                       (< (position-bytes (point-max))
                          (- quor-video-mpv--positions-max-bytes 8192)))
             (unless (zerop count)
               (insert "\n "))
             (prin1 (pop entries) (current-buffer))
             (setq count (1+ count))))
         (insert ")\n")
         (let ((coding-system-for-write 'utf-8-emacs-unix)
               (write-region-inhibit-fsync nil)
               (create-lockfiles nil))
           (write-region nil nil temporary nil 'silent)))))))

(defun quor-video-mpv--write-whole (file write &optional prefix)
  "Have WRITE make FILE anew, whole, or leave FILE as it was.
WRITE is called with the name of a temporary file beside FILE, to
write; once it returns, that file takes FILE's modes, or those a new
file gets, and is renamed over FILE.  Its name starts with PREFIX,
FILE's name and a dash by default, and ends in \".tmp\".  When
WRITE or the renaming signals, it is deleted, and the error goes on."
  ;; A file written in place is lost when the disk fills up halfway, or
  ;; Emacs is killed; a copy renamed over it once whole is not.
  (let ((temporary nil)
        (done nil))
    (unwind-protect
        (progn
          (setq temporary (make-temp-file (or prefix (concat file "-")) nil ".tmp"))
          (funcall write temporary)
          (set-file-modes temporary (or (file-modes file) (logand #o666 (default-file-modes))))
          (rename-file temporary file t)
          (setq done t))
      (when (and temporary (not done))
        (ignore-errors (delete-file temporary))))))

(provide 'quor-video-mpv-resume)
;;; quor-video-mpv-resume.el ends here
