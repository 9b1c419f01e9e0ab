;;; quor-video-mpv-sidecar.el --- Subtitle files beside a video, before libmpv draws them  -*- lexical-binding: t; -*-

;; This file is not part of GNU Emacs.

;;; Commentary:

;; libmpv loads the subtitle files it finds beside a video, and libass
;; draws them.  libass draws every line on screen whole (its letters,
;; border, shadow and blur, at the window's scale) before it cuts what
;; lies off screen, and keeps every line's bitmaps until the frame is
;; done: so a few kilobytes of text, lines hundreds of times larger
;; than the screen or tens of thousands shown at once, take minutes
;; and gigabytes for each frame, in Emacs's own process.  No libmpv
;; option bounds that short of dropping all styling.
;;
;; This file owns the check made before libmpv loads such files: it
;; finds the files libmpv would load (`sub-auto'), reads each text
;; file and estimates the most screen areas libass is to draw at any
;; moment, from the script's resolution, its styles, the tags of each
;; line and when each line shows.  Ordinary styled subtitles draw a
;; few screen areas at most; a file beyond
;; `quor-video-mpv--subtitle-area-limit', or one that cannot be read
;; whole, is left out.  It reads files and decides; it never talks to
;; libmpv and never signals.

;;; Code:

(require 'cl-lib)
(require 'subr-x)

(defconst quor-video-mpv--subtitle-extensions
  '("utf" "utf8" "utf-8" "idx" "sub" "srt" "rt" "ssa" "ass" "mks" "vtt"
    "sup" "scc" "smi" "lrc" "pgs" "jss")
  "The extensions of the files libmpv takes for subtitles beside a video.")

(defconst quor-video-mpv--subtitle-bytes (* 8 1024 1024)
  "The largest subtitle file that is read to be checked; a larger one is left out.")

(defconst quor-video-mpv--subtitle-area-limit 48.0
  "The most screen areas libass may draw at once for a file beside a video.
At 1920x1080 that is about 100 MB of bitmaps and half a second for
a frame; ordinary styled subtitles stay below a tenth of it.")

(defun quor-video-mpv--subtitle-base (name)
  "NAME without directory and extension, in lower case, as libmpv compares names."
  (string-trim (downcase (file-name-sans-extension (file-name-nondirectory name)))))

(defun quor-video-mpv--subtitle-candidates (video auto)
  "Find the files beside VIDEO that libmpv takes for subtitles, by sub-auto AUTO.
AUTO is \"no\", \"exact\", \"fuzzy\" or \"all\"."
  (let ((base (quor-video-mpv--subtitle-base video)))
    (and (not (equal auto "no"))
         (cl-remove-if-not
          (lambda (file)
            (let ((name (quor-video-mpv--subtitle-base file)))
              (and (member (downcase (or (file-name-extension file) ""))
                           quor-video-mpv--subtitle-extensions)
                   (file-regular-p file)
                   (pcase auto
                     ("all" t)
                     ;; The name, maybe followed by a language: talk.en.srt.
                     ("exact" (or (equal name base)
                                  (string-match-p (concat "\\`" (regexp-quote base)
                                                          "[.[(][[:alpha:]]\\{2,3\\}[])]?\\'")
                                                  name)))
                     (_ (string-search base name))))))
          (ignore-errors (directory-files (file-name-directory video) t nil t))))))

;;;; Reading a file

(defun quor-video-mpv--subtitle-time (text)
  "The seconds that TEXT, such as 0:01:02.50 or 00:01:02,500, stands for."
  (if (string-match "\\`[ \t]*\\(?:\\([0-9]+\\):\\)?\\([0-9]+\\):\\([0-9]+\\)\\(?:[.,]\\([0-9]+\\)\\)?"
                    text)
      (+ (* 3600 (string-to-number (or (match-string 1 text) "0")))
         (* 60 (string-to-number (match-string 2 text)))
         (string-to-number (match-string 3 text))
         (string-to-number (concat "0." (or (match-string 4 text) "0"))))
    0.0))

(defun quor-video-mpv--subtitle-numbers (regexp text)
  "The largest absolute number that REGEXP's first group matches in TEXT, or nil."
  (let ((start 0) (most nil))
    (while (string-match regexp text start)
      (setq start (match-end 0)
            most (max (or most 0) (abs (string-to-number (match-string 1 text))))))
    most))

(defun quor-video-mpv--subtitle-area (size width pad factor)
  "Screen areas of a line SIZE high and WIDTH wide, padded by PAD.
All three are in screen heights.  FACTOR counts the bitmaps drawn
for it: the letters, the border, the shadow."
  (* factor (+ size (* 2 pad)) (+ width (* 2 pad))))

(defun quor-video-mpv--subtitle-peak (cues)
  "The most screen areas CUES draw at one moment.
CUES is a list of (START END . AREA)."
  (let ((edges nil) (now 0.0) (most 0.0))
    (dolist (cue cues)
      (when (< (car cue) (cadr cue))
        (push (cons (car cue) (cddr cue)) edges)
        ;; A line going a moment before one coming at the same time.
        (push (cons (- (cadr cue) 1e-6) (- (cddr cue))) edges)))
    (dolist (edge (sort edges #'car-less-than-car))
      (setq now (+ now (cdr edge))
            most (max most now)))
    most))

;;;; ASS and SSA

;; Lines are many (tens of thousands in a film's karaoke): each is read
;; with string searches, without building more than it must.

(defun quor-video-mpv--ass-split (line count)
  "The first COUNT comma-separated values of LINE, the last taking the rest."
  (let ((start 0)
        (values nil))
    (while (and (> count 1) (string-search "," line start))
      (let ((comma (string-search "," line start)))
        (push (substring line start comma) values)
        (setq start (1+ comma)
              count (1- count))))
    (nreverse (cons (substring line start) values))))

(defun quor-video-mpv--ass-cues ()
  "The cues of the ASS or SSA script in the current buffer, as (START END . AREA)."
  (let* ((info (lambda (key default)
                 (goto-char (point-min))
                 (if (re-search-forward (concat "^" key ":[ \t]*\\([^\r\n]*\\)") nil t)
                     (string-trim (match-string 1))
                   default)))
         (play-x (string-to-number (funcall info "PlayResX" "0")))
         (play-y (string-to-number (funcall info "PlayResY" "0")))
         (play-y (float (cond ((> play-y 0) play-y)
                              ((= play-x 1280) 1024)
                              ((> play-x 0) (/ (* play-x 3) 4.0))
                              (t 288))))
         (scaled (string-prefix-p "yes" (downcase (funcall info "ScaledBorderAndShadow" "no"))))
         ;; Blur, and borders unless scaled, follow the video's height,
         ;; unknown here: a small video's is taken.
         (video-y (float (min play-y (let ((layout (string-to-number
                                                    (funcall info "LayoutResY" "0"))))
                                       (if (> layout 0) layout 288)))))
         (border-y (if scaled play-y video-y))
         (styles (make-hash-table :test #'equal))
         (format nil)
         (columns nil)
         (cues nil))
    (goto-char (point-min))
    (while (re-search-forward "^\\(Format\\|Style\\|Dialogue\\):[ \t]*" nil t)
      (let ((key (match-string 1))
            (line (string-trim-right (buffer-substring-no-properties (point) (line-end-position)))))
        (cond
         ((equal key "Format")
          (setq format (mapcar #'string-trim (split-string line ","))
                columns (mapcar (lambda (name) (or (cl-position name format :test #'string-equal) 99))
                                '("Start" "End" "Style" "Text"))))
         ((equal key "Style")
          (let ((values (mapcar #'string-trim (quor-video-mpv--ass-split line (length format)))))
            (cl-flet ((number (name default)
                        (let ((index (cl-position name format :test #'string-equal)))
                          (if (and index (nth index values))
                              (abs (string-to-number (nth index values)))
                            default))))
              (puthash (downcase (or (nth (or (cl-position "Name" format :test #'string-equal) 0)
                                          values)
                                     ""))
                       (list (number "Fontsize" 20)
                             (/ (max (number "ScaleX" 100) (number "ScaleY" 100)) 100.0)
                             (number "Outline" 2)
                             (number "Shadow" 2))
                       styles))))
         (t
          (pcase-let* ((values (quor-video-mpv--ass-split line (length format)))
                       (`(,start ,end ,style ,text)
                        (mapcar (lambda (column) (or (nth column values) "")) columns))
                       (style (or (gethash (downcase (string-trim style)) styles)
                                  (gethash "default" styles)
                                  '(20 1.0 2 2))))
            (push (cons (quor-video-mpv--subtitle-time start)
                        (cons (quor-video-mpv--subtitle-time end)
                              (quor-video-mpv--ass-line-area
                               text style play-y border-y video-y)))
                  cues))))))
    cues))

(defun quor-video-mpv--ass-line-area (text style play-y border-y video-y)
  "Screen areas libass draws for the ASS line TEXT in STYLE.
STYLE is (FONTSIZE SCALE OUTLINE SHADOW).  Font sizes count in
PLAY-Y units of the screen's height, borders and shadows in BORDER-Y
and blur in VIDEO-Y ones."
  (pcase-let ((`(,font ,scale ,border ,shadow) style)
              (blur 0) (shear 0) (turn nil) (level nil) (hidden 0) (start 0))
    ;; Each size-like tag in the line's blocks counts by its largest value.
    (while (string-match "{[^}]*}" text start)
      (let ((block (match-string 0 text))
            (from 0))
        (setq start (match-end 0)
              hidden (+ hidden (length block)))
        (while (string-match "\\\\[xy]?\\(fsc\\|fs\\|bord\\|shad\\|blur\\|be\\|fa\\|fr\\|p\\)[xy]?[ \t(]*\\(-?[0-9.]+\\)"
                             block from)
          (let ((value (abs (string-to-number (match-string 2 block)))))
            (setq from (match-end 0))
            (pcase (match-string 1 block)
              ("fs" (setq font (max font value)))
              ("fsc" (setq scale (max scale (/ value 100.0))))
              ("bord" (setq border (max border value)))
              ("shad" (setq shadow (max shadow value)))
              ((or "blur" "be") (setq blur (max blur value)))
              ("fa" (setq shear (max shear value)))
              ("fr" (setq turn (max (or turn 0) (min 16.0 (/ 1.0 (max (abs (cos (degrees-to-radians value)))
                                                                        0.0625))))))
              ("p" (setq level value)))))))
    (let* ((drawing (and level (>= level 1)
                         ;; A drawing is as large as its farthest point.
                         (/ (or (quor-video-mpv--subtitle-numbers
                                 "\\(-?[0-9.]+\\)" (replace-regexp-in-string "{[^}]*}" "" text))
                                0)
                            (expt 2.0 (1- (min level 30))))))
           ;; Shearing and turning out of the screen's plane stretch the
           ;; line, at most sixteen times for a turn (libass's bound).
           (size (* (+ 1 shear) (or turn 1.0) scale (/ (or drawing font) play-y)))
           (width (if drawing size (* 0.6 size (max 1 (- (length text) hidden)))))
           (pad (+ (/ (+ border shadow) border-y) (/ (* 3 blur) video-y))))
      (quor-video-mpv--subtitle-area size width pad
                                     (+ 1 (if (> border 0) 1 0) (if (> shadow 0) 1 0))))))

;;;; Other text formats

(defconst quor-video-mpv--converted-size (/ 22 288.0)
  "The height of libmpv's own subtitle lines, as a share of the screen's.")

(defun quor-video-mpv--converted-area (text)
  "Count the screen areas of TEXT, a cue libmpv draws in its own style.
Only sizes written in it, such as <font size=\"60\">, change that style."
  (let* ((marked (string-match-p "[<{]" text))
         (plain (if marked (replace-regexp-in-string "<[^>]*>\\|{[^}]*}" "" text) text))
         (size (max quor-video-mpv--converted-size
                    (/ (or (and marked
                                (quor-video-mpv--subtitle-numbers
                                 "\\(?:size[ \t]*=[ \t]*[\"']?\\|{[sS]:\\)\\([0-9.]+\\)" text))
                           0)
                       288.0))))
    (quor-video-mpv--subtitle-area size (* 0.6 size (max 1 (length plain)))
                                   (/ 3 288.0) 2)))

(defun quor-video-mpv--converted-cues ()
  "Read the cues of the subtitles in the current buffer, not in ASS.
SubRip and WebVTT cues show for their times, MicroDVD and MPL2 ones
between their numbers, SAMI ones until the next; in any other
format, the whole text shows at once."
  (let ((cues nil))
    (goto-char (point-min))
    (cond
     ((re-search-forward "-->" nil t)
      (goto-char (point-min))
      (while (re-search-forward "^[ \t]*\\([0-9:.,]+\\)[ \t]*-->[ \t]*\\([0-9:.,]+\\).*$" nil t)
        (let ((start (match-string 1))
              (end (match-string 2))
              ;; The cue's text goes on until an empty line.
              (text (buffer-substring (point) (if (re-search-forward "^[ \t\r]*$" nil 'move)
                                                  (point) (point-max)))))
          (push (cons (quor-video-mpv--subtitle-time start)
                      (cons (quor-video-mpv--subtitle-time end)
                            (quor-video-mpv--converted-area text)))
                cues))))
     ((re-search-forward "^[{[]\\([0-9]+\\)[]}][{[]\\([0-9]*\\)[]}]" nil t)
      (goto-char (point-min))
      (while (re-search-forward "^[{[]\\([0-9]+\\)[]}][{[]\\([0-9]*\\)[]}]\\(.*\\)$" nil t)
        (let ((start (string-to-number (match-string 1)))
              (end (match-string 2))
              (text (match-string 3)))
          ;; An empty end lasts until the next line: count it long.
          (push (cons start (cons (if (string-empty-p end) (+ start 1e9) (string-to-number end))
                                  (quor-video-mpv--converted-area text)))
                cues))))
     ((let ((case-fold-search t)) (re-search-forward "<sync[^>]*start" nil t))
      (let ((case-fold-search t) (parts nil))
        (goto-char (point-min))
        (while (re-search-forward "<sync[^>]*>" nil t)
          (push (point) parts))
        (setq parts (nreverse parts))
        (cl-loop for (start end) on parts
                 for index from 0
                 do (push (cons index (cons (1+ index)
                                            (quor-video-mpv--converted-area
                                             (buffer-substring start (or end (point-max))))))
                          cues))))
     (t (push (cons 0 (cons 1 (quor-video-mpv--converted-area (buffer-string)))) cues)))
    cues))

;;;; The check

(defun quor-video-mpv--subtitle-cost (file)
  "The most screen areas libass draws at once for the subtitle file FILE.
nil for a file of pictures (VobSub, PGS), which libass does not
draw; t for one that cannot be checked: unreadable, too large, or a
Matroska file, which can hold any track."
  (let ((size (file-attribute-size (file-attributes file))))
    (cond
     ((or (not size) (> size quor-video-mpv--subtitle-bytes)
          (equal (downcase (or (file-name-extension file) "")) "mks"))
      t)
     ;; Pictures, such as VobSub and PGS, hold NUL bytes; text does not.
     ((with-temp-buffer
        (set-buffer-multibyte nil)
        (or (not (ignore-errors (insert-file-contents-literally file nil 0 4096) t))
            (search-forward "\0" nil t)))
      (and (not (file-readable-p file)) t))
     (t
      (with-temp-buffer
        (if (not (ignore-errors (let ((coding-system-for-read 'undecided))
                                  (insert-file-contents file))
                                t))
            t
          (goto-char (point-min))
          (quor-video-mpv--subtitle-peak
           (if (re-search-forward "^\\[Script Info\\]\\|^Dialogue:" nil t)
               (quor-video-mpv--ass-cues)
             (quor-video-mpv--converted-cues)))))))))

(defun quor-video-mpv--costly-subtitles (video auto)
  "The subtitle files beside VIDEO that libmpv must not load.
AUTO is libmpv's sub-auto.  Return (COSTLY . OTHERS): the files
libass cannot draw at a sane cost, and the ones it can; nil when
there are no costly ones."
  (let ((costly nil) (others nil)
        ;; A large script makes much garbage, and none of it lives on.
        (gc-cons-threshold (max gc-cons-threshold (* 64 1024 1024))))
    (dolist (file (quor-video-mpv--subtitle-candidates video auto))
      (let ((cost (condition-case nil (quor-video-mpv--subtitle-cost file) (error t))))
        (if (or (eq cost t) (and cost (> cost quor-video-mpv--subtitle-area-limit)))
            (push file costly)
          (push file others))))
    (and costly (cons (nreverse costly) (nreverse others)))))

(provide 'quor-video-mpv-sidecar)
;;; quor-video-mpv-sidecar.el ends here
