;;; loader-real-test.el --- Library search with libmpv installed  -*- lexical-binding: t; -*-

;;; Code:

(require 'quor-test)
(quor-test-load-module)

(ert-deftest quor-loader-missing-path-falls-through-to-default-names ()
  (should-not (getenv "QUOR_VIDEO_MPV_LIBRARY"))
  (should (eq (quor-video-mpv--native-available-p "/nonexistent/libmpv.so.2") t))
  (let ((version (quor-video-mpv--native-version)))
    (should (quor-test-real-version-p version))
    ;; Once loaded, another library is not even opened.
    (should (eq (quor-video-mpv--native-available-p quor-test-fake) t))
    (should-not (quor-test-mapped-p quor-test-fake))
    (should (equal (quor-video-mpv--native-version) version))))

;;; loader-real-test.el ends here
