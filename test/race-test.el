;;; race-test.el --- The update callback's thread against Lisp  -*- lexical-binding: t; -*-

;;; Commentary:

;; The fake library fires each player's update callback from a thread of
;; its own, as fast as it can, while Lisp asks for frames, renders, destroys
;; players and lets the collector reclaim others whose threads still fire.
;; Meant for the sanitizer builds (test/sanitize.sh runs it under
;; AddressSanitizer and ThreadSanitizer); QUOR_RACE_ROUNDS sets the length.

;;; Code:

(require 'quor-test)
(quor-test-load-module)
(unless (eq (quor-video-mpv--native-available-p quor-test-fake) t)
  (error "The fake library did not load"))

(defconst quor-race-rounds
  (string-to-number (or (getenv "QUOR_RACE_ROUNDS") "40")))

(defun quor-race--firing-player ()
  "A new fake player whose callback fires from the fake's thread."
  (let ((player (quor-video-mpv--native-create)))
    (should (equal (quor-video-mpv--native-command
                    player '("fake-update-thread" "start"))
                   0))
    player))

(ert-deftest quor-race-callback-thread-against-lisp ()
  ;; A first thread lets a sanitizer start its own helper thread, which stays.
  (quor-video-mpv--native-destroy (quor-race--firing-player))
  (let ((observer (quor-video-mpv--native-create))
        (every (make-hash-table :test 'eq :weakness 'key))
        (threads (quor-test-thread-count))
        (frames 0)
        (start (float-time)))
    (dotimes (round quor-race-rounds)
      (let ((players (list (quor-race--firing-player) (quor-race--firing-player)
                           (quor-race--firing-player))))
        (dolist (player players) (puthash player t every))
        ;; A hundred looks, and more until a frame came: on a busy machine
        ;; the firing threads may not run at all during the first ones.
        (let ((i 0) (taken 0))
          (while (or (< i 100) (and (zerop taken) (< i 100000)))
            (dolist (player players)
              (when (quor-video-mpv--native-frame-ready-p player)
                (setq taken (1+ taken))
                (should (= (length (if (cl-oddp i)
                                       (quor-video-mpv--native-render-raw player 8 8 'gray)
                                     (quor-video-mpv--native-render-ppm player 16 16)))
                           (if (cl-oddp i) 64 (+ 13 768))))))
            (setq i (1+ i)))
          (setq frames (+ frames taken)))
        ;; One is destroyed while its thread fires, the others are dropped
        ;; still firing, for the collector's finalizer.
        (should (eq (quor-video-mpv--native-destroy (car players)) t))
        (should-not (quor-video-mpv--native-frame-ready-p (car players)))
        (when (zerop (% round 4))
          (garbage-collect))))
    (maphash (lambda (player _) (quor-video-mpv--native-destroy player)) every)
    (garbage-collect)
    (message "race: %d rounds of 3 firing players, %d frames taken, %.1f s; threads %d before, %d after"
             quor-race-rounds frames (- (float-time) start) threads (quor-test-thread-count))
    ;; The race really ran, and every player and thread is gone again.
    (should (>= frames quor-race-rounds))
    (should (equal (quor-video-mpv--native-get-property observer "fake-live" 'string)
                   "handles=1 contexts=1 nodes=0 strings=0"))
    (should (= (quor-test-thread-count) threads))
    (quor-video-mpv--native-destroy observer)))

;;; race-test.el ends here
