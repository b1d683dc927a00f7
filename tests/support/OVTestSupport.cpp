/*
 * Supplies the test programs' paths from build-time macros, with fallbacks that depend on the
 * working directory.
 */
#include "support/OVTestSupport.h"

#ifndef ORVANE_TEST_DATA_DIR
#define ORVANE_TEST_DATA_DIR "tests/data"
#endif
#ifndef ORVANE_TOOL_PATH
#define ORVANE_TOOL_PATH "orvane"
#endif

std::string OVTestDataPath(const std::string& name) { return std::string(ORVANE_TEST_DATA_DIR) + "/" + name; }

std::string OVToolPath() { return ORVANE_TOOL_PATH; }
