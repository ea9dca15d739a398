# The common code's sources, every layer folder below src/common, for every
# program and for the freestanding guard.  An empty list is a broken tree and
# stops the configure: a program or a guard without the common code must not
# build, let alone pass.
file(GLOB_RECURSE TAVIT_COMMON_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/common/*.cpp)
if(NOT TAVIT_COMMON_SOURCES)
  message(FATAL_ERROR "no sources found below ${PROJECT_SOURCE_DIR}/src/common")
endif()
