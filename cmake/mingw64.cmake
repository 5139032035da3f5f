# 64-bit Windows, what is shipped; the library is patched to keep its bitmaps'
# addresses whole there
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(mingw_triple x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)
