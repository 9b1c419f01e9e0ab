;;; playlist-test.el --- The playlist buffer, shuffle and repeat, with real libmpv  -*- lexical-binding: t; -*-

;;; Commentary:

;; A directory of copies of a clip plays in a player buffer; its list
;; buffer shows, reorders and plays the files, and shuffle and repeat
;; change what plays next.  Batch Emacs, silent players.

;;; Code:

(require 'quor-test)
(require 'quor-video-mpv)

(setq quor-video-mpv-module-file quor-test-module
      quor-video-mpv-options '(("ao" . "null"))
      quor-video-mpv-resume-file (make-temp-file "quor-positions" nil ".eld")
      quor-video-mpv--positions 'unread
      ;; The list may take the player's only window in batch Emacs.
      quor-video-mpv-pause-when-hidden nil)

(defvar quor-playlist-loaded nil
  "The names of the files the player under test loaded, oldest first.")

(defun quor-playlist-note-load (before after)
  "Note the file the current player buffer loads, when BEFORE and AFTER say one."
  (when (and (null before) (eq after 'loading))
    (setq quor-playlist-loaded
          (append quor-playlist-loaded (list (file-name-nondirectory (quor-video-mpv-file)))))))

(defmacro quor-playlist-with (binding &rest body)
  "Play copies of a clip as a directory, and show the list, for BODY.
BINDING is (PLAYER LIST CLIP NAMES): PLAYER and LIST are bound to the
player and list buffers, CLIP names the clip copied under each of
NAMES.  `quor-playlist-loaded' collects the files loaded from the
first on.  Everything is killed and deleted after."
  (declare (indent 1))
  (pcase-let ((`(,player ,list ,clip ,names) binding))
    `(let ((directory (make-temp-file "quor-playlist" t))
           (quor-playlist-loaded nil)
           ,player ,list)
       (unless (image-type-available-p 'pbm)
         (quor-test-skip "this Emacs cannot show PBM images (built without a window system)"))
       (unwind-protect
           (progn
             (dolist (name ,names)
               (copy-file (quor-test-clip ,clip) (expand-file-name name directory)))
             (setq ,player (quor-video-mpv-open directory))
             (setq quor-playlist-loaded (list (car ,names)))
             (with-current-buffer ,player
               (add-hook 'quor-video-mpv-state-change-functions #'quor-playlist-note-load nil t))
             (setq ,list (with-current-buffer ,player (quor-video-mpv-playlist)))
             ,@body)
         (dolist (buffer (list ,list ,player))
           (when (buffer-live-p buffer)
             (kill-buffer buffer)))
         (delete-directory directory t)))))

(defun quor-playlist-lines (list)
  "The lines of LIST, the list buffer, as text."
  (with-current-buffer list
    (split-string (buffer-substring-no-properties (point-min) (point-max)) "\n" t)))

(defun quor-playlist-names (list)
  "The file names LIST shows, in order."
  (mapcar (lambda (line)
            (and (string-match "\\`. +[0-9]+  \\([^ ]+\\)" line) (match-string 1 line)))
          (quor-playlist-lines list)))

(defun quor-playlist-marked (list)
  "The marked line of LIST as (NUMBER NAME STATE), or nil; fail on two."
  (let ((marked (cl-remove-if-not (lambda (line) (string-prefix-p "\u25b6" line))
                                  (quor-playlist-lines list))))
    (should (<= (length marked) 1))
    (and marked
         (string-match "\\`\u25b6 +\\([0-9]+\\)  \\([^ ]+\\)\\(?:   \\(.*\\)\\)?\\'" (car marked))
         (list (string-to-number (match-string 1 (car marked)))
               (match-string 2 (car marked))
               (match-string 3 (car marked))))))

(defun quor-playlist-wait-marked (list number name &optional state timeout)
  "Wait until LIST marks NUMBER NAME, in STATE when given, for TIMEOUT seconds."
  (should (quor-test-wait
           (lambda ()
             (let ((marked (quor-playlist-marked list)))
               (and (equal (butlast marked) (list number name))
                    (or (not state) (equal (nth 2 marked) state)))))
           timeout)))

(defun quor-playlist-press (list key &optional name)
  "Type KEY in LIST, on the line of the file NAME when given."
  (with-current-buffer list
    (when name
      (goto-char (point-min))
      (forward-line (or (cl-position name (quor-playlist-names list) :test #'equal)
                        (error "No line for %s" name))))
    (call-interactively (key-binding (kbd key)))))

(defun quor-playlist-order (player)
  "The names of the files of PLAYER's playlist, in order."
  (mapcar #'file-name-nondirectory
          (quor-video-mpv--session-playlist (buffer-local-value 'quor-video-mpv--session player))))

(defun quor-playlist-list-header (list)
  "The text of LIST's header line.
Batch Emacs formats no header line, so this asks for it directly."
  (with-current-buffer list (quor-video-mpv-playlist--header)))

(defun quor-playlist-header (player)
  "The text of PLAYER's header line."
  (quor-video-mpv-header-text player))

(ert-deftest quor-playlist-lists-the-files-and-follows-the-player ()
  "The list numbers the files, marks the one playing with its state, and follows it."
  (quor-playlist-with (player list "short.mp4" '("a.mp4" "b.mp4" "c.mp4"))
    (should (equal (quor-playlist-names list) '("a.mp4" "b.mp4" "c.mp4")))
    (should (equal (mapcar (lambda (line) (substring line 0 3)) (quor-playlist-lines list))
                   '("\u25b6 1" "  2" "  3")))
    (quor-playlist-wait-marked list 1 "a.mp4" "playing")
    (quor-playlist-wait-marked list 2 "b.mp4" nil 5)
    (quor-playlist-wait-marked list 3 "c.mp4" "ended" 5)
    (ert-info ("a player that quits leaves a list that says so")
      (kill-buffer player)
      (should (equal (quor-playlist-list-header list)
                     " The player has stopped"))
      (should (string-match-p "has stopped" (cadr (should-error (quor-playlist-press list "RET")
                                                                :type 'user-error)))))))

(ert-deftest quor-playlist-costs-nothing-once-gone ()
  "Killing the list takes its function off the player's state hook."
  (quor-playlist-with (player list "long.mp4" '("a.mp4" "b.mp4"))
    (let ((hooked (lambda ()
                    (with-current-buffer player
                      (memq #'quor-video-mpv-playlist--state-changed
                            quor-video-mpv-state-change-functions)))))
      (should (funcall hooked))
      (kill-buffer list)
      (should-not (funcall hooked))
      (ert-info ("shown again, it follows again")
        (setq list (with-current-buffer player (quor-video-mpv-playlist)))
        (should (funcall hooked))
        (quor-playlist-press list "RET" "b.mp4")
        (quor-playlist-wait-marked list 2 "b.mp4" "playing")))))

(ert-deftest quor-playlist-ret-and-mouse-1-play-the-file-at-point ()
  "RET, or a click, plays the file of that line, which the list then marks."
  (quor-playlist-with (player list "long.mp4" '("a.mp4" "b.mp4" "c.mp4"))
    (quor-playlist-wait-marked list 1 "a.mp4" "playing")
    (dolist (case `(("c.mp4" 3 ,(lambda () (quor-playlist-press list "RET" "c.mp4")))
                    ("b.mp4" 2 ,(lambda ()
                                  (let ((window (display-buffer list)))
                                    (with-current-buffer list
                                      (quor-video-mpv-playlist-mouse-play
                                       `(mouse-1 (,window ,(save-excursion
                                                             (goto-char (point-min))
                                                             (forward-line 1)
                                                             (+ (point) 4))
                                                          (0 . 0) 0)))))))))
      (pcase-let ((`(,name ,number ,play) case))
        (ert-info (name)
          (funcall play)
          (quor-playlist-wait-marked list number name "playing")
          (should (equal (file-name-nondirectory (quor-video-mpv-file player)) name))
          (should (string-match-p (format "  %d/3  %s" number (regexp-quote name))
                                  (quor-playlist-header player))))))))

;;; A long list

(ert-deftest quor-playlist-moving-on-in-a-long-list-holds-emacs-briefly ()
  "With the list of 50,000 files shown, a move to the next file redraws what changed only.
The list stays right, line for line."
  (let* ((count 50000)
         (directory (make-temp-file "quor-playlist-long" t))
         (names (cl-coerce (cl-loop for i below count collect (format "f%05d.mp4" i)) 'vector))
         ;; The lines while no file is marked, all as long.
         (unmarked (mapconcat (lambda (i) (format "  %5d  %s\n" (1+ i) (aref names i)))
                              (number-sequence 0 (1- count)) ""))
         (length (/ (length unmarked) count))
         (marked (lambda (number)
                   (format "\u25b6 %5d  %s   playing\n" number (aref names (1- number)))))
         (player nil)
         (list nil)
         (marks-p (lambda (number)
                    (with-current-buffer list
                      (let ((start (+ (point-min) (* (1- number) length))))
                        (equal (buffer-substring-no-properties
                                start (min (point-max) (+ start length 10)))
                               (funcall marked number))))))
         (check (lambda (number)
                  (with-current-buffer list
                    (should (equal (buffer-substring-no-properties (point-min) (point-max))
                                   (concat (substring unmarked 0 (* (1- number) length))
                                           (funcall marked number)
                                           (substring unmarked (* number length)))))
                    (dolist (position (list 0 (1- number) (1- count)))
                      (goto-char (point-min))
                      (forward-line position)
                      (should (eq (get-text-property (point) 'face)
                                  (and (= position (1- number)) 'bold)))
                      (should (eq (get-text-property (point) 'quor-video-mpv-playlist-position)
                                  position)))))))
    (unless (image-type-available-p 'pbm)
      (quor-test-skip "this Emacs cannot show PBM images (built without a window system)"))
    (unwind-protect
        (progn
          ;; Links, not copies: the same clip under every name.
          (mapc (lambda (name)
                  (add-name-to-file (quor-test-clip "long.mp4") (expand-file-name name directory)))
                names)
          (setq player (quor-video-mpv-open directory)
                list (with-current-buffer player (quor-video-mpv-playlist)))
          (should (quor-test-wait (lambda () (funcall marks-p 1)) 20))
          (funcall check 1)
          (dolist (number '(2 3 4))
            (ert-info ((format "to file %d" number))
              (let ((gap (quor-test-longest-gap
                          (lambda ()
                            (with-current-buffer player (quor-video-mpv-next-file))
                            (should (quor-test-wait (lambda () (funcall marks-p number)) 20))))))
                ;; The move itself holds Emacs a few tenths of a second;
                ;; drawing every line again added four or five seconds.
                (ert-info ((format "Emacs was held %.2f s" gap))
                  (should (< gap 2.0))))
              (funcall check number))))
      (dolist (buffer (list list player))
        (when (buffer-live-p buffer)
          (kill-buffer buffer)))
      (delete-directory directory t))))

;;; Reordering

(ert-deftest quor-playlist-reordering-keeps-the-file-playing ()
  "Moving, taking out and putting back reorder the list; the file playing plays on."
  (quor-playlist-with (player list "long.mp4" '("a.mp4" "b.mp4" "c.mp4" "d.mp4"))
    (quor-playlist-press list "RET" "b.mp4")
    (quor-playlist-wait-marked list 2 "b.mp4" "playing")
    (setq quor-playlist-loaded nil)
    (dolist (case '((("M-<up>" "c.mp4") ("a.mp4" "c.mp4" "b.mp4" "d.mp4") "c.mp4")
                    (("M-<up>" "b.mp4") ("a.mp4" "b.mp4" "c.mp4" "d.mp4") "b.mp4")
                    (("M-<up>" "b.mp4") ("b.mp4" "a.mp4" "c.mp4" "d.mp4") "b.mp4")
                    (("M-<down>" "b.mp4") ("a.mp4" "b.mp4" "c.mp4" "d.mp4") "b.mp4")
                    (("M-<down>" "c.mp4") ("a.mp4" "b.mp4" "d.mp4" "c.mp4") "c.mp4")
                    ;; Taken out one after the other, they go back together.
                    (("C-k" "d.mp4") ("a.mp4" "b.mp4" "c.mp4") "c.mp4")
                    (("C-k" "a.mp4") ("b.mp4" "c.mp4") "b.mp4")
                    (("C-y" "c.mp4") ("b.mp4" "d.mp4" "a.mp4" "c.mp4") "c.mp4")
                    (("C-k" "c.mp4") ("b.mp4" "d.mp4" "a.mp4") nil)
                    (("C-y" nil) ("b.mp4" "d.mp4" "a.mp4" "c.mp4") nil)))
      (pcase-let ((`((,key ,name) ,order ,at-point) case))
        (ert-info ((format "%s on %s" key name))
          (if name
              (quor-playlist-press list key name)
            ;; Past the last line.
            (with-current-buffer list
              (goto-char (point-max))
              (call-interactively (key-binding (kbd key)))))
          (should (equal (quor-playlist-order player) order))
          (should (equal (quor-playlist-names list) order))
          (with-current-buffer list
            (should (equal (nth (1- (line-number-at-pos)) (quor-playlist-names list)) at-point)))
          (let ((number (1+ (cl-position "b.mp4" order :test #'equal))))
            (quor-playlist-wait-marked list number "b.mp4" "playing")
            (should (string-match-p (format "  %d/%d  b\\.mp4" number (length order))
                                    (quor-playlist-header player)))))))
    (ert-info ("the file playing played on")
      (should-not quor-playlist-loaded)
      (should (equal (file-name-nondirectory (quor-video-mpv-file player)) "b.mp4"))
      (should (equal (quor-video-mpv-state player) 'playing)))
    (ert-info ("the file playing cannot be taken out")
      (should-error (quor-playlist-press list "C-k" "b.mp4") :type 'user-error)
      (should (equal (quor-playlist-order player) '("b.mp4" "d.mp4" "a.mp4" "c.mp4"))))
    (ert-info ("at the ends, nothing moves")
      (should-error (quor-playlist-press list "M-<up>" "b.mp4") :type 'user-error)
      (should-error (quor-playlist-press list "M-<down>" "c.mp4") :type 'user-error)
      (should-error (quor-playlist-press list "C-y" "c.mp4") :type 'user-error))
    (ert-info ("the new order plays")
      (quor-playlist-press list "RET" "a.mp4")
      (quor-playlist-wait-marked list 3 "a.mp4" "playing")
      (with-current-buffer player (quor-video-mpv-seek-to 9.8))
      (quor-playlist-wait-marked list 4 "c.mp4" "playing" 5))))

(ert-deftest quor-playlist-d-removes-from-the-list-not-the-disk ()
  "d takes a file off the list and leaves it on disk; the file playing stays."
  (quor-playlist-with (player list "long.mp4" '("a.mp4" "b.mp4" "c.mp4"))
    (quor-playlist-wait-marked list 1 "a.mp4" "playing")
    (let ((removed (expand-file-name "b.mp4" (file-name-directory (quor-video-mpv-file player)))))
      (quor-playlist-press list "d" "b.mp4")
      (should (equal (quor-playlist-names list) '("a.mp4" "c.mp4")))
      (should (equal (quor-playlist-order player) '("a.mp4" "c.mp4")))
      (should (file-exists-p removed))
      (ert-info ("the file playing stays, and so does what was to come")
        (should-error (quor-playlist-press list "d" "a.mp4") :type 'user-error)
        (should (equal (quor-playlist-order player) '("a.mp4" "c.mp4")))
        (should (string-match-p "  1/2  a\\.mp4" (quor-playlist-header player)))
        (with-current-buffer player (quor-video-mpv-seek-to 9.8))
        (quor-playlist-wait-marked list 2 "c.mp4" "playing" 5)))))

;;; Shuffle and repeat

(ert-deftest quor-playlist-shuffle-keeps-the-file-playing-first-and-plays-each-once ()
  "Shuffle puts the file playing first, the others after in a new order, each once."
  (let ((names '("a.mp4" "b.mp4" "c.mp4" "d.mp4" "e.mp4")))
    (quor-playlist-with (player list "short.mp4" names)
      (quor-playlist-press list "RET" "c.mp4")
      ;; Paused before it starts, as the clip is short.
      (should (quor-video-mpv--native-set-property (quor-video-mpv-player player) "pause" t))
      (quor-playlist-wait-marked list 3 "c.mp4" "paused")
      (let ((orders nil))
        (dotimes (_ 10)
          (quor-playlist-press list "s")
          (push (quor-playlist-order player) orders)
          (should (equal (car (quor-playlist-order player)) "c.mp4"))
          (should (equal (sort (copy-sequence (quor-playlist-order player)) #'string<) names))
          (should (equal (quor-playlist-names list) (quor-playlist-order player)))
          (quor-playlist-wait-marked list 1 "c.mp4" "paused"))
        (ert-info ("the orders differ")
          (should (cdr (delete-dups orders)))))
      (let ((order (quor-playlist-order player)))
        (setq quor-playlist-loaded nil)
        (with-current-buffer player (quor-video-mpv-toggle-pause))
        (quor-playlist-wait-marked list 5 (nth 4 order) "ended" 10)
        (should (equal quor-playlist-loaded (cdr order)))))))

(ert-deftest quor-playlist-repeat-all-plays-the-first-after-the-last ()
  "Repeat all goes on with the first file after the last, and says so while on."
  (quor-playlist-with (player list "short.mp4" '("a.mp4" "b.mp4" "c.mp4"))
    (should-not (string-match-p "repeat" (quor-playlist-header player)))
    (quor-playlist-press list "r")
    (should (equal (quor-playlist-list-header list)
                   " 3 files   repeat all"))
    (should (string-match-p "  [0-9]/3  repeat all  " (quor-playlist-header player)))
    (should (quor-test-wait (lambda () (>= (length quor-playlist-loaded) 5)) 10))
    (should (equal (cl-subseq quor-playlist-loaded 0 5) '("a.mp4" "b.mp4" "c.mp4" "a.mp4" "b.mp4")))
    (ert-info ("off, the last file ends it")
      (quor-playlist-press list "r")
      (quor-playlist-press list "r")
      (should (equal (quor-playlist-list-header list)
                     " 3 files   repeat off"))
      (quor-playlist-wait-marked list 3 "c.mp4" "ended" 10)
      (should-not (string-match-p "repeat" (quor-playlist-header player))))))

(ert-deftest quor-playlist-repeat-one-plays-the-file-again ()
  "Repeat one plays the file playing again and again; off, the next one follows."
  (quor-playlist-with (player list "short.mp4" '("a.mp4" "b.mp4"))
    (let ((restarts 0))
      (with-current-buffer player
        (add-hook 'quor-video-mpv-event-functions
                  (lambda (event)
                    (when (eq (plist-get event :event) 'seek) (cl-incf restarts)))
                  nil t))
      (quor-playlist-press list "r")
      (quor-playlist-press list "r")
      (should (string-match-p "  1/2  repeat one  a\\.mp4" (quor-playlist-header player)))
      (should (quor-test-wait (lambda () (>= restarts 3)) 10))
      (should (equal quor-playlist-loaded '("a.mp4")))
      (should (eq (quor-video-mpv-state player) 'playing))
      (ert-info ("off, the next file follows")
        (quor-playlist-press list "r")
        (quor-playlist-wait-marked list 2 "b.mp4" "ended" 10)
        (should (equal quor-playlist-loaded '("a.mp4" "b.mp4")))))))

(ert-deftest quor-playlist-repeat-all-stops-where-nothing-plays ()
  "A playlist none of whose files plays is not tried round and round."
  (quor-playlist-with (player list "bogus.mp4" '("a.mp4" "b.mp4" "c.mp4"))
    (quor-playlist-press list "r")
    (should (quor-test-wait (lambda () (eq (quor-video-mpv-state player) 'failed)) 20))
    (should (<= (length quor-playlist-loaded) 6))
    (should (string-match-p "\\`\u25b6 +3  c\\.mp4   failed: " (nth 2 (quor-playlist-lines list))))))

(provide 'playlist-test)
;;; playlist-test.el ends here
