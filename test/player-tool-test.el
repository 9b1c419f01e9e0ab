;;; player-tool-test.el --- The player as a daily tool, with real libmpv  -*- lexical-binding: t; -*-

;;; Commentary:

;; What a user of the player meets: states in the header line, one
;; audible player, keys that say what they did, frames saved as seen,
;; commands from other buffers, Org links, resuming, playlists and
;; sound files.  Batch Emacs, silent players, generated clips.

;;; Code:

(require 'quor-test)
(require 'quor-video-mpv)

(setq quor-video-mpv-module-file quor-test-module
      quor-video-mpv-options '(("ao" . "null"))
      ;; Each test starts its files from the beginning: a position left
      ;; by an earlier test would move where the next one starts.
      quor-video-mpv-resume nil
      quor-video-mpv-resume-file (make-temp-file "quor-positions" nil ".eld")
      quor-video-mpv--positions 'unread)

(defconst quor-tool-source
  (file-name-directory (locate-library "quor-video-mpv"))
  "The directory of the package under test.")

(defmacro quor-tool-with (bindings &rest body)
  "Bind each (VAR FILE) of BINDINGS to a buffer playing FILE, for BODY.
FILE is a clip's name or a file name; the buffers are killed after."
  (declare (indent 1))
  `(let (,@(mapcar #'car bindings))
     (unless (image-type-available-p 'pbm)
       (quor-test-skip "this Emacs cannot show PBM images (built without a window system)"))
     (unwind-protect
         (progn
           ,@(mapcar (lambda (binding)
                       `(setq ,(car binding) (quor-video-mpv-open (quor-tool-file ,(cadr binding)))))
                     bindings)
           ,@body)
       (dolist (buffer (list ,@(mapcar #'car bindings)))
         (when (buffer-live-p buffer)
           (kill-buffer buffer))))))

(defun quor-tool-file (name)
  "NAME if it is an absolute file name, else the clip of that name."
  (if (file-name-absolute-p name) name (quor-test-clip name)))

(defun quor-tool-header (buffer)
  "The text of BUFFER's header line."
  (quor-video-mpv-header-text buffer))

(defun quor-tool-get (buffer name type)
  "BUFFER's player property NAME as TYPE."
  (quor-video-mpv--native-get-property (quor-video-mpv-player buffer) name type))

(defun quor-tool-wait-state (buffer state &optional timeout)
  "Wait until BUFFER's player is in STATE; fail after TIMEOUT seconds."
  (should (quor-test-wait (lambda () (eq (quor-video-mpv-state buffer) state)) timeout)))

(defun quor-tool-paused-at (buffer seconds)
  "Pause BUFFER's player at SECONDS and wait until it is there."
  (should (quor-test-wait (lambda () (memq (quor-video-mpv-state buffer) '(playing paused)))))
  (with-current-buffer buffer
    (quor-video-mpv--native-set-property (quor-video-mpv-player) "pause" t)
    (quor-video-mpv-seek-to seconds))
  (should (quor-test-wait
           (lambda ()
             (let ((position (quor-tool-get buffer "time-pos" 'float)))
               (and position (< (abs (- position seconds)) 0.01)
                    (not (quor-tool-get buffer "seeking" 'bool))))))))

(defun quor-tool-image (buffer)
  "The image BUFFER shows, or nil."
  (let ((display (get-text-property 1 'display buffer)))
    (and (eq (car-safe display) 'image) display)))

(defun quor-tool-press (buffer key)
  "Type KEY in BUFFER; return what it said."
  (with-current-buffer buffer
    (quor-test-messages (call-interactively (key-binding (kbd key))))))

(defun quor-tool-says (cases)
  "Press each key of CASES, (BUFFER KEY SAID), and check what it said.
SAID is a regexp for the whole of the last message."
  (pcase-dolist (`(,buffer ,key ,said) cases)
    (ert-info ((format "%s in %s" key (buffer-name buffer)))
      (should (string-match-p (concat "\\`" said "\\'")
                              (car (last (quor-tool-press buffer key))))))))

(defun quor-tool-timers ()
  "The player's timers that are waiting."
  (cl-remove-if-not (lambda (timer) (eq (timer--function timer) #'quor-video-mpv--tick))
                    timer-list))

;;; One state, always shown

(ert-deftest quor-tool-states-from-loading-to-the-end ()
  "The header says Loading, Playing, Paused, Ended; at the end both times agree."
  (quor-tool-with ((buffer "long.mp4"))
    (should (string-prefix-p " Loading" (quor-tool-header buffer)))
    (quor-tool-wait-state buffer 'playing)
    (should (quor-test-wait (lambda () (string-prefix-p " Playing" (quor-tool-header buffer)))))
    (quor-tool-press buffer "SPC")
    (should (string-prefix-p " Paused" (quor-tool-header buffer)))
    (with-current-buffer buffer (quor-video-mpv-seek-to 9.8))
    (quor-tool-press buffer "SPC")
    (quor-tool-wait-state buffer 'ended 5)
    (should (quor-test-wait
             (lambda () (string-match-p "\\` Ended +00:00:10 / 00:00:10 " (quor-tool-header buffer)))))
    (ert-info ("SPC at the end plays again from the start")
      (quor-tool-press buffer "SPC")
      (quor-tool-wait-state buffer 'playing)
      (should (< (quor-tool-get buffer "time-pos" 'float) 1.0)))))

(ert-deftest quor-tool-failed-open-leaves-nothing-behind ()
  "A file that cannot play shows Failed with the reason, and no player stays."
  (let ((threads (progn (quor-video-mpv--native-destroy
                         (quor-video-mpv--native-create '(("ao" . "null"))))
                        (sleep-for 0.2)
                        (quor-test-thread-count))))
    (dolist (case '(("/nonexistent/clip.mp4" "no such file: /nonexistent/clip.mp4")
                    ("bogus.mp4" "not a media file")))
      (ert-info ((car case))
        (quor-tool-with ((buffer (car case)))
          (quor-tool-wait-state buffer 'failed)
          (should (equal (quor-video-mpv-failure buffer) (cadr case)))
          (should (string-prefix-p (concat " Failed: " (cadr case)) (quor-tool-header buffer)))
          (should (string-match-p "Cannot play" (with-current-buffer buffer (buffer-string))))
          (should-not (quor-video-mpv-player buffer))
          (should-not (quor-tool-timers))
          (should (quor-test-wait (lambda () (<= (quor-test-thread-count) threads))))
          (ert-info ("the state stays")
            (sleep-for 0.5)
            (should (string-prefix-p " Failed" (quor-tool-header buffer)))))))))

(ert-deftest quor-tool-hooks-follow-the-state-and-the-status ()
  "State changes and status reads reach their hooks, in the player's buffer."
  (let* ((changes nil)
         (statuses 0)
         (record (lambda (before after) (push (list (current-buffer) before after) changes)))
         (count (lambda () (cl-incf statuses))))
    (add-hook 'quor-video-mpv-state-change-functions record)
    (add-hook 'quor-video-mpv-status-functions count)
    (unwind-protect
        (quor-tool-with ((buffer "short.mp4"))
          (quor-tool-wait-state buffer 'ended 5)
          (should (equal (mapcar #'cdr (reverse changes))
                         '((nil loading) (loading playing) (playing ended))))
          (should (cl-every (lambda (change) (eq (car change) buffer)) changes))
          (should (> statuses 0))
          (setq changes nil)
          (quor-tool-with ((bad "bogus.mp4"))
            (quor-tool-wait-state bad 'failed 5)
            (should (equal (reverse changes) `((,bad nil loading) (,bad loading failed))))))
      (remove-hook 'quor-video-mpv-state-change-functions record)
      (remove-hook 'quor-video-mpv-status-functions count))))

;;; One audible player

(ert-deftest quor-tool-opening-a-file-pauses-the-others ()
  "A new file pauses the players playing, unless told not to."
  ;; Batch Emacs has one window: the older buffers are hidden.
  (setq quor-video-mpv-pause-when-hidden nil)
  (unwind-protect
      (quor-tool-opening-pauses-others)
    (custom-reevaluate-setting 'quor-video-mpv-pause-when-hidden)))

(defun quor-tool-opening-pauses-others ()
  "The body of `quor-tool-opening-a-file-pauses-the-others'."
  (quor-tool-with ((first "long.mp4"))
    (quor-tool-wait-state first 'playing)
    (quor-tool-with ((second (quor-test-talk-clip)))
      (quor-tool-wait-state second 'playing)
      (should (eq (quor-tool-get first "pause" 'bool) t))
      (should (eq (quor-video-mpv-state first) 'paused))
      (let ((quor-video-mpv-pause-others nil))
        (quor-tool-with ((third "green.mp4"))
          (quor-tool-wait-state third 'playing)
          (should-not (quor-tool-get second "pause" 'bool)))))))

(ert-deftest quor-tool-hidden-video-pauses-until-shown ()
  "A video no window shows pauses, and goes on when shown, unless paused by hand."
  (quor-tool-with ((buffer "long.mp4"))
    (quor-tool-wait-state buffer 'playing)
    (dolist (case '((nil playing) (before-hiding paused) (while-hidden playing)))
      (pcase-let ((`(,by-hand ,after) case))
        (ert-info ((format "paused by hand: %s" by-hand))
          (switch-to-buffer buffer)
          (when (eq by-hand 'before-hiding)
            (quor-tool-press buffer "SPC"))
          (switch-to-buffer (get-buffer-create "*notes*"))
          (should (quor-test-wait (lambda () (eq (quor-tool-get buffer "pause" 'bool) t)) 2))
          (when (eq by-hand 'while-hidden)
            ;; From the notes buffer: the user wants it to go on.
            (quor-video-mpv-toggle-pause)
            (sleep-for 0.5)
            (should-not (quor-tool-get buffer "pause" 'bool)))
          ;; Batch Emacs never redisplays, so only the loop's slow look
          ;; while nothing plays finds the buffer shown again.
          (switch-to-buffer buffer)
          (quor-tool-wait-state buffer after (+ quor-video-mpv--idle-interval 2))
          (when (eq after 'paused)
            (quor-tool-press buffer "SPC")
            (quor-tool-wait-state buffer 'playing)))))))

;;; Keys that give feedback

(ert-deftest quor-tool-keys-say-what-they-did ()
  "Track, chapter and mute keys say what is on now; failures are sentences."
  ;; Two players, both playing.
  (let ((quor-video-mpv-pause-others nil))
    (quor-tool-with ((talk (quor-test-talk-clip)) (plain "long.mp4"))
      (quor-tool-wait-state plain 'playing)
      (switch-to-buffer talk)
      (quor-tool-wait-state talk 'playing)
      ;; Early in the first chapter, to step through them.  Chapters
      ;; come before tracks: libmpv 0.35 may land a seek sent just after
      ;; a track changed on a frame read before it.
      (quor-tool-paused-at talk 1.0)
      (quor-tool-says `((,talk "n" "Chapter 2/3: Middle")
                        (,talk "n" "Chapter 3/3: End")
                        (,talk "n" "No next chapter")
                        (,talk "p" "Chapter 2/3: Middle")
                        (,plain "n" "No chapters")
                        (,plain "p" "No chapters")))
      (ert-info ("the chapter went where it said")
        (should (quor-test-wait (lambda () (and (eql (quor-tool-get talk "chapter" 'int) 1)
                                                (not (quor-tool-get talk "seeking" 'bool)))))))
      (quor-tool-says `((,talk "a" "Audio: off")
                        (,talk "a" "Audio: .+")
                        (,talk "m" "Muted")
                        (,talk "m" "Sound on")
                        (,talk "N" "No next file")))
      (ert-info ("subtitles, on and off")
        (should (equal (sort (mapcar (lambda (_) (car (last (quor-tool-press talk "j")))) '(1 2))
                             #'string<)
                       '("Subtitles: Words (eng)" "Subtitles: off")))))))

;;; Saving a frame

(ert-deftest quor-tool-save-the-frame-seen-when-the-key-was-pressed ()
  "`s' keeps the frame on screen when pressed, named after its time."
  (quor-test-require-programs "identify")
  (let ((directory (make-temp-file "quor-saved" t)))
    (unwind-protect
        (quor-tool-with ((buffer "long.mp4"))
          (dolist (case '(("seen.tif" "TIFF") ("seen.ppm" "PPM") ("seen.png" "PNG")))
            (ert-info ((car case))
              (quor-tool-paused-at buffer 2.0)
              (let ((seen (with-current-buffer buffer
                            (quor-video-mpv--native-render-tiff (quor-video-mpv-player) 320 180)))
                    asked)
                  (cl-letf (((symbol-function 'read-file-name)
                             (lambda (_prompt dir _default _mustmatch initial)
                               (setq asked (list dir initial))
                               ;; The user takes a while to type a name.
                               (quor-tool-paused-at buffer 6.0)
                               (expand-file-name (car case) directory))))
                  (quor-tool-press buffer "s"))
                (should (equal asked (list (file-name-directory (quor-test-clip "long.mp4"))
                                           "long-00.00.02.000.png")))
                (let ((file (expand-file-name (car case) directory)))
                  (should (equal (quor-test--run-identify file)
                                 (format "%s 320 180" (cadr case))))
                  (should (equal (quor-tool-pixels file) (substring seen 128))))))))
      (delete-directory directory t))))

(defun quor-test--run-identify (file)
  "What ImageMagick's identify says of FILE: format, width, height."
  (with-temp-buffer
    (should (eq 0 (call-process "identify" nil t nil "-format" "%m %w %h" file)))
    (buffer-string)))

(defun quor-tool-pixels (file)
  "The RGB bytes of the image FILE, as ImageMagick decodes them."
  (with-temp-buffer
    (set-buffer-multibyte nil)
    (let ((coding-system-for-read 'binary))
      (should (eq 0 (call-process "convert" nil t nil file "-depth" "8" "rgb:-"))))
    (buffer-string)))

;; What a user meets when the name or the disk is not a plain one.

(defun quor-tool-save (buffer answer &optional edit)
  "Press `s' in BUFFER as a user would; return what the user met.
In the minibuffer the user takes the text shown, changed by EDIT (a
function of that text) if given, and answers ANSWER, `yes' or `no',
to any question.  Return (SHOWN QUESTIONS SAID): the minibuffer's
text, the questions asked, and the messages and user error."
  (let (shown questions)
    ;; The user stands in for the minibuffer alone: `read-file-name'
    ;; runs, with what it does to the text (environment variables).
    (cl-letf (((symbol-function 'completing-read)
               (lambda (_prompt _table _predicate _require initial &rest _)
                 (setq shown (or (car-safe initial) initial))
                 (funcall (or edit #'identity) shown)))
              ((symbol-function 'y-or-n-p)
               (lambda (prompt) (push prompt questions) (eq answer 'yes)))
              ((symbol-function 'yes-or-no-p)
               (lambda (prompt) (push prompt questions) (eq answer 'yes))))
      (let ((said (quor-tool-press buffer "s")))
        (list shown (nreverse questions) said)))))

(defun quor-tool-bytes (file)
  "The bytes of FILE."
  (with-temp-buffer
    (set-buffer-multibyte nil)
    (insert-file-contents-literally file)
    (buffer-string)))

(defun quor-tool-files (directory)
  "The names of the files in DIRECTORY, sorted."
  (directory-files directory nil directory-files-no-dot-files-regexp))

(defconst quor-tool-precious "P6\n1 1\n255\nkeep"
  "The bytes of a file that saving a frame must not destroy unasked.")

(ert-deftest quor-tool-save-asks-before-replacing-a-file ()
  "`s' on an existing file asks first; no keeps it, yes and Lisp callers replace it."
  (let* ((directory (make-temp-file "quor-saved" t))
         (quor-video-mpv-save-directory directory)
         (file (expand-file-name "long-00.00.02.000.png" directory)))
    (unwind-protect
        (quor-tool-with ((buffer "long.mp4"))
          (quor-tool-paused-at buffer 2.0)
          (dolist (case '(("a new file" nil yes 0 frame)
                          ("answered no" t no 1 kept)
                          ("answered yes" t yes 1 frame)
                          ("from Lisp" t lisp 0 frame)))
            (pcase-let ((`(,name ,exists ,answer ,questions ,outcome) case))
              (ert-info (name)
                (if exists
                    (quor-test-write-bytes quor-tool-precious file)
                  (when (file-exists-p file) (delete-file file)))
                (pcase-let ((`(,_shown ,asked ,said)
                             (if (eq answer 'lisp)
                                 (list nil nil (with-current-buffer buffer
                                                 (quor-video-mpv-save-frame file)))
                               (quor-tool-save buffer answer))))
                  (ert-info ((format "said %S" said))
                    (should (= (length asked) questions))
                    (when asked
                      (should (string-match-p (regexp-quote (file-name-nondirectory file))
                                              (car asked))))
                    (should (equal (quor-tool-files directory) (list (file-name-nondirectory file))))
                    (if (eq outcome 'kept)
                        (should (equal (quor-tool-bytes file) quor-tool-precious))
                      (should (string-prefix-p "\211PNG\r\n" (quor-tool-bytes file)))
                      (should (= (file-modes file) (logand #o666 (default-file-modes))))))))))
          (ert-info ("a replaced file keeps its permissions")
            (set-file-modes file #o600)
            (quor-tool-save buffer 'yes)
            (should (= (file-modes file) #o600))))
      (delete-directory directory t))))

(ert-deftest quor-tool-save-keeps-dollars-in-names ()
  "A `$' in the video's name or directory stays a `$' in the name saved to."
  (let* ((directory (make-temp-file "quor-$USER-" t))
         (clip (expand-file-name "price$HOME.mp4" directory)))
    (unwind-protect
        (progn
          (copy-file (quor-test-clip "long.mp4") clip)
          (quor-tool-with ((buffer clip))
            (quor-tool-paused-at buffer 2.0)
            (dolist (case '(("RET" nil "price$HOME-00.00.02.000.png")
                            ("the extension changed" ("\\.png\\'" . ".tif")
                             "price$HOME-00.00.02.000.tif")))
              (pcase-let ((`(,name ,edit ,saved) case))
                (ert-info (name)
                  (pcase-let ((`(,shown ,_asked ,said)
                               (quor-tool-save buffer 'no
                                               (and edit
                                                    (lambda (text)
                                                      (replace-regexp-in-string
                                                       (car edit) (cdr edit) text t t))))))
                    (ert-info ((format "said %S" said))
                      (should (equal (substitute-in-file-name shown)
                                     (expand-file-name "price$HOME-00.00.02.000.png" directory)))
                      (should (equal said (list (concat "Saved " (abbreviate-file-name
                                                                  (expand-file-name saved directory))))))
                      (should (file-exists-p (expand-file-name saved directory))))))))
            (should (equal (quor-tool-files directory)
                           '("price$HOME-00.00.02.000.png" "price$HOME-00.00.02.000.tif"
                             "price$HOME.mp4")))))
      (delete-directory directory t))))

(ert-deftest quor-tool-save-on-a-full-disk ()
  "Saving to a full disk says so in a sentence, and leaves the files as they were."
  (let ((directory (make-temp-file "quor-full" t)))
    (unwind-protect
        (progn
          ;; Room for a small file, not for a frame.
          (unless (eq 0 (call-process "mount" nil nil nil "-t" "tmpfs" "-o" "size=64k"
                                      "tmpfs" directory))
            (quor-test-skip "cannot mount a small tmpfs (needs root)"))
          (unwind-protect
              (let ((kept (expand-file-name "kept.ppm" directory)))
                (quor-test-write-bytes quor-tool-precious kept)
                (quor-tool-with ((buffer "long.mp4"))
                  (quor-tool-paused-at buffer 2.0)
                  (dolist (name '("kept.ppm" "new.ppm" "new.tif"))
                    (ert-info (name)
                      (let ((file (expand-file-name name directory)))
                        (pcase-let ((`(,_shown ,_asked ,said)
                                     (quor-tool-save buffer 'yes (lambda (_) file))))
                          (should (equal said
                                         (list (format "Cannot save the frame to %s: No space left on device"
                                                       (abbreviate-file-name file)))))
                          (should (equal (quor-tool-files directory) '("kept.ppm")))
                          (should (equal (quor-tool-bytes kept) quor-tool-precious))))))))
            (call-process "umount" nil nil nil directory)))
      (delete-directory directory t))))

(defun quor-tool-fill (directory free)
  "Fill the file system of DIRECTORY, a small tmpfs, but for FREE bytes.
The file filler in DIRECTORY takes the room."
  (should (eq 0 (call-process "sh" nil nil nil "-c"
                              "dd if=/dev/zero of=\"$1/filler\" bs=4096 2>/dev/null
truncate -s \"-$2\" \"$1/filler\""
                              "sh" directory (number-to-string free)))))

(ert-deftest quor-tool-an-image-libmpv-cuts-short-is-not-saved ()
  "On a full disk, a PNG or JPEG save, or `C-c v i', says why and changes nothing.
libmpv writes those images: a file it leaves empty or cut short
replaces nothing, and no link goes into the notes."
  (require 'org)
  (let ((directory (make-temp-file "quor-full" t))
        (create-lockfiles nil))
    (unwind-protect
        (progn
          (unless (eq 0 (call-process "mount" nil nil nil "-t" "tmpfs" "-o" "size=512k"
                                      "tmpfs" directory))
            (quor-test-skip "cannot mount a small tmpfs (needs root)"))
          (unwind-protect
              (let ((kept (expand-file-name "kept.png" directory))
                    (refused (lambda (file said)
                               (should (string-match-p
                                        (format "\\`Cannot save the frame to %s: "
                                                (regexp-quote (abbreviate-file-name file)))
                                        (car (last said))))
                               (should-not (cl-find-if (lambda (text) (string-prefix-p "Saved" text))
                                                       said)))))
                (quor-test-write-bytes quor-tool-precious kept)
                (quor-tool-with ((buffer "long.mp4"))
                  (quor-tool-paused-at buffer 2.0)
                  (dolist (case '(("kept.png" 0) ("new.png" 0) ("new.png" 4096) ("new.jpg" 4096)))
                    (pcase-let ((`(,name ,free) case))
                      (ert-info ((format "s to %s with %d bytes free" name free))
                        (quor-tool-fill directory free)
                        (let ((file (expand-file-name name directory)))
                          (pcase-let ((`(,_shown ,_asked ,said)
                                       (quor-tool-save buffer 'yes (lambda (_) file))))
                            (ert-info ((format "said %S" said))
                              (funcall refused file said)
                              (should (equal (quor-tool-files directory) '("filler" "kept.png")))
                              (should (equal (quor-tool-bytes kept) quor-tool-precious))))))))
                  (dolist (free '(0 4096))
                    (ert-info ((format "C-c v i into notes with %d bytes free" free))
                      (quor-tool-fill directory free)
                      (let ((notes (find-file-noselect (expand-file-name "notes.org" directory))))
                        (unwind-protect
                            (with-current-buffer notes
                              (insert "* Lecture\n")
                              (let ((said (quor-test-messages (quor-video-mpv-insert-frame))))
                                (ert-info ((format "said %S" said))
                                  (funcall refused (expand-file-name "frames/long-00.00.02.000.png"
                                                                     directory)
                                           said)
                                  (should (equal (buffer-string) "* Lecture\n"))
                                  (should (equal (quor-tool-files directory)
                                                 '("filler" "kept.png"))))))
                          (with-current-buffer notes (set-buffer-modified-p nil))
                          (kill-buffer notes)))))))
            (call-process "umount" nil nil nil directory)))
      (delete-directory directory t))))

;; libmpv's own window hands no frame over: a second player renders the
;; same moment, which must be the frame on screen.
(ert-deftest quor-tool-a-still-from-a-player-of-its-own-is-the-frame-on-screen ()
  "The frame another player renders at the moment on screen is the one shown."
  (quor-tool-with ((buffer (quor-test-talk-clip)) (turned "corner-90.mp4"))
    (dolist (case `((,buffer 2.5 "Words" (320 . 180)) (,buffer 7.1 "Words" (320 . 180))
                    (,turned 0.5 nil (180 . 320))))
      (pcase-let ((`(,player-buffer ,seconds ,subtitles ,size) case))
        (ert-info ((format "%s at %s" (buffer-name player-buffer) seconds))
          (switch-to-buffer player-buffer)
          (when subtitles
            (with-current-buffer player-buffer
              (quor-video-mpv--native-set-property (quor-video-mpv-player) "sid" "1")))
          (quor-tool-paused-at player-buffer seconds)
          (should (quor-test-wait (lambda () (quor-video-mpv-image player-buffer))))
          (with-current-buffer player-buffer
            (let ((shown (quor-video-mpv--native-render-tiff
                          (quor-video-mpv-player) (car size) (cdr size)))
                  (aside (quor-video-mpv--render-aside quor-video-mpv--session
                                                       (quor-video-mpv--native-get-property
                                                        (quor-video-mpv-player) "time-pos" 'float))))
              (should (equal (length aside) (length shown)))
              (should (equal aside shown)))))))))

;;; Control from anywhere

(ert-deftest quor-tool-commands-work-from-other-buffers ()
  "Outside a player buffer, the commands act on the player used last."
  (with-temp-buffer
    (should-not (quor-video-mpv-current-player))
    (should (equal (quor-test-messages (quor-video-mpv-toggle-pause))
                   '("No video is playing: open one with M-x quor-video-mpv-open"))))
  (quor-tool-with ((older "green.mp4") (newer "long.mp4"))
    (quor-tool-wait-state newer 'playing)
    (switch-to-buffer newer)
    (with-temp-buffer
      (should (eq (quor-video-mpv-current-player) (quor-video-mpv-player newer)))
      (dolist (case `((" " "pause" ,(lambda (value) (eq value t)))
                      ("f" "time-pos" ,(lambda (value) (> value 4.9)))
                      ("b" "time-pos" ,(lambda (value) (< value 4.9)))))
        (pcase-let ((`(,key ,property ,check) case))
          (ert-info (key)
            (call-interactively (lookup-key quor-video-mpv-command-map key))
            (should (quor-test-wait
                     (lambda ()
                       (funcall check (quor-tool-get newer property
                                                     (if (equal property "pause") 'bool 'float))))))))))
    (should (quor-tool-get older "pause" 'bool))))

;;; Notes that jump back

(ert-deftest quor-tool-package-loads-without-org ()
  "Loading the package loads no Org."
  (with-temp-buffer
    (should (eq 0 (call-process (expand-file-name invocation-name invocation-directory)
                                nil (list t nil) nil "-Q" "--batch" "-L" quor-tool-source
                                "-l" "quor-video-mpv"
                                "--eval" "(princ (list (featurep 'org) (featurep 'ol)))")))
    (should (equal (buffer-string) "(nil nil)"))))

(ert-deftest quor-tool-autoloads-reach-everything ()
  "From the package's autoloads alone: its commands, the key maps, Org links.
Any entry point loads the whole package."
  (let ((commands '(quor-video-mpv-open quor-video-mpv-dired-play quor-video-mpv-insert-timestamp
                    quor-video-mpv-insert-frame quor-video-mpv-save-frame quor-video-mpv-version
                    quor-video-mpv-go-to quor-video-mpv-playlist quor-video-mpv-playlist-shuffle
                    quor-video-mpv-playlist-repeat quor-video-mpv-transcript)))
    (should (equal (quor-test-autoloaded
                    quor-tool-source
                    `(progn
                       (global-set-key (kbd "C-c v") 'quor-video-mpv-command-map)
                       (list (featurep 'quor-video-mpv)
                             (not (memq nil (mapcar #'commandp ',commands)))
                             (key-binding (kbd "C-c v SPC"))
                             (featurep 'quor-video-mpv)
                             (progn (require 'ol)
                                    (assoc "quor-video" org-link-parameters)
                                    (featurep 'quor-video-mpv-org)))))
                   '(nil t quor-video-mpv-toggle-pause t t)))
    (dolist (command commands)
      (ert-info ((symbol-name command))
        (should (equal (quor-test-autoloaded
                        quor-tool-source
                        `(progn (autoload-do-load (symbol-function ',command))
                                (list (featurep 'quor-video-mpv)
                                      (lookup-key quor-video-mpv-mode-map "L")
                                      (lookup-key quor-video-mpv-mode-map "t")
                                      (lookup-key quor-video-mpv-command-map "T"))))
                       '(t quor-video-mpv-playlist quor-video-mpv-transcript
                           quor-video-mpv-transcript)))))))

(ert-deftest quor-tool-org-links-jump-back ()
  "Links to a moment store, insert and follow back to it."
  (require 'org)
  (let ((clip (quor-test-clip "long.mp4"))
        link)
    (quor-tool-with ((buffer "long.mp4"))
      (quor-tool-paused-at buffer 3.3)
      (with-temp-buffer
        (org-mode)
        (quor-video-mpv-insert-timestamp)
        (should (equal (buffer-string)
                       (format "[[quor-video:%s::00:00:03.300][long.mp4 at 00:00:03]]" clip))))
      (with-temp-buffer
        (quor-video-mpv-insert-timestamp)
        (should (equal (buffer-string) "00:00:03.300")))
      (with-current-buffer buffer
        (let ((org-stored-links nil))
          (call-interactively #'org-store-link)
          (setq link (car org-stored-links))))
      (should (equal link (list (format "quor-video:%s::00:00:03.300" clip)
                                "long.mp4 at 00:00:03"))))
    (ert-info ("followed once its buffer is gone")
      (let ((buffer (progn (org-link-open-from-string (format "[[%s]]" (car link)))
                            (quor-video-mpv--playing-buffer clip))))
        (unwind-protect
            (progn
              (quor-tool-wait-state buffer 'playing)
              (should (< (abs (- (quor-tool-get buffer "time-pos" 'float) 3.3)) 0.1))
              (ert-info ("followed again, the same buffer seeks")
                (org-link-open-from-string (format "[[quor-video:%s::00:00:07.500]]" clip))
                (should (eq (quor-video-mpv--playing-buffer clip) buffer))
                (should (quor-test-wait
                         (lambda ()
                           (< (abs (- (quor-tool-get buffer "time-pos" 'float) 7.5)) 0.1))))))
          (kill-buffer buffer))))))

;;; Resume

(defun quor-tool-child (positions form)
  "Run FORM in a new batch Emacs whose positions file is POSITIONS.
FORM runs with the package loaded; return what it prints."
  (with-temp-buffer
    (should (eq 0 (call-process
                   (expand-file-name invocation-name invocation-directory) nil (list t nil) nil
                   "-Q" "--batch" "-L" quor-tool-source "-l" "quor-video-mpv"
                   "--eval"
                   (format "%S"
                           `(progn
                              (setq quor-video-mpv-module-file ,quor-test-module
                                    quor-video-mpv-options '(("ao" . "null"))
                                    quor-video-mpv-resume-file ,positions)
                              ,form)))))
    (buffer-string)))

(defun quor-tool-child-open-form (then)
  "A form that opens the long clip, waits until it plays, then runs THEN."
  `(with-current-buffer (quor-video-mpv-open ,(quor-test-clip "long.mp4"))
     (let ((deadline (+ (float-time) 10)))
       (while (and (not (eq (quor-video-mpv-state) 'playing)) (< (float-time) deadline))
         (sleep-for 0.02)))
     ,then))

(ert-deftest quor-tool-reopening-resumes-across-emacs-sessions ()
  "A file starts where it was left in an Emacs before, unless it had ended."
  (let ((positions (make-temp-file "quor-positions" nil ".eld")))
    (unwind-protect
        (progn
          (quor-tool-child positions
                           (quor-tool-child-open-form
                            '(progn (quor-video-mpv-seek-to 6.0)
                                    (sleep-for 0.5)
                                    (kill-emacs 0))))
          (let ((said (quor-tool-child positions
                                       (quor-tool-child-open-form
                                        '(progn (sleep-for 0.3)
                                                (princ (format "%.2f|%s"
                                                               (quor-video-mpv--native-get-property
                                                                (quor-video-mpv-player) "time-pos" 'float)
                                                               (quor-video-mpv-header-text))))))))
            (should (string-match "\\`\\([0-9.]+\\)|" said))
            (should (< (abs (- (string-to-number (match-string 1 said)) 6.3)) 0.5))
            (should (string-match-p "resumed at 00:00:06" said)))
          (ert-info ("played to its end, it starts from the beginning")
            (quor-tool-child positions
                             (quor-tool-child-open-form
                              '(progn (quor-video-mpv-seek-to 9.9)
                                      (let ((deadline (+ (float-time) 5)))
                                        (while (and (not (eq (quor-video-mpv-state) 'ended))
                                                    (< (float-time) deadline))
                                          (sleep-for 0.05)))
                                      (kill-emacs 0))))
            (let ((said (quor-tool-child positions
                                         (quor-tool-child-open-form
                                          '(princ (quor-video-mpv--native-get-property
                                                   (quor-video-mpv-player) "time-pos" 'float))))))
              (should (< (string-to-number said) 1.0)))))
      (delete-file positions))))

;;; Playlists

(ert-deftest quor-tool-directories-and-dired-marks-play-in-order ()
  "A directory plays its media files in name order, then Dired's marked files."
  (let ((directory (make-temp-file "quor-list" t)))
    (unwind-protect
        (progn
          (copy-file (quor-test-clip "short.mp4") (expand-file-name "b-second.mp4" directory))
          (copy-file (quor-test-clip "short.mp4") (expand-file-name "a-first.mp4" directory))
          (with-temp-file (expand-file-name "notes.txt" directory) (insert "not media"))
          (dolist (open (list (lambda () (quor-video-mpv-open directory))
                              (lambda ()
                                (with-current-buffer (dired directory)
                                  (dired-unmark-all-marks)
                                  (dolist (name '("a-first.mp4" "b-second.mp4"))
                                    (dired-goto-file (expand-file-name name directory))
                                    (dired-mark 1))
                                  (quor-video-mpv-dired-play)))))
            (let ((buffer (funcall open)))
              (unwind-protect
                  (progn
                    (should (quor-test-wait
                             (lambda () (string-match-p "  1/2  a-first\\.mp4" (quor-tool-header buffer)))))
                    (should (quor-test-wait
                             (lambda () (string-match-p "  2/2  b-second\\.mp4" (quor-tool-header buffer)))
                             5))
                    (quor-tool-wait-state buffer 'ended 5)
                    (should (string-match-p "  2/2  b-second\\.mp4" (quor-tool-header buffer)))
                    (ert-info ("P goes back")
                      (quor-tool-press buffer "P")
                      (should (string-match-p "1/2  a-first" (quor-tool-header buffer)))))
                (kill-buffer buffer)))))
      (delete-directory directory t))))

;;; Sound

(ert-deftest quor-tool-sound-files-show-their-tags ()
  "Sound plays with its title and artist, and its cover art as the picture."
  ;; Two players, both playing.
  (let ((quor-video-mpv-pause-others nil))
    (quor-tool-with ((song "song.mp3") (covered "covered.mp3"))
		    (dolist (case `((,song nil) (,covered cover)))
		      (pcase-let ((`(,buffer ,picture) case))
			(ert-info ((buffer-name buffer))
				  (quor-tool-wait-state buffer 'playing)
				  (should (eq (quor-video-mpv-picture buffer) picture))
				  (let ((text (with-current-buffer buffer (buffer-string))))
				    (should (string-match-p "Quiet Song" text))
				    (should (string-match-p "The Testers \u2014 Tones" text)))
				  (should (quor-test-wait
					   (lambda () (string-match-p "The Testers \u2014 Quiet Song"
								      (quor-tool-header buffer)))))
				  (switch-to-buffer buffer)
				  (if picture
				      (should (quor-test-wait (lambda () (quor-tool-image buffer))))
				    (should-not (quor-tool-image buffer)))
				  (ert-info ("hidden, it keeps playing")
					    (switch-to-buffer (get-buffer-create "*notes*"))
					    (sleep-for 0.5)
					    (should-not (quor-tool-get buffer "pause" 'bool)))))))))

(ert-deftest quor-tool-sound-plays-where-images-cannot-show ()
  "Without images, as in a terminal, sound plays and video is refused in a sentence."
  (cl-letf (((symbol-function 'quor-video-mpv--images-p) #'ignore))
    (quor-tool-with ((song "song.mp3") (video "long.mp4"))
      (quor-tool-wait-state song 'playing)
      (should (string-match-p "Quiet Song" (with-current-buffer song (buffer-string))))
      (quor-tool-wait-state video 'failed)
      (should (equal (quor-video-mpv-failure video)
                     "video needs a graphical frame, and this one cannot show images")))))

;;; Files and pictures of every kind

(ert-deftest quor-tool-file-name-that-is-not-utf-8 ()
  "A file whose name is not UTF-8 plays, shows frames, and the header names it."
  (let* ((directory (make-temp-file "quor-names" t))
         (bytes (concat (encode-coding-string directory 'utf-8) "/clip-\377-caf\351.mp4"))
         ;; The name as Emacs reads it from the file system.
         (name (decode-coding-string bytes 'utf-8)))
    (unwind-protect
        (progn
          (should (eq 0 (call-process "cp" nil nil nil (quor-test-clip "long.mp4") bytes)))
          (quor-tool-with ((buffer name))
            (quor-tool-wait-state buffer 'playing)
            (should (quor-test-wait (lambda () (quor-tool-image buffer))))
            (should (string-search (file-name-nondirectory name) (quor-tool-header buffer)))))
      (delete-directory directory t))))

(ert-deftest quor-tool-rotated-video-shows-upright ()
  "A video stored turned a quarter shows in the shape it is meant to have."
  (quor-tool-with ((buffer "corner-90.mp4"))
    (should (quor-test-wait (lambda () (quor-tool-image buffer))))
    (let ((data (image-property (quor-tool-image buffer) :data)))
      (should (string-match "\\`P6\n\\([0-9]+\\) \\([0-9]+\\)\n" data))
      (should (> (string-to-number (match-string 2 data))
                 (string-to-number (match-string 1 data)))))
    (should (equal (quor-video-mpv-video-size buffer) '(180 . 320)))))

(provide 'player-tool-test)
;;; player-tool-test.el ends here
