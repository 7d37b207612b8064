// Whole-program cases for the Windows program only, under Wine.
#include <gtest/gtest.h>

#include "scratch.h"
