# The project page's views: page, sheets and export row, subtitle overlay, player surface and controls.
find_package(Qt6 6.4 REQUIRED COMPONENTS Gui Widgets Svg)
qt_add_resources(KIVO_WORKSPACE_RESOURCES ${CMAKE_CURRENT_SOURCE_DIR}/resources/workspace.qrc)
target_sources(kivo_workspace PRIVATE
  include/app/workspace/SubtitleBitmapOverlay.h
  include/app/workspace/PlayerSurface.h
  include/app/workspace/PlayerControls.h
  include/app/workspace/KivoProjectView.h
  src/KivoProjectView.cpp
  src/KivoProjectViewExportRow.cpp
  src/KivoProjectViewFlows.cpp
  src/KivoProjectViewRefresh.cpp
  src/ProjectViewSupport.h
  src/SubtitleBitmapOverlay.cpp
  src/PlayerSurface.cpp
  src/PlayerControls.cpp
  src/WorkspaceResources.cpp
  src/WorkspaceResources.h
  ${KIVO_WORKSPACE_RESOURCES}
)
target_link_libraries(kivo_workspace PUBLIC kivo::editor_views kivo::jobs kivo::export kivo::live_video Qt6::Svg)

kivo_add_app_test(NAME workspace_views_tests LABEL workspace WIDGETS TIMEOUT 600
  SOURCES
    tests/FakeProjectPlayer.h
    tests/FakeProjectPlayer.cpp
    tests/views/ControlsTests.cpp
    tests/views/OverlayTests.cpp
    tests/views/PageEndToEndTests.cpp
    tests/views/PageTests.cpp
    tests/views/SurfaceTests.cpp
    tests/views/ViewsFixture.h
    tests/WorkspaceFixture.h
    tests/WorkspaceFixture.cpp
  LIBS kivo::workspace kivo_shell_testing kivo_test_support Qt6::Test)
if(TARGET workspace_views_tests)
  target_include_directories(workspace_views_tests PRIVATE ${CMAKE_SOURCE_DIR}/app/async/tests
    ${CMAKE_SOURCE_DIR}/app/editor/tests ${CMAKE_SOURCE_DIR}/app/library/tests ${CMAKE_CURRENT_SOURCE_DIR}/tests
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/views)
  target_compile_definitions(workspace_views_tests PRIVATE KIVO_SCREENSHOT_DIR="${CMAKE_BINARY_DIR}/screenshots")
endif()
