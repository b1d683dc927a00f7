/*
 * Points the locators' process-wide settings at a fresh temporary directory while an object lives,
 * then moves them away and deletes the directory. As the settings are shared by the whole process,
 * only one sandbox should exist at a time.
 */
#include "OVLocatorSandbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/linux/OVLinuxDebugSymbolLocator.h"
#include "symbols/OVBinaryLocator.h"

OVScopedLocatorSandbox::OVScopedLocatorSandbox(const std::string& mountInfo) {
    char tmpl[] = "/tmp/ovlocatorXXXXXX";
    // mkdtemp replaces the X characters in place, so tmpl must be a writable array. dir_ has to be
    // set before writeFile and database() build paths from it.
    dir_ = mkdtemp(tmpl) ? tmpl : "/nonexistent";
    std::string table = mountInfo.empty() ? "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n" : mountInfo;
    OVBinaryLocator::setMountInfoLocation(writeFile("mountinfo", table));
    OVBinaryLocator::setDatabaseLocation(database());
    OVLinuxDebugSymbolLocator::shared().setDownloadToolPath(dir_ + "/no-download-tool");
}

OVScopedLocatorSandbox::~OVScopedLocatorSandbox() {
    OVBinaryLocator::setMountInfoLocation("/proc/self/mountinfo");
    // Never the system database, even after the test.
    OVBinaryLocator::setDatabaseLocation("/nonexistent/orvane-test/UUIDToBinaryLocations");
    // The error_code overload reports failure without throwing, as a destructor must not throw.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::string OVScopedLocatorSandbox::writeFile(const std::string& name, const std::string& text, int mode) const {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    // The umask limits the mode of a newly created file, so the wanted mode is set explicitly
    // afterwards.
    chmod(path.c_str(), static_cast<mode_t>(mode));
    return path;
}

std::string OVScopedLocatorSandbox::readDatabase() const {
    std::ifstream in(database(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
