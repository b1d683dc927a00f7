// Fan speed from the Linux hardware monitor.
#include "trackers/OVFanSpeed.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>
#include <filesystem>

#include "utilities/OVTime.h"

namespace {

// Every fan input of every hardware monitor, in a stable (sorted) order; the
// first one stands for "fan 0".
const std::vector<std::string>& fanInputs() {
    static std::once_flag once;
    // The scan runs once per process, so a fan that appears later is not seen.
    static std::vector<std::string>* inputs = new std::vector<std::string>();  // never destroyed
    std::call_once(once, [] {
        namespace fs = std::filesystem;
        std::error_code ec;
        // The error_code forms turn a missing or unreadable directory into an empty list instead
        // of an exception.
        for (fs::directory_iterator it("/sys/class/hwmon", ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code ec2;
            for (fs::directory_iterator f(it->path(), ec2), fend; !ec2 && f != fend; f.increment(ec2)) {
                const std::string name = f->path().filename().string();
                // "fan" and "_input" take 9 characters, so a longer name has something between
                // them: "fan1_input" (10) passes, "fan_input" (9) does not.
                if (name.rfind("fan", 0) == 0 && name.size() > 9 && name.compare(name.size() - 6, 6, "_input") == 0)
                    inputs->push_back(f->path().string());
            }
        }
        // Directory order is unspecified. The sort compares text, so within one directory
        // "fan10_input" comes before "fan2_input".
        std::sort(inputs->begin(), inputs->end());
    });
    return *inputs;
}

}  // namespace

int32_t OVFanSpeed::numFans() { return static_cast<int32_t>(std::min<size_t>(fanInputs().size(), INT32_MAX)); }

std::shared_ptr<OVFanSpeed> OVFanSpeed::initWithMachTime(double machTime) {
    // Must come first: front() below is undefined on an empty list.
    if (numFans() == 0) return nullptr;
    const double t = machTime == 0 ? OVMachTimeGetCurrent() : machTime;
    int32_t speed = -1;
    std::ifstream in(fanInputs().front());
    std::string text;
    if (in && std::getline(in, text)) {
        errno = 0;
        char* end = nullptr;
        const long v = std::strtol(text.c_str(), &end, 10);
        // No digits, a negative value or one out of range leaves the speed at -1; text after the
        // digits is ignored.
        if (errno == 0 && end != text.c_str() && v >= 0 && v <= INT32_MAX) speed = static_cast<int32_t>(v);
    }
    return std::make_shared<OVFanSpeed>(t, speed);
}
