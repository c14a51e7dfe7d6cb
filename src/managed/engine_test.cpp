#include "managed/engine.h"

#include <gtest/gtest.h>

#include "managed/identity.h"
#include "support/managed_task.h"

namespace velmor::managed {
namespace {

TEST(EngineTest, ValidateResponseRefusesAnEmptyResponse) { EXPECT_FALSE(ValidateResponse(Response{})); }

}  // namespace
}  // namespace velmor::managed
