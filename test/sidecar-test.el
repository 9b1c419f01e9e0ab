;;; sidecar-test.el --- Subtitle files beside a video  -*- lexical-binding: t; -*-

;;; Commentary:

;; A subtitle file that came with a video, made to cost libass minutes
;; and gigabytes a frame, is left out; an ordinary styled one beside
;; it still shows as its author styled it.  The playing runs in a
;; batch Emacs of its own under a memory cap, so that a failure cannot
;; take the machine.

;;; Code:

(require 'quor-test)
(require 'quor-video-mpv)

(defconst quor-sidecar-script
  "(progn
  (require 'quor-video-mpv)
  (setq quor-video-mpv-module-file (getenv \"QUOR_TEST_MODULE\")
        quor-video-mpv-options '((\"ao\" . \"null\"))
        quor-video-mpv-resume nil)
  (let* ((buffer (quor-video-mpv-open (getenv \"QUOR_SIDECAR_VIDEO\")))
         (deadline (+ (float-time) 20)))
    (while (and (not (eq (quor-video-mpv-state buffer) 'playing)) (< (float-time) deadline))
      (sit-for 0.02))
    (let ((player (quor-video-mpv-player buffer))
          (state (quor-video-mpv-state buffer))
          (start (float-time)))
      (quor-video-mpv--native-set-property player \"pause\" t)
      (quor-video-mpv--native-command player '(\"seek\" \"1\" \"absolute+exact\"))
      (sit-for 0.5)
      (let ((frame (quor-video-mpv--native-render-ppm player 640 360)))
        (prin1 (list :state state
                     :seconds (- (float-time) start)
                     :frame (and frame (md5 frame))
                     :subtitles (delq nil (mapcar (lambda (track)
                                                    (cdr (assoc \"external-filename\" track)))
                                                  (quor-video-mpv--native-get-property
                                                   player \"track-list\")))))))))"
  "What the capped Emacs does: play a video, render a frame, and say how it went.")

(defun quor-sidecar-play (video)
  "Play VIDEO in a batch Emacs capped at 3 GB; return what it printed, read."
  (with-temp-buffer
    (let ((process-environment (cons (concat "QUOR_SIDECAR_VIDEO=" video) process-environment)))
      (should (eq 0 (call-process "prlimit" nil t nil "--as=3000000000" "--"
                                  (expand-file-name invocation-name invocation-directory)
                                  "-Q" "--batch" "-L" (file-name-directory (locate-library "quor-video-mpv"))
                                  "--eval" quor-sidecar-script))))
    (goto-char (point-min))
    (re-search-forward "^(:state")
    (goto-char (match-beginning 0))
    (read (current-buffer))))

(defun quor-sidecar-ass (file lines text)
  "Write an ASS script of LINES lines of TEXT, all shown from 0 to 10 s, to FILE."
  (with-temp-file file
    (insert "[Script Info]\nScriptType: v4.00+\nPlayResX: 320\nPlayResY: 180\n"
            "ScaledBorderAndShadow: yes\n\n[V4+ Styles]\n"
            "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour,"
            " BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle,"
            " BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\n"
            "Style: Default,DejaVu Sans,18,&H0000FFFF,&H000000FF,&H00FF0000,&H80000000,"
            "1,0,0,0,100,100,0,0,1,2,1,2,10,10,10,1\n\n[Events]\n"
            "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n")
    (dotimes (i lines)
      (insert (format "Dialogue: 0,0:00:00.00,0:00:10.00,Default,,0,0,0,,%s %d\n" text i)))))

(ert-deftest quor-sidecar-costly-subtitles-are-left-out ()
  "300 lines of absurd blur, border, shadow and size: left out, at a sane cost."
  (when (getenv "QUOR_TEST_SANITIZED")
    (quor-test-skip "a memory cap and the sanitizers' reserved memory do not mix"))
  (quor-test-require-programs "prlimit")
  (let* ((directory (file-name-as-directory (make-temp-file "quor-sidecar" t)))
         (video (expand-file-name "talk.mp4" directory)))
    (unwind-protect
        (progn
          (copy-file (quor-test-clip "long.mp4") video)
          (quor-sidecar-ass (expand-file-name "talk.ass" directory) 300
                            "{\\blur50\\bord60\\shad40\\fs300}Boom")
          (quor-sidecar-ass (expand-file-name "talk.en.ass" directory) 1
                            "{\\blur1}Styled words")
          (let ((played (quor-sidecar-play video)))
            (should (eq (plist-get played :state) 'playing))
            (should (plist-get played :frame))
            (should (equal (plist-get played :subtitles)
                           (list (expand-file-name "talk.en.ass" directory))))
            ;; Drawn whole, the frame takes minutes and gigabytes.
            (should (< (plist-get played :seconds) 5))))
      (delete-directory directory t))))

(ert-deftest quor-sidecar-ordinary-styles-stay ()
  "An ordinary styled script beside a video shows exactly as libmpv draws it."
  (when (getenv "QUOR_TEST_SANITIZED")
    (quor-test-skip "a memory cap and the sanitizers' reserved memory do not mix"))
  (quor-test-require-programs "prlimit")
  (quor-test-load-module)
  (let* ((directory (file-name-as-directory (make-temp-file "quor-sidecar" t)))
         (video (expand-file-name "talk.mp4" directory))
         (script (expand-file-name "talk.ass" directory)))
    (unwind-protect
        (progn
          (copy-file (quor-test-clip "long.mp4") video)
          (quor-sidecar-ass script 2 "{\\blur2\\bord3\\fscx120\\frz-5}Styled words")
          (let ((shown (plist-get (quor-sidecar-play video) :frame))
                (drawn (lambda (options)
                         (quor-test-with-player
                             (player (append options `(("ao" . "null") ("pause" . "yes")
                                                       ("start" . "1") ("hr-seek" . "yes")
                                                       ("sub-files" . ,script))))
                           (quor-video-mpv--native-command player (list "loadfile" video))
                           (quor-test-collect-events player 'playback-restart)
                           (sleep-for 0.5)
                           (md5 (quor-video-mpv--native-render-ppm player 640 360))))))
            (should shown)
            (should (equal shown (funcall drawn nil)))
            (should-not (equal shown (funcall drawn '(("sub-ass-override" . "strip")))))))
      (delete-directory directory t))))

(provide 'sidecar-test)
;;; sidecar-test.el ends here
