;;; stress-test.el --- Hundreds of real players, destroyed and collected  -*- lexical-binding: t; -*-

;;; Commentary:

;; Real libmpv: QUOR_STRESS_PLAYERS players (default 300) each load a clip,
;; render a frame and are destroyed; as many again are dropped without
;; destroy, for `garbage-collect' to reclaim. Players come in batches that
;; load side by side, as an application with several videos would.
;; Afterwards the thread count and the resident memory must be back near
;; where they started. The figures are printed.

;;; Code:

(require 'quor-test)
(quor-test-load-module)

(defconst quor-stress-players
  (string-to-number (or (getenv "QUOR_STRESS_PLAYERS") "300")))

(defconst quor-stress-batch 10
  "Players alive at once.")

(defun quor-stress--status (field)
  "The number in FIELD of this Emacs's /proc status, e.g. Threads or VmRSS."
  (with-temp-buffer
    (insert-file-contents "/proc/self/status")
    (re-search-forward (format "^%s:[ \t]+\\([0-9]+\\)" field))
    (string-to-number (match-string 1))))

(defun quor-stress--settle (baseline)
  "Wait until no more than BASELINE threads run; return the thread count."
  (quor-test-wait (lambda () (<= (quor-stress--status "Threads") baseline)) 20)
  (quor-stress--status "Threads"))

;; No `should' may see a player: ERT keeps what they saw until the test
;; ends, which would keep dropped players from the collector.
(defun quor-stress--batch (count)
  "COUNT real players that have each loaded a clip and rendered a frame."
  (let ((players (mapcar (lambda (_) (quor-video-mpv--native-create '(("ao" . "null"))))
                         (make-list count nil))))
    (dolist (player players)
      (unless (user-ptrp player) (ert-fail (list 'create player)))
      (let ((answer (quor-video-mpv--native-command
                     player (list "loadfile" (quor-test-clip "short.mp4")))))
        (unless (eql answer 0) (ert-fail (list 'loadfile answer)))))
    (dolist (player players)
      (quor-test-collect-events player 'playback-restart 30)
      (quor-test-wait-frame player 30)
      (let ((image (quor-video-mpv--native-render-ppm player 160 90)))
        (unless (eql (length image) (+ (length "P6\n160 90\n255\n") (* 160 90 3)))
          (ert-fail (list 'render (length image))))))
    players))

(ert-deftest quor-stress-real-players-come-and-go ()
  ;; libmpv's first players start what stays for good, and the allocator
  ;; grows its pools for that many threads: measure after a few batches.
  (dotimes (_ 3)
    (mapc #'quor-video-mpv--native-destroy (quor-stress--batch quor-stress-batch)))
  (garbage-collect)
  (let* ((threads (quor-stress--settle (quor-stress--status "Threads")))
         (rss (quor-stress--status "VmRSS"))
         (start (float-time))
         (collected (make-hash-table :test 'eq :weakness 'key))
         (peak 0) (peak-rss 0)
         destroyed-time destroyed-rss)
    (dotimes (_ (/ quor-stress-players quor-stress-batch))
      (let ((players (quor-stress--batch quor-stress-batch)))
        (setq peak (max peak (quor-stress--status "Threads"))
              peak-rss (max peak-rss (quor-stress--status "VmRSS")))
        (mapc #'quor-video-mpv--native-destroy players)))
    (setq destroyed-time (- (float-time) start)
          destroyed-rss (quor-stress--status "VmRSS"))
    (dotimes (_ (/ quor-stress-players quor-stress-batch))
      (dolist (player (quor-stress--batch quor-stress-batch))
        (puthash player t collected))
      (setq peak (max peak (quor-stress--status "Threads")))
      (garbage-collect))
    (garbage-collect)
    (let* ((after-threads (quor-stress--settle threads))
           (after-rss (quor-stress--status "VmRSS"))
           (left (hash-table-count collected)))
      (message "stress: %d players destroyed in %.1f s, %d collected in %.1f s, %d not collected; threads %d before, %d at most, %d after; VmRSS %d kB before, %d kB at most, %d kB after destroying, %d kB after collecting"
               quor-stress-players destroyed-time quor-stress-players
               (- (float-time) start destroyed-time) left threads peak after-threads
               rss peak-rss destroyed-rss after-rss)
      ;; The collector found every dropped player but a few the stack may
      ;; still seem to reference; those are destroyed here.
      (should (<= left 3))
      (maphash (lambda (player _) (quor-video-mpv--native-destroy player)) collected)
      (should (= (quor-stress--settle threads) threads))
      (should (> peak (+ threads quor-stress-batch)))
      ;; Freed memory is not all returned to the system, and the pools of
      ;; libmpv's many threads fragment: some growth stays, but far less
      ;; than even one leaked player a batch would leave (each holds
      ;; megabytes), and the second round of players adds next to nothing.
      (should (< (- after-rss rss) (* 160 1024)))
      (should (< (- after-rss destroyed-rss) (* 64 1024))))))

;;; stress-test.el ends here
