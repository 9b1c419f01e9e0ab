;;; player-trust-test.el --- Links and files from others  -*- lexical-binding: t; -*-

;;; Commentary:

;; An Org file written by someone else, a playlist, a directory: what
;; they name reaches libmpv only as a local file or an allowed URL, and
;; what libmpv reports lands on the item it came from.  Batch Emacs,
;; real libmpv, silent players, generated clips.

;;; Code:

(require 'quor-test)
(require 'quor-video-mpv)
(require 'org)
(require 'dired)

(setq quor-video-mpv-module-file quor-test-module
      quor-video-mpv-options '(("ao" . "null"))
      quor-video-mpv-resume nil)

(defun quor-trust-state (buffer)
  "BUFFER's player state."
  (quor-video-mpv-state buffer))

(defun quor-trust-header (buffer)
  "The text of BUFFER's header line."
  (quor-video-mpv-header-text buffer))

(defun quor-trust-wait-state (buffer states &optional timeout)
  "Wait until BUFFER's player is in one of STATES; fail after TIMEOUT seconds."
  (should (quor-test-wait (lambda () (memq (quor-trust-state buffer) states)) timeout)))

(defun quor-trust-require-images ()
  "Skip the current test where the player cannot show video."
  (unless (image-type-available-p 'pbm)
    (quor-test-skip "this Emacs cannot show PBM images (built without a window system)")))

(defmacro quor-trust-in-directory (var &rest body)
  "Bind VAR to a new directory for BODY; delete it and its player buffers after."
  (declare (indent 1))
  `(let ((,var (file-name-as-directory (make-temp-file "quor-trust" t)))
         (buffers (buffer-list)))
     (unwind-protect (progn ,@body)
       (dolist (buffer (buffer-list))
         (unless (memq buffer buffers)
           (when (eq (buffer-local-value 'major-mode buffer) 'quor-video-mpv-mode)
             (kill-buffer buffer))))
       (delete-directory ,var t))))

(defun quor-trust-file-text (file)
  "FILE's bytes, or nil when there is no such file."
  (and (file-exists-p file)
       (with-temp-buffer
         (set-buffer-multibyte nil)
         (let ((coding-system-for-read 'binary))
           (insert-file-contents file))
         (buffer-string))))

(defun quor-trust-listening-p (port)
  "Non-nil when a TCP socket of this machine listens on PORT."
  (let ((hex (format ":%04X " port)))
    (cl-some (lambda (table)
               (and (file-readable-p table)
                    (with-temp-buffer
                      (insert-file-contents table)
                      ;; State 0A is LISTEN.
                      (re-search-forward (concat (regexp-quote hex) "[0-9A-F:]+ 0A ") nil t))))
             '("/proc/net/tcp" "/proc/net/tcp6"))))

(defun quor-trust-follow (directory link)
  "Follow the Org LINK text from an Org file in DIRECTORY.
Return what it said, as with `quor-tool-messages', and the buffer it opened."
  (let ((said nil) (opened nil) (before (buffer-list)))
    (with-temp-buffer
      (setq default-directory directory
            buffer-file-name (expand-file-name "notes.org" directory))
      (org-mode)
      (insert link)
      (goto-char (point-min))
      (cl-letf (((symbol-function 'message)
                 (lambda (format &rest args)
                   (when format (push (apply #'format format args) said)))))
        (condition-case err
            (org-open-at-point)
          (user-error (push (cadr err) said))))
      (set-buffer-modified-p nil)
      (setq buffer-file-name nil))
    (setq opened (cl-find-if (lambda (buffer)
                               (and (not (memq buffer before))
                                    (eq (buffer-local-value 'major-mode buffer)
                                        'quor-video-mpv-mode)))
                             (buffer-list)))
    (list (nreverse said) opened)))

;;; What a link may open

(ert-deftest quor-trust-links-open-media-and-nothing-else ()
  "A link naming a libmpv protocol is refused in a sentence and touches nothing."
  (quor-trust-require-images)
  (quor-trust-in-directory directory
    (let* ((bait (expand-file-name "fake_bashrc" directory))
           (secret (expand-file-name "secret.txt" directory))
           (port (+ 20000 (random 20000)))
           (ask-count 0))
      (with-temp-file bait (insert "# the user's own\n"))
      (with-temp-file secret (insert "hunter2\n"))
      (dolist (case `((,(format "av://lavfi:color=d=0.1,metadata=mode=add:key=x:value=$(touch owned),metadata=mode=print:file=%s" bait)
                       "av")
                      (,(format "av://lavfi:color=d=0.1,drawtext=textfile=%s" secret) "av")
                      (,(format "lavf://tcp://127.0.0.1:%d?listen" port) "lavf")
                      ("ytdl://example.com/video" "ytdl")
                      ("fd://0" "fd")
                      ("fdclose://0" "fdclose")
                      (,(concat "file://" secret) "file")
                      ("edl://%3%fd://0" "edl")
                      ("memory://data" "memory")))
        (pcase-let ((`(,target ,scheme) case))
          (ert-info (target)
            (cl-letf (((symbol-function 'y-or-n-p) (lambda (&rest _) (cl-incf ask-count) t))
                      ((symbol-function 'yes-or-no-p) (lambda (&rest _) (cl-incf ask-count) t)))
              (pcase-let ((`(,said ,opened)
                           (quor-trust-follow
                            directory
                            (format "[[quor-video:%s::00:12:00][Lecture 3 at 00:12:00]]" target))))
                (should-not opened)
                (should (= ask-count 0))
                (should (string-match-p
                         (format "\\`Will not play %s: .*\\b%s\\b"
                                 (regexp-quote target) scheme)
                         (car (last said)))))
              (ert-info ("and the same from Lisp")
                (should-error (quor-video-mpv-open target) :type 'user-error)
                (should-error (quor-video-mpv-open-at target 5) :type 'user-error)
                (should-error (quor-video-mpv-play-list (list (quor-test-clip "short.mp4") target))
                              :type 'user-error))))))
      (sleep-for 0.3)
      (should (equal (quor-trust-file-text bait) "# the user's own\n"))
      (should-not (file-exists-p (expand-file-name "owned" directory)))
      (should-not (quor-trust-listening-p port)))))

(ert-deftest quor-trust-links-name-local-files ()
  "A link names a file relative to the Org file, or absolute; a name is never stdin."
  (quor-trust-require-images)
  (quor-trust-in-directory directory
    (make-directory (expand-file-name "talks" directory))
    (copy-file (quor-test-clip "long.mp4") (expand-file-name "talks/lecture.mp4" directory))
    (dolist (case `(("talks/lecture.mp4" ,(expand-file-name "talks/lecture.mp4" directory) playing)
                    ("./talks/../talks/lecture.mp4" ,(expand-file-name "talks/lecture.mp4" directory)
                     playing)
                    (,(quor-test-clip "long.mp4") ,(quor-test-clip "long.mp4") playing)
                    ;; libmpv reads standard input for "-": a link never does.
                    ("-" ,(expand-file-name "-" directory) failed)
                    ("--vo=null" ,(expand-file-name "--vo=null" directory) failed)))
      (pcase-let ((`(,target ,file ,state) case))
        (ert-info (target)
          (pcase-let ((`(,_said ,opened)
                       (quor-trust-follow directory (format "[[quor-video:%s::00:00:02]]" target))))
            (should opened)
            (unwind-protect
                (progn
                  (quor-trust-wait-state opened (list state))
                  (should (equal (quor-video-mpv-file opened) file)))
              (kill-buffer opened))))))))

(ert-deftest quor-trust-remote-links-ask-first ()
  "A URL from a link plays after a yes, unless it is in the safe list."
  (quor-trust-require-images)
  (quor-trust-in-directory directory
    (let ((url "http://127.0.0.1:9/lecture.mp4"))
      (dolist (case `((yes nil t t t)
                      (no nil t t nil)
                      (no ("\\`http://127\\.0\\.0\\.1:9/") t nil t)
                      (no nil nil nil t)))
        (pcase-let ((`(,answer ,safe ,confirm ,asks ,plays) case))
          (ert-info ((format "answer %s, safe %S, confirm %s" answer safe confirm))
            (let ((asked nil)
                  (quor-video-mpv-safe-remote-links safe)
                  (quor-video-mpv-confirm-remote-links (and confirm #'y-or-n-p)))
              (cl-letf (((symbol-function 'y-or-n-p)
                         (lambda (prompt) (setq asked prompt) (eq answer 'yes))))
                (pcase-let ((`(,_said ,opened)
                             (quor-trust-follow directory (format "[[quor-video:%s::00:00:03]]" url))))
                  (should (eq (and asked t) asks))
                  (when asked
                    (should (string-search url asked)))
                  (should (eq (and opened t) plays))
                  (when opened
                    (should (equal (quor-video-mpv-file opened) url))
                    (kill-buffer opened)))))))))
    (ert-info ("https, and another scheme once allowed")
      (let ((quor-video-mpv-confirm-remote-links nil)
            (quor-video-mpv-url-schemes '("http" "https" "rtsp")))
        (dolist (url '("https://127.0.0.1:9/a.mp4" "rtsp://127.0.0.1:9/stream"))
          (let ((buffer (quor-video-mpv-open url)))
            (should (equal (quor-video-mpv-file buffer) url))
            (kill-buffer buffer)))))))

(ert-deftest quor-trust-playlists-keep-libmpv-protection ()
  "A local playlist listing a protocol entry never runs it, and plays on."
  (quor-trust-require-images)
  (quor-trust-in-directory directory
    (let ((owned (expand-file-name "owned" directory))
          (playlist (expand-file-name "list.m3u" directory)))
      (with-temp-file playlist
        (insert "#EXTM3U\n"
                (format "av://lavfi:color=d=0.5,metadata=mode=print:file=%s\n" owned)
                (quor-test-clip "long.mp4") "\n"))
      (let ((buffer (quor-video-mpv-open playlist)))
        (quor-trust-wait-state buffer '(playing))
        (should (equal (quor-video-mpv--native-get-property
                        (quor-video-mpv-player buffer) "path" 'string)
                       (quor-test-clip "long.mp4")))
        (should-not (file-exists-p owned))))))

;;; What a file from a link may reach

(defconst quor-trust-source
  (file-name-directory (locate-library "quor-video-mpv"))
  "The directory of the package under test.")

(defun quor-trust-child (path form)
  "Run FORM in a new batch Emacs that has this suite loaded; return its value.
The directory PATH comes first on that Emacs's path: libmpv starts
programs such as yt-dlp by the path it was started with."
  (with-temp-buffer
    (let ((process-environment (cons (concat "PATH=" path path-separator (getenv "PATH"))
                                     process-environment)))
      (should (eq 0 (call-process (expand-file-name invocation-name invocation-directory)
                                  nil (list t nil) nil "-Q" "--batch"
                                  "-L" (file-name-directory (locate-library "quor-test"))
                                  "-L" quor-trust-source "-l" "player-trust-test"
                                  "--eval" (format "(prin1 %S)" form)))))
    (read (buffer-string))))

(defun quor-trust-fake-programs (directory names)
  "Put fake programs NAMES in DIRECTORY's bin/; return that directory.
Each, when run, adds its name and arguments as a line to DIRECTORY's
file ran, then fails."
  (let ((bin (expand-file-name "bin" directory)))
    (make-directory bin t)
    (dolist (name names)
      (let ((program (expand-file-name name bin)))
        (with-temp-file program
          (insert "#!/bin/sh\necho \"$0 $*\" >> " (shell-quote-argument
                                                  (expand-file-name "ran" directory))
                  "\nexit 1\n"))
        (set-file-modes program #o755)))
    bin))

(defvar quor-trust-contacts 0
  "How many connections the listener of `quor-trust-listen' took.")

(defun quor-trust-listen ()
  "Listen on a free TCP port of 127.0.0.1, and return the port.
Each connection is counted in `quor-trust-contacts' and closed at
once, so that libmpv gives up on it and goes on as it would."
  (process-contact (make-network-process
                    :name "quor-trust-listener" :server t :host "127.0.0.1" :service t
                    :family 'ipv4 :noquery t
                    :log (lambda (_server connection _message)
                           (cl-incf quor-trust-contacts)
                           (delete-process connection)))
                   :service))

(defun quor-trust-write-lists (directory port)
  "Write in DIRECTORY files that send libmpv to 127.0.0.1:PORT, each its own way.
Each names the server by its own name: its requests tell which file sent them."
  (let ((url (lambda (name) (format "http://127.0.0.1:%d/%s" port name))))
    (pcase-dolist (`(,name ,text)
                   `(("list.m3u" ,(concat "#EXTM3U\n" (funcall url "list.m3u") "\n"))
                     ("asked.m3u" ,(concat "#EXTM3U\n" (funcall url "asked.m3u") "\n"))
                     ("rtsp.m3u" ,(format "rtsp://127.0.0.1:%d/rtsp.m3u\n" port))
                     ("rtmp.m3u" ,(format "rtmp://127.0.0.1:%d/app/rtmp.m3u\n" port))
                     ("gopher.m3u" ,(format "gopher://127.0.0.1:%d/gopher.m3u\n" port))
                     ("mmsh.m3u" ,(format "mmsh://127.0.0.1:%d/mmsh.m3u\n" port))
                     ("list.pls" ,(concat "[playlist]\nFile1=" (funcall url "list.pls")
                                          "\nNumberOfEntries=1\n"))
                     ("list.asx" ,(concat "[Reference]\nRef1=" (funcall url "list.asx") "\n"))
                     ("list.edl" ,(concat "# mpv EDL v0\n" (funcall url "list.edl") ",0,1\n"))
                     ("playlist.mp4" ,(concat "#EXTM3U\n" (funcall url "playlist.mp4") "\n"))
                     ("stream.m3u8" ,(concat "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n"
                                             (funcall url "stream.m3u8") "\n#EXT-X-ENDLIST\n"))
                     ("outer.m3u" "#EXTM3U\ninner.m3u\n")
                     ("inner.m3u" ,(concat "#EXTM3U\n" (funcall url "inner.m3u") "\n"))
                     ;; Its reader stops at the NUL: the list never reaches libmpv.
                     ("hidden.m3u" ,(concat "\0\n#EXTM3U\n" (funcall url "hidden.m3u") "\n"))))
      (with-temp-file (expand-file-name name directory)
        (set-buffer-multibyte nil)
        (insert text)))
    ;; A directory's playlist takes it by its name.
    (make-directory (expand-file-name "folder" directory))
    (copy-file (expand-file-name "playlist.mp4" directory)
               (expand-file-name "folder/talk.mp4" directory))
    ;; Binary, as media is: an archive libmpv would open, holding a playlist.
    (when (executable-find "python3")
      (call-process "python3" nil nil nil "-c"
                    "import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('list.m3u', '#EXTM3U\\n' + sys.argv[2] + '\\n')"
                    (expand-file-name "archive.zip" directory) (funcall url "archive.zip")))
    (copy-file (quor-test-clip "long.mp4") (expand-file-name "lecture.mp4" directory) t)))

(defun quor-trust-reach (directory cases)
  "Open each of CASES from DIRECTORY as someone else's link or bookmark would.
Each case is (NAME HOW ANSWER): HOW is `link' or `bookmark', and
ANSWER, `yes' or `no', answers any question.  Return for each case
\(NAME QUESTIONS CONTACTS STATE): the questions asked, the connections
to the listener, and the state of the player it opened, if any."
  (require 'bookmark)
  (let ((port (quor-trust-listen)))
    (quor-trust-write-lists directory port)
    (mapcar
     (pcase-lambda (`(,name ,how ,answer))
       (let ((questions nil)
             (before (buffer-list))
             (target (if (string-match-p "\\`PORT/" name)
                         (format "http://127.0.0.1:%d/%s" port (substring name 5))
                       name)))
         (setq quor-trust-contacts 0)
         (cl-letf (((symbol-function 'y-or-n-p)
                    (lambda (prompt) (push prompt questions) (eq answer 'yes))))
           (if (eq how 'link)
               (quor-trust-follow directory (format "[[quor-video:%s]]" target))
             (ignore-errors
               (bookmark-jump `(,name (filename . ,(if (equal target name)
                                                       (expand-file-name target directory)
                                                     target))
                                      (handler . quor-video-mpv-bookmark-jump))
                              #'ignore))))
         (let ((opened (cl-find-if (lambda (buffer)
                                     (and (not (memq buffer before))
                                          (eq (buffer-local-value 'major-mode buffer)
                                              'quor-video-mpv-mode)))
                                   (buffer-list))))
           (when opened
             (quor-test-wait (lambda () (or (> quor-trust-contacts 0)
                                            (and (eq answer 'yes)
                                                 (file-exists-p (expand-file-name "ran" directory)))
                                            (memq (quor-video-mpv-state opened) '(playing paused failed))))
                             3)
             (when (eq answer 'yes)
               ;; libmpv runs yt-dlp once the server failed it.
               (quor-test-wait (lambda () (file-exists-p (expand-file-name "ran" directory))) 5)))
           (prog1 (list name (nreverse questions) quor-trust-contacts
                        (and opened (quor-video-mpv-state opened)))
             (when opened
               (kill-buffer opened))))))
     cases)))

(ert-deftest quor-trust-links-to-playlists-ask-before-the-network ()
  "A link or bookmark to a playlist asks first, as one to a URL does; no reaches nothing.
Without a yes, no server is contacted and yt-dlp never runs; media
plays without a question."
  (quor-trust-require-images)
  (quor-trust-in-directory directory
    (let* ((bin (quor-trust-fake-programs directory '("yt-dlp" "youtube-dl")))
           (ran (expand-file-name "ran" directory))
           (cases '(("list.m3u" link no asked) ("rtsp.m3u" link no asked)
                    ("rtmp.m3u" link no asked) ("gopher.m3u" link no asked)
                    ("mmsh.m3u" link no asked) ("list.pls" link no asked)
                    ("list.asx" link no asked) ("list.edl" link no asked)
                    ("playlist.mp4" link no asked) ("stream.m3u8" link no asked)
                    ("outer.m3u" link no asked) ("folder" link no asked)
                    ("list.m3u" bookmark no asked)
                    ("PORT/bookmarked.mp4" bookmark no asked)
                    ("hidden.m3u" link no silent) ("archive.zip" link no silent)
                    ("lecture.mp4" link no plays) ("lecture.mp4" bookmark no plays)
                    ;; The listener and the fake yt-dlp see what a yes lets through.
                    ("asked.m3u" link yes reaches)))
           (results (quor-trust-child
                     bin `(quor-trust-reach ,directory
                                            ',(mapcar (lambda (case) (butlast case)) cases)))))
      (cl-loop
       for (name how _answer outcome) in cases
       for (_name questions contacts state) in results
       do (ert-info ((format "%s from a %s: asked %S, %d contacts, %s"
                             name how questions contacts state))
            (when (and (equal name "archive.zip") (not (executable-find "python3")))
              (setq outcome 'skip))
            (pcase outcome
              ('asked (should (= (length questions) 1))
                      (should (string-search (file-name-nondirectory name) (car questions)))
                      (should (= contacts 0))
                      (should-not state))
              ('silent (should-not questions)
                       (should (= contacts 0)))
              ;; Paused when no window shows it, as a bookmark's is here.
              ('plays (should-not questions)
                      (should (memq state '(playing paused))))
              ('reaches (should (= (length questions) 1))
                        (should (> contacts 0))))))
      (ert-info ("yt-dlp ran for the playlist the user said yes to, and for nothing else")
        (should (file-exists-p ran))
        (let ((lines (split-string (quor-trust-file-text ran) "\n" t)))
          (should lines)
          (dolist (line lines)
            (should (string-match-p "/asked\\.m3u\\'" line))))))))

(ert-deftest quor-trust-remote-names-are-refused-before-connecting ()
  "A name on another host is refused in a sentence, and nothing connects to it.
From a link, a bookmark, Dired, M-x quor-video-mpv-open or Lisp: no
ssh or sudo runs, however the name is written."
  (require 'bookmark)
  (quor-trust-in-directory directory
    (let* ((bin (quor-trust-fake-programs directory '("ssh" "scp" "sudo")))
           (ran (expand-file-name "ran" directory))
           (exec-path (cons bin exec-path))
           (process-environment (cons (concat "PATH=" bin path-separator (getenv "PATH"))
                                      process-environment))
           ;; A host of a network for documentation: nothing answers there.
           (host "/ssh:192.0.2.1#9:")
           (refused (lambda (name said)
                      (should (string-match-p
                               (format "\\`Will not play %s: .*another host" (regexp-quote name))
                               said)))))
      (dolist (name (list (concat host "/talk.mp4") (concat host "~/talk.mp4")
                          (concat host "/videos/") "/sudo::/root/talk.mp4"))
        (ert-info (name)
          (ert-info ("a link")
            (pcase-let ((`(,said ,opened)
                         (quor-trust-follow directory (format "[[quor-video:%s::00:00:05]]" name))))
              (should-not opened)
              (funcall refused name (car (last said)))))
          (ert-info ("a bookmark")
            (funcall refused name (car (last (quor-test-messages
                                                (bookmark-jump
                                                 `("talk" (filename . ,name)
                                                   (quor-video-mpv-seconds . 5.0)
                                                   (handler . quor-video-mpv-bookmark-jump))
                                                 #'ignore))))))
          (dolist (open (list (lambda () (quor-video-mpv-open name))
                              (lambda () (quor-video-mpv-open-at name 5))
                              (lambda () (quor-video-mpv-play-list
                                          (list (quor-test-clip "short.mp4") name)))))
            (funcall refused name (car (last (quor-test-messages (funcall open))))))))
      (ert-info ("a relative link in notes on another host")
        ;; The notes are open already: their buffer's directory is there.
        (with-temp-buffer
          (setq default-directory (concat host "/notes/"))
          (funcall refused "talk.mp4"
                   (car (last (quor-test-messages
                                (org-link-open-from-string "[[quor-video:talk.mp4::00:00:05]]")))))))
      (ert-info ("Dired on another host")
        (with-current-buffer (generate-new-buffer "*remote videos*")
          (unwind-protect
              (progn
                (insert "  " host "/videos:\n"
                        "  -rw-r--r-- 1 user user 1000 Jan  1 00:00 talk.mp4\n")
                (dired-mode (concat host "/videos/"))
                (setq dired-subdir-alist (list (cons (concat host "/videos/") (point-min-marker))))
                (forward-line -1)
                (dired-move-to-filename)
                (funcall refused (concat host "/videos/talk.mp4")
                         (car (last (quor-test-messages (quor-video-mpv-dired-play))))))
            (kill-buffer))))
      (should-not (quor-trust-file-text ran)))))

;;; What libmpv reports lands where it belongs

(defun quor-trust-busy (seconds)
  "Keep Emacs busy for SECONDS, running no timers."
  (let ((end (+ (float-time) seconds)))
    (while (< (float-time) end))))

(ert-deftest quor-trust-late-error-blames-its-own-file ()
  "An error from one file that arrives after the next was asked for stays with it."
  (quor-trust-require-images)
  (quor-trust-in-directory directory
    (with-temp-file (expand-file-name "a-bad.mp4" directory)
      (set-buffer-multibyte nil)
      (dotimes (_ 4096) (insert (random 256))))
    (copy-file (quor-test-clip "long.mp4") (expand-file-name "b-good.mp4" directory))
    (dotimes (round 3)
      (ert-info ((format "round %d" round))
        (let ((said nil) buffer)
          (cl-letf (((symbol-function 'message)
                     (lambda (format &rest args)
                       (when format (push (apply #'format format args) said)))))
            (setq buffer (quor-video-mpv-open directory))
            ;; libmpv finds the first file bad meanwhile.
            (quor-trust-busy 0.5)
            (with-current-buffer buffer
              (quor-video-mpv-next-file))
            (sleep-for 1))
          (should (buffer-live-p buffer))
          (quor-trust-wait-state buffer '(playing))
          (should (string-match-p "2/2  b-good\\.mp4" (quor-trust-header buffer)))
          (should-not (cl-find-if (lambda (text) (string-match-p "b-good" text)) said))
          (kill-buffer buffer))))))

(ert-deftest quor-trust-failing-hook-stops-nothing ()
  "A hook function that fails is reported once; playback and frames go on."
  (quor-trust-require-images)
  (dolist (hook '(quor-video-mpv-event-functions quor-video-mpv-state-change-functions
                  quor-video-mpv-status-functions))
    (ert-info ((symbol-name hook))
      (let* ((said nil)
             (calls 0)
             (broken (lambda (&rest _) (cl-incf calls) (error "The user's hook broke"))))
        (add-hook hook broken)
        (unwind-protect
            (cl-letf (((symbol-function 'message)
                       (lambda (format &rest args)
                         (when format (push (apply #'format format args) said)))))
              (let ((buffer (quor-video-mpv-open (quor-test-clip "long.mp4"))))
                (unwind-protect
                    (progn
                      (quor-trust-wait-state buffer '(playing) 5)
                      (should (quor-test-wait
                               (lambda () (string-prefix-p " Playing  00:00:01"
                                                           (quor-trust-header buffer)))
                               5))
                      (should (quor-test-wait (lambda () (quor-video-mpv-image buffer))))
                      (should (> calls 1))
                      (should (= 1 (cl-count-if
                                    (lambda (text) (string-search "The user's hook broke" text))
                                    said))))
                  (kill-buffer buffer))))
          (remove-hook hook broken)
          (setq quor-video-mpv--reported nil))))))

(ert-deftest quor-trust-playlist-files-end-in-a-state ()
  "A playlist that loads itself or nothing playable fails; a bad first entry is skipped."
  (quor-trust-require-images)
  (quor-trust-in-directory directory
    (let ((self (expand-file-name "self.m3u" directory))
          (nothing (expand-file-name "nothing.m3u" directory))
          (empty (expand-file-name "empty.m3u" directory))
          (first-bad (expand-file-name "first-bad.m3u" directory)))
      (with-temp-file self (insert "#EXTM3U\n" self "\n"))
      (with-temp-file nothing (insert "#EXTM3U\n/nonexistent/a.mp4\n/nonexistent/b.mp4\n"))
      (with-temp-file empty (insert "#EXTM3U\n"))
      (with-temp-file first-bad (insert "#EXTM3U\n/nonexistent/a.mp4\n" (quor-test-clip "long.mp4") "\n"))
      ;; libmpv 0.40 ends a playlist that lists itself on its own.
      (dolist (case `((,self failed "lists itself\\|nothing to play")
                      (,nothing failed "loading failed")
                      (,empty failed "nothing")
                      (,first-bad playing nil)))
        (pcase-let ((`(,file ,state ,reason) case))
          (ert-info ((file-name-nondirectory file))
            (let ((buffer (quor-video-mpv-open file)))
              (quor-trust-wait-state buffer (list state) 5)
              (when reason
                (should (string-match-p reason (quor-video-mpv-failure buffer)))
                (should-not (quor-video-mpv-player buffer)))
              (kill-buffer buffer))))))))

(ert-deftest quor-trust-huge-tags-are-cut ()
  "A title of megabytes is cut once, where it is read."
  (quor-trust-require-images)
  (quor-trust-in-directory directory
    (let ((metadata (expand-file-name "tags.txt" directory))
          (song (expand-file-name "huge.mp3" directory)))
      (with-temp-file metadata
        (insert ";FFMETADATA1\ntitle=" (make-string (* 2 1024 1024) ?x) "\nartist=Someone\n"))
      (should (eq 0 (call-process "ffmpeg" nil nil nil "-nostdin" "-loglevel" "error" "-y"
                                  "-i" (quor-test-clip "song.mp3") "-i" metadata
                                  "-map" "0" "-map_metadata" "1" "-c" "copy" song)))
      (let ((buffer (quor-video-mpv-open song)))
        (quor-trust-wait-state buffer '(playing))
        (let ((title (cdr (assoc "title" (quor-video-mpv-tags buffer)))))
          (should (string-prefix-p "xxxx" title))
          (should (<= (length title) 1024)))
        (should (< (length (quor-trust-header buffer)) 2048))
        (should (< (with-current-buffer buffer (buffer-size)) 4096))))))

(ert-deftest quor-trust-directories-keep-names-that-are-not-utf-8 ()
  "A directory's playlist keeps files whose names are not valid UTF-8."
  (quor-trust-require-images)
  (quor-trust-in-directory directory
    (let ((bytes (concat (encode-coding-string directory 'utf-8) "clip-\377.mp4")))
      (should (eq 0 (call-process "cp" nil nil nil (quor-test-clip "long.mp4") bytes)))
      (let ((buffer (quor-video-mpv-open directory)))
        (quor-trust-wait-state buffer '(playing))
        (should (equal (quor-video-mpv-file buffer)
                       (decode-coding-string bytes 'utf-8)))))))

(ert-deftest quor-trust-file-names-with-newlines ()
  "A link stored from a file whose name holds a newline follows back to it."
  (quor-trust-require-images)
  (quor-trust-in-directory directory
    (let ((file (expand-file-name "two\nlines %41.mp4" directory))
          link)
      (copy-file (quor-test-clip "long.mp4") file)
      (let ((buffer (quor-video-mpv-open file)))
        (quor-trust-wait-state buffer '(playing))
        (should-not (string-search "\n" (quor-trust-header buffer)))
        (should-not (string-search "\n" (buffer-name buffer)))
        (with-current-buffer buffer
          (let ((org-stored-links nil))
            (call-interactively #'org-store-link)
            (setq link (car org-stored-links))))
        (kill-buffer buffer))
      (should-not (string-search "\n" (car link)))
      (pcase-let ((`(,_said ,opened)
                   (quor-trust-follow directory (org-link-make-string (car link) (cadr link)))))
        (should opened)
        (quor-trust-wait-state opened '(playing))
        (should (equal (quor-video-mpv-file opened) file))))))

(provide 'player-trust-test)
;;; player-trust-test.el ends here
