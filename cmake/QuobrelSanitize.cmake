# SPDX-License-Identifier: MIT
# Checked builds for the test suite and the fuzzers.
#
# QUOBREL_SANITIZE: AddressSanitizer and UndefinedBehaviorSanitizer on every
# target, every report fatal. With clang also implicit-integer-truncation, so
# that a 16-bit wrap the code does not spell as a cast is reported as well.
# QUOBREL_FUZZ: the libFuzzer harnesses in fuzz/ (clang only); it implies
# the sanitizers, so a fuzzer stops at the first bad read, write or overflow.
# QUOBREL_TSAN: ThreadSanitizer instead (it cannot be combined with the
# others), for the stages' worker threads and the tool's batch.
option(QUOBREL_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(QUOBREL_TSAN "Build with ThreadSanitizer" OFF)
option(QUOBREL_FUZZ "Build the libFuzzer harnesses in fuzz/ (clang only)" OFF)

if(QUOBREL_FUZZ AND NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "QUOBREL_FUZZ needs clang (libFuzzer), not ${CMAKE_CXX_COMPILER_ID}")
endif()

if(QUOBREL_SANITIZE OR QUOBREL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    message(FATAL_ERROR "QUOBREL_SANITIZE needs gcc or clang")
  endif()
  set(QUOBREL_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    list(APPEND QUOBREL_SANITIZER_FLAGS -fsanitize=implicit-integer-truncation)
  endif()
  if(QUOBREL_FUZZ)
    # Coverage for libFuzzer in every unit; the harnesses add the fuzzer's main.
    list(APPEND QUOBREL_SANITIZER_FLAGS -fsanitize=fuzzer-no-link)
  endif()
  add_compile_options(${QUOBREL_SANITIZER_FLAGS})
  add_link_options(${QUOBREL_SANITIZER_FLAGS})
  if(CMAKE_C_COMPILER_ID MATCHES "Clang")
    # A C host of the C++ library needs the C++ part of the runtime too.
    add_link_options("$<$<LINK_LANGUAGE:C>:-fsanitize-link-c++-runtime;-lstdc++>")
  endif()
endif()

if(QUOBREL_TSAN)
  if(QUOBREL_SANITIZE OR QUOBREL_FUZZ)
    message(FATAL_ERROR "QUOBREL_TSAN cannot be combined with QUOBREL_SANITIZE or QUOBREL_FUZZ")
  endif()
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    message(FATAL_ERROR "QUOBREL_TSAN needs gcc or clang")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
