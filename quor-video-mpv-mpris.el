;;; quor-video-mpv-mpris.el --- The player on the desktop's media keys and now-playing widget  -*- lexical-binding: t; -*-

;; This file is not part of GNU Emacs.

;;; Commentary:

;; Desktops find media players on the D-Bus session bus, through the
;; MPRIS 2 interfaces: media keys, now-playing widgets and tools such
;; as playerctl pause, resume, seek and skip through them, and show the
;; title, the artist and the cover art.  This file offers there the
;; player commands act on (`quor-video-mpv--current-session'), under
;; the name org.mpris.MediaPlayer2.quor_video_mpv, or
;; org.mpris.MediaPlayer2.quor_video_mpv.instancePID when another Emacs
;; has that one.
;;
;; The name is taken when the first player starts and let go when the
;; last one stops: a desktop lists Emacs only while it has something to
;; play, and media keys meant for another player never land on an idle
;; Emacs.
;;
;; This file owns that name, the object /org/mpris/MediaPlayer2 with its
;; interfaces, the answers to calls on them, and what the bus is told:
;; the state and the file (its tags and cover art) when they change,
;; and each seek.  Calls act through the same commands as the keys.
;; Every property is read from the player when asked, so none is ever
;; stale; dbus.el's own property table would hold copies.
;;
;; It must never slow the player: the hooks it hangs on the core only
;; note that something changed, and the bus is told from a timer of its
;; own.  It must never signal or say anything because of D-Bus: where
;; Emacs has no D-Bus or no session bus answers, nothing happens at
;; all, and a bus that fails later is let go in silence.

;;; Code:

(require 'cl-lib)
(require 'url-util)
(require 'quor-video-mpv-commands)

(declare-function dbus-ping "dbus" (bus service &optional timeout))
(declare-function dbus-register-service "dbus" (bus service &rest flags))
(declare-function dbus-unregister-service "dbus" (bus service))
(declare-function dbus-register-method "dbus"
                  (bus service path interface method handler &optional dont-register-service))
(declare-function dbus-send-signal "dbus" (bus service path interface signal &rest args))

(defcustom quor-video-mpv-mpris t
  "Non-nil means the desktop's media keys and now-playing widget reach the player.
While a player is live, it is offered on the D-Bus session bus as an
MPRIS media player, when Emacs has D-Bus and a session bus answers.
A change takes effect when a player next changes state."
  :type 'boolean
  :group 'quor-video-mpv)

(defconst quor-video-mpv--mpris-name "org.mpris.MediaPlayer2.quor_video_mpv"
  "The bus name desktops find the player under.")

(defconst quor-video-mpv--mpris-path "/org/mpris/MediaPlayer2"
  "The object the interfaces are at.")

(defconst quor-video-mpv--mpris-root "org.mpris.MediaPlayer2"
  "The interface of the application.")

(defconst quor-video-mpv--mpris-player "org.mpris.MediaPlayer2.Player"
  "The interface of playback.")

(defconst quor-video-mpv--mpris-properties "org.freedesktop.DBus.Properties"
  "The interface that reads and writes properties.")

(defconst quor-video-mpv--mpris-introspection
  "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"
 \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">
<node>
 <interface name=\"org.freedesktop.DBus.Introspectable\">
  <method name=\"Introspect\"><arg type=\"s\" direction=\"out\"/></method>
 </interface>
 <interface name=\"org.freedesktop.DBus.Properties\">
  <method name=\"Get\"><arg type=\"s\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/>
   <arg type=\"v\" direction=\"out\"/></method>
  <method name=\"GetAll\"><arg type=\"s\" direction=\"in\"/><arg type=\"a{sv}\" direction=\"out\"/></method>
  <method name=\"Set\"><arg type=\"s\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/>
   <arg type=\"v\" direction=\"in\"/></method>
  <signal name=\"PropertiesChanged\"><arg type=\"s\"/><arg type=\"a{sv}\"/><arg type=\"as\"/></signal>
 </interface>
 <interface name=\"org.mpris.MediaPlayer2\">
  <method name=\"Raise\"/>
  <method name=\"Quit\"/>
  <property name=\"CanQuit\" type=\"b\" access=\"read\"/>
  <property name=\"CanRaise\" type=\"b\" access=\"read\"/>
  <property name=\"HasTrackList\" type=\"b\" access=\"read\"/>
  <property name=\"Identity\" type=\"s\" access=\"read\"/>
  <property name=\"DesktopEntry\" type=\"s\" access=\"read\"/>
  <property name=\"SupportedUriSchemes\" type=\"as\" access=\"read\"/>
  <property name=\"SupportedMimeTypes\" type=\"as\" access=\"read\"/>
 </interface>
 <interface name=\"org.mpris.MediaPlayer2.Player\">
  <method name=\"Next\"/>
  <method name=\"Previous\"/>
  <method name=\"Pause\"/>
  <method name=\"PlayPause\"/>
  <method name=\"Stop\"/>
  <method name=\"Play\"/>
  <method name=\"Seek\"><arg name=\"Offset\" type=\"x\" direction=\"in\"/></method>
  <method name=\"SetPosition\"><arg name=\"TrackId\" type=\"o\" direction=\"in\"/>
   <arg name=\"Position\" type=\"x\" direction=\"in\"/></method>
  <method name=\"OpenUri\"><arg name=\"Uri\" type=\"s\" direction=\"in\"/></method>
  <signal name=\"Seeked\"><arg name=\"Position\" type=\"x\"/></signal>
  <property name=\"PlaybackStatus\" type=\"s\" access=\"read\"/>
  <property name=\"Rate\" type=\"d\" access=\"readwrite\"/>
  <property name=\"Metadata\" type=\"a{sv}\" access=\"read\"/>
  <property name=\"Volume\" type=\"d\" access=\"readwrite\"/>
  <property name=\"Position\" type=\"x\" access=\"read\"/>
  <property name=\"MinimumRate\" type=\"d\" access=\"read\"/>
  <property name=\"MaximumRate\" type=\"d\" access=\"read\"/>
  <property name=\"CanGoNext\" type=\"b\" access=\"read\"/>
  <property name=\"CanGoPrevious\" type=\"b\" access=\"read\"/>
  <property name=\"CanPlay\" type=\"b\" access=\"read\"/>
  <property name=\"CanPause\" type=\"b\" access=\"read\"/>
  <property name=\"CanSeek\" type=\"b\" access=\"read\"/>
  <property name=\"CanControl\" type=\"b\" access=\"read\"/>
 </interface>
</node>"
  "What the object offers, for tools that ask.
A call dbus.el has no handler for gets no answer at all, and the
caller waits for its time-out.")

;;;; What the bus is told

(defvar quor-video-mpv--mpris-service nil
  "The bus name the player is offered under, or nil.")

(defvar quor-video-mpv--mpris-tried nil
  "Non-nil once the bus was tried for the players live now.
The bus is asked once: without one, every change of state would ask again.")

(defvar quor-video-mpv--mpris-timer nil
  "The timer that tells the bus what changed, while one is due.")

(defvar quor-video-mpv--mpris-told nil
  "The playback properties as the bus was last told them.")

(defvar quor-video-mpv--mpris-seeked nil
  "The session that finished a seek since the bus was last told.")

(defvar-local quor-video-mpv--mpris-seeking nil
  "Non-nil from a seek of this buffer's player until playback goes on.")

(defvar quor-video-mpv--mpris-tracks (make-hash-table :test 'eq :weakness 'key)
  "The number of each file played, by its item: part of its track id.")

(defvar quor-video-mpv--mpris-track-count 0
  "The number the last file played got.")

(defvar quor-video-mpv--mpris-art nil
  "(ITEM . FILE): the cover art of ITEM's song, FILE nil when it has none.")

(defvar quor-video-mpv--mpris-art-timer nil
  "The timer that is to extract cover art, while one is due.")

(defun quor-video-mpv--mpris-note (&rest _)
  "Tell the bus what changed, as soon as the player is done.
The player may be in the middle of its loop, or of a command."
  (when (and (or quor-video-mpv-mpris quor-video-mpv--mpris-tried)
             (not quor-video-mpv--mpris-timer))
    (setq quor-video-mpv--mpris-timer (run-at-time 0 nil #'quor-video-mpv--mpris-sync))))

(defun quor-video-mpv--mpris-note-event (event)
  "Note the end of a seek, from EVENT of the current buffer's player."
  (when quor-video-mpv--mpris-service
    (pcase (plist-get event :event)
      ('seek (setq quor-video-mpv--mpris-seeking t))
      ;; Only now is the position the one sought.
      ('playback-restart
       (when quor-video-mpv--mpris-seeking
         (setq quor-video-mpv--mpris-seeking nil
               quor-video-mpv--mpris-seeked quor-video-mpv--session)
         (quor-video-mpv--mpris-note))))))

(defun quor-video-mpv--mpris-note-buffer ()
  "Tell the bus soon when a player buffer is killed: it may be the last one."
  (when quor-video-mpv--session
    (quor-video-mpv--mpris-note)))

(defun quor-video-mpv--mpris-sync ()
  "Offer the player, tell the bus what changed, or let the name go.
A bus that fails is let go in silence, and offered again once the
players have stopped and one starts."
  (setq quor-video-mpv--mpris-timer nil)
  (condition-case err
      (if (and quor-video-mpv-mpris quor-video-mpv--sessions)
          (when (quor-video-mpv--mpris-offer)
            (quor-video-mpv--mpris-tell))
        (quor-video-mpv--mpris-release))
    (dbus-error (quor-video-mpv--mpris-drop))
    ;; Not the bus: a fault here, said, and the player stays off the
    ;; bus until the players have stopped.
    (error (quor-video-mpv--mpris-drop)
           (message "quor-video-mpv: the desktop's media keys are off: %s"
                    (error-message-string err)))))

(defun quor-video-mpv--mpris-offer ()
  "Offer the player on the session bus, once for the players live now.
Return the bus name it is offered under, or nil."
  (unless quor-video-mpv--mpris-tried
    (setq quor-video-mpv--mpris-tried t)
    (add-hook 'kill-buffer-hook #'quor-video-mpv--mpris-note-buffer)
    (add-hook 'change-major-mode-hook #'quor-video-mpv--mpris-note-buffer)
    (when (and (require 'dbus nil t)
               (featurep 'dbusbind)
               (dbus-ping :session "org.freedesktop.DBus" 1000))
      (setq quor-video-mpv--mpris-service
            (cl-some #'quor-video-mpv--mpris-register
                     (list quor-video-mpv--mpris-name
                           (format "%s.instance%d" quor-video-mpv--mpris-name (emacs-pid)))))))
  quor-video-mpv--mpris-service)

(defun quor-video-mpv--mpris-register (service)
  "Register the handlers under SERVICE and take it as a bus name.
Return SERVICE, or nil when another has it."
  ;; dbus.el hands a call to every handler at the object, whatever the
  ;; name it was sent to: so handlers are only left for one name.
  (pcase-dolist (`(,interface ,method ,handler) (quor-video-mpv--mpris-handlers))
    (dbus-register-method :session service quor-video-mpv--mpris-path interface method handler t))
  (if (memq (dbus-register-service :session service :do-not-queue)
            '(:primary-owner :already-owner))
      service
    (dbus-unregister-service :session service)
    nil))

(defun quor-video-mpv--mpris-release ()
  "Let the bus name go: no player is live, or the option is off.
The next player to start offers the player again."
  (quor-video-mpv--mpris-drop)
  (setq quor-video-mpv--mpris-tried nil)
  (remove-hook 'kill-buffer-hook #'quor-video-mpv--mpris-note-buffer)
  (remove-hook 'change-major-mode-hook #'quor-video-mpv--mpris-note-buffer))

(defun quor-video-mpv--mpris-drop ()
  "Stop offering the player, and forget what the bus was told.
The bus may be what failed: whether it hears of it does not matter."
  (when quor-video-mpv--mpris-service
    (ignore-errors (dbus-unregister-service :session quor-video-mpv--mpris-service)))
  (setq quor-video-mpv--mpris-service nil
        quor-video-mpv--mpris-told nil
        quor-video-mpv--mpris-seeked nil)
  (quor-video-mpv--mpris-forget-art))

(defun quor-video-mpv--mpris-tell ()
  "Tell the bus what changed of the player commands act on, and of a seek."
  (let* ((session (quor-video-mpv--current-session))
         (properties (quor-video-mpv--mpris-playback session))
         (changed (cl-set-difference properties quor-video-mpv--mpris-told :test #'equal))
         (seeked (eq (prog1 quor-video-mpv--mpris-seeked
                       (setq quor-video-mpv--mpris-seeked nil))
                     session)))
    (setq quor-video-mpv--mpris-told properties)
    (when changed
      (dbus-send-signal :session nil quor-video-mpv--mpris-path quor-video-mpv--mpris-properties
                        "PropertiesChanged" quor-video-mpv--mpris-player
                        (quor-video-mpv--mpris-dictionary changed)
                        '(:array :signature "s")))
    (when (and session seeked)
      (dbus-send-signal :session nil quor-video-mpv--mpris-path quor-video-mpv--mpris-player
                        "Seeked" :int64 (quor-video-mpv--mpris-position session)))
    ;; Art is extracted for a file each time it loads: what the bus no
    ;; longer shows is not kept.
    (unless (and session (eq (car quor-video-mpv--mpris-art) (quor-video-mpv--session-item session)))
      (quor-video-mpv--mpris-forget-art))
    (when session
      (quor-video-mpv--mpris-want-art session))))

;;;; Cover art

(defun quor-video-mpv--mpris-want-art (session)
  "Extract the cover art of SESSION's song in a moment, unless that was done."
  (let ((item (quor-video-mpv--session-item session)))
    (when (and (eq (quor-video-mpv--item-picture item) 'cover)
               (memq (quor-video-mpv--item-state item) '(playing paused))
               (not (eq (car quor-video-mpv--mpris-art) item))
               (not quor-video-mpv--mpris-art-timer))
      ;; libmpv's video output waits up to 200 ms for a new frame to be
      ;; drawn, and a frame of a hidden buffer never is; a screenshot
      ;; asked for meanwhile would wait with it, and Emacs too.
      (setq quor-video-mpv--mpris-art-timer
            (run-at-time 0.25 nil #'quor-video-mpv--mpris-extract-art session item)))))

(defun quor-video-mpv--mpris-extract-art (session item)
  "Write the cover art of ITEM, SESSION's song, to a temporary file."
  (setq quor-video-mpv--mpris-art-timer nil)
  (when (and quor-video-mpv--mpris-service
             (memq session quor-video-mpv--sessions)
             (eq (quor-video-mpv--session-item session) item))
    (quor-video-mpv--mpris-forget-art)
    (add-hook 'kill-emacs-hook #'quor-video-mpv--mpris-forget-art)
    (condition-case nil
        (let ((file (make-temp-file "quor-video-mpv-cover-" nil ".jpg")))
          (setq quor-video-mpv--mpris-art (cons item file))
          (unless (and (eql 0 (quor-video-mpv--send
                               session
                               (list "screenshot-to-file" (quor-video-mpv--file-bytes file) "video")))
                       (> (or (file-attribute-size (file-attributes file)) 0) 0))
            (error "No cover art")))
      ;; Shown without, as a song that has none; not tried again.
      (error (quor-video-mpv--mpris-forget-art)
             (setq quor-video-mpv--mpris-art (list item))))
    (quor-video-mpv--mpris-note)))

(defun quor-video-mpv--mpris-forget-art ()
  "Delete the cover art file, if there is one."
  (when (cdr quor-video-mpv--mpris-art)
    (ignore-errors (delete-file (cdr quor-video-mpv--mpris-art))))
  (setq quor-video-mpv--mpris-art nil))

;;;; Properties

(defun quor-video-mpv--mpris-text (text)
  "TEXT as D-Bus takes it: valid UTF-8, raw bytes replaced.
libdbus refuses any other string, with a warning on standard error,
and the whole message with it."
  (concat (mapcar (lambda (char) (if (or (> char #x10FFFF) (<= #xD800 char #xDFFF)) #xFFFD char))
                  (string-to-multibyte text))))

(defun quor-video-mpv--mpris-url (file)
  "FILE, a file name or URL, as a URL."
  (quor-video-mpv--mpris-text
   (if (not (file-name-absolute-p file))
       file
     (concat "file://" (url-hexify-string (quor-video-mpv--file-bytes file) url-path-allowed-chars)))))

(defun quor-video-mpv--mpris-track-id (item)
  "The track id of ITEM's file: a D-Bus object path of its own."
  (format "/org/gnu/Emacs/quor_video_mpv/track/%d"
          (or (gethash item quor-video-mpv--mpris-tracks)
              (puthash item (cl-incf quor-video-mpv--mpris-track-count)
                       quor-video-mpv--mpris-tracks))))

(defun quor-video-mpv--mpris-position (session)
  "Where SESSION's player is now, in microseconds."
  (round (* 1e6 (or (quor-video-mpv--get session "time-pos" 'float) 0))))

(defun quor-video-mpv--mpris-status (session)
  "SESSION's playback status: \"Playing\", \"Paused\" or \"Stopped\"."
  (pcase (and session (quor-video-mpv--item-state (quor-video-mpv--session-item session)))
    ('playing "Playing")
    ('paused "Paused")
    ('loading (if (quor-video-mpv--get session "pause" 'bool) "Paused" "Playing"))
    (_ "Stopped")))

(defun quor-video-mpv--mpris-can-go (session delta)
  "Non-nil when SESSION's playlist has a file DELTA places on."
  (and session
       (< -1 (+ (quor-video-mpv--session-index session) delta)
          (length (quor-video-mpv--session-playlist session)))))

(defun quor-video-mpv--mpris-metadata (session)
  "What desktops show of SESSION's file, as a D-Bus dictionary."
  (let* ((item (and session (quor-video-mpv--session-item session)))
         (file (and item (quor-video-mpv--item-file item)))
         (tags (and item (quor-video-mpv--item-tags item)))
         (duration (and item (quor-video-mpv--item-duration item)))
         (art (and item (eq (car quor-video-mpv--mpris-art) item) (cdr quor-video-mpv--mpris-art)))
         (text (lambda (name) (let ((tag (cdr (assoc name tags))))
                                (and tag (quor-video-mpv--mpris-text tag))))))
    (quor-video-mpv--mpris-dictionary
     (and file
          (delq nil
                (list (list "mpris:trackid" :object-path (quor-video-mpv--mpris-track-id item))
                      (and duration (list "mpris:length" :int64 (round (* 1e6 duration))))
                      (list "xesam:title" :string (or (funcall text "title")
                                                      (quor-video-mpv--mpris-text
                                                       (quor-video-mpv--name file))))
                      (and (funcall text "artist")
                           (list "xesam:artist" (list :array :string (funcall text "artist"))))
                      (and (funcall text "album") (list "xesam:album" :string (funcall text "album")))
                      (list "xesam:url" :string (quor-video-mpv--mpris-url file))
                      (and art (list "mpris:artUrl" :string (quor-video-mpv--mpris-url art)))))))))

(defun quor-video-mpv--mpris-playback (session)
  "The playback properties of SESSION, or of no player when nil, but Position.
Each is (NAME . VALUE), VALUE what follows :variant in D-Bus terms."
  (let ((state (and session (quor-video-mpv--item-state (quor-video-mpv--session-item session)))))
    `(("PlaybackStatus" :string ,(quor-video-mpv--mpris-status session))
      ("Rate" :double ,(or (and session (quor-video-mpv--get session "speed" 'float)) 1.0))
      ("Volume" :double ,(/ (or (and session (quor-video-mpv--get session "volume" 'float)) 100.0)
                            100.0))
      ("MinimumRate" :double 0.01)
      ("MaximumRate" :double 100.0)
      ("Metadata" ,(quor-video-mpv--mpris-metadata session))
      ("CanGoNext" :boolean ,(quor-video-mpv--mpris-can-go session 1))
      ("CanGoPrevious" :boolean ,(quor-video-mpv--mpris-can-go session -1))
      ("CanPlay" :boolean ,(and state t))
      ("CanPause" :boolean ,(and state t))
      ("CanSeek" :boolean ,(and (memq state '(playing paused ended))
                                (quor-video-mpv--get session "seekable" 'bool)
                                t))
      ("CanControl" :boolean t))))

(defun quor-video-mpv--mpris-application ()
  "The properties of the application."
  '(("CanQuit" :boolean nil)
    ("CanRaise" :boolean nil)
    ("HasTrackList" :boolean nil)
    ("Identity" :string "Emacs video player")
    ("DesktopEntry" :string "emacs")
    ("SupportedUriSchemes" (:array :signature "s"))
    ("SupportedMimeTypes" (:array :signature "s"))))

(defun quor-video-mpv--mpris-dictionary (properties)
  "PROPERTIES, (NAME . VALUE) pairs, as a D-Bus dictionary of variants."
  (if properties
      (cons :array (mapcar (lambda (property)
                             (list :dict-entry (car property) (cons :variant (cdr property))))
                           properties))
    '(:array :signature "{sv}")))

(defun quor-video-mpv--mpris-all (interface)
  "The properties of INTERFACE, read now."
  (cond ((equal interface quor-video-mpv--mpris-root) (quor-video-mpv--mpris-application))
        ((equal interface quor-video-mpv--mpris-player)
         (let ((session (quor-video-mpv--current-session)))
           (cons (list "Position" :int64 (if session (quor-video-mpv--mpris-position session) 0))
                 (quor-video-mpv--mpris-playback session))))))

;;;; Calls

(defun quor-video-mpv--mpris-get (interface property)
  "The value of INTERFACE's PROPERTY, as a variant."
  (let ((value (assoc property (quor-video-mpv--mpris-all interface))))
    (if value
        (list (cons :variant (cdr value)))
      (list :error "org.freedesktop.DBus.Error.UnknownProperty"
            (format "No property %s in %s" property interface)))))

(defun quor-video-mpv--mpris-get-all (interface)
  "The values of INTERFACE's properties."
  (list (quor-video-mpv--mpris-dictionary (quor-video-mpv--mpris-all interface))))

(defun quor-video-mpv--mpris-set (interface property value)
  "Set INTERFACE's PROPERTY to VALUE, the volume or the rate."
  (let ((number (if (consp value) (car value) value))
        (session (quor-video-mpv--current-session)))
    (cond ((not (and (equal interface quor-video-mpv--mpris-player)
                     (member property '("Volume" "Rate"))
                     (numberp number)))
           (list :error "org.freedesktop.DBus.Error.PropertyReadOnly"
                 (format "%s is not a property to set" property)))
          ((not session) (list :error "org.freedesktop.DBus.Error.Failed" "No video is playing"))
          (t
           (quor-video-mpv--command session "Cannot set it" "set"
                                    (if (equal property "Volume") "volume" "speed")
                                    (number-to-string
                                     (if (equal property "Volume")
                                         (* 100.0 (max 0 number))
                                       (min 100.0 (max 0.01 number)))))
           (quor-video-mpv--update-status session)
           ;; Neither changes the state: nothing else notes it.
           (quor-video-mpv--mpris-note)
           :ignore))))

(defun quor-video-mpv--mpris-play ()
  "Play, from the start at the end."
  (unless (equal (quor-video-mpv--mpris-status (quor-video-mpv--current-session)) "Playing")
    (quor-video-mpv-toggle-pause)))

(defun quor-video-mpv--mpris-pause ()
  "Pause."
  (when (equal (quor-video-mpv--mpris-status (quor-video-mpv--current-session)) "Playing")
    (quor-video-mpv-toggle-pause)))

(defun quor-video-mpv--mpris-go (delta)
  "Play the file DELTA places on in the playlist, if there is one."
  (when (quor-video-mpv--mpris-can-go (quor-video-mpv--current-session) delta)
    (if (> delta 0) (quor-video-mpv-next-file) (quor-video-mpv-previous-file))))

(defun quor-video-mpv--mpris-set-position (track position)
  "Play from POSITION microseconds into the file whose track id is TRACK."
  (let* ((session (quor-video-mpv--current-session))
         (item (and session (quor-video-mpv--session-item session)))
         (duration (and item (quor-video-mpv--item-duration item))))
    ;; A request about a file that has since given way to the next is void.
    (when (and item (equal track (quor-video-mpv--mpris-track-id item))
               (<= 0 position) (or (null duration) (<= position (* 1e6 duration))))
      (quor-video-mpv-seek-to (/ position 1e6)))))

(defun quor-video-mpv--mpris-handler (function &optional answers)
  "Make a D-Bus method handler: FUNCTION with the arguments of a call.
With ANSWERS, FUNCTION's value is the answer, else there is none.  A
failure, such as a command refused, is answered, never signalled:
it would stop the command loop."
  (lambda (&rest args)
    (condition-case err
        (let ((value (apply function args)))
          (if answers value :ignore))
      (error (list :error "org.freedesktop.DBus.Error.Failed"
                   (quor-video-mpv--mpris-text (error-message-string err)))))))

(defun quor-video-mpv--mpris-handlers ()
  "The methods answered at the object: (INTERFACE METHOD HANDLER)."
  (let ((player quor-video-mpv--mpris-player))
    (mapcar
     (pcase-lambda (`(,interface ,method ,function ,answers))
       (list interface method (quor-video-mpv--mpris-handler function answers)))
     `(("org.freedesktop.DBus.Introspectable" "Introspect"
        ,(lambda () quor-video-mpv--mpris-introspection) t)
       (,quor-video-mpv--mpris-properties "Get" quor-video-mpv--mpris-get t)
       (,quor-video-mpv--mpris-properties "GetAll" quor-video-mpv--mpris-get-all t)
       (,quor-video-mpv--mpris-properties "Set" quor-video-mpv--mpris-set t)
       (,quor-video-mpv--mpris-root "Raise" ignore)
       (,quor-video-mpv--mpris-root "Quit" ignore)
       (,player "PlayPause" quor-video-mpv-toggle-pause)
       (,player "Play" quor-video-mpv--mpris-play)
       (,player "Pause" quor-video-mpv--mpris-pause)
       ;; A stopped player would be one to open again: Stop pauses.
       (,player "Stop" quor-video-mpv--mpris-pause)
       (,player "Next" ,(lambda () (quor-video-mpv--mpris-go 1)))
       (,player "Previous" ,(lambda () (quor-video-mpv--mpris-go -1)))
       (,player "Seek" ,(lambda (offset) (quor-video-mpv-seek (/ offset 1e6))))
       (,player "SetPosition" quor-video-mpv--mpris-set-position)
       ;; No URI schemes are offered: what plays is chosen in Emacs.
       (,player "OpenUri" ,(lambda (_uri)
                             (list :error "org.freedesktop.DBus.Error.NotSupported"
                                   "Open files in Emacs"))
                t)))))

(add-hook 'quor-video-mpv-state-change-functions #'quor-video-mpv--mpris-note)
(add-hook 'quor-video-mpv-event-functions #'quor-video-mpv--mpris-note-event)

(provide 'quor-video-mpv-mpris)
;;; quor-video-mpv-mpris.el ends here
