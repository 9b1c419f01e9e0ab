#!/bin/sh
# Holds the Lisp package to Emacs's own standards: byte-compiles with
# warnings as errors, runs checkdoc, check-declare and package-lint, and
# fails on any complaint.
# Usage: lint-el.sh EMACS SOURCE-DIR
set -eu
emacs=$1 src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$src"/quor-video-mpv*.el "$src/scripts/play-batch.el" "$work/"

# Where it cannot run, it says why and exits with 77, which CTest counts as
# skipped.
lint=$(ls -d /usr/share/emacs/site-lisp/elpa/package-lint-[0-9]* 2>/dev/null | tail -n 1)
if [ -z "$lint" ]; then
  echo "SKIP: package-lint is not installed (Debian package elpa-package-lint)"
  exit 77
fi
# The package draws images: compiled where Emacs has none, every image
# function would look undefined.
if [ "$("$emacs" -Q --batch --eval "(princ (image-type-available-p 'pbm))")" != t ]; then
  echo "SKIP: this Emacs has no image support (built without a window system)"
  exit 77
fi

cat > "$work/lint.el" <<'EOF'
;;; lint.el --- lints the package  -*- lexical-binding: t; -*-
(require 'package-lint)
(require 'check-declare)
(setq byte-compile-error-on-warn t)
(let* ((failed nil)
       (package (expand-file-name "quor-video-mpv.el"))
       (files (directory-files default-directory t "\\`quor-video-mpv.*\\.el\\'")))
  (dolist (file (append files (list (expand-file-name "play-batch.el"))))
    (unless (byte-compile-file file)
      (message "FAIL: %s does not byte-compile cleanly" (file-name-nondirectory file))
      (setq failed t)))
  (mapc #'checkdoc-file files)
  (when (get-buffer "*Warnings*")
    (message "FAIL: checkdoc:\n%s" (with-current-buffer "*Warnings*" (buffer-string)))
    (setq failed t))
  ;; Each declared function is where its declaration says, with that
  ;; arglist; only the module's own, which no Lisp file defines, cannot be.
  (pcase-dolist (`(,defined-in . ,problems)
                 (let ((inhibit-message t))
                   (apply #'check-declare-files files)))
    (unless (string-prefix-p "ext:" defined-in)
      (pcase-dolist (`(,file ,function ,problem) problems)
        (message "FAIL: check-declare: %s says %s is in %s: %s"
                 (file-name-nondirectory file) function defined-in problem)
        (setq failed t))))
  (dolist (file files)
    (with-current-buffer (find-file-noselect file)
      (let ((package-lint-main-file package))
        (dolist (problem (package-lint-buffer))
          (pcase problem
            ;; The project has no public home for a URL header yet.
            (`(,_ ,_ error "Package should have a Homepage or URL header.") nil)
            ;; Debian's package-lint predates Emacs 28's release.
            (`(,_ ,_ warning "This makes the package uninstallable in all released Emacs versions.")
             nil)
            ;; Org links work as soon as Org loads, before the player
            ;; does: the autoloaded form that waits for Org is the way.
            (`(,_ ,_ warning ,(pred (string-prefix-p "`with-eval-after-load' is for use in configurations")))
             nil)
            (`(,line ,column ,type ,message)
             (message "FAIL: package-lint: %s:%d:%d: %s: %s"
                      (file-name-nondirectory file) line column type message)
             (setq failed t)))))))
  (message "%s" (if failed "lint-el: failed" "lint-el: ok"))
  (kill-emacs (if failed 1 0)))
EOF

cd "$work"
"$emacs" -Q --batch -L "$work" -L "$lint" -l "$work/lint.el"
