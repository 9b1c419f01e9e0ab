;;; transcript-test.el --- A video's subtitles as a transcript, with real libmpv  -*- lexical-binding: t; -*-

;;; Commentary:

;; The transcript a note-taker reads beside a lecture: made from a
;; SubRip or WebVTT file beside the video or from a track inside it,
;; following playback, seeking, quoting, and standing up to subtitle
;; files made to hurt.  Batch Emacs, silent players, generated clips.

;;; Code:

(require 'quor-test)
(require 'quor-video-mpv)

(setq quor-video-mpv-module-file quor-test-module
      quor-video-mpv-options '(("ao" . "null"))
      ;; Every test starts its clip from the beginning.
      quor-video-mpv-resume nil)

(defconst quor-transcript-source
  (file-name-directory (locate-library "quor-video-mpv"))
  "The directory of the package under test.")

(defconst quor-transcript-srt
  (concat "1\r\n00:00:01,000 --> 00:00:02,500\r\n<i>Caches</i> are\r\n"
          "<font color=\"red\">fast</font> {\\an8}\r\n\r\n"
          "2\r\n00:00:03,000 --> 00:00:04,000\r\nuntil they are cold &amp; empty\r\n\r\n"
          "3\r\n00:00:05,250 --> 00:00:06,000\r\nWarm them\r\n\r\n"
          "4\r\n00:00:07,000 --> 00:00:09,000\r\nAnd measure.\r\n")
  "SubRip as editors write it: CR LF, tags, two-line cues.")

(defconst quor-transcript-srt-lines
  '("00:00:01  Caches are fast"
    "00:00:03  until they are cold & empty"
    "00:00:05  Warm them"
    "00:00:07  And measure.")
  "The transcript of `quor-transcript-srt'.")

(defun quor-transcript-directory (files)
  "A new directory holding talk.mp4, the long clip, and FILES.
FILES is an alist of (NAME . TEXT), or (NAME . FUNCTION) to make the
file of that name."
  (let ((directory (make-temp-file "quor-transcript" t)))
    (copy-file (quor-test-clip "long.mp4") (expand-file-name "talk.mp4" directory))
    (dolist (file files)
      (let ((name (expand-file-name (car file) directory)))
        (if (functionp (cdr file))
            (funcall (cdr file) name)
          (quor-test-write-bytes (encode-coding-string (cdr file) 'utf-8) name))))
    directory))

(defun quor-transcript-buffers ()
  "The transcript buffers."
  (cl-remove-if-not (lambda (buffer)
                      (eq (buffer-local-value 'major-mode buffer) 'quor-video-mpv-transcript-mode))
                    (buffer-list)))

(defmacro quor-transcript-with (binding &rest body)
  "Bind (VAR VIDEOS) of BINDING to a buffer playing VIDEOS, shown alone, for BODY.
VIDEOS is a file name or a list of them.  BODY starts once the first
plays; the players and transcripts are killed after, and the
directory of the first too when it is a temporary one."
  (declare (indent 1))
  (let ((var (car binding))
        (videos (make-symbol "videos")))
    `(let ((,videos ,(cadr binding))
           (,var nil))
       (unless (image-type-available-p 'pbm)
         (quor-test-skip "this Emacs cannot show PBM images (built without a window system)"))
       (unless (listp ,videos)
         (setq ,videos (list ,videos)))
       (unwind-protect
           (progn
             (setq ,var (quor-video-mpv-play-list ,videos))
             (delete-other-windows)
             (switch-to-buffer ,var)
             (should (quor-test-wait (lambda () (eq (quor-video-mpv-state ,var) 'playing))))
             ,@body)
         (mapc #'kill-buffer (quor-transcript-buffers))
         (dolist (buffer (buffer-list))
           (when (quor-video-mpv-player buffer)
             (kill-buffer buffer)))
         (when (string-prefix-p (expand-file-name "quor-transcript" temporary-file-directory)
                                (car ,videos))
           (delete-directory (file-name-directory (car ,videos)) t))))))

(defun quor-transcript-open (player)
  "Show the transcript of PLAYER's video from PLAYER's buffer, as `t' does."
  (with-current-buffer player
    (call-interactively (key-binding "t"))))

(defun quor-transcript-lines (transcript)
  "The lines of TRANSCRIPT."
  (with-current-buffer transcript
    (split-string (buffer-substring-no-properties (point-min) (point-max)) "\n" t)))

(defun quor-transcript-header (transcript)
  "The text of TRANSCRIPT's header line."
  ;; Batch Emacs formats no mode line.
  (should (eq (buffer-local-value 'header-line-format transcript)
              'quor-video-mpv-transcript--header))
  (buffer-local-value 'quor-video-mpv-transcript--header transcript))

(defun quor-transcript-highlighted (transcript)
  "The highlighted line of TRANSCRIPT, or nil."
  (with-current-buffer transcript
    (let ((overlay (cl-find-if (lambda (overlay)
                                 (eq (overlay-get overlay 'face) 'quor-video-mpv-transcript-current))
                               (overlays-in (point-min) (point-max)))))
      (and overlay
           (string-remove-suffix "\n" (buffer-substring-no-properties (overlay-start overlay)
                                                                      (overlay-end overlay)))))))

(defun quor-transcript-point-line (transcript)
  "The line at the point of the window showing TRANSCRIPT."
  (with-current-buffer transcript
    (save-excursion
      (goto-char (window-point (get-buffer-window transcript)))
      (buffer-substring-no-properties (line-beginning-position) (line-end-position)))))

(defun quor-transcript-paused-at (player seconds)
  "Pause PLAYER at SECONDS and wait until it is there."
  (with-current-buffer player
    (quor-video-mpv--native-set-property (quor-video-mpv-player) "pause" t)
    (quor-video-mpv-seek-to seconds))
  (should (quor-test-wait
           (lambda ()
             (let ((position (quor-video-mpv--native-get-property
                              (quor-video-mpv-player player) "time-pos" 'float)))
               (and position (< (abs (- position seconds)) 0.05)))))))

(defun quor-transcript-go-to-line (transcript text)
  "Move point in TRANSCRIPT's window to the line that starts with TEXT."
  (with-current-buffer transcript
    (goto-char (point-min))
    (should (search-forward (concat "\n" text) nil t))
    (forward-line 0)
    (set-window-point (get-buffer-window transcript) (point))))

(defun quor-transcript-said (function)
  "Call FUNCTION; return the message of the `user-error' it signals, or nil."
  (condition-case err
      (progn (funcall function) nil)
    (user-error (cadr err))))

;;; Where the transcript comes from

(ert-deftest quor-transcript-from-subtitle-files-beside-the-video ()
  "SubRip and WebVTT files beside the video, by its name or with a language."
  (dolist (case
           `(("SubRip" (("talk.srt" . ,quor-transcript-srt)) "talk.srt" ,quor-transcript-srt-lines)
             ("WebVTT"
              (("talk.vtt"
                . ,(concat "WEBVTT - Caching\n\nNOTE written by hand,\nnot a cue\n\n"
                           "STYLE\n::cue { color: yellow }\n\n"
                           "intro\n00:01.000 --> 00:02.000 align:start position:10%\n"
                           "<v Ann>Caches</v> <c.loud>are fast</c>\n\n"
                           "00:00:03.500 --> 00:00:04.000\nuntil<00:00:03.700> they &lt;are&gt; cold\n"
                           "\n\n1:00:00.000 --> 1:00:01.000\nAn hour in\n")))
              "talk.vtt"
              ("00:00:01  Caches are fast" "00:00:03  until they <are> cold" "01:00:00  An hour in"))
             ("with a language, UTF-8 and out of order"
              (("talk.en.srt"
                . "2\n00:00:04,000 --> 00:00:05,000\nnaïve\n\n1\n00:00:02,000 --> 00:00:03,000\ncafé\n")
               ("other.srt" . "1\n00:00:01,000 --> 00:00:02,000\nNot this one\n"))
              "talk.en.srt" ("00:00:02  café" "00:00:04  naïve"))
             ("its own name first"
              (("talk.de.srt" . "1\n00:00:01,000 --> 00:00:02,000\nNicht diese\n")
               ("talk.srt" . "1\n00:00:01,000 --> 00:00:02,000\nThis one\n"))
              "talk.srt" ("00:00:01  This one"))))
    (pcase-let ((`(,name ,files ,source ,lines) case))
      (ert-info (name)
        (quor-transcript-with (player (expand-file-name "talk.mp4" (quor-transcript-directory files)))
          (let ((transcript (quor-transcript-open player)))
            (should (eq (window-buffer) transcript))
            (should (equal (quor-transcript-lines transcript) lines))
            (should (equal (quor-transcript-header transcript)
                           (format " talk.mp4, from %s" source)))
            (with-current-buffer transcript
              (should (derived-mode-p 'special-mode))
              (should buffer-read-only))
            (ert-info ("asked again, the same transcript")
              (should (eq (quor-transcript-open player) transcript)))))))))

(ert-deftest quor-transcript-reads-its-subtitles-again ()
  "`g' reads the subtitles again, edited since."
  (quor-transcript-with (player (expand-file-name
                                 "talk.mp4" (quor-transcript-directory
                                             `(("talk.srt" . ,quor-transcript-srt)))))
    (let ((transcript (quor-transcript-open player)))
      (should (equal (quor-transcript-lines transcript) quor-transcript-srt-lines))
      (quor-test-write-bytes "1\n00:00:02,000 --> 00:00:03,000\nCorrected\n"
                             (expand-file-name "talk.srt" (file-name-directory
                                                           (quor-video-mpv-file player))))
      (with-current-buffer transcript
        (call-interactively (key-binding "g")))
      (should (equal (quor-transcript-lines transcript) '("00:00:02  Corrected"))))))

(ert-deftest quor-transcript-from-a-subtitle-track-inside-the-video ()
  "A text subtitle track inside the file, read by FFmpeg without blocking Emacs."
  (quor-test-require-programs "ffmpeg")
  (quor-transcript-with (player (quor-test-talk-clip))
    (let ((transcript (quor-transcript-open player)))
      (should (quor-test-wait (lambda () (quor-transcript-lines transcript))))
      (should (equal (quor-transcript-lines transcript) '("00:00:00  Words")))
      (should (equal (quor-transcript-header transcript)
                     " talk.mkv, from the track Words (eng)")))))

(ert-deftest quor-transcript-without-subtitles-says-so ()
  "Without subtitles it can read, one sentence says why and what to do."
  (dolist (case
           `(("nothing beside, nothing inside"
              ,(lambda () (expand-file-name "talk.mp4" (quor-transcript-directory nil)))
              "talk.mp4 has no subtitles: put a talk.srt beside it")
             ("subtitles of another video"
              ,(lambda () (expand-file-name
                           "talk.mp4" (quor-transcript-directory
                                       '(("talks.srt" . "1\n00:00:01,000 --> 00:00:02,000\nNo\n")))))
              "talk.mp4 has no subtitles: put a talk.srt beside it")
             ("a track inside, and no FFmpeg"
              ,(lambda () (setq quor-video-mpv-transcript-ffmpeg "quor-no-such-ffmpeg")
                 (quor-test-talk-clip))
              "talk.mkv has its subtitles inside, and reading them needs FFmpeg: install it (Debian: ffmpeg), or put a talk.srt beside it")))
    (pcase-let ((`(,name ,make ,sentence) case))
      (ert-info (name)
        (unwind-protect
            (quor-transcript-with (player (funcall make))
              (should (equal (quor-transcript-said (lambda () (quor-transcript-open player)))
                             sentence))
              (should-not (quor-transcript-buffers)))
          (custom-reevaluate-setting 'quor-video-mpv-transcript-ffmpeg))))))

;;; Reading along

(ert-deftest quor-transcript-highlight-follows-playback ()
  "The cue being spoken is highlighted, and point follows it unless moved away."
  (quor-transcript-with (player (expand-file-name
                                 "talk.mp4" (quor-transcript-directory
                                             `(("talk.srt" . ,quor-transcript-srt)))))
    (let ((transcript (quor-transcript-open player)))
      (dolist (case '((0.5 nil) (1.0 "00:00:01") (3.5 "00:00:03") (5.2 "00:00:03")
                      (5.3 "00:00:05") (9.5 "00:00:07") (2.0 "00:00:01")))
        (pcase-let ((`(,seconds ,line) case))
          (ert-info ((format "at %s s" seconds))
            (quor-transcript-paused-at player seconds)
            (should (quor-test-wait
                     (lambda ()
                       (equal (quor-transcript-highlighted transcript)
                              (and line (cl-find line quor-transcript-srt-lines
                                                 :test #'string-prefix-p))))))
            (when line
              (should (string-prefix-p line (quor-transcript-point-line transcript)))))))
      (ert-info ("point moved away by the reader stays")
        (quor-transcript-paused-at player 7.5)
        (should (quor-test-wait (lambda () (string-prefix-p "00:00:07" (quor-transcript-highlighted transcript)))))
        (quor-transcript-go-to-line transcript "00:00:05")
        ;; Back, so that no position on the way is the reader's line,
        ;; which a seek may report in passing.
        (quor-transcript-paused-at player 3.5)
        (should (quor-test-wait (lambda () (string-prefix-p "00:00:03" (quor-transcript-highlighted transcript)))))
        (should (string-prefix-p "00:00:05" (quor-transcript-point-line transcript))))
      (ert-info ("hidden, it is left alone; shown again, it catches up")
        (let ((window (get-buffer-window transcript)))
          (set-window-buffer window (get-buffer-create "*notes*"))
          (quor-transcript-paused-at player 7.5)
          (should (quor-test-wait (lambda () (< (abs (- (quor-video-mpv-position player) 7.5)) 0.05))))
          (should (string-prefix-p "00:00:03" (quor-transcript-highlighted transcript)))
          (set-window-buffer window transcript)
          (should (quor-test-wait
                   (lambda () (string-prefix-p "00:00:07" (quor-transcript-highlighted transcript)))
                   (+ quor-video-mpv--idle-interval 2))))))))

(ert-deftest quor-transcript-lines-play-their-own-video ()
  "RET and a click play the transcript's video from the line, not the player used last."
  (quor-transcript-with (player (expand-file-name
                                 "talk.mp4" (quor-transcript-directory
                                             `(("talk.srt" . ,quor-transcript-srt)))))
    (let ((transcript (quor-transcript-open player))
          (other (quor-video-mpv-open (quor-test-clip "long.mp4")))
          ;; Kept paused, the video stays where it landed.
          (quor-video-mpv-follow-plays nil))
      (should (quor-test-wait (lambda () (eq (quor-video-mpv-state other) 'playing))))
      (quor-transcript-paused-at other 2.0)
      ;; The other video opened in place of the transcript: the transcript back.
      (switch-to-buffer transcript)
      (dolist (case `(("RET" "00:00:05" 5.25
                       ,(lambda () (call-interactively (key-binding (kbd "RET")))))
                      ("mouse-1" "00:00:07" 7.0
                       ,(lambda ()
                          (let* ((where (save-excursion (search-forward "And measure")))
                                 (event (list 'mouse-1 (list (selected-window) where '(0 . 0) 0))))
                            (funcall (key-binding [mouse-1]) event))))))
        (pcase-let ((`(,key ,line ,seconds ,press) case))
          (ert-info (key)
            (quor-transcript-go-to-line transcript line)
            (with-current-buffer transcript
              (funcall press))
            (should (quor-test-wait
                     (lambda ()
                       (< (abs (- (quor-video-mpv--native-get-property
                                   (quor-video-mpv-player player) "time-pos" 'float)
                                  seconds))
                          0.05))))
            (should (< (abs (- (quor-video-mpv--native-get-property
                                (quor-video-mpv-player other) "time-pos" 'float)
                               2.0))
                       0.05)))))
      (ert-info ("RET plays a paused video from the line")
        (let ((quor-video-mpv-follow-plays t))
          (quor-transcript-paused-at player 1.0)
          (quor-transcript-go-to-line transcript "00:00:03")
          (with-current-buffer transcript
            (call-interactively (key-binding (kbd "RET"))))
          (should (quor-test-wait
                   (lambda ()
                     (> (quor-video-mpv--native-get-property
                         (quor-video-mpv-player player) "time-pos" 'float)
                        3.3))))
          (should-not (quor-video-mpv--native-get-property
                       (quor-video-mpv-player player) "pause" 'bool)))))))

(ert-deftest quor-transcript-copy-a-quote-with-a-link-to-its-moment ()
  "`w' puts the line, or the region's lines, on the kill ring with an Org link."
  (require 'org)
  (let* ((directory (quor-transcript-directory `(("talk.srt" . ,quor-transcript-srt))))
         (video (expand-file-name "talk.mp4" directory)))
    (quor-transcript-with (player video)
      (let ((transcript (quor-transcript-open player))
            (kill-ring nil)
            (transient-mark-mode t))
        (dolist (case
                 `(("a line" ,(lambda () (quor-transcript-go-to-line transcript "00:00:05"))
                    ,(format "\"Warm them\" [[quor-video:%s::00:00:05.250][talk.mp4 at 00:00:05]]"
                             video))
                   ("a region" ,(lambda ()
                                  (quor-transcript-go-to-line transcript "00:00:03")
                                  (push-mark (point) t t)
                                  (forward-line 2))
                    ,(format "\"until they are cold & empty Warm them\" [[quor-video:%s::00:00:03.000][talk.mp4 at 00:00:03]]"
                             video))))
          (pcase-let ((`(,name ,select ,quote) case))
            (ert-info (name)
              (with-current-buffer transcript
                (funcall select)
                (call-interactively (key-binding "w"))
                (should (equal (current-kill 0) quote))))))
        (ert-info ("the link leads back to the moment")
          (quor-transcript-paused-at player 9.0)
          (should (string-match "\\[\\[.*\\]\\]\\'" (current-kill 0)))
          (let ((quor-video-mpv-follow-plays nil))
            (org-link-open-from-string (match-string 0 (current-kill 0))))
          (should (quor-test-wait
                   (lambda ()
                     (< (abs (- (quor-video-mpv--native-get-property
                                 (quor-video-mpv-player player) "time-pos" 'float)
                                3.0))
                        0.05)))))))))

(ert-deftest quor-transcript-stops-following-a-player-that-is-gone ()
  "A closed player, or one gone on to another file, is no longer followed; RET plays again."
  (dolist (case `(("closed" ,#'kill-buffer "The player was closed")
                    ("gone on to another file"
                     ,(lambda (player)
                        (with-current-buffer player
                          (quor-video-mpv-next-file)))
                     "The player went on to long.mp4")))
    (pcase-let ((`(,name ,leave ,why) case)
                (video (expand-file-name "talk.mp4" (quor-transcript-directory
                                                     `(("talk.srt" . ,quor-transcript-srt))))))
        (ert-info (name)
          (quor-transcript-with (player (list video (quor-test-clip "long.mp4")))
            (let ((transcript (quor-transcript-open player)))
              (quor-transcript-paused-at player 3.5)
              (should (quor-test-wait (lambda () (quor-transcript-highlighted transcript))))
              (funcall leave player)
              (should (equal (quor-transcript-header transcript)
                             (format " talk.mp4, from talk.srt   %s, so the transcript no longer follows it (RET plays it again)"
                                     why)))
              (should-not (quor-transcript-highlighted transcript))
              (ert-info ("RET plays it again, and it is followed again")
                (quor-transcript-go-to-line transcript "00:00:07")
                (with-current-buffer transcript
                  (call-interactively (key-binding (kbd "RET"))))
                (let ((again (quor-video-mpv--playing-buffer video)))
                  (should again)
                  (should (quor-test-wait
                           (lambda ()
                             (string-prefix-p "00:00:07" (quor-transcript-highlighted transcript)))))
                  (should (equal (quor-transcript-header transcript) " talk.mp4, from talk.srt"))
                  (kill-buffer again)))))))))

(ert-deftest quor-transcript-follows-its-video-opened-again ()
  "A transcript whose video was closed follows it again once it is opened again."
  (let ((video (expand-file-name "talk.mp4" (quor-transcript-directory
                                             `(("talk.srt" . ,quor-transcript-srt))))))
    (quor-transcript-with (player video)
      (let ((transcript (quor-transcript-open player)))
        (kill-buffer player)
        (should (string-match-p "The player was closed" (quor-transcript-header transcript)))
        ;; Opened again beside the transcript.
        (delete-other-windows)
        (switch-to-buffer transcript)
        (select-window (split-window-right))
        (let ((again (quor-video-mpv-open video)))
          (should (quor-test-wait (lambda () (eq (quor-video-mpv-state again) 'playing))))
          (should (equal (quor-transcript-header transcript) " talk.mp4, from talk.srt"))
          (quor-transcript-paused-at again 5.5)
          (should (quor-test-wait
                   (lambda () (string-prefix-p "00:00:05" (quor-transcript-highlighted transcript))))))))))

;;; Subtitles made to hurt

(defun quor-transcript-random-bytes (count)
  "COUNT bytes from a seeded generator, as a unibyte string."
  (random "quor-transcript")
  (let ((bytes (make-string count 0)))
    (dotimes (i count)
      (aset bytes i (random 256)))
    bytes))

(ert-deftest quor-transcript-hostile-subtitles-neither-hang-nor-signal ()
  "Garbage, huge files and absurd cues make a transcript of what can be read, and say so."
  (let* ((cap (* 8 1024 1024))
         (cue "1\n00:00:01,000 --> 00:00:02,000\nFirst words\n\n")
         (cases
          `(("random bytes"
             ,(lambda (file) (quor-test-write-bytes (quor-transcript-random-bytes 65536) file))
             nil ": there are no cues in it that can be read")
            ("larger than the cap"
             ,(lambda (file)
                (let ((junk (quor-transcript-random-bytes 4096)))
                  (with-temp-file file
                    (set-buffer-multibyte nil)
                    (insert cue)
                    (while (< (buffer-size) (+ cap 4096))
                      (insert junk)))))
             ("00:00:01  First words") ": only its first 8 MB were read")
            ("a line that never ends"
             ,(lambda (file)
                (quor-test-write-bytes (concat cue "2\n00:00:03,000 --> 00:00:04,000\n"
                                               (make-string (* 2 cap) ?w))
                                       file))
             ("00:00:01  First words" ,(concat "00:00:03  " (make-string 1000 ?w) "\u2026"))
             ": only its first 8 MB were read")
            ("absurd times, broken tags and nesting"
             ,(lambda (file)
                (quor-test-write-bytes
                 (concat "1\n999999:59:59,5 --> 0:0:0,0\n<i<i<i>>> {\\an8\n\n"
                         "2\n00:00:01 --> 00:00:00\n" (make-string 100000 ?<) "\n\n"
                         "3\n99:99:99,9 --> 99:99:99,9\nninety-nine\n\n"
                         "4\n-00:00:01,000 --> 00:00:02,000\nminus\n\n"
                         "1234567:00:00,000 --> 00:00:01,000\nseven digits of hours\n\n"
                         "\0\0\0\n00:00:02,000 --> \0\n")
                 file))
             (,(concat "00:00:01  " (make-string 1000 ?<) "\u2026")
              "100:40:39  ninety-nine"
              "999999:59:59  >> {\\an8")
             "")
            ("more cues than can be read"
             ,(lambda (file)
                (with-temp-file file
                  (dotimes (i 50010)
                    (insert (format "%d\n0:00:%02d,0 --> 0:0:0\nc%d\n\n" i (% i 60) i)))))
             50000 ": only its first 50000 cues were read"))))
    (dolist (case cases)
      (pcase-let ((`(,name ,make ,lines ,problem) case))
        (ert-info (name)
          (quor-transcript-with (player (expand-file-name
                                         "talk.mp4" (quor-transcript-directory
                                                     `(("talk.srt" . ,make)))))
            (let ((quor-video-mpv--reported nil)
                  (transcript (quor-transcript-open player)))
              (should (equal (quor-transcript-header transcript)
                             (concat " talk.mp4, from talk.srt" problem)))
              (if (numberp lines)
                  (should (= (length (quor-transcript-lines transcript)) lines))
                (should (equal (quor-transcript-lines transcript) lines)))
              (ert-info ("following it costs the player's loop no error")
                (quor-transcript-paused-at player 4.0)
                (sleep-for 0.5)
                (should-not quor-video-mpv--reported)))))))))

(defun quor-transcript-cues (count text)
  "COUNT cues of TEXT, one a second from 1 s, as SubRip."
  (mapconcat (lambda (i) (format "%d\n00:%02d:%02d,000 --> 00:%02d:%02d,500\n%s\n\n"
                                 i (/ i 60) (% i 60) (/ i 60) (% i 60) text))
             (number-sequence 1 count) ""))

(ert-deftest quor-transcript-reads-any-subtitles-in-linear-time ()
  "Cues and lines made to make a regexp backtrack are read at once, and read whole.
Tags that never close, and long runs of spaces where a timing line
or a blank one may start, cost their length and no more."
  (let* ((spaces (make-string (* 1024 1024) ?\s))
         (cases
          `(("cues of < that never close"
             ,(quor-transcript-cues 200 (make-string 4000 ?<))
             ,(concat (make-string 1000 ?<) "\u2026"))
            ("cues of {\\ that never close"
             ,(quor-transcript-cues 200 (apply #'concat (make-list 2000 "{\\")))
             ,(concat (substring (apply #'concat (make-list 500 "{\\")) 0 1000) "\u2026"))
            ("a blank line and a timing line of a megabyte of spaces"
             ,(concat "1\n00:00:01,000 --> 00:00:02,000\nFirst words\n" spaces "\n"
                      "2\n" spaces "00:00:03,000 --> 00:00:04,000\nLast words\n")
             ("00:00:01  First words" "00:00:03  Last words")))))
    (dolist (case cases)
      (pcase-let ((`(,name ,subtitles ,lines) case))
        (ert-info (name)
          (quor-transcript-with (player (expand-file-name
                                         "talk.mp4" (quor-transcript-directory
                                                     `(("talk.srt" . ,subtitles)))))
            (let* ((transcript nil)
                   (gap (quor-test-longest-gap
                         (lambda () (setq transcript (quor-transcript-open player))))))
              (should (equal (quor-transcript-header transcript) " talk.mp4, from talk.srt"))
              (if (stringp lines)
                  (should (equal (quor-transcript-lines transcript)
                                 (cl-loop for i from 1 to 200
                                          collect (format "00:%02d:%02d  %s" (/ i 60) (% i 60) lines))))
                (should (equal (quor-transcript-lines transcript) lines)))
              (ert-info ((format "Emacs was held %.1f s" gap))
                (should (< gap 5))))))))))

(ert-deftest quor-transcript-subtitles-that-are-not-files-are-passed-over ()
  "A FIFO named like the subtitles is never read: it would never end."
  (quor-test-require-programs "mkfifo")
  (quor-transcript-with (player (expand-file-name
                                 "talk.mp4" (quor-transcript-directory
                                             `(("talk.en.srt" . ,quor-transcript-srt)))))
    ;; Made once the video plays: libmpv itself, looking for subtitles
    ;; to show, would wait on it forever.
    (should (eq 0 (call-process "mkfifo" nil nil nil
                                (expand-file-name "talk.srt" (file-name-directory
                                                              (quor-video-mpv-file player))))))
    (let ((transcript (quor-transcript-open player)))
      (should (equal (quor-transcript-lines transcript) quor-transcript-srt-lines))
      (should (equal (quor-transcript-header transcript) " talk.mp4, from talk.en.srt")))))

(provide 'transcript-test)
;;; transcript-test.el ends here
