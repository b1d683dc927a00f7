// Paths and small helpers shared by the test programs.
#pragma once

#include <string>

// Directory of checked-in test data (tests/data).
std::string OVTestDataPath(const std::string& name);
// Path of the built orvane command.
std::string OVToolPath();
