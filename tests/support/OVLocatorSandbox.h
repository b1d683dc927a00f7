// A private place for the binary locator's database and mount table, so that
// tests never read or write the system database, and a download tool that
// cannot reach the network.
#pragma once

#include <string>

class OVScopedLocatorSandbox {
public:
    // `mountInfo`: the mount table text to use ("/" on ext4 by default).
    explicit OVScopedLocatorSandbox(const std::string& mountInfo = "");
    ~OVScopedLocatorSandbox();
    OVScopedLocatorSandbox(const OVScopedLocatorSandbox&) = delete;
    OVScopedLocatorSandbox& operator=(const OVScopedLocatorSandbox&) = delete;

    const std::string& directory() const { return dir_; }
    std::string database() const { return dir_ + "/UUIDToBinaryLocations"; }
    // Writes `text` to `name` in the sandbox; returns its path.
    std::string writeFile(const std::string& name, const std::string& text, int mode = 0644) const;
    std::string readDatabase() const;

private:
    std::string dir_;
};
