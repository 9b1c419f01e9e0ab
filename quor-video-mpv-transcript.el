;;; quor-video-mpv-transcript.el --- A video's subtitles as a transcript to read and quote  -*- lexical-binding: t; -*-

;; This file is not part of GNU Emacs.

;;; Commentary:

;; `quor-video-mpv-transcript' shows the subtitles of the video the
;; player commands act on as a transcript, one line per cue:
;;
;;   00:12:34  and that is why the cache must be warm
;;
;; The cue being spoken is highlighted as the video plays, and point
;; follows it unless it was moved elsewhere.  RET or a click on a line
;; plays the video from there; w copies the line as a quote with an Org
;; link to its moment.  The transcript is plain read-only text, so
;; isearch and the like work on it.
;;
;; The subtitles come from a .srt or .vtt file beside the video (with
;; the video's base name, or NAME.LANG.srt), else from a text subtitle
;; track inside it, which FFmpeg extracts in the background.
;;
;; This file owns finding the subtitles, reading SubRip and WebVTT, and
;; the transcript buffer.  It never blocks Emacs on FFmpeg, never reads
;; anything but a regular file and never more than a fixed size of it,
;; reads that in time linear in its size (no regexp backtracks over
;; the text of subtitles), and never signals from the player's hooks:
;; subtitles come from anyone, and the player's loop calls it several
;; times a second.  It changes nothing in a player but where it plays,
;; through the player's own command, in the player's own buffer.

;;; Code:

(require 'cl-lib)
(require 'subr-x)
(require 'quor-video-mpv-commands)
(require 'quor-video-mpv-notes)

(declare-function org-link-make-string "ol" (link &optional description))

(defcustom quor-video-mpv-transcript-ffmpeg "ffmpeg"
  "The FFmpeg program that reads subtitle tracks inside a video file."
  :type 'string
  :group 'quor-video-mpv)

(defface quor-video-mpv-transcript-current
  '((t :inherit highlight :extend t))
  "The face of the cue being spoken in a transcript."
  :group 'quor-video-mpv)

(defface quor-video-mpv-transcript-time
  '((t :inherit shadow))
  "The face of the times in a transcript."
  :group 'quor-video-mpv)

(defconst quor-video-mpv-transcript--max-bytes (* 8 1024 1024)
  "The most bytes of subtitles read.
The subtitles of a three-hour film take a few hundred kilobytes.")

(defconst quor-video-mpv-transcript--max-cues 50000
  "The most cues read: a cue a second for 14 hours.
Beyond, a file of tiny cues would keep Emacs busy for seconds.")

(defconst quor-video-mpv-transcript--max-cue-length 1000
  "The most characters of a cue's text shown.")

(defconst quor-video-mpv-transcript--text-codecs
  '("subrip" "srt" "ass" "ssa" "webvtt" "mov_text" "text" "microdvd" "subviewer"
    "subviewer1" "sami" "realtext" "jacosub" "mpl2" "pjs" "vplayer" "stl")
  "The subtitle codecs, as libmpv names them, whose text FFmpeg writes as SubRip.")

;;;; Reading SubRip and WebVTT

;; Subtitles come from anyone, and a regexp that can try the rest of a
;; line again at each of its characters takes minutes over a few
;; megabytes of `<', or overflows its stack on a long line of spaces.
;; So lines are walked one by one, runs of a kind are passed over with
;; `skip-chars-forward', and a regexp only ever matches a piece of
;; bounded length, or a single character.

(defconst quor-video-mpv-transcript--time-regexp
  (concat "\\(?:\\([0-9]\\{1,6\\}\\):\\)?\\([0-9]\\{1,2\\}\\):\\([0-9]\\{1,2\\}\\)"
          "\\(?:[,.]\\([0-9]\\{1,9\\}\\)\\)?")
  "A cue time, H:MM:SS,mmm or MM:SS.mmm, its parts in groups 1 to 4.")

(defun quor-video-mpv-transcript--seconds ()
  "The seconds of the time just matched."
  (let ((hours (match-string 1))
        (fraction (match-string 4)))
    (+ (* 3600 (if hours (string-to-number hours) 0))
       (* 60 (string-to-number (match-string 2)))
       (string-to-number (match-string 3))
       (if fraction
           (/ (string-to-number fraction) (expt 10.0 (length fraction)))
         0))))

(defun quor-video-mpv-transcript--timing ()
  "The start, in seconds, of the cue timed at point, or nil.
A cue's timing is a time, an arrow and a time, with spaces or tabs
between; WebVTT's cue settings may follow it.  Point moves past what
matched."
  (when (looking-at quor-video-mpv-transcript--time-regexp)
    (let ((start (quor-video-mpv-transcript--seconds)))
      (goto-char (match-end 0))
      (skip-chars-forward " \t")
      (when (looking-at "-->")
        (goto-char (match-end 0))
        (skip-chars-forward " \t")
        (and (looking-at quor-video-mpv-transcript--time-regexp)
             start)))))

(defun quor-video-mpv-transcript--number-line-p (position)
  "Non-nil when the line from POSITION is a number alone, as a cue's first line is."
  (save-excursion
    (goto-char position)
    (skip-chars-forward " \t")
    (and (> (skip-chars-forward "0-9") 0)
         (progn (skip-chars-forward " \t")
                (eolp)))))

(defun quor-video-mpv-transcript--strip-tags (text)
  "TEXT without its tags, each within a line.
<i>, <font ...>, WebVTT's <c.class>, <v Name> and <00:01.000>, and
the {\\an8} of SubStation styles some SubRip files carry.  An opening
that no close follows on its line stays, and so do the others of its
kind on that line: none is looked at twice."
  (let ((pieces nil)
        (copied 0)
        ;; The next opening of each kind that may close, -1 when it
        ;; must be looked for again, nil when there is none.
        (angle -1)
        (brace -1))
    (while (progn
             (when (and angle (< angle copied))
               (setq angle (string-search "<" text copied)))
             (when (and brace (< brace copied))
               (setq brace (string-search "{\\" text copied)))
             (or angle brace))
      (let* ((is-angle (and angle (or (null brace) (< angle brace))))
             (open (if is-angle angle brace))
             (close (string-match-p (if is-angle "[>\n]" "[}\n]") text (1+ open))))
        (cond ((and close (not (eq (aref text close) ?\n)))
               (push (substring text copied open) pieces)
               (setq copied (1+ close)))
              (is-angle
               (setq angle (and close (string-search "<" text close))))
              (t
               (setq brace (and close (string-search "{\\" text close)))))))
    (if pieces
        (apply #'concat (nreverse (cons (substring text copied) pieces)))
      text)))

(defun quor-video-mpv-transcript--clean (text)
  "TEXT of a cue as one line: tags stripped, lines joined, entities decoded."
  (let ((text (substring text 0 (min (length text)
                                     (* 4 quor-video-mpv-transcript--max-cue-length)))))
    ;; Most cues are a line of plain text: that costs one look.
    (when (string-match-p "[<{&\t\n\f\v]\\|  \\|\\` \\| \\'" text)
      (setq text (quor-video-mpv-transcript--strip-tags text))
      (setq text (replace-regexp-in-string
                  "&\\(amp\\|lt\\|gt\\|nbsp\\|quot\\|apos\\);"
                  (lambda (entity)
                    (cdr (assoc (match-string 1 entity)
                                '(("amp" . "&") ("lt" . "<") ("gt" . ">") ("nbsp" . " ")
                                  ("quot" . "\"") ("apos" . "'")))))
                  text t t))
      (setq text (mapconcat #'identity (split-string text "[ \t\n\f\v]+" t) " ")))
    (if (> (length text) quor-video-mpv-transcript--max-cue-length)
        (concat (substring text 0 quor-video-mpv-transcript--max-cue-length) "\u2026")
      text)))

(defun quor-video-mpv-transcript--cue-text (text-start text-end)
  "The text of the cue between TEXT-START and TEXT-END, cleaned; nil if empty."
  (setq text-end (save-excursion (goto-char text-end)
                                 (skip-chars-backward "\n" text-start)
                                 (point)))
  (when (< text-start text-end)
    (let ((text (quor-video-mpv-transcript--clean
                 (buffer-substring-no-properties text-start text-end))))
      (unless (string-empty-p text)
        text))))

(defun quor-video-mpv-transcript--parse ()
  "The cues of the SubRip or WebVTT text in the current buffer.
Return (CUES . PROBLEM): CUES is a vector of (START . TEXT), by start
time; PROBLEM is nil, or says that there were too many to read all.
Anything that is not a cue, such as WebVTT's header and its NOTE and
STYLE blocks, is passed over: only cues have a timing line.  A cue's
text ends at a blank line, or where a careless file starts the next
cue without one, the next cue's number included."
  (let* ((cues nil)
         (count 0)
         (case-fold-search nil)
         (more nil)
         ;; The start time and the text's start of the cue being read.
         (start nil)
         (text-start nil)
         (previous nil)
         (finish (lambda (start text-start text-end)
                   (let ((text (quor-video-mpv-transcript--cue-text text-start text-end)))
                     (when text
                       (push (cons start text) cues))))))
    (goto-char (point-min))
    (while (and (not more) (not (eobp)))
      (let ((line (point))
            (timing nil))
        (skip-chars-forward " \t")
        (cond ((eolp)
               (when start
                 (funcall finish start text-start line)
                 (setq start nil)))
              ((and (<= ?0 (char-after) ?9)
                    (setq timing (quor-video-mpv-transcript--timing)))
               (when start
                 (funcall finish start text-start
                          (if (and (>= previous text-start)
                                   (quor-video-mpv-transcript--number-line-p previous))
                              previous
                            line)))
               (if (= count quor-video-mpv-transcript--max-cues)
                   (setq more t
                         start nil)
                 (setq count (1+ count)
                       start timing
                       text-start (line-beginning-position 2)))))
        (setq previous line)
        (forward-line 1)))
    (when start
      (funcall finish start text-start (point-max)))
    ;; `sort' keeps cues that start together in the file's order.
    (cons (vconcat (sort (nreverse cues) (lambda (a b) (< (car a) (car b)))))
          (and more (format "only its first %d cues were read" count)))))

(defun quor-video-mpv-transcript--read (insert)
  "Read the cues of subtitles put in a buffer by INSERT, a function.
INSERT may return a sentence's end about a part it left out.
Return (CUES . PROBLEM): CUES a vector of (START . TEXT), PROBLEM
nil or a sentence about what could not be read.  Never signal."
  (condition-case err
      (with-temp-buffer
        (let ((problem (funcall insert)))
          (goto-char (point-min))
          (when (eq (char-after) ?\uFEFF)
            (delete-char 1))
          ;; Lines may end in CR LF, or CR alone, whatever the decoder saw.
          (while (search-forward "\r\n" nil t)
            (replace-match "\n" t t))
          (subst-char-in-region (point-min) (point-max) ?\r ?\n t)
          (let* ((parsed (quor-video-mpv-transcript--parse))
                 (cues (car parsed)))
            (cons cues (if (zerop (length cues))
                           "there are no cues in it that can be read"
                         (or problem (cdr parsed)))))))
    (error (cons [] (format "it cannot be read (%s)" (error-message-string err))))))

(defun quor-video-mpv-transcript--read-file (file)
  "Read the cues of the subtitle file FILE: (CUES . PROBLEM).
See `quor-video-mpv-transcript--read'."
  ;; A FIFO or a device would never end.
  (if (not (file-regular-p file))
      (cons [] "it is not a regular file")
    (quor-video-mpv-transcript--read
     (lambda ()
       (insert-file-contents file nil 0 quor-video-mpv-transcript--max-bytes)
       (when (> (file-attribute-size (file-attributes file))
                quor-video-mpv-transcript--max-bytes)
         (quor-video-mpv-transcript--only-part))))))

(defun quor-video-mpv-transcript--only-part ()
  "What to say of subtitles larger than those read."
  (format "only its first %d MB were read"
          (/ quor-video-mpv-transcript--max-bytes 1024 1024)))

;;;; Finding the subtitles

(defun quor-video-mpv-transcript--file-beside (file)
  "The subtitle file beside the video FILE, or nil.
NAME.srt or NAME.vtt for a video NAME.EXT, else NAME.LANG.srt or
NAME.LANG.vtt, the first by name."
  (let* ((directory (file-name-directory file))
         (base (file-name-base file))
         (exact (concat "\\`" (regexp-quote base) "\\.\\(?:srt\\|vtt\\)\\'"))
         (any (concat "\\`" (regexp-quote base) "\\.[^.]+\\.\\(?:srt\\|vtt\\)\\'"))
         (case-fold-search t)
         (names (ignore-errors (directory-files directory nil nil t)))
         (found nil))
    (dolist (regexp (list exact any))
      (unless found
        (setq found (cl-find-if (lambda (name)
                                  (and (string-match-p regexp name)
                                       (file-regular-p (expand-file-name name directory))))
                                (sort (copy-sequence names) #'string<)))))
    (and found (expand-file-name found directory))))

(defun quor-video-mpv-transcript--inner-track (session)
  "The text subtitle track inside SESSION's file: (INDEX . TRACK), or nil.
INDEX counts the file's subtitle tracks from 0, as FFmpeg does;
TRACK is libmpv's alist.  The track on show comes first, then the
default one.  `pictures' when the file holds only picture subtitles."
  (let ((index 0)
        (texts nil)
        (pictures nil))
    (dolist (track (quor-video-mpv--get session "track-list"))
      (when (and (consp track)
                 (equal (cdr (assoc "type" track)) "sub")
                 (not (cdr (assoc "external" track))))
        (if (member (cdr (assoc "codec" track)) quor-video-mpv-transcript--text-codecs)
            (push (cons index track) texts)
          (setq pictures t))
        (setq index (1+ index))))
    (setq texts (nreverse texts))
    (or (cl-find-if (lambda (text) (cdr (assoc "selected" (cdr text)))) texts)
        (cl-find-if (lambda (text) (cdr (assoc "default" (cdr text)))) texts)
        (car texts)
        (and pictures 'pictures))))

(defun quor-video-mpv-transcript--source (session)
  "Where the subtitles of SESSION's file are: (file FILE) or (track INDEX NAME).
Signal a `user-error' that says why there are none."
  (let* ((file (quor-video-mpv-file (quor-video-mpv--session-buffer session)))
         (name (quor-video-mpv--name file))
         (beside (format "put a %s.srt beside it" (file-name-base name))))
    (when (quor-video-mpv--url-p file)
      (user-error "%s is a URL: a transcript needs a video file with subtitles" name))
    (let ((subtitles (quor-video-mpv-transcript--file-beside file)))
      (if subtitles
          (list 'file subtitles)
        (when (eq (quor-video-mpv-state (quor-video-mpv--session-buffer session)) 'loading)
          (user-error "%s is still loading: ask again once it plays" name))
        (let ((track (quor-video-mpv-transcript--inner-track session)))
          (cond ((null track)
                 (user-error "%s has no subtitles: %s" name beside))
                ((eq track 'pictures)
                 (user-error "%s has only picture subtitles, which hold no text: %s" name beside))
                ((not (executable-find quor-video-mpv-transcript-ffmpeg))
                 (user-error "%s has its subtitles inside, and reading them needs FFmpeg: install it (Debian: ffmpeg), or %s"
                             name beside))
                (t (list 'track (car track) (quor-video-mpv--track-name (cdr track))))))))))

;;;; What a transcript buffer knows

(cl-defstruct (quor-video-mpv--transcript
               (:constructor quor-video-mpv--transcript-create)
               (:copier nil))
  "What a transcript buffer knows."
  (file nil :documentation "The video file this transcript is of.")
  (source nil :documentation "Where its subtitles come from: (file FILE) or (track INDEX NAME).")
  (player nil :documentation "The player buffer this transcript follows, or nil once that
player is gone.")
  (gone nil :documentation "Why this transcript stopped following its player, or nil.")
  (process nil :documentation "The FFmpeg process reading the subtitles, while it runs.")
  (problem nil :documentation "What went wrong reading the subtitles, as the end of a
sentence, or nil.")
  (cues [] :documentation "The cues: a vector of (START . TEXT), by start time; line N shows
cue N.")
  (lines [] :documentation "Where the line of each cue starts.")
  (current nil :documentation "The index of the highlighted cue, or nil.")
  (overlay nil :documentation "The overlay that highlights the cue being spoken."))

(defvar-local quor-video-mpv--transcript nil
  "The state of a transcript buffer.")

;;;; FFmpeg

(defun quor-video-mpv-transcript--extract (transcript file index)
  "Have FFmpeg read subtitle track INDEX of FILE, then fill TRANSCRIPT with it.
Return the process, or a sentence's end that says why it did not start."
  (let* ((output (generate-new-buffer " *quor-video-mpv-transcript output*"))
         (errors (generate-new-buffer " *quor-video-mpv-transcript errors*"))
         (finish (lambda (process)
                   (unless (process-get process 'finished)
                     (process-put process 'finished t)
                     (quor-video-mpv-transcript--extracted transcript process output errors)))))
    (with-current-buffer output
      (set-buffer-multibyte nil))
    (condition-case err
        (make-process
         :name "quor-video-mpv-transcript"
         :buffer output
         :stderr (make-pipe-process :name "quor-video-mpv-transcript-errors"
                                    :buffer errors :noquery t :sentinel #'ignore)
         :command (list quor-video-mpv-transcript-ffmpeg "-nostdin" "-hide_banner"
                        "-loglevel" "error"
                        ;; As a file, whatever its name looks like.
                        "-i" (concat "file:" (file-local-name file))
                        "-map" (format "0:s:%d" index) "-f" "srt" "-")
         :coding 'binary
         :connection-type 'pipe
         :noquery t
         :filter (lambda (process bytes)
                   (when (buffer-live-p output)
                     (with-current-buffer output
                       (goto-char (point-max))
                       (insert bytes)
                       (when (> (buffer-size) quor-video-mpv-transcript--max-bytes)
                         (process-put process 'cut t)
                         (delete-process process)
                         (funcall finish process)))))
         :sentinel (lambda (process _event)
                     (unless (process-live-p process)
                       (funcall finish process))))
      (error
       (kill-buffer output)
       (kill-buffer errors)
       (format "FFmpeg could not be started (%s)" (error-message-string err))))))

(defun quor-video-mpv-transcript--extracted (transcript process output errors)
  "Fill TRANSCRIPT from what PROCESS, FFmpeg, wrote to OUTPUT and ERRORS.
Unless TRANSCRIPT is gone, or has started reading its subtitles again."
  (unwind-protect
      (when (and (buffer-live-p transcript)
                 (eq (quor-video-mpv--transcript-process
                      (buffer-local-value 'quor-video-mpv--transcript transcript))
                     process))
        (let ((result
               (if (or (process-get process 'cut) (eql (process-exit-status process) 0))
                   (quor-video-mpv-transcript--read
                    (lambda ()
                      (insert (decode-coding-string
                               (with-current-buffer output
                                 (buffer-substring-no-properties
                                  (point-min)
                                  (min (point-max) (1+ quor-video-mpv-transcript--max-bytes))))
                               'utf-8))
                      (and (process-get process 'cut) (quor-video-mpv-transcript--only-part))))
                 (cons [] (format "FFmpeg could not read it (%s)"
                                  (let ((said (with-current-buffer errors
                                                (string-trim (buffer-string)))))
                                    (if (string-empty-p said)
                                        (format "exit status %d" (process-exit-status process))
                                      (car (split-string said "\n")))))))))
          (with-current-buffer transcript
            (setf (quor-video-mpv--transcript-process quor-video-mpv--transcript) nil)
            (quor-video-mpv-transcript--fill (car result) (cdr result)))))
    (kill-buffer output)
    (kill-buffer errors)))

;;;; The transcript buffer

(defvar quor-video-mpv-transcript--buffers nil
  "The live transcript buffers.")

(defvar-local quor-video-mpv-transcript--header ""
  "The header line.")

(defun quor-video-mpv-transcript--source-name ()
  "What the transcript's subtitles are called in its header line."
  (pcase (quor-video-mpv--transcript-source quor-video-mpv--transcript)
    (`(file ,file) (quor-video-mpv--name file))
    (`(track ,_ ,name) (format "the track %s" name))))

(defun quor-video-mpv-transcript--update-header ()
  "Say in the header line what the transcript is of, and what is wrong."
  (let* ((state quor-video-mpv--transcript)
         (name (quor-video-mpv--name (quor-video-mpv--transcript-file state)))
         (source (quor-video-mpv-transcript--source-name))
         (problem (quor-video-mpv--transcript-problem state))
         (gone (quor-video-mpv--transcript-gone state)))
    (setq quor-video-mpv-transcript--header
          (concat
           " "
           (if (quor-video-mpv--transcript-process state)
               (format "Reading %s of %s with FFmpeg\u2026" source name)
             (format "%s, from %s%s" name source (if problem (format ": %s" problem) "")))
           (if gone
               (format "   %s, so the transcript no longer follows it (RET plays it again)" gone)
             "")))
    (force-mode-line-update)))

(defun quor-video-mpv-transcript--fill (cues problem)
  "Show CUES, a vector of (START . TEXT), one a line.
PROBLEM is nil, or the end of a sentence about what went wrong."
  (let ((inhibit-read-only t)
        (lines (make-vector (length cues) 0))
        (help "mouse-1: play from here"))
    (erase-buffer)
    (dotimes (index (length cues))
      (let ((cue (aref cues index)))
        (aset lines index (point))
        (insert (propertize (quor-video-mpv--format-time (car cue))
                            'face 'quor-video-mpv-transcript-time
                            'mouse-face 'highlight 'help-echo help
                            'quor-video-mpv-transcript-cue index)
                (propertize (concat "  " (cdr cue))
                            'mouse-face 'highlight 'help-echo help
                            'quor-video-mpv-transcript-cue index)
                (propertize "\n" 'quor-video-mpv-transcript-cue index))))
    (let ((state quor-video-mpv--transcript))
      (setf (quor-video-mpv--transcript-cues state) cues
            (quor-video-mpv--transcript-lines state) lines
            (quor-video-mpv--transcript-current state) nil
            (quor-video-mpv--transcript-problem state) problem)
      (delete-overlay (quor-video-mpv--transcript-overlay state)))
    (goto-char (point-min))
    (quor-video-mpv-transcript--update-header)
    (quor-video-mpv-transcript--follow)))

(defun quor-video-mpv-transcript--load ()
  "Read the transcript's subtitles from its source, and show them."
  (let ((state quor-video-mpv--transcript))
    (quor-video-mpv-transcript--stop-ffmpeg)
    (pcase (quor-video-mpv--transcript-source state)
      (`(file ,file)
       (let ((result (quor-video-mpv-transcript--read-file file)))
         (quor-video-mpv-transcript--fill (car result) (cdr result))))
      (`(track ,index ,_)
       (let ((inhibit-read-only t))
         (erase-buffer))
       (let ((process (quor-video-mpv-transcript--extract
                       (current-buffer) (quor-video-mpv--transcript-file state) index)))
         (if (processp process)
             (progn (setf (quor-video-mpv--transcript-process state) process)
                    (quor-video-mpv-transcript--update-header))
           (quor-video-mpv-transcript--fill [] process)))))))

(defun quor-video-mpv-transcript--stop-ffmpeg ()
  "Stop the FFmpeg reading the current transcript's subtitles, if it is running."
  (let ((process (quor-video-mpv--transcript-process quor-video-mpv--transcript)))
    (when (process-live-p process)
      (delete-process process))
    (setf (quor-video-mpv--transcript-process quor-video-mpv--transcript) nil)))

(defun quor-video-mpv-transcript--revert (&rest _)
  "Read the transcript's subtitles again."
  (quor-video-mpv-transcript--load))

(defun quor-video-mpv-transcript--forget ()
  "Forget the current buffer, a transcript being killed, and its FFmpeg."
  (quor-video-mpv-transcript--stop-ffmpeg)
  (setq quor-video-mpv-transcript--buffers
        (delq (current-buffer) quor-video-mpv-transcript--buffers))
  (unless quor-video-mpv-transcript--buffers
    (remove-hook 'quor-video-mpv-status-functions #'quor-video-mpv-transcript--player-status)
    (remove-hook 'quor-video-mpv-state-change-functions #'quor-video-mpv-transcript--player-state)))

;;;; Following the player

(defun quor-video-mpv-transcript--attach (player)
  "Make the current transcript follow the player in the buffer PLAYER."
  (setf (quor-video-mpv--transcript-player quor-video-mpv--transcript) player
        (quor-video-mpv--transcript-gone quor-video-mpv--transcript) nil)
  (with-current-buffer player
    (add-hook 'kill-buffer-hook #'quor-video-mpv-transcript--player-killed nil t))
  (add-hook 'quor-video-mpv-status-functions #'quor-video-mpv-transcript--player-status)
  (add-hook 'quor-video-mpv-state-change-functions #'quor-video-mpv-transcript--player-state)
  (quor-video-mpv-transcript--update-header)
  (quor-video-mpv-transcript--follow))

(defun quor-video-mpv-transcript--detach (why)
  "Stop following the player, for WHY, a clause for the header line."
  (let ((state quor-video-mpv--transcript))
    (setf (quor-video-mpv--transcript-player state) nil
          (quor-video-mpv--transcript-gone state) why
          (quor-video-mpv--transcript-current state) nil)
    (delete-overlay (quor-video-mpv--transcript-overlay state)))
  (quor-video-mpv-transcript--update-header))

(defun quor-video-mpv-transcript--playing-p (player)
  "Non-nil when the buffer PLAYER plays the transcript's video."
  (and (buffer-live-p player)
       (quor-video-mpv-player player)
       (equal (quor-video-mpv-file player)
              (quor-video-mpv--transcript-file quor-video-mpv--transcript))))

(defun quor-video-mpv-transcript--of (player function)
  "Call FUNCTION in each transcript that follows the buffer PLAYER."
  (dolist (transcript quor-video-mpv-transcript--buffers)
    (when (eq (quor-video-mpv--transcript-player
               (buffer-local-value 'quor-video-mpv--transcript transcript))
              player)
      (with-current-buffer transcript
        (funcall function)))))

(defun quor-video-mpv-transcript--player-status ()
  "Bring the transcripts on show of the current buffer's player up to date.
The player calls it several times a second: a transcript no one
sees costs nothing."
  (quor-video-mpv-transcript--of
   (current-buffer)
   (lambda ()
     (when (get-buffer-window (current-buffer) 'visible)
       (quor-video-mpv-transcript--follow)))))

(defun quor-video-mpv-transcript--player-state (_before after)
  "Stop the current buffer's transcripts following a file that failed or gave way.
AFTER is the player's new state.  Once the file plays, the
transcripts of it that follow no player follow this one."
  (when (eq after 'playing)
    (quor-video-mpv-transcript--adopt (current-buffer)))
  (when (memq after '(loading failed))
    (let ((name (quor-video-mpv--name (or (quor-video-mpv-file) "")))
          (player (current-buffer)))
      (quor-video-mpv-transcript--of
       player
       (lambda ()
         (cond ((eq after 'failed)
                (quor-video-mpv-transcript--detach
                 (format "The player failed to play %s" name)))
               ((not (quor-video-mpv-transcript--playing-p player))
                (quor-video-mpv-transcript--detach
                 (format "The player went on to %s" name)))))))))

(defun quor-video-mpv-transcript--adopt (player)
  "Make the transcripts that follow no player follow the buffer PLAYER.
Those of the file it plays: their video was closed, or failed, and
plays again."
  (dolist (transcript quor-video-mpv-transcript--buffers)
    (with-current-buffer transcript
      (when (and (null (quor-video-mpv--transcript-player quor-video-mpv--transcript))
                 (quor-video-mpv-transcript--playing-p player))
        (quor-video-mpv-transcript--attach player)))))

(defun quor-video-mpv-transcript--player-killed ()
  "Stop the transcripts of the current buffer's player following it: it is closing."
  (quor-video-mpv-transcript--of
   (current-buffer)
   (lambda () (quor-video-mpv-transcript--detach "The player was closed"))))

(defun quor-video-mpv-transcript--shown (_window)
  "Catch up with the player: the transcript is on show again."
  (with-demoted-errors "Transcript: %S"
    (quor-video-mpv-transcript--follow)))

(defun quor-video-mpv-transcript--cue-at (seconds)
  "The index of the last cue to start at SECONDS or before, or nil."
  (let* ((cues (quor-video-mpv--transcript-cues quor-video-mpv--transcript))
         (low 0)
         (high (length cues)))
    ;; The first cue that starts after SECONDS is at HIGH.
    (while (< low high)
      (let ((middle (/ (+ low high) 2)))
        (if (<= (car (aref cues middle)) seconds)
            (setq low (1+ middle))
          (setq high middle))))
    (and (> low 0) (1- low))))

(defun quor-video-mpv-transcript--follow ()
  "Highlight the cue being spoken, from where the player last read it was.
Stop following a player that is gone."
  (let ((player (quor-video-mpv--transcript-player quor-video-mpv--transcript)))
    (when player
      (if (not (quor-video-mpv-transcript--playing-p player))
          (quor-video-mpv-transcript--detach "The player is gone")
        (let ((position (quor-video-mpv-position player)))
          (when position
            (quor-video-mpv-transcript--highlight
             (quor-video-mpv-transcript--cue-at position))))))))

(defun quor-video-mpv-transcript--highlight (index)
  "Highlight cue INDEX, or none when nil.
Point moves with it in each window where it was on the cue
highlighted before; elsewhere the reader moved it, and it stays."
  (let ((state quor-video-mpv--transcript))
    (unless (eql index (quor-video-mpv--transcript-current state))
      (let ((before (quor-video-mpv-transcript--line (quor-video-mpv--transcript-current state)))
            (start (quor-video-mpv-transcript--line index)))
        (setf (quor-video-mpv--transcript-current state) index)
        (if (null index)
            (delete-overlay (quor-video-mpv--transcript-overlay state))
          ;; With its newline, the highlight spans the window.
          (move-overlay (quor-video-mpv--transcript-overlay state) start
                        (save-excursion (goto-char start) (line-beginning-position 2))
                        (current-buffer)))
        (dolist (window (get-buffer-window-list (current-buffer) nil t))
          (when (= (save-excursion (goto-char (window-point window)) (line-beginning-position))
                   before)
            (set-window-point window start)))
        (when (= (line-beginning-position) before)
          (goto-char start))))))

(defun quor-video-mpv-transcript--line (index)
  "The start of the line of cue INDEX; for nil, that of the first line."
  (if index
      (aref (quor-video-mpv--transcript-lines quor-video-mpv--transcript) index)
    (point-min)))

;;;; Commands

(defun quor-video-mpv-transcript--buffer (player)
  "A transcript for the file the buffer PLAYER plays, made if needed.
It follows PLAYER."
  (let* ((file (quor-video-mpv-file player))
         (transcript (cl-find-if (lambda (buffer)
                                   (equal (quor-video-mpv--transcript-file
                                           (buffer-local-value 'quor-video-mpv--transcript buffer))
                                          file))
                                 quor-video-mpv-transcript--buffers)))
    (if transcript
        (with-current-buffer transcript
          (unless (eq (quor-video-mpv--transcript-player quor-video-mpv--transcript) player)
            (quor-video-mpv-transcript--attach player)))
      (let ((source (quor-video-mpv-transcript--source
                     (quor-video-mpv--buffer-session player))))
        (setq transcript (generate-new-buffer
                          (format "*transcript %s*" (quor-video-mpv--name file))))
        (with-current-buffer transcript
          (quor-video-mpv-transcript-mode)
          (setf (quor-video-mpv--transcript-file quor-video-mpv--transcript) file
                (quor-video-mpv--transcript-source quor-video-mpv--transcript) source)
          (push transcript quor-video-mpv-transcript--buffers)
          (quor-video-mpv-transcript--attach player)
          (quor-video-mpv-transcript--load))))
    transcript))

;;;###autoload (autoload 'quor-video-mpv-transcript "quor-video-mpv" nil t)
(defun quor-video-mpv-transcript ()
  "Show the transcript of the video that player commands act on.
It is made from the video's subtitles: a .srt or .vtt file beside
it, else a text subtitle track inside it, which needs FFmpeg.  The
cue being spoken is highlighted as the video plays.  In the
transcript, RET plays the video from the line at point and
\\<quor-video-mpv-transcript-mode-map>\\[quor-video-mpv-transcript-copy-quote] \
copies the line as a quote with a link to its moment.
Return the transcript's buffer."
  (interactive)
  (let* ((session (or (quor-video-mpv--current-session)
                      (user-error "No video is playing: open one with M-x quor-video-mpv-open")))
         (transcript (quor-video-mpv-transcript--buffer (quor-video-mpv--session-buffer session))))
    (quor-video-mpv--show-aside transcript (quor-video-mpv--session-buffer session))
    transcript))

(defun quor-video-mpv-transcript--cue-index (&optional position)
  "The index of the cue on the line at POSITION, or at point."
  (or (get-text-property (or position (point)) 'quor-video-mpv-transcript-cue)
      (user-error "There is no subtitle here")))

(defun quor-video-mpv-transcript-play-here ()
  "Play the transcript's video from the line at point."
  (interactive)
  (let* ((state quor-video-mpv--transcript)
         (seconds (car (aref (quor-video-mpv--transcript-cues state)
                             (quor-video-mpv-transcript--cue-index))))
         (player (quor-video-mpv--transcript-player state)))
    (if (and player (quor-video-mpv-transcript--playing-p player))
        ;; In the player's buffer, the command acts on that player, not
        ;; on whichever was used last.
        (with-current-buffer player
          (quor-video-mpv--play-from seconds))
      (let ((transcript (current-buffer))
            (player (save-selected-window
                      (quor-video-mpv-open-at (quor-video-mpv--transcript-file state) seconds))))
        (with-current-buffer transcript
          (quor-video-mpv-transcript--attach player))))))

(defun quor-video-mpv-transcript-mouse-play-here (event)
  "Play the transcript's video from the line clicked on in EVENT."
  (interactive "e")
  (mouse-set-point event)
  (quor-video-mpv-transcript-play-here))

(defun quor-video-mpv-transcript-copy-quote ()
  "Copy the line at point as a quote with an Org link to its moment.
With an active region, the lines of the region make the quote,
linked to the moment of the first."
  (interactive)
  (require 'ol)
  (let* ((first (quor-video-mpv-transcript--cue-index
                 (if (use-region-p) (save-excursion (goto-char (region-beginning))
                                                    (line-beginning-position))
                   (point))))
         (last (if (use-region-p)
                   (or (get-text-property (save-excursion (goto-char (region-end))
                                                          (when (bolp) (backward-char))
                                                          (line-beginning-position))
                                          'quor-video-mpv-transcript-cue)
                       first)
                 first))
         (cues (quor-video-mpv--transcript-cues quor-video-mpv--transcript))
         (seconds (car (aref cues first)))
         (file (quor-video-mpv--transcript-file quor-video-mpv--transcript))
         (text (mapconcat (lambda (index) (cdr (aref cues index)))
                          (number-sequence first (max first last)) " "))
         (link (quor-video-mpv--link-to file seconds))
         (citation (format "\"%s\" %s" text (org-link-make-string (car link) (cdr link)))))
    (kill-new citation)
    (when (use-region-p)
      (deactivate-mark))
    (message "Copied a quote of %s at %s" (quor-video-mpv--name file)
             (quor-video-mpv--format-time seconds))))

;;;; The mode

(defvar quor-video-mpv-transcript-mode-map
  (let ((map (make-sparse-keymap)))
    (define-key map (kbd "RET") #'quor-video-mpv-transcript-play-here)
    (define-key map [mouse-1] #'quor-video-mpv-transcript-mouse-play-here)
    (define-key map "w" #'quor-video-mpv-transcript-copy-quote)
    (define-key map "n" #'next-line)
    (define-key map "p" #'previous-line)
    map)
  "Keymap for `quor-video-mpv-transcript-mode'.")

(define-derived-mode quor-video-mpv-transcript-mode special-mode "Transcript"
  "Major mode of a video's transcript, one subtitle a line.

\\{quor-video-mpv-transcript-mode-map}"
  (setq-local word-wrap t)
  (setq-local header-line-format 'quor-video-mpv-transcript--header)
  (setq-local revert-buffer-function #'quor-video-mpv-transcript--revert)
  (setq quor-video-mpv--transcript
        (quor-video-mpv--transcript-create :overlay (make-overlay (point-min) (point-min))))
  (overlay-put (quor-video-mpv--transcript-overlay quor-video-mpv--transcript)
               'face 'quor-video-mpv-transcript-current)
  (delete-overlay (quor-video-mpv--transcript-overlay quor-video-mpv--transcript))
  (add-hook 'window-buffer-change-functions #'quor-video-mpv-transcript--shown nil t)
  (add-hook 'kill-buffer-hook #'quor-video-mpv-transcript--forget nil t)
  (add-hook 'change-major-mode-hook #'quor-video-mpv-transcript--forget nil t))

(provide 'quor-video-mpv-transcript)
;;; quor-video-mpv-transcript.el ends here
