;;; loader-env-test.el --- Library search through the environment  -*- lexical-binding: t; -*-

;;; Commentary:

;; QUOR_VIDEO_MPV_LIBRARY names the fake library.

;;; Code:

(require 'quor-test)
(quor-test-load-module)

(ert-deftest quor-loader-missing-path-falls-through-to-the-environment ()
  (should (equal (getenv "QUOR_VIDEO_MPV_LIBRARY") quor-test-fake))
  (should (eq (quor-video-mpv--native-available-p "/nonexistent/libmpv.so.2") t))
  (should (quor-test-mapped-p quor-test-fake))
  (should-not (quor-test-libmpv-mapped-p))
  (should (equal (quor-video-mpv--native-version) quor-test-fake-version))
  ;; The real library under its default name is never opened now.
  (should (eq (quor-video-mpv--native-available-p "libmpv.so.2") t))
  (should-not (quor-test-libmpv-mapped-p))
  (should (equal (quor-video-mpv--native-version) quor-test-fake-version)))

;;; loader-env-test.el ends here
