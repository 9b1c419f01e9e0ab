;;; peer-loop.el --- frame rate of FFmpeg through a process in batch Emacs  -*- lexical-binding: t -*-

;; emacs -Q --batch -l peer-loop.el CLIP GC
;;
;; The way to get frames into Emacs without the module: FFmpeg decodes CLIP
;; to a stream of PPM images on a pipe, and a process filter cuts it into
;; frames, one string each.  GC is `large' for a 100 MB gc-cons-threshold
;; and 1 MB reads, `default' for Emacs's own settings.  Prints
;; "frames=N seconds=S fps=F steady-fps=F2 gc-share=G gcs=C", F2 counting
;; from the end of frame 30.

(let* ((args command-line-args-left)
       (clip (nth 0 args))
       (chunks nil)                     ; unread input, newest first
       (pending 0)                      ; bytes in CHUNKS
       (frame-size nil)
       (frames 0)
       (done nil)
       (settled nil)
       (start (float-time))
       (gc-start gc-elapsed)
       (gcs-start gcs-done))
  (setq command-line-args-left nil)
  (when (equal (nth 1 args) "large")
    (setq gc-cons-threshold (* 100 1024 1024)
          read-process-output-max (* 1024 1024)))
  (let ((take (lambda (frame)
                (unless (string-prefix-p "P6\n" frame)
                  (error "Frame %d is no PPM" frames))
                (setq frames (1+ frames))
                (when (= frames 30) (setq settled (float-time))))))
    (make-process
     :name "ffmpeg" :coding 'binary :connection-type 'pipe :noquery t
     :command (list "ffmpeg" "-nostdin" "-loglevel" "error" "-i" clip
                    "-f" "image2pipe" "-c:v" "ppm" "-")
     :stderr (get-buffer-create " *ffmpeg errors*")
     :sentinel (lambda (_process _event) (setq done t))
     :filter
     (lambda (_process output)
       (push output chunks)
       (setq pending (+ pending (length output)))
       (let ((all nil))
         (unless frame-size
           (setq all (apply #'concat (nreverse chunks)) chunks (list all))
           ;; Every frame has the header and size of the first.
           (when (string-match "\\`P6\n\\([0-9]+\\) \\([0-9]+\\)\n255\n" all)
             (setq frame-size (+ (match-end 0)
                                 (* 3 (string-to-number (match-string 1 all))
                                    (string-to-number (match-string 2 all)))))))
         (when (and frame-size (>= pending frame-size))
           (unless all (setq all (apply #'concat (nreverse chunks))))
           (let ((at 0))
             (while (<= (+ at frame-size) pending)
               (funcall take (if (and (= at 0) (= pending frame-size))
                                 all
                               (substring all at (+ at frame-size))))
               (setq at (+ at frame-size)))
             (setq chunks (and (< at pending) (list (substring all at)))
                   pending (- pending at))))))))
  (while (not done)
    (accept-process-output nil 0.1))
  (let* ((end (float-time))
         (seconds (- end start)))
    (unless (= pending 0)
      (error "%d bytes left over" pending))
    (princ (format "frames=%d seconds=%.3f fps=%.1f steady-fps=%.1f gc-share=%.3f gcs=%d\n"
                   frames seconds (/ frames seconds) (/ (- frames 30) (- end settled))
                   (/ (- gc-elapsed gc-start) seconds) (- gcs-done gcs-start)))))
(kill-emacs 0)

;;; peer-loop.el ends here
