// One measurement of the speed of the machine's first fan, taken now and then
// while sampling so the report can say whether the fan was spinning up.
#pragma once

#include <cstdint>
#include <memory>

class OVFanSpeed {
public:
    // A measurement with a known time and speed (-1 when no valid reading was
    // obtained); used when loading saved measurements and by tests.
    OVFanSpeed(double machTime, int32_t fanSpeed) : machTimesamp_(machTime), fanSpeed_(fanSpeed) {}

    // Measures fan 0 now; `machTime` 0 means the current Mach time. Null when
    // the machine has no fans. On Linux the speed is read from the hardware
    // monitor (/sys/class/hwmon/*/fan*_input, revolutions per minute).
    static std::shared_ptr<OVFanSpeed> initWithMachTime(double machTime);
    static std::shared_ptr<OVFanSpeed> init() { return initWithMachTime(0); }

    // Number of fans, counted once per process (0 when none can be read).
    static int32_t numFans();

    // The accessor keeps its historical spelling.
    double machTimesamp() const { return machTimesamp_; }
    int32_t fanSpeed() const { return fanSpeed_; }
    bool fanSpeedIsValid() const { return fanSpeed_ != -1; }

private:
    double machTimesamp_;
    int32_t fanSpeed_;
};
