// One counted node of the per-executable instruction tree: an instruction
// identified by its binary's UUID and its offset in that binary, with the
// number of samples that passed through it.
#pragma once

#include "report/OVCountedFrame.h"

#include <cstdint>
#include <memory>
#include <unordered_set>

class OVUUID;
class OVAggregatedInstruction;

struct OVAggregatedInstructionHash {
    size_t operator()(const std::shared_ptr<OVAggregatedInstruction>& i) const;
};
// Set membership asks for equality both ways, so a kernel instruction and a
// user instruction at the same place never stand for each other.
struct OVAggregatedInstructionEqual {
    bool operator()(const std::shared_ptr<OVAggregatedInstruction>& a,
                    const std::shared_ptr<OVAggregatedInstruction>& b) const;
};
using OVAggregatedInstructionSet =
    std::unordered_set<std::shared_ptr<OVAggregatedInstruction>, OVAggregatedInstructionHash, OVAggregatedInstructionEqual>;

class OVAggregatedInstruction : public OVCountedFrame {
public:
    // A kernel instruction when isKernel is set.
    static std::shared_ptr<OVAggregatedInstruction> initWithUUID(const OVUUID* uuid, uint64_t offset, bool isKernel);

    OVAggregatedInstruction(const OVUUID* uuid, uint64_t offset) : binaryUuid_(uuid), offsetInBinary_(offset) {}
    ~OVAggregatedInstruction() override = default;

    virtual bool isKernel() const { return false; }
    const OVUUID* binaryUuid() const { return binaryUuid_; }
    uint64_t offsetInBinary() const { return offsetInBinary_; }

    // Null until the tree builder gives this node its first child.
    const std::shared_ptr<OVAggregatedInstructionSet>& children() const { return children_; }
    void setChildren(std::shared_ptr<OVAggregatedInstructionSet> children) { children_ = std::move(children); }

    size_t hash() const;
    // This object is of the other's class or a subclass of it, the offsets
    // are equal, and the UUIDs are both absent or the same.
    bool isEqual(const OVAggregatedInstruction& other) const;
    // Fewer samples first; on a tie an instruction with a UUID before one
    // without, and the larger UUID first. Equal UUIDs give 0 whatever the
    // offsets.
    int compare(const OVAggregatedInstruction& other) const;

private:
    std::shared_ptr<OVAggregatedInstructionSet> children_;
    const OVUUID* binaryUuid_;
    uint64_t offsetInBinary_;
};

class OVAggregatedKernelInstruction : public OVAggregatedInstruction {
public:
    static std::shared_ptr<OVAggregatedKernelInstruction> initWithUUID(const OVUUID* uuid, uint64_t offset);
    OVAggregatedKernelInstruction(const OVUUID* uuid, uint64_t offset) : OVAggregatedInstruction(uuid, offset) {}
    bool isKernel() const override { return true; }
};
