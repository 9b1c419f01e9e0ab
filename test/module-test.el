;;; module-test.el --- Loading the module, its functions and strings  -*- lexical-binding: t; -*-

;;; Commentary:

;; Real Emacs, real libmpv found under its default names.

;;; Code:

(require 'quor-test)

(defun quor-test--native-symbols ()
  "Every function symbol whose name starts with quor-video-mpv."
  (let (found)
    (mapatoms (lambda (s)
                (when (and (fboundp s)
                           (string-prefix-p "quor-video-mpv" (symbol-name s)))
                  (push s found))))
    found))

;; Loading happens here, outside any test, so that the state before and
;; after can be compared.
(defconst quor-test--before-symbols (quor-test--native-symbols))
(defconst quor-test--before-features (copy-sequence features))
(quor-test-load-module)
(defconst quor-test--after-features (copy-sequence features))
(defconst quor-test--libmpv-after-load (quor-test-libmpv-mapped-p))

(ert-deftest quor-module-defines-exactly-the-native-functions ()
  (should (null quor-test--before-symbols))
  (should (equal (sort (mapcar #'symbol-name (quor-test--native-symbols)) #'string<)
                 (sort (mapcar (lambda (f) (symbol-name (car f))) quor-test-functions)
                       #'string<)))
  (dolist (f quor-test-functions)
    (ert-info ((symbol-name (car f)))
      (should (equal (func-arity (car f)) (cdr f)))
      (should (equal (documentation (car f)) "")))))

(ert-deftest quor-module-provides-no-feature-and-loads-no-library ()
  (should (equal quor-test--after-features quor-test--before-features))
  (should-not quor-test--libmpv-after-load))

(ert-deftest quor-module-arity-is-checked-by-emacs ()
  (dolist (call '((quor-video-mpv--native-version 1)
                  (quor-video-mpv--native-render-raw nil 1 1)
                  (quor-video-mpv--native-create nil nil)
                  (quor-video-mpv--native-destroy)))
    (ert-info ((format "%S" call))
      (should (eq (car (should-error (apply (car call) (cdr call))))
                  'wrong-number-of-arguments))))
  ;; Nothing above reached module code that loads the library.
  (should-not (quor-test-libmpv-mapped-p)))

(ert-deftest quor-module-real-library-is-found ()
  (should (eq (quor-video-mpv--native-available-p) t))
  (should (quor-test-real-version-p (quor-video-mpv--native-version)))
  (should (quor-test-libmpv-mapped-p)))

(ert-deftest quor-module-non-string-path-is-a-type-error ()
  (dolist (arg '(42 sym (1 2) [1]))
    (ert-info ((format "%S" arg))
      (should (equal (should-error (quor-video-mpv--native-available-p arg)
                                   :type 'wrong-type-argument)
                     (list 'wrong-type-argument 'stringp arg))))))

(ert-deftest quor-module-strings-cross-as-utf-8 ()
  ;; A string goes to libmpv through one copy and comes back through another.
  (quor-test-with-player (player '(("ao" . "null")))
    (dolist (text '("plain" "" "h\u00e9llo \u2713 \u65e5\u672c\u8a9e" "\U0001F3AC clip"))
      (ert-info ((format "%S" text))
        (should (eq (quor-video-mpv--native-set-property player "title" text) t))
        (let ((back (quor-video-mpv--native-get-property player "title" 'string)))
          (should (equal back text))
          (should (equal (encode-coding-string back 'utf-8)
                         (encode-coding-string text 'utf-8))))))
    (should (equal (quor-video-mpv--native-get-property player "title")
                   "\U0001F3AC clip"))))

;;; module-test.el ends here
