// Stage names, sets, guards and task phases.
#include <gtest/gtest.h>

#include "backend/app/sessions/session_constants.h"
#include "backend/shared/errors.h"

namespace quorvane {
namespace {

// Each row pins a stage's membership of five sets together with its phase. The sets overlap: stale
// is both terminal and recoverable, while interrupted has phase "done" without being terminal. A
// null or unknown stage belongs to no set and falls back to "setup".
TEST(Stages, SetsAndPhases) {
  struct Case {
    StageText stage;
    bool terminal, locked, mutable_, recovery, reclaimable;
    const char* phase;
  } cases[] = {
      {"draft", false, false, false, false, false, "setup"},
      {"scanning", false, true, false, false, false, "analyzing"},
      {"selecting_incremental_scope", false, false, false, false, false, "setup"},
      {" Planning ", false, false, true, false, false, "planning"},
      {"ready_for_precheck", false, false, true, false, false, "planning"},
      {"ready_to_execute", false, false, false, false, false, "reviewing"},
      {"executing", false, true, false, false, false, "executing"},
      {"rolling_back", false, true, false, false, false, "setup"},
      {"completed", true, false, false, false, true, "done"},
      {"abandoned", true, false, false, false, true, "done"},
      {"stale", true, false, false, true, true, "done"},
      {"interrupted", false, false, false, true, false, "done"},
      {std::nullopt, false, false, false, false, false, "setup"},
      {"paused", false, false, false, false, false, "setup"},
  };
  for (const auto& c : cases) {
    // The null row has no text to dereference, so it needs a label of its own.
    SCOPED_TRACE(c.stage ? std::string(*c.stage) : "null");
    EXPECT_EQ(is_terminal_stage(c.stage), c.terminal);
    EXPECT_EQ(is_locked_stage(c.stage), c.locked);
    EXPECT_EQ(is_planning_mutable_stage(c.stage), c.mutable_);
    EXPECT_EQ(is_recovery_stage(c.stage), c.recovery);
    EXPECT_EQ(is_reclaimable_lock_stage(c.stage), c.reclaimable);
    EXPECT_EQ(task_phase_for_stage(c.stage), c.phase);
  }
  EXPECT_EQ(normalize_stage(std::nullopt), "");
}

TEST(Stages, Guards) {
  EXPECT_TRUE(is_stage(" Planning ", "planning"));
  // Only the first argument is trimmed and lowercased; the stage it is compared with must already
  // be in normal form.
  EXPECT_FALSE(is_stage("planning", "Planning"));
  EXPECT_TRUE(is_stage_in("DRAFT", {"draft", "stale"}));
  EXPECT_NO_THROW(ensure_stage("planning", STAGE_PLANNING));
  try {
    ensure_stage("draft", STAGE_PLANNING);
    // Reached only if the guard didn't throw; without it a silent guard would pass the test.
    FAIL();
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Conflict);
    EXPECT_EQ(e.code(), "SESSION_STAGE_CONFLICT");
  }
  try {
    // A null stage is refused like any wrong one, and the given code replaces the default
    // SESSION_STAGE_CONFLICT.
    ensure_stage_in(std::nullopt, PLANNING_MUTABLE_STAGES, "CUSTOM_CODE");
    FAIL();
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.code(), "CUSTOM_CODE");
  }
}

// Ready needs a first count above zero and a second of zero: (2, 1) fails on the second, (0, 0) on
// the first.
TEST(Stages, PlanningStageRule) {
  EXPECT_EQ(planning_stage_for(2, 1), "planning");
  EXPECT_EQ(planning_stage_for(0, 0), "planning");
  EXPECT_EQ(planning_stage_for(3, 0), "ready_for_precheck");
}

}  // namespace
}  // namespace quorvane
