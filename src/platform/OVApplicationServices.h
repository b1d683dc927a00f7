// Desktop-session services the live-system gathering asks about a process:
// the application bundle an executable lies in, property-list files inside
// such a bundle, and whether an application still answers its user. Linux
// has no application bundles and no per-user hang agent yet, so the Linux
// backend answers "none" and "no answer"; tests install fakes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "utilities/OVValueHelpers.h"

// What the gathering reads of an application bundle.
struct OVApplicationBundle {
    std::string location;  // the bundle's own directory
    std::optional<std::string> displayName;
    std::optional<std::string> identifier;
    std::optional<OVInfoValue> shortVersion;
    std::optional<OVInfoValue> version;
};

// The reply of a responsiveness probe: whether an answer came, whether the
// application is responsive, and when it last responded.
using OVResponsivenessReply = std::function<void(bool replied, bool responsive, double timeOfLastResponse)>;

class OVApplicationServices {
public:
    virtual ~OVApplicationServices() = default;

    // The bundle whose executable `path` is; none outside any bundle.
    virtual std::optional<OVApplicationBundle> applicationBundleForExecutable(const std::string& path) {
        (void)path;
        return std::nullopt;
    }
    // A property-list file read as a dictionary; none when unreadable.
    virtual std::optional<OVInfoDictionary> propertyListAtPath(const std::string& path) {
        (void)path;
        return std::nullopt;
    }
    // Asks the user's agent whether the application is responsive. `reply`
    // runs exactly once, later, on a background thread.
    virtual void isAppResponsive(int32_t pid, uint32_t uid, OVResponsivenessReply reply) = 0;
};

// The services in use: the Linux backend unless a test installed another.
OVApplicationServices& OVApplications();
// Installs `services` (not owned; must outlive every reply it sends), or the
// Linux backend again for null.
void OVSetApplicationServices(OVApplicationServices* services);
