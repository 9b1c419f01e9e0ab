;;; module-compile-test.el --- Compiling the module from Emacs  -*- lexical-binding: t; -*-

;;; Commentary:

;; Each test copies the package's tracked files into a new directory,
;; so there is no build/ in it, as in a fresh clone, and runs a batch
;; Emacs that loads the package from that copy.  That Emacs loads this
;; file too, for the functions it runs; the tests run in the parent.
;;
;; Besides the suites' usual environment:
;;   QUOR_TEST_EMACS_INCLUDE  the directory that holds emacs-module.h
;;   QUOR_TEST_MPV_INCLUDE    the directory that holds mpv/render.h

;;; Code:

(require 'quor-test)
(require 'quor-video-mpv)

(defconst quor-module-compile-tests
  (file-name-directory (or load-file-name buffer-file-name))
  "The directory of the test suites.")

;;;; In the child Emacs

(defun quor-module-compile-frame-p (buffer)
  "Non-nil when the player BUFFER shows a frame."
  (with-current-buffer buffer
    (eq (car-safe (get-text-property (point-min) 'display)) 'image)))

(defun quor-module-compile-mapped-module ()
  "The file of the quor-video-mpv module mapped into this Emacs, or nil."
  (let ((maps (quor-test-maps)))
    (and (string-match (concat "\\(/[^ \n]*/quor-video-mpv"
                               (regexp-quote module-file-suffix) "\\)$")
                       maps)
         (match-string 1 maps))))

(defun quor-module-compile-play (clip)
  "Open CLIP; print whether a frame arrives and which module is loaded."
  (let ((buffer (quor-video-mpv-open clip)))
    (message "frame: %s\nmodule: %s"
             (if (quor-test-wait (lambda () (quor-module-compile-frame-p buffer)))
                 "yes"
               "no")
             (quor-module-compile-mapped-module))))

(defun quor-module-compile-answering (answer function)
  "Call FUNCTION as though a person ANSWER-ed every question.
ANSWER `yes' or `no'; nil stands for batch Emacs, which asks nothing.
Print a line for every question asked."
  (cl-letf (((symbol-function 'y-or-n-p)
             (lambda (prompt)
               (message "question: %s" prompt)
               (eq answer 'yes))))
    (let ((noninteractive (not answer)))
      (funcall function))))

;;;; In the test Emacs

(defun quor-module-compile-copy ()
  "Copy the package's files into a new directory; return it."
  (let ((copy (file-name-as-directory (make-temp-file "quor-module-compile" t))))
    (quor-test-copy-source copy)
    (should (file-exists-p (expand-file-name "quor-video-mpv-module.el" copy)))
    (should-not (file-exists-p (expand-file-name "build" copy)))
    copy))

(defun quor-module-compile-child (copy form &optional environment)
  "Evaluate FORM in a batch Emacs that loads the package from COPY.
ENVIRONMENT adds VAR=VALUE strings to the child's.  Return
\(STATUS . OUTPUT), with the child's standard output and error."
  (let ((process-environment (append environment process-environment)))
    (with-temp-buffer
      (let ((status (call-process
                     (expand-file-name invocation-name invocation-directory) nil t nil
                     "-Q" "--batch" "-L" copy "-L" quor-module-compile-tests
                     "-l" "module-compile-test" "--eval" (format "%S" form))))
        (cons status (buffer-string))))))

(defun quor-module-compile-last-line (output)
  "The last line of OUTPUT that is not empty."
  (car (last (split-string output "\n" t))))

(defun quor-module-compile-tools (&rest programs)
  "A new directory that holds only PROGRAMS, found in variable `exec-path'."
  (let ((directory (make-temp-file "quor-tools" t)))
    (dolist (program programs)
      (make-symbolic-link (or (executable-find program) (ert-fail (list 'no program)))
                          (expand-file-name program directory)))
    directory))

(ert-deftest quor-module-compile-fresh-copy-plays ()
  "A copy without build/ compiles its module from Lisp, loads it and plays."
  (let ((copy (quor-module-compile-copy)))
    (unwind-protect
        (pcase-let ((`(,status . ,output)
                     (quor-module-compile-child
                      copy
                      `(progn
                         (setq quor-video-mpv-module-compile-automatically t
                               quor-video-mpv-options '(("ao" . "null")))
                         (quor-module-compile-play ,(quor-test-clip "long.mp4"))))))
          (ert-info (output :prefix "child: ")
            (should (eq status 0))
            ;; Batch Emacs shows the build as it goes.
            (should (string-match-p "Build files have been written to" output))
            (should (string-match-p "^frame: yes$" output))
            (should (string-match "^module: \\(.*\\)$" output))
            (should (equal (file-truename (match-string 1 output))
                           (file-truename
                            (expand-file-name (concat "build/quor-video-mpv" module-file-suffix)
                                              copy))))))
      (delete-directory copy t))))

(ert-deftest quor-module-compile-says-what-is-missing ()
  "When the module is missing and cannot be compiled, a sentence says why.
Batch Emacs prints that sentence alone, with no backtrace."
  (let* ((empty (make-temp-file "quor-empty-root" t))
         (headers-elsewhere (list (concat "-DCMAKE_FIND_ROOT_PATH=" empty)
                                  "-DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY"))
         (no-cmake (quor-module-compile-tools "c++"))
         (no-compiler (quor-module-compile-tools "cmake"))
         (not-built "The quor-video-mpv module is not built: run M-x quor-video-mpv-module-compile, or in .*: cmake -S \\. -B build && cmake --build build")
         (open `(lambda () (quor-video-mpv-open ,(quor-test-clip "long.mp4"))))
         (compile '(lambda () (call-interactively #'quor-video-mpv-module-compile))))
    (unwind-protect
        (dolist (case
                 `(("batch Emacs, which cannot ask" nil nil nil ,open ,not-built 0 nil)
                   ("answered no" no nil nil ,open ,not-built 1 nil)
                   ("no libmpv headers, answered yes" yes nil
                    (,@headers-elsewhere
                     ,(concat "-DEMACS_MODULE_INCLUDE_DIR=" (getenv "QUOR_TEST_EMACS_INCLUDE")))
                    ,open
                    ,(regexp-quote "Compiling the quor-video-mpv module needs libmpv's headers: install the Debian package libmpv-dev")
                    1 t)
                   ("no emacs-module.h" nil nil
                    (,@headers-elsewhere
                     ,(concat "-DMPV_INCLUDE_DIR=" (getenv "QUOR_TEST_MPV_INCLUDE")))
                    ,compile
                    ,(regexp-quote "Compiling the quor-video-mpv module needs Emacs's header emacs-module.h: install the Debian package emacs-common")
                    0 t)
                   ("no CMake" nil (,(concat "PATH=" no-cmake)) nil ,compile
                    ,(regexp-quote "Compiling the quor-video-mpv module needs CMake: install the Debian package cmake")
                    0 nil)
                   ("no C++ compiler" nil (,(concat "PATH=" no-compiler) "CXX") nil ,compile
                    ,(regexp-quote "Compiling the quor-video-mpv module needs a C++ compiler: install the Debian package g++")
                    0 nil)))
          (pcase-let ((`(,name ,answer ,environment ,arguments ,call ,expected ,questions ,built)
                       case)
                      (copy (quor-module-compile-copy)))
            (unwind-protect
                (pcase-let ((`(,status . ,output)
                             (quor-module-compile-child
                              copy
                              `(progn
                                 (setq quor-video-mpv-module-cmake-arguments ',arguments)
                                 (quor-module-compile-answering ',answer ,call))
                              environment)))
                  (ert-info (name)
                    (ert-info (output :prefix "child: ")
                      (should (eq status 255))
                      (should-not (string-match-p "Debugger entered" output))
                      (should (string-match-p (concat "\\`" expected "\\'")
                                              (quor-module-compile-last-line output)))
                      (should (= (cl-count-if (lambda (line) (string-prefix-p "question: " line))
                                              (split-string output "\n"))
                                 questions))
                      (should (eq (file-exists-p (expand-file-name "build" copy))
                                  built)))))
              (delete-directory copy t))))
      (dolist (directory (list empty no-cmake no-compiler))
        (delete-directory directory t)))))

;;;; Damaged modules

(defun quor-module-compile-loaded-size (bytes)
  "Where the last part of the ELF64 shared object BYTES that is loaded ends.
Debugging sections come after it and are never loaded."
  (cl-flet ((number (offset size)
              (let ((value 0))
                (dotimes (i size value)
                  (setq value (logior value (ash (aref bytes (+ offset i)) (* 8 i))))))))
    (let ((table (number #x20 8))
          (entry (number #x36 2))
          (end 0))
      (dotimes (i (number #x38 2) end)
        (let ((header (+ table (* i entry))))
          ;; PT_LOAD
          (when (= (number header 4) 1)
            (setq end (max end (+ (number (+ header 8) 8) (number (+ header #x20) 8))))))))))

(defun quor-module-compile-damage (file)
  "Write to FILE the module under test, cut in the middle of what is loaded.
An interrupted build leaves such a file; Emacs crashes loading it."
  (let ((bytes (with-temp-buffer
                 (set-buffer-multibyte nil)
                 (insert-file-contents-literally quor-test-module)
                 (buffer-string))))
    (make-directory (file-name-directory file) t)
    (quor-test-write-bytes (substring bytes 0 (/ (quor-module-compile-loaded-size bytes) 2)) file)
    file))

(defun quor-module-compile-stamped (file version)
  "Write to FILE the module under test, as though built from VERSION.
VERSION nil stands for a module from before 0.4.0, which carries no
version: its stamp's bytes are overwritten, the rest is left as it is."
  (let* ((bytes (with-temp-buffer
                  (set-buffer-multibyte nil)
                  (insert-file-contents-literally quor-test-module)
                  (buffer-string)))
         (stamp (concat quor-video-mpv-module--stamp quor-video-mpv-module--version))
         (new (if version
                  (concat quor-video-mpv-module--stamp version)
                (make-string (length stamp) ?x))))
    (should (string-search stamp bytes))
    (should (= (length new) (length stamp)))
    (make-directory (file-name-directory file) t)
    ;; Debugging information may hold the stamp again.
    (quor-test-write-bytes (string-replace stamp new bytes) file)
    file))

(defun quor-module-compile-interrupted-cmake ()
  "A directory with a `cmake' whose build leaves a damaged module, and c++."
  (let* ((tools (quor-module-compile-tools "c++"))
         (damaged (quor-module-compile-damage (expand-file-name "quor-video-mpv.so" tools))))
    (with-temp-file (expand-file-name "cmake" tools)
      (insert "#!/bin/sh\n"
              "if [ \"$1\" = --build ]; then\n"
              "  mkdir -p \"$2\" && cp " (shell-quote-argument damaged) " \"$2/quor-video-mpv.so\"\n"
              "fi\n"))
    (set-file-modes (expand-file-name "cmake" tools) #o755)
    tools))

(ert-deftest quor-module-compile-damaged-module-is-refused ()
  "A damaged module is never loaded: a sentence names it and what to do."
  (let* ((scratch (make-temp-file "quor-damaged" t))
         (named (quor-module-compile-damage (expand-file-name "mine/quor-video-mpv.so" scratch)))
         (cmake (quor-module-compile-interrupted-cmake))
         (open `(lambda () (quor-video-mpv-open ,(quor-test-clip "long.mp4"))))
         (compile '(lambda () (call-interactively #'quor-video-mpv-module-compile)))
         (compile-again "The quor-video-mpv module .*/build/quor-video-mpv\\.so is damaged or not built for this Emacs: compile it again with M-x quor-video-mpv-module-compile"))
    (unwind-protect
        (dolist (case
                 `(("named by quor-video-mpv-module-file" nil ,named nil nil ,open
                    ,(concat "The quor-video-mpv module " (regexp-quote (abbreviate-file-name named))
                             " is damaged or not built for this Emacs: set quor-video-mpv-module-file to a module that loads, or to nil to compile one with M-x quor-video-mpv-module-compile")
                    0)
                   ("left in build/, batch Emacs" nil nil t nil ,open ,compile-again 0)
                   ("left in build/, answered no" no nil t nil ,open ,compile-again 1)
                   ("left by an interrupted build" nil nil nil
                    (,(concat "PATH=" cmake ":" (getenv "PATH"))) ,compile ,compile-again 0)))
          (pcase-let ((`(,name ,answer ,module-file ,damaged-build ,environment ,call ,expected ,questions)
                       case)
                      (copy (quor-module-compile-copy)))
            (when damaged-build
              (quor-module-compile-damage
               (expand-file-name (concat "build/quor-video-mpv" module-file-suffix) copy)))
            (unwind-protect
                (pcase-let ((`(,status . ,output)
                             (quor-module-compile-child
                              copy
                              `(progn
                                 (setq quor-video-mpv-module-file ,module-file)
                                 (quor-module-compile-answering ',answer ,call))
                              environment)))
                  (ert-info (name)
                    (ert-info (output :prefix "child: ")
                      (should (eq status 255))
                      (should (string-match-p (concat "\\`" expected "\\'")
                                              (quor-module-compile-last-line output)))
                      (should (= (cl-count-if (lambda (line) (string-prefix-p "question: " line))
                                              (split-string output "\n"))
                                 questions)))))
              (delete-directory copy t))))
      (delete-directory scratch t)
      (delete-directory cmake t))))

(ert-deftest quor-module-compile-damaged-build-compiles-again ()
  "Answered yes, a damaged or out-of-date module in build/ is compiled again, and plays.
An out-of-date one is what upgrading the Lisp beside its build leaves."
  (dolist (case `(("damaged" quor-module-compile-damage
                   "is damaged or not built for this Emacs")
                  ("built for an older version"
                   ,(lambda (file) (quor-module-compile-stamped file "0.0.9"))
                   ,(concat "was built for quor-video-mpv 0\\.0\\.9, and the Lisp is "
                            (regexp-quote quor-video-mpv-module--version)))))
    (pcase-let* ((`(,name ,make ,what) case)
                 (copy (quor-module-compile-copy)))
      (funcall make (expand-file-name (concat "build/quor-video-mpv" module-file-suffix) copy))
      (unwind-protect
          (pcase-let ((`(,status . ,output)
                       (quor-module-compile-child
                        copy
                        `(progn
                           (setq quor-video-mpv-options '(("ao" . "null")))
                           ;; Batch Emacs shows frames only while it is
                           ;; batch Emacs: the question is asked apart.
                           (quor-module-compile-answering 'yes #'quor-video-mpv-module-load)
                           (quor-module-compile-play ,(quor-test-clip "long.mp4"))))))
            (ert-info (name)
              (ert-info (output :prefix "child: ")
                (should (eq status 0))
                (should (string-match-p (concat "^question: The quor-video-mpv module .* " what
                                                "\\.  Compile it again\\? $")
                                        output))
                (should (string-match-p "^frame: yes$" output)))))
        (delete-directory copy t)))))

;;;; Modules from another version, and where modules are found

(ert-deftest quor-module-compile-other-version-is-refused ()
  "A module built from another version is never loaded: a sentence says how to rebuild.
It is what an upgrade of the Lisp leaves: the last build in build/,
the one named, or an installed one."
  (let* ((scratch (make-temp-file "quor-other-version" t))
         (older "0.0.9")
         (open `(lambda () (quor-video-mpv-open ,(quor-test-clip "long.mp4"))))
         (built-for (format "built for quor-video-mpv %s, and the Lisp is %s"
                            older quor-video-mpv-module--version))
         (again (concat "The quor-video-mpv module .*/build/quor-video-mpv\\.so was built for a quor-video-mpv before 0\\.4\\.0, and the Lisp is "
                        (regexp-quote quor-video-mpv-module--version)
                        ": compile it again with M-x quor-video-mpv-module-compile")))
    (should-not (equal older quor-video-mpv-module--version))
    (unwind-protect
        (dolist (case
                 `(("left in build/ before 0.4.0, batch Emacs" nil build nil ,again 0)
                   ("left in build/ before 0.4.0, answered no" no build nil ,again 1)
                   ("named by quor-video-mpv-module-file" nil named ,older
                    ,(concat "The quor-video-mpv module .*/named/quor-video-mpv\\.so was "
                             (regexp-quote built-for)
                             ": set quor-video-mpv-module-file to a module of quor-video-mpv "
                             (regexp-quote quor-video-mpv-module--version)
                             ", or to nil to compile one with M-x quor-video-mpv-module-compile")
                    0)
                   ("installed, answered no" no installed ,older
                    ,(concat "The quor-video-mpv module .*/installed/quor-video-mpv\\.so was "
                             (regexp-quote built-for)
                             ": install the module of quor-video-mpv "
                             (regexp-quote quor-video-mpv-module--version)
                             ", or compile one with M-x quor-video-mpv-module-compile")
                    1)))
          (pcase-let* ((`(,name ,answer ,where ,version ,expected ,questions) case)
                       (copy (quor-module-compile-copy))
                       (module (if (eq where 'build)
                                   (concat copy "build/quor-video-mpv" module-file-suffix)
                                 (expand-file-name (format "%s/quor-video-mpv.so" where) scratch))))
            (quor-module-compile-stamped module version)
            (unwind-protect
                (pcase-let ((`(,status . ,output)
                             (quor-module-compile-child
                              copy
                              `(progn
                                 (setq quor-video-mpv-module-file ,(and (eq where 'named) module)
                                       quor-video-mpv-module-installed-file
                                       ,(and (eq where 'installed) module))
                                 (quor-module-compile-answering ',answer ,open)))))
                  (ert-info (name)
                    (ert-info (output :prefix "child: ")
                      (should (eq status 255))
                      (should (string-match-p (concat "\\`" expected "\\'")
                                              (quor-module-compile-last-line output)))
                      (should (= (cl-count-if (lambda (line) (string-prefix-p "question: " line))
                                              (split-string output "\n"))
                                 questions))
                      (should-not (file-exists-p (concat copy "build/CMakeCache.txt"))))))
              (delete-directory copy t)
              (when (file-exists-p module) (delete-file module)))))
      (delete-directory scratch t))))

(ert-deftest quor-module-compile-finds-in-order ()
  "The module named, else the user's build, else the one installed.
The installed one is what a package of the system sets; then nothing
is compiled and nothing is asked."
  (let ((scratch (make-temp-file "quor-find-order" t)))
    (unwind-protect
        (dolist (case '(("installed alone" (installed) installed)
                        ("the build before the installed one" (build installed) build)
                        ("the one named before all" (named build installed) named)))
          (pcase-let* ((`(,name ,present ,expected) case)
                       (copy (quor-module-compile-copy))
                       (places `((installed . ,(expand-file-name "installed/quor-video-mpv.so" scratch))
                                 (build . ,(concat copy "build/quor-video-mpv" module-file-suffix))
                                 (named . ,(expand-file-name "named/quor-video-mpv.so" scratch)))))
            (dolist (where present)
              (quor-module-compile-stamped (alist-get where places) quor-video-mpv-module--version))
            (unwind-protect
                (pcase-let ((`(,status . ,output)
                             (quor-module-compile-child
                              copy
                              `(progn
                                 (setq quor-video-mpv-options '(("ao" . "null"))
                                       quor-video-mpv-module-file
                                       ,(and (memq 'named present) (alist-get 'named places))
                                       quor-video-mpv-module-installed-file
                                       ,(alist-get 'installed places))
                                 (quor-module-compile-play ,(quor-test-clip "long.mp4"))))))
                  (ert-info (name)
                    (ert-info (output :prefix "child: ")
                      (should (eq status 0))
                      (should (string-match-p "^frame: yes$" output))
                      (should (string-match "^module: \\(.*\\)$" output))
                      (should (equal (file-truename (match-string 1 output))
                                     (file-truename (alist-get expected places))))
                      (should-not (string-match-p "^question: " output))
                      (should-not (file-exists-p (concat copy "build/CMakeCache.txt"))))))
              (delete-directory copy t)
              (dolist (where present)
                (let ((file (alist-get where places)))
                  (when (file-exists-p file) (delete-file file)))))))
      (delete-directory scratch t))))

(provide 'module-compile-test)
;;; module-compile-test.el ends here
