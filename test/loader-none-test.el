;;; loader-none-test.el --- No media library to be found  -*- lexical-binding: t; -*-

;;; Commentary:

;; This module's default library names exist nowhere, and
;; QUOR_VIDEO_MPV_LIBRARY is unset, so only a path given from Lisp loads.

;;; Code:

(require 'quor-test)
(quor-test-load-module)

(ert-deftest quor-loader-no-library-answers-nil ()
  (should-not (getenv "QUOR_VIDEO_MPV_LIBRARY"))
  (should-not (quor-video-mpv--native-available-p))
  (should-not (quor-video-mpv--native-available-p "/nonexistent/libmpv.so.2"))
  (should-not (quor-video-mpv--native-version))
  (should-not (quor-video-mpv--native-create))
  (should-not (quor-video-mpv--native-create '(("ao" . "null"))))
  (should-not (quor-test-libmpv-mapped-p)))

(ert-deftest quor-loader-incomplete-library-is-released ()
  (should-not (quor-video-mpv--native-available-p quor-test-fake-norenderfree))
  (should-not (quor-test-mapped-p quor-test-fake-norenderfree))
  (should-not (quor-video-mpv--native-version)))

(ert-deftest quor-loader-path-from-lisp-loads-for-good ()
  (should (eq (quor-video-mpv--native-available-p quor-test-fake) t))
  (should (equal (quor-video-mpv--native-version) quor-test-fake-version))
  (should (eq (quor-video-mpv--native-available-p) t))
  ;; A UTF-8 path that exists nowhere changes nothing now.
  (should (eq (quor-video-mpv--native-available-p "/n\u00e9ant/libmpv.so") t)))

;;; loader-none-test.el ends here
