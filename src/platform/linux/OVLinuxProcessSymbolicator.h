// The symbolicator of a live process: one owner per ELF file the process
// maps, from /proc/PID/maps. Libraries loaded later (dlopen) are found by
// reading the maps again once when an address falls outside every mapping
// seen so far, or a UUID is not known.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>

#include "platform/OVSymbolicationService.h"
#include "platform/linux/OVLinuxOwnerList.h"

class OVLinuxProcessSymbolicator final : public OVSymbolicator {
public:
    // Null when the process's mappings cannot be read.
    static std::shared_ptr<OVLinuxProcessSymbolicator> create(pid_t pid);

    OVSymOwnerRef ownerForAddress(uint64_t address, uint64_t time) const override;
    OVSymOwnerRef ownerForUUID(const uint8_t uuid[16], uint64_t time) const override;
    OVSymOwnerRef ownerForName(const std::string& name, uint64_t time) const override;
    void forEachOwner(const std::function<void(const OVSymOwnerRef&)>& fn, uint64_t time) const override;
    void forEachSegment(const std::function<void(const OVSymOwnerRef&, const OVSymRegionRef&)>& fn,
                        uint64_t time) const override;

    pid_t pid() const { return pid_; }
    // Reads the mappings again; false when they cannot be read (the owners
    // known so far stay).
    bool refresh() const;

private:
    struct Snapshot;
    explicit OVLinuxProcessSymbolicator(pid_t pid) : pid_(pid) {}
    std::shared_ptr<const Snapshot> snapshot() const;

    pid_t pid_;
    mutable std::mutex mutex_;  // guards snapshot_ and serialises refreshes
    mutable std::shared_ptr<const Snapshot> snapshot_;
};
