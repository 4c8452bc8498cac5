// Boolean connectives (placeholder until the tests land).
#include "monitor/engine/atoms_test_support.hpp"
