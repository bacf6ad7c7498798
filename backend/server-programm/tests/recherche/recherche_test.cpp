#include <gtest/gtest.h>

#include "fake_anbieter.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"
