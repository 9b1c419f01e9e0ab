;;; install-test.el --- Each way of installing, from its first command to a playing clip  -*- lexical-binding: t; -*-

;;; Commentary:

;; Each test installs the package as README.md says, in batch Emacs
;; processes with a `package-user-dir' of their own, then plays a clip
;; with it through install-play.el: the first use compiles the module.
;; Then it upgrades the package and checks that the module left by the
;; older version is never loaded under the newer Lisp.
;;
;; "A clone" is a git repository made from the package's files, reached
;; by a file name: there is no network here, which is also why
;; `package-archives' is empty (package-vc would fetch the archives'
;; lists first).  package-vc comes with Emacs 29, use-package's :vc with
;; Emacs 30: their tests skip on older ones.
;;
;; The Debian packages are tested by test/debian-package.sh.

;;; Code:

(require 'quor-test)
(require 'quor-video-mpv)
(require 'package)

(defconst quor-install-tests
  (file-name-directory (or load-file-name buffer-file-name))
  "The directory of the test suites.")

(defconst quor-install-newer "0.99.1"
  "The version an upgrade brings, newer than any real one.")

(defun quor-install-emacs (directory &rest arguments)
  "Run a batch Emacs whose packages live in DIRECTORY with ARGUMENTS.
Return (STATUS . OUTPUT), with its standard output and error."
  (with-temp-buffer
    (let ((status (apply #'call-process
                         (expand-file-name invocation-name invocation-directory) nil t nil
                         "-Q" "--batch"
                         "--eval" (format "%S" `(setq package-user-dir ,directory
                                                      package-archives nil))
                         arguments)))
      (cons status (buffer-string)))))

(defun quor-install-eval (directory form)
  "Evaluate FORM in a batch Emacs whose packages live in DIRECTORY.
Return (STATUS . OUTPUT)."
  (quor-install-emacs directory "--eval" (format "%S" form)))

(defun quor-install-play (directory &optional answer &rest before)
  "Play a clip with the package installed in DIRECTORY, as install-play.el does.
ANSWER answers questions; the forms BEFORE run first.  Return (STATUS . OUTPUT)."
  (apply #'quor-install-emacs directory
         (append (mapcan (lambda (form) (list "--eval" (format "%S" form))) before)
                 (list "-l" (expand-file-name "install-play.el" quor-install-tests)
                       (quor-test-clip "long.mp4"))
                 (and answer (list (symbol-name answer))))))

(defun quor-install-complaints (output)
  "The lines of OUTPUT that report an error or a warning."
  (seq-filter (lambda (line) (string-match-p "\\<\\(?:[Ee]rror\\|[Ww]arning\\)\\>" line))
              (split-string output "\n" t)))

(defun quor-install-questions (output)
  "The questions asked in OUTPUT, as install-play.el prints them."
  (mapcar (lambda (line) (substring line (length "question: ")))
          (seq-filter (lambda (line) (string-prefix-p "question: " line))
                      (split-string output "\n" t))))

(defun quor-install-module-in (output)
  "The module file install-play.el says was loaded, in OUTPUT."
  (and (string-match "^module: \\(.*\\)$" output)
       (file-truename (match-string 1 output))))

(defun quor-install-set-version (directory version)
  "Make the package's files in DIRECTORY say VERSION, as a release does."
  (dolist (place '(("quor-video-mpv.el" "^;; Version: \\(.*\\)$")
                   ("quor-video-mpv.el" "^(defconst quor-video-mpv--version \"\\(.*\\)\"$")
                   ("quor-video-mpv-module.el"
                    "^(defconst quor-video-mpv-module--version \"\\(.*\\)\"$")))
    (pcase-let ((`(,file ,regexp) place))
      (with-temp-file (expand-file-name file directory)
        (insert-file-contents (expand-file-name file directory))
        (should (re-search-forward regexp nil t))
        (replace-match version t t nil 1)
        (should-not (re-search-forward regexp nil t))))))

(defun quor-install-git (directory &rest arguments)
  "Run git with ARGUMENTS in DIRECTORY; fail the test unless it succeeds."
  (let ((process-environment
         (append '("GIT_AUTHOR_NAME=quor" "GIT_AUTHOR_EMAIL=quor@localhost"
                   "GIT_COMMITTER_NAME=quor" "GIT_COMMITTER_EMAIL=quor@localhost"
                   "GIT_CONFIG_NOSYSTEM=1" "HOME=/nonexistent")
                 process-environment)))
    (with-temp-buffer
      (unless (eq 0 (apply #'call-process "git" nil t nil "-C" directory arguments))
        (ert-fail (list 'git arguments (buffer-string)))))))

(defun quor-install-clone ()
  "A new git repository holding the package's files, as a clone does; return it."
  (let ((clone (file-name-as-directory (make-temp-file "quor-clone" t))))
    (quor-test-copy-source clone)
    (quor-install-git clone "init" "-q")
    (quor-install-git clone "add" "-A")
    (quor-install-git clone "commit" "-q" "-m" "The package")
    clone))

(defun quor-install-compiled-files (directory)
  "The byte-compiled files under DIRECTORY, relative to it."
  (mapcar (lambda (file) (file-relative-name file directory))
          (directory-files-recursively directory "\\.elc\\'")))

(defun quor-install-plays (output status module)
  "Check that install-play.el's OUTPUT and STATUS say it played with MODULE."
  (should (eq status 0))
  (should (string-match-p "^state: playing$" output))
  (should (string-match-p "^frame: yes$" output))
  (should (equal (quor-install-module-in output) (file-truename module))))

(defun quor-install-skip-unless-package-vc ()
  "Skip the current test where Emacs has no package-vc, or git is missing."
  (unless (require 'package-vc nil t)
    (quor-test-skip "package-vc comes with Emacs 29"))
  (quor-test-require-programs "git"))

;;;; package-vc and use-package

(defun quor-install-vc-compiles-and-plays (elpa how)
  "Check that a first use of the package installed in ELPA by HOW compiles and plays."
  (let ((package (expand-file-name "quor-video-mpv" elpa)))
    (ert-info (how :prefix "installed with: ")
      ;; No test, benchmark or script is compiled into a user's installation.
      (should (member "quor-video-mpv.elc" (quor-install-compiled-files package)))
      (should-not (seq-filter (lambda (file) (string-match-p "/" file))
                              (quor-install-compiled-files package)))
      (pcase-let ((`(,status . ,output) (quor-install-play elpa 'yes)))
        (ert-info (output :prefix "play: ")
          (should (equal (quor-install-questions output)
                         '("The quor-video-mpv module is not built yet.  Compile it now? ")))
          (quor-install-plays output status
                              (expand-file-name "build/quor-video-mpv.so" package)))))))

(ert-deftest quor-install-package-vc-plays ()
  "package-vc-install from a clone, with nothing in the log; the first use compiles and plays.
Then `package-vc-upgrade' to a newer version leaves the older module,
which is refused with a sentence saying how to rebuild, and rebuilding
that way plays."
  (quor-install-skip-unless-package-vc)
  (let ((clone (quor-install-clone))
        (elpa (make-temp-file "quor-elpa" t)))
    (unwind-protect
        (let ((package (expand-file-name "quor-video-mpv" elpa)))
          (pcase-let ((`(,status . ,output)
                       (quor-install-eval
                        elpa `(package-vc-install '(quor-video-mpv :url ,clone)))))
            (ert-info (output :prefix "install: ")
              (should (eq status 0))
              (should (string-match-p "VC package .quor-video-mpv. installed" output))
              (should-not (quor-install-complaints output))))
          (quor-install-vc-compiles-and-plays elpa "package-vc-install")
          ;; The upgrade: a newer version, fetched by package-vc.
          (quor-install-set-version clone quor-install-newer)
          (quor-install-git clone "commit" "-q" "-a" "-m" "A newer version")
          (pcase-let ((`(,status . ,output)
                       (quor-install-eval
                        elpa '(progn
                                (package-initialize)
                                (package-vc-upgrade (cadr (assq 'quor-video-mpv package-alist)))
                                ;; The fetch runs in the background.
                                (while (process-list) (accept-process-output nil 0.1))))))
            (ert-info (output :prefix "upgrade: ")
              (should (eq status 0))
              (should-not (quor-install-complaints output))))
          (pcase-let ((`(,status . ,output) (quor-install-play elpa 'no)))
            (ert-info (output :prefix "after the upgrade: ")
              (should (eq status 1))
              (should (equal (quor-install-questions output)
                             (list (format "The quor-video-mpv module %s was built for quor-video-mpv %s, and the Lisp is %s.  Compile it again? "
                                           (abbreviate-file-name
                                            (expand-file-name "build/quor-video-mpv.so" package))
                                           quor-video-mpv-module--version quor-install-newer))))
              (should (string-match-p
                       (concat "^error: The quor-video-mpv module .* and the Lisp is "
                               (regexp-quote quor-install-newer)
                               ": compile it again with M-x quor-video-mpv-module-compile$")
                       output))))
          (pcase-let ((`(,status . ,output)
                       (quor-install-play elpa nil
                                          '(progn (package-activate-all)
                                                  (quor-video-mpv-module-compile)))))
            (ert-info (output :prefix "after M-x quor-video-mpv-module-compile: ")
              (should-not (quor-install-questions output))
              (quor-install-plays output status
                                  (expand-file-name "build/quor-video-mpv.so" package)))))
      (delete-directory clone t)
      (delete-directory elpa t))))

(ert-deftest quor-install-use-package-vc-plays ()
  "use-package with :vc installs from a clone, with nothing in the log; the first use plays."
  (quor-install-skip-unless-package-vc)
  (unless (and (require 'use-package nil t) (fboundp 'use-package-vc-install))
    (quor-test-skip "use-package's :vc comes with Emacs 30"))
  (let ((clone (quor-install-clone))
        (elpa (make-temp-file "quor-elpa" t)))
    (unwind-protect
        (progn
          (pcase-let ((`(,status . ,output)
                       (quor-install-eval
                        elpa `(progn (require 'use-package)
                                     (use-package quor-video-mpv :vc (:url ,clone))))))
            (ert-info (output :prefix "install: ")
              (should (eq status 0))
              (should (string-match-p "VC package .quor-video-mpv. installed" output))
              (should-not (quor-install-complaints output))))
          (quor-install-vc-compiles-and-plays elpa "use-package :vc"))
      (delete-directory clone t)
      (delete-directory elpa t))))

;;;; A package archive's package

(defun quor-install-recipe ()
  "The recipe for package archives that README.md gives."
  (with-temp-buffer
    (insert-file-contents (expand-file-name "README.md" (quor-test-source)))
    (should (search-forward "(quor-video-mpv :fetcher" nil t))
    (goto-char (match-beginning 0))
    (read (current-buffer))))

(defun quor-install-recipe-files (recipe source)
  "The files RECIPE's :files takes from SOURCE, relative to it.
As an archive's builder does: each entry is a wildcard, and a
directory comes with everything in it."
  (let ((specs (plist-get (cdr recipe) :files)))
    (should specs)
    (sort (seq-uniq
           (mapcan (lambda (spec)
                     (should (stringp spec))
                     (mapcan (lambda (file)
                               (if (file-directory-p file)
                                   (directory-files-recursively file "")
                                 (list file)))
                             (or (file-expand-wildcards (expand-file-name spec source))
                                 (ert-fail (list 'no-file spec)))))
                   specs))
          #'string<)))

(defun quor-install-write-description (desc file)
  "Write to FILE the description of the package DESC, as MELPA's builder does.
It is never byte-compiled, and says so; it names its `lexical-binding'
too, which Emacs 30 warns about when a file does not."
  (with-temp-file file
    (insert ";; -*- no-byte-compile: t; lexical-binding: nil -*-\n")
    (pp `(define-package ,(symbol-name (package-desc-name desc))
           ,(package-version-join (package-desc-version desc))
           ,(package-desc-summary desc)
           ',(mapcar (lambda (requirement)
                       (list (car requirement) (package-version-join (cadr requirement))))
                     (package-desc-reqs desc)))
        (current-buffer))))

(defun quor-install-archive-package (directory &optional version)
  "Build the package as an archive does, in DIRECTORY; return the tarball.
With VERSION, the package says it is that version."
  (let* ((recipe (quor-install-recipe))
         (staging (file-name-as-directory (make-temp-file "quor-staging" t)))
         (copy (expand-file-name "copy/" staging)))
    (unwind-protect
        (progn
          (quor-test-copy-source copy)
          (when version
            (quor-install-set-version copy version))
          (let* ((desc (with-temp-buffer
                         (insert-file-contents (expand-file-name "quor-video-mpv.el" copy))
                         (package-buffer-info)))
                 (name (package-desc-full-name desc))
                 (root (expand-file-name name staging))
                 (tarball (expand-file-name (concat name ".tar") directory)))
            (should (eq (car recipe) 'quor-video-mpv))
            (dolist (file (quor-install-recipe-files recipe copy))
              (let ((to (expand-file-name (file-relative-name file copy) root)))
                (make-directory (file-name-directory to) t)
                (copy-file file to)))
            (quor-install-write-description desc (expand-file-name "quor-video-mpv-pkg.el" root))
            (should (eq 0 (call-process "tar" nil nil nil "-C" staging "-cf" tarball name)))
            tarball))
      (delete-directory staging t))))

(ert-deftest quor-install-archive-recipe-takes-what-compiling-needs ()
  "The recipe takes the Lisp and what compiling the module needs, and nothing else."
  (let* ((source (quor-test-source))
         (files (mapcar (lambda (file) (file-relative-name file source))
                        (quor-install-recipe-files (quor-install-recipe) source))))
    (should (member "CMakeLists.txt" files))
    (should (member "quor-video-mpv.el" files))
    (dolist (file (quor-test-source-files))
      (ert-info (file)
        (should (eq (and (member file files) t)
                    (and (string-match-p "\\`\\(?:quor-video-mpv[^/]*\\.el\\|CMakeLists\\.txt\\|src/.*\\|cmake/.*\\)\\'"
                                         file)
                         t)))))))

(ert-deftest quor-install-archive-package-plays ()
  "An archive's package installs with `package-install-file'; the first use compiles and plays.
An upgrade goes to a directory of its own: the older module is never
loaded, and the first use compiles the newer one."
  (let ((elpa (make-temp-file "quor-elpa" t))
        (tarballs (make-temp-file "quor-tarballs" t)))
    (unwind-protect
        (dolist (step `(("install" nil) ("upgrade" ,quor-install-newer)))
          (pcase-let* ((`(,name ,newer) step)
                       (tarball (quor-install-archive-package tarballs newer))
                       (package (expand-file-name
                                 (concat "quor-video-mpv-" (or newer quor-video-mpv-module--version))
                                 elpa)))
            (ert-info (name)
              (pcase-let ((`(,status . ,output)
                           (quor-install-eval elpa `(package-install-file ,tarball))))
                (ert-info (output :prefix "install: ")
                  (should (eq status 0))
                  (should-not (quor-install-complaints output))
                  (should (file-exists-p (expand-file-name "CMakeLists.txt" package)))
                  (should (member "quor-video-mpv.elc" (quor-install-compiled-files package)))))
              (pcase-let ((`(,status . ,output) (quor-install-play elpa 'yes)))
                (ert-info (output :prefix "play: ")
                  (should (equal (quor-install-questions output)
                                 '("The quor-video-mpv module is not built yet.  Compile it now? ")))
                  (quor-install-plays output status
                                      (expand-file-name "build/quor-video-mpv.so" package)))))))
      (delete-directory elpa t)
      (delete-directory tarballs t))))

(provide 'install-test)
;;; install-test.el ends here
