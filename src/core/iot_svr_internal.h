// Core internals shared between the core's files and its tests.
#pragma once

namespace core {
// Supervision-round counter: true (and the counter back to 0) when the daily cleaning is due.
bool daily_clean_due(int *counter);
void stop_supervision_for_tests();
void reset_device_table_for_tests();
}  // namespace core
