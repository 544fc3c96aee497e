// A fault at each step of opening a Flight call that can fail, so that the
// tests can show that a failed step leaves no call open and none leaked.
// Nothing but the tests sets it; unset, a step costs one relaxed load.
#pragma once

namespace korvane::flight::detail {

// Runs the fault that is set, if any; it throws to fail the step.
void opening_step();

// `fault` runs before every later step, until it is set to nullptr again.
void set_opening_fault(void (*fault)());

}  // namespace korvane::flight::detail
