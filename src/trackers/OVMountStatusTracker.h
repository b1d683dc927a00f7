// Responsiveness of network mounts while sampling. For now only the calls the
// sample store makes exist; they record nothing yet.
#pragma once

class OVMountStatusTracker {
public:
    // Takes one snapshot of the mount states for the report (not yet recorded).
    void takeCurrentMountStatusForMachTime(double machTime);
};
