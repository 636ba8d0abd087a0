#include <tarnex/domain/agent.h>

#include <gtest/gtest.h>
