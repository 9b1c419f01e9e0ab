;;; module-loop.el --- frame rate of the module in a batch Emacs  -*- lexical-binding: t -*-

;; emacs -Q --batch -l module-loop.el MODULE CLIP WIDTH HEIGHT KIND GC [MARK]
;;
;; Plays CLIP to its end, taking every frame as soon as the module says one
;; is ready: KIND `ppm' through render-ppm, `raw' through render-raw.  GC is
;; `large' for a 100 MB gc-cons-threshold, `default' for Emacs's own.
;; Prints "frames=N seconds=S fps=F steady-fps=F2 gc-share=G gcs=C", F2
;; counting from the end of frame 30.  With MARK, also
;; prints "frame N" on standard error after each frame, for
;; bench/alloc-count.sh.

(let* ((args command-line-args-left)
       (module (nth 0 args))
       (clip (nth 1 args))
       (width (string-to-number (nth 2 args)))
       (height (string-to-number (nth 3 args)))
       (kind (intern (nth 4 args)))
       (mark (nth 6 args))
       (size (+ (* width height 3)
                (if (eq kind 'ppm) (length (format "P6\n%d %d\n255\n" width height)) 0)))
       (frames 0)
       (done nil)
       (settled nil))
  (setq command-line-args-left nil)
  (when (equal (nth 5 args) "large")
    (setq gc-cons-threshold (* 100 1024 1024)))
  (module-load module)
  (let ((player (quor-video-mpv--native-create
                 '(("ao" . "null") ("untimed" . "yes") ("aid" . "no")
                   ("keep-open" . "no"))))
        (start (float-time))
        (gc-start gc-elapsed)
        (gcs-start gcs-done))
    (quor-video-mpv--native-command player (list "loadfile" clip))
    (while (not done)
      (if (quor-video-mpv--native-frame-ready-p player)
          (let ((image (if (eq kind 'ppm)
                           (quor-video-mpv--native-render-ppm player width height)
                         (quor-video-mpv--native-render-raw player width height 'rgb))))
            (unless (eql (length image) size)
              (error "Frame %d: %S bytes, not %d" frames (and image (length image)) size))
            (setq frames (1+ frames))
            (when (= frames 30) (setq settled (float-time)))
            (when mark (message "frame %d" frames)))
        ;; Nothing to show: wait a little, as a player's timer would.
        (sleep-for 0.0002))
      (dolist (event (quor-video-mpv--native-poll-events player))
        (when (eq (plist-get event :event) 'end-file)
          (unless (eq (plist-get event :reason) 'eof)
            (error "Playback ended early: %S" event))
          (setq done t))))
    (when mark (message "done"))
    (let* ((end (float-time))
           (seconds (- end start)))
      (princ (format "frames=%d seconds=%.3f fps=%.1f steady-fps=%.1f gc-share=%.3f gcs=%d\n"
                     frames seconds (/ frames seconds) (/ (- frames 30) (- end settled))
                     (/ (- gc-elapsed gc-start) seconds) (- gcs-done gcs-start))))
    (quor-video-mpv--native-destroy player)))
(kill-emacs 0)

;;; module-loop.el ends here
