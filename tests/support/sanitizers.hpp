#pragma once
// A test that only a build without the sanitizers can show (how the program starts a child, what
// its address space holds) skips itself under them with BRELM_SKIP_UNDER_SANITIZERS. The check of
// CI's builds (tests/build_checks/test_kinds_test.cmake) reads the mark: such a test lives in a file
// CI's plain build runs, a *_plain_test.cpp, not in one that only the sanitizer build makes.
#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BRELM_SKIP_UNDER_SANITIZERS(why) GTEST_SKIP() << (why)
#else
#define BRELM_SKIP_UNDER_SANITIZERS(why) static_cast<void>(0)
#endif
