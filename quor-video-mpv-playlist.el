;;; quor-video-mpv-playlist.el --- A player's playlist as a buffer: order, shuffle, repeat  -*- lexical-binding: t; -*-

;; This file is not part of GNU Emacs.

;;; Commentary:

;; `quor-video-mpv-playlist' (L in a player buffer) lists the files of
;; the player commands act on, numbered, the one playing marked with
;; its state.  In the list:
;;
;;   RET, mouse-1      play the file at point
;;   M-up, M-down      move the file at point up or down
;;   C-k               take the file at point out of the list
;;   C-y               put the files taken out back, before point
;;   d                 remove the file at point from the list (not from disk)
;;   s                 shuffle: the file playing first, the others after
;;                     it in a new order
;;   r                 repeat: off, all (the first file again after the
;;                     last), one (the file playing, again and again)
;;
;; This file owns the list buffer and the order of a session's playlist,
;; and sets the session's repeat, which the core reads when a file ends
;; and the header line shows.  Whatever it does to the order, the
;; session's index goes on naming the file playing: that file is never
;; taken out of the list.  It never plays a file but through the core's
;; `quor-video-mpv--load', never touches a file on disk, and costs a
;; player nothing while no list is shown and repeat is off.  A list
;; shown draws anew only the lines that changed, so that one of tens of
;; thousands of files costs a move to the next file nothing.

;;; Code:

(require 'cl-lib)
(require 'subr-x)
(require 'quor-video-mpv-commands)

;;;; What a player buffer knows of its list

(defvar-local quor-video-mpv-playlist--list nil
  "In a player buffer, the buffer that lists its playlist, if any.")

(defvar-local quor-video-mpv-playlist--unplayed 0
  "In a player buffer, how many files were loaded since one last played.
Counted while repeat is `all', so that a playlist none of whose files
plays is not tried round and round.")

;;;; What a list buffer knows

(defvar-local quor-video-mpv-playlist--session nil
  "In a list buffer, the session whose playlist it shows.")

(defvar-local quor-video-mpv-playlist--held nil
  "In a list buffer, the files taken out with \\[quor-video-mpv-playlist-kill], in order.
\\[quor-video-mpv-playlist-yank] puts them back.")

(defun quor-video-mpv-playlist--target ()
  "The live session a playlist command acts on.
In a list buffer, the one it shows; elsewhere, the one player
commands act on.  Signal a `user-error' when there is none."
  (if (derived-mode-p 'quor-video-mpv-playlist-mode)
      (if (quor-video-mpv--live-p quor-video-mpv-playlist--session)
          quor-video-mpv-playlist--session
        (user-error "The player of this list has stopped: open the files again"))
    (or (quor-video-mpv--current-session)
        (user-error "No video is playing: open one with M-x quor-video-mpv-open"))))

;;;; Drawing the list

(defconst quor-video-mpv-playlist--marker "\u25b6"
  "What marks the file playing.")

(defvar-local quor-video-mpv-playlist--shown nil
  "In a list buffer, the playlist its lines show; nil before they are drawn.")

(defvar-local quor-video-mpv-playlist--marked nil
  "In a list buffer, the position of the line marked as playing.")

(defun quor-video-mpv-playlist--width (playlist)
  "How many digits the numbers of PLAYLIST's files take."
  (length (number-to-string (length playlist))))

(defun quor-video-mpv-playlist--line (session position file width)
  "The line of FILE, at POSITION in SESSION's playlist, numbered WIDTH digits wide."
  (let* ((current (= position (quor-video-mpv--session-index session)))
         (item (quor-video-mpv--session-item session))
         (state (and current (quor-video-mpv--item-state item)))
         (text (concat (if current quor-video-mpv-playlist--marker " ")
                       " " (string-pad (number-to-string (1+ position)) width nil t) "  "
                       (quor-video-mpv--name file)
                       (cond ((eq state 'failed)
                              (format "   failed: %s" (quor-video-mpv--item-failure item)))
                             (state (format "   %s" state))
                             (t "")))))
    (propertize (concat text "\n")
                'quor-video-mpv-playlist-position position
                'face (and current 'bold)
                'mouse-face 'highlight
                'help-echo "mouse-1: play this file")))

(defun quor-video-mpv-playlist--draw (buffer)
  "Bring the list in BUFFER up to date with its player.
Only the lines that changed are drawn anew: with 50,000 files,
drawing them all at each move to the next file held Emacs for
seconds."
  (with-current-buffer buffer
    (let* ((session quor-video-mpv-playlist--session)
           (playlist (quor-video-mpv--session-playlist session))
           (shown quor-video-mpv-playlist--shown))
      (if (and shown (= (quor-video-mpv-playlist--width shown)
                        (quor-video-mpv-playlist--width playlist)))
          (quor-video-mpv-playlist--redraw session shown quor-video-mpv-playlist--marked)
        (quor-video-mpv-playlist--draw-all session))
      (setq quor-video-mpv-playlist--shown playlist
            quor-video-mpv-playlist--marked (quor-video-mpv--session-index session))
      (set-buffer-modified-p nil))))

(defun quor-video-mpv-playlist--draw-all (session)
  "Draw the current list buffer anew from SESSION, each window kept on its line."
  (let* ((playlist (quor-video-mpv--session-playlist session))
         (width (quor-video-mpv-playlist--width playlist))
         (line (line-number-at-pos))
         (windows (mapcar (lambda (window)
                            (cons window (line-number-at-pos (window-point window))))
                          (get-buffer-window-list (current-buffer) nil t)))
         (inhibit-read-only t)
         (position 0))
    (erase-buffer)
    (dolist (file playlist)
      (insert (quor-video-mpv-playlist--line session position file width))
      (setq position (1+ position)))
    (quor-video-mpv-playlist--go-to-line line)
    (dolist (window windows)
      (set-window-point (car window)
                        (save-excursion
                          (quor-video-mpv-playlist--go-to-line (cdr window))
                          (point))))))

(defun quor-video-mpv-playlist--redraw (session shown marked)
  "Draw anew the lines of the current list buffer that SESSION changed.
SHOWN is the playlist the lines show, its numbers as wide as those of
SESSION's, and MARKED the position of the line marked.  The lines of
the file marked and the one playing now are drawn anew, and those of
files not in their place; lines past the end go.  A line drawn anew
keeps the windows and point that were on it."
  (let ((playlist (quor-video-mpv--session-playlist session))
        (width (quor-video-mpv-playlist--width shown))
        (marks (list marked (quor-video-mpv--session-index session)))
        (inhibit-read-only t))
    (save-excursion
      (goto-char (point-min))
      (if (eq shown playlist)
          ;; The same files: only the mark or the state changed.
          (let ((line 0))
            (dolist (position (sort (delete-dups marks) #'<))
              (forward-line (- position line))
              (quor-video-mpv-playlist--replace-line
               session position (nth position playlist) width)
              (setq line (1+ position))))
        (let ((position 0))
          (dolist (file playlist)
            (if (and shown (eq (car shown) file) (not (memql position marks)))
                (forward-line 1)
              (quor-video-mpv-playlist--replace-line session position file width))
            (setq position (1+ position)
                  shown (cdr shown))))
        (delete-region (point) (point-max))))))

(defun quor-video-mpv-playlist--replace-line (session position file width)
  "Put the line of FILE in place of the line at point.
FILE is at POSITION in SESSION's playlist, whose numbers are WIDTH
digits wide.  At the end of the buffer, the line is added.  Point
goes to the next line."
  (delete-region (point) (line-beginning-position 2))
  (insert (quor-video-mpv-playlist--line session position file width)))

(defun quor-video-mpv-playlist--go-to-line (line)
  "Put point at the start of LINE, or of the last line there is."
  (goto-char (point-min))
  (forward-line (1- line)))

(defun quor-video-mpv-playlist--refresh (session)
  "Redraw the list of SESSION, if it has one, and the player's header line."
  (quor-video-mpv--update-header session)
  (let ((list (buffer-local-value 'quor-video-mpv-playlist--list
                                  (quor-video-mpv--session-buffer session))))
    (when (buffer-live-p list)
      (quor-video-mpv-playlist--draw list))))

(defun quor-video-mpv-playlist--state-changed (_before _after)
  "Redraw the current player buffer's list: its player moved on."
  (if (buffer-live-p quor-video-mpv-playlist--list)
      (quor-video-mpv-playlist--draw quor-video-mpv-playlist--list)
    (remove-hook 'quor-video-mpv-state-change-functions
                 #'quor-video-mpv-playlist--state-changed t)))

(defun quor-video-mpv-playlist--forget-list ()
  "Stop the player of the current list buffer from updating it: it is going."
  (let ((session quor-video-mpv-playlist--session)
        (list (current-buffer)))
    (when (and session (buffer-live-p (quor-video-mpv--session-buffer session)))
      (with-current-buffer (quor-video-mpv--session-buffer session)
        (when (eq quor-video-mpv-playlist--list list)
          (setq quor-video-mpv-playlist--list nil))
        (remove-hook 'quor-video-mpv-state-change-functions
                     #'quor-video-mpv-playlist--state-changed t)))))

(defun quor-video-mpv-playlist--header ()
  "The header line of the current list buffer."
  (let ((session quor-video-mpv-playlist--session)
        (held (length quor-video-mpv-playlist--held)))
    (if (not (quor-video-mpv--live-p session))
        " The player has stopped"
      (concat (let ((count (length (quor-video-mpv--session-playlist session))))
                (format " %d file%s   repeat %s" count (if (= count 1) "" "s")
                        (or (quor-video-mpv--session-repeat session) "off")))
              (if (> held 0)
                  (format "   %d taken out: C-y puts them back" held)
                "")))))

;;;; The list buffer

;;;###autoload (autoload 'quor-video-mpv-playlist "quor-video-mpv" nil t)
(defun quor-video-mpv-playlist ()
  "Show the playlist of the player commands act on, and return its buffer.
The file playing is marked, with its state.  In the list,
\\<quor-video-mpv-playlist-mode-map>\\[quor-video-mpv-playlist-play] plays the file at point;
\\[describe-mode] shows the keys that reorder the files, shuffle
them and repeat them."
  (interactive)
  (let* ((session (quor-video-mpv-playlist--target))
         (player (quor-video-mpv--session-buffer session))
         (list (buffer-local-value 'quor-video-mpv-playlist--list player)))
    (unless (buffer-live-p list)
      (setq list (generate-new-buffer
                  (format "*%s playlist*" (string-trim (buffer-name player) "\\*+" "\\*+"))))
      (with-current-buffer list
        (quor-video-mpv-playlist-mode)
        (setq quor-video-mpv-playlist--session session))
      (with-current-buffer player
        (setq quor-video-mpv-playlist--list list)
        (add-hook 'quor-video-mpv-state-change-functions
                  #'quor-video-mpv-playlist--state-changed nil t)))
    (quor-video-mpv-playlist--draw list)
    (with-current-buffer list
      (quor-video-mpv-playlist--go-to-line (1+ (quor-video-mpv--session-index session))))
    (quor-video-mpv--show-aside list player)
    list))

(defun quor-video-mpv-playlist--position ()
  "The position in the playlist of the file at point, or nil past the last."
  (get-text-property (line-beginning-position) 'quor-video-mpv-playlist-position))

(defun quor-video-mpv-playlist--position-or-error ()
  "The position in the playlist of the file at point; signal when there is none."
  (or (quor-video-mpv-playlist--position)
      (user-error "There is no file on this line")))

(defun quor-video-mpv-playlist-play ()
  "Play the file at point."
  (interactive)
  (let ((session (quor-video-mpv-playlist--target))
        (position (quor-video-mpv-playlist--position-or-error)))
    (quor-video-mpv--load session position)))

(defun quor-video-mpv-playlist-mouse-play (event)
  "Play the file clicked on in EVENT."
  (interactive "e")
  (mouse-set-point event)
  (quor-video-mpv-playlist-play))

;;;; Reordering

(defun quor-video-mpv-playlist--reorder (session function &optional line)
  "Reorder SESSION's playlist with FUNCTION, and put point on LINE.
FUNCTION takes the playlist as a list of (POSITION . FILE) and
returns it in the new order; a file it adds has the position nil.
The session's index goes on naming the file playing."
  (let* ((pairs (cl-loop for file in (quor-video-mpv--session-playlist session)
                         for position from 0
                         collect (cons position file)))
         (reordered (funcall function pairs))
         (index (or (cl-position (quor-video-mpv--session-index session) reordered :key #'car)
                    (error "The file playing was taken out of the playlist"))))
    (setf (quor-video-mpv--session-playlist session) (mapcar #'cdr reordered)
          (quor-video-mpv--session-index session) index)
    (quor-video-mpv-playlist--refresh session)
    (when line
      (quor-video-mpv-playlist--go-to-line line))))

(defun quor-video-mpv-playlist--move (delta)
  "Move the file at point DELTA places, one up or down, and point with it."
  (let* ((session (quor-video-mpv-playlist--target))
         (from (quor-video-mpv-playlist--position-or-error))
         (to (+ from delta)))
    (unless (< -1 to (length (quor-video-mpv--session-playlist session)))
      (user-error (if (< delta 0) "This is the first file" "This is the last file")))
    (quor-video-mpv-playlist--reorder
     session
     (lambda (pairs)
       (let ((moving (nth from pairs)))
         (setf (nth from pairs) (nth to pairs)
               (nth to pairs) moving)
         pairs))
     (1+ to))))

(defun quor-video-mpv-playlist-move-up ()
  "Move the file at point one place up."
  (interactive)
  (quor-video-mpv-playlist--move -1))

(defun quor-video-mpv-playlist-move-down ()
  "Move the file at point one place down."
  (interactive)
  (quor-video-mpv-playlist--move 1))

(defun quor-video-mpv-playlist--take-out (refusal)
  "Take the file at point out of the playlist and return it.
REFUSAL is the sentence that refuses to take out the file playing."
  (let ((session (quor-video-mpv-playlist--target))
        (position (quor-video-mpv-playlist--position-or-error)))
    (when (= position (quor-video-mpv--session-index session))
      (user-error "%s" refusal))
    (prog1 (nth position (quor-video-mpv--session-playlist session))
      (quor-video-mpv-playlist--reorder
       session (lambda (pairs) (append (cl-subseq pairs 0 position) (nthcdr (1+ position) pairs)))
       (1+ position)))))

(defun quor-video-mpv-playlist-kill ()
  "Take the file at point out of the list, to put back with \\[quor-video-mpv-playlist-yank].
That puts back every file taken out since it last did, in the order
they were taken out."
  (interactive)
  (let ((file (quor-video-mpv-playlist--take-out
               "Cannot take out the file playing: move it with M-<up> and M-<down>")))
    (setq quor-video-mpv-playlist--held (append quor-video-mpv-playlist--held (list file)))
    (message "Took out %s: C-y puts it back before point" (quor-video-mpv--name file))))

(defun quor-video-mpv-playlist-yank ()
  "Put the files taken out back into the list, before the file at point."
  (interactive)
  (let* ((session (quor-video-mpv-playlist--target))
         (held quor-video-mpv-playlist--held)
         ;; Past the last file, they go at the end.
         (position (or (quor-video-mpv-playlist--position)
                       (length (quor-video-mpv--session-playlist session)))))
    (unless held
      (user-error "No file was taken out: C-k takes out the file at point"))
    (setq quor-video-mpv-playlist--held nil)
    (quor-video-mpv-playlist--reorder
     session
     (lambda (pairs)
       (append (cl-subseq pairs 0 position)
               (mapcar (lambda (file) (cons nil file)) held)
               (nthcdr position pairs)))
     (+ position (length held) 1))))

(defun quor-video-mpv-playlist-remove ()
  "Remove the file at point from the list; the file itself stays."
  (interactive)
  (message "Removed %s from the list"
           (quor-video-mpv--name (quor-video-mpv-playlist--take-out
                                  "Cannot remove the file playing: play another first"))))

;;;; Shuffle and repeat

(defun quor-video-mpv-playlist--shuffled (list)
  "A copy of LIST in a random order."
  (let ((vector (vconcat list)))
    (cl-loop for i from (1- (length vector)) downto 1
             do (cl-rotatef (aref vector i) (aref vector (random (1+ i)))))
    (append vector nil)))

;;;###autoload (autoload 'quor-video-mpv-playlist-shuffle "quor-video-mpv" nil t)
(defun quor-video-mpv-playlist-shuffle ()
  "Shuffle the playlist: the file playing first, then the others in a new order."
  (interactive)
  (let ((session (quor-video-mpv-playlist--target)))
    (quor-video-mpv-playlist--reorder
     session
     (lambda (pairs)
       (let ((current (nth (quor-video-mpv--session-index session) pairs)))
         (cons current (quor-video-mpv-playlist--shuffled (remq current pairs)))))
     (and (derived-mode-p 'quor-video-mpv-playlist-mode) 1))
    (message "Shuffled: %s, then the others in a new order"
             (quor-video-mpv--name (car (quor-video-mpv--session-playlist session))))))

(defun quor-video-mpv-playlist--looped-file ()
  "The value of libmpv's loop-file when repeat is not `one'."
  (or (cdr (assoc "loop-file" quor-video-mpv-options)) "no"))

(defun quor-video-mpv-playlist--guard-repeat (before after)
  "Turn repeat off once a whole playlist was tried and no file of it played.
BEFORE and AFTER are the current player buffer's states."
  (let ((session quor-video-mpv--session))
    (cond ((not (eq (quor-video-mpv--session-repeat session) 'all))
           (remove-hook 'quor-video-mpv-state-change-functions
                        #'quor-video-mpv-playlist--guard-repeat t))
          ((eq after 'playing) (setq quor-video-mpv-playlist--unplayed 0))
          ((and (null before) (eq after 'loading)
                (> (cl-incf quor-video-mpv-playlist--unplayed)
                   (length (quor-video-mpv--session-playlist session))))
           (setf (quor-video-mpv--session-repeat session) nil)
           (message "Repeat is off: no file of the playlist plays")
           (quor-video-mpv-playlist--refresh session)))))

(defun quor-video-mpv-playlist--set-repeat (session repeat)
  "Set SESSION's REPEAT: nil, `all' or `one'."
  (unless (quor-video-mpv--set session "loop-file"
                               (if (eq repeat 'one) "inf" (quor-video-mpv-playlist--looped-file)))
    (user-error "The player cannot repeat the file now"))
  (setf (quor-video-mpv--session-repeat session) repeat)
  (with-current-buffer (quor-video-mpv--session-buffer session)
    (if (not (eq repeat 'all))
        (remove-hook 'quor-video-mpv-state-change-functions
                     #'quor-video-mpv-playlist--guard-repeat t)
      (setq quor-video-mpv-playlist--unplayed
            (if (eq (quor-video-mpv--state session) 'loading) 1 0))
      (add-hook 'quor-video-mpv-state-change-functions
                #'quor-video-mpv-playlist--guard-repeat nil t)))
  (quor-video-mpv-playlist--refresh session))

;;;###autoload (autoload 'quor-video-mpv-playlist-repeat "quor-video-mpv" nil t)
(defun quor-video-mpv-playlist-repeat ()
  "Go to the next repeat setting: off, all, one, then off again.
All plays the first file again after the last; one plays the file
playing again and again."
  (interactive)
  (let* ((session (quor-video-mpv-playlist--target))
         (repeat (pcase (quor-video-mpv--session-repeat session)
                   ('nil 'all)
                   ('all 'one)
                   (_ nil))))
    (quor-video-mpv-playlist--set-repeat session repeat)
    (message "%s" (pcase repeat
                    ('all "Repeat all: after the last file, the first plays again")
                    ('one "Repeat one: the file plays again and again")
                    (_ "Repeat off")))))

;;;; The mode

(defvar quor-video-mpv-playlist-mode-map
  (let ((map (make-sparse-keymap)))
    (define-key map (kbd "RET") #'quor-video-mpv-playlist-play)
    (define-key map [mouse-1] #'quor-video-mpv-playlist-mouse-play)
    (define-key map (kbd "M-<up>") #'quor-video-mpv-playlist-move-up)
    (define-key map (kbd "M-<down>") #'quor-video-mpv-playlist-move-down)
    (define-key map (kbd "C-k") #'quor-video-mpv-playlist-kill)
    (define-key map (kbd "C-y") #'quor-video-mpv-playlist-yank)
    (define-key map "d" #'quor-video-mpv-playlist-remove)
    (define-key map "s" #'quor-video-mpv-playlist-shuffle)
    (define-key map "r" #'quor-video-mpv-playlist-repeat)
    (define-key map "n" #'next-line)
    (define-key map "p" #'previous-line)
    map)
  "Keymap for `quor-video-mpv-playlist-mode'.")

(define-derived-mode quor-video-mpv-playlist-mode special-mode "Playlist"
  "Major mode of a buffer that lists a player's files.

\\{quor-video-mpv-playlist-mode-map}"
  ;; It is drawn anew at each change of the player: nothing to undo.
  (buffer-disable-undo)
  (setq-local truncate-lines t)
  (setq-local header-line-format '(:eval (quor-video-mpv-playlist--header)))
  (setq-local revert-buffer-function
              (lambda (&rest _)
                (setq quor-video-mpv-playlist--shown nil)
                (quor-video-mpv-playlist--draw (current-buffer))))
  (add-hook 'kill-buffer-hook #'quor-video-mpv-playlist--forget-list nil t)
  (add-hook 'change-major-mode-hook #'quor-video-mpv-playlist--forget-list nil t))

(provide 'quor-video-mpv-playlist)
;;; quor-video-mpv-playlist.el ends here
