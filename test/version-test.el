;;; version-test.el --- Every place that names the version names the same  -*- lexical-binding: t; -*-

;;; Commentary:

;; The package's Version header, M-x quor-video-mpv-version, the
;; version the Lisp asks of the module and the one the module under
;; test was built from, the top section of NEWS and the top entry of
;; the Debian changelog.  While a version is being made, NEWS calls it
;; "(unreleased)" and the Debian changelog's distribution is
;; UNRELEASED; a release drops both.

;;; Code:

(require 'quor-test)
(require 'quor-video-mpv)
(require 'lisp-mnt)

(defun quor-version-first-match (file regexp)
  "The groups of the first match of REGEXP in FILE, in the package."
  (with-temp-buffer
    (insert-file-contents (expand-file-name file (quor-test-source)))
    (should (re-search-forward regexp nil t))
    (list (match-string 1) (match-string 2))))

(ert-deftest quor-version-every-place-agrees ()
  (let* ((header (with-temp-buffer
                   (insert-file-contents (expand-file-name "quor-video-mpv.el" (quor-test-source)))
                   (lm-header "Version")))
         (shown (let ((inhibit-message t)) (quor-video-mpv-version)))
         (news (quor-version-first-match
                "NEWS" "^\\* \\([^ \n]+\\)\\(?: (\\(unreleased\\))\\)?$"))
         (debian (quor-version-first-match
                  "debian/changelog" "\\`quor-video-mpv (\\([^)]+\\)) \\([^;]+\\);")))
    (should (string-match-p "\\`[0-9]+\\.[0-9]+\\.[0-9]+\\'" header))
    (dolist (place `(("M-x quor-video-mpv-version"
                      ,(and (string-match "\\`quor-video-mpv \\([^ ,]+\\)," shown)
                            (match-string 1 shown)))
                     ("the version the Lisp asks of the module" ,quor-video-mpv-module--version)
                     ("the module under test"
                      ,(quor-video-mpv-module--version-of quor-test-module))
                     ("NEWS" ,(car news))
                     ("the Debian changelog" ,(car debian))))
      (ert-info ((car place))
        (should (equal (cadr place) header))))
    (ert-info ((format "NEWS says %S, the Debian changelog %S" (cadr news) (cadr debian)))
      (should (eq (equal (cadr news) "unreleased")
                  (equal (cadr debian) "UNRELEASED"))))))

(provide 'version-test)
;;; version-test.el ends here
