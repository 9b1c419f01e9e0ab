;;; quor-video-mpv-module.el --- Find, compile and load the quor-video-mpv module  -*- lexical-binding: t; -*-

;; This file is not part of GNU Emacs.

;;; Commentary:

;; The player's frames come from a dynamic module, quor-video-mpv.so,
;; built with CMake from the C++ sources that come with this file.
;; `quor-video-mpv-module-load' loads it, and when it is missing offers
;; to compile it first.  `quor-video-mpv-module-compile' builds it in a
;; compilation buffer, in the build/ directory next to this file, and
;; loads it once the build succeeds.
;;
;; The module is looked for where the user named it, else in the user's
;; build, else where a package of the system installed it.  Never in
;; this file's own directory: `require' would load a module there in
;; place of the Lisp of the same name.  One is loaded only when it fits: a
;; damaged module, as an interrupted build can leave, crashes the Emacs
;; that loads it, so a batch Emacs of its own loads it first; and one
;; built from another version of the package, as an upgrade of the Lisp
;; leaves behind, must be compiled again.  The module carries that
;; version as text in its file, where it is read without loading it.
;;
;; Compiling needs a C++ compiler, CMake, Emacs's header emacs-module.h
;; and libmpv's headers; on Debian, the packages g++, cmake,
;; emacs-common and libmpv-dev.  When one is missing, the error names
;; the package that brings it.

;;; Code:

(require 'ansi-color)
(require 'compile)
(require 'seq)

(defcustom quor-video-mpv-module-file nil
  "The compiled module to load, or nil to look for it.
When nil, look in the build/ subdirectory of this file's directory,
then at `quor-video-mpv-module-installed-file'."
  :type '(choice (const :tag "Look for it" nil) file)
  :group 'quor-video-mpv)

(defcustom quor-video-mpv-module-compile-automatically nil
  "Non-nil means compile the missing module without asking.
When nil, a command that needs the module asks first; batch Emacs,
where nobody can answer, says that the module is missing instead."
  :type 'boolean
  :group 'quor-video-mpv)

(defcustom quor-video-mpv-module-cmake-arguments nil
  "Extra arguments for CMake when it configures the module's build.
For example, (\"-DMPV_INCLUDE_DIR=/opt/mpv/include\") says where
libmpv's headers are."
  :type '(repeat string)
  :group 'quor-video-mpv)

(defvar quor-video-mpv-module-installed-file nil
  "The module a package of the system installed, or nil.
Such a package sets it, for instance in its autoloads; a module the
user compiled comes first.")

(defmacro quor-video-mpv--declare-native ()
  "Declare the module's functions to the byte compiler, as its table lists them.
The module defines them once loaded; a file that calls them says
so at its top with this form."
  '(progn
     (declare-function quor-video-mpv--native-available-p "ext:quor-video-mpv" (&optional library))
     (declare-function quor-video-mpv--native-version "ext:quor-video-mpv" ())
     (declare-function quor-video-mpv--native-create "ext:quor-video-mpv" (&optional options))
     (declare-function quor-video-mpv--native-destroy "ext:quor-video-mpv" (player))
     (declare-function quor-video-mpv--native-command "ext:quor-video-mpv" (player args))
     (declare-function quor-video-mpv--native-set-property "ext:quor-video-mpv" (player name value))
     (declare-function quor-video-mpv--native-get-property "ext:quor-video-mpv"
                       (player name &optional type))
     (declare-function quor-video-mpv--native-poll-events "ext:quor-video-mpv" (player))
     (declare-function quor-video-mpv--native-frame-ready-p "ext:quor-video-mpv" (player))
     (declare-function quor-video-mpv--native-render-ppm "ext:quor-video-mpv" (player width height))
     (declare-function quor-video-mpv--native-render-tiff "ext:quor-video-mpv" (player width height))
     (declare-function quor-video-mpv--native-render-raw "ext:quor-video-mpv"
                       (player width height mode))
     (declare-function quor-video-mpv--native-render-canvas "ext:quor-video-mpv" (a b c d))))

(defconst quor-video-mpv-module--directory
  (file-name-directory (or load-file-name buffer-file-name default-directory))
  "Where the package and the module's sources live.")

(defconst quor-video-mpv-module--version "0.4.0"
  "The version of the package: a module must have been built from it.")

(defconst quor-video-mpv-module--stamp "quor-video-mpv-module-version="
  "What precedes the version a module was built from, in its file.")

(defconst quor-video-mpv-module--buffer-name "*quor-video-mpv-module-compile*"
  "The name of the buffer that shows the build.")

(defconst quor-video-mpv-module--diagnoses
  '(("No CMAKE_CXX_COMPILER could be found"
     . "a C++ compiler: install the Debian package g++")
    ("\\(?:following files:[ \t\n]*\\|fatal error: '?\\)emacs-module\\.h"
     . "Emacs's header emacs-module.h: install the Debian package emacs-common")
    ("\\(?:following files:[ \t\n]*\\|fatal error: '?\\)mpv/"
     . "libmpv's headers: install the Debian package libmpv-dev")
    ("unable to find a build program"
     . "make: install the Debian package make"))
  "Signs of a missing tool or header in the build's output, with what is missing.")

(defvar-local quor-video-mpv-module--outcome nil
  "In the build's buffer: nil while it runs, then `succeeded' or `failed'.")

;;;; Finding and loading

(defun quor-video-mpv-module--user-error (format &rest args)
  "Signal a `user-error' whose message is FORMAT filled in with ARGS.
Batch Emacs prints just the message: a missing tool is no bug, and
the backtrace it would print cuts the message short."
  (let ((backtrace-on-error-noninteractive nil))
    (apply #'user-error format args)))

(defun quor-video-mpv-module--build-directory ()
  "The directory the module is compiled in."
  (expand-file-name "build" quor-video-mpv-module--directory))

(defun quor-video-mpv-module--find ()
  "The module file to load, or nil when there is none.
The one the user named, else the user's build, else the one installed."
  (seq-find #'file-exists-p
            (if quor-video-mpv-module-file
                (list quor-video-mpv-module-file)
              (delq nil (list (quor-video-mpv-module--built-file)
                              quor-video-mpv-module-installed-file)))))

(defun quor-video-mpv-module--loaded-p ()
  "Non-nil when a quor-video-mpv module is loaded in this Emacs."
  (fboundp 'quor-video-mpv--native-create))

(defun quor-video-mpv-module--check-support ()
  "Signal a `user-error' unless this Emacs can load modules."
  (unless (and (fboundp 'module-load) module-file-suffix)
    (quor-video-mpv-module--user-error
     "This Emacs was built without dynamic module support")))

(defun quor-video-mpv-module--built-file ()
  "The file that compiling the module writes."
  (expand-file-name (concat "quor-video-mpv" module-file-suffix)
                    (quor-video-mpv-module--build-directory)))

(defun quor-video-mpv-module--loads-p (file)
  "Non-nil when a new batch Emacs can load the module FILE."
  ;; A damaged module, as an interrupted build leaves one, crashes the
  ;; Emacs that loads it inside the system's loader, where no Lisp
  ;; error can catch it: only an Emacs of its own can afford to try.
  (let* ((file (expand-file-name file))
         (default-directory (file-name-directory file)))
    (eq 0 (call-process
           (expand-file-name invocation-name invocation-directory) nil nil nil
           "-Q" "--batch" "--eval"
           (format "%S" `(progn (module-load ,file)
                                (kill-emacs (if (fboundp 'quor-video-mpv--native-version)
                                                0
                                              1))))))))

(defun quor-video-mpv-module--version-of (file)
  "The version of the package the module FILE was built from, or nil.
Modules built before 0.4.0 do not say."
  (with-temp-buffer
    (set-buffer-multibyte nil)
    (insert-file-contents-literally file)
    (and (search-forward quor-video-mpv-module--stamp nil t)
         (looking-at "\\([-+.~[:alnum:]]+\\)\0")
         (match-string 1))))

(defun quor-video-mpv-module--fault (file)
  "Why the module FILE must not be loaded: nil, `damaged' or `version'."
  (cond ((not (quor-video-mpv-module--loads-p file)) 'damaged)
        ((not (equal (quor-video-mpv-module--version-of file)
                     quor-video-mpv-module--version))
         'version)))

(defun quor-video-mpv-module--place (file)
  "Where the module FILE was found: `named', `build' or `installed'."
  (cond (quor-video-mpv-module-file 'named)
        ((file-equal-p file (quor-video-mpv-module--built-file)) 'build)
        (t 'installed)))

(defun quor-video-mpv-module--what (file fault)
  "A sentence, without its end, saying that the module FILE has FAULT."
  (format "The quor-video-mpv module %s %s"
          (abbreviate-file-name file)
          (if (eq fault 'damaged)
              "is damaged or not built for this Emacs"
            (format "was built for %s, and the Lisp is %s"
                    (let ((version (quor-video-mpv-module--version-of file)))
                      (if version
                          (concat "quor-video-mpv " version)
                        "a quor-video-mpv before 0.4.0"))
                    quor-video-mpv-module--version))))

(defun quor-video-mpv-module--refusal (file fault)
  "A sentence saying that the module FILE has FAULT, and what to do."
  (format "%s: %s"
          (quor-video-mpv-module--what file fault)
          (pcase (quor-video-mpv-module--place file)
            ('build "compile it again with M-x quor-video-mpv-module-compile")
            ('named
             (format "set quor-video-mpv-module-file to %s, or to nil to compile one with M-x quor-video-mpv-module-compile"
                     (if (eq fault 'damaged)
                         "a module that loads"
                       (concat "a module of quor-video-mpv " quor-video-mpv-module--version))))
            ;; A compiled module is found before it.
            ('installed
             (format "install the module of quor-video-mpv %s, or compile one with M-x quor-video-mpv-module-compile"
                     quor-video-mpv-module--version)))))

(defun quor-video-mpv-module--compiling-replaces-p (file)
  "Non-nil when compiling the module would put one in place of FILE.
The build's module is found before an installed one; a system's
package of the Lisp may come without the sources."
  (and (not (eq (quor-video-mpv-module--place file) 'named))
       (file-exists-p (expand-file-name "CMakeLists.txt" quor-video-mpv-module--directory))))

(defun quor-video-mpv-module--compile-p (question)
  "Non-nil when the module is to be compiled now, asking QUESTION if need be."
  (cond
   ;; Compiling would not make the file the user named.
   (quor-video-mpv-module-file nil)
   (quor-video-mpv-module-compile-automatically t)
   (noninteractive nil)
   (t (y-or-n-p question))))

(defun quor-video-mpv-module-load ()
  "Load the quor-video-mpv module unless it is loaded.
When it is missing, compile it first: without asking if
`quor-video-mpv-module-compile-automatically' is non-nil, else
after asking, except in batch Emacs.  A module that does not load
in a new batch Emacs, such as one an interrupted build left, or
one built from another version of the package, is never loaded
here; when compiling would replace it, it is compiled in the same
way.  Signal a `user-error' that says what is missing, damaged or
out of date when the module cannot be had."
  (quor-video-mpv-module--check-support)
  (unless (quor-video-mpv-module--loaded-p)
    (let* ((file (quor-video-mpv-module--find))
           (fault (and file (quor-video-mpv-module--fault file))))
      (cond
       ((not file)
        (if (quor-video-mpv-module--compile-p
             "The quor-video-mpv module is not built yet.  Compile it now? ")
            (quor-video-mpv-module-compile)
          (quor-video-mpv-module--user-error
           "The quor-video-mpv module is not built: run M-x quor-video-mpv-module-compile, or in %s run: cmake -S . -B build && cmake --build build"
           (abbreviate-file-name quor-video-mpv-module--directory))))
       ((not fault) (module-load file))
       ((and (quor-video-mpv-module--compiling-replaces-p file)
             (quor-video-mpv-module--compile-p
              (format "%s.  Compile %s? " (quor-video-mpv-module--what file fault)
                      (if (eq (quor-video-mpv-module--place file) 'build)
                          "it again"
                        "one now"))))
        (quor-video-mpv-module-compile))
       (t (quor-video-mpv-module--user-error
           "%s" (quor-video-mpv-module--refusal file fault)))))))

;;;; Compiling

(defun quor-video-mpv-module--compiler ()
  "The C++ compiler CMake would use, or nil when there is none."
  (let ((cxx (getenv "CXX")))
    (if (and cxx (not (equal cxx "")))
        (executable-find (car (split-string-and-unquote cxx)))
      (seq-some #'executable-find '("c++" "g++" "clang++")))))

(defun quor-video-mpv-module--check-tools ()
  "Signal a `user-error' that names the package of a missing build tool."
  (unless (executable-find "cmake")
    (quor-video-mpv-module--user-error
     "Compiling the quor-video-mpv module needs CMake: install the Debian package cmake"))
  (unless (quor-video-mpv-module--compiler)
    (quor-video-mpv-module--user-error
     "Compiling the quor-video-mpv module needs a C++ compiler: install the Debian package g++")))

(defun quor-video-mpv-module--check-sources ()
  "Signal a `user-error' unless the module's sources are here."
  (unless (file-exists-p (expand-file-name "CMakeLists.txt" quor-video-mpv-module--directory))
    (quor-video-mpv-module--user-error
     "Cannot compile the quor-video-mpv module: its sources (CMakeLists.txt) are not in %s"
     (abbreviate-file-name quor-video-mpv-module--directory))))

(defun quor-video-mpv-module--quote (argument)
  "ARGUMENT for the shell, quoted only when it needs to be, for legibility."
  (if (string-match-p "\\`[-[:alnum:]_=/.:,+@]+\\'" argument)
      argument
    (shell-quote-argument argument)))

(defun quor-video-mpv-module--command ()
  "The shell command that configures the module's build and builds it."
  (let ((cmake (executable-find "cmake")))
    (concat
     (mapconcat #'quor-video-mpv-module--quote
                (append (list cmake "-S" "." "-B" "build"
                              "-DCMAKE_BUILD_TYPE=Release" "-DQUOR_BUILD_TESTS=OFF")
                        quor-video-mpv-module-cmake-arguments)
                " ")
     " && "
     (mapconcat #'quor-video-mpv-module--quote
                (list cmake "--build" "build" "--target" "quor-video-mpv"
                      "--parallel" (number-to-string (num-processors)))
                " "))))

(defun quor-video-mpv-module--note-outcome (_buffer how)
  "Record in the build's buffer whether it succeeded, from HOW it finished."
  (setq quor-video-mpv-module--outcome
        (if (string-prefix-p "finished" how) 'succeeded 'failed)))

(defun quor-video-mpv-module--print ()
  "Print the build's latest output, for batch Emacs has no buffer to show."
  ;; To standard error, where messages go: standard output is buffered,
  ;; and the build's output would come after the error that ends it.
  (princ (buffer-substring-no-properties compilation-filter-start (point))
         #'external-debugging-output))

(defun quor-video-mpv-module--start (command)
  "Start COMMAND, the build, in a compilation buffer; return the buffer."
  (when noninteractive
    (message "Compiling the quor-video-mpv module: %s" command))
  (let* ((default-directory quor-video-mpv-module--directory)
         ;; Follow the output, to show the build's progress.
         (compilation-scroll-output (or compilation-scroll-output t))
         (buffer (compilation-start command nil
                                    (lambda (_mode) quor-video-mpv-module--buffer-name))))
    (with-current-buffer buffer
      (add-hook 'compilation-finish-functions #'quor-video-mpv-module--note-outcome nil t)
      (when noninteractive
        (add-hook 'compilation-filter-hook #'quor-video-mpv-module--print 90 t))
      ;; CMake colours its output when Emacs runs in a terminal.
      (add-hook 'compilation-filter-hook #'ansi-color-compilation-filter nil t))
    buffer))

(defun quor-video-mpv-module--outcome (buffer)
  "Return how the build in BUFFER ended: `succeeded', `failed' or nil (running).
A killed BUFFER counts as a failed build."
  (if (buffer-live-p buffer)
      (buffer-local-value 'quor-video-mpv-module--outcome buffer)
    'failed))

(defun quor-video-mpv-module--wait (buffer)
  "Wait until the build in BUFFER has ended, keeping its progress on screen."
  (while (not (quor-video-mpv-module--outcome buffer))
    (accept-process-output nil 0.1)
    (redisplay)))

(defun quor-video-mpv-module--diagnose (buffer)
  "Return a sentence on why the build in BUFFER failed."
  (let ((output (if (buffer-live-p buffer)
                    (with-current-buffer buffer (buffer-string))
                  "")))
    (or (seq-some (lambda (diagnosis)
                    (and (string-match-p (car diagnosis) output)
                         (concat "Compiling the quor-video-mpv module needs "
                                 (cdr diagnosis))))
                  quor-video-mpv-module--diagnoses)
        (format "The quor-video-mpv module did not compile: see the buffer %s"
                quor-video-mpv-module--buffer-name))))

(defun quor-video-mpv-module--load-built (buffer)
  "Load the module that the ended build in BUFFER made.
Signal a `user-error' that says why when the build failed."
  (unless (eq (quor-video-mpv-module--outcome buffer) 'succeeded)
    (quor-video-mpv-module--user-error "%s" (quor-video-mpv-module--diagnose buffer)))
  (let* ((file (quor-video-mpv-module--built-file))
         (fault (quor-video-mpv-module--fault file)))
    (when fault
      (quor-video-mpv-module--user-error "%s" (quor-video-mpv-module--refusal file fault)))
    (if (quor-video-mpv-module--loaded-p)
        ;; Emacs cannot unload a module, nor load a second copy safely.
        (message "Compiled %s; restart Emacs to use it" (abbreviate-file-name file))
      (module-load file)
      (message "Compiled and loaded %s" (abbreviate-file-name file)))))

(defun quor-video-mpv-module--load-when-done (buffer _how)
  "Load the module the ended build in BUFFER made, or say why there is none."
  (condition-case err
      (quor-video-mpv-module--load-built buffer)
    (user-error (message "%s" (error-message-string err)))))

;;;###autoload
(defun quor-video-mpv-module-compile (&optional background)
  "Compile the quor-video-mpv module in a compilation buffer, then load it.
CMake builds it for release, without the tests, in the build/
directory next to this file; `quor-video-mpv-module-cmake-arguments'
adds to CMake's arguments.  Return once the module is loaded, or,
with BACKGROUND non-nil (interactively, outside batch Emacs), at once,
loading the module when the build succeeds.  Batch Emacs prints the
build's output.  Signal a `user-error' that names the Debian package
to install when a tool or header is missing."
  (interactive (list (not noninteractive)))
  (quor-video-mpv-module--check-support)
  (quor-video-mpv-module--check-sources)
  (quor-video-mpv-module--check-tools)
  (let ((buffer (quor-video-mpv-module--start (quor-video-mpv-module--command))))
    (if background
        (with-current-buffer buffer
          (add-hook 'compilation-finish-functions
                    #'quor-video-mpv-module--load-when-done 90 t))
      (quor-video-mpv-module--wait buffer)
      (quor-video-mpv-module--load-built buffer))))

(provide 'quor-video-mpv-module)
;;; quor-video-mpv-module.el ends here
