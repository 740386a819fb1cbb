# The floors of the source tree, from the bottom up: a folder includes only folders of its own floor or of
# lower ones. app/CMakeLists.txt adds the application's folders in this order, and the layout test
# (cmake/CheckFloors.cmake) holds every #include to it.
set(KIVO_FLOORS 0 1 2 3 4 5 6)
# Below the application: the Qt-free libraries and the editor core.
set(KIVO_FLOOR_0 base diagnostics media editor-core)
# Services without widgets.
set(KIVO_FLOOR_1 app/async app/records app/editor-kit app/session app/api app/library app/platform)
# The design system: theme colours, appearance, buttons, cards, wordmark, icons (Qt only).
set(KIVO_FLOOR_2 app/ui)
# Cloud jobs, subtitle export, live video translation.
set(KIVO_FLOOR_3 app/jobs app/export app/live-video)
# The app model and its service interfaces, root view and navigation, library views, window.
set(KIVO_FLOOR_4 app/shell)
# The pages.
set(KIVO_FLOOR_5 app/editor app/workspace app/live-audio app/account app/feedback)
# The composition root: the executable, the services module, the wiring of real services.
set(KIVO_FLOOR_6 app/kivo)
# Floors whose folders must not include one another (none today: the project page is built on the editor
# and reads the signed-in user).
set(KIVO_FLOORS_APART "")
