// Core internals shared between the core's files and its tests.
#pragma once

namespace core {
void stop_supervision_for_tests();
void reset_device_table_for_tests();
}  // namespace core
