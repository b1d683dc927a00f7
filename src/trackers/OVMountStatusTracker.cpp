/*
 * The body is empty: the time is ignored, no state changes.
 */
#include "trackers/OVMountStatusTracker.h"

void OVMountStatusTracker::takeCurrentMountStatusForMachTime(double) {}
