;;; hostile-test.el --- Random calls with arguments of every kind  -*- lexical-binding: t; -*-

;;; Commentary:

;; A seeded random driver: it calls the thirteen native functions with
;; arguments of every Lisp type and with valid ones often enough that
;; commands run and frames render. Players live on the fake library, so
;; the run is fast and the library can say what it still holds at the end.
;; Every answer is checked against the function's contract; a signal is
;; accepted only when it is one Emacs itself raises for a bad argument.
;;
;;   QUOR_HOSTILE_SEED   the seed (a string; default "quor-hostile")
;;   QUOR_HOSTILE_CALLS  how many calls (default 100000)

;;; Code:

(require 'quor-test)
(quor-test-load-module)
(unless (eq (quor-video-mpv--native-available-p quor-test-fake) t)
  (error "The fake library did not load"))

(defconst quor-hostile-seed (or (getenv "QUOR_HOSTILE_SEED") "quor-hostile"))
(defconst quor-hostile-calls
  (string-to-number (or (getenv "QUOR_HOSTILE_CALLS") "100000")))

(defconst quor-hostile--host-errors
  '(wrong-type-argument overflow-error circular-list wrong-number-of-arguments
                        args-out-of-range)
  "Signals Emacs raises for an argument of the wrong kind.")

;;; The argument pool

(defconst quor-hostile--integers
  (list 0 1 -1 2 3 16 255 256 2047 2048 2049 -2048 8191 8192 8193 -8192
        (1- (ash 1 31)) (ash 1 31) (1+ (ash 1 31)) (- (ash 1 31)) (- -1 (ash 1 31))
        (- (ash 1 32) 2) (ash 1 32) (+ (ash 1 32) 2) (- 2 (ash 1 32)) (- -2 (ash 1 32))
        most-positive-fixnum most-negative-fixnum
        (1+ most-positive-fixnum) (1- most-negative-fixnum)
        (1- (ash 1 63)) (ash 1 63) (- (ash 1 63)) (- -1 (ash 1 63))
        (ash 1 64) (- (ash 1 64)) (ash 1 200)))

(defconst quor-hostile--floats
  (list 0.0 -0.0 0.5 1.0 -1.5 16.0 2048.0 1e300 -1e300 5e-324
        1.0e+INF -1.0e+INF 0.0e+NaN -0.0e+NaN))

(defconst quor-hostile--names
  '("p" "q" "ro-p" "pause" "volume" "speed" "fake-log" "fake-live"
    "fake-node-none" "fake-node-string" "fake-node-utf8" "fake-node-osd"
    "fake-node-string-null" "fake-node-flag0" "fake-node-flag1" "fake-node-int"
    "fake-node-double" "fake-node-node" "fake-node-format-10"
    "fake-node-format-negative" "fake-node-empty-array" "fake-node-empty-map"
    "fake-node-null-list" "fake-node-map" "fake-node-nested" "fake-node-bytes"
    "fake-node-bytes0" "fake-node-bytes-null")
  "Property names the fake knows, or stores.")

(defconst quor-hostile--strings
  (append
   (list "" "stop" "x" "h\u00e9llo \u2713 \u65e5\u672c" "\U0001F3AC" "a\0b" "\0"
         (unibyte-string 255 128 97 0 98) (string-to-multibyte (unibyte-string 255))
         (make-string 3000 ?x) (make-string 40 ?\u00e9) "gray" "rgb" "nil")
   quor-hostile--names))

(defconst quor-hostile--symbols
  (list nil t 'gray 'rgb 'string 'bool 'int 'float 'node 'other :keyword
        (make-symbol "uninterned") 'quor-video-mpv--native-create))

(defun quor-hostile--circular (&rest items)
  "A circular list of ITEMS."
  (let ((list (copy-sequence items)))
    (nconc list list)))

(defconst quor-hostile--lists
  (list '("stop") '("fake-refuse") '("set" "pause" "yes") '(1 2 3) '("a" . "b")
        '("stop" . "tail") (quor-hostile--circular "stop" "x")
        (quor-hostile--circular '("ao" . "null")) (make-list 64 "x")
        (make-list 65 "x") '(("ao" . "null") junk 42 ("hwdec" . "no") nil)
        '(("a" . 3)) '((a . "b")) '(("x" . "y") . "dotted") '(nil) '(("loadfile"))
        (list (make-string 3000 ?y)) '((1 . 2) . 3)))

(defconst quor-hostile--others
  (list [] ["stop"] [1 2 3] (make-bool-vector 3 t) (make-char-table 'quor)
        (record 'quor 1) (make-hash-table) #'car (lambda (x) x)
        (get-buffer-create " quor-hostile") (make-marker) 1.5
        (cons 1.0 2.0)))

(defconst quor-hostile--pool
  (vconcat quor-hostile--integers quor-hostile--floats quor-hostile--strings
           quor-hostile--symbols quor-hostile--lists quor-hostile--others))

;;; Players and their states

(defvar quor-hostile--live nil "Players made here and not yet destroyed.")
(defvar quor-hostile--destroyed nil "Players destroyed here.")
(defvar quor-hostile--every (make-hash-table :test 'eq :weakness 'key)
  "Every player made here that the collector has not reclaimed.")
(defvar quor-hostile--foreign nil "User pointers of another module.")

(defun quor-hostile--pick (sequence)
  "A random element of the list or vector SEQUENCE."
  (elt sequence (random (length sequence))))

(defun quor-hostile--chance (percent)
  "Non-nil PERCENT times in a hundred."
  (< (random 100) percent))

(defun quor-hostile--any ()
  "Any value at all, players included."
  (pcase (random 10)
    (0 (if quor-hostile--live (quor-hostile--pick quor-hostile--live) nil))
    (1 (if quor-hostile--destroyed (quor-hostile--pick quor-hostile--destroyed) 0))
    (2 (quor-hostile--pick quor-hostile--foreign))
    (_ (quor-hostile--pick quor-hostile--pool))))

(defun quor-hostile--player ()
  "Mostly a live player; else a destroyed, foreign or non-player value."
  (let ((roll (random 100)))
    (cond ((and (< roll 60) quor-hostile--live) (quor-hostile--pick quor-hostile--live))
          ((and (< roll 72) quor-hostile--destroyed)
           (quor-hostile--pick quor-hostile--destroyed))
          ((< roll 82) (quor-hostile--pick quor-hostile--foreign))
          (t (quor-hostile--any)))))

(defun quor-hostile--live-p (value)
  "Non-nil when VALUE is a player made here and not destroyed."
  (memq value quor-hostile--live))

(defun quor-hostile--number-string ()
  "A decimal number as a string, sometimes not one."
  (if (quor-hostile--chance 10) (quor-hostile--pick quor-hostile--strings)
    (number-to-string (- (random 40) 5))))

(defun quor-hostile--command ()
  "A command list: valid most of the time."
  (pcase (random 12)
    (0 (list "fake-update" (quor-hostile--number-string)))
    (1 (list "fake-queue" (quor-hostile--number-string) (quor-hostile--number-string)))
    (2 (list "fake-queue-end-file" (quor-hostile--number-string)
             (quor-hostile--number-string)))
    (3 (list "fake-queue-end-file-nodata"))
    (4 (list "fake-refuse"))
    (5 (list "fake-fail" (quor-hostile--pick '("mpv_create" "mpv_initialize"
                                                "mpv_render_context_create"))))
    (6 (list "stop"))
    (7 (make-list (1+ (random 64)) (quor-hostile--pick quor-hostile--names)))
    (8 (mapcar (lambda (_) (quor-hostile--pick quor-hostile--strings))
               (make-list (1+ (random 5)) nil)))
    (9 (list "fake-queue" (quor-hostile--pick '("1" "6" "7" "8" "17" "20" "21"))
             (quor-hostile--number-string)))
    (_ (quor-hostile--any))))

(defun quor-hostile--options ()
  "Options for create: an alist, junk, or anything."
  (pcase (random 4)
    (0 nil)
    (1 (list '("ao" . "null")
             (cons (quor-hostile--pick quor-hostile--names)
                   (quor-hostile--pick quor-hostile--strings))))
    (2 (list (quor-hostile--any) (cons (quor-hostile--any) (quor-hostile--any))))
    (_ (quor-hostile--any))))

(defconst quor-hostile--limits
  (list 0 -1 1 2048 2049 8192 8193 (1+ (ash 1 31)) (+ (ash 1 32) 2)
        (- (ash 1 32)) most-positive-fixnum (ash 1 64) 1.0 nil "8"))

(defun quor-hostile--sizes ()
  "A width and height: small most of the time, a limit with a small
or invalid partner otherwise, so a huge image is never made."
  (if (quor-hostile--chance 75)
      (list (1+ (random 40)) (1+ (random 40)))
    (let ((edge (quor-hostile--pick quor-hostile--limits))
          (other (if (quor-hostile--chance 50) (1+ (random 3))
                   (quor-hostile--pick quor-hostile--limits))))
      (when (and (integerp other) (> other 8) (integerp edge) (> edge 8))
        (setq other 0))
      (if (quor-hostile--chance 50) (list edge other) (list other edge)))))

(defun quor-hostile--arguments (name)
  "Arguments for the native function NAME, by its arity."
  (pcase name
    ('available-p (if (quor-hostile--chance 50) nil (list (quor-hostile--any))))
    ('version nil)
    ('create (if (quor-hostile--chance 30) nil (list (quor-hostile--options))))
    ('command (list (quor-hostile--player) (quor-hostile--command)))
    ('set-property (list (quor-hostile--player)
                         (if (quor-hostile--chance 80) (quor-hostile--pick quor-hostile--names)
                           (quor-hostile--any))
                         (quor-hostile--any)))
    ('get-property (append (list (quor-hostile--player)
                                 (if (quor-hostile--chance 80)
                                     (quor-hostile--pick quor-hostile--names)
                                   (quor-hostile--any)))
                           (and (quor-hostile--chance 70)
                                (list (if (quor-hostile--chance 80)
                                          (quor-hostile--pick
                                           '(nil string bool int float node other))
                                        (quor-hostile--any))))))
    ((or 'render-ppm 'render-tiff)
     (cons (quor-hostile--player) (quor-hostile--sizes)))
    ((or 'render-raw 'render-canvas)
     (append (list (quor-hostile--player)) (quor-hostile--sizes)
             (list (if (quor-hostile--chance 80) (quor-hostile--pick '(rgb gray nil))
                     (quor-hostile--any)))))
    (_ (list (quor-hostile--player)))))

;;; The contracts

(defun quor-hostile--error-pair-p (value)
  "Non-nil when VALUE is (CODE . MESSAGE)."
  (and (consp value) (integerp (car value)) (< (car value) 0) (stringp (cdr value))))

(defun quor-hostile--text-p (value)
  "Non-nil when VALUE is a string that can reach the library whole: no NUL."
  (and (stringp value) (not (string-search "\0" value))))

(defun quor-hostile--strings-p (list)
  "Non-nil when LIST is a proper list of 1 to 64 strings."
  (and (proper-list-p list) (<= 1 (length list) 64) (cl-every #'stringp list)))

(defun quor-hostile--image-size (kind width height last)
  "The byte count of a KIND image at WIDTH x HEIGHT, or nil when refused."
  (let ((limit (if (eq kind 'render-raw) 2048 8192)))
    (and (integerp width) (integerp height)
         (<= 1 width limit) (<= 1 height limit)
         (pcase kind
           ('render-ppm (+ (length (format "P6\n%d %d\n255\n" width height))
                           (* width height 3)))
           ('render-tiff (+ 128 (* width height 3)))
           ('render-raw (* width height (if (eq last 'gray) 1 3)))))))

(defun quor-hostile--lisp-value-p (value)
  "Non-nil when VALUE is something a property read can answer."
  (or (null value) (eq value t) (integerp value) (floatp value) (stringp value)
      (and (consp value) (proper-list-p value))))

(defun quor-hostile--check (name args answer)
  "Non-nil when ANSWER keeps NAME's contract for ARGS."
  (let* ((player (car args))
         (live (quor-hostile--live-p player)))
    (pcase name
      ('available-p (eq answer t))
      ('version (equal answer quor-test-fake-version))
      ('create (or (null answer) (user-ptrp answer)))
      ('destroy (eq answer t))
      ('command
       (cond ((not live) (equal answer '(-3 . "uninitialized")))
             ((quor-hostile--strings-p (nth 1 args))
              (equal answer (cond ((not (cl-every #'quor-hostile--text-p (nth 1 args)))
                                   '(-4 . "command args must be strings"))
                                  ((equal (car (nth 1 args)) "fake-refuse")
                                   '(-12 . "fake: command failed"))
                                  (t 0))))
             (t (or (eql answer 0) (quor-hostile--error-pair-p answer)))))
      ('set-property
       (cond ((not live) (null answer))
             ((and (stringp (nth 1 args)) (member (nth 1 args) quor-hostile--names)
                   (let ((v (nth 2 args)))
                     (or (memq v '(nil t)) (floatp v) (quor-hostile--text-p v)
                         (and (integerp v) (<= (- (ash 1 63)) v (1- (ash 1 63)))))))
              (equal answer (if (string-prefix-p "ro-" (nth 1 args))
                                '(-10 . "fake: property unavailable")
                              t)))
             ((and (stringp (nth 2 args)) (not (quor-hostile--text-p (nth 2 args))))
              (null answer))
             (t (or (eq answer t) (null answer) (quor-hostile--error-pair-p answer)))))
      ('get-property (if live (quor-hostile--lisp-value-p answer) (null answer)))
      ('poll-events
       (and (proper-list-p answer)
            (or live (null answer))
            (cl-every (lambda (item) (and (eq (car-safe item) :event)
                                          (symbolp (cadr item))))
                      answer)))
      ('frame-ready-p (and (memq answer '(nil t)) (or live (null answer))))
      ('render-canvas (null answer))
      ((or 'render-ppm 'render-tiff 'render-raw)
       (let ((size (quor-hostile--image-size name (nth 1 args) (nth 2 args)
                                             (nth 3 args))))
         (if (and live size)
             (and (stringp answer) (not (multibyte-string-p answer))
                  (= (length answer) size)
                  (or (not (eq name 'render-ppm))
                      (string-prefix-p (format "P6\n%d %d\n255\n" (nth 1 args) (nth 2 args))
                                       answer)))
           (null answer)))))))

;;; The driver

(defconst quor-hostile--functions
  (mapcar (lambda (entry)
            (list (intern (substring (symbol-name (car entry))
                                     (length "quor-video-mpv--native-")))
                  (car entry) (cadr entry) (cddr entry)))
          quor-test-functions)
  "(NAME FUNCTION MIN MAX) for each native function.")

(defun quor-hostile--note (name answer players)
  "Keep track of players after NAME answered ANSWER for PLAYERS."
  (pcase name
    ('create
     (when (user-ptrp answer)
       (puthash answer t quor-hostile--every)
       (push answer quor-hostile--live)
       ;; Beyond six, the oldest is destroyed or simply dropped.
       (when (> (length quor-hostile--live) 6)
         (let ((old (car (last quor-hostile--live))))
           (setq quor-hostile--live (butlast quor-hostile--live))
           (when (quor-hostile--chance 50)
             (quor-video-mpv--native-destroy old)
             (push old quor-hostile--destroyed))))))
    ('destroy
     (when (quor-hostile--live-p (car players))
       (setq quor-hostile--live (delq (car players) quor-hostile--live))
       (push (car players) quor-hostile--destroyed))))
  (when (> (length quor-hostile--destroyed) 10)
    (setq quor-hostile--destroyed (seq-take quor-hostile--destroyed 10))))

(ert-deftest quor-hostile-random-calls ()
  (let ((print-circle t)
        (observer (quor-video-mpv--native-create))
        (counts (make-hash-table :test 'eq))
        (signals (make-hash-table :test 'eq))
        (work (list (cons 'players 0) (cons 'commands 0) (cons 'writes 0)
                    (cons 'reads 0) (cons 'events 0) (cons 'images 0)))
        (start (float-time)))
    (setq quor-hostile--foreign (quor-test-foreign-players))
    (random quor-hostile-seed)
    (dotimes (i quor-hostile-calls)
      (pcase-let* ((`(,name ,fn ,min ,max) (quor-hostile--pick quor-hostile--functions))
                   (args (quor-hostile--arguments name))
                   (wrong-arity (quor-hostile--chance 2))
                   (args (if wrong-arity
                             (if (and (> min 0) (quor-hostile--chance 50))
                                 (seq-take args (1- min))
                               (append args (make-list (- (1+ max) (length args)) nil)))
                           args)))
        (quor-video-mpv--native-command observer '("fake-clear-log"))
        (condition-case err
            (let ((answer (apply fn args)))
              (when (or wrong-arity (not (quor-hostile--check name args answer)))
                (ert-fail (list 'call i name args 'answered answer)))
              (let ((kind (pcase name
                            ('create (and answer 'players))
                            ('command (and (eql answer 0) 'commands))
                            ('set-property (and (eq answer t) 'writes))
                            ('get-property (and answer 'reads))
                            ('poll-events (and answer 'events))
                            ((or 'render-ppm 'render-tiff 'render-raw) (and answer 'images)))))
                (when kind (cl-incf (alist-get kind work))))
              (quor-hostile--note name answer args))
          (ert-test-failed (signal (car err) (cdr err)))
          (t (unless (memq (car err) quor-hostile--host-errors)
               (ert-fail (list 'call i name args 'signalled err)))
             (when (and wrong-arity (not (eq (car err) 'wrong-number-of-arguments)))
               (ert-fail (list 'call i name args 'wrong-arity-signalled err)))
             ;; A call that signals changes nothing in the library; a
             ;; create may have begun a handle, which must be gone again.
             ;; (The collector may reclaim dropped players meanwhile.)
             (let ((log (cl-set-difference
                         (split-string (quor-video-mpv--native-get-property
                                        observer "fake-log" 'string)
                                       "\n" t)
                         '("mpv_render_context_set_update_callback null"
                           "mpv_render_context_free" "mpv_terminate_destroy")
                         :test #'equal)))
               (unless (or (null log)
                           (and (eq name 'create) (equal (car log) "mpv_create")))
                 (ert-fail (list 'call i name args 'signalled err 'library-saw log))))
             (puthash (car err) (1+ (gethash (car err) signals 0)) signals)))
        (puthash name (1+ (gethash name counts 0)) counts)
        (when (zerop (% (1+ i) 10000))
          (garbage-collect))))
    (let (count-list signal-list)
      (maphash (lambda (k v) (push (cons k v) count-list)) counts)
      (maphash (lambda (k v) (push (cons k v) signal-list)) signals)
      (setq count-list (sort count-list (lambda (a b) (string< (car a) (car b)))))
      (message "hostile: seed %S, %d calls in %.1f s; per function %S; valid work %S; host errors %S"
               quor-hostile-seed quor-hostile-calls (- (float-time) start)
               count-list work signal-list)
      ;; Every function was reached often, and valid calls did real work.
      (should (= (length count-list) 13))
      (should (cl-every (lambda (c) (> (cdr c) (/ quor-hostile-calls 20))) count-list))
      (should (cl-every (lambda (w) (> (cdr w) (/ quor-hostile-calls 1000))) work)))
    ;; Whatever was made is given back: destroyed or collected, nothing stays.
    (maphash (lambda (player _) (quor-video-mpv--native-destroy player))
             quor-hostile--every)
    (setq quor-hostile--live nil quor-hostile--destroyed nil)
    (garbage-collect)
    (should (equal (quor-video-mpv--native-get-property observer "fake-live" 'string)
                   "handles=1 contexts=1 nodes=0 strings=0"))
    (quor-video-mpv--native-destroy observer)))

;;; Faults the driver found

(ert-deftest quor-hostile-circular-options-end ()
  ;; Options are walked once per cons: a circle of options still ends.
  (let ((player (quor-video-mpv--native-create
                 (quor-hostile--circular '("hwdec" . "no") 'junk '("x" . "y")))))
    (should (user-ptrp player))
    (should (equal (quor-video-mpv--native-get-property player "hwdec" 'string) "no"))
    (should (equal (quor-video-mpv--native-get-property player "x" 'string) "y"))
    (quor-video-mpv--native-destroy player)))

(ert-deftest quor-hostile-overflowing-integer-writes-nothing ()
  (let ((player (quor-video-mpv--native-create)))
    (should (eq (quor-video-mpv--native-set-property player "n" 7) t))
    (dolist (value (list (ash 1 63) (- -1 (ash 1 63)) (ash 1 200)))
      (ert-info ((format "%S" value))
        (quor-video-mpv--native-command player '("fake-clear-log"))
        (should (equal (should-error (quor-video-mpv--native-set-property player "n" value)
                                     :type 'overflow-error)
                       (list 'overflow-error value)))
        (should (equal (quor-video-mpv--native-get-property player "fake-log" 'string) ""))
        (should (equal (quor-video-mpv--native-get-property player "n" 'int) 7))))
    ;; The 64-bit extremes themselves are written.
    (dolist (value (list (1- (ash 1 63)) (- (ash 1 63))))
      (should (eq (quor-video-mpv--native-set-property player "n" value) t))
      (should (equal (quor-video-mpv--native-get-property player "n" 'int) value)))
    (quor-video-mpv--native-destroy player)))

;;; hostile-test.el ends here
