#include "platform/host/host.hpp"
#include <gtest/gtest.h>
TEST(Host, Placeholder) {}
