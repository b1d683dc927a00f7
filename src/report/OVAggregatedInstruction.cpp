/*
 * Gives instructions an identity made of binary UUID, offset and kernel class, and an order based
 * on count. The factory picks the class, and the two functors let hashed containers compare shared
 * pointers by what they point to.
 */
#include "report/OVAggregatedInstruction.h"

#include "utilities/OVUUID.h"

#include <cstring>

std::shared_ptr<OVAggregatedInstruction> OVAggregatedInstruction::initWithUUID(const OVUUID* uuid, uint64_t offset,
                                                                               bool isKernel)
{
    if (isKernel)
        return OVAggregatedKernelInstruction::initWithUUID(uuid, offset);
    return std::make_shared<OVAggregatedInstruction>(uuid, offset);
}

std::shared_ptr<OVAggregatedKernelInstruction> OVAggregatedKernelInstruction::initWithUUID(const OVUUID* uuid,
                                                                                           uint64_t offset)
{
    return std::make_shared<OVAggregatedKernelInstruction>(uuid, offset);
}

// Kernel and other instructions with the same UUID and offset hash alike; equality tells them
// apart. The multiplication keeps two identical UUID halves from cancelling to zero.
size_t OVAggregatedInstruction::hash() const
{
    uint64_t uuidHash = 0;
    if (binaryUuid_) {
        uint64_t halves[2];
        std::memcpy(halves, binaryUuid_->bytes().data(), sizeof(halves));
        uuidHash = halves[0] ^ (halves[1] * 0x9E3779B97F4A7C15ULL);
    }
    return static_cast<size_t>(uuidHash + offsetInBinary_);
}

bool OVAggregatedInstruction::isEqual(const OVAggregatedInstruction& other) const
{
    // Only two classes exist: being of the other's class fails only when the
    // other is a kernel instruction and this one is not.
    if (other.isKernel() && !isKernel())
        return false;
    if (offsetInBinary_ != other.offsetInBinary_)
        return false;
    // UUIDs are uniqued, so identity is equality.
    return binaryUuid_ == other.binaryUuid_;
}

// A smaller count sorts first, but among equal counts the larger UUID does, and a missing UUID
// comes last. Offsets are not compared, so 0 does not mean equal: offsets 0x10 and 0x20 in one
// binary give 0.
int OVAggregatedInstruction::compare(const OVAggregatedInstruction& other) const
{
    if (count() != other.count())
        return count() < other.count() ? -1 : 1;
    if (!binaryUuid_ || !other.binaryUuid_) {
        if (!binaryUuid_ && !other.binaryUuid_)
            return 0;
        return binaryUuid_ ? -1 : 1;
    }
    int r = std::memcmp(binaryUuid_->bytes().data(), other.binaryUuid_->bytes().data(), 16);
    if (r == 0)
        return 0;
    return r > 0 ? -1 : 1;
}

size_t OVAggregatedInstructionHash::operator()(const std::shared_ptr<OVAggregatedInstruction>& i) const
{
    return i ? i->hash() : 0;
}

bool OVAggregatedInstructionEqual::operator()(const std::shared_ptr<OVAggregatedInstruction>& a,
                                              const std::shared_ptr<OVAggregatedInstruction>& b) const
{
    // Two null pointers are equal, which agrees with their shared hash of 0.
    if (!a || !b)
        return a == b;
    // Asked both ways because isEqual is one-sided: a kernel instruction accepts a matching
    // non-kernel one, but not the reverse.
    return a->isEqual(*b) && b->isEqual(*a);
}
