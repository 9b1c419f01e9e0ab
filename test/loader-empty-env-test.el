;;; loader-empty-env-test.el --- An empty library variable is ignored  -*- lexical-binding: t; -*-

;;; Code:

(require 'quor-test)
(quor-test-load-module)

(ert-deftest quor-loader-empty-environment-variable-is-ignored ()
  (should (equal (getenv "QUOR_VIDEO_MPV_LIBRARY") ""))
  (should (quor-test-real-version-p (quor-video-mpv--native-version))))

;;; loader-empty-env-test.el ends here
